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

namespace detag {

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
