// Replays every saved fuzz input (the kept corpus and any crash found) through
// the fuzzer's own property check, so a build without libFuzzer still guards
// against every fault the fuzzer has ever found.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "convert_check.h"
#include "test_support.h"

namespace detag {
namespace {

namespace fs = std::filesystem;

// Regular files of a folder, sorted; dot files (.gitkeep) hold no input.
std::vector<fs::path> Inputs(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string Check(const std::string& input) {
  return check_convert(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

TEST(FuzzReplay, SavedInputsKeepEveryProperty) {
  std::size_t replayed = 0;
  for (const char* dir : {DETAG_FUZZ_CORPUS_DIR, DETAG_FUZZ_CRASH_DIR}) {
    for (const fs::path& file : Inputs(dir)) {
      EXPECT_EQ(Check(testing::Slurp(file)), "") << file;
      ++replayed;
    }
  }
  EXPECT_GT(replayed, 0u) << "the kept corpus is missing";
}

// The golden documents are the fuzzer's seeds; they must hold the properties
// at the smallest block, a middling one and the largest ones too.
TEST(FuzzReplay, GoldenDocumentsKeepEveryPropertyAtAnyBlock) {
  for (const auto& entry : fs::directory_iterator(DETAG_GOLDEN_DIR)) {
    if (entry.path().extension() != ".html") continue;
    const std::string doc = testing::Slurp(entry.path());
    for (int selector : {0, 6, 96, 229, 255}) {
      EXPECT_EQ(Check(std::string(1, static_cast<char>(selector)) + doc), "")
          << entry.path() << " block " << fuzz_block_size(static_cast<std::uint8_t>(selector));
    }
  }
}

}  // namespace
}  // namespace detag
