// Everything one conversion remembers between bytes, in one place, so a
// conversion can run any number of times in one process with nothing left
// over from the one before.
#ifndef DETAG_PASS_STATE_H
#define DETAG_PASS_STATE_H

#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

namespace detag {

// A tag as held: '<', the bytes up to the closing '>' or a first NUL, then
// '>' if the tag was closed before any NUL. Everything after a NUL is gone,
// as for a C string. The buffer grows to the longest tag and is reused, so
// nothing is allocated per tag after that; it keeps kSlack spare bytes past
// the tag so block copies may overrun the end.
class HeldTag {
 public:
  static constexpr std::size_t kSlack = 16;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  HeldTag() : bytes_(new char[256]()), capacity_(256) {}

  const char* data() const { return bytes_.get(); }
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

struct PassState {
  // The whitespace counter. Only "zero or not" matters to what is written,
  // so it is held at 0, 1 or 2 and a long run cannot overflow it.
  int space = 0;
  int test = 0;      // comparison value of the newest tag against the one before
  int prevtest = 0;  // `test` as the layout trigger last saw it
  int line = 0;      // 1: a line feed is pending for the next layout run
  int printed = 1;   // 1: lasttag is already in the tag file (so a first
                     // tag with '/' gets no empty line before it)

  PassState() = default;
  PassState(const PassState&) = delete;
  PassState& operator=(const PassState&) = delete;

  // The newest tag, while its tag hook runs, and the tag before it (empty
  // before the first tag). After the hook the two trade places: the newest
  // becomes lasttag without a copy.
  HeldTag* htag = &held_[0];
  HeldTag* lasttag = &held_[1];
  void tag_done() { std::swap(htag, lasttag); }

  // The tag the layout rules run on is the newest one. Once its hook has run
  // it is the same bytes as lasttag, so it is not held a second time.
  const HeldTag& testtag() const { return *lasttag; }

 private:
  HeldTag held_[2];
};

}  // namespace detag

#endif
