// The tag file: one entry per line, closing tags paired with the tag before.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "held_tag.h"
#include "tag_log.h"

#include "test_support.h"

namespace detag {
namespace {

using testing::Convert;
using testing::Dos;
using namespace std::string_literals;

// A tag with a slash joins the line of the tag before when what follows its first slash ends that
// tag. So "</A>" pairs with "<A NAME=A>" by the tail "A>", and "<BR/>", with only ">" after its
// slash, pairs with whatever complete tag came before. A tag without a slash is written only once
// another tag follows, so a last "<P>" leaves no line.
TEST(TagLog, PairsAndSingleLines) {
  const struct {
    const char* name;
    std::string input;
    // Given with bare LF; Dos() turns it into the stored CR LF form for the comparison.
    std::string tags;
  } cases[] = {
      {"no tags", "plain text", ""},
      {"one tag without slash", "<HTML>", ""},
      {"last tag never written", "<UL><LI><P>", "<UL>\n<LI>\n"},
      {"pair", "<P><B>x</B>", "<P>\n<B></B>\n"},
      {"no pair", "<B>x</I>", "<B>\n</I>\n"},
      {"nested", "<B><I>x</I></B>", "<B>\n<I></I>\n</B>\n"},
      {"slash in attribute", "<P><A HREF=dir/b.htm>link</A>", "<P>\n<A HREF=dir/b.htm>\n</A>\n"},
      {"url in attribute", "<A HREF=http://x/y.htm>z</A>", "<A HREF=http://x/y.htm>\n</A>\n"},
      {"attributes", "<FONT SIZE=2>x</FONT>", "<FONT SIZE=2>\n</FONT>\n"},
      {"attribute ends in name", "<A NAME=A>x</A>", "<A NAME=A></A>\n"},
      {"case tells", "<b>x</B>", "<b>\n</B>\n"},
      {"suffix not name", "<SUB>x</B>", "<SUB></B>\n"},
      {"slash before gt", "<P>x<BR/>y<BR/>", "<P><BR/>\n<BR/><BR/>\n"},
      {"closing tag repeated", "<B>x</B>y</B>", "<B></B>\n</B></B>\n"},
      {"line end inside tag", "<A\r\nHREF=x>y</A>", "<A\nHREF=x>\n</A>\n"},
      {"lone lf inside tag", "<A\nHREF=x>y</A>", "<A\nHREF=x>\n</A>\n"},
      {"comment", "<!-- note --><P>", "<!-- note -->\n"},
      {"first tag with slash", "</P>x", "</P>\n"},
      {"nul after slash", "<B>x</B\0>y<P>"s, "</B\n"},
      {"html document",
       "<HTML><HEAD><TITLE>T</TITLE></HEAD><BODY><P>a<B>b</B><A HREF=x.htm>c</A><BR></BODY></HTML>",
       "<HTML>\n<HEAD>\n<TITLE></TITLE>\n</HEAD>\n<BODY>\n<P>\n<B></B>\n<A HREF=x.htm>\n</A>\n<BR>\n"
       "</BODY>\n</HTML>\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Convert(c.input).tags, Dos(c.tags)) << c.name;
  }
}

// log_tag settles two short tags in line and leaves every other case to
// log_tag_rest: for short tags both ways must write the same lines and
// leave the same state, whatever came before.
TEST(TagLog, InLineWayForShortTagsWritesWhatTheGeneralWayWrites) {
  // "</B" and "</X" lack the '>', as tags cut short do. "<X/Y>" has its slash inside, and "</Y>"
  // must still pair with it by the tail "Y>".
  const std::vector<std::string> sequences[] = {
      {"<P>", "<B>", "</B>", "<I>", "</B>"},
      {"<BR/>", "<BR/>", "</B>", "</B>", "<P>"},
      {"<A NAME=A>", "</A>", "<SUB>", "</B>", "</SUB>"},
      {"</P>", "<UL>", "<LI>", "</LI>", "</UL>", "</X"},
      {"<B>", "</B", "<I>", "</I>", "<X/Y>", "</Y>"},
  };
  for (const auto& tags : sequences) {
    std::string shown;
    for (const std::string& t : tags) shown += t;
    SCOPED_TRACE(shown);
    StringSink in_line_out;
    StringSink general_out;
    TextModeWriter in_line(&in_line_out);
    TextModeWriter general(&general_out);
    int in_line_printed = 0;
    int general_printed = 0;
    HeldTag held[2];
    for (std::size_t k = 0; k < tags.size(); ++k) {
      // The two slots take turns: the tag at k overwrites the one from k - 2, while the other slot
      // still holds the tag before.
      HeldTag& htag = held[k % 2];
      const HeldTag& lasttag = held[(k + 1) % 2];
      const std::string& t = tags[k];
      std::memcpy(htag.short_store(), t.data(), t.size());
      const std::size_t slash = t.find('/');
      htag.take_short(t.size(), slash == std::string::npos ? HeldTag::kNone : slash);
      // A tag that is not short would take the general way on both sides, and the comparison would
      // prove nothing.
      ASSERT_TRUE(htag.is_short());
      in_line_printed = log_tag(htag, lasttag, in_line_printed, in_line, nullptr, nullptr);
      general_printed = log_tag_rest(htag, lasttag, general_printed, general, nullptr, nullptr);
      EXPECT_EQ(in_line_printed, general_printed) << "after " << t;
    }
    ASSERT_TRUE(in_line.flush());
    ASSERT_TRUE(general.flush());
    // Two empty outputs would compare equal too.
    EXPECT_NE(general_out.out, "");
    EXPECT_EQ(in_line_out.out, general_out.out);
  }
}

TEST(TagLog, HtmlDocumentGivesTwelveLinesOf110Bytes) {
  const std::string tags =
      Convert("<HTML><HEAD><TITLE>T</TITLE></HEAD><BODY><P>a<B>b</B><A HREF=x.htm>c</A><BR></BODY></HTML>").tags;
  // The twelve lines hold 86 bytes of tags, and each ends in CR LF: 86 + 24 = 110.
  EXPECT_EQ(tags.size(), 110u);
}

TEST(TagLog, WritesLongTagsWholeAndPairsThem) {
  // The value ends in "A" so that the tag ends in "A>", the tail that "</A>" needs to pair.
  const std::string open = "<A NAME=" + std::string(400 * 1024, 'n') + "A>";
  const testing::Output out = Convert("x" + open + "y</A>z");
  EXPECT_EQ(out.tags, open + "</A>\r\n");
}

TEST(TagLog, TailSearchOnLongCutTagsStaysLinear) {
  // Tags cut short by a NUL need a real substring search; a nested-loop
  // search over these would take minutes.
  const std::string a(1 << 20, 'a');
  // Searching for 2^19 'a's and a 'b' among 2^20 'a's fails only at the 'b', so a nested loop
  // would compare about 2^19 * 2^19 = 2^38 bytes.
  const std::string half(1 << 19, 'a');
  // The s suffix keeps the NUL; as a plain C string, "\0>" would append nothing.
  const std::string input = "<" + a + "\0>"s + "</" + half + "b\0>"s + "<P>";
  const testing::Output out = Convert(input);
  EXPECT_EQ(out.tags, "<" + a + "\r\n</" + half + "b\r\n");
}

}  // namespace
}  // namespace detag
