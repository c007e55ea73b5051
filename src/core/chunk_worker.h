// Converting one chunk apart from the others: from just after a cut, with
// the state the pass has there rebuilt from the two tags before it, into
// the chunk's own outputs; or from a chunk's start to the input's end,
// straight into the real outputs, once the two bits it starts with are
// known (see parallel_pass.h).
#ifndef DETAG_CHUNK_WORKER_H
#define DETAG_CHUNK_WORKER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "byte_io.h"
#include "chunk_output.h"
#include "chunk_split.h"
#include "pass_state.h"
#include "pump.h"
#include "range_source.h"
#include "simd.h"
#include "text_mode.h"

namespace detag {

// One chunk's range, its outputs and what its conversion found. The
// pipeline keeps a few of these and plans chunk after chunk into each.
struct ChunkSlot {
  // Throws std::bad_alloc.
  ChunkSlot(OutputBlocks& blocks, const char* spill_dir)
      : text(blocks, spill_dir), tags(blocks, spill_dir), pending(blocks, spill_dir) {}

  ChunkPlanner::Chunk range;
  // The text, the tag file, and the line of the tag before the chunk that
  // goes into the tag file at printed_mark if that tag is not yet there.
  ChunkSink text, tags, pending;
  // Where the outputs depend on the bits the conversion started without,
  // and the bits it ended with (kUnknown: as it started).
  std::uint64_t line_mark = PassState::kNoMark, printed_mark = PassState::kNoMark;
  int line_end = PassState::kUnknown, printed_end = PassState::kUnknown;
  bool read_failed = false, ended_by_1a = false, hold_failed = false;
  std::uint64_t failed_block = PassState::kNoMark;  // where a read failed, on the block grid
  bool converted = false;                           // the pipeline's, under its mutex

  // As before a conversion: nothing found, nothing written.
  void reset_results() {
    line_mark = printed_mark = PassState::kNoMark;
    line_end = printed_end = PassState::kUnknown;
    read_failed = ended_by_1a = hold_failed = false;
    failed_block = PassState::kNoMark;
  }
};

// One worker's buffers and tags, kept from chunk to chunk, all allocated
// when it is made: converting a chunk takes no memory of the heap (but for
// a tag too long for memory, which the one pass would spill too).
class ChunkWorker {
 public:
  // `to_the_end`: also the writers convert_to_end() needs. `most`: the
  // longest tag before a chunk (ChunkPlanner's). Throws std::bad_alloc.
  ChunkWorker(RandomSource& in, const ConvertOptions& options, Kernels kernels, std::size_t most, bool to_the_end);

  // Converts the chunk of c.range into c's own sinks, an output not wanted
  // into none, and notes in c what the conversion found. Never throws: a
  // failure outside the pass itself leaves the chunk empty and marked as
  // not held.
  void convert_chunk(ChunkSlot& c, bool want_text, bool want_tags);

  // Converts the input from the chunk's start to the input's end straight
  // into text and tag, with both bits as they stand there: the one pass,
  // taking over where a chunk could not be kept (or at the input's start,
  // with the bits of a document's start, 0 and 1). Needs a worker made
  // `to_the_end`.
  ConvertStatus convert_to_end(const ChunkPlanner::Chunk& range, int line, int printed, ByteSink* text, ByteSink* tag);

 private:
  // Small: these drain into memory, not into a file.
  static constexpr std::size_t kWriterBuffer = 16 * 1024;

  bool load_state_at(bool first, const Split& split, int line, int printed);
  bool load_tag(std::uint64_t begin, std::uint64_t end, HeldTag& tag);

  RandomSource& in_;
  RangeSource source_;
  TextModeReader reader_;
  PassState st_;
  Kernels kernels_;
  TextModeWriter txt_, tags_, pending_;
  std::unique_ptr<TextModeWriter> direct_txt_, direct_tags_;
  std::string raw_, clean_;
};

}  // namespace detag

#endif
