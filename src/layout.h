// The layout rules: what a recognised tag writes into the text file, and how
// many counting rules it matched (which decides the whitespace after it).
#ifndef DETAG_LAYOUT_H
#define DETAG_LAYOUT_H

#include <cstddef>
#include <cstdint>

#include "held_tag.h"
#include "text_mode.h"

namespace detag {

enum class RuleTest { kExact, kPrefix };

struct LayoutRule {
  RuleTest test;
  const char* upper;
  const char* lower;
  const char* output;   // written when the rule matches
  bool counts;          // adds 1 to tagtype's result
  int lf_if_length;     // when non-zero: one LF more if the tag has this many bytes
  bool sets_line;       // leaves a line feed pending for the next run
};

// The 33 rules in the order they are tried; every rule is tried for every tag.
extern const LayoutRule kLayoutRules[33];

// The signed difference of the first differing bytes of a and b taken as
// unsigned, the end of a string counting as a 0 byte; 0 when equal. The size
// matters, not just the sign: equal values for different tags suppress layout.
inline int compare_value(const HeldTag& a, const HeldTag& b);
// The same, for tags not wholly in memory.
int compare_value_long(const HeldTag& a, const HeldTag& b);

// Applies the rules to one tag: writes a pending line feed, then every
// matching rule's output, to txt. Returns the number of counting rules
// matched (0, 1 or 2). `line` is the pending line feed flag, 0 or 1.
int tagtype(const HeldTag& tag, TextModeWriter& txt, int& line);

inline int compare_value(const HeldTag& a, const HeldTag& b) {
  if (!a.in_memory() || !b.in_memory()) return compare_value_long(a, b);
  const std::size_t n = a.size < b.size ? a.size : b.size;
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a.data());
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b.data());
  // Eight bytes at a time; bytes past the shorter tag are never trusted.
  for (std::size_t i = 0; i < n; i += HeldTag::kWordBytes) {
    const std::uint64_t u = a.word(i);
    const std::uint64_t v = b.word(i);
    if (u != v) {
      const std::size_t j = i + static_cast<std::size_t>(__builtin_ctzll(u ^ v)) / 8;  // lowest byte first
      if (j < n) return int{x[j]} - int{y[j]};
      break;
    }
  }
  if (a.size > n) return int{x[n]};
  if (b.size > n) return -int{y[n]};
  return 0;
}

}  // namespace detag

#endif
