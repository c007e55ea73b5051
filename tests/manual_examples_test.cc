// What man/detag.1 says the text file holds, for the examples it gives: the
// manual must change with the program, or the other way round.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace detag {
namespace {

using testing::Convert;
using testing::Dos;

TEST(ManualExamples, TextIsAsTheManualSays) {
  const std::string rule(80, '_');
  const struct {
    const char* input;
    std::string text;  // LF, stored as CR LF
  } cases[] = {
      // A listed tag drops the whitespace after it only when its layout runs.
      {"One<P>Two<P>Three<P> Four", "One\n\nTwo\n\nThree Four"},
      {"New:</BLINK> a", "New:a"},
      {"<H1>a<H2>b<H3>c", "\na\nbc"},
      // The <H... rule looks at two bytes; <HR... at three.
      {"a<Hr> b", "a\nb"},
      {"a<hR> b", "a\nb"},
      {"a<Hx> b", "a\nb"},
      {"a<HR> b", "a\n" + rule + "\n\nb"},
      {"a<hr> b", "a\n" + rule + "\n\nb"},
      // A '<' in running text starts a tag.
      {"x < y and <B>z</B>", "x z"},
  };
  for (const auto& c : cases) EXPECT_EQ(Convert(c.input).text, Dos(c.text)) << c.input;
}

}  // namespace
}  // namespace detag
