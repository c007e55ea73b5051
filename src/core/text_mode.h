// DOS text mode done by hand, since Linux streams do not translate: reading
// drops every CR and stops for good at the first 1Ah; writing stores every LF
// as CR LF. Both work on large blocks so the conversion never pays a call per
// byte.
#ifndef DETAG_TEXT_MODE_H
#define DETAG_TEXT_MODE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "byte_io.h"
#include "simd.h"
#include "tunings.h"

namespace detag {

// Readable bytes after every block the reader hands out, all NUL, so that
// the pass may load whole vectors near the block's end: what it finds past
// the end is never a '<' or a '>' and cannot be taken for input.
constexpr std::size_t kReadSlack = 64;

// The whitespace of the conversion, as C's isspace() in the C locale: blank,
// tab, LF, VT, FF and CR.
constexpr bool is_space_byte(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Copies src[0..n) to dst in whole 16-byte moves, at least one, with no
// call and no look at the bytes: both sides must have room for n rounded up
// to 16, and for 16 when n is 0. For the short pieces the pass writes.
inline void move_padded(char* dst, const void* src, std::size_t n) {
  const char* from = static_cast<const char*>(src);
  std::memcpy(dst, from, 16);
  for (std::size_t k = 16; k < n; k += 16) std::memcpy(dst + k, from + k, 16);
}

// A buffer that starts on a page boundary: the kernel copies into and out
// of one several times faster than into one that starts mid-page.
class PageBuffer {
 public:
  explicit PageBuffer(std::size_t n);
  char* get() const { return p_.get(); }

 private:
  struct Free {
    void operator()(char* p) const;
  };
  std::unique_ptr<char, Free> p_;
};

class TextModeReader {
 public:
  // `block` is the most bytes asked of the source at a time (at least 1);
  // `kernels`, the conversion's choice of vector code (choose_kernels).
  TextModeReader(ByteSource& source, std::size_t block, Kernels kernels);

  // Discards the current block and makes the next characters available in
  // [begin(), end()), with kReadSlack NUL bytes after end(). Returns
  // false, with an empty range, at the end of the input: the source's end,
  // its first 1Ah, or a read error.
  bool refill();

  unsigned char* begin() { return reinterpret_cast<unsigned char*>(buf_.get()); }
  unsigned char* end() { return begin() + len_; }

  // Starts over on the source, which the caller has moved to new input;
  // the buffer is kept.
  void restart() {
    len_ = 0;
    done_ = failed_ = ended_by_1a_ = false;
  }

  // True when the input ended by a read error rather than by its end.
  bool failed() const { return failed_; }
  // True when the input ended at a 1Ah byte.
  bool ended_by_1a() const { return ended_by_1a_; }

 private:
  ByteSource& source_;
  // Not zeroed: a short input touches only the pages it fills.
  PageBuffer buf_;
  std::size_t block_;
  Kernels kernels_;  // the CRs are dropped with these
  std::size_t len_ = 0;
  bool done_ = false;
  bool failed_ = false;
  bool ended_by_1a_ = false;
};

// Where the pass stands in the reader's current block. The text loop and
// the tag reader share one, so whichever consumes a byte moves it for both.
struct BlockCursor {
  explicit BlockCursor(TextModeReader& r) : reader(r), p(r.begin()), end(r.begin()) {}
  // Moves to the next block; false, with p == end, at the end of the input.
  bool next_block() {
    const bool more = reader.refill();
    p = reader.begin();
    end = reader.end();
    return more;
  }
  std::size_t left() const { return static_cast<std::size_t>(end - p); }

  TextModeReader& reader;
  unsigned char* p;
  unsigned char* end;
};

class TextModeWriter {
 public:
  // A null sink accepts and drops everything: that is how a conversion runs
  // on when one of its outputs could not be created. The buffer holds
  // `capacity` bytes, at least kMinWriterCapacity.
  explicit TextModeWriter(ByteSink* sink, std::size_t capacity = kDefaultBlock);
  TextModeWriter(const TextModeWriter&) = delete;
  TextModeWriter& operator=(const TextModeWriter&) = delete;

  void write(const char* data, std::size_t n);  // every LF becomes CR LF
  void put_line_end() {
    if (limit_ - cur_ < 2) drain();
    cur_[0] = '\r';
    cur_[1] = '\n';
    cur_ += 2;
  }
  // Bytes the caller knows hold no LF, from a source that stays readable up
  // to n rounded up to a multiple of 16: short strings go in whole 16-byte
  // moves, with no call and no look at the bytes.
  void write_padded(const char* data, std::size_t n) {
    if (static_cast<std::size_t>(limit_ - cur_) < n + 16) {
      drain();
      if (static_cast<std::size_t>(limit_ - cur_) < n + 16) {
        write(data, n);
        return;
      }
    }
    if (n > 64) {
      std::memcpy(cur_, data, n);  // long: the library copy is faster
    } else {
      move_padded(cur_, data, n);
    }
    cur_ += n;
  }

  // Raw room for n bytes that the caller promises hold no LF, for the hot
  // loop; n must not exceed kMinWriterCapacity. Hand back the end of what was
  // written with commit() before any other call.
  char* reserve(std::size_t n) {
    if (static_cast<std::size_t>(limit_ - cur_) < n) drain();
    return cur_;
  }
  void commit(char* end) { cur_ = end; }
  // The end of the room: after reserve(n), the caller may store up to here
  // before commit(), not only n bytes.
  char* room_end() const { return limit_; }

  // Starts over, empty, on another sink; the buffer is kept. Flush first.
  void retarget(ByteSink* sink) {
    sink_ = sink;
    cur_ = buf_.get();
    drained_ = 0;
    failed_ = false;
  }

  // Bytes stored so far, drained or not: where the next byte will stand in
  // the output.
  std::uint64_t position() const { return drained_ + static_cast<std::uint64_t>(cur_ - buf_.get()); }

  // Hands everything buffered to the sink. Returns false once any write to
  // the sink has failed; data after a failure is dropped, never retried.
  bool flush();
  bool failed() const { return failed_; }

 private:
  void drain();

  ByteSink* sink_;
  PageBuffer buf_;  // not zeroed, like the reader's
  char* cur_;
  char* limit_;
  std::uint64_t drained_ = 0;
  bool failed_ = false;
};

}  // namespace detag

#endif
