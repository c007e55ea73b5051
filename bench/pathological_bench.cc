// Times every worst-case document of tests/pathological_cases.h at 1 MB and
// at 10 MB through the real conversion, in memory, and prints how the time
// grows. Work linear in the input gives a ratio near 10, and the target is
// at most 12; a ratio of times moves with the machine's load, so a case
// above it is marked and reported, and only a wrong output fails the exit
// status.
//
//   pathological_bench                     the table
//   pathological_bench --write NAME BYTES FILE
//                                          one input, for timing the program
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include <sys/wait.h>
#include <unistd.h>

#include "memory_io.h"
#include "pathological_cases.h"
#include "pump.h"

namespace {

using detag::pathological::Case;
using detag::pathological::kCases;
using detag::pathological::Sample;

constexpr std::size_t kMB = 1024 * 1024;
constexpr double kMaxRatio = 12.0;

// One conversion, timed in a child process of its own. A process that has
// already run other cases keeps their freed memory: a 1 MB run would then
// reuse warm pages while a 10 MB one gets fresh ones from the kernel, and
// the ratio would show the allocator's history instead of the work. A fresh
// process, as the program itself always is, gives both sizes the same start.
// Returns seconds, or a negative value if the output had the wrong size.
double time_once(const Sample& s) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  const pid_t child = fork();
  if (child < 0) std::abort();
  if (child == 0) {
    close(fds[0]);
    detag::MemorySource in(s.input);
    detag::DiscardSink text, tags;
    const auto start = std::chrono::steady_clock::now();
    const detag::ConvertStatus status = detag::convert(in, &text, &tags, detag::ConvertOptions());
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!status.ok() || text.bytes != s.text.size() || tags.bytes != s.tags.size()) t = -1;
    const bool sent = write(fds[1], &t, sizeof t) == static_cast<ssize_t>(sizeof t);
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  double t = -1;
  if (read(fds[0], &t, sizeof t) != static_cast<ssize_t>(sizeof t)) t = -1;
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return t;
}

// Best of seven runs at each size. The runs of the two sizes take turns, so
// a slow spell of a shared machine falls on both rather than on one.
// Sets `ok` false if any run gave an output of the wrong size.
void best_times(const Sample& small, const Sample& large, double& t_small, double& t_large, bool& ok) {
  t_small = t_large = 1e9;
  for (int run = 0; run < 7; ++run) {
    for (auto [s, best] : {std::pair{&small, &t_small}, std::pair{&large, &t_large}}) {
      const double t = time_once(*s);
      if (t < 0) ok = false;
      else *best = std::min(*best, t);
    }
  }
}

int write_input(const char* name, const char* bytes, const char* file) {
  for (const Case& c : kCases) {
    if (std::strcmp(c.name, name) != 0) continue;
    const std::string input = c.make(std::strtoull(bytes, nullptr, 10)).input;
    std::ofstream out(file, std::ios::binary);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
    return out ? 0 : 1;
  }
  std::fprintf(stderr, "no case named %s\n", name);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--write") == 0) return write_input(argv[2], argv[3], argv[4]);
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s [--write NAME BYTES FILE]\n", argv[0]);
    return 2;
  }
  bool all_ok = true;
  int slow = 0;
  std::printf("%-32s %12s %12s %8s\n", "case", "1 MB (ms)", "10 MB (ms)", "ratio");
  for (const Case& c : kCases) {
    bool ok = true;
    double small = 0, large = 0;
    best_times(c.make(kMB), c.make(10 * kMB), small, large, ok);
    const double ratio = large / small;
    const char* verdict = !ok ? "WRONG OUTPUT SIZE" : ratio > kMaxRatio ? "above the target" : "";
    if (!ok) all_ok = false;
    if (ok && ratio > kMaxRatio) ++slow;
    std::printf("%-32s %12.3f %12.3f %8.2f %s\n", c.name, small * 1e3, large * 1e3, ratio, verdict);
  }
  std::printf("time(10 MB)/time(1 MB): target at most %.0f, above it in %d of %zu cases (reported only)\n", kMaxRatio,
              slow, std::size(kCases));
  if (!all_ok) std::printf("FAILED: a conversion gave an output of the wrong size\n");
  return all_ok ? 0 : 1;
}
