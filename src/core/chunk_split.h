// Where a large input is cut into chunks that can be converted apart.
//
// A chunk may end just after any text byte that stands outside every tag,
// once the two tags before that byte are known: that is all the pass
// remembers there, apart from two bits the joiner settles (see
// parallel_pass.h). A position is inside a tag exactly when a '<' stands
// before it with no '>' between, so the search walks the input forward
// from a point it knows to be outside a tag (the input's start, or just
// after any '>'), tag by tag, and never looks at the same bytes twice for
// one cut: its cost is linear in the bytes it reads, whatever they hold.
#ifndef DETAG_CHUNK_SPLIT_H
#define DETAG_CHUNK_SPLIT_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "byte_io.h"
#include "text_mode.h"
#include "tunings.h"

namespace detag {

// Where one chunk ends and the next begins: the chunk ends with the text
// byte at `at`. The two tags before it are raw input ranges [begin, end),
// the newer first; an empty range is no tag (the document has fewer).
struct Split {
  std::uint64_t at = 0;
  std::uint64_t tag1_begin = 0, tag1_end = 0;
  std::uint64_t tag2_begin = 0, tag2_end = 0;
};

// A byte the pass copies as text when it stands outside a tag, and that
// exists for the pass (a CR is dropped, a 1Ah ends the input), after which
// the whitespace counter is 0.
inline bool is_split_byte(unsigned char c) { return !is_space_byte(c) && c != '<' && c != '>' && c != 0x1A; }

// What a walk over the input knows where it stands.
struct SplitWalk {
  // Whether `pos` is known to stand outside any tag (or at the start of
  // one the walk is still to read): a walk that starts where nothing is
  // known gets there at its first '>'.
  bool synced = false;
  std::uint64_t pos = 0;
  // How many of the two tags before pos are known: 2 at the input's start,
  // where both are empty.
  int tags_known = 0;
  std::uint64_t newer_begin = 0, newer_end = 0;
  std::uint64_t older_begin = 0, older_end = 0;

  // At the input's start: in sync, no tags before it.
  static SplitWalk at_start() {
    SplitWalk w;
    w.synced = true;
    w.tags_known = 2;
    return w;
  }
};

// Looks among input bytes [base, base + n) for the first cut at or after
// `from` whose two tags are each at most `most` bytes, walking on from
// `walk` (its pos within the bytes when it is synced; when it is not, the
// walk syncs at the first '>' of the bytes). On return `walk` says where
// the walk stopped: just after the cut's byte, at the end of the bytes, or
// at the '<' of a tag that runs past them; it is no longer synced when it
// would have passed more than `tags_left` tags (which counts down). Linear
// in n.
bool find_split(const unsigned char* bytes, std::size_t n, std::uint64_t base, std::uint64_t from, std::size_t most,
                SplitWalk& walk, std::size_t& tags_left, Split& split);

// Reads exactly n bytes at `offset` into buf; false on a read error or
// when the input ends first.
bool read_all_at(RandomSource& in, char* buf, std::size_t n, std::uint64_t offset);

// Hands out the chunks of one input in order. A cut is looked for near each
// nominal edge, `chunk` bytes apart: by walking on from the last cut while
// the text between holds few tags, else in a bounded reach around the
// edge; where none is found the chunk runs on to the next edge. Each byte
// of the input is walked at most about twice, whatever the input holds.
class ChunkPlanner {
 public:
  // `most`: the longest tag a chunk's start may hold (tags are loaded
  // whole into memory).
  ChunkPlanner(RandomSource& in, std::size_t chunk, std::size_t most);

  // The planner's buffer, taken before any output is written; throws
  // std::bad_alloc.
  void reserve();

  bool done() const { return done_; }

  struct Chunk {
    std::uint64_t from = 0, to = 0;
    bool first = true;  // starts the input: no split before it
    bool last = false;  // runs to the input's end, wherever that is by then
    Split start;        // the split it starts after, unless first
  };
  // The next chunk; call only while !done().
  Chunk next();

 private:
  bool find(std::uint64_t from, std::uint64_t limit, Split& split);
  bool walk_on(std::uint64_t from, std::uint64_t limit, Split& split);
  bool look(std::uint64_t begin, std::uint64_t end, std::uint64_t from, Split& split);
  bool read(std::uint64_t from, std::uint64_t to);

  RandomSource& in_;
  const std::uint64_t size_;
  const std::size_t chunk_;
  const std::size_t most_;
  std::uint64_t next_edge_;
  std::uint64_t pos_ = 0;
  bool first_ = true;
  bool done_ = false;
  Split start_;
  // Where the last cut left the walk, while it can be carried on cheaply:
  // through text with few tags a walk from there finds the next cut
  // however far back those tags stand.
  SplitWalk carried_ = SplitWalk::at_start();
  // The input read for the last look around an edge, and how much of it.
  std::unique_ptr<unsigned char[]> looked_;
  std::size_t looked_size_ = 0;
};

}  // namespace detag

#endif
