// One large input converted in chunks by several workers at once, with the
// same bytes out as the one forward pass.
//
// Why a chunk can start mid-document: just after a text byte outside any
// tag, the pass has forgotten everything but the two tags before it (the
// whitespace counter is 0, the layout rules have seen the newest tag) and
// two bits: a line feed left pending by <DT> and whether the last tag is
// already in the tag file. The tags are found by looking back, since a
// position is inside a tag exactly when the last '<' before it stands after
// the last '>' before it. The two bits no bounded look finds, so each chunk
// notes where its outputs first depend on them and the chunks are joined in
// order, each settling the bits for the next.
#ifndef DETAG_PARALLEL_PASS_H
#define DETAG_PARALLEL_PASS_H

#include "byte_io.h"
#include "pump.h"
#include "tunings.h"

namespace detag {

// Converts `in` as convert() would, with options.threads threads (at most
// kMostChunkWorkers, and no more than the chunks of its size at the start)
// and chunks of about options.chunk input bytes, the same bytes whatever
// the input holds. Its memory and threads are all taken before the first byte is
// written; where they cannot be had it is the one pass, from the start.
// Every thread has ended when it returns. A read error gives what the one
// pass gives for the bytes before the block that failed, and the same
// status. The last chunk reads to the input's end as it stands by then.
ConvertStatus convert_parallel(RandomSource& in, ByteSink* text, ByteSink* tag, const ConvertOptions& options);

// The processors this process may run on (at least 1).
unsigned usable_processors();

}  // namespace detag

#endif
