// The places outside kLayoutRules that list the layout rules, or say how
// many there are, held against the table: a rule added to it (or taken out)
// fails this one test, which names each file still to change and what it
// lacks there. The rest of the suite passes with such a rule untested.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "every_rule_cases.h"
#include "layout.h"
#include "test_support.h"

namespace detag {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = DETAG_SOURCE_DIR;

bool IsExact(const LayoutRule& rule) { return rule.test == RuleTest::kExact; }

// How the messages show a rule: an exact form as it is, a prefix with "...".
std::string Shown(const LayoutRule& rule, bool upper = true) {
  return std::string(upper ? rule.upper : rule.lower) + (IsExact(rule) ? "" : "...");
}

// Whether the rule lays out the whole tag `tag` by its form in capitals
// (upper) or in small letters.
bool Matches(const LayoutRule& rule, const std::string& tag, bool upper) {
  const std::string form = upper ? rule.upper : rule.lower;
  return IsExact(rule) ? tag == form : tag.compare(0, form.size(), form) == 0;
}

bool AnyMatches(const LayoutRule& rule, const std::vector<std::string>& tags, bool upper) {
  for (const std::string& tag : tags)
    if (Matches(rule, tag, upper)) return true;
  return false;
}

// The tags of a document as detag reads it: from each '<' to the next '>',
// the CRs dropped.
std::vector<std::string> TagsOf(std::string html) {
  html.erase(std::remove(html.begin(), html.end(), '\r'), html.end());
  std::vector<std::string> tags;
  for (std::size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
    const std::size_t end = html.find('>', at);
    tags.push_back(html.substr(at, end == std::string::npos ? end : end + 1 - at));
    if (end == std::string::npos) break;
    at = end;
  }
  return tags;
}

// The string literals between `from` and `to` in a C++ source (none with
// an escaped quote is needed here).
std::vector<std::string> LiteralsBetween(const std::string& source, const std::string& from, const std::string& to) {
  std::vector<std::string> found;
  const std::size_t begin = source.find(from);
  if (begin == std::string::npos) return found;
  const std::size_t end = source.find(to, begin);
  for (std::size_t at = source.find('"', begin); at < end; at = source.find('"', at + 1)) {
    const std::size_t close = source.find('"', at + 1);
    if (close == std::string::npos) break;
    found.push_back(source.substr(at + 1, close - at - 1));
    at = close;
  }
  return found;
}

// A count in digits or in words ("33", "thirty-three", "thirty three"),
// or -1. `before` is the word in front of `word`, for the spaced form.
int NumberOf(const std::string& word, const std::string& before) {
  static const char* const kUnits[] = {"zero",    "one",     "two",       "three",    "four",
                                       "five",    "six",     "seven",     "eight",    "nine",
                                       "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                       "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
  static const char* const kTens[] = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};
  if (!word.empty() && word.find_first_not_of("0123456789") == std::string::npos)
    return word.size() < 6 ? std::stoi(word) : -1;
  auto unit = [](const std::string& w) {
    for (int i = 0; i < 20; ++i)
      if (w == kUnits[i]) return i;
    return -1;
  };
  auto tens = [](const std::string& w) {
    for (int i = 2; i < 10; ++i)
      if (w == kTens[i]) return i * 10;
    return -1;
  };
  const std::size_t dash = word.find('-');
  if (dash != std::string::npos) {
    const int t = tens(word.substr(0, dash)), u = unit(word.substr(dash + 1));
    return t > 0 && u > 0 && u < 10 ? t + u : -1;
  }
  if (tens(word) > 0) return tens(word);
  const int u = unit(word);
  if (u > 0 && u < 10 && tens(before) > 0) return tens(before) + u;
  return u;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Where `text` gives a number of rules or of tags, near a word about the
// layout ("33 layout rules", "the table of 33 rules", "thirty-three tags it
// lays out"): each number with its line.
std::vector<std::pair<int, int>> CountsOfRules(const std::string& text) {
  struct Word {
    std::string text;
    std::size_t at;
  };
  std::vector<Word> words;
  for (std::size_t i = 0; i < text.size();) {
    if (!std::isalnum(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '-')) ++j;
    words.push_back({Lower(text.substr(i, j - i)), i});
    i = j;
  }
  const std::string lower = Lower(text);
  std::vector<std::pair<int, int>> counts;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i].text != "rules" && words[i].text != "tags") continue;
    std::size_t n = i - 1;
    if (words[n].text == "layout" && n > 0) --n;
    const int count = NumberOf(words[n].text, n > 0 ? words[n - 1].text : "");
    if (count < 0) continue;
    const std::size_t from = words[n].at < 200 ? 0 : words[n].at - 200;
    const std::string near = lower.substr(from, 400);
    if (near.find("layout") == std::string::npos && near.find("lays out") == std::string::npos &&
        near.find("lay out") == std::string::npos)
      continue;
    const int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(words[n].at), '\n'));
    counts.emplace_back(count, line);
  }
  return counts;
}

// Roff as it reads: escapes for fonts, zero-width breaks and unbreakable
// blanks taken out.
std::string PlainRoff(std::string roff) {
  for (const char* escape : {"\\fB", "\\fR", "\\fI", "\\fP", "\\&"}) {
    for (std::size_t at = roff.find(escape); at != std::string::npos; at = roff.find(escape, at))
      roff.erase(at, std::string(escape).size());
  }
  for (std::size_t at = roff.find("\\ "); at != std::string::npos; at = roff.find("\\ ", at)) roff.erase(at, 1);
  return roff;
}

TEST(LayoutPlaces, EveryPlaceKnowsEveryRule) {
  std::vector<std::string> faults;
  auto fault = [&faults](const std::string& place, const std::string& what) { faults.push_back(place + ": " + what); };

  // The cases of Tagtype.EveryRuleInBothCases: one bare tag per rule.
  std::size_t cases = 0;
  for (const LayoutRule& rule : kLayoutRules) {
    const std::string bare = std::string(rule.upper) + (IsExact(rule) ? "" : ">");
    bool found = false;
    for (const testing::TagCase& c : testing::kEveryRuleUpper) found = found || c.tag == bare;
    if (!found)
      fault("tests/every_rule_cases.h",
            "no case for " + Shown(rule) + " in kEveryRuleUpper; add {\"" + bare + "\", its output, its count}");
  }
  for (const testing::TagCase& c : testing::kEveryRuleUpper) {
    ++cases;
    bool found = false;
    for (const LayoutRule& rule : kLayoutRules)
      found = found || c.tag == std::string(rule.upper) + (IsExact(rule) ? "" : ">");
    if (!found) fault("tests/every_rule_cases.h", "the case " + c.tag + " is no rule's; take it out");
  }
  if (cases != kRuleCount)
    fault("tests/every_rule_cases.h",
          std::to_string(cases) + " cases in kEveryRuleUpper for " + std::to_string(kRuleCount) + " rules");

  // The golden documents: each rule met in capitals and in small letters.
  std::vector<std::string> golden;
  for (const auto& entry : fs::directory_iterator(kSource / "tests/golden")) {
    if (entry.path().extension() != ".html") continue;
    for (std::string& tag : TagsOf(testing::Slurp(entry.path()))) golden.push_back(std::move(tag));
  }
  for (const LayoutRule& rule : kLayoutRules) {
    std::string missing;
    for (bool upper : {true, false})
      if (!AnyMatches(rule, golden, upper)) missing += (missing.empty() ? "" : " nor ") + Shown(rule, upper);
    if (!missing.empty())
      fault("tests/golden/", "no golden input has a tag " + missing +
                                 "; add it (both cases) to every_rule_both_cases.html and write its .txt and _tag.txt");
  }

  // The example page, which says it uses every tag detag lays out.
  const std::vector<std::string> example = TagsOf(testing::Slurp(kSource / "examples/page.htm"));
  for (const LayoutRule& rule : kLayoutRules)
    if (!AnyMatches(rule, example, true) && !AnyMatches(rule, example, false))
      fault("examples/page.htm",
            "no tag for " + Shown(rule) + ", though it says it uses every tag detag lays out; add one and write "
            "examples/page.txt and examples/page_tag.txt anew");

  // The manual's list of the tags that write a layout, and of those that
  // write none but drop the whitespace after them.
  const std::string man = PlainRoff(testing::Slurp(kSource / "man/detag.1"));
  const std::size_t list = man.find("The following tags write a layout");
  const std::size_t list_end = man.find("A tag's layout runs only", list);
  if (list == std::string::npos || list_end == std::string::npos) {
    fault("man/detag.1",
          "no list starting \"The following tags write a layout\" and ending before \"A tag's layout runs "
          "only\"; this test reads the rules there");
  } else {
    const std::string listed = man.substr(list, list_end - list);
    for (const LayoutRule& rule : kLayoutRules) {
      const std::string form = std::string(rule.upper) + (IsExact(rule) ? "" : " ...");
      if (listed.find(form) == std::string::npos)
        fault("man/detag.1", "rule for " + Shown(rule) + " not listed (as " + form +
                                 ") among the tags that write a layout or that write nothing");
    }
  }

  // The fuzzer's dictionary: each form in both cases, and no form of a
  // rule that is gone.
  std::set<std::string> entries;
  std::istringstream dict(testing::Slurp(kSource / "fuzz/detag.dict"));
  for (std::string line; std::getline(dict, line);) {
    const std::size_t eq = line.find("=\"");
    if (line.rfind("tag_", 0) == 0 && eq != std::string::npos && line.back() == '"')
      entries.insert(line.substr(eq + 2, line.size() - eq - 3));
  }
  std::set<std::string> forms;
  for (const LayoutRule& rule : kLayoutRules) {
    for (bool upper : {true, false}) {
      const std::string form = upper ? rule.upper : rule.lower;
      forms.insert(form);
      if (entries.count(form) == 0)
        fault("fuzz/detag.dict", "no entry for " + form + "; add tag_N" + (upper ? "" : "_lower") + "=\"" + form + "\"");
    }
  }
  for (const std::string& entry : entries)
    if (forms.count(entry) == 0) fault("fuzz/detag.dict", "the entry \"" + entry + "\" is no rule's form; take it out");

  // The benchmark's every-rule sample, in both cases.
  const std::vector<std::string> pieces =
      LiteralsBetween(testing::Slurp(kSource / "bench/samples.cc"), "void every_rule(", "\n}\n");
  for (const LayoutRule& rule : kLayoutRules) {
    std::string missing;
    for (bool upper : {true, false})
      if (!AnyMatches(rule, pieces, upper)) missing += (missing.empty() ? "" : " nor ") + Shown(rule, upper);
    if (!missing.empty()) fault("bench/samples.cc", "every_rule() has no piece for " + missing + "; add it");
  }

  // The count, wherever the prose gives one.
  for (const char* doc : {"README.md", "CONTRIBUTING.md"}) {
    if (!fs::exists(kSource / doc)) continue;
    for (const auto& [count, line] : CountsOfRules(testing::Slurp(kSource / doc)))
      if (count != static_cast<int>(kRuleCount))
        fault(doc, "line " + std::to_string(line) + " says " + std::to_string(count) + " rules; the table has " +
                       std::to_string(kRuleCount) + ": write " + std::to_string(kRuleCount));
  }

  std::string all;
  for (const std::string& f : faults) all += "\n  " + f;
  EXPECT_TRUE(faults.empty()) << "the layout rules of src/core/layout.h are not yet everywhere they are listed:"
                              << all;
}

// The reading of counts in prose, which must survive the documents' rewrites.
TEST(LayoutPlaces, CountsOfRulesAreReadInDigitsAndWordsNearTheLayout) {
  const struct {
    const char* text;
    std::vector<std::pair<int, int>> counts;
  } cases[] = {
      {"the 33 layout rules", {{33, 1}}},
      {"the layout rules (`layout.h`, the table of 33 rules)", {{33, 1}}},
      {"intro\nThirty-three tags get a layout.", {{33, 2}}},
      {"it lays out thirty three tags", {{33, 1}}},
      {"the seven layout rules", {{7, 1}}},
      {"it writes two tags a line", {}},             // nothing about the layout
      {"the layout of a page with 33 headings", {}},  // no rules, no tags
      {"33 rules of naming", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(CountsOfRules(c.text), c.counts) << c.text;
}

}  // namespace
}  // namespace detag
