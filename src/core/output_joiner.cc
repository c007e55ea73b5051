/*
 * Copies chunk parts to one output in call order, carrying a bit from each to the next to decide
 * whether an insert goes in.
 */
#include "output_joiner.h"

#include "pass_state.h"

namespace detag {

OutputJoiner::OutputJoiner(ByteSink* out, Bit bit)
    : out_(out), bit_(bit.at_start), insert_when_(bit.insert_when), buf_(new char[kBuffer]) {}

void OutputJoiner::join(ChunkSink& part, std::uint64_t mark, int bit_end, ChunkSink* insert) {
  if (out_ != nullptr && !failed_ && !held_back_) {
    static const char kLineEnd[] = "\r\n";
    // With kPendingLineFeed the first chunk starts at 0 and gets no insert; if it ends with 1, the
    // next chunk's mark gets CR LF.
    const bool in = mark != PassState::kNoMark && bit_ == insert_when_;
    // Without an insert this first copy takes the whole part; && stops at the first failure, so
    // nothing is written after a gap.
    const bool ok = part.copy_to(*out_, 0, in ? mark : part.size(), buf_.get(), kBuffer) &&
                    (!in || (insert != nullptr ? insert->copy_to(*out_, 0, insert->size(), buf_.get(), kBuffer)
                                               : out_->write(kLineEnd, 2))) &&
                    (!in || part.copy_to(*out_, mark, part.size(), buf_.get(), kBuffer));
    // A temporary file that cannot be read back is no failed write.
    if (!ok && (part.hold_failed() || (insert != nullptr && insert->hold_failed()))) {
      held_back_ = true;
    } else if (!ok) {
      failed_ = true;
    }
  }
  if (bit_end != PassState::kUnknown) bit_ = bit_end;
}

}  // namespace detag
