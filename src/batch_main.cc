// detag-batch: converts every HTML file under the paths it is given, as
// detag would convert each one, with a worker per processor. This file owns
// the arguments, standard error and the exit status.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include "batch_progress.h"
#include "batch_report.h"
#include "convert_file.h"
#include "parallel_pass.h"
#include "shown_name.h"
#include "tree_walk.h"
#include "work_queue.h"

namespace {

const char kUsage[] = "usage: detag-batch [-j N] [-q] PATH...\n";

// Everything written to standard error goes through here, so that an error
// line never lands in the middle of the progress line.
class Console {
 public:
  Console(bool progress, bool summary) : progress_(progress), summary_(summary) { counts_.walking = true; }

  // The message may quote names too; no control byte of any name reaches
  // the terminal raw.
  void error(const std::string& path, const std::string& message) {
    const std::string line = detag::shown_name(path) + ": " + detag::shown_name(message);
    std::lock_guard<std::mutex> lock(mutex_);
    clear_progress();
    std::fprintf(stderr, "detag-batch: %s\n", line.c_str());
  }
  // An input, or a path named, that was not converted in full.
  void failed() {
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
  for (const std::string& m : detag::failure_messages(input.path, input.text_path, input.tag_path, r))
    console.error(input.path, m);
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

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned workers = detag::usable_processors();
  bool quiet = false;
  int opt;
  opterr = 0;  // the usage line says it all
  while ((opt = getopt(argc, argv, "j:q")) != -1) {
    if (opt == 'q') {
      quiet = true;
    } else if (opt == 'j') {
      if (!parse_workers(optarg, workers)) return usage();
    } else {
      return usage();
    }
  }
  if (optind >= argc) return usage();
  set_up_process();

  Console console(!quiet && isatty(STDERR_FILENO) == 1, !quiet);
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
    console.error(path, "same output files as " + other + "; not converted");
  };
  events.error = [&](const std::string& path, const std::string& message) {
    console.failed();
    console.error(path, message);
  };
  detag::TreeWalk walk(std::move(events));
  walk.run(std::vector<std::string>(argv + optind, argv + argc));
  console.walk_finished();

  queue.close();
  for (std::thread& t : pool) t.join();
  console.finish();
  if (progress.joinable()) progress.join();
  const bool ok = console.summarise();
  const bool console_ok = std::fflush(stderr) == 0 && !std::ferror(stderr);
  return ok && console_ok ? 0 : 1;
}
