// A tag as the pass holds it, and the reads past its end that its users make.
#ifndef DETAG_HELD_TAG_H
#define DETAG_HELD_TAG_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "spill_file.h"
#include "tunings.h"

// Debug and sanitizer builds fill the buffers that are not zeroed with
// kPoison, so that reading past what was stored shows in the output.
#if !defined(DETAG_POISON)
#if !defined(NDEBUG)
#define DETAG_POISON 1
#else
#define DETAG_POISON 0
#endif
#endif

namespace detag {

#if DETAG_POISON
constexpr char kPoison = static_cast<char>(0xA5);
#endif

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
// string.
//
// The first head() bytes are in memory, allocated once; the rest of a longer
// tag goes to a temporary file and is read back in pieces (Piece), so a tag
// of any length costs the same memory.
//
// Past the bytes in memory there are always kSlack readable bytes, so that
// callers may read whole words and copy whole 16-byte pieces without
// testing the length first: word(i) for any i up to the number of bytes in
// memory (size, at most head()), and padded(), readable up to that number
// rounded up to kPadTo, and always for kShortStore bytes. The first of them
// is a NUL, as after a C string (a tag holds none), so that a comparison
// can run into it; the others are of no particular value (the buffer is
// not zeroed).
class HeldTag {
 public:
  static constexpr std::size_t kWordBytes = 8;
  static constexpr std::size_t kPadTo = 16;
  static constexpr std::size_t kSlack = 16;
  static_assert(kSlack >= kWordBytes, "word() at the end of the bytes in memory must be readable");
  static_assert(kSlack >= kPadTo - 1, "padded() must be readable to a multiple of kPadTo");
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // The longest tag the short-tag read takes in one go, a multiple of 16:
  // nearly every real tag.
  static constexpr std::size_t kShortStore = 256;

  // `spill_dir` must outlive the tag (see SpillFile).
  explicit HeldTag(std::size_t head = kDefaultTagHead, const char* spill_dir = nullptr);

  std::size_t head() const { return head_; }
  bool in_memory() const { return size <= head_; }
  // Nearly every tag: wholly in memory, at most kShortStore bytes, no LF.
  // Such a tag is written with whole 16-byte moves from padded().
  bool is_short() const { return size <= short_limit_ && !has_lf; }

  // The bytes in memory: all of the tag when in_memory().
  const char* data() const { return bytes_.get(); }

  // Bytes i to i+7 as one little-endian word; i at most the number of bytes
  // in memory. Bytes past the NUL after the tag are of no particular value:
  // mask them off.
  std::uint64_t word(std::size_t i) const { return load_le64(bytes_.get() + i); }

  // The bytes in memory, readable up to their number rounded up to kPadTo,
  // and for at least kShortStore bytes.
  const char* padded() const { return bytes_.get(); }

  void clear() {
    size = 0;
    bytes_[0] = '\0';
    slash = kNone;
    has_lf = false;
    if (spill_) spill_->clear();
  }

  // Where a short tag is stored whole: kShortStore bytes may be written
  // there whatever the head, at the cost of the tag's bytes; take_short()
  // then makes the first n of them, which hold no LF, the tag
  // (n <= head()). It leaves a long tag's temporary file as it was: nothing
  // past the head is read while the tag is in memory, and append() empties
  // the file when the next tag outgrows the head.
  char* short_store() { return bytes_.get(); }
  void take_short(std::size_t n, std::size_t first_slash) {
    size = n;
    bytes_[n] = '\0';
    slash = first_slash;
    has_lf = false;
  }

  // Whether n more bytes fit in memory.
  bool fits(std::size_t n) const { return size + n <= head_; }
  // Where the next byte goes in memory, with the slack after the head: a
  // caller that has checked fits(n) may store n bytes there, and then count
  // them with grow(n).
  char* room() { return bytes_.get() + size; }
  void grow(std::size_t n) {
    size += n;
    bytes_[size] = '\0';
  }

  // Adds n bytes, in memory as far as they fit, the rest to the temporary
  // file. Throws HoldError.
  void append(const char* p, std::size_t n);
  void append_gt() {
    if (size < head_) {
      bytes_[size++] = '>';
      bytes_[size] = '\0';
    } else {
      append(">", 1);
    }
  }

  // Reads the tag's bytes [from, to) front to back, a piece at a time: from
  // memory without a copy, then from the temporary file through a buffer of
  // the tag's own. Each tag has kPieceBuffers such buffers, so that many
  // Pieces can be open on one tag at once. Throws HoldError.
  static constexpr int kPieceBuffers = 3;
  class Piece {
   public:
    Piece(const HeldTag& tag, std::size_t from, std::size_t to, int buffer);
    // The next bytes, or false at `to`.
    bool next(const char*& p, std::size_t& n);

   private:
    const HeldTag& tag_;
    std::size_t pos_;
    std::size_t to_;
    char* buf_;
  };

  // Where a's bytes from `a_from` and b's from `b_from` first differ, as an
  // offset below n, or n when the n bytes are equal. Reads through the
  // Piece buffers numbered `buffer` of both tags.
  static std::size_t mismatch(const HeldTag& a, std::size_t a_from, const HeldTag& b, std::size_t b_from, std::size_t n,
                              int buffer = 0);
  // The byte at i < size, wherever it is kept.
  unsigned char at(std::size_t i) const { return i < head_ ? static_cast<unsigned char>(bytes_[i]) : at_long(i); }

  std::size_t size = 0;
  std::size_t slash = kNone;  // where the first '/' stands, if any
  bool has_lf = false;        // an LF inside: writing it needs CR LF

 private:
  static constexpr std::size_t kPieceSize = 64 * 1024;
  unsigned char at_long(std::size_t i) const;

  std::size_t head_;
  std::size_t short_limit_;
  std::unique_ptr<char[]> bytes_;
  const char* spill_dir_;
  // Made when a tag first outgrows the head.
  std::unique_ptr<SpillFile> spill_;
  std::unique_ptr<char[]> piece_buffers_;
};

}  // namespace detag

#endif
