// The header blocks of WARC records and of HTTP messages: lines of
// "Name: value", a line begun by a space or tab continuing the field above.
// Both are read a line at a time from a buffer that may end mid-line.
#ifndef DETAG_HEADER_FIELDS_H
#define DETAG_HEADER_FIELDS_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace detag {

struct HeaderField {
  std::string name;   // as written
  std::string value;  // without the white space around it; continuations joined by one space
};

class HeaderFields {
 public:
  // Takes one line of the block, without its line end. False when it is
  // neither a field with a name of token characters nor a continuation of
  // one: the header is damaged.
  bool add_line(std::string_view line);
  // The first field of that name, names compared without case; nullptr when
  // there is none.
  const std::string* find(std::string_view name) const;
  // Every value of that name, in order, joined by ", " (as HTTP lists are).
  std::string joined(std::string_view name) const;
  const std::vector<HeaderField>& all() const { return fields_; }
  void clear() { fields_.clear(); }

 private:
  std::vector<HeaderField> fields_;
};

bool equal_ignoring_case(std::string_view a, std::string_view b);
std::string_view trim_space(std::string_view s);  // spaces and tabs

enum class LineStep { kNeedMore, kDone, kTooLong };

// Moves the bytes of [pos, end) up to the first '\n' onto `line`, and the
// '\n' itself past. kDone: the line is whole, without its '\n' and without
// a CR before it (CRLF and a bare LF end a line alike). kNeedMore: the
// buffer ended first; call again with more. kTooLong: the line would pass
// `cap` bytes, which bounds what a damaged file can make us hold.
LineStep take_line(const char*& pos, const char* end, std::string& line, std::size_t cap);

}  // namespace detag

#endif
