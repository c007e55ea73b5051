// A chunk's input: its range of a RandomSource, read at offsets on the one
// pass's block grid, and to the end of the block its range ends in. A read
// that fails then fails for a block that the one pass would have failed to
// read too; failed_block() says which.
#ifndef DETAG_RANGE_SOURCE_H
#define DETAG_RANGE_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "byte_io.h"
#include "pass_state.h"

namespace detag {

class RangeSource : public ByteSource {
 public:
  // The end of a range that runs to wherever the input ends by the time it
  // is read, as the one pass reads it: a file that grows while it is
  // converted is converted to its new end.
  static constexpr std::uint64_t kToTheEnd = ~std::uint64_t{0};

  // Throws std::bad_alloc.
  explicit RangeSource(RandomSource& in);

  // Reads [from, to) from now on, no read failed yet.
  void set(std::uint64_t from, std::uint64_t to) {
    pos_ = from;
    to_ = to;
    failed_block_ = PassState::kNoMark;
  }
  // The start of the block a read failed in, or PassState::kNoMark.
  std::uint64_t failed_block() const { return failed_block_; }

  long read(char* buf, std::size_t n) override;

 private:
  bool read_tail(std::uint64_t grid);

  RandomSource& in_;
  std::uint64_t pos_ = 0;
  std::uint64_t to_ = 0;
  std::uint64_t failed_block_ = PassState::kNoMark;
  std::string tail_;
};

}  // namespace detag

#endif
