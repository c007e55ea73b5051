// Every limit and tuning of the conversion and the programs, each with its
// reason, in one place. None of them changes a byte of any output: they
// decide only speed, memory and what is refused.
#ifndef DETAG_TUNINGS_H
#define DETAG_TUNINGS_H

#include <cstddef>
#include <cstdint>

namespace detag {

// --- Reading and writing

// Bytes asked of a source, and held by each writer, at a time: large enough
// that a system call costs little against the bytes it moves, small enough
// to stay in the processor's cache.
constexpr std::size_t kDefaultBlock = 128 * 1024;
// The least a writer holds, whatever its caller asks: the pass's loop
// reserves room for a window's text and the layout of its tags at once
// (a compile-time check in pump.cc holds it to this).
constexpr std::size_t kMinWriterCapacity = 4096;
// What the streaming converter's pass may write of one output before the
// caller's thread has taken it: half a writer's flush, so the pass fills
// one half while the caller hands on the other, and a piece that makes
// many times its size in text holds no more than this.
constexpr std::size_t kStreamBox = 64 * 1024;

// --- Tags

// How many bytes of a tag are kept in memory: nearly every real tag whole.
// The rest of a longer one goes to an unnamed temporary file.
constexpr std::size_t kDefaultTagHead = 64 * 1024;
// The least head: the layout rules look at a tag's first 9 bytes.
constexpr std::size_t kMinTagHead = 16;
// What a temporary file gathers before it writes: a tag read from tiny
// blocks would otherwise cost a system call for every few bytes.
constexpr std::size_t kSpillGather = 64 * 1024;
// A temporary file that once held more than this is cut back when it is
// reused, so the disk space of a gigabyte tag is not kept for the run.
constexpr std::uint64_t kSpillShrinkAbove = 16 * 1024 * 1024;

// --- Large files in chunks

// Files smaller than this take the one forward pass: starting the workers
// would cost more than they save.
constexpr std::uint64_t kParallelFrom = 4 * 1024 * 1024;
// About how many input bytes a chunk has: its worker's start-up is small
// against its work, and the chunks in flight stay a few megabytes.
constexpr std::size_t kDefaultChunk = 512 * 1024;
// The most workers one file's chunks get, whatever the caller asks: past
// about eight copying the file, not converting it, bounds the time, and
// each costs about half a MiB of buffers.
constexpr unsigned kMostChunkWorkers = 16;
// Chunks in flight beyond one per worker: enough that no worker waits for
// the joiners, few enough that their outputs fit the budget below.
constexpr std::size_t kChunksBeyondWorkers = 3;
// The memory all chunks in flight may hold of their outputs together; past
// it they go to temporary files. The chunks in flight for sixteen workers
// take about 13 MiB of it on a dense page mix (a tag every 22 bytes), so it
// is reached only by documents whose layout multiplies their bytes; and it
// keeps the whole conversion under 32 MiB.
constexpr std::size_t kDefaultChunkOutputBudget = 16 * 1024 * 1024;
// The budget's unit: small enough that the part-filled last blocks of the
// chunks in flight waste little; a chunk's blocks go to the file in one
// gathered write, so their size costs no system calls.
constexpr std::size_t kChunkOutputBlock = 32 * 1024;
// The stack of each thread of the conversion's own: the pass's deepest
// call chain needs a few kilobytes, a sanitizer's frames many times that;
// under an address-space limit the process's default (often 8 MiB) for
// sixteen threads would cost more than the conversion needs.
constexpr std::size_t kWorkerStack = 1024 * 1024;

// Where chunks are cut (see chunk_split.h): the first look reaches this far
// back from an edge, since on real pages a few lines hold the two tags a
// cut needs, and this far ahead.
constexpr std::uint64_t kCutNearBack = 1024;
constexpr std::uint64_t kCutNearAhead = 4096;
// The second look's reach ahead of the edge, before the chunk runs on to
// the next one. It bounds the planner's work per edge: with a chunk of
// 512 KiB an input in which no cut is ever found costs it a small fraction
// of converting that chunk.
constexpr std::uint64_t kCutFarAhead = 64 * 1024;
// The walk on from the last cut is given up once it has passed this many
// tags: then tags are dense enough for the looks around the edge.
constexpr std::size_t kCutCarriedTags = 64;
// The walk's largest read.
constexpr std::uint64_t kCutCarryRead = 512 * 1024;

// --- The programs

// The longest answer detag holds at its prompt: a longer word is read to
// its end, never stored past this, and refused as a whole.
constexpr std::size_t kMaxName = 4095;
// detag-batch's -j at most: more threads than any machine has processors
// only cost memory.
constexpr unsigned kMostBatchWorkers = 4096;
// Inputs the walk may find ahead of detag-batch's workers: enough that no
// worker waits for the walk, few enough that a huge tree is not held in
// memory.
constexpr std::size_t batch_queue_size(unsigned workers) { return 4 * std::size_t{workers} + 64; }
// Descriptors one of detag-batch's workers may have open at once besides
// its input's directory: the input, the two outputs and a long tag's
// temporary file.
constexpr unsigned kBatchWorkerDescriptors = 4;
// Descriptors detag-batch keeps free of any plan: a directory listing's
// own, the count of those open at start, and a margin for the C library.
constexpr unsigned kBatchSpareDescriptors = 8;

// --- detag-batch -o: archives in, a tar or a folder out
// The memory all documents in flight hold together, inputs and outputs;
// with the readers', writers' and workers' own buffers (about 22 MiB with
// 15 workers) the process stays under 64 MiB whatever the archives' sizes.
constexpr std::size_t kArchiveMemory = 32 * 1024 * 1024;
// The part of that budget an archive converted side by side with others
// needs to keep its reader busy: more archives at once than the budget has
// such parts only share it thinner, and took twice as long together (16
// WARCs of pages with -j 15: 13 s at 15 at once, 6.4 s at 8).
constexpr std::size_t kArchiveMemoryEach = 4 * 1024 * 1024;
// The unit that memory is held and counted in: a document of many blocks
// costs few allocations, and the part-filled last one wastes little.
constexpr std::size_t kHeldBlock = 64 * 1024;
// A member this large or larger, or of a size not told ahead, is not held
// in memory: it goes to a temporary file as it is read (as a file this
// large would be converted in chunks), and is converted from there.
constexpr std::uint64_t kHeldMemberBelow = kParallelFrom;
// What each output of a document may hold in memory beyond its input's
// size, and at most, before the rest goes to a temporary file: the
// outputs of nearly every page are no longer than the page, plus the
// layout's few lines.
constexpr std::size_t kOutputSlack = 8 * 1024;
constexpr std::size_t kMostOutputHeld = 1024 * 1024;
// A reader's copy buffer for a member that is not held in memory.
constexpr std::size_t kArchiveCopyBlock = 256 * 1024;
// Members go to the workers this many, or this many bytes, at a time: a
// worker woken for each small page costs the reader more than reading it,
// and batches much larger leave workers idle within the ring.
constexpr std::size_t kBatchDocs = 8;
constexpr std::uint64_t kBatchBytes = 256 * 1024;
// libarchive's reads from an archive: the program's own block, which stays
// in the cache while the members are copied out of it (a block of 1 MiB
// took a few percent longer on a tar in tmpfs).
constexpr std::size_t kArchiveRead = kDefaultBlock;
// libarchive's reads from an uncompressed tar, whose members the workers
// read in place: only its headers are read there, and a large block would
// read the members too (on 10,000 pages in tmpfs: 0.03 s at 4 or 16 KiB,
// 0.12 s at 128 KiB).
constexpr std::size_t kTarHeaderRead = 16 * 1024;
// What libarchive gathers before each write of a compressed tar: one
// system call moves many small documents.
constexpr int kTarWriteBlock = 1 << 20;
// The memory planned for a WARC record's HTTP body that is compressed, as
// a multiple of the record's length: HTML inflates to some four times its
// gzip size, and what passes this goes to a temporary file.
constexpr std::uint64_t kWarcBodyGrowth = 4;

}  // namespace detag

#endif
