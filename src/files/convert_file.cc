#include "convert_file.h"

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <new>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fd_io.h"
#include "html_name.h"
#include "parallel_pass.h"
#include "worker_thread.h"

namespace detag {

namespace {

FileId id_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Opening never to wait is O_NONBLOCK while open(2) runs, and only then:
// reads and writes must wait for a slow disk or reader as always. Of the
// flags F_SETFL sets, the files here are opened with O_NONBLOCK alone, so
// no F_GETFL is needed to keep the others.
bool clear_nonblock(int fd) { return fcntl(fd, F_SETFL, 0) == 0; }

// Closes a descriptor given up on and returns -1 with errno set to `error`,
// the reason it was given up (0 for a refusal of this program's own), which
// closing it must not overwrite.
int give_up(int fd, int error) {
  close(fd);
  errno = error;
  return -1;
}

// Opens the input; a directory opens on Linux but is no file to read. A
// listed input must still be the listed regular file (`changed` if not).
int open_input(int dir_fd, const std::string& name, const std::optional<FileId>& listed, struct stat& st,
               bool& changed) {
  const int flags = O_RDONLY | O_CLOEXEC | (listed ? O_NONBLOCK | O_NOCTTY : 0);
  int fd = openat(dir_fd, name.c_str(), flags);
  if (fd < 0) return -1;
  if (fstat(fd, &st) != 0) return give_up(fd, errno);
  if (listed && (!S_ISREG(st.st_mode) || !(id_of(st) == *listed))) {
    changed = true;
    return give_up(fd, 0);
  }
  if (S_ISDIR(st.st_mode)) return give_up(fd, EISDIR);
  if (listed && !clear_nonblock(fd)) return give_up(fd, errno);
  return fd;
}

// The descriptors as the pass sees them, remembering a failure themselves:
// the pass's own record of it is lost when memory runs out inside it.
class WatchedSource : public ByteSource {
 public:
  explicit WatchedSource(int fd) : source_(fd) {}
  long read(char* buf, std::size_t n) override {
    const long got = source_.read(buf, n);
    if (got < 0 && !failed) {
      failed = true;
      error = errno;
    }
    return got;
  }
  bool failed = false;
  int error = 0;  // the first failure's errno

 private:
  FdSource source_;
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Creates an output, as "w" does, but refuses a name that leads back to
// the input (through a link, say): converting must never destroy the
// document. A name that leads to the output made before it is refused too,
// since the two would be written into one file mixed; a device (/dev/null
// for both, say) keeps no file to spoil. `st` is what was opened. Nothing
// is truncated yet. Without `wait`, a FIFO nobody reads fails at once
// (ENXIO) instead of blocking the open.
int open_output(int dir_fd, const std::string& name, bool wait, const struct stat& input, const struct stat* other,
                struct stat& st) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (wait ? 0 : O_NONBLOCK | O_NOCTTY);
  int fd = openat(dir_fd, name.c_str(), flags, 0666);
  if (fd < 0) return -1;
  if (fstat(fd, &st) != 0) return give_up(fd, errno);
  if (same_file(st, input) || (other != nullptr && same_file(st, *other) && !S_ISCHR(st.st_mode)))
    return give_up(fd, 0);
  if (!wait && !clear_nonblock(fd)) return give_up(fd, errno);
  return fd;
}

// A file that is already empty is not truncated again: on ext4 that alone
// makes closing it wait for its data to be flushed.
bool needs_truncating(int fd, const struct stat& st) { return fd >= 0 && S_ISREG(st.st_mode) && st.st_size > 0; }

// Truncating an output to length 0, as "w" does. For a large conversion
// it runs in the background: freeing a large file's blocks takes the file
// system a while, the conversion can start meanwhile, and no byte is
// written to the file before it is done, so no reader ever sees new bytes
// before an old tail.
class Truncation {
 public:
  Truncation() = default;
  Truncation(const Truncation&) = delete;
  Truncation& operator=(const Truncation&) = delete;
  ~Truncation() { wait(); }

  // False when it failed at once.
  bool start(int fd, const struct stat& st, bool background) {
    if (!needs_truncating(fd, st)) return true;
    fd_ = fd;
    // Without a thread, here and now.
    if (background && thread_.start(&Truncation::run, this)) return true;
    run(this);
    return ok_;
  }
  // True once the file is empty.
  bool wait() {
    thread_.join();
    return ok_;
  }
  int error() const { return error_; }  // the errno of a failure

 private:
  static void run(void* self) {
    auto* t = static_cast<Truncation*>(self);
    t->ok_ = ftruncate(t->fd_, 0) == 0;
    if (!t->ok_) t->error_ = errno;
  }

  // A small stack of its own: under an address-space limit the default
  // one could leave too little for the conversion.
  WorkerThread thread_;
  int fd_ = -1;
  bool ok_ = true;
  int error_ = 0;
};

// Its first write waits until the file has been truncated.
class WatchedSink : public ByteSink {
 public:
  WatchedSink(int fd, Truncation& truncation) : sink_(fd), truncation_(&truncation) {}
  bool write(const char* data, std::size_t n) override { return watch(truncated() && sink_.write(data, n)); }
  bool write_ranges(const ByteRange* ranges, std::size_t count) override {
    return watch(truncated() && sink_.write_ranges(ranges, count));
  }
  bool failed = false;
  int error = 0;  // the first failure's errno

 private:
  bool watch(bool ok) {
    if (!ok && !failed) {
      failed = true;
      error = errno;
    }
    return ok;
  }
  // False once anything failed, the truncation included.
  bool truncated() {
    if (truncation_ != nullptr) {
      if (!truncation_->wait() && !failed) {
        failed = true;
        error = truncation_->error();
      }
      truncation_ = nullptr;
    }
    return !failed;
  }

  FdSink sink_;
  Truncation* truncation_;
};

// Closes both outputs, two at once after a large conversion: closing a
// rewritten file on ext4 starts the flush of its data. For each, 0 when it
// closed cleanly, else the errno of the failure.
void close_outputs(int text_fd, int tag_fd, bool large, int& text_error, int& tag_error) {
  struct Close {
    int fd;
    int error;
    static void run(void* self) {
      auto* c = static_cast<Close*>(self);
      c->error = close(c->fd) == 0 ? 0 : errno;
    }
  };
  Close text{text_fd, 0}, tag{tag_fd, 0};
  if (large && text_fd >= 0 && tag_fd >= 0) {
    WorkerThread thread;
    if (thread.start(&Close::run, &tag)) {  // else one after the other
      Close::run(&text);
      thread.join();
      text_error = text.error;
      tag_error = tag.error;
      return;
    }
  }
  if (tag_fd >= 0) Close::run(&tag);
  if (text_fd >= 0) Close::run(&text);
  text_error = text.error;
  tag_error = tag.error;
}

// Where a long tag's rest goes: the text output's directory, named so that
// the temporary file can be made there by name.
std::string spill_dir_of(int dir_fd, const std::string& text) {
  std::string dir = directory_of(text);
  if (dir_fd == AT_FDCWD || (!text.empty() && text[0] == '/')) return dir;
  // Through the descriptor: the directory's own path may be longer than any
  // system call takes, or lead elsewhere by now.
  const std::string via = "/proc/self/fd/" + std::to_string(dir_fd);
  return dir == "." ? via : via + "/" + dir;
}

}  // namespace

ConvertFileResult convert_file(const std::string& input, const std::string& text, const std::string& tag,
                               const ConvertFileOptions& options) {
  return convert_file(AT_FDCWD, input, text, tag, options);
}

ConvertFileResult convert_file(int dir_fd, const std::string& input, const std::string& text, const std::string& tag,
                               const ConvertFileOptions& options) {
  ConvertFileResult result;
  struct stat input_stat {};
  const int input_fd = open_input(dir_fd, input, options.listed, input_stat, result.input_changed);
  if (input_fd < 0) {
    result.input_unopened = !result.input_changed;
    if (result.input_unopened) result.input_error = errno;
    return result;
  }
  const bool wait = options.wait_for_reader;
  struct stat text_stat {};
  int text_fd = open_output(dir_fd, text, wait, input_stat, nullptr, text_stat);
  if (text_fd < 0) result.text_error = errno;
  struct stat tag_stat {};
  int tag_fd = open_output(dir_fd, tag, wait, input_stat, text_fd >= 0 ? &text_stat : nullptr, tag_stat);
  if (tag_fd < 0) result.tag_error = errno;
  const unsigned workers = options.workers != 0 ? options.workers : std::min(usable_processors(), kMostChunkWorkers);
  const auto size = static_cast<std::uint64_t>(input_stat.st_size);
  // A file can be read anywhere, so its chunks can be converted at once.
  const bool in_chunks =
      options.converter == nullptr && workers > 1 && S_ISREG(input_stat.st_mode) && size >= kParallelFrom;
  Truncation text_truncation, tag_truncation;
  if (text_fd >= 0 && !text_truncation.start(text_fd, text_stat, in_chunks)) {
    close(text_fd);
    text_fd = -1;
    result.text_error = text_truncation.error();
  }
  if (tag_fd >= 0 && !tag_truncation.start(tag_fd, tag_stat, in_chunks)) {
    close(tag_fd);
    tag_fd = -1;
    result.tag_error = tag_truncation.error();
  }
  result.text_uncreated = text_fd < 0;
  result.tag_uncreated = tag_fd < 0;
  if (options.on_start) options.on_start(result);

  WatchedSource in(input_fd);
  WatchedSink text_sink(text_fd, text_truncation);
  WatchedSink tag_sink(tag_fd, tag_truncation);
  Converter converter = options.converter;
  if (converter == nullptr) converter = &convert;
  ConvertStatus status;
  try {
    // Beside the outputs there is room for them, so room for a long tag's
    // rest too, most likely.
    const std::string spill_dir = spill_dir_of(dir_fd, text);
    ConvertOptions convert_options;
    convert_options.spill_dir = spill_dir.c_str();
    convert_options.threads = workers;
    ByteSink* const text_out = text_fd >= 0 ? &text_sink : nullptr;
    ByteSink* const tag_out = tag_fd >= 0 ? &tag_sink : nullptr;
    if (in_chunks) {
      FdRandomSource random(input_fd, size);
      status = convert_parallel(random, text_out, tag_out, convert_options);
    } else {
      status = converter(in, text_out, tag_out, convert_options);
    }
  } catch (const std::bad_alloc&) {
    // The file is as unconverted as when a tag cannot be held, and the
    // process must go on to tell so (and to the next file).
    status.hold_failed = true;
  }

  // An output never written to was still to be truncated.
  const bool text_truncated = text_truncation.wait();
  const bool tag_truncated = tag_truncation.wait();
  int text_close_error = 0, tag_close_error = 0;
  close_outputs(text_fd, tag_fd, in_chunks, text_close_error, tag_close_error);
  // The first failure met gives the reason.
  const auto first = [](std::initializer_list<int> errors) {
    for (int e : errors)
      if (e != 0) return e;
    return 0;
  };
  result.tag_write_failed =
      tag_fd >= 0 && (tag_close_error != 0 || !tag_truncated || status.tag_failed || tag_sink.failed);
  result.text_write_failed =
      text_fd >= 0 && (text_close_error != 0 || !text_truncated || status.text_failed || text_sink.failed);
  if (tag_fd >= 0) result.tag_error = first({tag_sink.error, tag_truncation.error(), tag_close_error});
  if (text_fd >= 0) result.text_error = first({text_sink.error, text_truncation.error(), text_close_error});
  result.input_close_failed = close(input_fd) != 0;
  if (result.input_close_failed) result.close_error = errno;
  result.read_failed = status.read_failed || in.failed;
  if (result.read_failed) result.input_error = in.error;
  result.hold_failed = status.hold_failed;
  return result;
}

}  // namespace detag
