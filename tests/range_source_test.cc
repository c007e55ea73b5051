// A chunk's input alone: its range read on the one pass's block grid, a
// failure anywhere in a block it reads from told as that block's, as the
// one pass would meet it.
#include "range_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory_io.h"
#include "tunings.h"

namespace detag {
namespace {

constexpr std::uint64_t B = kDefaultBlock;

std::string Input(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
  return s;
}

struct Reads {
  std::string bytes;
  std::vector<std::uint64_t> ends;  // where each read stopped
  long last = 0;                    // the read that ended it: 0 or -1
};

Reads ReadAll(RangeSource& source, std::uint64_t from, std::size_t ask) {
  Reads r;
  std::string buf(ask, '\0');
  std::uint64_t at = from;
  for (;;) {
    r.last = source.read(&buf[0], ask);
    if (r.last <= 0) return r;
    r.bytes.append(buf, 0, static_cast<std::size_t>(r.last));
    at += static_cast<std::uint64_t>(r.last);
    r.ends.push_back(at);
  }
}

TEST(RangeSource, ReadsItsRangeInPiecesThatNeverCrossTheBlockGrid) {
  const std::string input = Input(3 * B + 500);
  MemoryRandomSource in(input);
  RangeSource source(in);
  const std::pair<std::uint64_t, std::uint64_t> ranges[] = {
      {0, 3 * B + 500}, {10, 2 * B + 1}, {B - 1, B + 1}, {B, 2 * B}, {7, 8}, {2 * B + 3, RangeSource::kToTheEnd},
  };
  for (const auto& [from, to] : ranges) {
    for (std::size_t ask : {std::size_t{1000}, static_cast<std::size_t>(4 * B)}) {
      SCOPED_TRACE("[" + std::to_string(from) + ", " + std::to_string(to) + ") asking " + std::to_string(ask));
      source.set(from, to);
      const Reads r = ReadAll(source, from, ask);
      const std::uint64_t end = std::min<std::uint64_t>(to, input.size());
      EXPECT_EQ(r.last, 0);
      EXPECT_EQ(r.bytes, input.substr(from, end - from));
      EXPECT_EQ(source.failed_block(), PassState::kNoMark);
      for (std::size_t i = 0; i + 1 < r.ends.size(); ++i) {
        // Every read but the last ends on the grid or where it was asked to.
        EXPECT_TRUE(r.ends[i] % B == 0 || r.ends[i] - (i == 0 ? from : r.ends[i - 1]) == ask) << r.ends[i];
      }
    }
  }
}

// The one pass reads whole blocks: a range that ends inside a block fails
// when the rest of that block cannot be read, though its own bytes can;
// bad bytes in a later block are none of its business.
TEST(RangeSource, FailsForTheBlockTheOnePassWouldFailIn) {
  const std::string input = Input(4 * B);
  struct Case {
    const char* what;
    std::uint64_t from, to, bad_from, bad_to;
    std::uint64_t failed_block;  // kNoMark: no failure
    std::size_t bytes_before;    // read before the failure
  };
  const Case cases[] = {
      {"bad bytes inside the range", 100, 3 * B, B + 5, B + 6, B, static_cast<std::size_t>(B - 100)},
      {"bad bytes after the range, in its last block", 100, B + 10, B + 20, B + 21, B,
       static_cast<std::size_t>(B - 100)},
      {"bad bytes in the block after the range's", 100, B + 10, 2 * B, 2 * B + 1, PassState::kNoMark, 0},
      {"a range ending on the grid, bad bytes just after", 0, B, B, B + 1, PassState::kNoMark, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryRandomSource in(input, c.bad_from, c.bad_to);
    RangeSource source(in);
    source.set(c.from, c.to);
    const Reads r = ReadAll(source, c.from, 4 * B);
    EXPECT_EQ(source.failed_block(), c.failed_block);
    if (c.failed_block == PassState::kNoMark) {
      EXPECT_EQ(r.last, 0);
      EXPECT_EQ(r.bytes, input.substr(c.from, c.to - c.from));
    } else {
      EXPECT_EQ(r.last, -1);
      EXPECT_EQ(r.bytes.size(), c.bytes_before);
    }
    // A new range starts with no failure.
    source.set(0, 1);
    EXPECT_EQ(source.failed_block(), PassState::kNoMark);
  }
}

}  // namespace
}  // namespace detag
