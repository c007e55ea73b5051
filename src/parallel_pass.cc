#include "parallel_pass.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include "layout.h"
#include "pass_state.h"
#include "spill_file.h"
#include "work_queue.h"

namespace detag {

namespace {

constexpr std::uint64_t kNoMark = PassState::kNoMark;

// Where one chunk ends and the next begins: the chunk ends with the text
// byte at `at`. The two tags before it are raw input ranges [begin, end),
// the newer first; an empty range is no tag (the document has fewer).
struct Split {
  std::uint64_t at = 0;
  std::uint64_t tag1_begin = 0, tag1_end = 0;
  std::uint64_t tag2_begin = 0, tag2_end = 0;
};

bool is_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// A byte the pass copies as text, when it stands outside a tag, and that
// exists for the pass (a CR is dropped, a 1Ah ends the input).
bool is_text(unsigned char c) { return !is_space(c) && c != '<' && c != '>' && c != 0x1A; }

const unsigned char* last_of(const unsigned char* p, unsigned char c, std::size_t n) {
  return static_cast<const unsigned char*>(memrchr(p, c, n));
}
const unsigned char* first_of(const unsigned char* p, unsigned char c, std::size_t n) {
  return static_cast<const unsigned char*>(std::memchr(p, c, n));
}

enum class Look { kFound, kInside, kUnknown };

// Input bytes [base, base + n) in memory, for finding splits.
struct Window {
  std::uint64_t base = 0;
  std::vector<unsigned char> bytes;

  bool read(RandomSource& in, std::uint64_t from, std::uint64_t to) {
    base = from;
    bytes.resize(static_cast<std::size_t>(to - from));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const long got = in.read_at(reinterpret_cast<char*>(bytes.data()) + done, bytes.size() - done, from + done);
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

  // Whether the text byte at index t stands outside any tag and the two tags
  // before it are found in the window, each at most `most` bytes.
  Look look_back(std::size_t t, std::size_t most, Split& s) const {
    const unsigned char* w = bytes.data();
    const bool at_start = base == 0;  // nothing lies before the window
    const unsigned char* lt = last_of(w, '<', t);
    const unsigned char* gt = last_of(w, '>', t);
    if (lt != nullptr && (gt == nullptr || gt < lt)) return Look::kInside;
    s.at = base + t;
    s.tag1_begin = s.tag1_end = s.tag2_begin = s.tag2_end = 0;
    if (lt == nullptr) return at_start ? Look::kFound : Look::kUnknown;
    // The newest tag: it holds lt and ends at the first '>' after it; it
    // starts at the first '<' after the last '>' before lt.
    const unsigned char* end1 = first_of(lt, '>', static_cast<std::size_t>(gt - lt) + 1);
    const unsigned char* start1 = tag_start(lt);
    if (start1 == nullptr || static_cast<std::size_t>(end1 + 1 - start1) > most) return Look::kUnknown;
    s.tag1_begin = base + static_cast<std::uint64_t>(start1 - w);
    s.tag1_end = base + static_cast<std::uint64_t>(end1 + 1 - w);
    // The one before, by the same rule from the last '<' before it.
    const unsigned char* lt2 = last_of(w, '<', static_cast<std::size_t>(start1 - w));
    if (lt2 == nullptr) return at_start ? Look::kFound : Look::kUnknown;
    const unsigned char* end2 = first_of(lt2, '>', static_cast<std::size_t>(start1 - lt2));
    const unsigned char* start2 = tag_start(lt2);
    if (end2 == nullptr || start2 == nullptr || static_cast<std::size_t>(end2 + 1 - start2) > most)
      return Look::kUnknown;
    s.tag2_begin = base + static_cast<std::uint64_t>(start2 - w);
    s.tag2_end = base + static_cast<std::uint64_t>(end2 + 1 - w);
    return Look::kFound;
  }

  // Where the tag that holds the '<' at lt starts, or null when the window
  // does not reach back far enough to tell.
  const unsigned char* tag_start(const unsigned char* lt) const {
    const unsigned char* w = bytes.data();
    const unsigned char* gt = last_of(w, '>', static_cast<std::size_t>(lt - w));
    if (gt != nullptr) return first_of(gt + 1, '<', static_cast<std::size_t>(lt - gt));
    return base == 0 ? first_of(w, '<', static_cast<std::size_t>(lt - w) + 1) : nullptr;
  }

  // The first split at or after input offset b.
  bool find(std::uint64_t b, std::size_t most, Split& s) const {
    const unsigned char* w = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = static_cast<std::size_t>(b - base);
    while (i < n) {
      if (!is_text(w[i])) {
        ++i;
        continue;
      }
      if (look_back(i, most, s) == Look::kFound) return true;
      // Inside a tag, or its tags are out of sight: only past the next '>'
      // can the answer change.
      const unsigned char* gt = first_of(w + i, '>', n - i);
      if (gt == nullptr) return false;
      i = static_cast<std::size_t>(gt - w) + 1;
    }
    return false;
  }
};

// Where chunks end. The look starts small, since real pages have tags every
// few dozen bytes, and reaches back for two whole tags of the largest kept
// in memory only when it must.
class Planner {
 public:
  Planner(RandomSource& in, std::size_t chunk, std::size_t most)
      : in_(in), size_(in.size()), chunk_(chunk), most_(most), next_(chunk) {}

  bool done() const { return done_; }

  // The next chunk's input range, and the split it starts after (none for
  // the first).
  void next(std::uint64_t& from, std::uint64_t& to, bool& first, Split& start) {
    from = pos_;
    first = first_;
    start = start_;
    while (next_ < size_) {
      const std::uint64_t limit = std::min<std::uint64_t>(next_ + chunk_, size_);
      Split s;
      if (find(next_, limit, s)) {
        to = s.at + 1;
        pos_ = to;
        first_ = false;
        start_ = s;
        next_ = limit;
        return;
      }
      next_ = limit;
    }
    to = size_;
    done_ = true;
  }

 private:
  bool find(std::uint64_t b, std::uint64_t limit, Split& s) {
    constexpr std::uint64_t kNear = 4096;
    const std::uint64_t near_from = b > kNear ? b - kNear : 0;
    const std::uint64_t near_to = std::min(limit, b + kNear);
    if (window_.read(in_, near_from, near_to) && window_.find(b, most_, s)) return true;
    const std::uint64_t back = 2 * most_ + kNear;
    const std::uint64_t far_from = b > back ? b - back : 0;
    if (far_from == near_from && limit == near_to) return false;  // that was all there is
    // A read that fails here fails in the worker too, which reports it.
    return window_.read(in_, far_from, limit) && window_.find(b, most_, s);
  }

  RandomSource& in_;
  const std::uint64_t size_;
  const std::size_t chunk_;
  const std::size_t most_;
  std::uint64_t next_;  // the next nominal boundary
  std::uint64_t pos_ = 0;
  bool first_ = true;
  bool done_ = false;
  Split start_;
  Window window_;
};

// A chunk's input: its range of a RandomSource, read at offsets on the
// one pass's block grid, and to the end of the block its range ends in.
// A read that fails then fails for a block that the one pass would have
// failed to read too; failed_block() says which.
class RangeSource : public ByteSource {
 public:
  explicit RangeSource(RandomSource& in) : in_(in) {}
  void set(std::uint64_t from, std::uint64_t to) {
    pos_ = from;
    to_ = to;
    failed_block_ = kNoMark;
  }
  std::uint64_t failed_block() const { return failed_block_; }

  long read(char* buf, std::size_t n) override {
    if (pos_ >= to_) return 0;
    const std::uint64_t block = pos_ / kDefaultBlock * kDefaultBlock;
    const std::uint64_t grid = block + kDefaultBlock;
    const std::uint64_t want = std::min<std::uint64_t>({n, to_ - pos_, grid - pos_});
    const long got = in_.read_at(buf, static_cast<std::size_t>(want), pos_);
    if (got < 0) {
      failed_block_ = block;
      return got;
    }
    if (got > 0 && pos_ + static_cast<std::uint64_t>(got) == to_ && to_ < grid && !read_tail(grid)) {
      failed_block_ = block;
      return -1;
    }
    pos_ += static_cast<std::uint64_t>(got);
    return got;
  }

 private:
  // The rest of the last block, read and dropped: whether it can be read
  // decides whether the one pass could read this block at all.
  bool read_tail(std::uint64_t grid) {
    tail_.resize(static_cast<std::size_t>(grid - to_));
    for (std::uint64_t at = to_; at < grid;) {
      const long got = in_.read_at(&tail_[0], static_cast<std::size_t>(grid - at), at);
      if (got < 0) return false;
      if (got == 0) break;  // the end of the input
      at += static_cast<std::uint64_t>(got);
    }
    return true;
  }

  RandomSource& in_;
  std::uint64_t pos_ = 0;
  std::uint64_t to_ = 0;
  std::uint64_t failed_block_ = kNoMark;
  std::string tail_;
};

// A chunk's output: memory up to a cap, then an unnamed temporary file, so
// that a chunk whose layout multiplies its bytes costs disk, not memory.
class ChunkSink : public ByteSink {
 public:
  explicit ChunkSink(const char* spill_dir) : spill_(spill_dir) {}
  void clear() {
    used_ = 0;
    spill_.clear();
    hold_failed_ = false;
  }
  bool write(const char* data, std::size_t n) override {
    const std::size_t take = spill_.size() == 0 ? std::min(kMemoryCap - used_, n) : 0;
    if (take > 0) {
      // Allocated whole once and not zeroed: only the pages written become
      // resident, and a reused chunk neither grows nor copies its bytes.
      if (!memory_) memory_.reset(new char[kMemoryCap]);
      std::memcpy(memory_.get() + used_, data, take);
      used_ += take;
    }
    try {
      if (n > take) spill_.append(data + take, n - take);
    } catch (const HoldError&) {
      hold_failed_ = true;
      return false;
    }
    return true;
  }
  std::uint64_t size() const { return used_ + spill_.size(); }
  bool hold_failed() const { return hold_failed_; }

  // Hands bytes [from, to) to out; false when out fails or the temporary
  // file cannot be read back (then hold_failed()).
  bool copy_to(ByteSink& out, std::uint64_t from, std::uint64_t to) {
    if (to > size()) to = size();  // a mark is never past the end; stay safe if one were
    if (from < used_) {
      const std::uint64_t end = std::min<std::uint64_t>(to, used_);
      if (!out.write(memory_.get() + from, static_cast<std::size_t>(end - from))) return false;
      from = end;
    }
    char buf[16384];
    while (from < to) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, to - from));
      try {
        spill_.read(from - used_, buf, n);
      } catch (const HoldError&) {
        hold_failed_ = true;
        return false;
      }
      if (!out.write(buf, n)) return false;
      from += n;
    }
    return true;
  }

 private:
  static constexpr std::size_t kMemoryCap = 2 * 1024 * 1024;
  std::unique_ptr<char[]> memory_;
  std::size_t used_ = 0;
  SpillFile spill_;
  bool hold_failed_ = false;
};

struct Chunk {
  explicit Chunk(const char* spill_dir) : text(spill_dir), tags(spill_dir), pending(spill_dir) {}

  std::uint64_t from = 0, to = 0;
  bool first = false;
  Split start;

  ChunkSink text, tags, pending;
  // What the conversion found: where its outputs depend on the bits it
  // started without, and the bits it ended with (kUnknown: as it started).
  std::uint64_t line_mark = kNoMark, printed_mark = kNoMark;
  int line_end = PassState::kUnknown, printed_end = PassState::kUnknown;
  bool read_failed = false, ended_by_1a = false, hold_failed = false;
  std::uint64_t failed_block = kNoMark;  // where a read failed, on the block grid
  bool done = false;

  // As before a conversion: nothing found, nothing written.
  void reset_results() {
    line_mark = printed_mark = kNoMark;
    line_end = printed_end = PassState::kUnknown;
    read_failed = ended_by_1a = hold_failed = false;
    failed_block = kNoMark;
  }
};

// One worker's buffers and tags, kept from chunk to chunk.
class Worker {
 public:
  Worker(RandomSource& in, const ConvertOptions& options)
      : in_(in),
        source_(in),
        reader_(source_, options.block, options.vectors),
        st_(options.tag_head, options.spill_dir),
        vectors_(options.vectors),
        txt_(nullptr, kWriterBuffer),
        tags_(nullptr, kWriterBuffer),
        pending_(nullptr, kWriterBuffer) {}

  // Converts the chunk into its own sinks, an output that does not exist
  // into none. Never throws: a failure outside the pass itself leaves the
  // chunk empty and marked as not held.
  void run(Chunk& c, bool want_text, bool want_tags) {
    c.reset_results();
    try {
      c.text.clear();
      c.tags.clear();
      c.pending.clear();
      txt_.retarget(want_text ? &c.text : nullptr);
      tags_.retarget(want_tags ? &c.tags : nullptr);
      pending_.retarget(want_tags ? &c.pending : nullptr);
      const bool read = start(c.first, c.start, PassState::kUnknown, PassState::kUnknown);
      bool held = true;
      if (read) {
        source_.set(c.from, c.to);
        reader_.restart();
        held = run_pass(reader_, txt_, tags_, st_, &pending_, vectors_);
      }
      txt_.flush();
      tags_.flush();
      pending_.flush();
      c.line_mark = st_.line_mark;
      c.printed_mark = st_.printed_mark;
      c.line_end = st_.line;
      c.printed_end = st_.printed;
      c.read_failed = !read || reader_.failed();
      c.failed_block = read ? source_.failed_block() : kNoMark;
      c.ended_by_1a = read && reader_.ended_by_1a();
      c.hold_failed = !held || c.text.hold_failed() || c.tags.hold_failed() || c.pending.hold_failed();
    } catch (const std::exception&) {
      c.text.clear();
      c.tags.clear();
      c.pending.clear();
      c.reset_results();
      c.hold_failed = true;
    }
  }

  // Converts input [from, to) straight into the real outputs, from a start
  // where both bits are known: the way on when a chunk could not be kept.
  ConvertStatus run_direct(std::uint64_t from, std::uint64_t to, bool first, const Split& split, int line,
                           int printed, ByteSink* text, ByteSink* tag) {
    ConvertStatus status;
    try {
      TextModeWriter txt(text);
      TextModeWriter tags(tag);
      const bool read = start(first, split, line, printed);
      bool held = true;
      if (read) {
        source_.set(from, to);
        reader_.restart();
        held = run_pass(reader_, txt, tags, st_, nullptr, vectors_);
      }
      status.read_failed = !read || reader_.failed();
      status.hold_failed = !held;
      status.tag_failed = !tags.flush();
      status.text_failed = !txt.flush();
    } catch (const std::exception&) {
      status.hold_failed = true;
    }
    return status;
  }

 private:
  // Small: these drain into memory, not into a file.
  static constexpr std::size_t kWriterBuffer = 16 * 1024;

  // The state of the pass just after a chunk's start, with the two bits
  // given; false when the tags before it cannot be read. Throws HoldError.
  bool start(bool first, const Split& split, int line, int printed) {
    st_.reset();
    if (first) return true;
    if (!load(split.tag1_begin, split.tag1_end, *st_.lasttag) || !load(split.tag2_begin, split.tag2_end, st_.spare()))
      return false;
    // Just after a text byte: the rules have seen the newest tag, and the
    // whitespace counter is 0.
    st_.test = st_.lasttag->size == 0 ? 0 : compare_value(*st_.lasttag, st_.spare());
    st_.prevtest = st_.test;
    st_.line = line;
    st_.printed = printed;
    return true;
  }

  // A tag before the chunk, as the pass holds it: CRs dropped, cut at a NUL.
  bool load(std::uint64_t begin, std::uint64_t end, HeldTag& tag) {
    tag.clear();
    raw_.resize(static_cast<std::size_t>(end - begin));
    for (std::size_t done = 0; done < raw_.size();) {
      const long got = in_.read_at(&raw_[done], raw_.size() - done, begin + done);
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    clean_.clear();
    for (char c : raw_) {
      if (c == '\r') continue;
      if (c == '\0') break;
      if (c == '/' && tag.slash == HeldTag::kNone) tag.slash = clean_.size();
      if (c == '\n') tag.has_lf = true;
      clean_ += c;
    }
    tag.append(clean_.data(), clean_.size());
    return true;
  }

  RandomSource& in_;
  RangeSource source_;
  TextModeReader reader_;
  PassState st_;
  VectorBuild vectors_;
  TextModeWriter txt_, tags_, pending_;
  std::string raw_, clean_;
};

// Writes one output of the chunks in order, settling the bit that output
// depends on as it goes: the pending line feed for the text file,
// `printed` for the tag file. The two outputs depend on one bit each, so
// each is joined by its own thread.
class OutputJoiner {
 public:
  // `bit` is the bit's value at the document's start; the chunk's insert
  // goes in when the bit is `insert_when` as the chunk starts.
  OutputJoiner(ByteSink* out, int bit, int insert_when) : out_(out), bit_(bit), insert_when_(insert_when) {}

  // `insert` null: a line end.
  void join(ChunkSink& part, std::uint64_t mark, int bit_end, ChunkSink* insert) {
    if (out_ != nullptr && !failed_ && !held_back_) {
      static const char kLineEnd[] = "\r\n";
      const bool in = mark != kNoMark && bit_ == insert_when_;
      const bool ok = part.copy_to(*out_, 0, in ? mark : part.size()) &&
                      (!in || (insert != nullptr ? insert->copy_to(*out_, 0, insert->size()) : out_->write(kLineEnd, 2))) &&
                      (!in || part.copy_to(*out_, mark, part.size()));
      // A temporary file that cannot be read back is no failed write.
      if (!ok && (part.hold_failed() || (insert != nullptr && insert->hold_failed()))) {
        held_back_ = true;
      } else if (!ok) {
        failed_ = true;
      }
    }
    if (bit_end != PassState::kUnknown) bit_ = bit_end;
  }
  bool failed() const { return failed_; }
  bool held_back() const { return held_back_; }
  // The bit as the next chunk starts.
  int bit() const { return bit_; }
  // The output, while it can still be written to.
  ByteSink* live() const { return failed_ || held_back_ ? nullptr : out_; }

 private:
  ByteSink* out_;
  int bit_;
  const int insert_when_;
  bool failed_ = false;
  bool held_back_ = false;
};

}  // namespace

unsigned usable_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

ConvertStatus convert_parallel(RandomSource& in, ByteSink* text, ByteSink* tag, const ConvertOptions& options) {
  const unsigned workers = options.workers == 0 ? 1 : options.workers;
  const std::size_t chunk = options.chunk == 0 ? 1 : options.chunk;
  const std::size_t head = options.tag_head < kMinTagHead ? kMinTagHead : options.tag_head;
  // Chunks in flight: enough that no worker waits for the joiners, few
  // enough that their outputs stay a few megabytes.
  const std::size_t in_flight = static_cast<std::size_t>(workers) + 4;

  std::mutex mutex;
  std::condition_variable changed;  // a chunk converted, or one free again
  std::vector<std::unique_ptr<Chunk>> free_chunks;
  bool stopped = false;  // under mutex: the input has ended, skip the rest
  WorkQueue<Chunk*> work(in_flight);
  WorkQueue<Chunk*> tag_work(in_flight);
  OutputJoiner text_joiner(text, 0, 1);
  OutputJoiner tag_joiner(tag, 1, 0);
  std::vector<std::thread> workers_threads;
  std::thread tag_thread;
  const auto give_back = [&](Chunk* c) {
    std::lock_guard<std::mutex> lock(mutex);
    free_chunks.emplace_back(c);
    changed.notify_all();
  };
  const auto stop = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    stopped = true;
    changed.notify_all();
  };
  const auto end_threads = [&] {
    work.close();
    tag_work.close();
    for (std::thread& t : workers_threads) t.join();
    workers_threads.clear();
    if (tag_thread.joinable()) tag_thread.join();
  };
  try {
    free_chunks.reserve(in_flight);
    for (std::size_t i = 0; i < in_flight; ++i) free_chunks.emplace_back(new Chunk(options.spill_dir));
    for (unsigned i = 0; i < workers; ++i) {
      workers_threads.emplace_back([&] {
        std::unique_ptr<Worker> worker;
        Chunk* c;
        while (work.pop(c)) {
          bool skip;
          {
            std::lock_guard<std::mutex> lock(mutex);
            skip = stopped;
          }
          if (!skip) {
            try {
              if (!worker) worker.reset(new Worker(in, options));
              worker->run(*c, text != nullptr, tag != nullptr);
            } catch (const std::exception&) {
              c->reset_results();
              c->hold_failed = true;
            }
          }
          std::lock_guard<std::mutex> lock(mutex);
          c->done = true;
          changed.notify_all();
        }
      });
    }
    tag_thread = std::thread([&] {
      Chunk* c;
      while (tag_work.pop(c)) {
        tag_joiner.join(c->tags, c->printed_mark, c->printed_end, &c->pending);
        if (tag_joiner.held_back()) stop();  // the tag file cannot go on: neither can the text
        give_back(c);
      }
    });
  } catch (const std::exception&) {
    // No threads or no memory for them (a tight address-space limit, say):
    // the one pass needs less of both.
    end_threads();
    RangeSource whole(in);
    whole.set(0, in.size());
    return convert(whole, text, tag, options);
  }

  ConvertStatus status;
  std::deque<Chunk*> order;
  try {
    Planner planner(in, chunk, head);
    std::unique_ptr<Worker> own;  // this thread's, for converting a chunk again
    for (;;) {
      while (!planner.done()) {
        Chunk* c = nullptr;
        {
          std::unique_lock<std::mutex> lock(mutex);
          // With nothing in flight, wait for the tag joiner to free a chunk.
          changed.wait(lock, [&] { return stopped || !free_chunks.empty() || !order.empty(); });
          if (stopped || free_chunks.empty()) break;
          c = free_chunks.back().release();
          free_chunks.pop_back();
        }
        c->done = false;
        c->reset_results();
        order.push_back(c);
        planner.next(c->from, c->to, c->first, c->start);
        work.push(c);
      }
      if (order.empty()) break;
      Chunk* c = order.front();
      bool skip;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return c->done; });
        skip = stopped;
      }
      order.pop_front();
      if (skip) {
        give_back(c);
        continue;
      }
      if (!own) own.reset(new Worker(in, options));
      if (c->hold_failed) {
        // A tag the one pass could not hold either, or a chunk's output that
        // found no temporary space, which the one pass does not need: go on
        // as the one pass from this chunk's start, straight into the
        // outputs, once everything before it is written and both bits are
        // known.
        stop();
        give_back(c);
        end_threads();
        const ConvertStatus rest = own->run_direct(c->from, in.size(), c->first, c->start, text_joiner.bit(),
                                                   tag_joiner.bit(), text_joiner.live(), tag_joiner.live());
        status.read_failed = status.read_failed || rest.read_failed;
        status.hold_failed = status.hold_failed || rest.hold_failed;
        status.text_failed = rest.text_failed;
        status.tag_failed = rest.tag_failed;
        break;
      }
      if (c->read_failed && c->failed_block != kNoMark && c->failed_block < c->to) {
        // The one pass would have stopped at the start of the block that
        // failed, which may lie before bytes this chunk did read: convert the
        // chunk again up to there. (An earlier chunk cannot have read into
        // that block, or it would have failed first.)
        c->to = c->failed_block > c->from ? c->failed_block : c->from;
        own->run(*c, text != nullptr, tag != nullptr);
        c->read_failed = true;
      }
      text_joiner.join(c->text, c->line_mark, c->line_end, nullptr);
      status.read_failed = status.read_failed || c->read_failed;
      status.hold_failed = status.hold_failed || c->hold_failed || text_joiner.held_back();
      const bool ended = c->read_failed || c->ended_by_1a || status.hold_failed;
      tag_work.push(c);
      if (ended) stop();  // nothing after this chunk is input any more
    }
  } catch (const std::exception&) {
    // Out of memory for a window, say: what was joined stays, the rest is
    // not converted.
    stop();
    status.hold_failed = true;
  }
  end_threads();
  for (Chunk* c : order) delete c;  // left in flight when something failed
  status.text_failed = status.text_failed || text_joiner.failed();
  status.tag_failed = status.tag_failed || tag_joiner.failed();
  status.hold_failed = status.hold_failed || text_joiner.held_back() || tag_joiner.held_back();
  return status;
}

}  // namespace detag
