// The chunked conversion against the one forward pass: byte for byte on
// documents of every shape that can cross a chunk's edge, at chunk sizes
// down to one byte and at several thread counts.
#include "parallel_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "chunk_output.h"
#include "chunk_split.h"
#include "memory_io.h"
#include "test_support.h"

namespace detag {
namespace {

using namespace std::string_literals;

testing::Output ConvertInChunks(const std::string& doc, unsigned workers, std::size_t chunk,
                                std::size_t head = kDefaultTagHead, std::uint64_t fail_at = ~std::uint64_t{0},
                                std::size_t budget = kDefaultChunkOutputBudget,
                                std::uint64_t fail_to = ~std::uint64_t{0}) {
  MemoryRandomSource in(doc, fail_at, fail_to);
  StringSink text, tags;
  ConvertOptions options;
  options.threads = workers;
  options.chunk = chunk;
  options.tag_head = head;
  options.chunk_output_budget = budget;
  testing::Output out;
  out.status = convert_parallel(in, &text, &tags, options);
  out.text = text.out;
  out.tags = tags.out;
  return out;
}

void ExpectSameAsOnePass(const std::string& doc, unsigned workers, std::size_t chunk,
                         std::size_t head = kDefaultTagHead, std::size_t budget = kDefaultChunkOutputBudget) {
  const testing::Output want = testing::Convert(doc, kDefaultBlock, static_cast<std::size_t>(-1), head);
  const testing::Output got = ConvertInChunks(doc, workers, chunk, head, ~std::uint64_t{0}, budget);
  const std::string how = "chunk " + std::to_string(chunk) + ", " + std::to_string(workers) + " workers, head " +
                          std::to_string(head) + ", budget " + std::to_string(budget) + ", doc " +
                          ::testing::PrintToString(doc.substr(0, 300));
  ASSERT_TRUE(got.status.ok()) << how;
  ASSERT_EQ(got.text, want.text) << "text differs; " << how;
  ASSERT_EQ(got.tags, want.tags) << "tags differ; " << how;
}

// Pieces whose runs carry state across any edge: definition terms leave a
// line feed pending over many tags, NUL-cut tags keep the tag file's
// pending bit unsettled, 1Ah ends everything, CRs vanish wherever they are.
std::vector<std::string> Pieces() {
  return {"<DT>",  "<dt>",   "<DD>",   "<P>",    "<BR>",  "<B>",    "</B>",   "<LI>",  "<HR>",   "<H1>",
          "</H1>", "<UL>",   "</UL>",  "<A HREF=x/y.htm>",  "</A>",  "<TH>",   "<TR>",  "</TR>",  "<!-- c -->",
          "</B\0>"s, "<X/\0>"s, "<B/\0y>"s, "\0"s,   "text",  "x",      " ",      "  ",    "\t",     "\r\n",
          "\r",    "\n",     "<",      ">",      "/",     "a>b",    "\x1A",   "\xA0",  "&amp;",  "<SUB>"};
}

std::string Random(std::mt19937& rng, std::size_t n) {
  static const std::vector<std::string> pieces = Pieces();
  std::string doc;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& p = pieces[rng() % pieces.size()];
    if (p == "\x1A" && rng() % 8 != 0) continue;  // rare: it ends the document
    doc += p;
  }
  return doc;
}

// The planner hands out chunks that tile the input once, in order: the
// first from 0, each next from just after the split it starts after, the
// last to the end, and then says it is done.
TEST(ChunkPlanner, PlansChunksThatTileTheInputOnce) {
  std::string paragraphs;
  while (paragraphs.size() < 100 * 1024) paragraphs += "<P>words and more words<B>b</B>\r\n";
  std::mt19937 rng(7);
  const std::string inputs[] = {"", "<P>short", paragraphs, std::string(50 * 1024, 'x'),
                                "<A HREF=" + std::string(50 * 1024, 'h') + ">", Random(rng, 80 * 1024)};
  for (const std::string& input : inputs) {
    for (std::size_t chunk : {std::size_t{4096}, std::size_t{16 * 1024}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::to_string(input.size()) + " bytes in chunks of " + std::to_string(chunk));
      MemoryRandomSource in(input);
      ChunkPlanner planner(in, chunk, kDefaultTagHead);
      planner.reserve();
      std::uint64_t at = 0;
      int chunks = 0;
      while (!planner.done()) {
        ASSERT_LT(chunks, 1000);
        const ChunkPlanner::Chunk c = planner.next();
        EXPECT_EQ(c.from, at);
        EXPECT_EQ(c.first, chunks == 0);
        if (!c.first) {
          EXPECT_EQ(c.start.at + 1, c.from);
        }
        EXPECT_EQ(c.last, planner.done());
        if (c.last) {
          EXPECT_EQ(c.to, input.size());
        } else {
          EXPECT_GT(c.to, c.from);
          EXPECT_LT(c.to, input.size());
        }
        at = c.to;
        ++chunks;
      }
      EXPECT_EQ(at, input.size());
      // Chunks of at most `chunk` bytes wherever the input can be cut.
      if (input.size() == paragraphs.size() && chunk == 4096) {
        EXPECT_GE(chunks, 20);
      }
    }
  }
}

TEST(ParallelPass, AgreesWithOnePassAtEveryChunkSize) {
  std::mt19937 rng(1312);
  for (int i = 0; i < 400; ++i) {
    const std::string doc = Random(rng, 1 + rng() % 80);
    for (std::size_t chunk : {1, 2, 3, 7, 64}) {
      for (unsigned workers : {1u, 3u, 8u}) ExpectSameAsOnePass(doc, workers, chunk);
    }
  }
}

TEST(ParallelPass, AgreesOnShapesThatSpanManyChunks) {
  const std::vector<std::pair<const char*, std::string>> shapes = {
      {"definition terms in a row", "a<DT>b" + std::string(50, ' ') + "<DT>c<DT>d<DT>e<DD>f<DT>g<P>h"},
      {"terms across text", "<DL><DT>Term one<DD>text text text<DT>Term two text<DT>x</DL>y"},
      {"nul-cut chain", "<B>x</B\0>y<I/\0>z<U/\0>w<P>q</P>"s},
      {"nul-cut chain first", "t</B\0>y</B\0>y</B\0>y<B>z"s},
      {"long whitespace run", "a" + std::string(300, ' ') + "<B>" + std::string(200, '\t') + "b"},
      {"long tag", "a<A HREF=" + std::string(5000, 'h') + "/x.htm>b</A>c"},
      {"tag longer than the head", "a<IMG SRC=" + std::string(70000, 'i') + ">b<P>c" + std::string(100, 'd')},
      {"cr everywhere", "\r<\rP\r>\ra\r \r\n<\r/\rP\r>\rb\r\r<DT>\rc"},
      {"1Ah late", "<P>a<B>b</B>" + std::string(100, 'x') + "\x1A<P>never"},
      {"1Ah early", "a\x1A<P>" + std::string(100, 'x')},
      {"no tags", std::string(1000, 'w') + " " + std::string(1000, 'v')},
      {"lt in text", "1<2 and 3>0 <B<C>d e>f<g"},
      {"unclosed at end", "<P>a<B>b</B>c<" + std::string(200, 'u')},
      // Where a chunk can start is found by syncing at a '>': one inside a
      // tag that holds a '<' must not be taken for the start of text.
      {"long tag holding a '<'",
       "p<P>q<A HREF=" + std::string(4500, 'h') + "<" + std::string(300, 'h') + ">r" + std::string(2000, 's') +
           "<B>t" + std::string(3000, 'u') + "</B>v"},
      // '>' common and '<' rare or missing: the tags before a chunk stand
      // far back, or there are none.
      {"gt without lt", [] {
         std::string s;
         for (int i = 0; i < 6000; ++i) s += "x>";
         return s;
       }()},
      {"gt with rare lt", [] {
         std::string s;
         for (int i = 0; i < 6; ++i) s += std::string(3000, '>') + "y<DT>" + std::string(1500, 'z') + "<X/\0>"s;
         return s;
       }()},
      {"mail quoted in pre", "<PRE>" + [] {
         std::string s;
         for (int i = 0; i < 400; ++i) s += "\n> a quoted line\n>> quoted twice";
         return s;
       }() + "\n</PRE>"},
  };
  for (const auto& [name, doc] : shapes) {
    SCOPED_TRACE(name);
    for (std::size_t chunk : {1, 2, 3, 7, 64, 4096}) {
      for (unsigned workers : {1u, 2u, 8u}) ExpectSameAsOnePass(doc, workers, chunk);
    }
  }
}

TEST(ParallelPass, AgreesWithA1AhAtEveryPosition) {
  const std::string doc = "<DL><DT>a<DT>b\r\n<B>x</B\0>y z<P>w</P>  <HR>v"s;
  for (std::size_t i = 0; i <= doc.size(); ++i) {
    const std::string cut = doc.substr(0, i) + "\x1A" + doc.substr(i) + "<P>after";
    for (std::size_t chunk : {1, 3, 7}) ExpectSameAsOnePass(cut, 3, chunk);
  }
}

// With the least head the tags before a chunk are mostly too long to
// start it, so chunks grow over several edges.
TEST(ParallelPass, AgreesWhenTagsLiveOutsideMemory) {
  std::mt19937 rng(77);
  for (int i = 0; i < 200; ++i) {
    const std::string doc = Random(rng, 1 + rng() % 60);
    for (std::size_t chunk : {1, 7, 64}) ExpectSameAsOnePass(doc, 4, chunk, kMinTagHead);
  }
}

// A source whose reads fail where they touch [fail_at, fail_to), read in
// the one pass's blocks: bad blocks on the disk.
class FailingSource : public ByteSource {
 public:
  FailingSource(const std::string& data, std::uint64_t fail_at, std::uint64_t fail_to)
      : in_(data, fail_at, fail_to) {}
  long read(char* buf, std::size_t n) override {
    const long got = in_.read_at(buf, n, pos_);
    if (got > 0) pos_ += static_cast<std::uint64_t>(got);
    return got;
  }

 private:
  MemoryRandomSource in_;
  std::uint64_t pos_ = 0;
};

TEST(ParallelPass, ReadErrorGivesWhatOnePassGivesBeforeTheBadBlock) {
  std::mt19937 rng(5);
  std::string doc;
  while (doc.size() < 5 * kDefaultBlock) doc += Random(rng, 50);
  doc.erase(std::remove(doc.begin(), doc.end(), '\x1A'), doc.end());  // the input must reach the bad block
  std::vector<std::uint64_t> bad = {10, kDefaultBlock + 5, 3 * kDefaultBlock - 1, 3 * kDefaultBlock};
  for (int i = 0; i < 12; ++i) bad.push_back(rng() % doc.size());
  // Every read from the bad byte on failing, or one bad byte with the
  // input readable after it: then a chunk converted again up to the bad
  // block must still end the conversion with its read error.
  for (const bool to_the_end : {true, false}) {
    for (std::uint64_t fail_at : bad) {
      const std::uint64_t fail_to = to_the_end ? ~std::uint64_t{0} : fail_at + 1;
      FailingSource one(doc, fail_at, fail_to);
      StringSink text, tags;
      const ConvertStatus want = convert(one, &text, &tags, ConvertOptions());
      ASSERT_TRUE(want.read_failed);
      for (std::size_t chunk : {std::size_t{1000}, std::size_t{70000}, kDefaultChunk}) {
        const std::string how = "fail at " + std::to_string(fail_at) + (to_the_end ? " on" : " only") + ", chunk " +
                                std::to_string(chunk);
        const testing::Output got =
            ConvertInChunks(doc, 4, chunk, kDefaultTagHead, fail_at, kDefaultChunkOutputBudget, fail_to);
        EXPECT_TRUE(got.status.read_failed) << how;
        EXPECT_EQ(got.text.size(), text.out.size()) << how;
        EXPECT_TRUE(got.text == text.out) << how;
        EXPECT_EQ(got.tags.size(), tags.out.size()) << how;
        EXPECT_TRUE(got.tags == tags.out) << how;
      }
    }
  }
}

// A chunk whose layout multiplies its bytes keeps them in a temporary file.
// Where none can be made the one pass, which needs none, must take over.
TEST(ParallelPass, ChunksThatFindNoTemporarySpaceGiveTheOnePassBytes) {
  if (testing::kSanitized) GTEST_SKIP() << "no descriptor limit under a sanitizer";
  std::string doc;
  while (doc.size() < 3 * kDefaultChunk) doc += "w<HR>x<B>";
  const testing::Output want = testing::Convert(doc);
  ASSERT_GT(want.text.size(), 8 * kDefaultChunk);
  const int result = testing::RunWithoutNewDescriptors([&] {
    const testing::Output got = ConvertInChunks(doc, 4, kDefaultChunk);
    return got.status.ok() && got.text == want.text && got.tags == want.tags ? 0 : 1;
  });
  EXPECT_EQ(result, 0) << "1: the outputs differ from the one pass; 99: it threw; 100: no limit";
}

// Where the tags are too dense for the walk on from the last cut, the look
// around an edge starts in the middle of the input, here inside a long tag
// whose last bytes are "<HR>". Taken for a tag, they would make the second
// <HR> compare as equal to the one before its chunk, and lose its rule.
TEST(ParallelPass, LookAroundAnEdgeInsideATagHoldingALtIsNotFooled) {
  std::string doc;
  for (int i = 0; i < 300; ++i) doc += "<B>a</B>b";
  doc += "<X " + std::string(4500, 'h') + "<HR>r<HR>s<HR>t";
  const std::size_t s = doc.find("s<HR>t");
  for (std::size_t chunk : {s - 900, s - 500, s - 10, s}) ExpectSameAsOnePass(doc, 2, chunk);
}

// A look around an edge that starts inside a long tag syncs at its '>' and
// knows one tag before the text that follows (<P>), not two: the chunk
// cannot start there. Taken as a start with no tag before <P>, it would
// make <H1>, which compares to <P> as <P> compares to the long <X ...> tag,
// look like a change and get a rule the one pass does not give it.
TEST(ParallelPass, NoCutWhereOnlyOneTagBeforeItIsKnown) {
  std::string doc;
  for (int i = 0; i < 300; ++i) doc += "<B>a</B>b";  // more tags than the walk on from the start passes
  doc += "<X " + std::string(3000, 'h') + "><P>";
  const std::size_t text = doc.size();
  doc += std::string(2000, 't') + "<H1>" + std::string(2000, 'u') + "<P>v";
  for (std::size_t into : {1, 500, 1500}) ExpectSameAsOnePass(doc, 2, text + into);
}

// A line feed left pending by <DT> goes in before the layout of the next
// tag. A chunk that starts before that tag does not know of it and marks
// where it would go, here after more text than its writer holds at once:
// the mark counts what the writer has already handed on.
TEST(ParallelPass, PendingLineFeedGoesInAfterMoreTextThanAWriterHolds) {
  std::string words;
  while (words.size() < 40 * 1024) words += "words and more words ";
  const std::string doc = "<P>a<DT>" + words + "<B>b</B>c<DT>d" + words + "<P>e";
  // The second chunk starts 17,000 to 40,000 bytes before <B>.
  const std::size_t tag = doc.find("<B>");
  for (std::size_t before : {17000, 25000, 40000}) ExpectSameAsOnePass(doc, 2, tag - before - 1);
}

// Documents whose layout multiplies their bytes, at budgets from none to
// a few blocks: the chunks' outputs lie partly in memory, partly in their
// temporary files, and are read back from both.
TEST(ParallelPass, ReadsChunkOutputsBackFromMemoryAndTemporaryFiles) {
  std::string rules;
  while (rules.size() < 1024 * 1024) rules += "w<HR>x<B>";
  std::mt19937 rng(9);
  std::string mixed;
  while (mixed.size() < 300 * 1000) mixed += Random(rng, 40) + "<HR>";
  for (const std::string* doc : {&rules, &mixed}) {
    for (std::size_t budget : {std::size_t{0}, kChunkOutputBlock, 3 * kChunkOutputBlock, 40 * kChunkOutputBlock})
      ExpectSameAsOnePass(*doc, 4, 64 * 1024, kDefaultTagHead, budget);
  }
  for (int i = 0; i < 100; ++i) {
    const std::string doc = Random(rng, 1 + rng() % 80);
    for (std::size_t chunk : {1, 7}) ExpectSameAsOnePass(doc, 3, chunk, kDefaultTagHead, 0);
  }
}

// A chunk that cannot keep its output hands the rest to the one pass from
// its own start, with the two bits as the chunks before it left them: here
// a pending line feed (from <DT>) and a last tag not yet in the tag file.
TEST(ParallelPass, ChunkThatCannotKeepItsOutputGoesOnWithTheBitsBeforeIt) {
  if (testing::kSanitized) GTEST_SKIP() << "no descriptor limit under a sanitizer";
  constexpr std::size_t kChunk = 64 * 1024;
  // The first edge falls inside <DT>: the first chunk ends with the x after
  // it, and the next starts with line 1 and printed 0.
  std::string doc = "<P>a" + std::string(kChunk - 6, ' ') + "<DT>x";
  while (doc.size() < 8 * kChunk) doc += "<HR>y";
  const testing::Output want = testing::Convert(doc);
  const int result = testing::RunWithoutNewDescriptors([&] {
    // One worker converts the chunks in order: the first finds the whole
    // budget free, the second outgrows it at once.
    const testing::Output got = ConvertInChunks(doc, 1, kChunk, kDefaultTagHead, ~std::uint64_t{0}, 3 * kChunkOutputBlock);
    return got.status.ok() && got.text == want.text && got.tags == want.tags ? 0 : 1;
  });
  EXPECT_EQ(result, 0) << "1: the outputs differ from the one pass; 99: it threw; 100: no limit";
}

// An input that has grown since its size was taken: the one pass reads to
// its end, and so does the last chunk.
class GrowingSource : public RandomSource {
 public:
  GrowingSource(std::string data, std::uint64_t size_at_start) : in_(std::move(data)), size_(size_at_start) {}
  std::uint64_t size() const override { return size_; }
  long read_at(char* buf, std::size_t n, std::uint64_t offset) override { return in_.read_at(buf, n, offset); }

 private:
  MemoryRandomSource in_;
  std::uint64_t size_;
};

TEST(ParallelPass, ConvertsWhatWasAddedToTheInputWhileItRan) {
  std::mt19937 rng(31);
  std::string doc;
  while (doc.size() < 40000) doc += Random(rng, 20) + "<P>words and words ";
  doc.erase(std::remove(doc.begin(), doc.end(), '\x1A'), doc.end());
  const testing::Output want = testing::Convert(doc);
  for (std::uint64_t seen : {std::uint64_t{0}, std::uint64_t{5000}, std::uint64_t{39000}}) {
    GrowingSource in(doc, seen);
    StringSink text, tags;
    ConvertOptions options;
    options.threads = 3;
    options.chunk = 1000;
    EXPECT_TRUE(convert_parallel(in, &text, &tags, options).ok()) << seen;
    EXPECT_TRUE(text.out == want.text) << "size seen at the start " << seen;
    EXPECT_TRUE(tags.out == want.tags) << "size seen at the start " << seen;
  }
}

// The threads of this process now, as the system counts them.
int ThreadsNow() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") {
      int n = -1;
      status >> n;
      return n;
    }
    status.ignore(1 << 20, '\n');
  }
  return -1;
}

// Counts the process's threads at every write: by the first one every
// worker has started, and none ends before the last.
class ThreadCountingSink : public ByteSink {
 public:
  bool write(const char*, std::size_t) override {
    const int n = ThreadsNow();
    most = std::max(most, n);
    least = std::min(least, n);
    return true;
  }
  int most = -1, least = 1 << 30;
};

// Whatever is asked, a conversion starts at most kMostChunkWorkers
// workers, and no more than there are chunks for them (the joining thread
// converts the last chunk itself); beside them it runs a planner and a tag
// joiner.
TEST(ParallelPass, WorkersAreBoundedByTheCapAndByTheChunks) {
  if (ThreadsNow() < 0) GTEST_SKIP() << "the system does not count this process's threads";
  std::thread([] {}).join();  // a sanitizer's runtime starts a thread of its own with the first one
  std::mt19937 rng(5);
  std::string many;  // 40 edges of 1000 bytes
  while (many.size() < 40500) many += Random(rng, 20) + "<P>words and words ";
  many.erase(std::remove(many.begin(), many.end(), '\x1A'), many.end());
  const std::string few = many.substr(0, 3500);  // 3 edges
  struct Case {
    const std::string* doc;
    unsigned asked;
    unsigned workers;
  };
  const Case cases[] = {
      {&many, 0, 1},   {&many, 1, 1},     {&many, 3, 3},        {&many, kMostChunkWorkers, kMostChunkWorkers},
      {&many, 17, 16}, {&many, 1000, 16}, {&many, ~0u, 16},     {&few, 2, 2},
      {&few, 8, 3},    {&few, 1000, 3},   {&few, ~0u, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.asked) + " asked, " + std::to_string(k.doc->size()) + " bytes");
    const testing::Output want = testing::Convert(*k.doc);
    MemoryRandomSource in(*k.doc);
    ThreadCountingSink text;
    StringSink tags;
    ConvertOptions options;
    options.threads = k.asked;
    options.chunk = 1000;
    const int before = ThreadsNow();
    ASSERT_TRUE(convert_parallel(in, &text, &tags, options).ok());
    EXPECT_TRUE(tags.out == want.tags);
    // The planner may have ended by the first write; the tag joiner not.
    EXPECT_LE(text.most - before, static_cast<int>(k.workers) + 2);
    EXPECT_GE(text.least - before, static_cast<int>(k.workers) + 1);
  }
}

// An input that has shrunk since its size was taken: every read at an
// offset past its new end gives 0 bytes, which is its end, not a read to
// try again. After many such reads at one offset the source fails instead,
// so that a conversion that retried them would stop with a read error
// rather than hang.
class ShrunkSource : public RandomSource {
 public:
  ShrunkSource(std::string data, std::uint64_t size_at_start) : in_(std::move(data)), size_(size_at_start) {}
  std::uint64_t size() const override { return size_; }
  long read_at(char* buf, std::size_t n, std::uint64_t offset) override {
    const long got = in_.read_at(buf, n, offset);
    std::lock_guard<std::mutex> lock(mutex_);  // read from several threads at once
    if (got == 0 && n > 0 && ++empty_reads_[offset] > 1000) return -1;
    return got;
  }

 private:
  MemoryRandomSource in_;
  std::uint64_t size_;
  std::mutex mutex_;
  std::map<std::uint64_t, int> empty_reads_;
};

TEST(ParallelPass, ConvertsToWhereAShrunkInputNowEnds) {
  std::mt19937 rng(31);
  std::string doc;
  while (doc.size() < 40000) doc += Random(rng, 20) + "<P>words and words ";
  doc.erase(std::remove(doc.begin(), doc.end(), '\x1A'), doc.end());
  for (std::size_t now : {std::size_t{0}, std::size_t{100}, std::size_t{5000}, std::size_t{39000}}) {
    const testing::Output want = testing::Convert(doc.substr(0, now));
    ShrunkSource in(doc.substr(0, now), doc.size());
    StringSink text, tags;
    ConvertOptions options;
    options.threads = 3;
    options.chunk = 1000;
    EXPECT_TRUE(convert_parallel(in, &text, &tags, options).ok()) << now;
    EXPECT_TRUE(text.out == want.text) << "bytes left " << now;
    EXPECT_TRUE(tags.out == want.tags) << "bytes left " << now;
  }
}

// Takes `accepted` bytes, then refuses every write; a write after a refusal
// is counted, since the conversion must not retry or go on writing there.
class RefusingSink : public ByteSink {
 public:
  explicit RefusingSink(std::size_t accepted) : left_(accepted) {}
  bool write(const char* data, std::size_t n) override {
    if (refused_) ++after_refusal;
    if (refused_ || n > left_) {
      refused_ = true;
      return false;
    }
    out.append(data, n);
    left_ -= n;
    return true;
  }
  std::string out;
  int after_refusal = 0;

 private:
  std::size_t left_;
  bool refused_ = false;
};

// A document of many chunks whose outputs are each several times its
// chunk's input, so that they pass through every way of joining.
std::string ManyChunks() {
  std::mt19937 rng(404);
  std::string doc;
  while (doc.size() < 300 * 1000) doc += Random(rng, 30) + "<HR><P>words and words";
  doc.erase(std::remove(doc.begin(), doc.end(), '\x1A'), doc.end());
  return doc;
}

// An output that does not exist, or one that refuses bytes at any point:
// the other output is whole and the one pass's, the refused one is what it
// took before the refusal, a start of the one pass's, and nothing is
// written to it after the refusal.
TEST(ParallelPass, AnOutputMissingOrRefusingLeavesTheOtherWhole) {
  const std::string doc = ManyChunks();
  const testing::Output want = testing::Convert(doc);
  for (std::size_t budget : {kDefaultChunkOutputBudget, std::size_t{0}}) {
    for (const bool text_fails : {true, false}) {
      const std::string& whole = text_fails ? want.text : want.tags;
      const std::string& other = text_fails ? want.tags : want.text;
      for (std::size_t accepted : {std::size_t{0}, std::size_t{1}, whole.size() / 3, whole.size() - 1}) {
        const std::string how = std::string(text_fails ? "text" : "tags") + " refused after " +
                                std::to_string(accepted) + ", budget " + std::to_string(budget);
        MemoryRandomSource in(doc);
        RefusingSink refusing(accepted);
        StringSink kept;
        ConvertOptions options;
        options.threads = 3;
        options.chunk = 16 * 1024;
        options.chunk_output_budget = budget;
        ByteSink* const failing = &refusing;
        ByteSink* const working = &kept;
        const ConvertStatus status =
            convert_parallel(in, text_fails ? failing : working, text_fails ? working : failing, options);
        EXPECT_EQ(status.text_failed, text_fails) << how;
        EXPECT_EQ(status.tag_failed, !text_fails) << how;
        EXPECT_FALSE(status.read_failed || status.hold_failed) << how;
        EXPECT_TRUE(kept.out == other) << how;
        EXPECT_LE(refusing.out.size(), accepted) << how;
        EXPECT_EQ(whole.compare(0, refusing.out.size(), refusing.out), 0) << how;
        EXPECT_EQ(refusing.after_refusal, 0) << how;
      }
      // Not there at all.
      MemoryRandomSource in(doc);
      StringSink kept;
      ConvertOptions options;
      options.threads = 3;
      options.chunk = 16 * 1024;
      options.chunk_output_budget = budget;
      EXPECT_TRUE(convert_parallel(in, text_fails ? nullptr : &kept, text_fails ? &kept : nullptr, options).ok());
      EXPECT_TRUE(kept.out == other) << (text_fails ? "no text output" : "no tag output") << ", budget " << budget;
    }
  }
}

// A bad byte anywhere in a small document, the chunks a few bytes each: in
// the text of a chunk, in the tags a chunk starts after (read again to
// start it), in the last chunk. The one pass reads the document as one
// block and so gives nothing; so must the chunks, and say why.
TEST(ParallelPass, ABadByteAnywhereGivesWhatTheOnePassGives) {
  const std::string doc = "<P>a<DT>b <B>bold</B> c<HR>d<A HREF=x.htm>e</A>f<DT>g<P>h";
  for (std::size_t bad = 0; bad < doc.size(); ++bad) {
    FailingSource one(doc, bad, bad + 1);
    StringSink text, tags;
    const ConvertStatus want = convert(one, &text, &tags, ConvertOptions());
    ASSERT_TRUE(want.read_failed);
    for (std::size_t chunk : {1, 3, 8}) {
      const testing::Output got =
          ConvertInChunks(doc, 2, chunk, kDefaultTagHead, bad, kDefaultChunkOutputBudget, bad + 1);
      EXPECT_TRUE(got.status.read_failed) << "bad byte " << bad << ", chunk " << chunk;
      EXPECT_EQ(got.text, text.out) << "bad byte " << bad << ", chunk " << chunk;
      EXPECT_EQ(got.tags, tags.out) << "bad byte " << bad << ", chunk " << chunk;
    }
  }
}

// A disk whose read of a tag fails only when the tag is read again, alone,
// to start the chunk after it (the one pass reads every byte once): the
// conversion stops there and says so, its outputs a start of the one
// pass's.
class FailsTagsReadAgain : public RandomSource {
 public:
  explicit FailsTagsReadAgain(std::string data) : in_(std::move(data)) {}
  std::uint64_t size() const override { return in_.size(); }
  long read_at(char* buf, std::size_t n, std::uint64_t offset) override {
    const long got = in_.read_at(buf, n, offset);
    // Only starting a chunk reads a tag, from its '<', as a read this short.
    if (got > 0 && buf[0] == '<' && n < 100) return -1;
    return got;
  }

 private:
  MemoryRandomSource in_;
};

TEST(ParallelPass, TagThatCannotBeReadAgainToStartAChunkIsAReadError) {
  std::string doc;
  while (doc.size() < 20000) doc += "<P>some words <B>bold</B> more words\r\n";
  const testing::Output want = testing::Convert(doc);
  for (unsigned workers : {1u, 3u}) {
    FailsTagsReadAgain in(doc);
    StringSink text, tags;
    ConvertOptions options;
    options.threads = workers;
    options.chunk = 1000;
    const ConvertStatus status = convert_parallel(in, &text, &tags, options);
    EXPECT_TRUE(status.read_failed) << workers;
    EXPECT_LT(text.out.size(), want.text.size()) << workers;
    EXPECT_EQ(want.text.compare(0, text.out.size(), text.out), 0) << workers;
    EXPECT_EQ(want.tags.compare(0, tags.out.size(), tags.out), 0) << workers;
  }
}

TEST(ParallelPass, LargeRealisticDocumentInDefaultChunks) {
  std::mt19937 rng(2026);
  std::string doc;
  while (doc.size() < 6 * kDefaultChunk) doc += Random(rng, 100) + "<P>Some text of a page, words and words.\r\n";
  for (unsigned workers : {2u, 8u}) ExpectSameAsOnePass(doc, workers, kDefaultChunk);
}

}  // namespace
}  // namespace detag
