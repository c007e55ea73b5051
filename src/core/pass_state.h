// Everything one conversion remembers between bytes, in one place, so a
// conversion can run any number of times in one process with nothing left
// over from the one before.
#ifndef DETAG_PASS_STATE_H
#define DETAG_PASS_STATE_H

#include <cstddef>
#include <cstdint>

#include "held_tag.h"

namespace detag {

struct PassState {
  // The whitespace counter. Only "zero or not" matters to what is written,
  // so it is held at 0, 1 or 2 and a long run cannot overflow it.
  int space = 0;
  int test = 0;      // comparison value of the newest tag against the one before
  int prevtest = 0;  // `test` as the layout trigger last saw it
  int line = 0;      // 1: a line feed is pending for the next layout run
  int printed = 1;   // 1: lasttag is already in the tag file (so a first
                     // tag with '/' gets no empty line before it)

  // A pass that starts in the middle of a document (a chunk converted
  // apart) cannot know `line` and `printed`, since no bounded look back
  // finds them. It starts with both kUnknown and records where its outputs
  // first depend on them, for whoever joins the chunks to settle: the text
  // position where the pending line feed goes if `line` was 1, and the tag
  // file position where lasttag's line goes if `printed` was 0 (its bytes
  // go to the pending writer run_pass is given). After that the pass knows
  // the bit. (The tag log writes nothing while `printed` is unknown, so
  // printed_mark is 0 when set; the joiner takes it as it comes all the
  // same, so that a log that someday writes earlier stays right.)
  static constexpr int kUnknown = -1;
  static constexpr std::uint64_t kNoMark = ~std::uint64_t{0};
  std::uint64_t line_mark = kNoMark;
  std::uint64_t printed_mark = kNoMark;

  PassState(std::size_t tag_head, const char* spill_dir)
      : held_{HeldTag(tag_head, spill_dir), HeldTag(tag_head, spill_dir)} {}
  PassState(const PassState&) = delete;
  PassState& operator=(const PassState&) = delete;

  // Back to the start of a document, keeping the tags' buffers.
  void reset() {
    space = test = prevtest = line = 0;
    printed = 1;
    line_mark = printed_mark = kNoMark;
    htag->clear();
    lasttag->clear();
  }

  // The newest tag, while its tag hook runs, and the tag before it (empty
  // before the first tag). After the hook the two trade places: the newest
  // becomes lasttag without a copy. The tag the layout rules run on is the
  // newest one, so once its hook has run it is lasttag, not held a second
  // time.
  HeldTag* htag = &held_[0];
  HeldTag* lasttag = &held_[1];

  // The other tag slot, free until the next tag is read: where a chunk's
  // start puts the tag before lasttag to work out `test`.
  HeldTag& spare() { return *htag; }

 private:
  HeldTag held_[2];
};

}  // namespace detag

#endif
