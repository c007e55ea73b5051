#include "pump.h"

#include <new>

#include "layout.h"
#include "pass_state.h"
#include "simd.h"
#include "tag_log.h"
#include "tag_reader.h"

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

class Pump {
 public:
  Pump(TextModeReader& reader, TextModeWriter& txt, TextModeWriter& tags, PassState& st, TextModeWriter* pending)
      : in_(reader), tag_reader_(in_), txt_(txt), tags_(tags), pending_(pending), st_(st) {}
  void run();

 private:
  bool copy_text();
  void tag_hook();
  void layout_trigger();

  BlockCursor in_;
  TagReader tag_reader_;
  TextModeWriter& txt_;
  TextModeWriter& tags_;
  TextModeWriter* pending_;
  PassState& st_;
};

void Pump::run() {
  // The per-character hook can only do work at the first character after a
  // tag: `test` changes only at a tag, and the hook leaves prevtest == test.
  bool after_tag = false;
  for (;;) {
    if (in_.p == in_.end && !in_.next_block()) break;  // no character: no hook
    if (after_tag) {
      layout_trigger();
      after_tag = false;
    }
    if (!copy_text()) continue;  // the block ended first
    tag_reader_.gettag(*st_.htag);
    tag_hook();
    after_tag = true;
  }
}

// The hot loop: text and whitespace up to the next '<' or the block's end,
// 16 bytes at a time. Text bytes are copied, and so is a blank that follows
// a written byte; anything else (a '<', a tab or line end, a second blank)
// ends the copy, and a whitespace run then becomes one blank or nothing in
// one step. Nothing written here is an LF, so it goes raw into the text
// buffer. Returns true, with the cursor past the '<', at a tag; false at the
// block's end.
bool Pump::copy_text() {
  // The most asked of the writer at once: small against its buffer, so the
  // buffer is drained only when nearly full, not half empty.
  constexpr std::size_t kPiece = 4096;
  unsigned char* p = in_.p;
  unsigned char* const end = in_.end;
  int space = st_.space;
  bool at_tag = false;
  while (p < end && !at_tag) {
    const std::size_t n = static_cast<std::size_t>(end - p) < kPiece ? static_cast<std::size_t>(end - p) : kPiece;
    unsigned char* const stop = p + n;
    char* o = txt_.reserve(n + 16);  // 16-byte stores may run past the bytes kept
#if DETAG_SSE2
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
  in_.p = at_tag ? p + 1 : p;  // past the '<'
  return at_tag;
}

void Pump::tag_hook() {
  // Tag capture: the layout rules will see this tag at the next character.
  st_.test = compare_value(*st_.htag, *st_.lasttag);
  log_tag(*st_.htag, *st_.lasttag, st_.printed, tags_, pending_, &st_.printed_mark);
  st_.tag_done();
}

void Pump::layout_trigger() {
  if (st_.test != st_.prevtest) {
    if (st_.line == PassState::kUnknown) {
      // The pending line feed, if there was one, would come first here.
      st_.line_mark = txt_.position();
      st_.line = 0;
    }
    st_.space = tagtype(st_.testtag(), txt_, st_.line);
  }
  st_.prevtest = st_.test;
}

}  // namespace

bool run_pass(TextModeReader& reader, TextModeWriter& txt, TextModeWriter& tags, PassState& st,
              TextModeWriter* pending) {
  // A tag that cannot be held stops the pass where it stands; what was
  // converted before it stays in the writers.
  try {
    Pump(reader, txt, tags, st, pending).run();
  } catch (const HoldError&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool run_pass(TextModeReader& reader, TextModeWriter& txt, TextModeWriter& tags, const ConvertOptions& options) {
  try {
    PassState st(options.tag_head, options.spill_dir);
    return run_pass(reader, txt, tags, st, nullptr);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

ConvertStatus convert(ByteSource& in, ByteSink* text, ByteSink* tag, const ConvertOptions& options) {
  const std::size_t block = options.block == 0 ? 1 : options.block;
  ConvertStatus status;
  TextModeReader reader(in, block);
  TextModeWriter txt(text);
  TextModeWriter tags(tag);
  status.hold_failed = !run_pass(reader, txt, tags, options);
  status.read_failed = reader.failed();
  status.tag_failed = !tags.flush();
  status.text_failed = !txt.flush();
  return status;
}

}  // namespace detag
