// A tag as the pass holds it, and the reads past its end that its users make.
#ifndef DETAG_HELD_TAG_H
#define DETAG_HELD_TAG_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace detag {

// Eight bytes at p as a number whose lowest byte is p[0], whatever the
// machine's byte order: the rule index and the word compares count on it.
inline std::uint64_t load_le64(const void* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

// '<', the bytes up to the closing '>' or a first NUL, then '>' if the tag
// was closed before any NUL. Everything after a NUL is gone, as for a C
// string. The buffer grows to the longest tag and is reused, so nothing is
// allocated per tag after that.
//
// Past the tag's last byte there are always kSlack readable bytes of no
// particular value, so that callers may read whole words and copy whole
// 16-byte pieces without testing the length first: word(i) for any
// i <= size, and padded(), readable up to size rounded up to kPadTo.
class HeldTag {
 public:
  static constexpr std::size_t kWordBytes = 8;
  static constexpr std::size_t kPadTo = 16;
  static constexpr std::size_t kSlack = 16;
  static_assert(kSlack >= kWordBytes, "word(size) must be readable");
  static_assert(kSlack >= kPadTo - 1, "padded() must be readable to a multiple of kPadTo");
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  HeldTag() : bytes_(new char[256]()), capacity_(256) {}

  const char* data() const { return bytes_.get(); }

  // Bytes i to i+7 as one little-endian word; i <= size. Bytes past size
  // are of no particular value: mask them off.
  std::uint64_t word(std::size_t i) const { return load_le64(bytes_.get() + i); }

  // The tag's bytes, readable up to size rounded up to kPadTo.
  const char* padded() const { return bytes_.get(); }

  void clear() {
    size = 0;
    slash = kNone;
    has_lf = false;
  }
  // Room for n more bytes at data() + size, with the slack after them. What
  // was stored past size before (a copy not yet counted) is kept.
  char* room(std::size_t n) {
    if (capacity_ - size < n + kSlack) grow(n);
    return bytes_.get() + size;
  }

  // How many bytes room() has already made available past size.
  std::size_t spare() const { return capacity_ - size - kSlack; }

  std::size_t size = 0;
  std::size_t slash = kNone;  // where the first '/' stands, if any
  bool has_lf = false;        // an LF inside: writing it needs CR LF

 private:
  void grow(std::size_t n) {
    const std::size_t capacity = 2 * (size + n + kSlack);
    std::unique_ptr<char[]> bytes(new char[capacity]);  // not zeroed: a huge tag touches its pages once
    std::memcpy(bytes.get(), bytes_.get(), capacity_);  // bytes past size may be in use too
    bytes_ = std::move(bytes);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_;
};

}  // namespace detag

#endif
