// Where the chunks in flight keep their outputs until they are joined: one
// budget of memory for all of them, taken in blocks, and past it each
// output's own unnamed temporary file. A document whose layout multiplies
// its bytes (every <HR> a line of 80) costs disk then, never more memory.
#ifndef DETAG_CHUNK_OUTPUT_H
#define DETAG_CHUNK_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "byte_io.h"
#include "spill_file.h"
#include "tunings.h"

namespace detag {

class OutputBlocks {
 public:
  // Reserves `budget` bytes, rounded down to whole blocks, as address space
  // of their own rather than from the heap: pages become resident as they
  // are first written and stay for reuse. Throws std::bad_alloc.
  explicit OutputBlocks(std::size_t budget);
  ~OutputBlocks();
  OutputBlocks(const OutputBlocks&) = delete;
  OutputBlocks& operator=(const OutputBlocks&) = delete;

  std::size_t count() const { return count_; }
  // How many are free now. Any thread.
  std::size_t free_count();
  // A free block, or null when the budget is spent. Any thread.
  char* take();
  void give(char* block);

 private:
  std::mutex mutex_;
  char* region_ = nullptr;
  std::size_t count_ = 0;
  std::vector<char*> free_;
};

// One output of one chunk: its first bytes in blocks while the budget
// lasts, the rest in order in a temporary file.
class ChunkSink : public ByteSink {
 public:
  // `spill_dir` must outlive the sink. Throws std::bad_alloc.
  ChunkSink(OutputBlocks& blocks, const char* spill_dir);
  ~ChunkSink() override { clear(); }
  ChunkSink(const ChunkSink&) = delete;
  ChunkSink& operator=(const ChunkSink&) = delete;

  // Empty again, its blocks given back.
  void clear();
  bool write(const char* data, std::size_t n) override;
  std::uint64_t size() const { return in_blocks_ + spill_.size(); }
  // The temporary file could not be made, written or read back.
  bool hold_failed() const { return hold_failed_; }

  // Hands bytes [from, to) to out, what lies in the temporary file through
  // buf[0, buf_size); false when out fails or the temporary file cannot be
  // read back (then hold_failed()).
  bool copy_to(ByteSink& out, std::uint64_t from, std::uint64_t to, char* buf, std::size_t buf_size);

 private:
  OutputBlocks& blocks_;
  std::vector<char*> mine_;        // reserved for every block there is: no growth while converting
  std::vector<ByteRange> ranges_;  // for copy_to(), reserved alike
  std::uint64_t in_blocks_ = 0;
  bool spilling_ = false;  // once a byte went to the file, all after it do
  SpillFile spill_;
  bool hold_failed_ = false;
};

}  // namespace detag

#endif
