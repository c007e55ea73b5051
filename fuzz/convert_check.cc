#include "convert_check.h"

#include <algorithm>
#include <string>

#include "chunk_output.h"
#include "detag/detag.h"
#include "memory_io.h"
#include "parallel_pass.h"
#include "pump.h"
#include "reference_pass.h"

namespace detag {

namespace {

using Result = MemoryOutput;

int append_to(void* out, const char* data, std::size_t size) {
  static_cast<std::string*>(out)->append(data, size);
  return 0;
}
struct Streamed {
  std::string text, tags;
};
int stream_text(void* r, const char* data, std::size_t size) {
  return append_to(&static_cast<Streamed*>(r)->text, data, size);
}
int stream_tags(void* r, const char* data, std::size_t size) {
  return append_to(&static_cast<Streamed*>(r)->tags, data, size);
}

Result run(const std::string& doc, std::size_t block, std::size_t chunk = static_cast<std::size_t>(-1),
           Outputs outputs = Outputs::kBoth, std::size_t tag_head = kDefaultTagHead,
           VectorBuild vectors = VectorBuild::kBest, Reading reading = Reading::kCopied) {
  ConvertOptions options;
  options.block = block;
  options.tag_head = tag_head;
  options.vectors = vectors;
  return convert_in_memory(doc, options, chunk, outputs, reading);
}

// Line ends are only ever written as CR LF, and the reader drops every CR of
// the input, so a CR and an LF always come as a pair and never alone.
std::string check_line_ends(const std::string& out, const char* which) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r' && (i + 1 == out.size() || out[i + 1] != '\n'))
      return std::string(which) + ": CR without LF at byte " + std::to_string(i);
    if (out[i] == '\n' && (i == 0 || out[i - 1] != '\r'))
      return std::string(which) + ": LF without CR at byte " + std::to_string(i);
  }
  return "";
}

std::string check_one(const Result& r) {
  if (!r.status.ok()) return "conversion into memory reported a failure";
  if (std::string e = check_line_ends(r.text, "text"); !e.empty()) return e;
  if (std::string e = check_line_ends(r.tags, "tags"); !e.empty()) return e;
  // Every '<' starts a tag and tags never reach the text; whitespace in the
  // text is a collapsed blank or comes from a layout rule (tabs, line ends),
  // so VT and FF cannot survive; nothing at or after a 1Ah is ever read.
  for (std::size_t i = 0; i < r.text.size(); ++i) {
    const char c = r.text[i];
    if (c == '<') return "text: '<' at byte " + std::to_string(i);
    if (c == '\v' || c == '\f') return "text: uncollapsed whitespace at byte " + std::to_string(i);
    if (c == '\x1A') return "text: 1Ah at byte " + std::to_string(i);
  }
  if (r.tags.find('\x1A') != std::string::npos) return "tags: 1Ah in output";
  return "";
}

std::string differ(const Result& got, const Result& want, const std::string& how) {
  if (got.text != want.text) return "text differs " + how;
  if (got.tags != want.tags) return "tags differ " + how;
  return "";
}

}  // namespace

std::size_t fuzz_block_size(std::uint8_t selector) {
  if (selector < 224) return 1 + selector % 97u;
  static const std::size_t kLarge[] = {
      128, 255, 256, 1000, 4096, kDefaultBlock, kDefaultBlock + 1, std::size_t{1} << 20};
  return kLarge[(selector - 224u) % (sizeof kLarge / sizeof kLarge[0])];
}

// Each conversion allocates a few default-sized buffers, which is what a run
// costs under the sanitizers, so every run below checks as much as it can.
std::string check_convert(const std::uint8_t* data, std::size_t size) {
  const std::size_t block = size > 0 ? fuzz_block_size(data[0]) : kDefaultBlock;
  const std::string doc = size > 0 ? std::string(reinterpret_cast<const char*>(data) + 1, size - 1) : "";
  // A tiny in-memory head sends nearly every tag longer than a few bytes
  // through the temporary file.
  const std::size_t head = kMinTagHead + (size > 0 ? data[0] * 5u % 48u : 0u);
  const std::string at = " (block " + std::to_string(block) + ", tag head " + std::to_string(head) + ")";

  const Result want = run(doc, kDefaultBlock);
  if (std::string e = check_one(want); !e.empty()) return e + " (default block)";
  // The plain byte-at-a-time pass says what the answer is.
  testing::ReferencePass ref(doc);
  ref.Run();
  if (want.text != ref.text) return "text differs from the reference pass";
  if (want.tags != ref.tags) return "tags differ from the reference pass";
  if (std::string e = differ(run(doc, kDefaultBlock), want, "on a second run"); !e.empty()) return e;

  // The input lent in place, as the library's in-memory conversions take it;
  // the runs above and the baseline's below have it copied, as from a file.
  const Result got =
      run(doc, block, static_cast<std::size_t>(-1), Outputs::kBoth, head, VectorBuild::kBest, Reading::kLent);
  if (std::string e = check_one(got); !e.empty()) return e + at;
  if (std::string e = differ(got, want, "from the default block" + at); !e.empty()) return e;
  // The baseline build of the vector code, where the processor has a faster one.
  const Result baseline = run(doc, block, static_cast<std::size_t>(-1), Outputs::kBoth, head, VectorBuild::kBaseline);
  if (std::string e = differ(baseline, want, "in the baseline loop" + at); !e.empty()) return e;

  // Short reads from the source put boundaries where the block does not,
  // and a missing output must lose only its own bytes: which one is dropped
  // alternates with the block byte.
  const std::size_t chunk = 1 + (block * 7) % 13;
  const Reading reading = size > 0 && data[0] % 4 >= 2 ? Reading::kLent : Reading::kCopied;
  const std::string how = " with reads of " + std::to_string(chunk) + (reading == Reading::kLent ? " lent" : "") + at;
  if (size == 0 || data[0] % 2 == 0) {
    const Result r = run(doc, block, chunk, Outputs::kTextOnly, kDefaultTagHead, VectorBuild::kBest, reading);
    if (!r.status.ok() || r.text != want.text || !r.tags.empty()) return "text differs without a tag output" + how;
  } else {
    const Result r = run(doc, block, chunk, Outputs::kTagsOnly, kDefaultTagHead, VectorBuild::kBest, reading);
    if (!r.status.ok() || r.tags != want.tags || !r.text.empty()) return "tags differ without a text output" + how;
  }

  // In chunks, at a chunk size and a worker count the first byte picks: the
  // join must give the one pass's bytes.
  {
    MemoryRandomSource in(doc);
    StringSink text, tags;
    ConvertOptions options;
    options.chunk = size > 0 ? 1 + data[0] % 61u : 1;
    options.threads = size > 0 ? 1 + data[0] / 61u % 4u : 1;
    options.tag_head = head;
    // No memory at all for the chunks' outputs, one block, or plenty: the
    // bytes read back from the temporary files must be the same.
    const std::size_t budgets[] = {0, kChunkOutputBlock, kDefaultChunkOutputBudget};
    options.chunk_output_budget = budgets[size > 1 ? data[1] % 3u : 2u];
    const ConvertStatus status = convert_parallel(in, &text, &tags, options);
    const std::string chunks = " in chunks of " + std::to_string(options.chunk) + " with " +
                               std::to_string(options.threads) + " threads and an output budget of " +
                               std::to_string(options.chunk_output_budget) + at;
    if (!status.ok()) return "conversion in chunks reported a failure" + chunks;
    if (text.out != want.text) return "text differs" + chunks;
    if (tags.out != want.tags) return "tags differ" + chunks;
  }

  // Through the library's streaming converter, in pieces of a size the
  // third byte picks (no more than 64 of them: each feed waits for the
  // converter's thread), an empty piece between each two.
  {
    const std::size_t piece = std::max<std::size_t>(size > 2 ? 1 + data[2] % 97u : 1, doc.size() / 64 + 1);
    Streamed out;
    detag_converter* c = detag_converter_new(stream_text, stream_tags, &out);
    if (c == nullptr) return "no streaming converter";
    int status = DETAG_OK;
    for (std::size_t pos = 0; pos < doc.size() && status == DETAG_OK; pos += piece) {
      status = detag_converter_feed(c, doc.data() + pos, std::min(piece, doc.size() - pos));
      if (status == DETAG_OK) status = detag_converter_feed(c, doc.data(), 0);
    }
    if (status == DETAG_OK) status = detag_converter_finish(c);
    detag_converter_free(c);
    const std::string pieces = " streamed in pieces of " + std::to_string(piece);
    if (status != DETAG_OK) return std::string("streaming failed: ") + detag_strerror(status) + pieces;
    if (out.text != want.text) return "text differs" + pieces;
    if (out.tags != want.tags) return "tags differ" + pieces;
  }

  // Converting what the reader makes of the bytes must give the same files.
  const std::string read = testing::AsRead(doc);
  if (read != doc) {
    if (std::string e = differ(run(read, block), want, "once CRs and the 1Ah tail are removed" + at); !e.empty())
      return e;
  }
  return "";
}

}  // namespace detag
