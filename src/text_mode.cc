#include "text_mode.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "simd.h"

namespace detag {

namespace {

// Moves in[0..) down to out up to the next CR, dropping it; returns the
// new ends of both.
inline void drop_one_cr(unsigned char*& out, unsigned char*& in, const unsigned char* end) {
  unsigned char* next = static_cast<unsigned char*>(std::memchr(in, '\r', static_cast<std::size_t>(end - in)));
  unsigned char* stop = next ? next : const_cast<unsigned char*>(end);
  const std::size_t run = static_cast<std::size_t>(stop - in);
  std::memmove(out, in, run);
  out += run;
  in = stop + (next ? 1 : 0);
}

#if DETAG_SSE2
// The vector steps below store whole vectors at out: safe only once the
// bytes written trail the bytes read by 32. Each drops the CRs of in[0..)
// while 32 bytes are left, and leaves the rest.
void drop_crs(unsigned char*& out_ref, unsigned char*& in_ref, const unsigned char* end, Baseline) {
  // (Locals: through the references, every byte stored would make the
  // compiler load the pointers again.)
  unsigned char* out = out_ref;
  unsigned char* in = in_ref;
  while (end - in >= 32) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
    const unsigned crs = mask_of(v0, '\r') | (mask_of(v1, '\r') << 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), v1);
    if (crs == 0) {
      in += 32;
      out += 32;
    } else {
      const unsigned k = lowest(crs);
      out += k;
      in += k + 1;
    }
  }
  out_ref = out;
  in_ref = in;
}
#endif

#if DETAG_AVX2
DETAG_TARGET_AVX2 void drop_crs(unsigned char*& out_ref, unsigned char*& in_ref, const unsigned char* end, Avx2) {
  unsigned char* out = out_ref;
  unsigned char* in = in_ref;
  const __m256i cr = _mm256_set1_epi8('\r');
  while (end - in >= 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
    const auto crs = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, cr)));
    if (crs == 0) {
      in += 32;
      out += 32;
    } else {
      const unsigned k = static_cast<unsigned>(__builtin_ctz(crs));
      out += k;
      in += k + 1;
    }
  }
  out_ref = out;
  in_ref = in;
}
#endif

// Removes every CR from buf[0..n) in place and returns the new length.
std::size_t drop_cr(unsigned char* buf, std::size_t n, bool avx2) {
  unsigned char* cr = static_cast<unsigned char*>(std::memchr(buf, '\r', n));
  if (cr == nullptr) return n;
  unsigned char* out = cr;
  unsigned char* in = cr + 1;
  const unsigned char* end = buf + n;
#if DETAG_SSE2
  // A file with CR LF line ends has a CR every line: a vector step per 32
  // bytes beats a library call per line. The first CRs are dropped by the
  // library, until the writes trail the reads far enough.
  while (in < end && in - out < 32) drop_one_cr(out, in, end);
#if DETAG_AVX2
  if (avx2) drop_crs(out, in, end, Avx2{});
#endif
  drop_crs(out, in, end, Baseline{});  // after the AVX2 steps it finds under 32 bytes left and does nothing
#endif
  (void)avx2;
  while (in < end) drop_one_cr(out, in, end);
  return static_cast<std::size_t>(out - buf);
}

constexpr std::size_t kPage = 4096;

}  // namespace

PageBuffer::PageBuffer(std::size_t n)
    : p_(static_cast<char*>(std::aligned_alloc(kPage, (n + kPage - 1) / kPage * kPage))) {
  if (p_ == nullptr) throw std::bad_alloc();
}

void PageBuffer::Free::operator()(char* p) const { std::free(p); }

TextModeReader::TextModeReader(ByteSource& source, std::size_t block, VectorBuild vectors)
    : source_(source),
      buf_((block == 0 ? 1 : block) + kReadSlack),
      block_(block == 0 ? 1 : block),
      avx2_(vectors == VectorBuild::kBest && cpu_has_avx2()) {}

bool TextModeReader::refill() {
  len_ = 0;
  while (!done_) {
    long got = source_.read(buf_.get(), block_);
    if (got <= 0) {
      failed_ = got < 0;
      done_ = true;
      return false;
    }
    std::size_t n = static_cast<std::size_t>(got);
    if (void* eof = std::memchr(begin(), 0x1A, n)) {
      n = static_cast<std::size_t>(static_cast<unsigned char*>(eof) - begin());
      done_ = true;  // nothing at or after the 1Ah is ever delivered
      ended_by_1a_ = true;
    }
    len_ = drop_cr(begin(), n, avx2_);
    if (len_ > 0) {
      std::memset(end(), 0, kReadSlack);
      return true;
    }
  }
  return false;
}

TextModeWriter::TextModeWriter(ByteSink* sink, std::size_t capacity)
    : sink_(sink),
      buf_(capacity < 64 ? 64 : capacity),
      cur_(buf_.get()),
      limit_(buf_.get() + (capacity < 64 ? 64 : capacity)) {}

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
