#include "convert_file.h"

#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fd_io.h"
#include "html_name.h"
#include "parallel_pass.h"

namespace detag {

namespace {

// Opens the input; a directory opens on Linux but is no file to read.
int open_input(const std::string& name, struct stat& st) {
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// The descriptors as the pass sees them, remembering a failure themselves:
// the pass's own record of it is lost when memory runs out inside it.
class WatchedSource : public ByteSource {
 public:
  explicit WatchedSource(int fd) : source_(fd) {}
  long read(char* buf, std::size_t n) override {
    const long got = source_.read(buf, n);
    if (got < 0) failed = true;
    return got;
  }
  bool failed = false;

 private:
  FdSource source_;
};

class WatchedSink : public ByteSink {
 public:
  explicit WatchedSink(int fd) : sink_(fd) {}
  bool write(const char* data, std::size_t n) override {
    const bool ok = sink_.write(data, n);
    if (!ok) failed = true;
    return ok;
  }
  bool failed = false;

 private:
  FdSink sink_;
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Creates or truncates an output, as "w" does, but refuses a name that
// leads back to the input (through a link, say) before anything is
// truncated: converting must never destroy the document. A name that leads
// to the output made before it is refused too, since the two would be
// written into one file mixed; a device (/dev/null for both, say) keeps no
// file to spoil. `st` is what was opened.
int create_output(const std::string& name, const struct stat& input, const struct stat* other, struct stat& st) {
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  if (fstat(fd, &st) != 0 || same_file(st, input) ||
      (other != nullptr && same_file(st, *other) && !S_ISCHR(st.st_mode)) ||
      // A file that is already empty is not truncated again: on ext4 that
      // alone makes closing it wait for its data to be flushed.
      (S_ISREG(st.st_mode) && st.st_size > 0 && ftruncate(fd, 0) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

ConvertFileResult convert_file(const std::string& input, const std::string& text, const std::string& tag,
                               const ConvertFileOptions& options) {
  ConvertFileResult result;
  struct stat input_stat {};
  const int input_fd = open_input(input, input_stat);
  if (input_fd < 0) {
    result.input_unopened = true;
    return result;
  }
  struct stat text_stat {};
  const int text_fd = create_output(text, input_stat, nullptr, text_stat);
  result.text_uncreated = text_fd < 0;
  struct stat tag_stat {};
  const int tag_fd = create_output(tag, input_stat, text_fd >= 0 ? &text_stat : nullptr, tag_stat);
  result.tag_uncreated = tag_fd < 0;
  if (options.on_start) options.on_start(result);

  WatchedSource in(input_fd);
  WatchedSink text_sink(text_fd);
  WatchedSink tag_sink(tag_fd);
  Converter converter = options.converter;
  if (converter == nullptr) converter = &convert;
  ConvertStatus status;
  try {
    // Beside the outputs there is room for them, so room for a long tag's
    // rest too, most likely.
    const std::string spill_dir = directory_of(text);
    ConvertOptions convert_options;
    convert_options.spill_dir = spill_dir.c_str();
    convert_options.workers = options.workers == 0 ? usable_processors() : options.workers;
    ByteSink* const text_out = text_fd >= 0 ? &text_sink : nullptr;
    ByteSink* const tag_out = tag_fd >= 0 ? &tag_sink : nullptr;
    const auto size = static_cast<std::uint64_t>(input_stat.st_size);
    if (options.converter == nullptr && convert_options.workers > 1 && S_ISREG(input_stat.st_mode) &&
        size >= kParallelFrom) {
      // A file can be read anywhere, so its chunks can be converted at once.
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

  result.tag_write_failed = tag_fd >= 0 && (close(tag_fd) != 0 || status.tag_failed || tag_sink.failed);
  result.text_write_failed = text_fd >= 0 && (close(text_fd) != 0 || status.text_failed || text_sink.failed);
  result.input_close_failed = close(input_fd) != 0;
  result.read_failed = status.read_failed || in.failed;
  result.hold_failed = status.hold_failed;
  return result;
}

}  // namespace detag
