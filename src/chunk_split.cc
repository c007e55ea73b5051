#include "chunk_split.h"

#include <algorithm>
#include <cstring>

namespace detag {

namespace {

// How far before a nominal edge the first look starts: on real pages a few
// lines hold the two tags a cut needs.
constexpr std::uint64_t kNearBack = 1024;
// How far after the edge the first look goes.
constexpr std::uint64_t kNearAhead = 4096;
// How far after the edge the second look goes before the chunk runs on to
// the next edge. It bounds the planner's work per edge, which runs on the
// thread that hands chunks out: with a chunk of 512 KiB an input in which
// no cut is ever found (no '<' at all, say) costs it a small fraction of
// what converting that chunk costs.
constexpr std::uint64_t kFarAhead = 64 * 1024;

const unsigned char* first_of(const unsigned char* p, unsigned char c, std::size_t n) {
  return static_cast<const unsigned char*>(std::memchr(p, c, n));
}

}  // namespace

bool find_split(const unsigned char* bytes, std::size_t n, std::uint64_t base, std::uint64_t from,
                std::size_t most, Split& split) {
  // The two newest tags seen, as offsets into bytes; not known until the
  // walk has seen them whole (or knows there were none, at the input's
  // start).
  struct Seen {
    std::size_t begin = 0, end = 0;
    bool known = false;
  } newer, older;
  std::size_t pos = 0;  // outside any tag
  if (base == 0) {
    newer.known = older.known = true;
  } else {
    // Just after a '>' no tag is open, whatever came before the bytes.
    const unsigned char* gt = first_of(bytes, '>', n);
    if (gt == nullptr) return false;
    pos = static_cast<std::size_t>(gt - bytes) + 1;
  }
  const std::size_t want = from > base ? static_cast<std::size_t>(from - base) : 0;
  for (;;) {
    const unsigned char* lt = first_of(bytes + pos, '<', n - pos);
    const std::size_t gap_end = lt != nullptr ? static_cast<std::size_t>(lt - bytes) : n;
    // [pos, gap_end) is text outside any tag, after the two tags seen.
    if (gap_end > want && newer.known && older.known && newer.end - newer.begin <= most &&
        older.end - older.begin <= most) {
      for (std::size_t i = std::max(pos, want); i < gap_end; ++i) {
        if (!is_split_byte(bytes[i])) continue;
        const auto at = [base](std::size_t i_) { return base + static_cast<std::uint64_t>(i_); };
        split.at = at(i);
        split.tag1_begin = newer.end > newer.begin ? at(newer.begin) : 0;
        split.tag1_end = newer.end > newer.begin ? at(newer.end) : 0;
        split.tag2_begin = older.end > older.begin ? at(older.begin) : 0;
        split.tag2_end = older.end > older.begin ? at(older.end) : 0;
        return true;
      }
    }
    if (lt == nullptr) return false;
    const unsigned char* gt = first_of(lt + 1, '>', n - gap_end - 1);
    if (gt == nullptr) return false;  // the tag runs past the bytes
    older = newer;
    newer.begin = gap_end;
    newer.end = static_cast<std::size_t>(gt - bytes) + 1;
    newer.known = true;
    pos = newer.end;
  }
}

ChunkPlanner::ChunkPlanner(RandomSource& in, std::size_t chunk, std::size_t most)
    : in_(in), size_(in.size()), chunk_(chunk == 0 ? 1 : chunk), most_(most), next_edge_(chunk_) {}

void ChunkPlanner::reserve() {
  // The larger of the two looks: the far one.
  window_.reset(new unsigned char[static_cast<std::size_t>(2 * most_ + kNearBack + kFarAhead)]);
}

ChunkPlanner::Chunk ChunkPlanner::next() {
  Chunk c;
  c.from = pos_;
  c.first = first_;
  c.start = start_;
  while (next_edge_ < size_) {
    const std::uint64_t limit = std::min<std::uint64_t>(next_edge_ + chunk_, size_);
    Split s;
    const bool found = find(next_edge_, limit, s);
    next_edge_ = limit;
    if (found) {
      c.to = s.at + 1;
      pos_ = c.to;
      first_ = false;
      start_ = s;
      return c;
    }
  }
  c.to = size_;
  c.last = true;
  done_ = true;
  return c;
}

bool ChunkPlanner::find(std::uint64_t from, std::uint64_t limit, Split& split) {
  const std::uint64_t near_from = from > kNearBack ? from - kNearBack : 0;
  const std::uint64_t near_to = std::min(limit, from + kNearAhead);
  if (read(near_from, near_to) && find_split(window_.get(), window_size_, near_from, from, most_, split))
    return true;
  // Back far enough for two tags of the longest kind a start may hold.
  const std::uint64_t back = 2 * static_cast<std::uint64_t>(most_) + kNearBack;
  const std::uint64_t far_from = from > back ? from - back : 0;
  const std::uint64_t far_to = std::min(limit, from + kFarAhead);
  if (far_from == near_from && far_to == near_to) return false;  // that was all there is
  // A read that fails here fails in the worker too, which reports it.
  return read(far_from, far_to) && find_split(window_.get(), window_size_, far_from, from, most_, split);
}

bool ChunkPlanner::read(std::uint64_t from, std::uint64_t to) {
  window_size_ = static_cast<std::size_t>(to - from);
  char* const w = reinterpret_cast<char*>(window_.get());
  for (std::size_t done = 0; done < window_size_;) {
    const long got = in_.read_at(w + done, window_size_ - done, from + done);
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace detag
