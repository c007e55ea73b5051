// The vector kernels: each AVX2 kernel gives exactly what its baseline twin
// gives, for every byte value at every place of its window, and the
// baseline's tag kernels mark exactly the bytes they look for.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernels_avx2.h"
#include "kernels_baseline.h"

namespace detag {
namespace {

#if DETAG_AVX2

bool HasAvx2() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
}

// Windows of 64 bytes: each byte value at each place among bytes that stop
// nothing, then random ones, with the bytes the kernels look for made common.
std::vector<std::string> Windows() {
  std::vector<std::string> windows;
  for (int place = 0; place < 64; ++place) {
    for (int value = 0; value < 256; ++value) {
      std::string w(64, 'a');
      w[place] = static_cast<char>(value);
      windows.push_back(w);
    }
  }
  std::mt19937 random(25);
  const char common[] = "<>/\r\n\t\v\f \x01\x08\x0A\x0B\x0D\x0E\x1F\x20\x21\x7F\x80\xFF";
  for (int k = 0; k < 2000; ++k) {
    std::string w(64, '\0');
    for (char& c : w) {
      c = random() % 2 ? common[random() % (sizeof common - 1)] : static_cast<char>(random() % 256);
    }
    windows.push_back(w);
  }
  return windows;
}

TEST(Avx2Kernels, ConstantVectorsHoldTheirByteInEveryLane) {
  // The compares' constants, as the kernels take them from memory.
  const std::pair<const Bytes32*, unsigned char> constants[] = {
      {&kTextBytes.nine, 0x09}, {&kTextBytes.four, 4}, {&kTextBytes.blank, ' '}, {&kTextBytes.lt, '<'},
      {&kTagBytes.gt, '>'},     {&kTagBytes.slash, '/'}, {&kTagBytes.lf, '\n'},
  };
  for (const auto& [bytes, c] : constants) {
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes->b), 32), std::string(32, static_cast<char>(c)));
  }
  // And the function that builds them, at run time, for every byte.
  for (int c = 0; c < 256; ++c) {
    volatile unsigned char byte = static_cast<unsigned char>(c);
    const Bytes32 b = bytes32(byte);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.b), 32), std::string(32, static_cast<char>(c))) << c;
  }
}

TEST(Avx2Kernels, GiveWhatTheirBaselineTwinsGive) {
  if (!HasAvx2()) GTEST_SKIP() << "no AVX2 here";
  for (const std::string& w : Windows()) {
    const auto* p = reinterpret_cast<const unsigned char*>(w.data());
    const Classes base = classify(p, Baseline{});
    const Classes avx2 = classify(p, Avx2{});
    ASSERT_EQ(avx2.stop, base.stop) << testing::PrintToString(w);
    ASSERT_EQ(avx2.ws, base.ws) << testing::PrintToString(w);
#if DETAG_SSE2
    char out_base[32];
    char out_avx2[32];
    const First32 fb = first32(p, out_base, Baseline{});
    const First32 fa = first32(p, out_avx2, Avx2{});
    ASSERT_EQ(fa.gt, fb.gt) << testing::PrintToString(w);
    ASSERT_EQ(fa.slash, fb.slash) << testing::PrintToString(w);
    ASSERT_EQ(fa.low, fb.low) << testing::PrintToString(w);
    ASSERT_EQ(std::memcmp(out_avx2, p, 32), 0);
    ASSERT_EQ(std::memcmp(out_base, p, 32), 0);
    for (unsigned at : {0u, 16u, 48u}) {
      const Next16 nb = next16(p + at, out_base, Baseline{});
      const Next16 na = next16(p + at, out_avx2, Avx2{});
      ASSERT_EQ(na.gt, nb.gt) << testing::PrintToString(w) << " at " << at;
      ASSERT_EQ(na.slash, nb.slash) << testing::PrintToString(w) << " at " << at;
      ASSERT_EQ(na.low, nb.low) << testing::PrintToString(w) << " at " << at;
      ASSERT_EQ(std::memcmp(out_avx2, p + at, 16), 0);
    }

    // Dropping CRs into a buffer of their own, the bytes each leaves then
    // taken one by one as the caller takes them, up to a 1Ah: the same
    // bytes kept. (The two may leave different bytes: the AVX2 steps go 32
    // bytes at a time whatever they hold, the baseline's stop after each
    // CR.) Each stops within the 32 bytes before a 1Ah or the end.
    unsigned char kept_base[64 + 32];
    unsigned char kept_avx2[64 + 32];
    unsigned char* ob = kept_base;
    unsigned char* oa = kept_avx2;
    const unsigned char* ib = p;
    const unsigned char* ia = p;
    drop_crs(ob, ib, p + 64, Baseline{});
    drop_crs(oa, ia, p + 64, Avx2{});
    const auto* sub = static_cast<const unsigned char*>(std::memchr(p, 0x1A, 64));
    const unsigned char* stop = sub != nullptr ? sub : p + 64;
    ASSERT_TRUE(ia <= stop && stop - ia < 32) << testing::PrintToString(w);
    ASSERT_TRUE(ib <= stop && stop - ib < 32) << testing::PrintToString(w);
    for (; ib < stop; ++ib)
      if (*ib != '\r') *ob++ = *ib;
    for (; ia < stop; ++ia)
      if (*ia != '\r') *oa++ = *ia;
    ASSERT_EQ(oa - kept_avx2, ob - kept_base) << testing::PrintToString(w);
    ASSERT_EQ(std::memcmp(kept_avx2, kept_base, static_cast<std::size_t>(ob - kept_base)), 0);
#endif
  }
}

#endif  // DETAG_AVX2

#if DETAG_SSE2
// The tag kernels of the baseline against the bytes themselves: no twin
// checks scan16(), which only the baseline has, and the twins would agree
// on a mask both got wrong.
TEST(BaselineKernels, TagMasksMarkExactlyTheirBytes) {
  for (int place = 0; place < 16; ++place) {
    for (int value = 0; value < 256; ++value) {
      unsigned char bytes[16];
      std::memset(bytes, 'a', sizeof bytes);
      bytes[place] = static_cast<unsigned char>(value);
      bytes[(place + 7) % 16] = '/';
      const auto bit = [&](bool set, int at) { return set ? 1u << at : 0u; };
      unsigned gt = 0, slash = 0, low = 0, nul = 0, lf = 0;
      for (int i = 0; i < 16; ++i) {
        gt |= bit(bytes[i] == '>', i);
        slash |= bit(bytes[i] == '/', i);
        low |= bit(bytes[i] <= 0x0A, i);
        nul |= bit(bytes[i] == 0, i);
        lf |= bit(bytes[i] == '\n', i);
      }
      char out[16];
      const Next16 next = next16(bytes, out, Baseline{});
      EXPECT_EQ(next.gt, gt) << place << " " << value;
      EXPECT_EQ(next.slash, slash) << place << " " << value;
      EXPECT_EQ(next.low, low) << place << " " << value;
      EXPECT_EQ(std::memcmp(out, bytes, 16), 0);
      std::memset(out, 0, sizeof out);
      const Scan16 scan = scan16(bytes, out, Baseline{});
      EXPECT_EQ(scan.stop, gt | nul) << place << " " << value;
      EXPECT_EQ(scan.slash, slash) << place << " " << value;
      EXPECT_EQ(scan.lf, lf) << place << " " << value;
      EXPECT_EQ(std::memcmp(out, bytes, 16), 0);
    }
  }
}
#endif

}  // namespace
}  // namespace detag
