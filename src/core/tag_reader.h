// Reading one tag: from the byte after its '<' up to and including the
// first '>', across as many blocks as it takes.
#ifndef DETAG_TAG_READER_H
#define DETAG_TAG_READER_H

#include <cstddef>
#include <cstdint>

#include "held_tag.h"
#include "kernels_avx2.h"
#include "kernels_baseline.h"
#include "simd.h"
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

  // Most tags are short: one whose '>' stands within HeldTag::kShortStore
  // bytes of its '<' at `lt`, in the block (which ends at `end`, with the
  // reader's kReadSlack NUL bytes after it), with no byte up to 0Ah (NUL,
  // LF and the other control bytes there) is read in one step and is then
  // HeldTag::is_short(). The tag may end the block: the caller tells. Fills
  // htag and returns the tag's length, '<' to '>'; returns 0 for any other,
  // having written over htag's bytes but not changed its size: the caller
  // reads the tag another way (gettag), which starts afresh. Isa is the
  // instruction set of the caller's build (see simd.h).
  template <class Isa>
  static std::size_t read_short(HeldTag& htag, const unsigned char* lt, const unsigned char* end);

 private:
  std::size_t scan(HeldTag& htag, const unsigned char* p, std::size_t n);
  std::size_t scan_bytes(HeldTag& htag, const unsigned char* p, std::size_t i, std::size_t n);
  std::size_t scan_long(HeldTag& htag, const unsigned char* p, std::size_t i, std::size_t n);
  void skip_to_gt();

  BlockCursor& in_;
};

template <class Isa>
DETAG_ALWAYS_INLINE std::size_t TagReader::read_short(HeldTag& htag, const unsigned char* lt,
                                                      const unsigned char* end) {
#if DETAG_SSE2
  static_assert(kReadSlack >= 32, "the first loads may reach past the block's end, into NUL bytes");
  static_assert(HeldTag::kShortStore % 16 == 0 && HeldTag::kShortStore >= 32, "whole 16-byte stores");
  const std::size_t left = static_cast<std::size_t>(end - lt);
  char* out = htag.short_store();
  // The first 32 bytes in one step: most tags end there. Past the block's
  // end are NUL bytes (kReadSlack): a '>' found is in the block, and a tag
  // that runs past the end holds a NUL.
  const First32 first = first32(lt, out, Isa{});
  const std::uint64_t gt = first.gt;
  std::uint64_t slashes = first.slash;
  std::size_t slash = HeldTag::kNone;
  std::size_t k;  // where the '>' stands
  if (gt != 0) {
    const std::uint64_t upto = gt ^ (gt - 1);  // the tag's bytes, '<' to '>'
    if ((first.low & upto) != 0) return 0;
    slashes &= upto;
    if (slashes != 0) slash = static_cast<std::size_t>(__builtin_ctzll(slashes));
    k = static_cast<std::size_t>(__builtin_ctzll(gt));
  } else {
    // Longer tags (links, images, styled elements): 16 bytes at a time.
    if (first.low != 0) return 0;
    if (slashes != 0) slash = static_cast<std::size_t>(__builtin_ctzll(slashes));
    for (k = 32;; k += 16) {
      if (k >= left || k >= HeldTag::kShortStore) return 0;  // no further than the NUL bytes past the end
      const Next16 next = next16(lt + k, out + k, Isa{});
      const unsigned stop = next.gt;
      const unsigned upto = stop != 0 ? (stop ^ (stop - 1)) : 0xFFFFu;
      if ((next.low & upto) != 0) return 0;
      const unsigned slashes16 = next.slash & upto;
      if (slash == HeldTag::kNone && slashes16 != 0) slash = k + lowest(slashes16);
      if (stop != 0) {
        k += lowest(stop);
        break;
      }
    }
  }
  if (k + 1 > htag.head()) return 0;
  htag.take_short(k + 1, slash);
  return k + 1;
#else
  (void)htag;
  (void)lt;
  (void)end;
  return 0;
#endif
}

}  // namespace detag

#endif
