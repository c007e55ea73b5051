// The one forward pass: text bytes are copied, each whitespace run becomes at
// most one blank, and each tag, from '<' to the next '>', is read whole and
// handed to the layout rules and the tag log instead of the text file.
#ifndef DETAG_PUMP_H
#define DETAG_PUMP_H

#include <cstddef>

#include "byte_io.h"
#include "held_tag.h"
#include "pass_state.h"
#include "text_mode.h"
#include "tunings.h"

namespace detag {

struct ConvertStatus {
  bool read_failed = false;  // the input ended by a read error
  bool text_failed = false;  // a write to the text sink failed
  bool tag_failed = false;   // a write to the tag sink failed
  // A tag could not be held (no temporary space for its rest, a failed
  // re-read of it, or memory ran out): the conversion stopped there, and
  // everything before that point is in the sinks.
  bool hold_failed = false;
  bool ok() const { return !read_failed && !text_failed && !tag_failed && !hold_failed; }
};

struct ConvertOptions {
  // How many bytes are asked of the source at a time; the result never
  // depends on it.
  std::size_t block = kDefaultBlock;
  // How many bytes of a tag are kept in memory (at least kMinTagHead); the
  // result never depends on it either.
  std::size_t tag_head = kDefaultTagHead;
  // For convert_parallel: how many threads convert chunks at once (0 is
  // taken for 1; ConvertFileOptions::workers, where 0 means every
  // processor, is the caller's choice; never more than kMostChunkWorkers,
  // nor than the input has chunks, whatever is asked), and about how many
  // input bytes each chunk has.
  unsigned threads = 1;
  std::size_t chunk = kDefaultChunk;
  // The memory all chunks in flight may hold of their outputs together;
  // past it their outputs go to temporary files (in spill_dir).
  std::size_t chunk_output_budget = kDefaultChunkOutputBudget;
  // Where the rest of a tag too long to keep in memory is stored, in an
  // unnamed temporary file that vanishes with the process: a directory,
  // or null for the system's temporary directory.
  const char* spill_dir = nullptr;
  VectorBuild vectors = VectorBuild::kBest;  // see simd.h
};

// Converts `in` (raw file bytes, DOS text mode applied here) into the text
// file and the tag file bytes, line ends stored as CR LF. A null sink is an
// output that does not exist: its bytes are dropped and the rest of the
// conversion is unchanged. Both sinks have been given all their bytes when
// this returns.
ConvertStatus convert(ByteSource& in, ByteSink* text, ByteSink* tag, const ConvertOptions& options);

// The pass itself, from the state in `st`: the start of a document as
// PassState is made, or a state a caller has set up for a chunk that starts
// mid-document (see PassState::kUnknown; then `pending` takes the tag file
// bytes that depend on the unknown start). False when it stopped at a tag it
// could not hold or for want of memory. `kernels` is the conversion's
// choice, made once at its start (choose_kernels).
bool run_pass(TextModeReader& reader, TextModeWriter& txt, TextModeWriter& tags, PassState& st, TextModeWriter* pending,
              Kernels kernels);

}  // namespace detag

#endif
