#include "held_tag.h"

namespace detag {

namespace {

// The short-tag read's store may run past a small head, hence the max.
std::size_t buffer_size(std::size_t head) {
  return (head > HeldTag::kShortStore ? head : HeldTag::kShortStore) + HeldTag::kSlack;
}

}  // namespace

HeldTag::HeldTag(std::size_t head, const char* spill_dir)
    : head_(head < kMinTagHead ? kMinTagHead : head),
      short_limit_(head_ < kShortStore ? head_ : kShortStore),
      // Not zeroed: two heads of 64 KiB each per conversion cost more than
      // a small page's whole pass, and no reader relies on bytes past the
      // NUL after the tag.
      bytes_(new char[buffer_size(head_)]),
      spill_dir_(spill_dir) {
#if DETAG_POISON
  // Checked builds fill the buffer with bytes that a zeroed one would not
  // hold, so a mask that lets through a byte past the tag changes the output
  // there and the tests see it.
  std::memset(bytes_.get(), kPoison, buffer_size(head_));
#endif
  bytes_[0] = '\0';
}

void HeldTag::append(const char* p, std::size_t n) {
  if (size < head_) {
    const std::size_t take = n < head_ - size ? n : head_ - size;
    std::memcpy(bytes_.get() + size, p, take);
    size += take;
    bytes_[size] = '\0';
    p += take;
    n -= take;
  }
  if (n == 0) return;
  if (!spill_) {
    spill_.reset(new SpillFile(spill_dir_));
    piece_buffers_.reset(new char[kPieceBuffers * kPieceSize]);
  } else if (size == head_) {
    spill_->clear();  // what an earlier long tag left, if take_short() came after it
  }
  spill_->append(p, n);
  size += n;
}

HeldTag::Piece::Piece(const HeldTag& tag, std::size_t from, std::size_t to, int buffer)
    : tag_(tag),
      pos_(from),
      to_(to),
      buf_(tag.piece_buffers_ ? tag.piece_buffers_.get() + static_cast<std::size_t>(buffer) * kPieceSize : nullptr) {}

bool HeldTag::Piece::next(const char*& p, std::size_t& n) {
  if (pos_ >= to_) return false;
  if (pos_ < tag_.head_) {
    p = tag_.bytes_.get() + pos_;
    n = (to_ < tag_.head_ ? to_ : tag_.head_) - pos_;
  } else {
    n = to_ - pos_ < kPieceSize ? to_ - pos_ : kPieceSize;
    tag_.spill_->read(pos_ - tag_.head_, buf_, n);
    p = buf_;
  }
  pos_ += n;
  return true;
}

std::size_t HeldTag::mismatch(const HeldTag& a, std::size_t a_from, const HeldTag& b, std::size_t b_from, std::size_t n,
                              int buffer) {
  Piece pa(a, a_from, a_from + n, buffer);
  Piece pb(b, b_from, b_from + n, buffer);
  const char* x = nullptr;
  const char* y = nullptr;
  std::size_t nx = 0, ny = 0, done = 0;
  for (;;) {
    if (nx == 0 && !pa.next(x, nx)) return n;
    if (ny == 0 && !pb.next(y, ny)) return n;
    const std::size_t m = nx < ny ? nx : ny;
    if (std::memcmp(x, y, m) != 0) {
      std::size_t i = 0;
      while (x[i] == y[i]) ++i;
      return done + i;
    }
    x += m;
    y += m;
    nx -= m;
    ny -= m;
    done += m;
  }
}

unsigned char HeldTag::at_long(std::size_t i) const {
  char c;
  spill_->read(i - head_, &c, 1);
  return static_cast<unsigned char>(c);
}

}  // namespace detag
