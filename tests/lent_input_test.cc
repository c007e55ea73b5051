// Bytes a source lends read where they lie: each piece is lent from its own
// mapping with an unmapped page right after it, so a read of one byte past
// a piece faults in any build, and the reader's block and the pass's
// outputs are held to the plain one-pass meaning.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "memory_io.h"
#include "reference_pass.h"
#include "text_mode.h"

namespace detag {
namespace {

// A piece of bytes whose last byte is the last of a mapped page: the next
// page is unmapped.
class GuardedPiece {
 public:
  GuardedPiece(const char* data, std::size_t n) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    pages_ = (n + page - 1) / page * page + page;
    void* m = mmap(nullptr, pages_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<char*>(m);
    if (mprotect(base_ + pages_ - page, page, PROT_NONE) != 0) {
      munmap(base_, pages_);
      throw std::bad_alloc();
    }
    at_ = base_ + pages_ - page - n;
    if (n > 0) std::memcpy(at_, data, n);
  }
  ~GuardedPiece() { munmap(base_, pages_); }
  GuardedPiece(const GuardedPiece&) = delete;
  GuardedPiece& operator=(const GuardedPiece&) = delete;
  const char* data() const { return at_; }

 private:
  char* base_;
  char* at_;
  std::size_t pages_;
};

// Lends `data` in pieces whose sizes follow `sizes` (cycled, each at most
// what is asked); a size of 0 in the list means "cannot lend this time"
// and the next bytes are read() instead, as a holder does once its blocks
// in memory are used up.
class GuardedLender : public ByteSource {
 public:
  GuardedLender(std::string data, std::vector<std::size_t> sizes) : data_(std::move(data)), sizes_(std::move(sizes)) {}
  long lend(const char*& p, std::size_t n) override {
    const std::size_t want = sizes_[turn_++ % sizes_.size()];
    if (want == 0) return kCannotLend;
    n = std::min({n, want, data_.size() - pos_});
    piece_.reset();  // the last piece is lent only until this call
    piece_ = std::make_unique<GuardedPiece>(data_.data() + pos_, n);
    p = piece_->data();
    pos_ += n;
    return static_cast<long>(n);
  }
  long read(char* buf, std::size_t n) override {
    n = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
  }

 private:
  std::string data_;
  std::vector<std::size_t> sizes_;
  std::size_t turn_ = 0;
  std::size_t pos_ = 0;
  std::unique_ptr<GuardedPiece> piece_;
};

std::string ReadAll(ByteSource& src, std::size_t block, VectorBuild vectors) {
  TextModeReader reader(src, block, choose_kernels(vectors));
  std::string got;
  while (reader.refill()) {
    for (std::size_t k = 0; k < kReadSlack; ++k) EXPECT_EQ(reader.end()[k], 0);
    got.append(reinterpret_cast<char*>(reader.begin()), reader.end() - reader.begin());
  }
  return got;
}

// A CR, a CR pair, a 1Ah and a run of 40 CRs (a piece or a block of
// nothing but CRs) then a 1Ah at every offset across three 32-byte steps,
// with CRs elsewhere or not, lent whole or in pieces that end just past a
// step, in a block of every size near a step's.
TEST(LentInput, ReaderKeepsTheOnePassMeaningAtEveryPlaceOfACrOr1Ah) {
  const std::vector<std::vector<std::size_t>> piece_sizes = {
      {1u << 20}, {31, 33, 32}, {64, 0, 65}, {0, 7, 0, 97}};
  for (VectorBuild vectors : {VectorBuild::kBest, VectorBuild::kBaseline}) {
    for (std::size_t at = 0; at < 100; ++at) {
      for (int kind = 0; kind < 8; ++kind) {
        std::string raw(110, 'a');
        for (std::size_t k = 0; k < raw.size(); ++k) raw[k] = static_cast<char>('a' + k % 26);
        if (kind >= 3 && kind < 6)
          for (std::size_t k = 5; k < raw.size(); k += 37) raw[k] = '\r';
        if (kind >= 6) {
          for (std::size_t k = at; k < at + 40 && k < raw.size(); ++k) raw[k] = '\r';
          if (kind == 7 && at + 40 < raw.size()) raw[at + 40] = '\x1A';
        } else {
          switch (kind % 3) {
            case 0: raw[at] = '\r'; break;
            case 1: raw[at] = '\r', raw[at + 1] = '\r'; break;
            case 2: raw[at] = '\x1A'; break;
          }
        }
        const std::string want = testing::AsRead(raw);
        for (const auto& sizes : piece_sizes) {
          for (std::size_t block : {1, 32, 33, 64, 65, 4096}) {
            GuardedLender src(raw, sizes);
            ASSERT_EQ(ReadAll(src, block, vectors), want)
                << "at " << at << " kind " << kind << " block " << block << " first piece " << sizes[0]
                << (vectors == VectorBuild::kBest ? " best" : " baseline");
          }
        }
      }
    }
  }
}

// Whole conversions of random documents from lent pieces, against the
// reference pass.
TEST(LentInput, ConversionFromGuardedPiecesMatchesTheReference) {
  std::mt19937 rng(77);
  const char* bits[] = {"<p>", "</p>", "<a href=x>", "</a>", "\r\n", "\r", "\n", " ", "  ", "text", "<br>",
                        "<h1>", "</h1>", "<li>", "<", ">", "\x1A", "<table>", "</td>", "\t"};
  for (int i = 0; i < 400; ++i) {
    std::string doc;
    const int parts = 1 + static_cast<int>(rng() % 120);
    for (int k = 0; k < parts; ++k) {
      const auto pick = static_cast<unsigned>(rng() % 20);
      if (pick == 16 && rng() % 4 != 0) continue;  // 1Ah rarer
      doc += bits[pick];
    }
    testing::ReferencePass ref(doc);
    ref.Run();
    for (VectorBuild vectors : {VectorBuild::kBest, VectorBuild::kBaseline}) {
      for (std::size_t block : {1, 33, 64, 1000}) {
        const std::vector<std::size_t> sizes = {1 + rng() % 70, 0, 1 + rng() % 70};
        GuardedLender in(doc, sizes);
        StringSink text, tags;
        ConvertOptions options;
        options.block = block;
        options.vectors = vectors;
        const ConvertStatus s = convert(in, &text, &tags, options);
        ASSERT_TRUE(s.ok());
        ASSERT_EQ(text.out, ref.text) << "block " << block << " doc " << ::testing::PrintToString(doc);
        ASSERT_EQ(tags.out, ref.tags) << "block " << block << " doc " << ::testing::PrintToString(doc);
      }
    }
  }
}

}  // namespace
}  // namespace detag
