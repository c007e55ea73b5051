// The bytes of documents in flight between an archive's reader, the
// workers and the output's writer: held in memory under one budget for the
// whole run, the part of a large one past its share kept in an unnamed
// temporary file.
#ifndef DETAG_HELD_BYTES_H
#define DETAG_HELD_BYTES_H

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "byte_io.h"
#include "tunings.h"

namespace detag {

// The bytes every document in flight may hold in memory together, its
// input and its outputs. A taker waits until its share is free; a share
// larger than the whole budget is taken as the whole, so it always fits
// once the others are done.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t most) : most_(most), refill_(std::max<std::size_t>(most / 8, 1)) {}
  // Waits for `n` bytes (at most the whole budget) and returns what it took.
  std::size_t take(std::size_t n);
  // The same without waiting: false when it is not free now.
  bool try_take(std::size_t n, std::size_t& took);
  void give_back(std::size_t n);
  std::size_t most() const { return most_; }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t used_ = 0;
  std::size_t waiting_ = 0;
  const std::size_t most_;
  // How much must be free before a waiting taker is woken.
  const std::size_t refill_;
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
  // Room for more bytes in memory, for a reader to fill in place and then
  // say how much it filled with filled(): sets n to its size. Null when
  // the limit is reached (or memory is short): then write() them.
  char* room(std::size_t& n);
  void filled(std::size_t n);
  // The memory the holder takes: whole blocks.
  std::size_t memory() const { return blocks_.size() * kBlock; }
  // What `bytes` held in memory take at most.
  static std::size_t memory_for(std::uint64_t bytes) {
    return static_cast<std::size_t>((bytes + kBlock - 1) / kBlock * kBlock);
  }
  std::uint64_t size() const { return size_; }
  bool spilled() const { return spilled_ > 0; }
  bool failed() const { return error_ != 0; }
  int error() const { return error_; }

  // Calls `piece` with the bytes in order, a block at a time; false (with
  // errno) when the temporary file could not be read back or `piece` said
  // false, which then ends it.
  bool each_piece(const std::function<bool(const char*, std::size_t)>& piece) const;
  // The bytes held in memory, as ranges appended to `ranges` (valid until
  // the holder changes), then those in the temporary file through `piece`
  // as each_piece() hands them on: a writer gathers the first into one
  // system call.
  void memory_ranges(std::vector<ByteRange>& ranges) const;
  bool each_spilled_piece(const std::function<bool(const char*, std::size_t)>& piece) const;
  // A source over the bytes from their start (the holder must outlive it).
  std::unique_ptr<ByteSource> source() const;
  // The memory and the temporary file let go of; size() is 0 again.
  void clear();

 private:
  friend class HeldSource;
  std::size_t in_memory_;
  // The blocks come from one pool for the whole process and go back to it,
  // whichever thread let them go: memory freed by one thread and taken by
  // another is not kept apart per thread, so the budget bounds it.
  static constexpr std::size_t kBlock = kHeldBlock;
  struct Block {
    char* data;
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
