// The tag file: every tag on a line of its own, in document order, except
// that a tag containing '/' joins the tag before it on one line when that tag
// ends with the text after the slash ('<B></B>'). A tag without '/' waits
// for the next tag to decide, so the document's last tag is written only if
// it has a '/'.
#ifndef DETAG_TAG_LOG_H
#define DETAG_TAG_LOG_H

#include <cstdint>
#include <cstring>

#include "held_tag.h"
#include "simd.h"
#include "text_mode.h"

namespace detag {

// One step per tag, run after the tag is read and before it becomes the
// previous tag. `printed` is 1 when lasttag has been written already; the
// step returns what it is for htag. Writes only to tagout.
//
// `printed` may also be PassState::kUnknown, for a pass that starts in the
// middle of a document; then `pending` must be given. The first step that
// would write lasttag only if `printed` were 0 writes it to `pending`
// instead and stores tagout's position in `*pending_mark`; `printed` is
// known from that step on.
inline int log_tag(const HeldTag& htag, const HeldTag& lasttag, int printed, TextModeWriter& tagout,
                   TextModeWriter* pending = nullptr, std::uint64_t* pending_mark = nullptr);

// Every case log_tag does not settle in line. `printed` goes in and comes
// back by value, so that a caller's copy need not live in memory.
int log_tag_rest(const HeldTag& htag, const HeldTag& lasttag, int printed, TextModeWriter& tagout,
                 TextModeWriter* pending, std::uint64_t* pending_mark);

namespace tag_log_detail {

// A short tag (HeldTag::is_short) at o, which has room for kShortStore
// bytes, from `bytes`, readable for at least 32 bytes and for the tag's
// size rounded up to 16 (as padded()).
DETAG_ALWAYS_INLINE char* put_short(char* o, const HeldTag& tag, const void* bytes) {
  static_assert(HeldTag::kShortStore % 16 == 0 && HeldTag::kShortStore >= 32, "whole 16-byte moves");
  // The first 32 bytes in one move, whatever the size: most tags end
  // there, and a loop on the size would guess wrong at every other tag.
  const char* from = static_cast<const char*>(bytes);
  std::memcpy(o, from, 32);
  for (std::size_t k = 32; k < tag.size; k += 16) std::memcpy(o + k, from + k, 16);
  return o + tag.size;
}
DETAG_ALWAYS_INLINE char* put_short(char* o, const HeldTag& tag) { return put_short(o, tag, tag.padded()); }
inline char* put_line_end(char* o) {
  o[0] = '\r';
  o[1] = '\n';
  return o + 2;
}

}  // namespace tag_log_detail

// The usual steps in line, for two short tags (HeldTag::is_short) and
// `printed` known: a tag without '/', and a closed tag, whose tail (after
// its first '/') ends in its '>' and so can only stand at lasttag's end.
// False, having done nothing, for a tag cut short; a caller that knows htag
// ends in its '>' says so with `closed`. `h_bytes`, when given, are htag's
// input bytes, readable as put_short reads them, where htag is read
// instead of from the copy just stored (see compare_stored).
DETAG_ALWAYS_INLINE bool log_short_tags(const HeldTag& htag, const HeldTag& lasttag, int& printed,
                                        TextModeWriter& tagout, bool closed = false,
                                        const unsigned char* h_bytes = nullptr) {
  using namespace tag_log_detail;
  if (htag.slash == HeldTag::kNone) {
    if (printed == 0 && lasttag.size > 0) {
      char* o = tagout.reserve(HeldTag::kShortStore + 2);
      tagout.commit(put_line_end(put_short(o, lasttag)));
    }
    printed = 0;
    return true;
  }
  const char* h = h_bytes != nullptr ? reinterpret_cast<const char*>(h_bytes) : htag.data();
  const std::size_t from = htag.slash + 1;
  const std::size_t n = htag.size - from;
  if (!closed && htag.data()[htag.size - 1] != '>') return false;  // cut short: its tail may stand anywhere
  bool pair;
  if (n <= HeldTag::kWordBytes) {
    const std::uint64_t mask = ~std::uint64_t{0} >> (64 - 8 * n);
    pair = lasttag.size >= n && ((lasttag.word(lasttag.size - n) ^ load_le64(h + from)) & mask) == 0;
  } else {
    pair = lasttag.size >= n && std::memcmp(lasttag.data() + lasttag.size - n, h + from, n) == 0;
  }
  char* o = tagout.reserve(2 * HeldTag::kShortStore + 4);
  if (pair) {
    o = put_short(o, lasttag);  // the pair on one line
  } else if (printed == 0) {
    o = put_line_end(put_short(o, lasttag));
  }
  tagout.commit(put_line_end(put_short(o, htag, h)));
  printed = 1;
  return true;
}

inline int log_tag(const HeldTag& htag, const HeldTag& lasttag, int printed, TextModeWriter& tagout,
                   TextModeWriter* pending, std::uint64_t* pending_mark) {
  if (printed >= 0 && htag.is_short() && lasttag.is_short() && log_short_tags(htag, lasttag, printed, tagout))
    return printed;
  return log_tag_rest(htag, lasttag, printed, tagout, pending, pending_mark);
}

}  // namespace detag

#endif
