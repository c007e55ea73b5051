// detag: asks for one HTML file and writes its text and its tags next to it.
// This file owns the console dialogue, every file name, every message and
// the exit status; the work on the accepted file is convert_file's.
#include <csignal>
#include <cstdio>
#include <string>

#include "convert_file.h"
#include "html_name.h"
#include "shown_name.h"
#include "text_mode.h"
#include "tunings.h"

namespace {

enum class Answer { kWord, kTooLong, kEnd };

// Whether everything printed reached standard output. A failed print is a
// failure of the run: the user or script never saw what happened.
bool console_ok() { return std::fflush(stdout) == 0 && !std::ferror(stdout); }

bool is_space(int c) { return c != EOF && detag::is_space_byte(static_cast<unsigned char>(c)); }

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
    if (word.size() < detag::kMaxName)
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

}  // namespace

int main() {
  // A reader that goes away (`detag | head`) must not stop a conversion
  // half way: the lost messages fail the run as on a full disk.
  std::signal(SIGPIPE, SIG_IGN);
  // A write past the file-size limit (ulimit -f) is refused like one to a
  // full disk and said so, not the end of the process without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  std::string htmlfile;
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
    const std::string origfile = htmlfile;
    if (!detag::html_stem(origfile, htmlfile)) {
      std::printf("Not a valid HTML file.\n");
      continue;
    }
    const std::string textfile = detag::text_name(htmlfile);
    const std::string tagfile = detag::tag_name(htmlfile);
    // An answer ends at whitespace, but may still hold other control bytes.
    const std::string shown_orig = detag::shown_name(origfile);
    const std::string shown_text = detag::shown_name(textfile);
    const std::string shown_tag = detag::shown_name(tagfile);

    detag::ConvertFileOptions options;
    // Said before the conversion, which can take a while on a large file.
    options.on_start = [&](const detag::ConvertFileResult& so_far) {
      if (so_far.text_uncreated) std::printf("Unable to create %s\n", shown_text.c_str());
      if (so_far.tag_uncreated) std::printf("Unable to create %s\n", shown_tag.c_str());
      std::printf("\nHTML file %s ok.  Accessing....\n\n", shown_orig.c_str());
      std::printf("TEXTFILE = %s\n", shown_text.c_str());
      std::printf("TAGFILE = %s\n", shown_tag.c_str());
      std::fflush(stdout);
    };
    const detag::ConvertFileResult result = detag::convert_file(origfile, textfile, tagfile, options);
    if (result.input_unopened) {
      std::printf("Can't open this HTML file.\n");
      continue;
    }
    if (result.read_failed) std::printf("Unable to read %s\n", shown_orig.c_str());
    if (result.hold_failed) std::printf("Unable to convert %s\n", shown_orig.c_str());
    if (result.text_write_failed) std::printf("Unable to write %s\n", shown_text.c_str());
    if (result.tag_write_failed) std::printf("Unable to write %s\n", shown_tag.c_str());
    bool failed = !result.ok();
    if (!console_ok()) failed = true;
    if (result.input_close_failed) return 255;
    return failed ? 1 : 0;
  }
}
