// The properties every conversion has, whatever the input, in one place so
// that the fuzzer and an ordinary test replaying saved inputs check exactly
// the same things.
#ifndef DETAG_CONVERT_CHECK_H
#define DETAG_CONVERT_CHECK_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace detag {

// The reader block size a fuzz input's first byte stands for: mostly tiny
// sizes, so block boundaries fall inside tags, CR LF pairs and whitespace
// runs, and now and then sizes around and above the default block.
std::size_t fuzz_block_size(std::uint8_t selector);

// Converts data[1..size) (data[0] picks the block size) several ways and
// returns what went wrong, or an empty string when every property holds.
std::string check_convert(const std::uint8_t* data, std::size_t size);

}  // namespace detag

#endif
