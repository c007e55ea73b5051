#include "tag_log.h"

#include <cstring>

namespace detag {

namespace {

void write_line(TextModeWriter& out, std::string_view a) {
  out.write(a.data(), a.size());
  out.put('\n');
}

// Where the first occurrence of `tail` in `lasttag` starts, or npos. A whole
// tag holds '>' only as its last byte, so a tail ending in '>' can only stand
// at lasttag's end: a suffix test. Any other tail (its tag cut short by a NUL
// or by the end of input) needs a real search; memmem is linear in both
// lengths, which keeps megabyte tags from going quadratic.
std::size_t find_tail(std::string_view lasttag, std::string_view tail) {
  if (tail.empty()) return 0;
  if (tail.back() == '>') {
    if (lasttag.size() >= tail.size() &&
        std::memcmp(lasttag.data() + lasttag.size() - tail.size(), tail.data(), tail.size()) == 0) {
      return lasttag.size() - tail.size();
    }
    return std::string_view::npos;
  }
  const void* hit = memmem(lasttag.data(), lasttag.size(), tail.data(), tail.size());
  if (hit == nullptr) return std::string_view::npos;
  return static_cast<std::size_t>(static_cast<const char*>(hit) - lasttag.data());
}

}  // namespace

void log_tag(std::string_view htag, std::string_view lasttag, int& printed, TextModeWriter& tagout) {
  const std::size_t slashptr = htag.find('/');
  if (slashptr == std::string_view::npos) {
    if (printed == 0 && lasttag.find('<') != std::string_view::npos) write_line(tagout, lasttag);
    printed = 0;
    return;
  }
  const std::string_view tail = htag.substr(slashptr + 1);
  const std::size_t tempptr = find_tail(lasttag, tail);
  if (tempptr != std::string_view::npos) {
    if (lasttag.size() - tempptr == tail.size()) {  // the tail ends lasttag: a pair
      tagout.write(lasttag.data(), lasttag.size());
      write_line(tagout, htag);
      printed = 1;
    }
    // else: the tail occurs with more after it; nothing is written and
    // `printed` stays as it was.
    return;
  }
  if (printed == 0) write_line(tagout, lasttag);
  write_line(tagout, htag);
  printed = 1;
}

}  // namespace detag
