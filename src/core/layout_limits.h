// The limits a table of layout rules must keep for the index that finds
// them (layout.cc): a rule beyond one would otherwise match tags it must
// not, or share a cache entry with them. layout.cc checks kLayoutRules
// against them when it is compiled; they take any table so that a test can
// show each refuses the table it must.
#ifndef DETAG_LAYOUT_LIMITS_H
#define DETAG_LAYOUT_LIMITS_H

#include <cstddef>
#include <initializer_list>

#include "layout.h"

namespace detag::layout_limits {

constexpr std::size_t text_size(const char* s) {
  std::size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}
// An output as stored: every LF as CR LF.
constexpr std::size_t stored_size(const char* s) {
  std::size_t n = 0;
  for (; *s != '\0'; ++s) n += *s == '\n' ? 2 : 1;
  return n;
}
// A form is compared as its first 8 bytes, and the ninth of an exact form
// of 9; LayoutCache::key_of() tells tags apart by their size up to 10 and
// those bytes.
constexpr std::size_t kLongestExactForm = 9;
constexpr std::size_t kLongestPrefixForm = 8;
constexpr bool forms_fit(const LayoutRule* rules, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    const LayoutRule& r = rules[k];
    const std::size_t most = r.test == RuleTest::kExact ? kLongestExactForm : kLongestPrefixForm;
    for (const char* form : {r.upper, r.lower}) {
      // Every form has a second byte: the index files forms by it.
      if (text_size(form) < 2 || text_size(form) > most) return false;
    }
  }
  return true;
}
// The size of a tag that gets a line feed more is told apart by key_of()
// only up to 9.
constexpr bool line_feed_lengths_fit(const LayoutRule* rules, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    const int length = rules[k].lf_if_length;
    if (length != 0 && (length < 2 || length > 9)) return false;
  }
  return true;
}
constexpr std::size_t longest_stored_output(const LayoutRule* rules, std::size_t count) {
  std::size_t most = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t size = stored_size(rules[k].output);
    most = size > most ? size : most;
  }
  return most;
}

}  // namespace detag::layout_limits

#endif  // DETAG_LAYOUT_LIMITS_H
