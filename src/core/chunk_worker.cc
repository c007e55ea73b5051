/*
 * Runs the conversion pass over one range of a large input, starting as if the pass had already
 * read everything before it. Both entry points first rebuild the pass state from the two tags
 * before the cut, then point source_ at the range and run the pass through reader_. One writes
 * into a slot's sinks with the two starting bits unknown, the other straight into the real outputs
 * with them given. The state, reader and tag buffers are shared between calls, so one worker does
 * one conversion at a time.
 */
#include "chunk_worker.h"

#include <exception>

#include "layout.h"

namespace detag {

ChunkWorker::ChunkWorker(RandomSource& in, const ConvertOptions& options, Kernels kernels, std::size_t most,
                         bool to_the_end)
    : in_(in),
      source_(in),
      reader_(source_, options.block == 0 ? 1 : options.block, kernels),
      st_(options.tag_head, options.spill_dir),
      kernels_(kernels),
      txt_(nullptr, kWriterBuffer),
      tags_(nullptr, kWriterBuffer),
      pending_(nullptr, kWriterBuffer) {
  raw_.reserve(most);
  clean_.reserve(most);
  if (to_the_end) {
    direct_txt_.reset(new TextModeWriter(nullptr));
    direct_tags_.reset(new TextModeWriter(nullptr));
  }
}

void ChunkWorker::convert_chunk(ChunkSlot& c, bool want_text, bool want_tags) {
  c.reset_results();
  try {
    c.text.clear();
    c.tags.clear();
    c.pending.clear();
    txt_.retarget(want_text ? &c.text : nullptr);
    tags_.retarget(want_tags ? &c.tags : nullptr);
    pending_.retarget(want_tags ? &c.pending : nullptr);
    const bool read = load_state_at(c.range.first, c.range.start, PassState::kUnknown, PassState::kUnknown);
    bool held = true;
    if (read) {
      source_.set(c.range.from, c.range.to);
      reader_.restart();
      held = run_pass(reader_, txt_, tags_, st_, &pending_, kernels_);
    }
    // The writers buffer, so a sink may first fail to spill here; the sinks' hold_failed() is read
    // only after these flushes.
    txt_.flush();
    tags_.flush();
    pending_.flush();
    c.line_mark = st_.line_mark;
    c.printed_mark = st_.printed_mark;
    c.line_end = st_.line;
    c.printed_end = st_.printed;
    c.read_failed = !read || reader_.failed();
    // When the tags could not be loaded, source_ was never given this range, so it is not asked
    // about a failed block.
    c.failed_block = read ? source_.failed_block() : PassState::kNoMark;
    c.ended_by_1a = read && reader_.ended_by_1a();
    c.hold_failed = !held || c.text.hold_failed() || c.tags.hold_failed() || c.pending.hold_failed();
  } catch (const std::exception&) {
    c.text.clear();
    c.tags.clear();
    c.pending.clear();
    c.reset_results();
    // Set last, since reset_results() clears it.
    c.hold_failed = true;
  }
}

ConvertStatus ChunkWorker::convert_to_end(const ChunkPlanner::Chunk& range, int line, int printed, ByteSink* text,
                                          ByteSink* tag) {
  ConvertStatus status;
  try {
    direct_txt_->retarget(text);
    direct_tags_->retarget(tag);
    const bool read = load_state_at(range.first, range.start, line, printed);
    bool held = true;
    if (read) {
      source_.set(range.from, RangeSource::kToTheEnd);
      reader_.restart();
      held = run_pass(reader_, *direct_txt_, *direct_tags_, st_, nullptr, kernels_);
    }
    status.read_failed = !read || reader_.failed();
    status.hold_failed = !held;
  } catch (const std::exception&) {
    status.hold_failed = true;
  }
  // Outside the try, so what was converted before an exception is still flushed and both output
  // results are filled in.
  status.tag_failed = !direct_tags_->flush();
  status.text_failed = !direct_txt_->flush();
  return status;
}

// The state of the pass just after a chunk's start, with the two bits
// given; false when the tags before it cannot be read. Throws HoldError.
bool ChunkWorker::load_state_at(bool first, const Split& split, int line, int printed) {
  st_.reset();
  // A first chunk keeps what reset() left, and line and printed are ignored.
  if (first) return true;
  if (!load_tag(split.tag1_begin, split.tag1_end, *st_.lasttag) ||
      !load_tag(split.tag2_begin, split.tag2_end, st_.spare()))
    return false;
  // Just after a text byte: the rules have seen the newest tag, and the
  // whitespace counter is 0.
  st_.test = st_.lasttag->size == 0 ? 0 : compare_value(*st_.lasttag, st_.spare());
  st_.prevtest = st_.test;
  st_.line = line;
  st_.printed = printed;
  return true;
}

// A tag before the chunk, as the pass holds it: CRs dropped, cut at a
// NUL. It is at most `most` bytes, within what raw_ and clean_ reserved.
bool ChunkWorker::load_tag(std::uint64_t begin, std::uint64_t end, HeldTag& tag) {
  // Must precede the loop: it resets slash and has_lf, which append() does not touch.
  tag.clear();
  raw_.resize(static_cast<std::size_t>(end - begin));
  // An empty range means no such tag: nothing is read and the tag stays empty.
  if (!raw_.empty() && !read_all_at(in_, &raw_[0], raw_.size(), begin)) return false;
  clean_.clear();
  for (char c : raw_) {
    if (c == '\r') continue;
    if (c == '\0') break;
    // The offset counts kept bytes only: in "<", CR, "/B>" the slash is at 1, not 2.
    if (c == '/' && tag.slash == HeldTag::kNone) tag.slash = clean_.size();
    if (c == '\n') tag.has_lf = true;
    clean_ += c;
  }
  tag.append(clean_.data(), clean_.size());
  return true;
}

}  // namespace detag
