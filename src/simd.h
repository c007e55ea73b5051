// The one switch between the vector code and the plain code. Every vector
// path has a plain twin that gives the same bytes; building with
// DETAG_NO_SIMD defined (or for a target without SSE2) takes the twins, so
// the plain path can be tested on any machine.
#ifndef DETAG_SIMD_H
#define DETAG_SIMD_H

#if defined(__SSE2__) && !defined(DETAG_NO_SIMD)
#define DETAG_SSE2 1
#include <emmintrin.h>
#else
#define DETAG_SSE2 0
#endif

// On x86-64 the hot loop is built a second time for AVX2 (with BMI1/2 for
// the bit work) and picked at run time, so the program still runs on any
// x86-64 processor. Only functions marked DETAG_TARGET_AVX2 may hold AVX2
// code, and only code built for that target may call them.
#if DETAG_SSE2 && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define DETAG_AVX2 1
#include <immintrin.h>
#define DETAG_TARGET_AVX2 __attribute__((target("avx2,bmi,bmi2")))
#else
#define DETAG_AVX2 0
#endif

// For a function whose body must be built into each caller, with the
// caller's instruction set: the shared body of the loop's two builds.
#define DETAG_ALWAYS_INLINE inline __attribute__((always_inline))

namespace detag {

// The instruction sets the loop is built for, as tag types: Baseline is
// the build's own (SSE2 or the plain code), Avx2 the run-time choice.
struct Baseline {};
#if DETAG_AVX2
struct Avx2 {};
#endif

#if DETAG_AVX2
// The constant vectors of the Avx2 build's compares are taken from memory,
// through hide(). Left to itself the compiler builds such constants in
// registers, and as the loop's calls clobber every vector register, it
// builds them again at every tag; an empty asm keeps the address from it.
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
  asm("" : "+r"(p));
  return p;
}
DETAG_TARGET_AVX2 inline __m256i load32(const Bytes32& bytes) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes.b));
}
#endif

// Which build of the vector code runs: the fastest this processor has, or
// the build's baseline, so that tests can hold both to the same bytes on
// one machine. The result never depends on it.
enum class VectorBuild { kBest, kBaseline };

// Whether the processor and its operating system run the Avx2 build.
inline bool cpu_has_avx2() {
#if DETAG_AVX2
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                          __builtin_cpu_supports("bmi2");
  return has;
#else
  return false;
#endif
}

// Index of the lowest set bit; mask must not be 0.
inline unsigned lowest(unsigned mask) { return static_cast<unsigned>(__builtin_ctz(mask)); }

#if DETAG_SSE2
// Bit i set where byte i of v equals c.
inline unsigned mask_of(__m128i v, char c) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
}
#endif

}  // namespace detag

#endif
