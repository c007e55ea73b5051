#include "held_bytes.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "eintr.h"
#include "fd_io.h"

namespace detag {

namespace {

// A block of 64 KiB is large enough that a document of many blocks costs
// few allocations, small enough that the part-filled last one wastes
// little.
class BlockPool {
 public:
  char* take(std::size_t size) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        char* b = free_.back();
        free_.pop_back();
        return b;
      }
    }
    return new (std::nothrow) char[size];
  }
  // Never throws: it is called as documents are cleared, and a full list
  // only means the block goes back to the heap instead.
  void give_back(char* block) {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      free_.push_back(block);
    } catch (const std::bad_alloc&) {
      delete[] block;
    }
  }

 private:
  std::mutex mutex_;
  std::vector<char*> free_;
};

// Never destroyed: a thread still holding blocks at exit may give them back.
BlockPool& pool() {
  static BlockPool* const p = new BlockPool;
  return *p;
}

}  // namespace

std::size_t MemoryBudget::take(std::size_t n) {
  n = std::min(n, most_);
  std::unique_lock<std::mutex> lock(mutex_);
  if (used_ + n > most_) {
    // Back only once a good part of the budget is free, not for each
    // document written: with many archives side by side, their readers
    // woken for every small page spent more time waking than reading.
    const std::size_t room = std::max(n, refill_);
    ++waiting_;
    freed_.wait(lock, [&] { return used_ + room <= most_; });
    --waiting_;
  }
  used_ += n;
  return n;
}

bool MemoryBudget::try_take(std::size_t n, std::size_t& took) {
  n = std::min(n, most_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (used_ + n > most_) return false;
  used_ += n;
  took = n;
  return true;
}

void MemoryBudget::give_back(std::size_t n) {
  if (n == 0) return;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    used_ -= std::min(n, used_);
    wake = waiting_ != 0 && used_ + refill_ <= most_;
  }
  if (wake) freed_.notify_all();
}

int open_spill_file() {
  const char* env = std::getenv("TMPDIR");
  const std::string dirs[] = {env != nullptr && *env != '\0' ? env : "", "/tmp"};
  int error = ENOENT;
  for (const std::string& dir : dirs) {
    if (dir.empty()) continue;
    const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    error = errno;
  }
  errno = error;
  return -1;
}

HeldBytes::~HeldBytes() { clear(); }

void HeldBytes::clear() {
  for (const Block& b : blocks_) pool().give_back(b.data);
  blocks_.clear();
  if (spill_fd_ >= 0) close(spill_fd_);
  spill_fd_ = -1;
  spilled_ = 0;
  size_ = 0;
}

bool HeldBytes::write(const char* data, std::size_t n) {
  if (error_ != 0) return false;
  while (n > 0) {
    std::size_t room_size = n;
    char* at = room(room_size);
    if (at == nullptr) break;
    const std::size_t take = std::min(n, room_size);
    std::memcpy(at, data, take);
    filled(take);
    data += take;
    n -= take;
  }
  if (n == 0) return true;
  if (spill_fd_ < 0) {
    spill_fd_ = open_spill_file();
    if (spill_fd_ < 0) {
      error_ = errno;
      return false;
    }
  }
  if (!FdSink(spill_fd_).write(data, n)) {
    error_ = errno != 0 ? errno : EIO;
    return false;
  }
  spilled_ += n;
  size_ += n;
  return true;
}

// Memory first, while no byte has gone to the file and the limit is not
// reached.
char* HeldBytes::room(std::size_t& n) {
  if (spill_fd_ >= 0 || size_ >= in_memory_) return nullptr;
  if (blocks_.empty() || blocks_.back().used == kBlock) {
    char* block = pool().take(kBlock);
    if (block == nullptr) return nullptr;
    blocks_.push_back({block, 0});
  }
  Block& b = blocks_.back();
  n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock - b.used, in_memory_ - size_));
  return b.data + b.used;
}

void HeldBytes::filled(std::size_t n) {
  blocks_.back().used += n;
  size_ += n;
}

bool HeldBytes::each_piece(const std::function<bool(const char*, std::size_t)>& piece) const {
  for (const Block& b : blocks_) {
    if (b.used > 0 && !piece(b.data, b.used)) return false;
  }
  return each_spilled_piece(piece);
}

void HeldBytes::memory_ranges(std::vector<ByteRange>& ranges) const {
  for (const Block& b : blocks_)
    if (b.used > 0) ranges.push_back({b.data, b.used});
}

bool HeldBytes::each_spilled_piece(const std::function<bool(const char*, std::size_t)>& piece) const {
  if (spilled_ == 0) return true;
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kBlock]);
  if (!buf) {
    errno = ENOMEM;
    return false;
  }
  std::uint64_t at = 0;
  while (at < spilled_) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, spilled_ - at));
    const ssize_t got = retry_on_eintr([&] { return pread(spill_fd_, buf.get(), want, static_cast<off_t>(at)); });
    if (got <= 0) {
      if (got == 0) errno = EIO;
      return false;
    }
    if (!piece(buf.get(), static_cast<std::size_t>(got))) return false;
    at += static_cast<std::uint64_t>(got);
  }
  return true;
}

// Reads a holder's blocks, then its temporary file, from their start.
class HeldSource : public ByteSource {
 public:
  explicit HeldSource(const HeldBytes& held) : held_(held) {}
  long read(char* buf, std::size_t n) override {
    const char* p = nullptr;
    const long lent = lend(p, n);
    if (lent > 0) std::memcpy(buf, p, static_cast<std::size_t>(lent));
    if (lent != kCannotLend) return lent;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, held_.spilled_ - spilled_at_));
    const ssize_t got =
        retry_on_eintr([&] { return pread(held_.spill_fd_, buf, want, static_cast<off_t>(spilled_at_)); });
    if (got <= 0) return -1;  // the file is shorter than what was written to it
    spilled_at_ += static_cast<std::uint64_t>(got);
    return static_cast<long>(got);
  }
  // The blocks in memory are lent; the temporary file is read.
  long lend(const char*& p, std::size_t n) override {
    while (block_ < held_.blocks_.size()) {
      const HeldBytes::Block& b = held_.blocks_[block_];
      const std::size_t take = std::min(n, b.used - at_);
      p = b.data + at_;
      at_ += take;
      if (at_ == b.used) {
        ++block_;
        at_ = 0;
      }
      if (take > 0) return static_cast<long>(take);
    }
    return spilled_at_ >= held_.spilled_ ? 0 : kCannotLend;
  }

 private:
  const HeldBytes& held_;
  std::size_t block_ = 0;
  std::size_t at_ = 0;
  std::uint64_t spilled_at_ = 0;
};

std::unique_ptr<ByteSource> HeldBytes::source() const { return std::make_unique<HeldSource>(*this); }

}  // namespace detag
