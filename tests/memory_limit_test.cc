// detag under an address-space limit, as clusters and shared hosts set one:
// a large file, which is converted in chunks by several threads where
// memory allows, must give the one pass's bytes at every limit the one pass
// itself can work in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "convert_file.h"
#include "detag/detag.h"
#include "parallel_pass.h"
#include "test_support.h"

namespace detag {
namespace {

using testing::Slurp;

class MemoryLimit : public testing::ScratchDirTest {
 protected:
  MemoryLimit() : ScratchDirTest("memory-limit") {}
};

// A page mix of realistic shape, large enough for the chunks.
std::string Pages() {
  std::string doc;
  for (int i = 0; doc.size() < kParallelFrom + kParallelFrom / 2; ++i) {
    doc += "<H2>Section " + std::to_string(i) + "</H2>\r\n<P>Some text of a page, <B>bold</B> and <A HREF=\"p" +
           std::to_string(i % 97) + ".htm\">a link</A>.\r\n<UL><LI>one<LI>two</UL><DL><DT>term<DD>its meaning</DL>" +
           (i % 50 == 0 ? "<HR>" : "") + "\r\n";
  }
  return doc;
}

TEST_F(MemoryLimit, ChunkedConversionNeverLosesTextUnderAnAddressSpaceLimit) {
  if (testing::kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory needs more address space than any limit";
  if (usable_processors() < 2) GTEST_SKIP() << "one processor: the chunks are never used";
  const std::string doc = Pages();
  const testing::Output want = testing::Convert(doc);
  Write("x.html", doc);
  // From plenty (every worker and its chunks) down to about what the one
  // pass alone needs, where the chunks cannot all be had.
  const auto run = [&](const std::string& kib, const char* prefix) {
    Write("x.txt", "left from before");
    Write("x_tag.txt", "left from before");
    const std::string cmd = "cd '" + dir_.string() + "' && ulimit -v " + kib + " && echo x.html | " + prefix +
                            "'" DETAG_BINARY "' >out 2>&1";
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
  };
  for (const char* kib : {"1000000", "500000", "300000", "100000", "40000", "20000"}) {
    // The one pass alone, on one processor, is the measure: a limit it
    // cannot work in says nothing about the chunks.
    if (!run(kib, "taskset -c 0 ")) {
      std::printf("the one pass alone fails under %s KiB here: limit left out\n", kib);
      continue;
    }
    for (int i = 0; i < 4; ++i) {
      const bool ok = run(kib, "");
      const std::string how = std::string("limit ") + kib + " KiB, run " + std::to_string(i) + ": " +
                              Slurp(dir_ / "out").substr(0, 400);
      ASSERT_TRUE(ok) << how;
      ASSERT_TRUE(Slurp(dir_ / "x.txt") == want.text) << "text differs; " << how;
      ASSERT_TRUE(Slurp(dir_ / "x_tag.txt") == want.tags) << "tags differ; " << how;
    }
  }
}

// Each worker takes its buffers before the first byte is converted, so a
// worker count without a bound would take memory by the worker: any count
// asked of the library gets at most the workers 0 gets, and the chunked
// conversion of a large file stays within the 32 MiB the manual promises.
// Measured in a child, under an address-space limit that keeps a fault
// here from taking the machine's memory.
TEST_F(MemoryLimit, AnyWorkerCountKeepsALargeFileWithinItsMemory) {
  if (testing::kSanitized) GTEST_SKIP() << "a sanitizer's allocator keeps what is freed, and its shadow counts";
  std::string doc = Pages();
  while (doc.size() < 6 * 1024 * 1024) doc += doc.substr(0, 1 << 20);
  Write("big.htm", doc);
  const testing::Output want = testing::Convert(doc);
  const std::string in = (dir_ / "big.htm").string();
  for (unsigned workers : {0u, 16u, 17u, 10000u, ~0u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const rlimit limit{rlim_t{2} << 30, rlim_t{2} << 30};
      testing::PeakGrowth peak;
      if (setrlimit(RLIMIT_AS, &limit) != 0 || !peak.Start()) _exit(100);
      if (detag_convert_file(in.c_str(), nullptr, nullptr, workers) != DETAG_OK) _exit(101);
      // In MiB, rounded up.
      _exit(static_cast<int>(std::min<long long>(99, (peak.Bytes() + (1 << 20) - 1) >> 20)));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    if (code == 100) GTEST_SKIP() << "no limit, or no peak of the resident size, to measure by";
    ASSERT_NE(code, 101) << "the conversion failed";
    EXPECT_LE(code, 32) << "MiB at the peak";
    EXPECT_TRUE(Slurp(dir_ / "big.txt") == want.text);
    EXPECT_TRUE(Slurp(dir_ / "big_tag.txt") == want.tags);
  }
}

}  // namespace
}  // namespace detag
