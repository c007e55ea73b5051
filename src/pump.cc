#include "pump.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "layout.h"
#include "pass_state.h"
#include "tag_log.h"

namespace detag {

namespace {

enum : unsigned char { kText = 0, kSpace = 1, kTagOpen = 2 };

// Whitespace is exactly 09h-0Dh and 20h; every other byte but '<' is text,
// NUL and 80h-FFh included.
struct ByteClasses {
  unsigned char of[256];
  constexpr ByteClasses() : of() {
    for (int c = 0x09; c <= 0x0D; ++c) of[c] = kSpace;
    of[0x20] = kSpace;
    of[static_cast<unsigned char>('<')] = kTagOpen;
  }
};
constexpr ByteClasses kClasses;

#if defined(__SSE2__)
inline unsigned mask_of(__m128i v, char c) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
}
inline unsigned lowest(unsigned mask) { return static_cast<unsigned>(__builtin_ctz(mask)); }
#endif

class Pump {
 public:
  Pump(TextModeReader& reader, TextModeWriter& txt, TextModeWriter& tags)
      : reader_(reader), txt_(txt), tags_(tags) {}
  void run();

 private:
  bool next_block(unsigned char*& p, unsigned char*& end);
  unsigned char* copy_text(unsigned char* p, unsigned char* end);
  bool read_short_tag(unsigned char*& p, const unsigned char* end);
  void gettag(unsigned char*& p, unsigned char*& end);
  std::size_t scan_tag(const unsigned char* p, std::size_t n);
  std::size_t scan_long_tag(const unsigned char* p, std::size_t n, std::size_t i);
  void skip_to_gt(unsigned char*& p, unsigned char*& end);
  void tag_hook();
  void layout_trigger();

  TextModeReader& reader_;
  TextModeWriter& txt_;
  TextModeWriter& tags_;
  PassState st_;
};

void Pump::run() {
  unsigned char* p = reader_.begin();
  unsigned char* end = p;
  // The per-character hook can only do work at the first character after a
  // tag: `test` changes only at a tag, and the hook leaves prevtest == test.
  bool after_tag = false;
  for (;;) {
    if (p == end && !next_block(p, end)) break;  // no character: no hook
    if (after_tag) {
      layout_trigger();
      after_tag = false;
    }
    p = copy_text(p, end);
    if (p == end) continue;
    ++p;  // the '<'
    if (!read_short_tag(p, end)) gettag(p, end);
    tag_hook();
    after_tag = true;
  }
}

bool Pump::next_block(unsigned char*& p, unsigned char*& end) {
  const bool more = reader_.refill();
  p = reader_.begin();
  end = reader_.end();
  return more;
}

// The hot loop: text and whitespace up to the next '<' or the block's end,
// 16 bytes at a time. Text bytes are copied, and so is a blank that follows
// a written byte; anything else (a '<', a tab or line end, a second blank)
// ends the copy, and a whitespace run then becomes one blank or nothing in
// one step. Nothing written here is an LF, so it goes raw into the text
// buffer, in pieces small enough that the buffer is only drained when
// nearly full.
unsigned char* Pump::copy_text(unsigned char* p, unsigned char* end) {
  constexpr std::size_t kPiece = 4096;
  int space = st_.space;
  bool at_tag = false;
  while (p < end && !at_tag) {
    const std::size_t n = static_cast<std::size_t>(end - p) < kPiece ? static_cast<std::size_t>(end - p) : kPiece;
    unsigned char* const stop = p + n;
    char* o = txt_.reserve(n + 16);  // 16-byte stores may run past the bytes kept
#if defined(__SSE2__)
    while (stop - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const unsigned lt = mask_of(v, '<');
      const unsigned blank = mask_of(v, ' ');
      const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8(0x09));  // 09h-0Dh become 0-4
      const unsigned ctl =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(4)), d)));
      const unsigned after_ws = (((blank | ctl) << 1) | (space != 0 ? 1u : 0u)) & 0xFFFFu;
      const unsigned special = lt | ctl | (blank & after_ws);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
      if (special == 0) {
        o += 16;
        p += 16;
        space = static_cast<int>((blank >> 15) & 1u);
        continue;
      }
      const unsigned k = lowest(special);
      o += k;
      p += k;
      if (k > 0) space = static_cast<int>((blank >> (k - 1)) & 1u);
      if (*p == '<') {
        at_tag = true;
        break;
      }
      // Whitespace: a blank for the first of a run, nothing for the rest of
      // the run within these 16 bytes.
      if (space == 0) {
        *o++ = ' ';
        space = 1;
      }
      p += lowest(~((blank | ctl) >> k));
    }
#endif
    while (!at_tag && p < stop) {
      const unsigned char c = *p;
      const unsigned char k = kClasses.of[c];
      if (k == kText) {
        *o++ = static_cast<char>(c);
        space = 0;
      } else if (k == kSpace) {
        if (space == 0) {
          *o++ = ' ';
          space = 1;
        }
      } else {
        at_tag = true;
        break;
      }
      ++p;
    }
    txt_.commit(o);
  }
  st_.space = space;
  return p;
}

// Most tags are short and lie whole in the block: read one from the 32 bytes
// starting at its '<' (just consumed, at p[-1]) in one step. Returns false,
// having consumed nothing, when the tag needs gettag: it is longer, runs
// past the block, or holds a NUL.
bool Pump::read_short_tag(unsigned char*& p, const unsigned char* end) {
#if defined(__SSE2__)
  if (end - p < 31) return false;
  const unsigned char* start = p - 1;
  const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(start));
  const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(start + 16));
  const unsigned gt = mask_of(v0, '>') | (mask_of(v1, '>') << 16);
  if (gt == 0) return false;
  const unsigned k = lowest(gt);  // where the '>' stands; at least 1
  const unsigned before = (2u << k) - 1;  // the tag's bytes, '<' to '>'
  if ((mask_of(v0, '\0') | (mask_of(v1, '\0') << 16)) & before) return false;
  HeldTag& htag = *st_.htag;
  htag.clear();
  char* out = htag.room(32);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), v1);
  htag.size = k + 1;
  const unsigned slash = (mask_of(v0, '/') | (mask_of(v1, '/') << 16)) & before;
  htag.slash = slash ? lowest(slash) : HeldTag::kNone;
  htag.has_lf = ((mask_of(v0, '\n') | (mask_of(v1, '\n') << 16)) & before) != 0;
  p += k;
  return true;
#else
  (void)p;
  (void)end;
  return false;
#endif
}

// Reads the rest of a tag whose '<' has been consumed, up to and including
// the first '>', across as many blocks as it takes. At the end of input the
// tag is '<' and what was read, without a '>'.
void Pump::gettag(unsigned char*& p, unsigned char*& end) {
  HeldTag& htag = *st_.htag;
  htag.clear();
  htag.room(1)[0] = '<';
  htag.size = 1;
  for (;;) {
    if (p == end && !next_block(p, end)) return;
    const std::size_t n = static_cast<std::size_t>(end - p);
    const std::size_t k = scan_tag(p, n);
    if (k == n) {
      p = end;
      continue;
    }
    const bool closed = p[k] == '>';
    p += k + 1;
    if (closed) {
      ++htag.size;  // scan_tag stored the '>' already
    } else {
      skip_to_gt(p, end);  // a NUL: the tag ends here as far as anyone sees
    }
    return;
  }
}

// Copies p[0..n) into htag up to the first '>' or NUL and returns where
// that byte stands (n if neither occurs), noting the first '/' and any LF.
// The byte that stopped the scan is stored too, but not counted.
std::size_t Pump::scan_tag(const unsigned char* p, std::size_t n) {
  HeldTag& htag = *st_.htag;
  std::size_t i = 0;
  char* out = htag.room(16);
  std::size_t spare = htag.spare();
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    if (i == 64 && n > 256) return scan_long_tag(p, n, i);
    if (i + 16 > spare) {
      out = htag.room(i + 16);
      spare = htag.spare();
    }
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
    const unsigned stop = mask_of(v, '>') | mask_of(v, '\0');
    const unsigned before = stop ? (1u << lowest(stop)) - 1 : 0xFFFFu;
    const unsigned slash = mask_of(v, '/') & before;
    if (slash && htag.slash == HeldTag::kNone) htag.slash = htag.size + i + lowest(slash);
    if (mask_of(v, '\n') & before) htag.has_lf = true;
    if (stop) {
      htag.size += i + lowest(stop);
      return i + lowest(stop);
    }
  }
#endif
  for (; i < n; ++i) {
    if (i >= spare) {
      out = htag.room(i + 16);
      spare = htag.spare();
    }
    const unsigned char c = p[i];
    out[i] = static_cast<char>(c);
    if (c == '>' || c == '\0') break;
    if (c == '/' && htag.slash == HeldTag::kNone) htag.slash = htag.size + i;
    if (c == '\n') htag.has_lf = true;
  }
  htag.size += i;
  return i;
}

// The rest of a long tag (an inline image, say): one library scan per byte
// looked for is faster than testing every 16 bytes for all of them.
std::size_t Pump::scan_long_tag(const unsigned char* p, std::size_t n, std::size_t i) {
  HeldTag& htag = *st_.htag;
  const unsigned char* from = p + i;
  const std::size_t left = n - i;
  const void* gt = std::memchr(from, '>', left);
  std::size_t len = gt ? static_cast<std::size_t>(static_cast<const unsigned char*>(gt) - from) : left;
  if (const void* nul = std::memchr(from, '\0', len)) len = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - from);
  if (htag.slash == HeldTag::kNone) {
    if (const void* slash = std::memchr(from, '/', len))
      htag.slash = htag.size + i + static_cast<std::size_t>(static_cast<const unsigned char*>(slash) - from);
  }
  if (!htag.has_lf && std::memchr(from, '\n', len) != nullptr) htag.has_lf = true;
  char* out = htag.room(i + len + 1);
  std::memcpy(out + i, from, len < left ? len + 1 : len);  // the stopping byte too, as scan_tag does
  htag.size += i + len;
  return i + len;
}

void Pump::skip_to_gt(unsigned char*& p, unsigned char*& end) {
  for (;;) {
    if (p == end && !next_block(p, end)) return;
    unsigned char* gt = static_cast<unsigned char*>(std::memchr(p, '>', static_cast<std::size_t>(end - p)));
    if (gt != nullptr) {
      p = gt + 1;
      return;
    }
    p = end;
  }
}

void Pump::tag_hook() {
  // Tag capture: the layout rules will see this tag at the next character.
  st_.test = compare_value(*st_.htag, *st_.lasttag);
  log_tag(*st_.htag, *st_.lasttag, st_.printed, tags_);
  st_.tag_done();
}

void Pump::layout_trigger() {
  if (st_.test != st_.prevtest) st_.space = tagtype(st_.testtag(), txt_, st_.line);
  st_.prevtest = st_.test;
}

}  // namespace

ConvertStatus convert(ByteSource& in, ByteSink* text, ByteSink* tag, std::size_t block) {
  if (block == 0) block = 1;
  TextModeReader reader(in, block);
  TextModeWriter txt(text);
  TextModeWriter tags(tag);
  Pump(reader, txt, tags).run();
  ConvertStatus status;
  status.read_failed = reader.failed();
  status.tag_failed = !tags.flush();
  status.text_failed = !txt.flush();
  return status;
}

}  // namespace detag
