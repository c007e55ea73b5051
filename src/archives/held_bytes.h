// The bytes of documents in flight between an archive's reader, the
// workers and the output's writer: held in memory under one budget for the
// whole run, the part of a large one past its share kept in an unnamed
// temporary file.
#ifndef DETAG_HELD_BYTES_H
#define DETAG_HELD_BYTES_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "byte_io.h"

namespace detag {

// The bytes every document in flight may hold in memory together, its
// input and its outputs. A taker waits until its share is free; a share
// larger than the whole budget is taken as the whole, so it always fits
// once the others are done.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t most) : most_(most) {}
  // Waits for `n` bytes (at most the whole budget) and returns what it took.
  std::size_t take(std::size_t n);
  void give_back(std::size_t n);
  std::size_t most() const { return most_; }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t used_ = 0;
  const std::size_t most_;
};

// An unnamed temporary file for what does not stay in memory: in $TMPDIR
// or /tmp, gone with its descriptor, also if the process is killed.
// -1 with errno set when none can be made.
int open_spill_file();

// A sink that keeps its first `in_memory` bytes in blocks and the rest in
// an unnamed temporary file, then hands them on in order. A failure to
// keep them (no temporary file, a full disk) is remembered with its errno.
class HeldBytes : public ByteSink {
 public:
  explicit HeldBytes(std::size_t in_memory = 0) : in_memory_(in_memory) {}
  ~HeldBytes() override;
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;

  // How many bytes may stay in memory; set before the first write.
  void limit(std::size_t in_memory) { in_memory_ = in_memory; }
  bool write(const char* data, std::size_t n) override;
  // Room for exactly n more bytes in memory, for a reader to fill in place
  // and then say how much it filled with filled(); null when they would
  // pass the limit (or memory is short): then write() them.
  char* room(std::size_t n);
  void filled(std::size_t n);
  // Bytes held in memory (the rest is in the temporary file).
  std::uint64_t in_memory() const { return size_ - spilled_; }
  std::uint64_t size() const { return size_; }
  bool failed() const { return error_ != 0; }
  int error() const { return error_; }

  // Calls `piece` with the bytes in order, a block at a time; false (with
  // errno) when the temporary file could not be read back or `piece` said
  // false, which then ends it.
  bool each_piece(const std::function<bool(const char*, std::size_t)>& piece) const;
  // A source over the bytes from their start (the holder must outlive it).
  std::unique_ptr<ByteSource> source() const;
  // The memory and the temporary file let go of; size() is 0 again.
  void clear();

 private:
  friend class HeldSource;
  std::size_t in_memory_;
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t capacity;
    std::size_t used;
  };
  std::vector<Block> blocks_;
  int spill_fd_ = -1;
  std::uint64_t spilled_ = 0;
  std::uint64_t size_ = 0;
  int error_ = 0;
};

}  // namespace detag

#endif
