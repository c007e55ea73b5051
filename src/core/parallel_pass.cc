#include "parallel_pass.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <sched.h>

#include "chunk_output.h"
#include "chunk_split.h"
#include "chunk_worker.h"
#include "output_joiner.h"
#include "pass_state.h"
#include "range_source.h"
#include "worker_thread.h"

namespace detag {

namespace {

constexpr std::uint64_t kNoMark = PassState::kNoMark;
constexpr std::uint64_t kToTheEnd = RangeSource::kToTheEnd;

// How many chunks the planner can hand out before the last one: one per
// nominal edge at most, since a chunk never ends before its edge. Only
// those go to the workers (the joining thread converts the last), so more
// workers or slots than that would only take memory and wait.
std::uint64_t chunks_before_last(std::uint64_t size, std::size_t chunk) {
  return size == 0 ? 0 : (size - 1) / (chunk == 0 ? 1 : chunk);
}

// The workers a conversion starts: as many as asked (0 taken for 1), but
// never more than kMostChunkWorkers, whatever the caller asked, nor more
// than there are chunks for.
unsigned chunk_workers(unsigned asked, std::uint64_t chunks) {
  const std::uint64_t most = std::min<std::uint64_t>(kMostChunkWorkers, std::max<std::uint64_t>(chunks, 1));
  return static_cast<unsigned>(std::min<std::uint64_t>(asked == 0 ? 1 : asked, most));
}

// The chunked conversion of one input: everything it needs is taken by
// reserve_chunks() and start_threads() before a byte is written, so that
// it either runs with it or leaves the input to the one pass untouched;
// afterwards nothing it does allocates, and a chunk that fails all the same hands the rest of the
// input to the one pass from that chunk's start.
//
// Chunks are numbered in input order; chunk number k lives in slot
// k % slots for its whole life (planned, converted, its text joined, its
// tags joined), and a slot is planned again only once its chunk's tags
// are joined.
class Pipeline {
 public:
  // Throws std::bad_alloc.
  Pipeline(RandomSource& in, ByteSink* text, ByteSink* tag, const ConvertOptions& options)
      : in_(in),
        text_(text),
        tag_(tag),
        options_(options),
        kernels_(choose_kernels(options.vectors)),
        handed_out_(chunks_before_last(in.size(), options.chunk)),
        workers_(chunk_workers(options.threads, handed_out_)),
        // No more than the chunks there are, and still at least workers_.
        slots_(static_cast<std::size_t>(
            std::min<std::uint64_t>(workers_ + kChunksBeyondWorkers, std::max<std::uint64_t>(handed_out_, 1)))),
        most_(options.tag_head < kMinTagHead ? kMinTagHead : options.tag_head),
        planner_(in, options.chunk, most_) {}

  ~Pipeline() { stop_threads(); }

  // What the one pass needs, taken first, so that it is there whatever
  // comes of the rest. Throws std::bad_alloc.
  void reserve_one_pass() { own_.reset(new ChunkWorker(in_, options_, kernels_, most_, true)); }
  // The planner's buffer, and the first chunk. Throws std::bad_alloc.
  void plan_first_chunk() {
    planner_.reserve();
    next_range_ = planner_.next();
  }
  // The input holds no place to cut it: the one pass is all there is.
  bool one_chunk() const { return next_range_.last; }

  // Takes the memory of the chunks in flight, the joiners and the workers;
  // false when it cannot be had. Nothing has been written then.
  bool reserve_chunks() {
    try {
      blocks_.reset(new OutputBlocks(options_.chunk_output_budget));
      room_per_chunk_ = std::min(blocks_->count(), 2 * (options_.chunk / kChunkOutputBlock + 1));
      text_joiner_.reset(new OutputJoiner(text_, OutputJoiner::kPendingLineFeed));
      tag_joiner_.reset(new OutputJoiner(tag_, OutputJoiner::kLastTagPrinted));
      for (std::size_t i = 0; i < slots_; ++i) chunks_.emplace_back(new ChunkSlot(*blocks_, options_.spill_dir));
      // Each thread's own ChunkWorker, made here: a first allocation in a new
      // thread would give it a heap arena of its own, 64 MiB of address
      // space each.
      for (unsigned i = 0; i < workers_; ++i) {
        converters_.emplace_back(new ChunkConverter{
            this, std::unique_ptr<ChunkWorker>(new ChunkWorker(in_, options_, kernels_, most_, false))});
      }
      threads_.reserve(workers_);
      for (unsigned i = 0; i < workers_; ++i) threads_.emplace_back(new WorkerThread);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  // Starts the workers, the tag thread and the planning thread, after
  // reserve_chunks(); false when one cannot be had. Nothing has been
  // written then, and stop_threads() ends those that did start.
  bool start_threads() {
    for (unsigned i = 0; i < workers_; ++i) {
      if (!threads_[i]->start(&Pipeline::convert_chunks, converters_[i].get())) return false;
    }
    return tag_thread_.start(&Pipeline::join_tags, this) && plan_thread_.start(&Pipeline::plan_chunks, this);
  }

  // Gives back what reserve_chunks() took; after stop_threads().
  void release_chunks() {
    threads_.clear();
    converters_.clear();
    chunks_.clear();
    text_joiner_.reset();
    tag_joiner_.reset();
    blocks_.reset();
  }

  // The one pass over the whole input, in the buffers reserve_one_pass()
  // took.
  ConvertStatus convert_whole_input() {
    ChunkPlanner::Chunk whole_input;
    return own_->convert_to_end(whole_input, 0, 1, text_, tag_);
  }

  // The last chunk is converted here, straight into the outputs, once all
  // before it are joined: its output may be any size (it runs to the end
  // of an input that may hold no cut for a long way), and written directly
  // it costs no memory and no temporary file. The threads have ended when
  // it returns, so that the joiners' results are final.
  ConvertStatus convert_in_chunks() {
    ConvertStatus status;
    bool ended = false;
    for (std::uint64_t k = 0;; ++k) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // The tag thread may stop the text at any chunk, one not even
        // planned yet: the planner plans no chunk from there on.
        converted_cv_.wait(lock, [&] {
          return (k < planned_ && slot(k).converted) || (planning_done_ && k >= planned_) || k >= skip_from_;
        });
        if (k >= skip_from_) {
          ended = true;  // the tag file could not go on
          break;
        }
        if (k >= planned_) break;  // every chunk but the last joined
      }
      ended = !join_text_or_take_over(k, status);
      if (ended) break;
    }
    // Every tag output joined, before the rest is converted or the threads
    // go.
    wait_tags_joined();
    if (!ended) convert_rest(next_range_, status);
    stop_threads();
    status.text_failed = status.text_failed || text_joiner_->failed();
    status.tag_failed = status.tag_failed || tag_joiner_->failed();
    status.hold_failed = status.hold_failed || text_joiner_->held_back() || tag_joiner_->held_back();
    return status;
  }

  // Ends the threads; those converting a chunk finish it first.
  void stop_threads() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    planned_cv_.notify_all();
    text_joined_cv_.notify_all();
    room_freed_cv_.notify_all();
    plan_thread_.join();
    for (auto& t : threads_) t->join();
    tag_thread_.join();
  }

 private:
  struct ChunkConverter {
    Pipeline* pipeline;
    std::unique_ptr<ChunkWorker> worker;
  };

  ChunkSlot& slot(std::uint64_t k) { return *chunks_[static_cast<std::size_t>(k % slots_)]; }

  // Under mutex_: whether another chunk may start. Only while the output
  // budget has room for a chunk of the usual size, so that chunks wait
  // rather than spill to their temporary files, unless none is in flight:
  // then the one that starts may outgrow the budget.
  bool output_room_for_one() { return planned_ == text_joined_ || blocks_->free_count() >= room_per_chunk_; }

  // The planning thread: hands out chunks while slots are free, apart from
  // the joining thread, since finding cuts in text with few tags reads
  // that text once more.
  static void plan_chunks(void* arg) {
    Pipeline& p = *static_cast<Pipeline*>(arg);
    while (!p.next_range_.last) {
      std::uint64_t k;
      {
        std::unique_lock<std::mutex> lock(p.mutex_);
        p.room_freed_cv_.wait(
            lock, [&] { return p.closing_ || (p.planned_ < p.tag_joined_ + p.slots_ && p.output_room_for_one()); });
        if (p.closing_ || p.planned_ >= p.skip_from_) return;
        k = p.planned_;
      }
      ChunkSlot& c = p.slot(k);  // free: its last chunk's tags are joined
      c.range = p.next_range_;
      c.reset_results();
      {
        std::lock_guard<std::mutex> lock(p.mutex_);
        c.converted = false;
        ++p.planned_;
      }
      p.planned_cv_.notify_one();
      p.next_range_ = p.planner_.next();
    }
    {
      std::lock_guard<std::mutex> lock(p.mutex_);
      p.planning_done_ = true;
    }
    p.converted_cv_.notify_all();
  }

  // Waits until the tags of every chunk whose text is joined are joined
  // too.
  void wait_tags_joined() {
    std::unique_lock<std::mutex> lock(mutex_);
    tag_joined_cv_.wait(lock, [&] { return tag_joined_ == text_joined_; });
  }

  // Converts from the start of `range` to the input's end straight into
  // the outputs; after wait_tags_joined(), when every chunk before it is
  // joined and both bits are known.
  void convert_rest(const ChunkPlanner::Chunk& range, ConvertStatus& status) {
    const ConvertStatus rest =
        own_->convert_to_end(range, text_joiner_->bit(), tag_joiner_->bit(), text_joiner_->live(), tag_joiner_->live());
    status.read_failed = status.read_failed || rest.read_failed;
    status.hold_failed = status.hold_failed || rest.hold_failed;
    status.text_failed = rest.text_failed;
    status.tag_failed = rest.tag_failed;
  }

  // Joins chunk k's text, or from a chunk that could not be kept takes
  // over as the one pass: converts the rest straight into the outputs.
  // False once nothing after k is input any more.
  bool join_text_or_take_over(std::uint64_t k, ConvertStatus& status) {
    ChunkSlot& c = slot(k);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (k >= skip_from_) return false;  // the tag file could not go on
    }
    if (c.hold_failed) {
      // A tag the one pass could not hold either, or a chunk's output that
      // found no temporary space, which the one pass does not need: go on
      // as the one pass from this chunk's start, once everything before it
      // is written and both bits are known.
      {
        std::lock_guard<std::mutex> lock(mutex_);
        skip_from_ = k;
      }
      wait_tags_joined();
      convert_rest(c.range, status);
      return false;
    }
    if (c.read_failed && c.failed_block != kNoMark && c.failed_block < c.range.to) {
      // The one pass would have stopped at the start of the block that
      // failed, which may lie before bytes this chunk did read: convert the
      // chunk again up to there. (An earlier chunk cannot have read into
      // that block, or it would have failed first.)
      c.range.to = c.failed_block > c.range.from ? c.failed_block : c.range.from;
      own_->convert_chunk(c, text_ != nullptr, tag_ != nullptr);
      c.read_failed = true;
    }
    text_joiner_->join(c.text, c.line_mark, c.line_end, nullptr);
    c.text.clear();  // its blocks back to the budget at once
    status.read_failed = status.read_failed || c.read_failed;
    status.hold_failed = status.hold_failed || c.hold_failed || text_joiner_->held_back();
    const bool ended = c.read_failed || c.ended_by_1a || status.hold_failed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++text_joined_;
      if (ended) skip_from_ = k + 1;
    }
    text_joined_cv_.notify_one();
    room_freed_cv_.notify_one();  // the text's blocks are free
    return !ended;
  }

  // A worker thread: converts chunks as they are planned, in order.
  static void convert_chunks(void* arg) {
    auto* self = static_cast<ChunkConverter*>(arg);
    Pipeline& p = *self->pipeline;
    for (;;) {
      std::uint64_t k;
      bool skip;
      {
        std::unique_lock<std::mutex> lock(p.mutex_);
        p.planned_cv_.wait(lock, [&] { return p.closing_ || p.taken_ < p.planned_; });
        if (p.closing_) return;
        k = p.taken_++;
        skip = k >= p.skip_from_;
      }
      ChunkSlot& c = p.slot(k);
      if (!skip) self->worker->convert_chunk(c, p.text_ != nullptr, p.tag_ != nullptr);
      {
        std::lock_guard<std::mutex> lock(p.mutex_);
        c.converted = true;
      }
      p.converted_cv_.notify_all();
    }
  }

  // The tag thread: joins each chunk's tags once its text is joined, and
  // frees the chunk's slot.
  static void join_tags(void* arg) {
    Pipeline& p = *static_cast<Pipeline*>(arg);
    for (;;) {
      std::uint64_t k;
      {
        std::unique_lock<std::mutex> lock(p.mutex_);
        p.text_joined_cv_.wait(lock, [&] { return p.closing_ || p.tag_joined_ < p.text_joined_; });
        if (p.tag_joined_ == p.text_joined_) return;  // closing, and all joined
        k = p.tag_joined_;
      }
      ChunkSlot& c = p.slot(k);
      p.tag_joiner_->join(c.tags, c.printed_mark, c.printed_end, &c.pending);
      c.tags.clear();
      c.pending.clear();
      {
        std::lock_guard<std::mutex> lock(p.mutex_);
        ++p.tag_joined_;
        // The tag file cannot go on: neither can the text.
        if (p.tag_joiner_->held_back()) p.skip_from_ = std::min(p.skip_from_, p.tag_joined_);
      }
      p.tag_joined_cv_.notify_all();
      p.converted_cv_.notify_all();  // the text joiner, should it wait for a chunk now skipped
      p.room_freed_cv_.notify_one();
    }
  }

  RandomSource& in_;
  ByteSink* const text_;
  ByteSink* const tag_;
  const ConvertOptions& options_;
  const Kernels kernels_;           // chosen once for every worker
  const std::uint64_t handed_out_;  // chunks the workers can get at most
  const unsigned workers_;
  const std::size_t slots_;
  const std::size_t most_;
  // The blocks a chunk's outputs usually take: on real pages its text and
  // its tags are each less than its input.
  std::size_t room_per_chunk_ = 0;
  ChunkPlanner planner_;
  ChunkPlanner::Chunk next_range_;  // the next chunk to hand out
  std::unique_ptr<OutputBlocks> blocks_;
  std::unique_ptr<OutputJoiner> text_joiner_, tag_joiner_;
  std::vector<std::unique_ptr<ChunkSlot>> chunks_;
  std::unique_ptr<ChunkWorker> own_;  // the joining thread's, for converting a chunk again
  std::vector<std::unique_ptr<ChunkConverter>> converters_;
  std::vector<std::unique_ptr<WorkerThread>> threads_;
  WorkerThread tag_thread_;
  WorkerThread plan_thread_;

  std::mutex mutex_;
  // Each condition variable is named for the event it announces, and
  // announces closing_ too where its waiters would otherwise wait on.
  std::condition_variable planned_cv_;      // to the workers: a chunk planned
  std::condition_variable converted_cv_;    // to the text joiner: a chunk converted or skipped, or the last planned
  std::condition_variable text_joined_cv_;  // to the tag thread: a chunk's text joined
  std::condition_variable tag_joined_cv_;   // to the text joiner: a chunk's tags joined
  std::condition_variable room_freed_cv_;   // to the planner: a slot or output blocks freed
  // Under mutex_: counts of chunks so far, in input order.
  std::uint64_t planned_ = 0;
  std::uint64_t taken_ = 0;
  std::uint64_t text_joined_ = 0;
  std::uint64_t tag_joined_ = 0;
  std::uint64_t skip_from_ = kToTheEnd;  // chunks from here on are no input: not converted
  bool planning_done_ = false;           // next_range_ is the last chunk
  bool closing_ = false;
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
  try {
    Pipeline pipeline(in, text, tag, options);
    pipeline.reserve_one_pass();
    pipeline.plan_first_chunk();
    if (!pipeline.one_chunk() && pipeline.reserve_chunks() && pipeline.start_threads()) {
      return pipeline.convert_in_chunks();
    }
    // No memory or no threads for the chunks (a tight address-space limit,
    // say), and nothing written yet: the one pass needs less of both.
    pipeline.stop_threads();
    pipeline.release_chunks();
    return pipeline.convert_whole_input();
  } catch (const std::bad_alloc&) {
    // Not even the one pass's buffers as a chunk's worker holds them: the
    // plain one pass needs fewer still.
  }
  try {
    RangeSource whole(in);
    whole.set(0, kToTheEnd);
    return convert(whole, text, tag, options);
  } catch (const std::bad_alloc&) {
    ConvertStatus status;
    status.hold_failed = true;
    return status;
  }
}

}  // namespace detag
