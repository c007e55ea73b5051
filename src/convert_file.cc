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

// Creates or truncates an output, as "w" does, but refuses a name that
// leads back to the input (through a link, say) before anything is
// truncated: converting must never destroy the document.
int create_output(const std::string& name, const struct stat& input) {
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || (st.st_dev == input.st_dev && st.st_ino == input.st_ino) ||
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
  const int text_fd = create_output(text, input_stat);
  result.text_uncreated = text_fd < 0;
  const int tag_fd = create_output(tag, input_stat);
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
