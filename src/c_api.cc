// The C interface of include/detag/detag.h over the conversion core and the
// file layer. Nothing thrown inside gets out of here, and SIGPIPE and
// SIGXFSZ, which a write to a FIFO without a reader or past the file-size
// limit raises, are held back while the library writes files, so a failed
// write is a status and never the end of the host process.
#include "detag/detag.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include <signal.h>
#include <time.h>

#include "convert_file.h"
#include "html_name.h"
#include "pump.h"
#include "worker_thread.h"

namespace {

using detag::ByteSink;
using detag::ByteSource;
using detag::ConvertStatus;

// The caller's bytes, read once front to back.
class SpanSource : public ByteSource {
 public:
  SpanSource(const char* data, std::size_t size) : data_(data), left_(size) {}
  long read(char* buf, std::size_t n) override {
    if (n > left_) n = left_;
    if (n > 0) std::memcpy(buf, data_, n);
    data_ += n;
    left_ -= n;
    return static_cast<long>(n);
  }

 private:
  const char* data_;
  std::size_t left_;
};

// A caller's write function as a sink. Once it refuses, nothing more is
// handed to it.
class CallbackSink : public ByteSink {
 public:
  CallbackSink(detag_write_fn fn, void* user) : fn_(fn), user_(user) {}
  bool write(const char* data, std::size_t n) override {
    if (refused || silenced) return !refused;
    if (n == 0) return true;
    if (fn_(user_, data, n) != 0) refused = true;
    return !refused;
  }
  bool refused = false;
  bool silenced = false;  // the converter was freed unfinished: drop, without a word

 private:
  detag_write_fn fn_;
  void* user_;
};

int status_of(const ConvertStatus& s, const CallbackSink& text, const CallbackSink& tag) {
  if (s.read_failed) return DETAG_ERROR_READ;
  if (s.hold_failed) return DETAG_ERROR_HOLD;
  if (s.text_failed || s.tag_failed || text.refused || tag.refused) return DETAG_ERROR_WRITE;
  return DETAG_OK;
}

// Holds SIGPIPE and SIGXFSZ back in this thread (and in the threads it
// starts) while it lives, and takes away any of them raised meanwhile, so
// the write that raised it just fails.
class QuietSignals {
 public:
  QuietSignals() {
    sigemptyset(&quiet_);
    sigaddset(&quiet_, SIGPIPE);
    sigaddset(&quiet_, SIGXFSZ);
    sigset_t pending;
    sigemptyset(&was_pending_);
    if (sigpending(&pending) == 0) {
      if (sigismember(&pending, SIGPIPE) == 1) sigaddset(&was_pending_, SIGPIPE);
      if (sigismember(&pending, SIGXFSZ) == 1) sigaddset(&was_pending_, SIGXFSZ);
    }
    pthread_sigmask(SIG_BLOCK, &quiet_, &old_);
  }
  ~QuietSignals() {
    // Only what was raised here: one pending from before is the caller's.
    sigset_t ours = quiet_;
    if (sigismember(&was_pending_, SIGPIPE) == 1) sigdelset(&ours, SIGPIPE);
    if (sigismember(&was_pending_, SIGXFSZ) == 1) sigdelset(&ours, SIGXFSZ);
    const timespec now{0, 0};
    const int saved = errno;
    for (;;) {
      sigset_t pending;
      if (sigpending(&pending) != 0) break;
      bool raised = false;
      for (int sig : {SIGPIPE, SIGXFSZ})
        raised = raised || (sigismember(&ours, sig) == 1 && sigismember(&pending, sig) == 1);
      if (!raised || sigtimedwait(&ours, nullptr, &now) < 0) break;
    }
    errno = saved;
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  QuietSignals(const QuietSignals&) = delete;
  QuietSignals& operator=(const QuietSignals&) = delete;

 private:
  sigset_t quiet_;
  sigset_t old_;
  sigset_t was_pending_;
};

}  // namespace

// The one pass runs on a thread of the converter's own and reads what feed
// hands it; feed returns once the pass has taken every byte and waits for
// more. So a tag or a whitespace run cut by the end of a piece simply goes
// on in the next, and the pass is the same code as detag's.
struct detag_converter : public ByteSource {
  detag_converter(detag_write_fn text_fn, detag_write_fn tag_fn, void* user)
      : text(text_fn, user), tag(tag_fn, user), use_text(text_fn != nullptr), use_tag(tag_fn != nullptr) {}

  long read(char* buf, std::size_t n) override {
    std::unique_lock<std::mutex> lock(mutex);
    if (left == 0) {
      waiting = true;
      changed.notify_all();
      changed.wait(lock, [&] { return left > 0 || ending; });
      waiting = false;
      if (left == 0) return 0;  // the end of the input
    }
    if (n > left) n = left;
    std::memcpy(buf, piece, n);
    piece += n;
    left -= n;
    if (left == 0) changed.notify_all();
    return static_cast<long>(n);
  }

  static void run(void* self) {
    auto* c = static_cast<detag_converter*>(self);
    ConvertStatus s;
    {
      QuietSignals quiet;  // a sink may write to a pipe
      s = detag::convert(*c, c->use_text ? &c->text : nullptr, c->use_tag ? &c->tag : nullptr, detag::ConvertOptions());
    }
    std::lock_guard<std::mutex> lock(c->mutex);
    c->result = s;
    c->done = true;
    c->changed.notify_all();
  }

  // Waits until the pass has taken the piece and wants more, or has ended.
  void wait_for_pass(std::unique_lock<std::mutex>& lock) {
    changed.wait(lock, [&] { return done || (left == 0 && waiting); });
  }

  CallbackSink text, tag;
  const bool use_text, use_tag;
  detag::WorkerThread thread;

  std::mutex mutex;
  std::condition_variable changed;
  const char* piece = nullptr;  // under mutex: what the pass has still to take
  std::size_t left = 0;
  bool waiting = false;  // the pass waits for more input
  bool ending = false;   // no more input comes
  bool done = false;     // the pass has ended, with `result`
  ConvertStatus result;
  int status = DETAG_OK;  // the caller's side: an error once one happened
  bool finished = false;
};

extern "C" {

const char* detag_version(void) { return DETAG_VERSION_STRING; }

const char* detag_strerror(int status) {
  switch (status) {
    case DETAG_OK: return "no error";
    case DETAG_ERROR_READ: return "reading the input failed";
    case DETAG_ERROR_WRITE: return "writing an output failed";
    case DETAG_ERROR_MEMORY: return "out of memory";
    case DETAG_ERROR_OPEN: return "the input file could not be opened";
    case DETAG_ERROR_CREATE: return "an output file could not be created";
    case DETAG_ERROR_CLOSE: return "closing the input file failed";
    case DETAG_ERROR_ARGUMENT: return "invalid argument";
    case DETAG_ERROR_HOLD: return "a tag could not be held, or memory ran out while converting";
    default: return "unknown status";
  }
}

int detag_convert(const char* data, size_t size, detag_write_fn text, detag_write_fn tag, void* user) {
  if (data == nullptr && size > 0) return DETAG_ERROR_ARGUMENT;
  try {
    SpanSource in(data, size);
    CallbackSink text_sink(text, user), tag_sink(tag, user);
    QuietSignals quiet;  // a sink may write to a pipe
    const ConvertStatus s = detag::convert(in, text != nullptr ? &text_sink : nullptr,
                                           tag != nullptr ? &tag_sink : nullptr, detag::ConvertOptions());
    return status_of(s, text_sink, tag_sink);
  } catch (const std::bad_alloc&) {
    return DETAG_ERROR_MEMORY;
  } catch (...) {
    return DETAG_ERROR_MEMORY;
  }
}

detag_converter* detag_converter_new(detag_write_fn text, detag_write_fn tag, void* user) {
  detag_converter* c = new (std::nothrow) detag_converter(text, tag, user);
  if (c == nullptr) return nullptr;
  if (!c->thread.start(&detag_converter::run, c)) {
    delete c;
    return nullptr;
  }
  return c;
}

int detag_converter_feed(detag_converter* c, const char* data, size_t size) {
  if (c == nullptr || (data == nullptr && size > 0)) return DETAG_ERROR_ARGUMENT;
  if (c->status != DETAG_OK) return c->status;
  if (c->finished) return DETAG_ERROR_ARGUMENT;
  if (size == 0) return DETAG_OK;
  try {
    std::unique_lock<std::mutex> lock(c->mutex);
    c->piece = data;
    c->left = size;
    c->changed.notify_all();
    c->wait_for_pass(lock);
    c->left = 0;  // if the pass ended early (at a 1Ah, say), the rest is no input
    if (c->text.refused || c->tag.refused) c->status = DETAG_ERROR_WRITE;
    if (c->done && c->status == DETAG_OK) c->status = status_of(c->result, c->text, c->tag);
  } catch (...) {
    c->status = DETAG_ERROR_MEMORY;
  }
  return c->status;
}

int detag_converter_finish(detag_converter* c) {
  if (c == nullptr) return DETAG_ERROR_ARGUMENT;
  if (c->status != DETAG_OK) return c->status;
  if (c->finished) return DETAG_ERROR_ARGUMENT;
  c->finished = true;
  try {
    std::unique_lock<std::mutex> lock(c->mutex);
    c->ending = true;
    c->changed.notify_all();
    c->changed.wait(lock, [&] { return c->done; });
    c->status = status_of(c->result, c->text, c->tag);
  } catch (...) {
    c->status = DETAG_ERROR_MEMORY;
  }
  return c->status;
}

void detag_converter_free(detag_converter* c) {
  if (c == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    c->text.silenced = true;  // its last bytes go nowhere: the caller has let go
    c->tag.silenced = true;
    c->ending = true;
    c->left = 0;
    c->changed.notify_all();
  }
  c->thread.join();
  delete c;
}

int detag_convert_file(const char* input, const char* text, const char* tag, unsigned workers) {
  if (input == nullptr || (text == nullptr) != (tag == nullptr)) return DETAG_ERROR_ARGUMENT;
  try {
    std::string text_name, tag_name;
    if (text == nullptr) {
      std::string stem;
      if (!detag::html_stem(input, stem)) return DETAG_ERROR_ARGUMENT;
      text_name = detag::text_name(stem);
      tag_name = detag::tag_name(stem);
    } else {
      text_name = text;
      tag_name = tag;
    }
    detag::ConvertFileOptions options;
    options.workers = workers;
    QuietSignals quiet;
    const detag::ConvertFileResult r = detag::convert_file(input, text_name, tag_name, options);
    if (r.input_unopened || r.input_changed) return DETAG_ERROR_OPEN;
    if (r.text_uncreated || r.tag_uncreated) return DETAG_ERROR_CREATE;
    if (r.read_failed) return DETAG_ERROR_READ;
    if (r.hold_failed) return DETAG_ERROR_HOLD;
    if (r.text_write_failed || r.tag_write_failed) return DETAG_ERROR_WRITE;
    if (r.input_close_failed) return DETAG_ERROR_CLOSE;
    return DETAG_OK;
  } catch (...) {
    return DETAG_ERROR_MEMORY;
  }
}

}  // extern "C"
