// libFuzzer entry: the first byte picks the reader's block size, the rest is
// the document. Any broken property stops the run with the input saved.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "convert_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure = detag::check_convert(data, size);
  if (!failure.empty()) {
    std::fprintf(stderr, "detag property broken: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
