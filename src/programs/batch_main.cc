// detag-batch: converts every HTML file under the paths it is given, as
// detag would convert each one, with a worker per processor. This file owns
// the arguments, standard error and the exit status.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <detag/detag.h>

#include "archive_batch.h"
#include "batch_plan.h"
#include "batch_progress.h"
#include "batch_report.h"
#include "convert_file.h"
#include "parallel_pass.h"
#include "shown_name.h"
#include "tree_walk.h"
#include "tunings.h"
#include "work_queue.h"

namespace {

const char kUsage[] = "usage: detag-batch [-j N] [-q] PATH...\n";
// The second form, which --help adds: the outputs elsewhere, archives read.
const char kUsageWithOutput[] = "       detag-batch [-j N] [-q] -o OUT PATH...\n";
const char kHelp[] =
    "Converts every HTML file under each PATH (a file or a folder, walked to any\n"
    "depth) as detag does: STEM.htm, .HTM, .html or .HTML into its text file\n"
    "STEM.txt and its tag file STEM_tag.txt, next to it. Errors and a summary go\n"
    "to standard error.\n"
    "\n"
    "  -o DIR/    the outputs under DIR instead, each tree's at its path under\n"
    "             its last component; a PATH that is a tar or zip archive is\n"
    "             converted into DIR/NAME.tar, a WARC file into DIR/NAME.warc.gz\n"
    "  -o FILE.tar, -o FILE.tar.gz, -o FILE.tar.zst\n"
    "             the outputs of every PATH, trees, tars and zips, in one tar\n"
    "  -o FILE.warc.gz, -o FILE.warc\n"
    "             the outputs of every PATH, WARC files too, as WARC conversion\n"
    "             records\n"
    "  -j N       convert N files at once, N from 1 to 4096 (default: one per\n"
    "             processor); fewer where threads or descriptors are short\n"
    "  -q         quiet: errors only, no progress line and no summary\n"
    "  --help     print this help and exit\n"
    "  --version  print the versions of detag-batch and libdetag and exit\n"
    "\n"
    "Exit status: 0 when every input was converted, 1 when some input or folder\n"
    "was not, 2 for a usage error. See detag-batch(1).\n";

// Everything written to standard error goes through here, so that an error
// line never lands in the middle of the progress line.
class Console : public detag::BatchConsole {
 public:
  Console(bool progress, bool summary) : progress_(progress), summary_(summary) { counts_.walking = true; }

  // The message may quote names too; no control byte of any name reaches
  // the terminal raw.
  void error(const std::string& path, const detag::Said& said) override {
    const std::string line = detag::message_line(path, said);
    std::lock_guard<std::mutex> lock(mutex_);
    clear_progress();
    std::fprintf(stderr, "detag-batch: %s\n", line.c_str());
  }
  // An input, or a path named, that was not converted in full.
  void failed() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.failed;
  }
  // Every input has been found: the totals are final.
  void walk_finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.walking = false;
  }
  void found(std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.files_total;
    counts_.bytes_total += bytes;
  }
  void done(std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.files_done;
    counts_.bytes_done += bytes;
  }
  // With -o: documents, an archive's members among them, and the bytes of
  // the files and archives read.
  void count_documents() { counts_.documents = true; }
  void found(std::uint64_t files, std::uint64_t bytes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.files_total += files;
    counts_.bytes_total += bytes;
  }
  void done(std::uint64_t files, std::uint64_t bytes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.files_done += files;
    counts_.bytes_done += bytes;
  }
  void passed_over() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.passed_over;
  }

  // Redraws the progress line at most ten times a second until finish().
  void run_progress() {
    if (!progress_) return;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!finished_) {
      wake_.wait_for(lock, std::chrono::milliseconds(100));
      if (finished_) break;
      const std::string line = progress_line(counts_, seconds());
      std::fprintf(stderr, "\r%s\033[K", line.c_str());
      std::fflush(stderr);
      shown_ = true;
    }
  }
  void finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    wake_.notify_all();
  }
  // The closing summary; true when nothing failed.
  bool summarise() {
    std::lock_guard<std::mutex> lock(mutex_);
    clear_progress();
    if (summary_) std::fprintf(stderr, "%s\n", summary_line(counts_, seconds()).c_str());
    return counts_.failed == 0;
  }

 private:
  void clear_progress() {
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    shown_ = false;
  }
  double seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

  const bool progress_;
  const bool summary_;
  std::mutex mutex_;
  std::condition_variable wake_;
  detag::BatchCounts counts_;
  bool finished_ = false;
  bool shown_ = false;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// detag's messages for what went wrong with one file.
void report(Console& console, const detag::TreeInput& input, const detag::ConvertFileResult& r) {
  if (r.ok()) return;
  console.failed();
  for (const detag::Said& said : detag::failures(input.path, input.text_path, input.tag_path, r))
    console.error(input.path, said);
}

// -j's argument: a plain decimal number from 1 to kMostBatchWorkers, digits only, so a
// typo (" 3", "+3", "3x") is a usage error rather than a guess.
bool parse_workers(const char* arg, unsigned& workers) {
  if (*arg == '\0') return false;
  unsigned n = 0;
  for (const char* p = arg; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + static_cast<unsigned>(*p - '0');
    if (n > detag::kMostBatchWorkers) return false;
  }
  if (n == 0) return false;
  workers = n;
  return true;
}

void set_up_process() {
#ifdef M_MMAP_THRESHOLD
  // Each conversion takes a few buffers of 128 KiB. Left to mmap, every
  // file maps and unmaps them, and unmapping stops all the workers' page
  // faults while it runs: with the heap they are reused.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
  // A reader of standard error that goes away must not stop the conversions.
  signal(SIGPIPE, SIG_IGN);
  // A write past the file-size limit fails that file as a full disk would;
  // the others are converted all the same.
  signal(SIGXFSZ, SIG_IGN);
}

// What was wrong, then the usage line.
int usage(const std::string& what) {
  std::fprintf(stderr, "detag-batch: %s\n%s", detag::shown_name(what).c_str(), kUsage);
  return 2;
}

// --help's and --version's answer on standard output: 0, or 1 when it
// could not be written.
int answer(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

// Descriptors open now, those inherited included; 3 when it cannot be told.
std::uint64_t open_descriptors() {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return 3;
  std::uint64_t n = 0;
  while (const dirent* e = readdir(fds))
    if (e->d_name[0] != '.') ++n;
  closedir(fds);
  return n - 1;  // the listing's own is among them
}

struct DescriptorPlan {
  unsigned workers;         // 0: the walk converts each input itself
  std::size_t directories;  // open at once, at most
};

// Raises the soft limit on descriptors to the hard one, then shares out
// what is free: each worker its kBatchWorkerDescriptors and its input's
// directory, the walk its own directories, the rest to the directories of
// inputs waiting for a worker. Where that leaves too few for -j workers,
// fewer run: every file is converted all the same.
DescriptorPlan plan_descriptors(unsigned asked) {
  std::uint64_t limit = 1024;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    if (lim.rlim_cur < lim.rlim_max) {
      const rlimit raised{lim.rlim_max, lim.rlim_max};
      if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim.rlim_cur = lim.rlim_max;
    }
    // RLIM_INFINITY is the largest rlim_t: no limit to speak of.
    limit = static_cast<std::uint64_t>(lim.rlim_cur);
  }
  const std::uint64_t used = open_descriptors() + detag::kBatchSpareDescriptors;
  const std::uint64_t free = limit > used ? limit - used : 0;
  const std::uint64_t walk = detag::TreeWalk::kLeastDirectories;
  const std::uint64_t each = detag::kBatchWorkerDescriptors + 1;
  const std::uint64_t room = free > walk ? (free - walk) / each : 0;
  const auto workers = static_cast<unsigned>(std::min<std::uint64_t>(asked, room));
  // However many are free, the inputs held at once hold no more.
  const std::uint64_t most = detag::batch_queue_size(workers) + workers + walk;
  const std::uint64_t converting = std::uint64_t{detag::kBatchWorkerDescriptors} * std::max(workers, 1u);
  const std::uint64_t directories = std::min(most, free > converting ? free - converting : 0);
  return {workers, static_cast<std::size_t>(directories)};
}

enum LongOption { kHelpOption = 256, kVersionOption };

// What is left to the console once the work is done: the summary, and the
// exit status.
int finish(Console& console, std::thread& progress) {
  console.finish();
  if (progress.joinable()) progress.join();
  const bool ok = console.summarise();
  const bool console_ok = std::fflush(stderr) == 0 && !std::ferror(stderr);
  return ok && console_ok ? 0 : 1;
}

// -o: the outputs into a folder or a tar, archives read.
int run_into_output(const detag::BatchPlan& batch, unsigned workers, const DescriptorPlan& plan, Console& console) {
  console.count_documents();
  std::thread progress;
  try {
    progress = std::thread([&] { console.run_progress(); });
  } catch (const std::system_error&) {
  }
  detag::ArchiveBatchOptions options;
  options.workers = workers;
  options.directories = plan.directories;
  try {
    detag::run_archive_batch(batch, options, console);
  } catch (const std::system_error& e) {
    console.failed();
    std::fprintf(stderr, "detag-batch: %s\n", e.what());
  } catch (const std::bad_alloc&) {
    // Out of memory where no document or output could take the blame: the
    // outputs not finished are gone, and the run has failed.
    console.failed();
    std::fprintf(stderr, "detag-batch: %s\n", std::strerror(ENOMEM));
  }
  console.walk_finished();
  return finish(console, progress);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned workers = detag::usable_processors();
  bool quiet = false;
  detag::OutputTarget output;
  int opt;
  opterr = 0;  // our own words for what is wrong
  static const option kLong[] = {
      {"help", no_argument, nullptr, kHelpOption}, {"version", no_argument, nullptr, kVersionOption}, {}};
  while ((opt = getopt_long(argc, argv, ":j:qo:", kLong, nullptr)) != -1) {
    if (opt == 'o') {
      std::string why;
      if (!detag::parse_output(optarg, output, why)) return usage(why);
    } else if (opt == 'q') {
      quiet = true;
    } else if (opt == 'j') {
      if (!parse_workers(optarg, workers))
        return usage("-j takes a number from 1 to " + std::to_string(detag::kMostBatchWorkers) + ", not '" + optarg +
                     "'");
    } else if (opt == kHelpOption) {
      return answer(std::string(kUsage) + kUsageWithOutput + kHelp);
    } else if (opt == kVersionOption) {
      return answer(std::string("detag-batch ") + DETAG_PROGRAM_VERSION + "\nlibdetag " DETAG_VERSION_STRING "\n");
    } else if (opt == ':') {
      return usage(optopt == 'o' ? "-o needs an output" : "-j needs a number of workers");
    } else if (optopt == kHelpOption || optopt == kVersionOption) {
      return usage(std::string(optopt == kHelpOption ? "--help" : "--version") + " takes no value");
    } else {
      // An unknown short option is optopt; an unknown long one is 0 there,
      // and only its argument names it.
      return usage(optopt != 0 ? std::string("unknown option -") + static_cast<char>(optopt)
                               : "unknown option " + std::string(argv[optind - 1]));
    }
  }
  if (optind >= argc) return usage("no PATH given");
  const std::vector<std::string> paths(argv + optind, argv + argc);
  detag::BatchPlan batch;
  const std::string wrong = detag::make_plan(paths, output, batch);
  if (!wrong.empty()) return usage(wrong);
  set_up_process();
  const DescriptorPlan plan = plan_descriptors(workers);
  workers = plan.workers;

  Console console(!quiet && isatty(STDERR_FILENO) == 1, !quiet);
  if (output.kind != detag::OutputKind::kBeside) return run_into_output(batch, workers, plan, console);
  detag::WorkQueue<detag::TreeInput> queue(detag::batch_queue_size(workers));
  // The workers already convert files side by side: each file takes one.
  detag::ConvertFileOptions file_options;
  file_options.workers = 1;
  // Nobody is there to open a FIFO's other end: a worker must not wait.
  file_options.wait_for_reader = false;
  const auto convert = [&](const detag::TreeInput& input) {
    detag::ConvertFileOptions options = file_options;
    options.listed = input.listed;
    const int dir_fd = input.dir ? input.dir->fd() : AT_FDCWD;
    const detag::ConvertFileResult r = detag::convert_file(dir_fd, input.name, input.text, input.tag, options);
    report(console, input, r);
    console.done(input.size);
  };
  // As many workers as can be started (a thread limit may stop short of
  // -j); with none, this thread converts each file as the walk finds it.
  std::vector<std::thread> pool;
  try {
    for (unsigned i = 0; i < workers; ++i) {
      pool.emplace_back([&] {
        detag::TreeInput input;
        while (queue.pop(input)) {
          convert(input);
          input = detag::TreeInput();  // its directory is not held while waiting
        }
      });
    }
  } catch (const std::system_error&) {
  }
  std::thread progress;
  try {
    progress = std::thread([&] { console.run_progress(); });
  } catch (const std::system_error&) {
    // No progress line, the work goes on.
  }

  detag::TreeWalkEvents events;
  events.input = [&](detag::TreeInput&& input) {
    console.found(input.size);
    if (pool.empty()) {
      convert(input);
    } else {
      queue.push(std::move(input));
    }
  };
  events.clash = [&](const std::string& path, const std::string& other) {
    console.failed();
    console.error(path, detag::Said{detag::Message::kSameOutputs, other, 0});
  };
  events.error = [&](const std::string& path, const detag::Said& said) {
    console.failed();
    console.error(path, said);
  };
  detag::TreeWalk walk(std::move(events), std::make_shared<detag::DirectoryBudget>(plan.directories));
  walk.run(paths);
  console.walk_finished();

  queue.close();
  for (std::thread& t : pool) t.join();
  return finish(console, progress);
}
