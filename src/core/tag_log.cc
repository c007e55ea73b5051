#include "tag_log.h"

#include <cstdint>
#include <cstring>
#include <random>

namespace detag {

namespace {

// A tag partly in its temporary file, read back in pieces.
__attribute__((noinline)) void write_long_tag(TextModeWriter& out, const HeldTag& tag) {
  HeldTag::Piece piece(tag, 0, tag.size, 0);
  const char* p;
  std::size_t n;
  while (piece.next(p, n)) out.write(p, n);
}

inline void write_tag(TextModeWriter& out, const HeldTag& tag) {
  if (!tag.in_memory()) {
    write_long_tag(out, tag);
  } else if (tag.has_lf) {
    out.write(tag.data(), tag.size);
  } else {
    out.write_padded(tag.padded(), tag.size);
  }
}

// Whether lasttag ends with htag's n bytes from `from`. Tails of up to 8
// bytes (nearly all) are one masked word compare.
bool ends_with(const HeldTag& lasttag, const HeldTag& htag, std::size_t from, std::size_t n) {
  if (lasttag.size < n) return false;
  const std::size_t at = lasttag.size - n;
  if (!lasttag.in_memory() || !htag.in_memory()) return HeldTag::mismatch(lasttag, at, htag, from, n) == n;
  if (n > HeldTag::kWordBytes) return std::memcmp(lasttag.data() + at, htag.data() + from, n) == 0;
  const std::uint64_t mask = n == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1;
  return ((lasttag.word(at) ^ htag.word(from)) & mask) == 0;
}

// One byte after another of a tag's bytes [from, to), through a Piece.
class ByteStream {
 public:
  ByteStream(const HeldTag& tag, std::size_t from, std::size_t to, int buffer) : piece_(tag, from, to, buffer) {}
  // The next byte; the caller knows how many there are.
  unsigned get() {
    if (left_ == 0) piece_.next(p_, left_);
    --left_;
    return static_cast<unsigned char>(*p_++);
  }

 private:
  HeldTag::Piece piece_;
  const char* p_ = nullptr;
  std::size_t left_ = 0;
};

// Polynomial hashes modulo the prime 2^61 - 1.
constexpr std::uint64_t kPrime = (std::uint64_t{1} << 61) - 1;
__extension__ typedef unsigned __int128 Wide;  // g++ and clang++ both have it
std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b) {
  const Wide x = static_cast<Wide>(a) * b;
  std::uint64_t r = static_cast<std::uint64_t>(x & kPrime) + static_cast<std::uint64_t>(x >> 61);
  if (r >= kPrime) r -= kPrime;
  return r;
}
// A base drawn once per process, so no input can be made to collide on
// purpose.
std::uint64_t hash_base() {
  static const std::uint64_t base = [] {
    std::random_device device;
    const std::uint64_t r = (std::uint64_t{device()} << 32) ^ device();
    return 256 + r % (kPrime - 512);
  }();
  return base;
}

// The first occurrence of htag[from, from+n) in lasttag when either is too
// long to be in memory: both are read front to back once, with a rolling
// hash over lasttag (one stream where a window enters, one where it
// leaves), and a window whose hash matches is compared in full. Only a
// true match or a hash collision, which the random base makes about as
// likely as n / 2^61, reads the bytes again, so the time is linear.
std::size_t find_long(const HeldTag& lasttag, const HeldTag& htag, std::size_t from, std::size_t n) {
  const std::size_t m = lasttag.size;
  if (n > m) return HeldTag::kNone;
  const std::uint64_t base = hash_base();
  std::uint64_t want = 0;
  std::uint64_t top = 1;  // base^(n-1): the weight of the byte leaving
  {
    ByteStream tail(htag, from, from + n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      want = (mul_mod(want, base) + tail.get()) % kPrime;
      if (i > 0) top = mul_mod(top, base);
    }
  }
  ByteStream enter(lasttag, 0, m, 0);
  ByteStream leave(lasttag, 0, m, 1);
  std::uint64_t have = 0;
  for (std::size_t i = 0; i < m; ++i) {
    if (i >= n) have = (have + kPrime - mul_mod(leave.get(), top)) % kPrime;
    have = (mul_mod(have, base) + enter.get()) % kPrime;
    if (i + 1 >= n && have == want) {
      const std::size_t at = i + 1 - n;
      if (HeldTag::mismatch(lasttag, at, htag, from, n, 2) == n) return at;
    }
  }
  return HeldTag::kNone;
}

// Where the first occurrence of the tail (htag after its first '/') in
// lasttag starts, or HeldTag::kNone. A whole tag holds '>' only as its last
// byte, so a tail ending in '>' can only stand at lasttag's end: a suffix
// test. Any other tail (its tag cut short by a NUL or by the end of input)
// needs a real search; memmem is linear in both lengths, which keeps
// megabyte tags from going quadratic.
std::size_t find_tail(const HeldTag& lasttag, const HeldTag& htag, std::size_t from, std::size_t n) {
  if (n == 0) return 0;
  if (htag.at(htag.size - 1) == '>') return ends_with(lasttag, htag, from, n) ? lasttag.size - n : HeldTag::kNone;
  if (!lasttag.in_memory() || !htag.in_memory()) return find_long(lasttag, htag, from, n);
  const char* tail = htag.data() + from;
  const void* hit = memmem(lasttag.data(), lasttag.size, tail, n);
  if (hit == nullptr) return HeldTag::kNone;
  return static_cast<std::size_t>(static_cast<const char*>(hit) - lasttag.data());
}

// lasttag on a line of its own, when `printed` says it is still pending.
void write_pending(const HeldTag& lasttag, int printed, TextModeWriter& tagout, TextModeWriter* pending,
                   std::uint64_t* pending_mark) {
  if (printed == 0) {
    write_tag(tagout, lasttag);
    tagout.put_line_end();
  } else if (printed < 0) {  // not known here: whoever knows it decides
    *pending_mark = tagout.position();
    write_tag(*pending, lasttag);
    pending->put_line_end();
  }
}

}  // namespace

int log_tag_rest(const HeldTag& htag, const HeldTag& lasttag, int printed, TextModeWriter& tagout,
                 TextModeWriter* pending, std::uint64_t* pending_mark) {
  if (htag.slash == HeldTag::kNone) {
    // lasttag, unless empty (before the first tag), starts with '<'.
    if (printed != 1 && lasttag.size > 0) write_pending(lasttag, printed, tagout, pending, pending_mark);
    return 0;
  }
  const std::size_t tail_from = htag.slash + 1;
  const std::size_t tail_size = htag.size - tail_from;
  const std::size_t tail_at = find_tail(lasttag, htag, tail_from, tail_size);
  if (tail_at != HeldTag::kNone) {
    if (lasttag.size - tail_at == tail_size) {  // the tail ends lasttag: a pair
      write_tag(tagout, lasttag);
      write_tag(tagout, htag);
      tagout.put_line_end();
      return 1;
    }
    // else: the tail occurs with more after it; nothing is written and
    // `printed` stays as it was.
    return printed;
  }
  if (printed != 1) write_pending(lasttag, printed, tagout, pending, pending_mark);
  write_tag(tagout, htag);
  tagout.put_line_end();
  return 1;
}

}  // namespace detag
