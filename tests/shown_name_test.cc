// The escapes a name gets in a message, byte by byte.
#include <gtest/gtest.h>

#include <string>

#include "shown_name.h"

namespace detag {
namespace {

using namespace std::string_literals;

TEST(ShownName, EscapesControlBytesOnly) {
  const struct {
    std::string name, shown;
  } cases[] = {
      {"page.htm", "page.htm"},
      {"", ""},
      {"with blank/and\\backslash.htm", "with blank/and\\backslash.htm"},
      {"caf\xC3\xA9 \xE9\x80\xFF.htm", "caf\xC3\xA9 \xE9\x80\xFF.htm"},  // from 80h up: as is
      {"~ !", "~ !"},                                                    // 7Eh and 20h, either side of the ranges
      {"\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
      {"\x01", "\\001"},
      {"\x1B[31mred", "\\033[31mred"},
      {"\x1F\x7F", "\\037\\177"},
      {"a\x7F\x7F" "b", "a\\177\\177b"},
      {"\x0E", "\\016"},
      {"x\0y"s, "x\\000y"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_name(c.name), c.shown) << c.shown;
}

// Every byte: a control byte never comes through raw, and any other byte
// does, alone.
TEST(ShownName, NoControlByteSurvives) {
  for (int b = 0; b < 256; ++b) {
    const std::string shown = shown_name(std::string(1, static_cast<char>(b)));
    const bool control = b < 0x20 || b == 0x7F;
    if (!control) {
      EXPECT_EQ(shown, std::string(1, static_cast<char>(b))) << b;
      continue;
    }
    EXPECT_EQ(shown[0], '\\') << b;
    for (const char c : shown) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << b;
  }
}

}  // namespace
}  // namespace detag
