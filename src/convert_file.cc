#include "convert_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fd_io.h"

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
      (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0)) {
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

  FdSource in(input_fd);
  FdSink text_sink(text_fd);
  FdSink tag_sink(tag_fd);
  Converter converter = options.converter;
  if (converter == nullptr) converter = &convert;
  const ConvertStatus status =
      converter(in, text_fd >= 0 ? &text_sink : nullptr, tag_fd >= 0 ? &tag_sink : nullptr, ConvertOptions{});

  result.tag_write_failed = tag_fd >= 0 && (close(tag_fd) != 0 || status.tag_failed);
  result.text_write_failed = text_fd >= 0 && (close(text_fd) != 0 || status.text_failed);
  result.input_close_failed = close(input_fd) != 0;
  result.read_failed = status.read_failed;
  result.hold_failed = status.hold_failed;
  return result;
}

}  // namespace detag
