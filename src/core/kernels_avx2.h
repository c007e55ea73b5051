// The AVX2 twins of the kernels in kernels_baseline.h, for the loop's
// second build (see simd.h): each gives the same results as its twin. Only
// code built for DETAG_TARGET_AVX2 may call them.
#ifndef DETAG_KERNELS_AVX2_H
#define DETAG_KERNELS_AVX2_H

#include <cstdint>

#include "kernels_baseline.h"
#include "simd.h"

#if DETAG_AVX2

namespace detag {

// The constant vectors of the compares are taken from memory, through
// hide(). Left to itself the compiler builds such constants in registers,
// and as the loop's calls clobber every vector register, it builds them
// again at every tag; an empty asm keeps the address from it. The asm is
// volatile so that it runs where it stands, at each window: hoisted out of
// the loop, it leaves the compiler keeping the four vectors on the stack
// across the loop's calls, which made the loop 3% slower than loading them
// afresh.
struct alignas(32) Bytes32 {
  unsigned char b[32];
};
constexpr Bytes32 bytes32(unsigned char c) {
  Bytes32 r{};
  for (unsigned char& x : r.b) x = c;
  return r;
}
template <class T>
DETAG_ALWAYS_INLINE const T* hide(const T* p) {
  asm volatile("" : "+r"(p));
  return p;
}
DETAG_TARGET_AVX2 inline __m256i load32(const Bytes32& bytes) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes.b));
}

// --- Text ---

struct TextBytes {
  Bytes32 nine, four, blank, lt;
};
inline constexpr TextBytes kTextBytes{bytes32(0x09), bytes32(4), bytes32(' '), bytes32('<')};

DETAG_TARGET_AVX2 inline Classes classify(const unsigned char* p, Avx2) {
  Classes c{0, 0};
  const TextBytes* bytes = hide(&kTextBytes);
  const __m256i nine = load32(bytes->nine);
  const __m256i four = load32(bytes->four);
  const __m256i blank = load32(bytes->blank);
  const __m256i lt = load32(bytes->lt);
  for (unsigned k = 0; k < kClassifyBytes; k += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
    const __m256i d = _mm256_sub_epi8(v, nine);  // 09h-0Dh become 0-4
    const __m256i ctl = _mm256_cmpeq_epi8(_mm256_min_epu8(d, four), d);
    const __m256i ws = _mm256_or_si256(ctl, _mm256_cmpeq_epi8(v, blank));
    const __m256i stop = _mm256_or_si256(ctl, _mm256_cmpeq_epi8(v, lt));
    c.stop |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(stop))} << k;
    c.ws |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(ws))} << k;
  }
  return c;
}

// In two 32-byte moves: the library's copy of a fixed 64 bytes is four of
// 16 even in the AVX2 build.
DETAG_TARGET_AVX2 inline void move_window(char* out, const unsigned char* p, Avx2) {
  static_assert(kClassifyBytes == 64, "two moves of 32 bytes");
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), a);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), b);
}

// --- Tags ---

struct TagBytes {
  Bytes32 gt, slash, lf;
};
inline constexpr TagBytes kTagBytes{bytes32('>'), bytes32('/'), bytes32('\n')};

DETAG_TARGET_AVX2 inline First32 first32(const unsigned char* lt, char* out, Avx2) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lt));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
  // (No lambda here: it would not be built for AVX2.)
  const TagBytes* bytes = hide(&kTagBytes);
  const __m256i gt = _mm256_cmpeq_epi8(v, load32(bytes->gt));
  const __m256i slash = _mm256_cmpeq_epi8(v, load32(bytes->slash));
  const __m256i lf = load32(bytes->lf);
  const __m256i low = _mm256_cmpeq_epi8(_mm256_min_epu8(v, lf), v);
  return {static_cast<std::uint32_t>(_mm256_movemask_epi8(gt)), static_cast<std::uint32_t>(_mm256_movemask_epi8(slash)),
          static_cast<std::uint32_t>(_mm256_movemask_epi8(low))};
}

// The 16-byte steps past a short tag's first 32 bytes stay 16 bytes wide,
// as the baseline's: few tags go past 32, and those end within a step or
// two. Built in here, the baseline's SSE2 code takes the AVX2 build's
// encoding, so the loop never switches between the two.
DETAG_TARGET_AVX2 inline Next16 next16(const unsigned char* p, char* out, Avx2) { return next16(p, out, Baseline{}); }

// --- Input ---

// For each pattern of CRs among 8 bytes (bit i: byte i is one), the
// places of the other bytes in order, as a shuffle takes them, and their
// count.
struct CrPacking {
  alignas(16) unsigned char keep[256][8];
  unsigned char kept[256];
};
constexpr CrPacking cr_packing() {
  CrPacking t{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned n = 0;
    for (unsigned i = 0; i < 8; ++i)
      if ((m >> i & 1u) == 0) t.keep[m][n++] = static_cast<unsigned char>(i);
    for (unsigned i = n; i < 8; ++i) t.keep[m][i] = 0x80;  // zero: written, then written over
    t.kept[m] = static_cast<unsigned char>(n);
  }
  return t;
}
inline constexpr CrPacking kCrPacking = cr_packing();

// 32 zero bytes, then 32 of all ones: the 32 bytes at 32 - k select the
// bytes from k on.
struct alignas(64) FromByte {
  unsigned char b[64];
};
constexpr FromByte from_byte() {
  FromByte t{};
  for (unsigned i = 32; i < 64; ++i) t.b[i] = 0xFF;
  return t;
}
inline constexpr FromByte kFromByte = from_byte();

// The bytes of 8 at `half` (0 or 8) of `lane` that are not CRs (`crs`, a
// bit each), stored at out, which moves past them: 8 bytes are written.
DETAG_TARGET_AVX2 DETAG_ALWAYS_INLINE void pack8(unsigned char*& out, __m128i lane, unsigned crs, int half) {
  __m128i keep = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kCrPacking.keep[crs]));
  if (half != 0) keep = _mm_add_epi8(keep, _mm_set1_epi8(8));  // 0x80 + 8 keeps the high bit: still zero
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(lane, keep));
  out += kCrPacking.kept[crs];
}

// 32 bytes a step: a step with one CR or none is one blend and one move;
// one with more packs its four 8-byte quarters by shuffles, however many
// CRs it holds (CR LF text has one every line: stopping at each cost a
// mispredicted branch or two).
// It stops before a step that holds a 1Ah, as its twin. Each store ends at
// or before the end of the bytes it packs, so that in place the writes,
// which trail the reads by at least 32 bytes, never reach bytes not yet
// read. kBlend false leaves the blend out, for a block dropped in place:
// there, on pages of short CR LF lines read from files, detag-batch over
// a tree took about 10% longer with it.
template <bool kBlend = true>
DETAG_TARGET_AVX2 inline void drop_crs(unsigned char*& out_ref, const unsigned char*& in_ref, const unsigned char* end,
                                       Avx2) {
  unsigned char* out = out_ref;
  const unsigned char* in = in_ref;
  const __m256i cr = _mm256_set1_epi8('\r');
  const __m256i sub = _mm256_set1_epi8('\x1A');
  while (end - in >= 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i is_sub = _mm256_cmpeq_epi8(v, sub);
    if (!_mm256_testz_si256(is_sub, is_sub)) break;
    const auto crs = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, cr)));
    if (kBlend && (crs & (crs - 1)) == 0 && end - in > 32) {
      // No CR or one, the usual step of CR LF text: the bytes before the
      // CR as they are, those after it from one byte on (the last from the
      // next step, which writes over it), in one store and no branch on
      // which: a test for "no CR" guessed wrong at every other line.
      const unsigned k = _tzcnt_u32(crs);  // 32 for none: nothing taken from one byte on
      const __m256i after = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 1));
      const __m256i from_k = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kFromByte.b + 32 - k));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_blendv_epi8(v, after, from_k));
      out += 32 - (crs != 0 ? 1 : 0);
      in += 32;
      continue;
    }
    in += 32;
    if (crs == 0) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
      out += 32;
      continue;
    }
    const __m128i low = _mm256_castsi256_si128(v);
    const __m128i high = _mm256_extracti128_si256(v, 1);
    pack8(out, low, crs & 0xFFu, 0);
    pack8(out, low, crs >> 8 & 0xFFu, 8);
    pack8(out, high, crs >> 16 & 0xFFu, 0);
    pack8(out, high, crs >> 24, 8);
  }
  out_ref = out;
  in_ref = in;
}

}  // namespace detag

#endif  // DETAG_AVX2

#endif
