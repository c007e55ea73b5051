// The one forward pass: text bytes are copied, each whitespace run becomes at
// most one blank, and each tag, from '<' to the next '>', is read whole and
// handed to the layout rules and the tag log instead of the text file.
#ifndef DETAG_PUMP_H
#define DETAG_PUMP_H

#include <cstddef>

#include "byte_io.h"
#include "text_mode.h"

namespace detag {

struct ConvertStatus {
  bool read_failed = false;  // the input ended by a read error
  bool text_failed = false;  // a write to the text sink failed
  bool tag_failed = false;   // a write to the tag sink failed
  bool ok() const { return !read_failed && !text_failed && !tag_failed; }
};

// Converts `in` (raw file bytes, DOS text mode applied here) into the text
// file and the tag file bytes, line ends stored as CR LF. A null sink is an
// output that does not exist: its bytes are dropped and the rest of the
// conversion is unchanged. `block` is how many bytes are asked of `in` at a
// time; the result never depends on it. Both sinks have been given all their
// bytes when this returns.
ConvertStatus convert(ByteSource& in, ByteSink* text, ByteSink* tag, std::size_t block = kDefaultBlock);

}  // namespace detag

#endif
