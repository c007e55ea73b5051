// The pass as a whole on small documents: text copied, whitespace collapsed,
// tags read whole and kept out of the text, whatever the block boundaries.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace detag {
namespace {

using testing::Convert;
using testing::Dos;

using namespace std::string_literals;

struct Case {
  const char* name;
  std::string input;
  std::string text;  // as the converter sees it: LF, stored as CR LF
  std::string tags;
};

// None of these tags matches a layout rule, so the text shows the pump alone.
const Case kPumpCases[] = {
    {"empty", "", "", ""},
    {"whitespace runs", "  a \t\r\n b  ", " a b ", ""},
    {"crlf lines", "Hello,\r\nworld!\r\n", "Hello, world! ", ""},
    {"tag dropped", "x<FONT SIZE=2>y", "xy", ""},
    {"lone cr vanishes", "a\rb", "ab", ""},
    {"1Ah ends input", "ab\x1A" "cd", "ab", ""},
    {"vt and ff are whitespace", "a\vb\fc", "a b c", ""},
    {"nul and high bytes are text", "a\xA0" "b\xFF" "c\0d"s, "a\xA0" "b\xFF" "c\0d"s, ""},
    {"references not decoded", "A&amp;B &lt;", "A&amp;B &lt;", ""},
    {"gt outside tag is text", "a>b", "a>b", ""},
    {"lt in running text starts a tag", "1<2 and 3>0", "10", ""},
    {"comment ends at first gt", "x<!-- a > b -->y", "x b -->y", ""},
    {"lt inside tag", "a<B<C>d", "ad", ""},
    {"line end inside tag", "p<A\r\nNAME=x>q", "pq", ""},
    {"whitespace around tags is one blank", "<SPAN>\t</SPAN>z", " z", "<SPAN></SPAN>\n"},
    {"nul inside tag", "a<X\0Y>b"s, "ab", ""},
    {"122 bytes between brackets", "x<" + std::string(122, 'y') + ">z", "xz", ""},
    {"end of input inside tag", "a</BC", "a", "</BC\n"},
    {"1Ah inside tag", "a</BC\x1A" "d>e", "a", "</BC\n"},
    {"eof right after lt", "ab<", "ab", ""},
    {"small document", "<P>Hello <B>world</B>", "\n\nHello world", "<P>\n<B></B>\n"},
};

TEST(Pump, ConvertsSmallDocuments) {
  for (const Case& c : kPumpCases) {
    const testing::Output out = Convert(c.input);
    EXPECT_EQ(out.text, Dos(c.text)) << c.name;
    EXPECT_EQ(out.tags, Dos(c.tags)) << c.name;
    EXPECT_TRUE(out.status.ok()) << c.name;
  }
}

TEST(Pump, ResultDoesNotDependOnBlockOrReadBoundaries) {
  for (const Case& c : kPumpCases) {
    for (std::size_t block : {0, 1, 2, 3, 7, 64}) {  // 0 is taken for 1
      for (std::size_t chunk : {1, 2, 5, 1000}) {
        const testing::Output out = Convert(c.input, block, chunk);
        EXPECT_EQ(out.text, Dos(c.text)) << c.name << " block " << block << " chunk " << chunk;
        EXPECT_EQ(out.tags, Dos(c.tags)) << c.name << " block " << block << " chunk " << chunk;
      }
    }
  }
}

// A closing "</>" pairs with any whole tag before it, which shows in the
// tag file exactly what the reader stored.
TEST(TagReader, StoresTagUpToFirstGtExactly) {
  const struct {
    const char* name;
    std::string input;
    std::string tags;
  } cases[] = {
      {"lt and blanks inside", "1<2 and 3>0</>", "<2 and 3></>\n"},
      {"comment", "x<!-- a > b -->y</>", "<!-- a ></>\n"},
      {"second lt", "a<B<C>d</>", "<B<C></>\n"},
      {"crlf inside becomes lf", "p<A\r\nNAME=x>q</>", "<A\nNAME=x></>\n"},
      {"nul cuts the tag", "a<X\0Y>b</>"s, "<X\n</>\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Convert(c.input).tags, Dos(c.tags)) << c.name;
  }
}

TEST(TagReader, HoldsTagSplitAcrossBlockBoundaryWhole) {
  const std::string tag = "<A HREF=\"" + std::string(300, 'p') + "\">";
  const std::string input = "ab" + tag + "c</>";
  for (std::size_t block : {1, 2, 3, 7, 64, 150}) {
    EXPECT_EQ(Convert(input, block).tags, tag + "</>\r\n") << "block " << block;
    EXPECT_EQ(Convert(input, block).text, "abc") << "block " << block;
  }
}

TEST(TagReader, HoldsLongTagWhole) {
  const std::string tag = "<IMG SRC=\"data:" + std::string(300 * 1024, 'Q') + "\">";
  const testing::Output out = Convert("x" + tag + "y</>");
  EXPECT_EQ(out.tags, tag + "</>\r\n");
  EXPECT_EQ(out.text, "xy");
}

TEST(Pump, RunsAgainWithNothingLeftOver) {
  const std::string doc = "<DT>term<P>a <B> b</B>";
  const testing::Output first = Convert(doc);
  const testing::Output second = Convert(doc);
  EXPECT_EQ(first.text, second.text);
  EXPECT_EQ(first.tags, second.tags);
}

TEST(Pump, MissingOutputsDropTheirBytesOnly) {
  MemorySource in1("<P>a<B>b</B>");
  StringSink tags;
  EXPECT_TRUE(convert(in1, nullptr, &tags, ConvertOptions()).ok());
  EXPECT_EQ(tags.out, "<P>\r\n<B></B>\r\n");
  MemorySource in2("<P>a<B>b</B>");
  StringSink text;
  EXPECT_TRUE(convert(in2, &text, nullptr, ConvertOptions()).ok());
  EXPECT_EQ(text.out, "\r\n\r\nab");
}

// A tag too long for memory that finds no temporary file stops the pass
// there: all that came before it is in the outputs, whatever stood just
// before it in the same window.
TEST(Pump, TagThatCannotBeHeldKeepsEverythingBeforeIt) {
  if (testing::kSanitized) GTEST_SKIP() << "no descriptor limit under a sanitizer";
  const std::string before[] = {"text", "a <B>b</B> c  ", "<P>para", "x<HR>", "<DT>term<DD>", "<I>", "one\r\ntwo\t"};
  const std::string long_tag = "<A HREF=" + std::string(200, 'h') + ">after</A>";
  const int failures = testing::RunWithoutNewDescriptors([&] {
    int failed = 0;
    for (const std::string& prefix : before) {
      // The '<' is read: the tag before it has its layout, but not yet its
      // line in the tag file.
      const testing::Output text = Convert(prefix + "<");
      const testing::Output tags = Convert(prefix);
      for (std::size_t block : {1, 7, 4096}) {
        const testing::Output got = Convert(prefix + long_tag, block, static_cast<std::size_t>(-1), kMinTagHead);
        if (!got.status.hold_failed || got.text != text.text || got.tags != tags.tags) ++failed;
      }
    }
    return failed;
  });
  EXPECT_EQ(failures, 0) << "cases whose outputs were not those of the bytes before the tag (99: it threw; 100: no limit)";
}

// A read block too large for memory: no buffer, so nothing is read or
// written, and the conversion says it failed rather than that it converted
// an empty input.
TEST(Pump, BlockTooLargeForMemoryIsAFailureWithNothingWritten) {
  if (testing::kSanitized) GTEST_SKIP() << "a sanitizer ends the process at an allocation it cannot make";
  struct CountingSource : MemorySource {
    using MemorySource::MemorySource;
    long read(char* buf, std::size_t n) override {
      ++reads;
      return MemorySource::read(buf, n);
    }
    int reads = 0;
  };
  CountingSource in("<P>a<B>b</B>");
  StringSink text;
  StringSink tags;
  ConvertOptions options;
  options.block = std::size_t{1} << 62;
  const ConvertStatus status = convert(in, &text, &tags, options);
  EXPECT_TRUE(status.hold_failed);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(in.reads, 0);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(tags.out, "");
}

// Any one failure, and only a failure, makes a status not ok.
TEST(ConvertStatus, IsOkOnlyWithNoFailureAtAll) {
  EXPECT_TRUE(ConvertStatus().ok());
  bool ConvertStatus::*const failures[] = {&ConvertStatus::read_failed, &ConvertStatus::text_failed,
                                           &ConvertStatus::tag_failed, &ConvertStatus::hold_failed};
  for (bool ConvertStatus::*failure : failures) {
    ConvertStatus status;
    status.*failure = true;
    EXPECT_FALSE(status.ok());
  }
}

}  // namespace
}  // namespace detag
