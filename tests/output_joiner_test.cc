// Joining one output alone: the chunks' parts in order, each chunk's
// insert at its mark exactly when the bit as that chunk starts calls for
// it, the bit carried from chunk to chunk, and a failing output told apart
// from the parts.
#include "output_joiner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chunk_output.h"
#include "memory_io.h"
#include "pass_state.h"

namespace detag {
namespace {

constexpr std::uint64_t kNoMark = PassState::kNoMark;
constexpr int kUnknown = PassState::kUnknown;

// One chunk's part as the worker leaves it.
struct Part {
  std::string bytes;
  std::uint64_t mark;
  int bit_end;
  std::string insert;  // the tag joiner's; the text joiner inserts a line end
};

class Parts {
 public:
  explicit Parts(const std::vector<Part>& parts) : blocks_(16 * kChunkOutputBlock) {
    for (const Part& p : parts) {
      sinks_.emplace_back(new ChunkSink(blocks_, nullptr));
      EXPECT_TRUE(sinks_.back()->write(p.bytes.data(), p.bytes.size()));
      inserts_.emplace_back(new ChunkSink(blocks_, nullptr));
      EXPECT_TRUE(inserts_.back()->write(p.insert.data(), p.insert.size()));
    }
  }
  // Joins every part in order; the bit after each.
  std::vector<int> JoinAll(OutputJoiner& joiner, const std::vector<Part>& parts, bool line_end) {
    std::vector<int> bits;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      joiner.join(*sinks_[i], parts[i].mark, parts[i].bit_end, line_end ? nullptr : inserts_[i].get());
      bits.push_back(joiner.bit());
    }
    return bits;
  }

 private:
  OutputBlocks blocks_;
  std::vector<std::unique_ptr<ChunkSink>> sinks_, inserts_;
};

TEST(OutputJoiner, InsertsAtAMarkOnlyWhenTheBitAsTheChunkStartsCallsForIt) {
  struct Case {
    const char* what;
    OutputJoiner::Bit bit;
    bool line_end;
    std::vector<Part> parts;
    std::string want;
    std::vector<int> bits;
  };
  const Case cases[] = {
      {"text: no mark, parts as they are", OutputJoiner::kPendingLineFeed, true,
       {{"ab", kNoMark, kUnknown, ""}, {"cd", kNoMark, kUnknown, ""}},
       "abcd",
       {0, 0}},
      {"text: a mark while no line feed is pending", OutputJoiner::kPendingLineFeed, true,
       {{"abc", 1, kUnknown, ""}},
       "abc",
       {0}},
      {"text: a line feed left pending goes in at the next chunk's mark", OutputJoiner::kPendingLineFeed, true,
       {{"ab", kNoMark, 1, ""}, {"cd", kNoMark, kUnknown, ""}, {"efg", 2, 0, ""}, {"hi", 0, 1, ""}},
       "abcdef\r\nghi",
       {1, 1, 0, 1}},
      {"text: a mark at either end of its part", OutputJoiner::kPendingLineFeed, true,
       {{"", kNoMark, 1, ""}, {"ab", 0, 1, ""}, {"cd", 2, 0, ""}},
       "\r\nabcd\r\n",
       {1, 1, 0}},
      {"tags: the line of the tag not yet printed", OutputJoiner::kLastTagPrinted, false,
       {{"<B>\r\n", kNoMark, 0, "x"}, {"<I>\r\n", 0, 1, "</B>\r\n"}, {"<P>\r\n", 0, 1, "<I>\r\n"}},
       "<B>\r\n</B>\r\n<I>\r\n<P>\r\n",
       {0, 1, 1}},
      {"tags: an empty insert", OutputJoiner::kLastTagPrinted, false,
       {{"", kNoMark, 0, ""}, {"ab", 1, kUnknown, ""}},
       "ab",
       {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StringSink out;
    OutputJoiner joiner(&out, c.bit);
    EXPECT_EQ(joiner.bit(), c.bit.at_start);
    Parts parts(c.parts);
    EXPECT_EQ(parts.JoinAll(joiner, c.parts, c.line_end), c.bits);
    EXPECT_EQ(out.out, c.want);
    EXPECT_FALSE(joiner.failed());
    EXPECT_FALSE(joiner.held_back());
    EXPECT_EQ(joiner.live(), &out);

    // No output: nothing is written, and the bit is settled all the same.
    OutputJoiner none(nullptr, c.bit);
    Parts again(c.parts);
    EXPECT_EQ(again.JoinAll(none, c.parts, c.line_end), c.bits);
    EXPECT_FALSE(none.failed());
    EXPECT_EQ(none.live(), nullptr);
  }
}

// Takes the first `accepted` writes and refuses all after.
class RefusingSink : public ByteSink {
 public:
  explicit RefusingSink(int accepted) : left_(accepted) {}
  bool write(const char* data, std::size_t n) override {
    if (left_-- <= 0) return false;
    out.append(data, n);
    return true;
  }
  std::string out;

 private:
  int left_;
};

// Whichever write is refused, the part before or after the mark or the
// insert itself, the output has failed: nothing more goes to it, the bits
// still move, and no part is blamed.
TEST(OutputJoiner, AnOutputThatRefusesAWriteTakesNoMore) {
  const std::vector<Part> parts = {{"ab", 1, 0, "X"}, {"cd", kNoMark, kUnknown, ""}, {"ef", kNoMark, 1, ""}};
  for (int accepted = 0; accepted < 3; ++accepted) {
    SCOPED_TRACE(std::to_string(accepted) + " writes taken");
    RefusingSink out(accepted);
    OutputJoiner joiner(&out, OutputJoiner::Bit{0, 0});  // the first chunk's insert goes in
    Parts held(parts);
    ASSERT_EQ(held.JoinAll(joiner, parts, false), (std::vector<int>{0, 0, 1}));
    EXPECT_TRUE(joiner.failed());
    EXPECT_FALSE(joiner.held_back());
    EXPECT_EQ(joiner.live(), nullptr);
    EXPECT_EQ(out.out, std::string("aXb").substr(0, static_cast<std::size_t>(accepted)));
  }
}

}  // namespace
}  // namespace detag
