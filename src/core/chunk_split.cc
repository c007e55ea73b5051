#include "chunk_split.h"

#include <algorithm>
#include <cstring>

namespace detag {

namespace {

constexpr std::uint64_t kNearBack = kCutNearBack;
constexpr std::uint64_t kNearAhead = kCutNearAhead;
constexpr std::uint64_t kFarAhead = kCutFarAhead;
constexpr std::size_t kCarriedTags = kCutCarriedTags;
constexpr std::uint64_t kCarryRead = kCutCarryRead;

const unsigned char* first_of(const unsigned char* p, unsigned char c, std::size_t n) {
  return static_cast<const unsigned char*>(std::memchr(p, c, n));
}

}  // namespace

bool find_split(const unsigned char* bytes, std::size_t n, std::uint64_t base, std::uint64_t from, std::size_t most,
                SplitWalk& walk, std::size_t& tags_left, Split& split) {
  std::size_t pos;
  if (walk.synced) {
    pos = static_cast<std::size_t>(walk.pos - base);
  } else {
    // Just after a '>' no tag is open, whatever came before the bytes; the
    // tags before it are not known.
    const unsigned char* gt = first_of(bytes, '>', n);
    if (gt == nullptr) return false;
    pos = static_cast<std::size_t>(gt - bytes) + 1;
    walk.synced = true;
    walk.tags_known = 0;
  }
  const std::size_t want = from > base ? static_cast<std::size_t>(from - base) : 0;
  for (;;) {
    const unsigned char* lt = first_of(bytes + pos, '<', n - pos);
    const std::size_t gap_end = lt != nullptr ? static_cast<std::size_t>(lt - bytes) : n;
    // [pos, gap_end) is text outside any tag, after the two tags known.
    if (gap_end > want && walk.tags_known == 2 && walk.newer_end - walk.newer_begin <= most &&
        walk.older_end - walk.older_begin <= most) {
      for (std::size_t i = std::max(pos, want); i < gap_end; ++i) {
        if (!is_split_byte(bytes[i])) continue;
        split.at = base + i;
        split.tag1_begin = walk.newer_begin;
        split.tag1_end = walk.newer_end;
        split.tag2_begin = walk.older_begin;
        split.tag2_end = walk.older_end;
        walk.pos = split.at + 1;
        return true;
      }
    }
    if (lt == nullptr) {
      walk.pos = base + n;
      return false;
    }
    const unsigned char* gt = first_of(lt + 1, '>', n - gap_end - 1);
    if (gt == nullptr) {
      walk.pos = base + gap_end;  // the tag runs past the bytes: read it whole next time
      return false;
    }
    if (tags_left == 0) {
      walk.synced = false;
      return false;
    }
    --tags_left;
    walk.older_begin = walk.newer_begin;
    walk.older_end = walk.newer_end;
    walk.newer_begin = base + gap_end;
    walk.newer_end = base + static_cast<std::uint64_t>(gt - bytes) + 1;
    if (walk.tags_known < 2) ++walk.tags_known;
    pos = static_cast<std::size_t>(gt - bytes) + 1;
  }
}

ChunkPlanner::ChunkPlanner(RandomSource& in, std::size_t chunk, std::size_t most)
    : in_(in), size_(in.size()), chunk_(chunk == 0 ? 1 : chunk), most_(most), next_edge_(chunk_) {}

void ChunkPlanner::reserve() {
  // The largest of the reads: the far look around an edge.
  looked_.reset(new unsigned char[static_cast<std::size_t>(std::max(2 * most_ + kNearBack + kFarAhead, kCarryRead))]);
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
  if (carried_.synced && walk_on(from, limit, split)) return true;
  if (carried_.synced) return false;  // the walk is exact: there is no cut to find
  // Back far enough for two tags of the longest kind a start may hold.
  const std::uint64_t back = 2 * static_cast<std::uint64_t>(most_) + kNearBack;
  const std::uint64_t near_from = from > kNearBack ? from - kNearBack : 0;
  const std::uint64_t near_to = std::min(limit, from + kNearAhead);
  const std::uint64_t far_from = from > back ? from - back : 0;
  const std::uint64_t far_to = std::min(limit, from + kFarAhead);
  if (look(near_from, near_to, from, split)) return true;
  if (far_from == near_from && far_to == near_to) return false;  // that was all there is
  return look(far_from, far_to, from, split);
}

// The walk from the last cut, in reads that start small and grow: where
// tags are dense it soon passes more than a few and gives up, having read
// little; where they are sparse it reads on at the speed of a copy.
bool ChunkPlanner::walk_on(std::uint64_t from, std::uint64_t limit, Split& split) {
  std::size_t tags_left = kCarriedTags;
  std::uint64_t step = kNearBack;
  const std::uint64_t reach = std::min(limit, from + kFarAhead);
  while (carried_.pos < reach) {
    const std::uint64_t begin = carried_.pos;
    const std::uint64_t end = std::min(reach, begin + step);
    if (!read(begin, end)) {
      carried_.synced = false;
      return false;
    }
    if (find_split(looked_.get(), looked_size_, begin, from, most_, carried_, tags_left, split)) return true;
    if (!carried_.synced) return false;
    if (carried_.pos == begin) {
      // A tag longer than this read: a longer one, or, when even the
      // longest read cannot hold it, the looks around the edge.
      if (end == reach || step == kCarryRead) {
        carried_.synced = false;
        return false;
      }
    }
    step = std::min(2 * step, kCarryRead);
  }
  return false;
}

bool ChunkPlanner::look(std::uint64_t begin, std::uint64_t end, std::uint64_t from, Split& split) {
  // A read that fails here fails in the worker too, which reports it.
  if (!read(begin, end)) return false;
  SplitWalk walk = begin == 0 ? SplitWalk::at_start() : SplitWalk();
  std::size_t tags_left = static_cast<std::size_t>(-1);
  if (!find_split(looked_.get(), looked_size_, begin, from, most_, walk, tags_left, split)) return false;
  carried_ = walk;
  return true;
}

bool read_all_at(RandomSource& in, char* buf, std::size_t n, std::uint64_t offset) {
  for (std::size_t done = 0; done < n;) {
    const long got = in.read_at(buf + done, n - done, offset + done);
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool ChunkPlanner::read(std::uint64_t from, std::uint64_t to) {
  looked_size_ = static_cast<std::size_t>(to - from);
  return read_all_at(in_, reinterpret_cast<char*>(looked_.get()), looked_size_, from);
}

}  // namespace detag
