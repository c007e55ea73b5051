#include "pump.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "kernels_avx2.h"
#include "kernels_baseline.h"
#include "layout.h"
#include "pass_state.h"
#include "simd.h"
#include "tag_log.h"
#include "tag_reader.h"

namespace detag {

namespace {

// The text loop looks at the input a window of 64 bytes at a time,
// through one bit per byte for each class it cares about.
constexpr unsigned kWindow = kClassifyBytes;
static_assert(kReadSlack >= kWindow, "a text run is moved as a whole window, which may reach past the block's end");

inline unsigned lowest64(std::uint64_t mask) { return static_cast<unsigned>(__builtin_ctzll(mask)); }

// Room the loop makes in the text buffer at each window, for all that the
// window can write: its text, of which a run starting at byte `from` has
// at most `from` bytes before it and is moved as a whole window (so twice
// the window), and the layout output of every tag whose '<' it holds (a
// tag has at least 2 bytes; one that ends its block has its output written
// at the next block's start, still within this room).
constexpr std::size_t kTextRoom = 2 * kWindow + (kWindow / 2 + 1) * kLayoutRoom;
static_assert(kTextRoom <= kMinWriterCapacity, "every writer must hold a window's room: raise kMinWriterCapacity");

class Pump {
 public:
  Pump(TextModeReader& reader, TextModeWriter& txt, TextModeWriter& tags, PassState& st, TextModeWriter* pending)
      : in_(reader), tag_reader_(in_), txt_(txt), tags_(tags), pending_(pending), st_(st) {}
  void run(Kernels kernels);

 private:
  template <class Isa>
  friend class HotLoop;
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

// Up to 64 input bytes and their class bits, every mask but `blanks`
// cleared past the n bytes.
struct Window {
  unsigned n;
  std::uint64_t ws;      // whitespace
  std::uint64_t not_ws;  // every other byte
  // Whitespace where the loop need not stop: a blank, which goes out as it
  // stands unless whitespace came before it (`space`).
  std::uint64_t blanks;
  // Where the loop stops whatever `space` is: '<', whitespace other than a
  // blank, and a blank after whitespace of this window.
  std::uint64_t events;
};

// How the text scan of a window ended.
enum class TextEnd {
  kWindowEnd,  // every byte of the window is done
  kTag,        // at a '<'
};

// How a run of tags, one straight after another, ended.
enum class TagsEnd {
  kText,        // at text within the same window
  kNextWindow,  // the next window starts after the last tag
};

// The hot loop. The input is taken a window of up to 64 bytes at a time;
// within a window the loop jumps from event to event by the class bits:
// a '<', or whitespace that does not go out as it stands (anything but a
// blank after a written byte). Text between events is copied whole, a
// whitespace run becomes one blank or nothing, and a tag is read and handed
// to the tag log, then to the layout rules at the character after it.
//
// What holds between its steps:
// - The text goes straight into the writer's buffer, at out_, up to
//   out_end_, with at least kTextRoom bytes free at the start of each
//   window. Nothing the loop writes itself is an LF, so it goes raw there.
//   It is committed before anything else may look at the writer, and before
//   any call that may throw HoldError, so that a pass stopped by a tag
//   keeps all the text before it.
// - next_ and end_ are the input's next byte and the end of its block;
//   BlockCursor's own pointer is up to date only around calls that read
//   input themselves (the long-tag read) and at the end.
// - `space` tells whether the last byte taken was whitespace (or a tag
//   whose layout left it so); the window's bits decide it again wherever
//   text was copied.
// - The layout rules run at the first character after a tag, and only
//   then: `test` changes only at a tag, and the rules leave prevtest ==
//   test. after_tag_: a tag ended its block, so the next block's first
//   character (if any) is that character.
//
// Every member function is built into run(), so that the compiler can
// keep the members in registers; none of them may let the object's address
// out.
template <class Isa>
class HotLoop {
 public:
  DETAG_ALWAYS_INLINE explicit HotLoop(Pump& pump)
      : pump_(pump),
        state_(pump.st_),
        out_(pump.txt_.reserve(kTextRoom)),
        out_end_(pump.txt_.room_end()),
        next_(pump.in_.p),
        end_(pump.in_.end),
        last_short_(state_.lasttag->is_short()) {}

  DETAG_ALWAYS_INLINE void run() {
    for (;;) {
      if (next_ == end_ && !next_block()) break;
      const Window w = window();
      make_text_room();
      unsigned from = 0;  // the window's next byte
      for (;;) {
        unsigned at;  // where the scan stopped
        if (scan_text(w, from, at) == TextEnd::kWindowEnd) {
          note_space(w, from, at);
          next_ += w.n;
          break;
        }
        if (run_tags(w, from, at) == TagsEnd::kNextWindow) break;
      }
    }
    commit();
    pump_.in_.p = next_;
  }

 private:
  // Moves on to the next block; false at the input's end.
  DETAG_ALWAYS_INLINE bool next_block() {
    if (!pump_.in_.next_block()) return false;  // no character: no trigger
    next_ = pump_.in_.p;
    end_ = pump_.in_.end;
    if (after_tag_) {
      after_tag_ = false;
      layout_trigger(false);
    }
    return true;
  }

  DETAG_ALWAYS_INLINE Window window() const {
    const std::size_t left = static_cast<std::size_t>(end_ - next_);
    const unsigned n = left < kWindow ? static_cast<unsigned>(left) : kWindow;
    const std::uint64_t valid = n == kWindow ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
    const Classes c = classify(next_, Isa{});
    const std::uint64_t blanks = c.ws & ~c.stop;
    return Window{n, c.ws & valid, ~c.ws & valid, blanks, (c.stop | (blanks & (c.ws << 1))) & valid};
  }

  DETAG_ALWAYS_INLINE void commit() { pump_.txt_.commit(out_); }

  DETAG_ALWAYS_INLINE void make_text_room() {
    if (static_cast<std::size_t>(out_end_ - out_) < kTextRoom) {
      commit();
      out_ = pump_.txt_.reserve(kTextRoom);
      out_end_ = pump_.txt_.room_end();
    }
  }

  // Whether whitespace came last, where text was taken from `from` up to
  // `at`: wanted at the window's end and, at a tag, only when the rules
  // leave `space` as it is.
  DETAG_ALWAYS_INLINE void note_space(const Window& w, unsigned from, unsigned at) {
    if (at > from) state_.space = static_cast<int>((w.ws >> (at - 1)) & 1u);
  }

  // Copies the window's text from `from`, each whitespace run as one blank
  // or nothing, up to its end or a '<'; `at` is where it stopped, `from`
  // where the last copied run began.
  DETAG_ALWAYS_INLINE TextEnd scan_text(const Window& w, unsigned& from, unsigned& at) {
    std::uint64_t events = w.events & (~std::uint64_t{0} << from);
    if (state_.space != 0) events |= w.blanks & (std::uint64_t{1} << from);
    for (;;) {
      at = events != 0 ? lowest64(events) : w.n;
      // A run is at most a window, and a window's worth past any byte of
      // the block is readable (the reader's kReadSlack bytes): one move of
      // fixed size, no loop on the run's length.
      move_window(out_, next_ + from, Isa{});
      out_ += at - from;
      if (at == w.n) return TextEnd::kWindowEnd;
      if (next_[at] == '<') return TextEnd::kTag;
      note_space(w, from, at);
      // Whitespace: a blank for the first of a run, nothing for the rest
      // of the run within this window.
      if (state_.space == 0) {
        *out_++ = ' ';
        state_.space = 1;
      }
      const std::uint64_t rest = w.not_ws & (~std::uint64_t{0} << at);
      if (rest == 0) {
        at = w.n;
        return TextEnd::kWindowEnd;
      }
      from = lowest64(rest);
      events &= ~std::uint64_t{0} << from;
    }
  }

  // The tag at next_[at], and the tags straight after it, with no text
  // between them to look through. On kText, `from` is the byte after the
  // last tag; on kNextWindow, next_ is.
  DETAG_ALWAYS_INLINE TagsEnd run_tags(const Window& w, unsigned& from, unsigned at) {
    for (;;) {
      const std::size_t size = TagReader::read_short<Isa>(*state_.htag, next_ + at, end_);
      if (size == 0) {
        note_space(w, from, at);
        read_long_tag(next_ + at);
        return TagsEnd::kNextWindow;
      }
      const unsigned char* lt = next_ + at;
      log_read_tag(true, true, lt);  // closed: the short read stops at the '>'
      const unsigned after = at + static_cast<unsigned>(size);
      if (after >= w.n && next_ + after == end_) {  // whether a character follows is for the next block to say
        note_space(w, from, at);
        after_tag_ = true;
        next_ = end_;
        return TagsEnd::kNextWindow;
      }
      if (state_.test == state_.prevtest) note_space(w, from, at);
      layout_trigger(true, lt);  // a tag from the short read: '<' to '>'
      from = after;
      if (from >= w.n) {
        next_ += from;
        return TagsEnd::kNextWindow;
      }
      if (next_[from] != '<') return TagsEnd::kText;
      at = from;
    }
  }

  // A tag the short read cannot take (longer than it looks, or cut by the
  // block's end), read by the tag reader from its '<' on; the next window
  // starts after it.
  DETAG_ALWAYS_INLINE void read_long_tag(unsigned char* lt) {
    commit();  // a tag right after a tag: its layout output is not in yet
    pump_.in_.p = lt + 1;
    pump_.tag_reader_.gettag(*state_.htag);
    log_read_tag(state_.htag->is_short(), false);
    next_ = pump_.in_.p;
    end_ = pump_.in_.end;
    if (next_ == end_) {
      after_tag_ = true;
    } else {
      layout_trigger(false);
    }
  }

  // The layout rules for lasttag, at the character after it: their output
  // goes where that character's would. two_bytes: lasttag is known to have
  // at least 2 bytes. bytes: lasttag's input bytes, if the caller has them.
  DETAG_ALWAYS_INLINE void layout_trigger(bool two_bytes, const unsigned char* bytes = nullptr) {
    if (state_.test != state_.prevtest) {
      if (state_.line == 0) {  // the usual case, apart so that tagtype need not look
        state_.space = tagtype(*state_.lasttag, out_, state_.line, pump_.layout_, two_bytes, bytes);
      } else {
        if (state_.line == PassState::kUnknown) {
          // The pending line feed, if there was one, would come first here.
          commit();
          pump_.st_.line_mark = pump_.txt_.position();
          state_.line = 0;
        }
        state_.space = tagtype(*state_.lasttag, out_, state_.line, pump_.layout_, two_bytes, bytes);
      }
    }
    state_.prevtest = state_.test;
  }

  // A tag has been read into htag: it is logged and becomes lasttag. The
  // loop knows which tags are short (HeldTag::is_short), the usual case,
  // and takes the way in line for two of them; h_closed: htag is known to
  // end in its '>'. h_bytes: htag's input bytes, if the caller has them,
  // read instead of the copy just stored (see compare_stored).
  DETAG_ALWAYS_INLINE void log_read_tag(bool h_short, bool h_closed, const unsigned char* h_bytes = nullptr) {
    HeldTag& htag = *state_.htag;
    HeldTag& lasttag = *state_.lasttag;
    if (h_short && last_short_ && state_.printed >= 0) {
      state_.test = h_bytes != nullptr ? compare_stored(h_bytes, htag, lasttag) : compare_in_memory(htag, lasttag);
      if (!log_short_tags(htag, lasttag, state_.printed, pump_.tags_, h_closed, h_bytes)) {
        commit();
        state_.printed =
            log_tag_rest(htag, lasttag, state_.printed, pump_.tags_, pump_.pending_, &pump_.st_.printed_mark);
      }
    } else {
      commit();  // a tag outside memory is read back from its file
      state_.test = compare_value(htag, lasttag);
      state_.printed = log_tag(htag, lasttag, state_.printed, pump_.tags_, pump_.pending_, &pump_.st_.printed_mark);
    }
    std::swap(state_.htag, state_.lasttag);
    last_short_ = h_short;
  }

  Pump& pump_;
  LoopState state_;
  char* out_;
  char* out_end_;
  unsigned char* next_;
  unsigned char* end_;
  bool last_short_;
  bool after_tag_ = false;
};

template <class Isa>
DETAG_ALWAYS_INLINE void Pump::run_with() {
  HotLoop<Isa>(*this).run();
}

void Pump::run_baseline() { run_with<Baseline>(); }

#if DETAG_AVX2
DETAG_TARGET_AVX2 void Pump::run_avx2() { run_with<Avx2>(); }
#endif

void Pump::run(Kernels kernels) {
#if DETAG_AVX2
  if (kernels == Kernels::kAvx2) {
    run_avx2();
    return;
  }
#endif
  (void)kernels;
  run_baseline();
}

}  // namespace

bool run_pass(TextModeReader& reader, TextModeWriter& txt, TextModeWriter& tags, PassState& st, TextModeWriter* pending,
              Kernels kernels) {
  // A tag that cannot be held stops the pass where it stands; what was
  // converted before it stays in the writers.
  try {
    Pump(reader, txt, tags, st, pending).run(kernels);
  } catch (const HoldError&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

ConvertStatus convert(ByteSource& in, ByteSink* text, ByteSink* tag, const ConvertOptions& options) {
  const std::size_t block = options.block == 0 ? 1 : options.block;
  const Kernels kernels = choose_kernels(options.vectors);
  ConvertStatus status;
  try {
    TextModeReader reader(in, block, kernels);
    TextModeWriter txt(text);
    TextModeWriter tags(tag);
    PassState st(options.tag_head, options.spill_dir);
    status.hold_failed = !run_pass(reader, txt, tags, st, nullptr, kernels);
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
