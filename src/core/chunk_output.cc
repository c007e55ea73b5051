#include "chunk_output.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace detag {

OutputBlocks::OutputBlocks(std::size_t budget) : count_(budget / kChunkOutputBlock) {
  if (count_ == 0) return;
  void* p = mmap(nullptr, count_ * kChunkOutputBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  region_ = static_cast<char*>(p);
  try {
    free_.reserve(count_);
  } catch (...) {
    munmap(region_, count_ * kChunkOutputBlock);
    throw;
  }
  // Handed out from the region's start, so a small document touches few pages.
  for (std::size_t i = count_; i-- > 0;) free_.push_back(region_ + i * kChunkOutputBlock);
}

OutputBlocks::~OutputBlocks() {
  if (region_ != nullptr) munmap(region_, count_ * kChunkOutputBlock);
}

std::size_t OutputBlocks::free_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return free_.size();
}

char* OutputBlocks::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (free_.empty()) return nullptr;
  char* b = free_.back();
  free_.pop_back();
  return b;
}

void OutputBlocks::give(char* block) {
  std::lock_guard<std::mutex> lock(mutex_);
  free_.push_back(block);  // never past the capacity reserved for all
}

ChunkSink::ChunkSink(OutputBlocks& blocks, const char* spill_dir) : blocks_(blocks), spill_(spill_dir) {
  mine_.reserve(blocks.count());
  ranges_.reserve(blocks.count());
}

void ChunkSink::clear() {
  // Last first, so the next sink to take several gets them in the order
  // they stand in memory.
  for (auto b = mine_.rbegin(); b != mine_.rend(); ++b) blocks_.give(*b);
  mine_.clear();
  in_blocks_ = 0;
  spilling_ = false;
  spill_.clear();
  hold_failed_ = false;
}

bool ChunkSink::write(const char* data, std::size_t n) {
  while (n > 0 && !spilling_) {
    std::size_t room = mine_.size() * kChunkOutputBlock - static_cast<std::size_t>(in_blocks_);
    if (room == 0) {
      char* b = blocks_.take();
      if (b == nullptr) {
        spilling_ = true;
        break;
      }
      mine_.push_back(b);
      room = kChunkOutputBlock;
    }
    const std::size_t take = std::min(room, n);
    const std::size_t at = static_cast<std::size_t>(in_blocks_ % kChunkOutputBlock);
    std::memcpy(mine_.back() + at, data, take);
    in_blocks_ += take;
    data += take;
    n -= take;
  }
  if (n == 0) return true;
  try {
    spill_.append(data, n);
  } catch (const HoldError&) {
    hold_failed_ = true;
    return false;
  } catch (const std::bad_alloc&) {
    hold_failed_ = true;
    return false;
  }
  return true;
}

bool ChunkSink::copy_to(ByteSink& out, std::uint64_t from, std::uint64_t to, char* buf, std::size_t buf_size) {
  to = std::min(to, size());  // a mark is never past the end; stay safe if one were
  // What lies in memory goes in one gathered write, blocks that follow
  // each other in memory as one range.
  ranges_.clear();
  while (from < to && from < in_blocks_) {
    const std::size_t block = static_cast<std::size_t>(from / kChunkOutputBlock);
    const char* start = mine_[block] + from % kChunkOutputBlock;
    const std::uint64_t end = std::min<std::uint64_t>({to, in_blocks_, (block + 1) * std::uint64_t{kChunkOutputBlock}});
    const auto n = static_cast<std::size_t>(end - from);
    if (!ranges_.empty() && ranges_.back().data + ranges_.back().size == start) {
      ranges_.back().size += n;
    } else {
      ranges_.push_back(ByteRange{start, n});
    }
    from = end;
  }
  if (!ranges_.empty() && !out.write_ranges(ranges_.data(), ranges_.size())) return false;
  while (from < to) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf_size, to - from));
    try {
      spill_.read(from - in_blocks_, buf, n);
    } catch (const HoldError&) {
      hold_failed_ = true;
      return false;
    }
    if (!out.write(buf, n)) return false;
    from += n;
  }
  return true;
}

}  // namespace detag
