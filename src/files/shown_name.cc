/*
 * Counts the control bytes first, so that a name without any is returned as it came, and builds
 * the escaped copy only in a second pass.
 */
#include "shown_name.h"

namespace detag {

namespace {

// Takes an unsigned char because a plain char may be signed, and bytes from 80h up would then be
// negative and pass as below 20h.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

std::string shown_name(const std::string& name) {
  std::size_t controls = 0;
  for (const char c : name) controls += is_control(static_cast<unsigned char>(c)) ? 1 : 0;
  if (controls == 0) return name;
  std::string shown;
  // An escape is at most four characters for one byte, hence three extra each.
  shown.reserve(name.size() + 3 * controls);
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (!is_control(byte)) {
      shown += c;
      continue;
    }
    shown += '\\';
    switch (byte) {
      case '\a': shown += 'a'; break;
      case '\b': shown += 'b'; break;
      case '\t': shown += 't'; break;
      case '\n': shown += 'n'; break;
      case '\v': shown += 'v'; break;
      case '\f': shown += 'f'; break;
      case '\r': shown += 'r'; break;
      default:
        // Always three digits, so a digit that follows in the name stays distinct: 1Bh gives 0, 3,
        // 3 and 7Fh gives 1, 7, 7.
        shown += static_cast<char>('0' + (byte >> 6));
        shown += static_cast<char>('0' + ((byte >> 3) & 7));
        shown += static_cast<char>('0' + (byte & 7));
    }
  }
  return shown;
}

}  // namespace detag
