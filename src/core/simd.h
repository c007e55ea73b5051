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

#if DETAG_KERNELS_FROM_ENV
#include <cstdlib>
#include <cstring>
#endif

namespace detag {

// The instruction sets the loop is built for, as tag types: Baseline is
// the build's own (SSE2 or the plain code), Avx2 the run-time choice.
struct Baseline {};
#if DETAG_AVX2
struct Avx2 {};
#endif

// Which build of the vector code a conversion asks for: the fastest this
// processor has, or the build's baseline, so that tests can hold both to
// the same bytes on one machine. The result never depends on it.
enum class VectorBuild { kBest, kBaseline };

// The build that runs. A conversion chooses it once, at its start, with
// choose_kernels(), and passes it down: the reader and the loop never ask
// the processor themselves.
enum class Kernels { kBaseline, kAvx2 };

// The one place the processor is asked (once per process): AVX2 where the
// processor and its operating system run the Avx2 build.
inline Kernels choose_kernels(VectorBuild build) {
#if DETAG_AVX2
  static const bool has_avx2 =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
#if DETAG_KERNELS_FROM_ENV
  // The coverage build only: DETAG_KERNELS=baseline makes every conversion
  // of the process take the baseline, so one machine runs each kernel's code.
  static const bool forced_baseline = [] {
    const char* forced = std::getenv("DETAG_KERNELS");
    return forced != nullptr && std::strcmp(forced, "baseline") == 0;
  }();
  if (forced_baseline) return Kernels::kBaseline;
#endif
  if (build == VectorBuild::kBest && has_avx2) return Kernels::kAvx2;
#endif
  (void)build;
  return Kernels::kBaseline;
}

// Index of the lowest set bit; mask must not be 0.
inline unsigned lowest(unsigned mask) { return static_cast<unsigned>(__builtin_ctz(mask)); }

}  // namespace detag

#endif
