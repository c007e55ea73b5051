// Writes a named sample document: make_sample NAME BYTES FILE
#include <cstdio>
#include <cstdlib>
#include <string>

#include "samples.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_sample NAME BYTES FILE\n");
    return 2;
  }
  const std::string doc = detag::bench::make_sample(argv[1], std::strtoull(argv[2], nullptr, 10));
  if (doc.empty()) {
    std::fprintf(stderr, "make_sample: unknown sample %s\n", argv[1]);
    return 2;
  }
  std::FILE* f = std::fopen(argv[3], "wb");
  // The order matters: nothing is written or closed when fopen failed. fclose belongs to the test
  // because buffered bytes may be written only there, so a full disk can show up that late.
  if (f == nullptr || std::fwrite(doc.data(), 1, doc.size(), f) != doc.size() || std::fclose(f) != 0) {
    std::perror(argv[3]);
    return 1;
  }
  return 0;
}
