// The vector kernels of the baseline build: SSE2 where the target has it,
// else plain code that gives the same results. Each has its AVX2 twin in
// kernels_avx2.h, taken by overload on the instruction-set tag.
#ifndef DETAG_KERNELS_BASELINE_H
#define DETAG_KERNELS_BASELINE_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "simd.h"

namespace detag {

// --- Text: the class bits of the text loop's windows ---

// How many bytes classify() looks at.
constexpr unsigned kClassifyBytes = 64;

struct Classes {
  std::uint64_t stop;  // '<', and whitespace other than the blank: the text loop always stops there
  std::uint64_t ws;    // whitespace: exactly 09h-0Dh and 20h
};

// Classifies p[0..64); the caller ignores the bits past its bytes.
inline Classes classify(const unsigned char* p, Baseline) {
  Classes c{0, 0};
#if DETAG_SSE2
  const __m128i nine = _mm_set1_epi8(0x09);
  const __m128i four = _mm_set1_epi8(4);
  const __m128i blank = _mm_set1_epi8(' ');
  const __m128i lt = _mm_set1_epi8('<');
  for (unsigned k = 0; k < kClassifyBytes; k += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
    const __m128i d = _mm_sub_epi8(v, nine);  // 09h-0Dh become 0-4
    const __m128i ctl = _mm_cmpeq_epi8(_mm_min_epu8(d, four), d);
    const __m128i ws = _mm_or_si128(ctl, _mm_cmpeq_epi8(v, blank));
    const __m128i stop = _mm_or_si128(ctl, _mm_cmpeq_epi8(v, lt));
    c.stop |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(stop))} << k;
    c.ws |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(ws))} << k;
  }
#else
  for (unsigned k = 0; k < kClassifyBytes; ++k) {
    const unsigned char b = p[k];
    const std::uint64_t bit = std::uint64_t{1} << k;
    const bool ctl = b >= 0x09 && b <= 0x0D;
    if (b == '<' || ctl) c.stop |= bit;
    if (b == ' ' || ctl) c.ws |= bit;
  }
#endif
  return c;
}

// Moves a window's 64 bytes from p to out, for a run of text of at most
// that many: one fixed move and no loop on the run's length.
inline void move_window(char* out, const unsigned char* p, Baseline) { std::memcpy(out, p, kClassifyBytes); }

// --- Tags: the first bytes of a short tag ---

// The first 32 bytes of a tag, stored at `out` whole, as bit masks: where
// they hold '>', '/', and a byte up to 0Ah (NUL, LF and the other control
// bytes there, which the general read copes with).
struct First32 {
  std::uint64_t gt, slash, low;
};

#if DETAG_SSE2
// Bit i set where byte i of v equals c.
inline unsigned mask_of(__m128i v, char c) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
}
// Bit i set where byte i of the 32 bytes a, b equals c.
inline std::uint64_t mask32(__m128i a, __m128i b, char c) {
  return std::uint64_t{mask_of(a, c) | (mask_of(b, c) << 16)};
}
// Bit i set where byte i of v is at most 0Ah.
inline unsigned low_of(__m128i v) {
  const __m128i lf = _mm_set1_epi8('\n');
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, lf), v)));
}
// Only vector builds read tags this way: the plain build reads every tag
// through the general read.
inline First32 first32(const unsigned char* lt, char* out, Baseline) {
  const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lt));
  const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lt + 16));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), v1);
  return {mask32(v0, v1, '>'), mask32(v0, v1, '/'), low_of(v0) | (std::uint64_t{low_of(v1)} << 16)};
}
#endif

// --- Tags: 16 bytes at a time past the first 32 ---

#if DETAG_SSE2
// The next 16 bytes of a short tag, stored at `out` whole, as first32()
// gives the first 32. Built into each caller: the AVX2 build's twin is
// this code with the AVX2 build's encoding.
struct Next16 {
  unsigned gt, slash, low;
};
DETAG_ALWAYS_INLINE Next16 next16(const unsigned char* p, char* out, Baseline) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
  return {mask_of(v, '>'), mask_of(v, '/'), low_of(v)};
}

// 16 bytes of a tag read the general way, stored at `out` whole, as bit
// masks: where they hold a byte the read stops at ('>' or NUL), '/', and
// LF. Only the general read, which the baseline build alone runs, needs it.
struct Scan16 {
  unsigned stop, slash, lf;
};
inline Scan16 scan16(const unsigned char* p, char* out, Baseline) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
  return {mask_of(v, '>') | mask_of(v, '\0'), mask_of(v, '/'), mask_of(v, '\n')};
}
#endif

// --- Input: dropping CRs ---

#if DETAG_SSE2
// Drops the CRs of in[0..end) while 32 bytes are left, moving the bytes
// kept to out, and leaves the rest; out and in are moved on. It stops
// before 32 bytes that hold a 1Ah, where the input ends: the caller
// finds it. It stores whole vectors at out: safe in place only once the
// bytes written trail the bytes read by 32.
inline void drop_crs(unsigned char*& out_ref, const unsigned char*& in_ref, const unsigned char* end, Baseline) {
  // (Locals: through the references, every byte stored would make the
  // compiler load the pointers again.)
  unsigned char* out = out_ref;
  const unsigned char* in = in_ref;
  while (end - in >= 32) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
    if ((mask_of(v0, '\x1A') | mask_of(v1, '\x1A')) != 0) break;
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

}  // namespace detag

#endif
