// Where chunks keep their outputs until joined: the shared budget of blocks,
// given back by each clear, and past it each output's temporary file; any
// range read back from either, a failing output or temporary file told
// apart.
#include "chunk_output.h"

#include <gtest/gtest.h>

#include <string>

#include "memory_io.h"
#include "test_support.h"

namespace detag {
namespace {

// n bytes that differ at nearly every offset from those of another seed.
std::string Bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + (i >> 11) + seed * 31) & 0xFF);
  return s;
}

void Write(ChunkSink& sink, const std::string& bytes, std::size_t step) {
  for (std::size_t i = 0; i < bytes.size(); i += step) {
    ASSERT_TRUE(sink.write(bytes.data() + i, std::min(step, bytes.size() - i)));
  }
}

std::string CopyOut(ChunkSink& sink, std::uint64_t from, std::uint64_t to, std::size_t buf_size = 1000) {
  StringSink out;
  std::string buf(buf_size, '\0');
  EXPECT_TRUE(sink.copy_to(out, from, to, &buf[0], buf.size()));
  return out.out;
}

TEST(ChunkSink, ClearGivesItsBlocksBackForTheNextChunk) {
  OutputBlocks blocks(3 * kChunkOutputBlock + 100);  // rounded down to whole blocks
  ASSERT_EQ(blocks.count(), 3u);
  ChunkSink first(blocks, nullptr), second(blocks, nullptr);
  const std::string a = Bytes(2 * kChunkOutputBlock + 10, 1);
  Write(first, a, 5000);
  EXPECT_EQ(blocks.free_count(), 0u);
  // The budget is spent: the second sink's bytes go to its file.
  const std::string b = Bytes(kChunkOutputBlock + 3, 2);
  Write(second, b, 777);
  EXPECT_EQ(blocks.free_count(), 0u);
  EXPECT_EQ(CopyOut(second, 0, second.size()), b);

  first.clear();
  EXPECT_EQ(first.size(), 0u);
  EXPECT_EQ(blocks.free_count(), 3u);
  second.clear();
  EXPECT_EQ(second.size(), 0u);
  EXPECT_EQ(blocks.free_count(), 3u);

  // Each chunk after: the whole budget again, over and over.
  for (unsigned round = 0; round < 5; ++round) {
    const std::string c = Bytes(3 * kChunkOutputBlock, 3 + round);
    ChunkSink& sink = round % 2 == 0 ? second : first;
    Write(sink, c, 4096);
    EXPECT_EQ(blocks.free_count(), 0u) << round;
    EXPECT_EQ(CopyOut(sink, 0, sink.size()), c) << round;
    sink.clear();
    EXPECT_EQ(blocks.free_count(), 3u) << round;
  }
}

// Bytes partly in blocks, partly in the file, read back in any range, in
// pieces of any size; a range past the end stops at the end.
TEST(ChunkSink, CopiesAnyRangeFromBlocksAndTheTemporaryFile) {
  for (std::size_t budget : {std::size_t{0}, kChunkOutputBlock, 2 * kChunkOutputBlock, 8 * kChunkOutputBlock}) {
    OutputBlocks blocks(budget);
    ChunkSink sink(blocks, nullptr);
    const std::string all = Bytes(3 * kChunkOutputBlock + 999, 7);
    Write(sink, all, 3001);
    ASSERT_EQ(sink.size(), all.size());
    const std::uint64_t b = kChunkOutputBlock, n = all.size();
    const std::pair<std::uint64_t, std::uint64_t> ranges[] = {
        {0, n}, {0, 0}, {5, 6}, {b - 1, b + 1}, {b, 2 * b}, {2 * b - 3, n - 1}, {n - 1, n}, {n, n}, {10, n + 5000}};
    for (const auto& [from, to] : ranges) {
      for (std::size_t buf_size : {std::size_t{1}, std::size_t{4096}, std::size_t{256 * 1024}}) {
        if (buf_size == 1 && to - from > 5000 && to <= n) continue;  // byte by byte only for short ranges
        const std::string want = from >= n ? "" : all.substr(from, std::min(to, n) - from);
        EXPECT_EQ(CopyOut(sink, from, to, buf_size), want)
            << "budget " << budget << ", [" << from << ", " << to << "), buffer " << buf_size;
      }
    }
    EXPECT_FALSE(sink.hold_failed());
  }
}

// Refuses every write after the first `accepted`.
class RefusingSink : public ByteSink {
 public:
  explicit RefusingSink(int accepted) : left_(accepted) {}
  bool write(const char*, std::size_t) override { return left_-- > 0; }

 private:
  int left_;
};

// An output that refuses is the output's failure, not the chunk's: the
// chunk's bytes are all still held.
TEST(ChunkSink, OutputThatRefusesIsNoHoldFailure) {
  OutputBlocks blocks(kChunkOutputBlock);
  ChunkSink sink(blocks, nullptr);
  const std::string all = Bytes(kChunkOutputBlock + 5000, 9);
  Write(sink, all, 4096);
  char buf[1000];
  for (int accepted : {0, 1, 3}) {
    // The block's bytes in one gathered write, then the file's a buffer at a time.
    RefusingSink out(accepted);
    EXPECT_FALSE(sink.copy_to(out, 0, sink.size(), buf, sizeof buf)) << accepted;
    EXPECT_FALSE(sink.hold_failed()) << accepted;
  }
  EXPECT_EQ(CopyOut(sink, 0, sink.size()), all);
}

// No temporary file to be had once the budget is spent: the write fails,
// the sink says it could not hold its bytes, and a clear makes it whole.
TEST(ChunkSink, NoTemporaryFileIsAHoldFailureUntilCleared) {
  if (testing::kSanitized) GTEST_SKIP() << "no descriptor limit under a sanitizer";
  const int result = testing::RunWithoutNewDescriptors([] {
    OutputBlocks blocks(kChunkOutputBlock);
    ChunkSink sink(blocks, nullptr);
    const std::string block = Bytes(kChunkOutputBlock, 1);
    if (!sink.write(block.data(), block.size()) || sink.hold_failed()) return 1;
    if (sink.write("x", 1) || !sink.hold_failed()) return 2;
    sink.clear();
    if (sink.hold_failed() || sink.size() != 0 || blocks.free_count() != 1) return 3;
    return sink.write(block.data(), block.size()) && !sink.hold_failed() ? 0 : 4;
  });
  EXPECT_EQ(result, 0) << "1: the budget refused; 2: no hold failure; 3: clear kept it; 4: not whole again";
}

TEST(OutputBlocks, NoBudgetHasNoBlocks) {
  OutputBlocks none(kChunkOutputBlock - 1);
  EXPECT_EQ(none.count(), 0u);
  EXPECT_EQ(none.free_count(), 0u);
  EXPECT_EQ(none.take(), nullptr);
}

}  // namespace
}  // namespace detag
