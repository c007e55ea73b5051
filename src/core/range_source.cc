#include "range_source.h"

#include <algorithm>

#include "tunings.h"

namespace detag {

RangeSource::RangeSource(RandomSource& in) : in_(in) { tail_.reserve(kDefaultBlock); }

long RangeSource::read(char* buf, std::size_t n) {
  if (pos_ >= to_) return 0;
  const std::uint64_t block = pos_ / kDefaultBlock * kDefaultBlock;
  const std::uint64_t grid = block + kDefaultBlock;
  const std::uint64_t want = std::min<std::uint64_t>({n, to_ - pos_, grid - pos_});
  const long got = in_.read_at(buf, static_cast<std::size_t>(want), pos_);
  if (got < 0) {
    failed_block_ = block;
    return got;
  }
  if (got > 0 && pos_ + static_cast<std::uint64_t>(got) == to_ && to_ < grid && !read_tail(grid)) {
    failed_block_ = block;
    return -1;
  }
  pos_ += static_cast<std::uint64_t>(got);
  return got;
}

// The rest of the last block, read and dropped: whether it can be read
// decides whether the one pass could read this block at all.
bool RangeSource::read_tail(std::uint64_t grid) {
  tail_.resize(static_cast<std::size_t>(grid - to_));  // within what was reserved
  for (std::uint64_t at = to_; at < grid;) {
    const long got = in_.read_at(&tail_[0], static_cast<std::size_t>(grid - at), at);
    if (got < 0) return false;
    if (got == 0) break;  // the end of the input
    at += static_cast<std::uint64_t>(got);
  }
  return true;
}

}  // namespace detag
