// The worst-case documents of pathological_cases.h at 10 MB: each must give
// exactly the files worked out for it, at any block size and in chunks. Speed is measured
// in bench/; here the CTest timeout only guards against a hang.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "memory_io.h"
#include "parallel_pass.h"
#include "pathological_cases.h"
#include "test_support.h"

namespace detag {

namespace pathological {
// Test names and messages show the case's name, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
}  // namespace pathological

namespace {

using pathological::Case;
using pathological::kCases;
using pathological::Sample;

constexpr std::size_t kSize = 10 * 1024 * 1024;

// Megabyte outputs are not printed on failure: sizes and where they part.
std::string Mismatch(const std::string& got, const std::string& want) {
  if (got == want) return "";
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return "got " + std::to_string(got.size()) + " bytes, expected " + std::to_string(want.size()) +
         ", first difference at byte " + std::to_string(i);
}

class Pathological : public ::testing::TestWithParam<Case> {};

TEST_P(Pathological, ConvertsToTheFilesWorkedOut) {
  const Sample s = GetParam().make(kSize);
  ASSERT_GE(s.input.size(), kSize / 2);
  ASSERT_EQ(s.text.find('<'), std::string::npos) << "a text file never holds '<'";
  // The small head keeps every long tag's rest in the temporary file.
  const struct {
    std::size_t block, head;
  } runs[] = {{kDefaultBlock, kDefaultTagHead}, {4093, kDefaultTagHead}, {kDefaultBlock, 100}};
  for (const auto& run : runs) {
    const testing::Output out = testing::Convert(s.input, run.block, static_cast<std::size_t>(-1), run.head);
    const std::string how = "block " + std::to_string(run.block) + ", head " + std::to_string(run.head);
    EXPECT_TRUE(out.status.ok()) << how;
    EXPECT_EQ(Mismatch(out.text, s.text), "") << "text, " << how;
    EXPECT_EQ(Mismatch(out.tags, s.tags), "") << "tags, " << how;
  }
  // In chunks, the outputs of those in flight in memory, and (no budget)
  // all of them in temporary files.
  for (std::size_t budget : {kDefaultChunkOutputBudget, std::size_t{0}}) {
    MemoryRandomSource in(s.input);
    StringSink text, tags;
    ConvertOptions options;
    options.threads = 4;
    options.chunk_output_budget = budget;
    const ConvertStatus status = convert_parallel(in, &text, &tags, options);
    const std::string how = "in chunks, budget " + std::to_string(budget);
    EXPECT_TRUE(status.ok()) << how;
    EXPECT_EQ(Mismatch(text.out, s.text), "") << "text, " << how;
    EXPECT_EQ(Mismatch(tags.out, s.tags), "") << "tags, " << how;
  }
}

INSTANTIATE_TEST_SUITE_P(TenMegabytes, Pathological, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace detag
