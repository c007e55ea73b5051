#include "tag_reader.h"

#include <cstring>

#include "kernels_baseline.h"
#include "simd.h"

namespace detag {

namespace {

// A tag still open after this many bytes is likely a long one (an inline
// image, a long attribute value); the rest of the block is then searched
// with the library's scans instead of testing every 16 bytes.
constexpr std::size_t kShortScan = 64;
// Those scans, one per byte looked for, only repay their set-up when this
// much of the block is left.
constexpr std::size_t kLongScanMin = 256;

}  // namespace

void TagReader::gettag(HeldTag& htag) {
  if (const std::size_t n = read_short<Baseline>(htag, in_.p - 1, in_.end)) {
    in_.p += n - 1;
    return;
  }
  htag.clear();
  htag.append("<", 1);
  for (;;) {
    if (in_.p == in_.end && !in_.next_block()) return;
    const std::size_t n = in_.left();
    const std::size_t k = scan(htag, in_.p, n);
    if (k == n) {
      in_.p = in_.end;
      continue;
    }
    const bool closed = in_.p[k] == '>';
    in_.p += k + 1;
    if (closed) {
      htag.append_gt();
    } else {
      skip_to_gt();  // a NUL: the tag ends here as far as anyone sees
    }
    return;
  }
}

// Copies p[0..n) into htag up to the first '>' or NUL and returns where
// that byte stands (n if neither occurs), noting the first '/' and any LF.
// The stopping byte is not added.
std::size_t TagReader::scan(HeldTag& htag, const unsigned char* p, std::size_t n) {
  // What may not fit in memory takes the path that appends in pieces.
  if (!htag.fits(n + 1)) return scan_long(htag, p, 0, n);
  const std::size_t first = n > kLongScanMin ? kShortScan : n;
  const std::size_t i = scan_bytes(htag, p, 0, first);
  if (i < first || first == n) {
    htag.grow(i);
    return i;
  }
  return scan_long(htag, p, first, n);
}

// The scan of p[i..n) one vector, then one byte, at a time, storing as it
// goes (the stopping byte too); htag must have room for n + 1 bytes.
// Returns where it stopped; htag.size is not moved.
std::size_t TagReader::scan_bytes(HeldTag& htag, const unsigned char* p, std::size_t i, std::size_t n) {
  char* out = htag.room();
#if DETAG_SSE2
  for (; i + 16 <= n; i += 16) {
    const Scan16 m = scan16(p + i, out + i, Baseline{});
    const unsigned before = m.stop ? (1u << lowest(m.stop)) - 1 : 0xFFFFu;
    const unsigned slash = m.slash & before;
    if (slash && htag.slash == HeldTag::kNone) htag.slash = htag.size + i + lowest(slash);
    if (m.lf & before) htag.has_lf = true;
    if (m.stop) return i + lowest(m.stop);
  }
#endif
  for (; i < n; ++i) {
    const unsigned char c = p[i];
    out[i] = static_cast<char>(c);
    if (c == '>' || c == '\0') break;
    if (c == '/' && htag.slash == HeldTag::kNone) htag.slash = htag.size + i;
    if (c == '\n') htag.has_lf = true;
  }
  return i;
}

// The rest of a long tag, p[i..n), p[0..i) being stored but not counted:
// one library scan per byte looked for, then one append.
std::size_t TagReader::scan_long(HeldTag& htag, const unsigned char* p, std::size_t i, std::size_t n) {
  const unsigned char* from = p + i;
  const std::size_t left = n - i;
  const void* gt = std::memchr(from, '>', left);
  std::size_t len = gt ? static_cast<std::size_t>(static_cast<const unsigned char*>(gt) - from) : left;
  if (const void* nul = std::memchr(from, '\0', len))
    len = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - from);
  if (htag.slash == HeldTag::kNone) {
    if (const void* slash = std::memchr(from, '/', len))
      htag.slash = htag.size + i + static_cast<std::size_t>(static_cast<const unsigned char*>(slash) - from);
  }
  if (!htag.has_lf && std::memchr(from, '\n', len) != nullptr) htag.has_lf = true;
  htag.append(reinterpret_cast<const char*>(p), i + len);
  return i + len;
}

void TagReader::skip_to_gt() {
  for (;;) {
    if (in_.p == in_.end && !in_.next_block()) return;
    unsigned char* gt = static_cast<unsigned char*>(std::memchr(in_.p, '>', in_.left()));
    if (gt != nullptr) {
      in_.p = gt + 1;
      return;
    }
    in_.p = in_.end;
  }
}

}  // namespace detag
