#include "text_mode.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kernels_avx2.h"
#include "kernels_baseline.h"
#include "simd.h"

namespace detag {

namespace {

// Moves in[0..) down to out up to the next CR, dropping it; returns the
// new ends of both.
inline void drop_one_cr(unsigned char*& out, const unsigned char*& in, const unsigned char* end) {
  const auto* next = static_cast<const unsigned char*>(std::memchr(in, '\r', static_cast<std::size_t>(end - in)));
  const unsigned char* stop = next ? next : end;
  const std::size_t run = static_cast<std::size_t>(stop - in);
  std::memmove(out, in, run);
  out += run;
  in = stop + (next ? 1 : 0);
}

// Removes every CR from buf[0..n) in place and returns the new length.
std::size_t drop_cr(unsigned char* buf, std::size_t n, Kernels kernels) {
  unsigned char* cr = static_cast<unsigned char*>(std::memchr(buf, '\r', n));
  if (cr == nullptr) return n;
  unsigned char* out = cr;
  const unsigned char* in = cr + 1;
  const unsigned char* end = buf + n;
#if DETAG_SSE2
  // A file with CR LF line ends has a CR every line: a vector step per 32
  // bytes beats a library call per line. The first CRs are dropped by the
  // library, until the writes trail the reads far enough.
  while (in < end && in - out < 32) drop_one_cr(out, in, end);
#if DETAG_AVX2
  if (kernels == Kernels::kAvx2) drop_crs<false>(out, in, end, Avx2{});
#endif
  drop_crs(out, in, end, Baseline{});  // after the AVX2 steps it finds under 32 bytes left and does nothing
#endif
  (void)kernels;
  while (in < end) drop_one_cr(out, in, end);
  return static_cast<std::size_t>(out - buf);
}

// Copies in[0..n) to out, a buffer of its own, without its CRs and up to
// its first 1Ah, if any (then sets at_1a): the one pass over bytes lent by
// the source. Returns the count stored.
std::size_t copy_text(unsigned char* out, const unsigned char* in, std::size_t n, Kernels kernels, bool& at_1a) {
  unsigned char* o = out;
  const unsigned char* end = in + n;
#if DETAG_SSE2
#if DETAG_AVX2
  if (kernels == Kernels::kAvx2) drop_crs(o, in, end, Avx2{});
#endif
  drop_crs(o, in, end, Baseline{});  // after the AVX2 steps: under 32 bytes left, or their step with the 1Ah
#endif
  (void)kernels;
  // The last bytes, or from a 32-byte step holding a 1Ah.
  for (; in < end; ++in) {
    if (*in == 0x1A) {
      at_1a = true;
      break;
    }
    if (*in != '\r') *o++ = *in;
  }
  return static_cast<std::size_t>(o - out);
}

// Whether the reader takes the bytes a source lends: without vector code
// the library's copy and searches over a block beat copy_text's loop.
constexpr bool kTakesLentBytes = DETAG_SSE2 != 0;

constexpr std::size_t kPage = 4096;

}  // namespace

PageBuffer::PageBuffer(std::size_t n)
    : p_(static_cast<char*>(std::aligned_alloc(kPage, (n + kPage - 1) / kPage * kPage))) {
  if (p_ == nullptr) throw std::bad_alloc();
}

void PageBuffer::Free::operator()(char* p) const { std::free(p); }

TextModeReader::TextModeReader(ByteSource& source, std::size_t block, Kernels kernels)
    : source_(source), buf_((block == 0 ? 1 : block) + kReadSlack), block_(block == 0 ? 1 : block), kernels_(kernels) {}

bool TextModeReader::refill() {
  len_ = 0;
  while (!done_) {
    const char* lent = nullptr;
    long got = kTakesLentBytes ? source_.lend(lent, block_) : ByteSource::kCannotLend;
    const bool in_place = got == ByteSource::kCannotLend;
    if (in_place) got = source_.read(buf_.get(), block_);
    if (got <= 0) {
      failed_ = got < 0;
      done_ = true;
      return false;
    }
    std::size_t n = static_cast<std::size_t>(got);
    if (!in_place) {
      len_ = copy_text(begin(), reinterpret_cast<const unsigned char*>(lent), n, kernels_, ended_by_1a_);
    } else {
      if (void* eof = std::memchr(begin(), 0x1A, n)) {
        n = static_cast<std::size_t>(static_cast<unsigned char*>(eof) - begin());
        ended_by_1a_ = true;
      }
      len_ = drop_cr(begin(), n, kernels_);
    }
    done_ = ended_by_1a_;  // nothing at or after the 1Ah is ever delivered
    if (len_ > 0) {
      std::memset(end(), 0, kReadSlack);
      return true;
    }
  }
  return false;
}

TextModeWriter::TextModeWriter(ByteSink* sink, std::size_t capacity)
    : sink_(sink),
      buf_(std::max(capacity, kMinWriterCapacity)),
      cur_(buf_.get()),
      limit_(buf_.get() + std::max(capacity, kMinWriterCapacity)) {}

void TextModeWriter::drain() {
  const std::size_t used = static_cast<std::size_t>(cur_ - buf_.get());
  drained_ += used;
  if (used > 0 && sink_ != nullptr && !failed_) {
    if (!sink_->write(buf_.get(), used)) failed_ = true;
  }
  cur_ = buf_.get();
}

bool TextModeWriter::flush() {
  drain();
  return !failed_;
}

void TextModeWriter::write(const char* data, std::size_t n) {
  const char* end = data + n;
  while (data < end) {
    const char* lf = static_cast<const char*>(std::memchr(data, '\n', static_cast<std::size_t>(end - data)));
    const char* stop = lf ? lf : end;
    while (data < stop) {
      if (cur_ == limit_) drain();
      std::size_t run = static_cast<std::size_t>(stop - data);
      const std::size_t room = static_cast<std::size_t>(limit_ - cur_);
      if (run > room) run = room;
      std::memcpy(cur_, data, run);
      cur_ += run;
      data += run;
    }
    if (lf) {
      put_line_end();
      data = lf + 1;
    }
  }
}

}  // namespace detag
