// One tag for each layout rule, in capitals, with what the rule writes for
// it and the count it gives: Tagtype.EveryRuleInBothCases runs each in both
// cases, and LayoutPlaces.EveryPlaceKnowsEveryRule checks that every rule
// of kLayoutRules has its case here.
#ifndef DETAG_TESTS_EVERY_RULE_CASES_H
#define DETAG_TESTS_EVERY_RULE_CASES_H

#include <string>

namespace detag::testing {

struct TagCase {
  std::string tag;
  std::string output;
  int count;
};

inline const std::string kUnderscores(80, '_');

// A prefix rule is given a bare tag made of the prefix and '>'.
inline const TagCase kEveryRuleUpper[] = {
    {"<HTML>", "", 2},        {"<BODY>", "", 1},      {"</HEAD>", "\n", 2},   {"<CENTER>", "\n", 1},
    {"</CENTER>", "\n", 1},   {"<P>", "\n\n", 1},     {"<BR>", "\n", 1},      {"<H>", "", 1},
    {"</H>", "", 1},          {"<DL>", "", 1},        {"</DL>", "\n", 1},     {"<DD>", "\n\t\t", 0},
    {"<DT>", "\t", 0},        {"<LI>", "\n\t\t", 0},  {"<UL>", "", 1},        {"</UL>", "\n", 1},
    {"<OL>", "", 1},          {"</OL>", "\n", 1},     {"<TABLE>", "\n", 1},   {"</TABLE>", "\n", 1},
    {"<TH>", "\n\t", 1},      {"</TH>", "\n", 1},     {"<TR>", "\t", 1},      {"</TR>", "\n", 1},
    {"<BLINK>", "", 1},       {"</BLINK>", "", 1},    {"<HR>", "\n" + kUnderscores + "\n\n", 2},
    {"<IMG>", "", 1},         {"<A HREF>", "", 1},    {"<FORM>", "", 1},      {"</FORM>", "\n", 1},
    {"<B>", "", 1},           {"<I>", "", 1},
};

}  // namespace detag::testing

#endif
