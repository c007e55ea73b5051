#include "tag_log.h"

#include <cstdint>
#include <cstring>

namespace detag {

namespace {

void write_tag(TextModeWriter& out, const HeldTag& tag) {
  if (tag.has_lf)
    out.write(tag.data(), tag.size);
  else
    out.write_padded(tag.padded(), tag.size);
}

// Whether lasttag ends with htag's n bytes from `from`. Tails of up to 8
// bytes (nearly all) are one masked word compare.
bool ends_with(const HeldTag& lasttag, const HeldTag& htag, std::size_t from, std::size_t n) {
  if (lasttag.size < n) return false;
  const std::size_t at = lasttag.size - n;
  if (n > HeldTag::kWordBytes) return std::memcmp(lasttag.data() + at, htag.data() + from, n) == 0;
  const std::uint64_t mask = n == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1;
  return ((lasttag.word(at) ^ htag.word(from)) & mask) == 0;
}

// Where the first occurrence of the tail (htag after its first '/') in
// lasttag starts, or HeldTag::kNone. A whole tag holds '>' only as its last
// byte, so a tail ending in '>' can only stand at lasttag's end: a suffix
// test. Any other tail (its tag cut short by a NUL or by the end of input)
// needs a real search; memmem is linear in both lengths, which keeps
// megabyte tags from going quadratic.
std::size_t find_tail(const HeldTag& lasttag, const HeldTag& htag, std::size_t from, std::size_t n) {
  if (n == 0) return 0;
  const char* tail = htag.data() + from;
  if (tail[n - 1] == '>') return ends_with(lasttag, htag, from, n) ? lasttag.size - n : HeldTag::kNone;
  const void* hit = memmem(lasttag.data(), lasttag.size, tail, n);
  if (hit == nullptr) return HeldTag::kNone;
  return static_cast<std::size_t>(static_cast<const char*>(hit) - lasttag.data());
}

}  // namespace

void log_tag(const HeldTag& htag, const HeldTag& lasttag, int& printed, TextModeWriter& tagout) {
  if (htag.slash == HeldTag::kNone) {
    // lasttag, unless empty (before the first tag), starts with '<'.
    if (printed == 0 && lasttag.size > 0) {
      write_tag(tagout, lasttag);
      tagout.put_line_end();
    }
    printed = 0;
    return;
  }
  const std::size_t tail_from = htag.slash + 1;
  const std::size_t tail_size = htag.size - tail_from;
  const std::size_t tail_at = find_tail(lasttag, htag, tail_from, tail_size);
  if (tail_at != HeldTag::kNone) {
    if (lasttag.size - tail_at == tail_size) {  // the tail ends lasttag: a pair
      write_tag(tagout, lasttag);
      write_tag(tagout, htag);
      tagout.put_line_end();
      printed = 1;
    }
    // else: the tail occurs with more after it; nothing is written and
    // `printed` stays as it was.
    return;
  }
  if (printed == 0) {
    write_tag(tagout, lasttag);
    tagout.put_line_end();
  }
  write_tag(tagout, htag);
  tagout.put_line_end();
  printed = 1;
}

}  // namespace detag
