// Reading one tag: from the byte after its '<' up to and including the
// first '>', across as many blocks as it takes.
#ifndef DETAG_TAG_READER_H
#define DETAG_TAG_READER_H

#include <cstddef>

#include "held_tag.h"
#include "text_mode.h"

namespace detag {

class TagReader {
 public:
  explicit TagReader(BlockCursor& in) : in_(in) {}

  // Fills htag with the tag whose '<' the cursor has just passed, and
  // leaves the cursor after its '>'. A NUL ends the tag as held, but the
  // input is still consumed up to the '>'; at the end of the input the tag
  // is '<' and what was read, without a '>'.
  void gettag(HeldTag& htag);

 private:
  bool read_short_tag(HeldTag& htag);
  std::size_t scan(HeldTag& htag, const unsigned char* p, std::size_t n);
  std::size_t scan_bytes(HeldTag& htag, const unsigned char* p, std::size_t i, std::size_t n);
  std::size_t scan_long(HeldTag& htag, const unsigned char* p, std::size_t i, std::size_t n);
  void skip_to_gt();

  BlockCursor& in_;
};

}  // namespace detag

#endif
