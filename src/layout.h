// The layout rules: what a recognised tag writes into the text file, and how
// many counting rules it matched (which decides the whitespace after it).
#ifndef DETAG_LAYOUT_H
#define DETAG_LAYOUT_H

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
int compare_value(const HeldTag& a, const HeldTag& b);

// Applies the rules to one tag: writes a pending line feed, then every
// matching rule's output, to txt. Returns the number of counting rules
// matched (0, 1 or 2). `line` is the pending line feed flag, 0 or 1.
int tagtype(const HeldTag& tag, TextModeWriter& txt, int& line);

}  // namespace detag

#endif
