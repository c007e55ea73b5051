#include "pump.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "layout.h"
#include "pass_state.h"
#include "simd.h"
#include "tag_log.h"
#include "tag_reader.h"

namespace detag {

namespace {

// The text loop looks at the input 64 bytes at a time, through one bit per
// byte for each class it cares about.
constexpr unsigned kWindow = 64;

struct Classes {
  std::uint64_t stop;  // '<', and whitespace other than the blank: the text loop always stops there
  std::uint64_t ws;    // whitespace: exactly 09h-0Dh and 20h
};

// Classifies p[0..64); the caller ignores the bits past its bytes.
inline Classes classify(const unsigned char* p, Baseline) {
  Classes c{0, 0};
#if DETAG_SSE2
  const __m128i nine = _mm_set1_epi8(0x09);
  const __m128i four = _mm_set1_epi8(4);
  const __m128i blank = _mm_set1_epi8(' ');
  const __m128i lt = _mm_set1_epi8('<');
  for (unsigned k = 0; k < kWindow; k += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
    const __m128i d = _mm_sub_epi8(v, nine);  // 09h-0Dh become 0-4
    const __m128i ctl = _mm_cmpeq_epi8(_mm_min_epu8(d, four), d);
    const __m128i ws = _mm_or_si128(ctl, _mm_cmpeq_epi8(v, blank));
    const __m128i stop = _mm_or_si128(ctl, _mm_cmpeq_epi8(v, lt));
    c.stop |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(stop))} << k;
    c.ws |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(ws))} << k;
  }
#else
  for (unsigned k = 0; k < kWindow; ++k) {
    const unsigned char b = p[k];
    const std::uint64_t bit = std::uint64_t{1} << k;
    const bool ctl = b >= 0x09 && b <= 0x0D;
    if (b == '<' || ctl) c.stop |= bit;
    if (b == ' ' || ctl) c.ws |= bit;
  }
#endif
  return c;
}

#if DETAG_AVX2
struct TextBytes {
  Bytes32 nine, four, blank, lt;
};
inline constexpr TextBytes kTextBytes{bytes32(0x09), bytes32(4), bytes32(' '), bytes32('<')};

DETAG_TARGET_AVX2 inline Classes classify(const unsigned char* p, Avx2) {
  Classes c{0, 0};
  const TextBytes* bytes = hide(&kTextBytes);
  const __m256i nine = load32(bytes->nine);
  const __m256i four = load32(bytes->four);
  const __m256i blank = load32(bytes->blank);
  const __m256i lt = load32(bytes->lt);
  for (unsigned k = 0; k < kWindow; k += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
    const __m256i d = _mm256_sub_epi8(v, nine);  // 09h-0Dh become 0-4
    const __m256i ctl = _mm256_cmpeq_epi8(_mm256_min_epu8(d, four), d);
    const __m256i ws = _mm256_or_si256(ctl, _mm256_cmpeq_epi8(v, blank));
    const __m256i stop = _mm256_or_si256(ctl, _mm256_cmpeq_epi8(v, lt));
    c.stop |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(stop))} << k;
    c.ws |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(ws))} << k;
  }
  return c;
}
#endif

inline unsigned lowest64(std::uint64_t mask) { return static_cast<unsigned>(__builtin_ctzll(mask)); }

// Room the loop makes in the text buffer at each window, for all that the
// window can write: its text with the 16-byte moves past it, and the layout
// output of every tag whose '<' it holds (a tag has at least 2 bytes; one
// that ends its block has its output written at the next block's start,
// still within this room).
constexpr std::size_t kTextRoom = kWindow + 16 + (kWindow / 2 + 1) * kLayoutRoom;

class Pump {
 public:
  Pump(TextModeReader& reader, TextModeWriter& txt, TextModeWriter& tags, PassState& st, TextModeWriter* pending)
      : in_(reader), tag_reader_(in_), txt_(txt), tags_(tags), pending_(pending), st_(st) {}
  void run(VectorBuild vectors);

 private:
  // The loop, built into each of the two below with its instruction set.
  template <class Isa>
  DETAG_ALWAYS_INLINE void run_with();
  void run_baseline();
#if DETAG_AVX2
  DETAG_TARGET_AVX2 void run_avx2();
#endif

  BlockCursor in_;
  TagReader tag_reader_;
  TextModeWriter& txt_;
  TextModeWriter& tags_;
  TextModeWriter* pending_;
  PassState& st_;
  LayoutCache layout_;
};

// The pass's state as the loop keeps it: in registers, not in PassState,
// where every byte stored into an output could alias it. It goes back to
// PassState however the loop ends, a thrown HoldError included.
struct LoopState {
  explicit LoopState(PassState& state)
      : st(state),
        space(state.space),
        test(state.test),
        prevtest(state.prevtest),
        line(state.line),
        printed(state.printed),
        htag(state.htag),
        lasttag(state.lasttag) {}
  ~LoopState() {
    st.space = space;
    st.test = test;
    st.prevtest = prevtest;
    st.line = line;
    st.printed = printed;
    st.htag = htag;
    st.lasttag = lasttag;
  }
  LoopState(const LoopState&) = delete;
  LoopState& operator=(const LoopState&) = delete;

  PassState& st;
  int space, test, prevtest, line, printed;
  HeldTag* htag;
  HeldTag* lasttag;
};

// The hot loop. The input is taken a window of up to 64 bytes at a time;
// within a window the loop jumps from event to event by the class bits:
// a '<', or whitespace that does not go out as it stands (anything but a
// blank after a written byte). Text between events is copied whole, a
// whitespace run becomes one blank or nothing, and a tag is read and handed
// to the tag log, then to the layout rules at the character after it.
// Nothing the loop writes itself is an LF, so it goes raw into the text
// buffer.
template <class Isa>
DETAG_ALWAYS_INLINE void Pump::run_with() {
  LoopState v(st_);
  // The text goes straight into the writer's buffer, at o, up to o_end;
  // it is committed before anything else may look at the writer, and
  // before any call that may throw HoldError, so that a pass stopped by a
  // tag keeps all the text before it.
  char* o = txt_.reserve(kTextRoom);
  char* o_end = txt_.room_end();
  auto text_room = [&] {
    if (static_cast<std::size_t>(o_end - o) < kTextRoom) {
      txt_.commit(o);
      o = txt_.reserve(kTextRoom);
      o_end = txt_.room_end();
    }
  };
  // The layout rules run at the first character after a tag, and only
  // then: `test` changes only at a tag, and this leaves prevtest == test.
  // Their output goes where that character's would. two_bytes: lasttag is
  // known to have at least 2 bytes.
  auto layout_trigger = [&](bool two_bytes) {
    if (v.test != v.prevtest) {
      if (v.line == 0) {  // the usual case, apart so that tagtype need not look
        v.space = tagtype(*v.lasttag, o, v.line, layout_, two_bytes);
      } else {
        if (v.line == PassState::kUnknown) {
          // The pending line feed, if there was one, would come first here.
          txt_.commit(o);
          st_.line_mark = txt_.position();
          v.line = 0;
        }
        v.space = tagtype(*v.lasttag, o, v.line, layout_, two_bytes);
      }
    }
    v.prevtest = v.test;
  };
  // A tag has been read into htag: it is logged and becomes lasttag. The
  // loop knows which tags are short (HeldTag::is_short), the usual case,
  // and takes the way in line for two of them; h_closed: htag is known to
  // end in its '>'.
  bool last_short = v.lasttag->is_short();
  auto tag_hook = [&](bool h_short, bool h_closed) {
    if (h_short && last_short && v.printed >= 0) {
      v.test = compare_in_memory(*v.htag, *v.lasttag);
      if (!log_short_tags(*v.htag, *v.lasttag, v.printed, tags_, h_closed)) {
        txt_.commit(o);
        v.printed = log_tag_rest(*v.htag, *v.lasttag, v.printed, tags_, pending_, &st_.printed_mark);
      }
    } else {
      txt_.commit(o);  // a tag outside memory is read back from its file
      v.test = compare_value(*v.htag, *v.lasttag);
      v.printed = log_tag(*v.htag, *v.lasttag, v.printed, tags_, pending_, &st_.printed_mark);
    }
    std::swap(v.htag, v.lasttag);
    last_short = h_short;
  };
  bool after_tag = false;  // a tag ended its block: the trigger waits for a character
  unsigned char* p = in_.p;
  unsigned char* end = in_.end;
  for (;;) {
    if (p == end) {
      if (!in_.next_block()) break;  // no character: no trigger
      p = in_.p;
      end = in_.end;
      if (after_tag) {
        after_tag = false;
        layout_trigger(false);
      }
    }
    const unsigned n = static_cast<std::size_t>(end - p) < kWindow ? static_cast<unsigned>(end - p) : kWindow;
    const std::uint64_t valid = n == kWindow ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
    const Classes c = classify(p, Isa{});
    const std::uint64_t ws = c.ws & valid;
    const std::uint64_t not_ws = ~c.ws & valid;
    // The events as far as the window's own bytes tell: a blank after
    // whitespace is one, and at a tag's end `space` decides.
    // (A blank is whitespace where the loop need not stop.)
    const std::uint64_t blanks = c.ws & ~c.stop;
    const std::uint64_t events_in = (c.stop | (blanks & (c.ws << 1))) & valid;
    text_room();
    unsigned i = 0;  // the window's next byte
    for (;;) {
      std::uint64_t events = events_in & (~std::uint64_t{0} << i);
      if (v.space != 0) events |= blanks & (std::uint64_t{1} << i);
      unsigned e;
      for (;;) {
        e = events != 0 ? lowest64(events) : n;
        move_padded(o, p + i, e - i);
        o += e - i;
        if (e == n || p[e] == '<') break;
        if (e > i) v.space = static_cast<int>((ws >> (e - 1)) & 1u);
        // Whitespace: a blank for the first of a run, nothing for the rest
        // of the run within this window.
        if (v.space == 0) {
          *o++ = ' ';
          v.space = 1;
        }
        const std::uint64_t rest = not_ws & (~std::uint64_t{0} << e);
        if (rest == 0) {
          e = n;
          break;
        }
        i = lowest64(rest);
        events &= ~std::uint64_t{0} << i;
      }
      // Whether whitespace came last, wanted at the window's end and, at a
      // tag, only when the rules leave `space` as it is.
      const auto space_before = [&] {
        if (e > i) v.space = static_cast<int>((ws >> (e - 1)) & 1u);
      };
      if (e == n) {  // the window is done
        space_before();
        p += n;
        break;
      }
      // A tag at p[e], and the tags straight after it, with no text
      // between them to look through.
      bool window_done = true;
      for (;;) {
        const std::size_t size = TagReader::read_short<Isa>(*v.htag, p + e, end);
        if (size == 0) {
          space_before();
          txt_.commit(o);  // a tag right after a tag: its layout output is not in yet
          in_.p = p + e + 1;
          tag_reader_.gettag(*v.htag);
          tag_hook(v.htag->is_short(), false);
          p = in_.p;
          end = in_.end;
          if (p == end) {
            after_tag = true;
          } else {
            layout_trigger(false);
          }
          break;  // the next window starts after the tag
        }
        tag_hook(true, true);  // closed: the short read stops at the '>'
        const unsigned next = e + static_cast<unsigned>(size);
        if (next >= n && p + next == end) {  // whether a character follows is for the next block to say
          space_before();
          after_tag = true;
          p = end;
          break;
        }
        if (v.test == v.prevtest) space_before();
        layout_trigger(true);  // a tag from the short read: '<' to '>'
        i = next;
        if (i >= n) {
          p += i;
          break;
        }
        if (p[i] != '<') {
          window_done = false;
          break;
        }
        e = i;
      }
      if (window_done) break;
    }
  }
  txt_.commit(o);
  in_.p = p;
}

void Pump::run_baseline() { run_with<Baseline>(); }

#if DETAG_AVX2
DETAG_TARGET_AVX2 void Pump::run_avx2() { run_with<Avx2>(); }
#endif

void Pump::run(VectorBuild vectors) {
#if DETAG_AVX2
  if (vectors == VectorBuild::kBest && cpu_has_avx2()) {
    run_avx2();
    return;
  }
#endif
  (void)vectors;
  run_baseline();
}

}  // namespace

bool run_pass(TextModeReader& reader, TextModeWriter& txt, TextModeWriter& tags, PassState& st,
              TextModeWriter* pending, VectorBuild vectors) {
  // A tag that cannot be held stops the pass where it stands; what was
  // converted before it stays in the writers.
  try {
    Pump(reader, txt, tags, st, pending).run(vectors);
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
    return run_pass(reader, txt, tags, st, nullptr, options.vectors);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

ConvertStatus convert(ByteSource& in, ByteSink* text, ByteSink* tag, const ConvertOptions& options) {
  const std::size_t block = options.block == 0 ? 1 : options.block;
  ConvertStatus status;
  try {
    TextModeReader reader(in, block, options.vectors);
    TextModeWriter txt(text);
    TextModeWriter tags(tag);
    status.hold_failed = !run_pass(reader, txt, tags, options);
    status.read_failed = reader.failed();
    status.tag_failed = !tags.flush();
    status.text_failed = !txt.flush();
  } catch (const std::bad_alloc&) {
    // No memory for the buffers: nothing was converted, and nothing lost
    // that had been.
    status.hold_failed = true;
  }
  return status;
}

}  // namespace detag
