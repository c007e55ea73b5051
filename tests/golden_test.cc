// Every tests/golden/NAME.html must convert to NAME.txt and NAME_tag.txt
// byte for byte. A new case is three files; nothing here changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace detag {
namespace {

namespace fs = std::filesystem;

// Turns each .html document in the golden folder into a parameterized test that converts it at two
// block sizes and compares both outputs with the stored ones. The names are gathered while the
// tests are registered, before any runs, and each reaches the test body as its parameter. A
// mismatch comes back as a short message and equality as an empty string, so a failure does not
// print whole documents.
std::vector<std::string> GoldenNames() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(DETAG_GOLDEN_DIR)) {
    if (entry.path().extension() == ".html") names.push_back(entry.path().stem().string());
  }
  // Directory order is unspecified; sorting keeps the test order the same from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

// Empty when equal, else where and how the two first differ.
std::string FirstDifference(const std::string& got, const std::string& want) {
  if (got == want) return "";
  // When one string is a prefix of the other, i stops at the shorter length: "ab" against "abc"
  // gives byte 2, end of output, expected 0x63.
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  std::ostringstream msg;
  msg << "first difference at byte " << i << ": got ";
  // Without the unsigned cast, a byte such as 0xE9 could print sign-extended as 0xffffffe9.
  if (i < got.size()) msg << "0x" << std::hex << int{static_cast<unsigned char>(got[i])} << std::dec;
  else msg << "end of output";
  msg << ", expected ";
  if (i < want.size()) msg << "0x" << std::hex << int{static_cast<unsigned char>(want[i])} << std::dec;
  else msg << "end of output";
  msg << " (got " << got.size() << " bytes, expected " << want.size() << ")";
  return msg.str();
}

class Golden : public ::testing::TestWithParam<std::string> {};

TEST_P(Golden, MatchesStoredOutputs) {
  const fs::path base = fs::path(DETAG_GOLDEN_DIR) / GetParam();
  // The suffix is appended, not replaced, so a name with a dot in it stays whole.
  const std::string input = testing::Slurp(base.string() + ".html");
  for (std::size_t block : {kDefaultBlock, std::size_t{7}}) {
    const testing::Output out = testing::Convert(input, block);
    EXPECT_EQ(FirstDifference(out.text, testing::Slurp(base.string() + ".txt")), "")
        << GetParam() << ".txt, block " << block;
    EXPECT_EQ(FirstDifference(out.tags, testing::Slurp(base.string() + "_tag.txt")), "")
        << GetParam() << "_tag.txt, block " << block;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, Golden, ::testing::ValuesIn(GoldenNames()),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                           std::string name = param.param;
                           // gtest takes only letters, digits and underscores here, and names must
                           // stay distinct: a-b and a_b would collide.
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace detag
