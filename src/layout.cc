#include "layout.h"

#include <cstdint>
#include <cstring>

namespace detag {

namespace {

constexpr char kUnderscoreRule[] =
    "________________________________________________________________________________\n\n";
static_assert(sizeof(kUnderscoreRule) == 80 + 2 + 1, "80 underscores, then two line feeds");

}  // namespace

// clang-format off
const LayoutRule kLayoutRules[33] = {
    {RuleTest::kExact,  "<HTML>",    "<html>",    "",         true,  0, false},
    {RuleTest::kExact,  "<BODY>",    "<body>",    "",         true,  0, false},
    {RuleTest::kExact,  "</HEAD>",   "</head>",   "\n",       true,  0, false},
    {RuleTest::kExact,  "<CENTER>",  "<center>",  "\n",       true,  0, false},
    {RuleTest::kExact,  "</CENTER>", "</center>", "\n",       true,  0, false},
    {RuleTest::kExact,  "<P>",       "<p>",       "\n\n",     true,  0, false},
    {RuleTest::kExact,  "<BR>",      "<br>",      "\n",       true,  0, false},
    {RuleTest::kPrefix, "<H",        "<h",        "",         true,  4, false},
    {RuleTest::kPrefix, "</H",       "</h",       "",         true,  5, false},
    {RuleTest::kExact,  "<DL>",      "<dl>",      "",         true,  0, false},
    {RuleTest::kExact,  "</DL>",     "</dl>",     "\n",       true,  0, false},
    {RuleTest::kExact,  "<DD>",      "<dd>",      "\n\t\t",   false, 0, false},
    {RuleTest::kExact,  "<DT>",      "<dt>",      "\t",       false, 0, true},
    {RuleTest::kExact,  "<LI>",      "<li>",      "\n\t\t",   false, 0, false},
    {RuleTest::kExact,  "<UL>",      "<ul>",      "",         true,  0, false},
    {RuleTest::kExact,  "</UL>",     "</ul>",     "\n",       true,  0, false},
    {RuleTest::kExact,  "<OL>",      "<ol>",      "",         true,  0, false},
    {RuleTest::kExact,  "</OL>",     "</ol>",     "\n",       true,  0, false},
    {RuleTest::kExact,  "<TABLE>",   "<table>",   "\n",       true,  0, false},
    {RuleTest::kExact,  "</TABLE>",  "</table>",  "\n",       true,  0, false},
    {RuleTest::kPrefix, "<TH",       "<th",       "\n\t",     true,  0, false},
    {RuleTest::kExact,  "</TH>",     "</th>",     "\n",       true,  0, false},
    {RuleTest::kPrefix, "<TR",       "<tr",       "\t",       true,  0, false},
    {RuleTest::kExact,  "</TR>",     "</tr>",     "\n",       true,  0, false},
    {RuleTest::kExact,  "<BLINK>",   "<blink>",   "",         true,  0, false},
    {RuleTest::kExact,  "</BLINK>",  "</blink>",  "",         true,  0, false},
    {RuleTest::kPrefix, "<HR",       "<hr",       kUnderscoreRule, true, 0, false},
    {RuleTest::kPrefix, "<IMG",      "<img",      "",         true,  0, false},
    {RuleTest::kPrefix, "<A HREF",   "<a href",   "",         true,  0, false},
    {RuleTest::kPrefix, "<FORM",     "<form",     "",         true,  0, false},
    {RuleTest::kPrefix, "</FORM",    "</form",    "\n",       true,  0, false},
    {RuleTest::kExact,  "<B>",       "<b>",       "",         true,  0, false},
    {RuleTest::kExact,  "<I>",       "<i>",       "",         true,  0, false},
};
// clang-format on

namespace {

// Rules grouped by the second byte of their forms, keeping table order, so a
// tag is tried only against the few rules that can match it. Every form
// starts with '<' and has a second byte, so no rule is lost by this.
struct RuleIndex {
  static constexpr int kMaxPerByte = 16;
  unsigned char count[256] = {};
  unsigned char rules[256][kMaxPerByte] = {};

  RuleIndex() {
    for (int r = 0; r < 33; ++r) {
      const unsigned char up = static_cast<unsigned char>(kLayoutRules[r].upper[1]);
      const unsigned char low = static_cast<unsigned char>(kLayoutRules[r].lower[1]);
      rules[up][count[up]++] = static_cast<unsigned char>(r);
      if (low != up) rules[low][count[low]++] = static_cast<unsigned char>(r);
    }
  }
};

const RuleIndex& rule_index() {
  static const RuleIndex index;
  return index;
}

bool form_matches(RuleTest test, std::string_view tag, const char* form) {
  const std::size_t n = std::strlen(form);
  if (test == RuleTest::kExact) return tag.size() == n && std::memcmp(tag.data(), form, n) == 0;
  return tag.size() >= n && std::memcmp(tag.data(), form, n) == 0;
}

}  // namespace

int compare_value(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a.data());
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b.data());
  std::size_t i = 0;
  while (i + 8 <= n) {
    std::uint64_t u, v;
    std::memcpy(&u, x + i, 8);
    std::memcpy(&v, y + i, 8);
    if (u != v) break;
    i += 8;
  }
  for (; i < n; ++i) {
    if (x[i] != y[i]) return int{x[i]} - int{y[i]};
  }
  if (a.size() > n) return int{x[n]};
  if (b.size() > n) return -int{y[n]};
  return 0;
}

int tagtype(std::string_view string, TextModeWriter& txt, int& line) {
  int space = 0;
  if (line == 1) {
    txt.put('\n');
    line = 0;
  }
  if (string.size() < 2) return space;
  const RuleIndex& index = rule_index();
  const unsigned char second = static_cast<unsigned char>(string[1]);
  for (int k = 0; k < index.count[second]; ++k) {
    const LayoutRule& rule = kLayoutRules[index.rules[second][k]];
    if (!form_matches(rule.test, string, rule.upper) && !form_matches(rule.test, string, rule.lower)) continue;
    if (rule.lf_if_length != 0 && string.size() == static_cast<std::size_t>(rule.lf_if_length)) txt.put('\n');
    txt.write(rule.output, std::strlen(rule.output));
    if (rule.sets_line) line = 1;
    if (rule.counts) ++space;
  }
  return space;
}

}  // namespace detag
