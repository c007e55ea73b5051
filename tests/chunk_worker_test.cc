// One chunk converted alone, against the one pass over the same bytes: a
// chunk started without the two bits, once its marks are settled by hand
// with the bits the one pass has at the chunk's start, gives what the one
// pass adds over the chunk's bytes; a worker carries nothing from one
// chunk to the next; a tag before the chunk that cannot be read is a read
// error.
#include "chunk_worker.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "chunk_output.h"
#include "chunk_split.h"
#include "memory_io.h"
#include "pump.h"
#include "test_support.h"
#include "text_mode.h"

namespace detag {
namespace {

using namespace std::string_literals;

constexpr std::uint64_t kNoMark = PassState::kNoMark;

// Documents whose state crosses any cut: a pending line feed from <DT>,
// tags cut at a NUL (their line not yet in the tag file), rules that
// compare a tag with the one before it, CRs, and a rare 1Ah.
std::string RandomDocument(std::mt19937& rng) {
  static const std::string pieces[] = {"<DT>", "<DD>",  "<P>",    "<BR>",    "<B>",  "</B>", "<HR>",
                                       "<H1>", "</H1>", "<X/\0>"s, "</B\0>"s, "text", "x",    " ",
                                       "\r\n", "\n",    "/",      ">",       "<",    "\x1A"};
  std::string doc;
  const std::size_t n = 1 + rng() % 60;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& p = pieces[rng() % std::size(pieces)];
    if (p == "\x1A" && rng() % 8 != 0) continue;
    doc += p;
  }
  return doc;
}

std::vector<ChunkPlanner::Chunk> Plan(const std::string& doc, std::size_t chunk) {
  MemoryRandomSource in(doc);
  ChunkPlanner planner(in, chunk, kDefaultTagHead);
  planner.reserve();
  std::vector<ChunkPlanner::Chunk> chunks;
  while (!planner.done()) chunks.push_back(planner.next());
  return chunks;
}

std::string Bytes(ChunkSink& sink) {
  StringSink out;
  std::string buf(64, '\0');
  EXPECT_TRUE(sink.copy_to(out, 0, sink.size(), &buf[0], buf.size()));
  return out.out;
}

// What the joiner makes of a part when the bit calls for its insert.
std::string Settled(const std::string& part, std::uint64_t mark, bool insert, const std::string& what) {
  if (mark == kNoMark || !insert) return part;
  return part.substr(0, static_cast<std::size_t>(mark)) + what + part.substr(static_cast<std::size_t>(mark));
}

// The one pass over an input's first n bytes, and its two bits there.
struct Prefix {
  std::string text, tags;
  int line, printed;
};
Prefix OnePassOver(const std::string& doc, std::uint64_t n) {
  MemorySource in(doc.substr(0, static_cast<std::size_t>(n)));
  StringSink text, tags;
  const Kernels kernels = choose_kernels(VectorBuild::kBest);
  TextModeReader reader(in, kDefaultBlock, kernels);
  TextModeWriter txt(&text), tag(&tags);
  PassState st(kDefaultTagHead, nullptr);
  EXPECT_TRUE(run_pass(reader, txt, tag, st, nullptr, kernels));
  EXPECT_TRUE(txt.flush() && tag.flush());
  return {text.out, tags.out, st.line, st.printed};
}

// Each chunk's outputs, settled with the bits the one pass has at its
// start, are what the one pass adds over the chunk's bytes; converted
// from its start to the end with those bits, the same. Where the chunk
// ends with a bit known, it is the one pass's there.
TEST(ChunkWorker, ChunkSettledWithTheBitsAtItsStartIsWhatTheOnePassAddsThere) {
  std::mt19937 rng(4242);
  OutputBlocks blocks(64 * kChunkOutputBlock);
  ChunkSlot slot(blocks, nullptr);
  int marks = 0;
  for (int d = 0; d < 150; ++d) {
    const std::string doc = RandomDocument(rng);
    MemoryRandomSource in(doc);
    // One worker for every chunk, taken last to first: what it kept from
    // the chunk before would show.
    ChunkWorker worker(in, ConvertOptions(), choose_kernels(VectorBuild::kBest), kDefaultTagHead, true);
    for (std::size_t chunk : {1, 4, 32}) {
      const std::vector<ChunkPlanner::Chunk> chunks = Plan(doc, chunk);
      for (auto range = chunks.rbegin(); range != chunks.rend(); ++range) {
        SCOPED_TRACE("chunk [" + std::to_string(range->from) + ", " + std::to_string(range->to) + ") of " +
                     ::testing::PrintToString(doc));
        // Past a 1Ah there is no input: its chunks are never joined.
        if (doc.find('\x1A') < range->from) continue;
        const Prefix before = OnePassOver(doc, range->from);
        const Prefix after = OnePassOver(doc, range->to);
        ASSERT_EQ(after.text.compare(0, before.text.size(), before.text), 0);
        ASSERT_EQ(after.tags.compare(0, before.tags.size(), before.tags), 0);
        const std::string added_text = after.text.substr(before.text.size());
        const std::string added_tags = after.tags.substr(before.tags.size());

        slot.range = *range;
        worker.convert_chunk(slot, true, true);
        ASSERT_FALSE(slot.hold_failed);
        ASSERT_FALSE(slot.read_failed);
        EXPECT_EQ(Settled(Bytes(slot.text), slot.line_mark, before.line == 1, "\r\n"), added_text);
        EXPECT_EQ(Settled(Bytes(slot.tags), slot.printed_mark, before.printed == 0, Bytes(slot.pending)), added_tags);
        if (slot.line_end != PassState::kUnknown) {
          EXPECT_EQ(slot.line_end, after.line);
        }
        if (slot.printed_end != PassState::kUnknown) {
          EXPECT_EQ(slot.printed_end, after.printed);
        }
        EXPECT_EQ(slot.ended_by_1a, doc.find('\x1A', range->from) < range->to);
        marks += slot.line_mark != kNoMark || slot.printed_mark != kNoMark;

        MemoryRandomSource upto(doc.substr(0, static_cast<std::size_t>(range->to)));
        ChunkWorker to_the_end(upto, ConvertOptions(), choose_kernels(VectorBuild::kBest), kDefaultTagHead, true);
        StringSink text, tags;
        EXPECT_TRUE(to_the_end.convert_to_end(*range, before.line, before.printed, &text, &tags).ok());
        EXPECT_EQ(text.out, added_text);
        EXPECT_EQ(tags.out, added_tags);
      }
    }
  }
  EXPECT_GT(marks, 100);  // the bits were in doubt often enough
}

TEST(ChunkWorker, AnOutputNotWantedIsLeftEmpty) {
  std::string doc;
  while (doc.size() < 4000) doc += "<DT>term<P>text</B\0>"s;
  const std::vector<ChunkPlanner::Chunk> chunks = Plan(doc, 1000);
  ASSERT_GE(chunks.size(), 3u);
  MemoryRandomSource in(doc);
  ChunkWorker worker(in, ConvertOptions(), choose_kernels(VectorBuild::kBest), kDefaultTagHead, false);
  OutputBlocks blocks(8 * kChunkOutputBlock);
  ChunkSlot both(blocks, nullptr), text_only(blocks, nullptr), tags_only(blocks, nullptr);
  for (ChunkSlot* s : {&both, &text_only, &tags_only}) s->range = chunks[1];
  worker.convert_chunk(both, true, true);
  worker.convert_chunk(text_only, true, false);
  worker.convert_chunk(tags_only, false, true);
  ASSERT_GT(both.text.size(), 0u);
  ASSERT_GT(both.tags.size(), 0u);
  EXPECT_EQ(Bytes(text_only.text), Bytes(both.text));
  EXPECT_EQ(text_only.tags.size() + text_only.pending.size(), 0u);
  EXPECT_EQ(Bytes(tags_only.tags), Bytes(both.tags));
  EXPECT_EQ(Bytes(tags_only.pending), Bytes(both.pending));
  EXPECT_EQ(tags_only.text.size(), 0u);
  // The marks and bits do not depend on what is written.
  for (const ChunkSlot* s : {&text_only, &tags_only}) {
    EXPECT_EQ(s->line_mark, both.line_mark);
    EXPECT_EQ(s->printed_mark, both.printed_mark);
    EXPECT_EQ(s->line_end, both.line_end);
    EXPECT_EQ(s->printed_end, both.printed_end);
  }
}

// The tags before a chunk are read again to start it: where they cannot
// be, the chunk is a read error with nothing written, not a block of the
// chunk's own that failed; and so is the rest converted from there.
TEST(ChunkWorker, TagBeforeTheChunkThatCannotBeReadIsAReadError) {
  const std::string doc = "<B>bold</B>and more text<P>paragraph";
  const std::vector<ChunkPlanner::Chunk> chunks = Plan(doc, 12);
  ASSERT_GE(chunks.size(), 2u);
  const ChunkPlanner::Chunk& second = chunks[1];
  ASSERT_LT(second.start.tag1_begin, second.start.tag1_end);
  MemoryRandomSource in(doc, second.start.tag1_begin, second.start.tag1_end);
  ChunkWorker worker(in, ConvertOptions(), choose_kernels(VectorBuild::kBest), kDefaultTagHead, false);
  OutputBlocks blocks(4 * kChunkOutputBlock);
  ChunkSlot slot(blocks, nullptr);
  slot.range = second;
  worker.convert_chunk(slot, true, true);
  EXPECT_TRUE(slot.read_failed);
  EXPECT_FALSE(slot.hold_failed);
  EXPECT_EQ(slot.failed_block, kNoMark);
  EXPECT_EQ(slot.text.size() + slot.tags.size() + slot.pending.size(), 0u);

  ChunkWorker to_the_end(in, ConvertOptions(), choose_kernels(VectorBuild::kBest), kDefaultTagHead, true);
  StringSink text, tags;
  const ConvertStatus status = to_the_end.convert_to_end(second, 0, 1, &text, &tags);
  EXPECT_TRUE(status.read_failed);
  EXPECT_FALSE(status.hold_failed || status.text_failed || status.tag_failed);
  EXPECT_EQ(text.out + tags.out, "");
}

}  // namespace
}  // namespace detag
