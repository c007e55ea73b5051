// The C interface's archives: one archive converted as detag-batch -o
// converts it, over the archives layer. Built into libdetag_archive, never
// into libdetag, so that libdetag's users do not come to need libarchive.
// As in trees_api.cc, nothing thrown gets out, a struct's size is checked
// before any of it is read, and SIGPIPE and SIGXFSZ are held back while
// the outputs are written.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <sys/stat.h>

#include "archive_batch.h"
#include "batch_plan.h"
#include "batch_report.h"
#include "detag/detag.h"
#include "message_call.h"
#include "parallel_pass.h"
#include "quiet_signals.h"
#include "tunings.h"

namespace {

using detag::Message;
using detag::Said;

// The sizes of the structs' first version, the least a caller may give.
constexpr std::size_t kFirstOptions = sizeof(detag_archive_options);
constexpr std::size_t kFirstResult = sizeof(detag_archive_result);

// The status a message stands for, and its rank: where several things
// failed the status is the one of lowest rank, as detag_convert_file
// chooses the first of open, create, read, hold, write, close.
struct Ranked {
  int status;
  int rank;
};

Ranked status_of(Message id) {
  switch (id) {
    case Message::kCantOpen:
    case Message::kChanged:
    case Message::kCannotReadArchive: return {DETAG_ERROR_OPEN, 0};
    case Message::kUnableToCreate:
    case Message::kSameOutputs:
    case Message::kOutsideOutput: return {DETAG_ERROR_CREATE, 1};
    case Message::kUnableToConvert: return {DETAG_ERROR_HOLD, 3};
    case Message::kUnableToWrite: return {DETAG_ERROR_WRITE, 4};
    case Message::kUnableToClose: return {DETAG_ERROR_CLOSE, 5};
    default: return {DETAG_ERROR_READ, 2};
  }
}

// The batch's console: counts as detag-batch's summary counts, and the
// messages queued for the caller's thread, which alone calls back.
class Relay : public detag::BatchConsole {
 public:
  void error(const std::string& path, const Said& said) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const Ranked r = status_of(said.id);
    if (r.rank < rank_) {
      rank_ = r.rank;
      status_ = r.status;
    }
    said_.emplace_back(path, said);
    wake_.notify_one();
  }
  void failed() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++failures_;
  }
  void found(std::uint64_t, std::uint64_t) override {}
  void done(std::uint64_t files, std::uint64_t bytes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    documents_ += files;
    bytes_ += bytes;
  }
  void passed_over() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++passed_over_;
  }
  // One failure that no thread of the batch said: the batch could not run.
  void broke(int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++failures_;
    if (rank_ > 6) status_ = status;
    rank_ = std::min(rank_, 6);
  }
  void over() {
    std::lock_guard<std::mutex> lock(mutex_);
    over_ = true;
    wake_.notify_one();
  }

  // Calls `fn` with each message as it comes, until the batch is over;
  // false when fn asked to stop (the rest are then dropped).
  bool deliver(detag_message_fn fn, void* user) {
    bool going = true;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return over_ || !said_.empty(); });
      if (said_.empty()) break;
      const std::pair<std::string, Said> next = std::move(said_.front());
      said_.pop_front();
      if (!going) continue;
      lock.unlock();
      going = detag::call_back(fn, user, next.first, next.second) == 0;
      lock.lock();
    }
    return going;
  }

  int status() const { return failures_ == 0 ? DETAG_OK : status_; }
  void counts(detag_archive_result& r) const {
    r.documents = documents_;
    r.passed_over = passed_over_;
    r.failures = failures_;
    r.bytes_read = bytes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<std::string, Said>> said_;
  bool over_ = false;
  int status_ = DETAG_OK;
  int rank_ = INT_MAX;
  std::uint64_t documents_ = 0;
  std::uint64_t passed_over_ = 0;
  std::uint64_t failures_ = 0;
  std::uint64_t bytes_ = 0;
};

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// What the plan for `input` into `output` is: DETAG_OK with `plan` filled,
// or the status of what is wrong, `error` the system's reason for an input
// that cannot be looked at.
int plan_for(const std::string& input, const std::string& output, detag::BatchPlan& plan, int& error) {
  detag::OutputTarget target;
  std::string why;
  if (!detag::parse_output(output, target, why)) return DETAG_ERROR_ARGUMENT;
  struct stat st {};
  if (stat(input.c_str(), &st) != 0) {
    error = errno;
    return DETAG_ERROR_OPEN;
  }
  if (detag::input_kind(input) == detag::InputKind::kTree) return DETAG_ERROR_ARGUMENT;
  if (detag::make_plan({input}, target, plan).empty()) return DETAG_OK;
  // Refused: an output that leads to the input, or one of no kind built.
  const std::string& written = target.kind == detag::OutputKind::kFolder ? plan.inputs.front().output : target.path;
  return same_file(written, input) ? DETAG_ERROR_CREATE : DETAG_ERROR_ARGUMENT;
}

}  // namespace

extern "C" {

int detag_convert_archive(const char* input, const char* output, const detag_archive_options* options,
                          detag_message_fn message, void* user, detag_archive_result* result) {
  if (input == nullptr || output == nullptr) return DETAG_ERROR_ARGUMENT;
  detag_archive_options o{};
  o.size = sizeof o;
  if (options != nullptr) {
    if (options->size < kFirstOptions || options->size > sizeof o) return DETAG_ERROR_ARGUMENT;
    std::memcpy(&o, options, options->size);
  }
  if (result != nullptr && (result->size < kFirstResult || result->size > sizeof(detag_archive_result)))
    return DETAG_ERROR_ARGUMENT;
  detag_archive_result out{};
  out.size = sizeof out;
  int status = DETAG_OK;
  try {
    detag::BatchPlan plan;
    int error = 0;
    status = plan_for(input, output, plan, error);
    if (status == DETAG_ERROR_ARGUMENT) return status;
    Relay relay;
    if (status == DETAG_ERROR_OPEN) {
      relay.error(input, Said{Message::kCannotReadArchive, "", error});
      relay.failed();
    } else if (status == DETAG_ERROR_CREATE) {
      const std::string& written =
          plan.output.kind == detag::OutputKind::kFolder ? plan.inputs.front().output : plan.output.path;
      relay.error(input, Said{Message::kUnableToCreate, written, 0});
      relay.failed();
    }
    bool heard = true;
    if (status == DETAG_OK) {
      detag::ArchiveBatchOptions batch;
      const unsigned asked = o.workers == 0 ? detag::usable_processors() : o.workers;
      batch.workers = std::min(std::max(asked, 1u), detag::kMostBatchWorkers);
      detag::QuietSignals quiet;  // the batch's threads take this thread's mask
      std::thread running([&] {
        try {
          detag::run_archive_batch(plan, batch, relay);
        } catch (const std::system_error&) {
          relay.broke(DETAG_ERROR_MEMORY);
        } catch (...) {
          relay.broke(DETAG_ERROR_MEMORY);
        }
        relay.over();
      });
      heard = relay.deliver(message, user);
      running.join();
    } else {
      relay.over();
      heard = relay.deliver(message, user);
    }
    relay.counts(out);
    status = heard ? relay.status() : DETAG_ERROR_STOPPED;
  } catch (...) {
    // No thread of the batch is left running here: a failure to start
    // one is thrown before it runs, and the rest cannot throw.
    status = DETAG_ERROR_MEMORY;
  }
  if (result != nullptr) {
    const std::size_t given = result->size;
    std::memcpy(result, &out, given);
    result->size = given;
  }
  return status;
}

long detag_archive_output_name(char* buf, size_t size, const char* input) {
  if ((buf == nullptr && size > 0) || input == nullptr) return -DETAG_ERROR_ARGUMENT;
  try {
    struct stat st {};
    if (stat(input, &st) != 0) return -DETAG_ERROR_OPEN;
    const detag::InputKind kind = detag::input_kind(input);
    if (kind == detag::InputKind::kTree) return -DETAG_ERROR_ARGUMENT;
    const std::string name = detag::folder_output_name(input, kind);
    if (size > 0) {
      const std::size_t n = std::min(name.size(), size - 1);
      std::memcpy(buf, name.data(), n);
      buf[n] = '\0';
    }
    if (name.size() > static_cast<std::size_t>(LONG_MAX)) return -DETAG_ERROR_MEMORY;
    return static_cast<long>(name.size());
  } catch (...) {
    return -DETAG_ERROR_MEMORY;
  }
}

}  // extern "C"
