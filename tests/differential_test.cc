// The fast conversion against the plain reference pass, on many generated
// documents and every placement of the reader's block boundaries.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "reference_pass.h"
#include "simd.h"
#include "test_support.h"

namespace detag {
namespace {

// Pieces that make the interesting cases likely: every rule form in both
// cases, near misses, slashes, NUL, 1Ah, CR, whitespace and high bytes.
std::vector<std::string> Pieces() {
  std::vector<std::string> p;
  for (const LayoutRule& rule : kLayoutRules) {
    p.push_back(rule.upper);
    p.push_back(rule.lower);
  }
  for (const char* s : {"<", ">", "/", "</", "/>", " ", "  ", "\t", "\r\n", "\n", "\r", "\v", "\f", "x", "ab",
                        "B>", "A>", "1>", "=", "<H1>", "</H1>", "<Br>", "<SUB>", "<!--", "-->", "&amp;", "\xA0", "\xFF"}) {
    p.push_back(s);
  }
  p.push_back(std::string(1, '\0'));
  p.push_back("\x1A");
  return p;
}

std::string RandomDocument(std::mt19937& rng, const std::vector<std::string>& pieces, std::size_t max_pieces) {
  std::string doc;
  const std::size_t n = std::uniform_int_distribution<std::size_t>(0, max_pieces)(rng);
  for (std::size_t i = 0; i < n; ++i) {
    // Rarely a 1Ah, which ends the document early.
    const std::size_t k = std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng);
    if (pieces[k] == "\x1A" && rng() % 4 != 0) continue;
    doc += pieces[k];
  }
  return doc;
}

// Both builds of the vector code, where this processor has more than one,
// and both ways of taking the input (copied as from a file, lent from memory).
void ExpectSameAsReference(const std::string& doc, std::size_t block, std::size_t chunk,
                           std::size_t head = kDefaultTagHead) {
  testing::ReferencePass ref(doc);
  ref.Run();
  for (VectorBuild vectors : {VectorBuild::kBest, VectorBuild::kBaseline}) {
    for (Reading reading : {Reading::kCopied, Reading::kLent}) {
      const std::string build = std::string(vectors == VectorBuild::kBest ? "best vector build" : "baseline vector build") +
                                (reading == Reading::kLent ? ", lent input" : ", copied input");
      const testing::Output out = testing::Convert(doc, block, chunk, head, vectors, reading);
      ASSERT_TRUE(out.status.ok()) << build << " block " << block << " head " << head;
      ASSERT_EQ(out.text, ref.text) << "text differs; " << build << " block " << block << " chunk " << chunk
                                    << " head " << head << " doc: " << ::testing::PrintToString(doc);
      ASSERT_EQ(out.tags, ref.tags) << "tags differ; " << build << " block " << block << " chunk " << chunk
                                    << " head " << head << " doc: " << ::testing::PrintToString(doc);
    }
    if (choose_kernels(VectorBuild::kBest) == Kernels::kBaseline) break;  // one build only
  }
}

TEST(Differential, AgreesWithReferenceOnGeneratedDocuments) {
  std::mt19937 rng(20261222);
  const std::vector<std::string> pieces = Pieces();
  for (int i = 0; i < 3000; ++i) {
    const std::string doc = RandomDocument(rng, pieces, 60);
    for (std::size_t block : {1, 2, 3, 7, 64}) ExpectSameAsReference(doc, block, static_cast<std::size_t>(-1));
    ExpectSameAsReference(doc, kDefaultBlock, 1 + rng() % 13);
  }
}

// With the least head nearly every tag keeps most of its bytes in the
// temporary file: comparing, pairing and writing tags must not notice.
TEST(Differential, AgreesWhenTagsLiveOutsideMemory) {
  std::mt19937 rng(1612);
  const std::vector<std::string> pieces = Pieces();
  for (int i = 0; i < 1500; ++i) {
    const std::string doc = RandomDocument(rng, pieces, 60);
    for (std::size_t block : {1, 7, 64, 4096})
      ExpectSameAsReference(doc, block, static_cast<std::size_t>(-1), kMinTagHead + rng() % 3);
  }
  for (int i = 0; i < 20; ++i) {
    std::string doc = RandomDocument(rng, pieces, 20);
    doc += "<A HREF=" + std::string(1000 + rng() % 3000, 'h') + "/x>";
    doc += RandomDocument(rng, pieces, 20) + "<" + std::string(2000, 'w') + "/" + std::string(300, 'q');
    doc += RandomDocument(rng, pieces, 10);
    for (std::size_t block : {3, 64, 4096}) ExpectSameAsReference(doc, block, static_cast<std::size_t>(-1), 40);
  }
}

TEST(Differential, AgreesForEveryBlockBoundaryOfSmallDocuments) {
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = Pieces();
  for (int i = 0; i < 300; ++i) {
    const std::string doc = RandomDocument(rng, pieces, 12);
    for (std::size_t block = 1; block <= doc.size() + 1; ++block) {
      ExpectSameAsReference(doc, block, static_cast<std::size_t>(-1));
    }
  }
}

TEST(Differential, AgreesOnLongTagsAndLongRuns) {
  std::mt19937 rng(99);
  const std::vector<std::string> pieces = Pieces();
  for (int i = 0; i < 40; ++i) {
    std::string doc = RandomDocument(rng, pieces, 20);
    doc += "<A HREF=" + std::string(1000 + rng() % 3000, 'h') + "/x>";
    doc += std::string(500 + rng() % 2000, ' ') + RandomDocument(rng, pieces, 20);
    doc += std::string(700, 'w') + "</x>" + RandomDocument(rng, pieces, 20);
    for (std::size_t block : {1, 7, 64, 4096}) ExpectSameAsReference(doc, block, static_cast<std::size_t>(-1));
  }
}

// Back-to-back tags whose layout output is the longest there is, many to a
// window of the loop, across many fillings of the output buffer.
TEST(Differential, AgreesOnRunsOfTagsThatWriteTheMost) {
  std::string doc;
  for (int i = 0; i < 3000; ++i) doc += "<HR>";
  for (int i = 0; i < 3000; ++i) doc += i % 3 == 0 ? "<DT><HR>" : "<P>";
  for (int i = 0; i < 2000; ++i) doc += "<HR><>x<HR>\n";
  for (std::size_t block : {7, 64, 4096}) ExpectSameAsReference(doc, block, static_cast<std::size_t>(-1));
  ExpectSameAsReference(doc, kDefaultBlock, static_cast<std::size_t>(-1));
}

// Tags of every length around the reader's steps (16-byte pieces, its
// 32-byte first step, the 256 bytes it reads in one go), each with its
// first '/' at every such place, each after a tag it pairs with and one it
// does not.
TEST(Differential, AgreesOnTagsOfEveryLengthAroundTheReadersSteps) {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) {
    const std::size_t r = n % 16;
    if (n < 8 || r <= 2 || r >= 14 || n >= 250) lengths.push_back(n);
  }
  for (std::size_t first : lengths) {
    std::string doc = "<P>";
    for (std::size_t second : lengths) {
      doc += "<" + std::string(first, 'a') + "zz>t<" + std::string(second, 'b') + "/zz>u";
      doc += "<" + std::string(second, 'c') + "/yy>\n";
    }
    for (std::size_t block : {7, 64, 4096}) ExpectSameAsReference(doc, block, static_cast<std::size_t>(-1));
    ExpectSameAsReference(doc, kDefaultBlock, static_cast<std::size_t>(-1));
  }
}

// Pages of words, whitespace runs and tags of every length up to a few
// windows of the loop, each shifted by every byte count up to a window, so
// that runs and tags start, end and stand open at every place of a window
// and across two or more of them, as the byte where the layout output goes
// does.
TEST(Differential, AgreesWithRunsAndTagsAtEveryPlaceOfAWindow) {
  std::mt19937 rng(2027);
  const std::vector<std::string> pieces = Pieces();
  const char* const whitespace[] = {" ", "\n", "\t", "\r\n", "\f"};
  for (int i = 0; i < 40; ++i) {
    std::string doc;
    while (doc.size() < 700) {
      switch (rng() % 4) {
        case 0:
          doc += std::string(1 + rng() % 12, static_cast<char>('a' + rng() % 26));
          break;
        case 1:
          for (std::size_t n = 1 + rng() % (rng() % 3 == 0 ? 150 : 3); n > 0; --n) doc += whitespace[rng() % 5];
          break;
        case 2: {
          std::string tag = "<" + std::string(rng() % (rng() % 3 == 0 ? 300 : 12), static_cast<char>('A' + rng() % 3));
          if (tag.size() > 2 && rng() % 2 == 0) tag[1 + rng() % (tag.size() - 1)] = '/';
          if (tag.size() > 2 && rng() % 8 == 0) tag[1 + rng() % (tag.size() - 1)] = '\n';
          doc += tag + ">";
          break;
        }
        default:
          doc += pieces[rng() % pieces.size()];
          if (!doc.empty() && doc.back() == '\x1A') doc.pop_back();
      }
    }
    for (std::size_t shift = 0; shift < 64; ++shift) {
      const std::string shifted = std::string(shift, 'x') + doc;
      ExpectSameAsReference(shifted, kDefaultBlock, static_cast<std::size_t>(-1));
      if (shift % 16 == 0) ExpectSameAsReference(shifted, 100 + rng() % 300, static_cast<std::size_t>(-1));
    }
  }
}

}  // namespace
}  // namespace detag
