/*
 * Cuts buffered bytes into lines and gathers header lines into an ordered list of fields.
 * take_line() keeps no state: a partly read line stays in the caller's string between calls, so
 * the caller empties it before each new line. Only add_line() extends the list; find() and
 * joined() scan it, and repeated names stay separate entries.
 */
#include "header_fields.h"

#include <cstring>

namespace detag {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// RFC 9110's token characters, which both formats' field names are made of.
bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also matches the terminating NUL, so without the first test a zero byte would pass.
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

}  // namespace

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool HeaderFields::add_line(std::string_view line) {
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    if (fields_.empty()) return false;
    const std::string_view more = trim_space(line);
    std::string& value = fields_.back().value;
    if (!more.empty()) {
      if (!value.empty()) value += ' ';
      value.append(more);
    }
    return true;
  }
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!token_char(line[i])) return false;
  }
  // Only the first colon splits: "Host: a:80" gives the value "a:80".
  fields_.push_back({std::string(line.substr(0, colon)), std::string(trim_space(line.substr(colon + 1)))});
  return true;
}

// The pointer leads into fields_, so a later add_line() or clear() can leave it dangling.
const std::string* HeaderFields::find(std::string_view name) const {
  for (const HeaderField& f : fields_) {
    if (equal_ignoring_case(f.name, name)) return &f.value;
  }
  return nullptr;
}

std::string HeaderFields::joined(std::string_view name) const {
  std::string all;
  for (const HeaderField& f : fields_) {
    // Empty values are skipped so that no stray ", " appears.
    if (!equal_ignoring_case(f.name, name) || f.value.empty()) continue;
    if (!all.empty()) all += ", ";
    all += f.value;
  }
  return all;
}

LineStep take_line(const char*& pos, const char* end, std::string& line, std::size_t cap) {
  const void* nl = std::memchr(pos, '\n', static_cast<std::size_t>(end - pos));
  const char* stop = nl != nullptr ? static_cast<const char*>(nl) : end;
  // Tested before appending, so kTooLong leaves pos and line unchanged. A CR counts too: with cap
  // 2, "ab\r\n" is too long.
  if (line.size() + static_cast<std::size_t>(stop - pos) > cap) return LineStep::kTooLong;
  line.append(pos, stop);
  if (nl == nullptr) {
    pos = end;
    return LineStep::kNeedMore;
  }
  pos = stop + 1;
  // Looked for in line, not the buffer, as the CR may have come with an earlier call.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return LineStep::kDone;
}

}  // namespace detag
