// The C interface of include/detag/detag.h over the conversion core and the
// file layer (trees_api.cc has the trees' part). Nothing thrown inside gets out of here, and SIGPIPE and
// SIGXFSZ, which a write to a FIFO without a reader or past the file-size
// limit raises, are held back while the library writes files, so a failed
// write is a status and never the end of the host process.
#include "detag/detag.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "pump.h"
#include "quiet_signals.h"
#include "worker_thread.h"

namespace {

using detag::ByteSink;
using detag::ByteSource;
using detag::ConvertStatus;
using detag::QuietSignals;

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
  long lend(const char*& p, std::size_t n) override {
    if (n > left_) n = left_;
    p = data_;
    data_ += n;
    left_ -= n;
    return static_cast<long>(n);
  }

 private:
  const char* data_;
  std::size_t left_;
};

// A caller's write function as a sink. The pass's writers never hand it an
// empty write, nor anything once it has refused.
class CallbackSink : public ByteSink {
 public:
  CallbackSink(detag_write_fn fn, void* user) : fn_(fn), user_(user) {}
  bool write(const char* data, std::size_t n) override { return fn_(user_, data, n) == 0; }

 private:
  detag_write_fn fn_;
  void* user_;
};

// A caller's function that refused bytes failed the pass's write, so its
// output's failure is in `s` too.
int status_of(const ConvertStatus& s) {
  if (s.read_failed) return DETAG_ERROR_READ;
  if (s.hold_failed) return DETAG_ERROR_HOLD;
  if (s.text_failed || s.tag_failed) return DETAG_ERROR_WRITE;
  return DETAG_OK;
}

}  // namespace

// The one pass runs on a thread of the converter's own and reads what feed
// hands it, so a tag or a whitespace run cut by the end of a piece simply
// goes on in the next, and the pass is the same code as detag's. What it
// writes waits in a small box per output until the caller's thread, in
// feed or finish, takes it out and hands it to the caller's function:
// those run on the caller's stack and thread (a deep recursion, thread-local
// state, an interpreter's lock), never on the pass's small one. A full box
// holds the pass until the caller has emptied it, so a piece that makes
// many times its size in text costs no more memory than a small one. feed
// returns once the pass has taken every byte and waits for more, with both
// boxes empty.
struct detag_converter : public ByteSource {
  // One output's box: the pass's side of it is a sink.
  struct Box : public ByteSink {
    Box(detag_converter& c, detag_write_fn write_fn) : owner(c), fn(write_fn) {
      if (fn != nullptr) {
        queued.reserve(detag::kStreamBox);
        taken.reserve(detag::kStreamBox);
      }
    }
    bool write(const char* data, std::size_t n) override { return owner.put(*this, data, n); }

    detag_converter& owner;
    const detag_write_fn fn;
    std::string queued;    // under mutex: written by the pass, not yet taken
    std::string taken;     // the caller's side: being handed to fn
    bool refused = false;  // under mutex: fn refused, so nothing more is kept
  };

  detag_converter(detag_write_fn text_fn, detag_write_fn tag_fn, void* user_data)
      : text(*this, text_fn), tag(*this, tag_fn), user(user_data), creator(getpid()) {}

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
    return static_cast<long>(n);
  }

  // The pass's write into a box: as much as there is room for, then it
  // waits for the caller to take it. Allocates nothing (the box was
  // reserved whole).
  bool put(Box& box, const char* data, std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      if (box.refused) return false;
      if (silenced) return true;  // dropped, without a word: the caller has let go
      const std::size_t m = std::min(n, detag::kStreamBox - box.queued.size());
      box.queued.append(data, m);
      data += m;
      n -= m;
      changed.notify_all();
      if (n == 0) return true;
      // A refusal and stop() empty the box too.
      changed.wait(lock, [&] { return box.queued.size() < detag::kStreamBox; });
    }
  }

  static void run(void* self) {
    auto* c = static_cast<detag_converter*>(self);
    // Every signal is held back on this thread for its whole life and none
    // taken away (see WorkerThread): one pending on the process is the
    // caller's.
    const ConvertStatus s = detag::convert(*c, c->text.fn != nullptr ? &c->text : nullptr,
                                           c->tag.fn != nullptr ? &c->tag : nullptr, detag::ConvertOptions());
    std::lock_guard<std::mutex> lock(c->mutex);
    c->result = s;
    c->done = true;
    c->changed.notify_all();
  }

  // The caller's side, on the caller's thread: hands the boxes' bytes to
  // the caller's functions until `stop` holds and both boxes are empty.
  // False in a child that a function made by fork(): the pass is not there
  // to wait for, and the lock may have been held by it as the child was
  // made, so the child touches neither.
  template <class Stop>
  bool hand_over(Stop stop) {
    QuietSignals quiet;  // a function may write to a pipe
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return !text.queued.empty() || !tag.queued.empty() || stop(); });
      if (text.queued.empty() && tag.queued.empty()) return true;
      text.taken.swap(text.queued);
      tag.taken.swap(tag.queued);
      changed.notify_all();  // room for the pass
      lock.unlock();
      const bool text_ok = call(text);
      const bool tag_ok = call(tag);
      if (!ours()) return false;
      lock.lock();
      if (free_asked) return true;  // the rest goes nowhere: stop() ends the pass
      if (!text_ok) refuse(text);
      if (!tag_ok) refuse(tag);
    }
  }

  // Under mutex: the box's function refused bytes, so the pass's next write
  // to it fails, and the conversion has failed.
  void refuse(Box& box) {
    box.refused = true;
    box.queued.clear();
    changed.notify_all();
    if (status == DETAG_OK) status = DETAG_ERROR_WRITE;
  }

  // Hands a box's taken bytes to its function; false when it refused them.
  // Not in a child that the other output's function has just made: the
  // parent hands these bytes on itself.
  bool call(Box& box) {
    bool ok = true;
    if (!box.taken.empty() && !free_asked && ours()) {
      in_sink = true;
      ok = box.fn(user, box.taken.data(), box.taken.size()) == 0;
      in_sink = false;
    }
    box.taken.clear();
    return ok;
  }

  // Whether a call on the caller's side may go ahead: not in a child of
  // the process that made the converter (its thread is not there), nor
  // from inside one of its own functions.
  bool usable() const { return !in_sink && ours(); }
  bool ours() const { return getpid() == creator; }

  // Stops the pass, dropping what it still writes, and waits for its end.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      silenced = true;
      ending = true;
      left = 0;
      text.queued.clear();
      tag.queued.clear();
      changed.notify_all();
    }
    thread.join();
  }

  Box text, tag;
  void* const user;
  const pid_t creator;
  detag::WorkerThread thread;

  std::mutex mutex;
  std::condition_variable changed;
  const char* piece = nullptr;  // under mutex: what the pass has still to take
  std::size_t left = 0;
  bool waiting = false;   // the pass waits for more input
  bool ending = false;    // no more input comes
  bool done = false;      // the pass has ended, with `result`
  bool silenced = false;  // the caller has let go: the pass's output goes nowhere
  ConvertStatus result;

  // The caller's side, touched by the caller's thread alone.
  int status = DETAG_OK;  // an error once one happened
  bool finished = false;
  bool in_sink = false;     // one of the caller's functions runs
  bool free_asked = false;  // freed from inside a function: freed once its call returns
};

namespace {

// Ends a feed or finish: frees a converter that one of its own functions
// freed meanwhile.
int outcome(detag_converter* c) {
  if (!c->free_asked) return c->status;
  c->stop();
  delete c;
  return DETAG_ERROR_ARGUMENT;
}

}  // namespace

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
    case DETAG_ERROR_STOPPED: return "stopped by a callback";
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
    return status_of(s);
  } catch (...) {
    return DETAG_ERROR_MEMORY;
  }
}

detag_converter* detag_converter_new(detag_write_fn text, detag_write_fn tag, void* user) {
  detag_converter* c;
  try {
    c = new detag_converter(text, tag, user);
  } catch (...) {
    return nullptr;
  }
  if (!c->thread.start(&detag_converter::run, c)) {
    delete c;
    return nullptr;
  }
  return c;
}

int detag_converter_feed(detag_converter* c, const char* data, size_t size) {
  if (c == nullptr || (data == nullptr && size > 0) || !c->usable()) return DETAG_ERROR_ARGUMENT;
  if (c->status != DETAG_OK) return c->status;
  if (c->finished) return DETAG_ERROR_ARGUMENT;
  if (size == 0) return DETAG_OK;
  try {
    {
      std::lock_guard<std::mutex> lock(c->mutex);
      c->piece = data;
      c->left = size;
      c->changed.notify_all();
    }
    if (!c->hand_over([&] { return c->done || (c->left == 0 && c->waiting); })) return DETAG_ERROR_ARGUMENT;
    std::lock_guard<std::mutex> lock(c->mutex);
    c->left = 0;  // if the pass ended early (at a 1Ah, say), the rest is no input
    if (c->done && c->status == DETAG_OK) c->status = status_of(c->result);
  } catch (...) {
    c->status = DETAG_ERROR_MEMORY;
  }
  return outcome(c);
}

int detag_converter_finish(detag_converter* c) {
  if (c == nullptr || !c->usable()) return DETAG_ERROR_ARGUMENT;
  if (c->status != DETAG_OK) return c->status;
  if (c->finished) return DETAG_ERROR_ARGUMENT;
  c->finished = true;
  try {
    {
      std::lock_guard<std::mutex> lock(c->mutex);
      c->ending = true;
      c->changed.notify_all();
    }
    if (!c->hand_over([&] { return c->done; })) return DETAG_ERROR_ARGUMENT;
    if (c->status == DETAG_OK) c->status = status_of(c->result);
  } catch (...) {
    c->status = DETAG_ERROR_MEMORY;
  }
  return outcome(c);
}

void detag_converter_free(detag_converter* c) {
  if (c == nullptr) return;
  // In a child after fork() the pass's thread is not there, and its lock
  // may have been held by it: nothing of it can be taken apart safely, so
  // the child leaves it.
  if (getpid() != c->creator) return;
  if (c->in_sink) {
    c->free_asked = true;  // freed by the feed or finish that called the function, as it returns
    return;
  }
  c->stop();
  delete c;
}

int detag_convert_file(const char* input, const char* text, const char* tag, unsigned workers) {
  detag_file_options options{};
  options.size = sizeof options;
  options.workers = workers;
  options.wait_for_reader = 1;
  return detag_convert_file_at(AT_FDCWD, input, text, tag, &options, nullptr);
}

}  // extern "C"
