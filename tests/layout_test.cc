// Layout rules: what each recognised tag writes, its count, and how the count
// and the comparison values shape the text around tags.
#include "layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "every_rule_cases.h"
#include "layout_limits.h"
#include "test_support.h"

namespace detag {
namespace {

using testing::Convert;
using testing::Dos;
using testing::TagCase;
using namespace std::string_literals;

const std::string kRule(80, '_');

HeldTag Held(const std::string& tag) {
  HeldTag held;
  held.append(tag.data(), tag.size());
  return held;
}

// tagtype into a writer, as the pass uses it.
int tagtype(const HeldTag& tag, TextModeWriter& txt, int& line, LayoutCache& cache) {
  char* o = txt.reserve(kLayoutRoom);
  const int count = tagtype(tag, o, line, cache);
  txt.commit(o);
  return count;
}

std::string RunTagtype(const std::string& tag, int& count, int& line) {
  StringSink sink;
  TextModeWriter w(&sink);
  LayoutCache cache;
  count = tagtype(Held(tag), w, line, cache);
  EXPECT_TRUE(w.flush());
  return sink.out;
}

TEST(Tagtype, EveryRuleInBothCases) {
  for (const TagCase& c : testing::kEveryRuleUpper) {
    std::string lower = c.tag;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const std::string& tag : {c.tag, lower}) {
      int count = -1, line = 0;
      EXPECT_EQ(RunTagtype(tag, count, line), Dos(c.output)) << tag;
      EXPECT_EQ(count, c.count) << tag;
      EXPECT_EQ(line, tag == "<DT>" || tag == "<dt>" ? 1 : 0) << tag;
    }
  }
}

TEST(Tagtype, MatchesOnlyThroughTheTwoListedForms) {
  const TagCase cases[] = {
      {"<Br>", "", 0},           {"<Hr>", "\n", 1},        {"<hTML>", "", 1},
      {"<HR SIZE=2>", kRule + "\n\n", 2},                   {"<H1>", "\n", 1},
      {"</H1>", "\n", 1},        {"<H1 ALIGN=CENTER>", "", 1}, {"</HTML>", "", 1},
      {"<THEAD>", "\n\t", 1},    {"<P ALIGN=CENTER>", "", 0}, {"<BR/>", "", 0},
      {"<TD>", "", 0},           {"<", "", 0},             {"<H1", "", 1},
      {"<A HREF=x>", "", 1},     {"<A NAME=x>", "", 0},    {"<FORMAT>", "", 1},
  };
  for (const TagCase& c : cases) {
    int count = -1, line = 0;
    EXPECT_EQ(RunTagtype(c.tag, count, line), Dos(c.output)) << c.tag;
    EXPECT_EQ(count, c.count) << c.tag;
  }
}

// One cache kept across tags that share a slot's worth of bytes but not
// their answer: whatever it remembers, each tag gets what it gets alone.
TEST(Tagtype, RememberedAnswersAreThoseOfEachTagAlone) {
  const std::string tags[] = {
      "<HR>",       "<Hr>",    "<HR SIZE=2>", "<HR >",     "<H>",       "<H1>",      "<H12>",  "</H1>",
      "</H12>",     "</HEAD>", "</HEADER>",   "<CENTER>",  "</CENTER>", "</CENTERX>", "</CENTERS", "<center>", "</center>",
      "<TABLE>",    "<TABLEX>", "<TABLE BORDER=1>", "<A HREF=x>", "<A HREF>", "<A HRE>", "<DT>", "<dt>",
      "<",          "<B",      "<B>",         "<B>x",      "<BLINK>",   "</BLINK>",  "</BLINK", "<FORMAT>",
  };
  // And far more tags the rules look at than the cache has places, so that
  // entries are driven out and moved about.
  std::vector<std::string> all(std::begin(tags), std::end(tags));
  for (const char* name : {"<HR", "<P", "<H1", "<LI", "<TD", "<BR", "<DT", "<TABLE", "<IMG"})
    for (int i = 0; i < 150; ++i) all.push_back(name + std::to_string(i) + (i % 3 == 0 ? "" : ">"));
  std::mt19937 rng(5);
  LayoutCache shared;
  for (int round = 0; round < 3; ++round) {
    std::shuffle(all.begin() + round, all.end(), rng);
    for (const std::string& tag : all) {
      int alone_count = -1, alone_line = 0, count = -1, line = 0;
      const std::string alone = RunTagtype(tag, alone_count, alone_line);
      StringSink sink;
      TextModeWriter w(&sink);
      count = tagtype(Held(tag), w, line, shared);
      ASSERT_TRUE(w.flush());
      EXPECT_EQ(sink.out, alone) << tag << " round " << round;
      EXPECT_EQ(count, alone_count) << tag;
      EXPECT_EQ(line, alone_line) << tag;
    }
  }
}

// A two-byte tag (cut short at the input's end) has no third byte, but the
// byte after it in memory can be anything: the answer must not depend on it.
TEST(Tagtype, TwoByteTagsIgnoreTheByteAfterThem) {
  const struct {
    const char* tag;
    int count;
  } cases[] = {{"<H", 1}, {"<h", 1}, {"<B", 0}, {"</", 0}, {"<T", 0}, {"<A", 0}};
  for (const auto& c : cases) {
    for (int after = 0; after < 256; ++after) {
      HeldTag held;
      char* store = held.short_store();
      store[0] = c.tag[0];
      store[1] = c.tag[1];
      store[2] = static_cast<char>(after);
      held.take_short(2, c.tag[1] == '/' ? 1 : HeldTag::kNone);
      StringSink sink;
      TextModeWriter w(&sink);
      LayoutCache cache;
      int line = 0;
      EXPECT_EQ(tagtype(held, w, line, cache), c.count) << c.tag << " then byte " << after;
      ASSERT_TRUE(w.flush());
      EXPECT_EQ(sink.out, "") << c.tag << " then byte " << after;
    }
  }
}

TEST(Tagtype, PendingLineFeedComesFirstAndOnce) {
  int count = 0, line = 0;
  EXPECT_EQ(RunTagtype("<DT>", count, line), "\t");
  EXPECT_EQ(line, 1);
  EXPECT_EQ(RunTagtype("<DD>", count, line), "\r\n\r\n\t\t");
  EXPECT_EQ(line, 0);
  EXPECT_EQ(RunTagtype("<DD>", count, line), "\r\n\t\t");
}

TEST(CompareValue, IsTheExactDifferenceOfFirstDifferingBytes) {
  const struct {
    std::string a, b;
    int value;
  } cases[] = {
      {"<HTML>", "", 60},      {"<BODY>", "<HTML>", -6}, {"<H1>", "<BODY>", 6},  {"</H1>", "<H1>", -25},
      {"<P>", "</H1>", 33},    {"<BR>", "<P>", -14},     {"<HR>", "<BR>", 6},    {"<UL>", "<HR>", 13},
      {"<LI>", "<UL>", -9},    {"<LI>", "<LI>", 0},      {"</UL>", "<LI>", -29}, {"</BODY>", "</UL>", -19},
      {"<\xFF", "<\x01", 254}, {"<\x01", "<\xFF", -254}, {"<ab", "<a", 98},      {"<a", "<ab", -98},
      {"<" + std::string(40, 'k') + "x", "<" + std::string(40, 'k') + "a", 23},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_value(Held(c.a), Held(c.b)), c.value) << c.a << " vs " << c.b;
}

// A tag's buffer keeps the bytes of the longer tags it held before, and a
// short read stores whole vectors past the tag: none of that may count.
TEST(CompareValue, TrustsNoByteAfterATagsEnd) {
  const std::string tags[] = {"",          "<",          "<a",         "<ab",        "<abcdefg",  "<abcdefgh",
                              "<abcdefgi", "<abcdefghi", "<abcdefgh>", "<abcdefgh>x", "<B>",       "<B"};
  const std::string before[] = {"<abcdefghijklmnopqrstuvwxyz0123456789>", "<ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789>"};
  // The value as defined: strings ending in a 0 byte, compared unsigned.
  const auto expected = [](const std::string& a, const std::string& b) {
    for (std::size_t i = 0;; ++i) {
      const int x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
      const int y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
      if (x != y || x == 0) return x - y;
    }
  };
  const auto hold = [](HeldTag& tag, const std::string& old, const std::string& now, bool short_read) {
    tag.clear();
    tag.append(old.data(), old.size());
    if (short_read) {
      std::memcpy(tag.short_store(), (now + old).data(), now.size() + old.size());
      tag.take_short(now.size(), HeldTag::kNone);
    } else {
      tag.clear();
      tag.append(now.data(), now.size());
    }
  };
  HeldTag a, b;
  for (const std::string& x : tags)
    for (const std::string& y : tags)
      for (const std::string& old_a : before)
        for (const std::string& old_b : before)
          for (bool short_read : {false, true}) {
            hold(a, old_a, x, short_read);
            hold(b, old_b, y, !short_read);
            EXPECT_EQ(compare_value(a, b), expected(x, y)) << x << " vs " << y << ", held after " << old_a << " and " << old_b;
            // The same with a read from its input, where other bytes follow
            // the tag, as the loop reads a tag it has just stored.
            const std::string input = x + old_b;
            EXPECT_EQ(compare_stored(reinterpret_cast<const unsigned char*>(input.data()), a, b), expected(x, y))
                << x << " (input) vs " << y << ", followed by " << old_b;
          }
}

// Whole documents: how counts and equal comparison values shape the text.
TEST(Layout, TextAroundTags) {
  const struct {
    const char* input;
    std::string text;
  } cases[] = {
      {"a <U> b", "a  b"},
      {"a <B> b", "a b"},
      {"a<B> b", "ab"},
      {"a<U> b", "a b"},
      {"a <U>b", "a b"},
      {"a <B><U> b", "a  b"},
      {"a <U><B> b", "a b"},
      {"<U>a <U> b <U> c", "a  b c"},
      {"<LI> a", "\n\t\t a"},
      {"a <HEAD> b", "a b"},
      {"a <TITLE> b", "a  b"},
      {"a </B> b", "a  b"},
      {"One<P>Two<P>Three<P>Four", "One\n\nTwo\n\nThreeFour"},
      {"x<BR><BR><BR>y", "x\n\ny"},
      {"<UL>\n<LI>a\n<LI>b\n<LI>c\n</UL>\n", "\n\t\ta \n\t\tb c \n"},
      {"<H1>a<H2>b<H3>c", "\na\nbc"},
      {"x<HR>y", "x\n" + kRule + "\n\ny"},
      {"x<hr>y", "x\n" + kRule + "\n\ny"},
      {"x<HR SIZE=2>y", "x" + kRule + "\n\ny"},
      {"x<Hr>y", "x\ny"},
      {"x</HEAD>y", "x\ny"},
      {"x<THEAD>y", "x\n\ty"},
      {"x<p>y", "x\n\ny"},
      {"<DT>A<DT>B<DT>C", "\tA\n\tBC"},
      {"text<BR>", "text"},
      {"text<BR>\n", "text\n"},
      {"text<BR>\r", "text"},          // a CR is no character: the rules never run
      {"text<BR>\x1A" "more", "text"},  // nor is anything from 1Ah on
      {"<P>\n\n  text", "\n\ntext"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Convert(c.input).text, Dos(c.text)) << c.input;
  }
}

TEST(Layout, NulEndsTagForEveryRule) {
  EXPECT_EQ(Convert("x<H1\0x>y"s).text, "xy");  // '<H1', 3 bytes: no line feed
  EXPECT_EQ(Convert("x<P\0>y"s).text, "xy");
}

// The limits the index holds a table to: layout.cc refuses to build with a
// table beyond them, so each must pass the table as it is and refuse a rule
// just past each limit, and no rule just within it.
TEST(LayoutLimits, PassTheTableAndRefuseOnlyRulesPastTheIndex) {
  using namespace layout_limits;
  EXPECT_TRUE(forms_fit(kLayoutRules, kRuleCount));
  EXPECT_TRUE(line_feed_lengths_fit(kLayoutRules, kRuleCount));
  // The longest output is the underscore rule's, each of its 2 LFs stored as CR LF.
  EXPECT_EQ(longest_stored_output(kLayoutRules, kRuleCount), 80u + 4u);

  struct Case {
    LayoutRule rule;
    bool forms_fit;
    bool lengths_fit;
  };
  const Case cases[] = {
      {{RuleTest::kExact, "<ABCDEFG>", "<abcdefg>", "", true, 0, false}, true, true},     // exact, 9 bytes
      {{RuleTest::kExact, "<ABCDEFGH>", "<abcdefg>", "", true, 0, false}, false, true},   // exact, 10
      {{RuleTest::kExact, "<ABCDEFG>", "<abcdefgh>", "", true, 0, false}, false, true},   // lower 10
      {{RuleTest::kPrefix, "<ABCDEFG", "<abcdefg", "", true, 0, false}, true, true},      // prefix, 8
      {{RuleTest::kPrefix, "<ABCDEFGH", "<abcdefg", "", true, 0, false}, false, true},    // prefix, 9
      {{RuleTest::kPrefix, "<AB", "<abcdefgh", "", true, 0, false}, false, true},         // lower 9
      {{RuleTest::kExact, "<A", "<a", "", true, 0, false}, true, true},                   // 2 bytes
      {{RuleTest::kExact, "<", "<a", "", true, 0, false}, false, true},                   // no second byte
      {{RuleTest::kPrefix, "<A", "<", "", true, 0, false}, false, true},                  // lower, none
      {{RuleTest::kPrefix, "<H", "<h", "", true, 2, false}, true, true},                  // LF at 2 bytes
      {{RuleTest::kPrefix, "<H", "<h", "", true, 9, false}, true, true},                  // at 9
      {{RuleTest::kPrefix, "<H", "<h", "", true, 1, false}, true, false},                 // at 1
      {{RuleTest::kPrefix, "<H", "<h", "", true, 10, false}, true, false},                // at 10
      {{RuleTest::kPrefix, "<H", "<h", "", true, -1, false}, true, false},                // below 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule.upper) + " " + c.rule.lower + " lf at " + std::to_string(c.rule.lf_if_length));
    EXPECT_EQ(forms_fit(&c.rule, 1), c.forms_fit);
    EXPECT_EQ(line_feed_lengths_fit(&c.rule, 1), c.lengths_fit);
    // A rule past a limit is found wherever it stands in the table.
    LayoutRule table[kRuleCount + 1];
    std::copy(std::begin(kLayoutRules), std::end(kLayoutRules), table);
    table[kRuleCount] = c.rule;
    EXPECT_EQ(forms_fit(table, kRuleCount + 1), c.forms_fit);
    EXPECT_EQ(line_feed_lengths_fit(table, kRuleCount + 1), c.lengths_fit);
  }

  // Outputs are measured as stored, whichever rule of the table has the longest.
  const LayoutRule outputs[] = {
      {RuleTest::kExact, "<A>", "<a>", "ab", true, 0, false},
      {RuleTest::kExact, "<B>", "<b>", "\n\n\t", true, 0, false},
      {RuleTest::kExact, "<C>", "<c>", "abcd", true, 0, false},
  };
  EXPECT_EQ(longest_stored_output(outputs, 3), 5u);
  EXPECT_EQ(longest_stored_output(outputs, 1), 2u);
  EXPECT_EQ(longest_stored_output(outputs + 2, 1), 4u);
  EXPECT_EQ(longest_stored_output(outputs, 0), 0u);
}

}  // namespace
}  // namespace detag
