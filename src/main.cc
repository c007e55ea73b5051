// detag: asks for one HTML file and writes its text and its tags next to it.
// This file owns the console dialogue, every file name and the exit status;
// the conversion itself knows only bytes.
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fd_io.h"
#include "pump.h"

namespace {

// Longest answer held. A longer word is read to its end, never stored past
// this, and refused as a whole.
constexpr std::size_t kMaxName = 4095;

enum class Answer { kWord, kTooLong, kEnd };

// Whether everything printed reached standard output. A failed print is a
// failure of the run: the user or script never saw what happened.
bool console_ok() { return std::fflush(stdout) == 0 && !std::ferror(stdout); }

bool is_space(int c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// One whitespace-delimited word from standard input. The byte that ends the
// word is left unread for the next prompt.
Answer read_word(std::string& word) {
  word.clear();
  int c;
  do c = std::getchar();
  while (c != EOF && is_space(c));
  if (c == EOF) return Answer::kEnd;
  bool too_long = false;
  while (c != EOF && !is_space(c)) {
    if (word.size() < kMaxName)
      word.push_back(static_cast<char>(c));
    else
      too_long = true;
    c = std::getchar();
  }
  if (c != EOF) std::ungetc(c, stdin);
  // Names are C strings from here on: a NUL ends the answer.
  word.resize(word.find('\0') == std::string::npos ? word.size() : word.find('\0'));
  return too_long ? Answer::kTooLong : Answer::kWord;
}

bool is_html_extension(const std::string& ext) {
  return ext == "htm" || ext == "HTM" || ext == "html" || ext == "HTML";
}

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

int main() {
  std::string htmlfile;
  std::string origfile;
  int input_fd = -1;
  struct stat input_stat {};
  for (;;) {
    std::printf("Enter the path and filename of the HTML file (q to quit): ");
    std::fflush(stdout);
    Answer answer = read_word(htmlfile);
    if (answer == Answer::kEnd) {
      // Nothing converted and nobody quit: a script must see that.
      std::printf("\n");
      console_ok();
      return 1;
    }
    if (answer == Answer::kTooLong) {
      std::printf("File name too long.\n");
      continue;
    }
    if (htmlfile == "q" || htmlfile == "Q") return console_ok() ? 0 : 1;
    const std::size_t dot = htmlfile.rfind('.');
    origfile = htmlfile;
    if (dot == std::string::npos || !is_html_extension(htmlfile.substr(dot + 1))) {
      std::printf("Not a valid HTML file.\n");
      continue;
    }
    htmlfile.resize(dot);
    input_fd = open_input(origfile, input_stat);
    if (input_fd < 0) {
      std::printf("Can't open this HTML file.\n");
      continue;
    }
    break;
  }
  const std::string textfile = htmlfile + ".txt";
  const std::string tagfile = htmlfile + "_tag.txt";

  bool failed = false;
  const int text_fd = create_output(textfile, input_stat);
  if (text_fd < 0) {
    std::printf("Unable to create %s\n", textfile.c_str());
    failed = true;
  }
  const int tag_fd = create_output(tagfile, input_stat);
  if (tag_fd < 0) {
    std::printf("Unable to create %s\n", tagfile.c_str());
    failed = true;
  }
  std::printf("\nHTML file %s ok.  Accessing....\n\n", origfile.c_str());
  std::printf("TEXTFILE = %s\n", textfile.c_str());
  std::printf("TAGFILE = %s\n", tagfile.c_str());
  std::fflush(stdout);

  detag::FdSource in(input_fd);
  detag::FdSink text_sink(text_fd);
  detag::FdSink tag_sink(tag_fd);
  const detag::ConvertStatus status =
      detag::convert(in, text_fd >= 0 ? &text_sink : nullptr, tag_fd >= 0 ? &tag_sink : nullptr);

  // Closing can be where a delayed write error shows (NFS, quotas).
  const bool tag_bad = tag_fd >= 0 && (close(tag_fd) != 0 || status.tag_failed);
  const bool text_bad = text_fd >= 0 && (close(text_fd) != 0 || status.text_failed);
  const bool input_close_failed = close(input_fd) != 0;
  if (status.read_failed) std::printf("Unable to read %s\n", origfile.c_str());
  if (text_bad) std::printf("Unable to write %s\n", textfile.c_str());
  if (tag_bad) std::printf("Unable to write %s\n", tagfile.c_str());
  failed = failed || status.read_failed || text_bad || tag_bad;
  if (!console_ok()) failed = true;
  if (input_close_failed) return 255;
  return failed ? 1 : 0;
}
