// Joining one output of the chunks: their parts written in input order to
// the real output, settling as it goes the one bit that output depends on
// (see parallel_pass.h): the pending line feed for the text file,
// `printed` for the tag file. The two outputs depend on one bit each, so
// each can be joined by a thread of its own.
#ifndef DETAG_OUTPUT_JOINER_H
#define DETAG_OUTPUT_JOINER_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "byte_io.h"
#include "chunk_output.h"

namespace detag {

class OutputJoiner {
 public:
  struct Bit {
    int at_start;     // its value at the document's start
    int insert_when;  // a chunk's insert goes in when the bit is this as the chunk starts
  };
  static constexpr Bit kPendingLineFeed{0, 1};
  static constexpr Bit kLastTagPrinted{1, 0};

  // `out` null: an output not wanted; the bit is settled all the same.
  // Throws std::bad_alloc.
  OutputJoiner(ByteSink* out, Bit bit);

  // Writes the next chunk's part, with its insert at `mark` (PassState's
  // kNoMark: none) if the bit calls for it there, and then takes the bit
  // the chunk ended with (PassState's kUnknown: as it started). `insert`
  // null: the insert is a line end. Once the output failed, or a part
  // could not be read back, nothing more is written.
  void join(ChunkSink& part, std::uint64_t mark, int bit_end, ChunkSink* insert);

  bool failed() const { return failed_; }
  // A part, or its insert, could not be read back from its temporary file.
  bool held_back() const { return held_back_; }
  // The bit as the next chunk starts.
  int bit() const { return bit_; }
  // The output, while it can still be written to.
  ByteSink* live() const { return failed_ || held_back_ ? nullptr : out_; }

 private:
  // What is read back from a temporary file at a time: few system calls
  // for an output many times the chunk's input.
  static constexpr std::size_t kBuffer = 256 * 1024;
  ByteSink* out_;
  int bit_;
  const int insert_when_;
  std::unique_ptr<char[]> buf_;
  bool failed_ = false;
  bool held_back_ = false;
};

}  // namespace detag

#endif
