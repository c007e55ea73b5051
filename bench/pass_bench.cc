// What the one pass costs: detag_convert on documents held in memory, both
// outputs dropped by sinks that take the bytes and do nothing.
//   pass_bench [--runs N] [--each] NAME FILE...
// reads the FILEs once, before any timing, into one buffer; an argument
// @LIST stands for the files LIST names, one a line. Each run converts the
// buffer as one document, or with --each every file as a document of its
// own, one conversion after another; nothing is copied between runs.
// Prints one line:
//   NAME: G GB/s (median M), C cycles/byte, T cycles/tag, counter at F GHz
//         (B bytes, K tags, D documents, best of N)
// GB/s is 1e9 bytes of input a second of wall time. Cycles are those of the
// time-stamp counter (rdtsc), which ticks at a constant rate whatever the
// core's clock does: they are time in the counter's unit, not core cycles.
// A tag is counted as the pass counts them: a '<' outside a tag starts
// one, which runs to the next '>'; the input ends at the first 1Ah.
//
// Only the public C interface is used, so that the same source builds
// against the library of any revision (bench/pass.sh pairs two that way).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define PASS_BENCH_TSC 1
#endif

#include "detag/detag.h"

namespace {

int drop(void*, const char*, std::size_t) { return 0; }

std::uint64_t ticks() {
#ifdef PASS_BENCH_TSC
  return __rdtsc();
#else
  return 0;
#endif
}

bool read_file(const std::string& name, std::string& into) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return false;
  into.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Tags of one document, as the pass counts them.
std::uint64_t count_tags(const char* p, std::size_t n) {
  std::uint64_t tags = 0;
  bool in_tag = false;
  for (std::size_t i = 0; i < n && p[i] != '\x1a'; ++i) {
    if (!in_tag && p[i] == '<') {
      ++tags;
      in_tag = true;
    } else if (in_tag && p[i] == '>') {
      in_tag = false;
    }
  }
  return tags;
}

struct Run {
  double seconds;
  std::uint64_t ticks;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 11;
  bool each = false;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (std::strcmp(argv[i], "--each") == 0) {
      each = true;
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      break;
    }
  }
  if (argc - i < 2 || runs < 1) {
    std::fprintf(stderr, "usage: pass_bench [--runs N] [--each] NAME FILE... (@LIST: the files LIST names)\n");
    return 2;
  }
  const std::string name = argv[i++];
  std::vector<std::string> files;
  for (; i < argc; ++i) {
    if (argv[i][0] != '@') {
      files.emplace_back(argv[i]);
      continue;
    }
    std::ifstream list(argv[i] + 1);
    if (!list) {
      std::fprintf(stderr, "pass_bench: cannot read %s\n", argv[i] + 1);
      return 2;
    }
    for (std::string line; std::getline(list, line);)
      if (!line.empty()) files.push_back(line);
  }

  std::string data;
  std::vector<std::size_t> starts;
  for (const std::string& f : files) {
    starts.push_back(data.size());
    if (!read_file(f, data)) {
      std::fprintf(stderr, "pass_bench: cannot read %s\n", f.c_str());
      return 2;
    }
  }
  starts.push_back(data.size());
  if (data.empty()) {
    std::fprintf(stderr, "pass_bench: no bytes to convert\n");
    return 2;
  }
  std::vector<std::pair<const char*, std::size_t>> docs;
  if (each) {
    for (std::size_t k = 0; k + 1 < starts.size(); ++k)
      docs.emplace_back(data.data() + starts[k], starts[k + 1] - starts[k]);
  } else {
    docs.emplace_back(data.data(), data.size());
  }
  std::uint64_t tags = 0;
  for (const auto& d : docs) tags += count_tags(d.first, d.second);

  // One run untimed first: the library's pages and the document's are
  // touched before the clock starts.
  std::vector<Run> times;
  for (int r = 0; r <= runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint64_t c0 = ticks();
    for (const auto& d : docs) {
      if (detag_convert(d.first, d.second, drop, drop, nullptr) != DETAG_OK) {
        std::fprintf(stderr, "pass_bench: detag_convert failed\n");
        return 1;
      }
    }
    const std::uint64_t c1 = ticks();
    const auto t1 = std::chrono::steady_clock::now();
    if (r > 0) times.push_back({std::chrono::duration<double>(t1 - t0).count(), c1 - c0});
  }
  std::sort(times.begin(), times.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
  const Run& best = times.front();
  const Run& median = times[times.size() / 2];
  const double bytes = static_cast<double>(data.size());
  std::printf("%s: %.3f GB/s (median %.3f)", name.c_str(), bytes / best.seconds / 1e9, bytes / median.seconds / 1e9);
#ifdef PASS_BENCH_TSC
  std::printf(", %.2f cycles/byte", static_cast<double>(best.ticks) / bytes);
  if (tags > 0) std::printf(", %.1f cycles/tag", static_cast<double>(best.ticks) / static_cast<double>(tags));
  std::printf(", counter at %.2f GHz", static_cast<double>(best.ticks) / best.seconds / 1e9);
#else
  std::printf(", no time-stamp counter");
#endif
  std::printf(" (%.0f bytes, %llu tags, %zu documents, best of %d)\n", bytes, static_cast<unsigned long long>(tags),
              docs.size(), runs);
  return 0;
}
