// detag under an address-space limit, as clusters and shared hosts set one:
// a large file, which is converted in chunks by several threads where
// memory allows, must give the one pass's bytes at every limit the one pass
// itself can work in.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/wait.h>

#include "convert_file.h"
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

}  // namespace
}  // namespace detag
