// libdetag against the one pass: every way in (the whole document, the
// streaming converter fed in pieces of any size, a file) gives its bytes,
// on the golden files and on generated documents, from several threads at
// once too.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "detag/detag.h"
#include "test_support.h"

namespace detag {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Runs documents through the C interface and holds the results against testing::Convert. The
// callbacks append to the two strings of one Both, which travels as the user pointer, and return
// 0. Whole and Streamed each take one way in and give back that Both with the last status. A
// streamed conversion goes new, feed, finish, free, and a failed feed in Streamed skips finish but
// not free.
int Append(void* out, const char* data, std::size_t size) {
  static_cast<std::string*>(out)->append(data, size);
  return 0;
}

struct Both {
  std::string text, tags;
};
// `user` must be the address of a Both: the cast is unchecked, and Append casts once more, to
// std::string.
int ToText(void* user, const char* data, std::size_t size) { return Append(&static_cast<Both*>(user)->text, data, size); }
int ToTags(void* user, const char* data, std::size_t size) { return Append(&static_cast<Both*>(user)->tags, data, size); }

Both Whole(const std::string& doc, int& status) {
  Both out;
  status = detag_convert(doc.data(), doc.size(), ToText, ToTags, &out);
  return out;
}

// Fed in pieces whose sizes `rng` picks: none, one byte, or up to `most`.
Both Streamed(const std::string& doc, std::mt19937& rng, std::size_t most, int& status) {
  Both out;
  // The converter keeps &out for its callbacks, so `out` is declared first and the converter is
  // freed before the return.
  detag_converter* c = detag_converter_new(ToText, ToTags, &out);
  if (c == nullptr) {
    status = DETAG_ERROR_MEMORY;
    return out;
  }
  status = DETAG_OK;
  for (std::size_t at = 0; at < doc.size() && status == DETAG_OK;) {
    const std::size_t pick = rng() % 4;
    // Half the picks give 1 to `most` bytes, a quarter one byte and a quarter none; with `most` 17
    // that is 0 to 17, cut to what is left. An empty piece leaves `at` in place and the loop draws
    // again.
    const std::size_t n = std::min(doc.size() - at, pick == 0 ? 0 : pick == 1 ? 1 : 1 + rng() % most);
    status = detag_converter_feed(c, doc.data() + at, n);
    at += n;
  }
  if (status == DETAG_OK) status = detag_converter_finish(c);
  detag_converter_free(c);
  return out;
}

std::vector<std::pair<std::string, std::string>> Documents() {
  std::vector<std::pair<std::string, std::string>> docs;
  for (const auto& e : fs::directory_iterator(DETAG_GOLDEN_DIR)) {
    if (e.path().extension() == ".html") docs.emplace_back(e.path().filename().string(), testing::Slurp(e.path()));
  }
  // Pieces holding a NUL need the s suffix: built from a plain literal, "\0" would be empty and
  // "</B\0>" would stop at "</B".
  const std::vector<std::string> pieces = {"<DT>", "<P>",  "<B>",  "</B>", "<HR>", "<A HREF=x.htm>", "</A>", "text",
                                           " ",    "\t\t", "\r\n", "\r",   "\0"s, "</B\0>"s,          "<",    ">",
                                           "<LI>", "\xA0", "\x1A"};
  // The fixed seed makes each call build the same generated documents.
  std::mt19937 rng(404);
  for (int i = 0; i < 40; ++i) {
    std::string doc;
    for (int k = 0; k < 200; ++k) {
      const std::string& p = pieces[rng() % pieces.size()];
      // 1Ah ends the input. It is one of 19 pieces, so 200 draws pick it about ten times, and
      // keeping one in ten leaves about one per document.
      if (p == "\x1A" && rng() % 10 != 0) continue;
      doc += p;
    }
    docs.emplace_back("generated " + std::to_string(i), doc);
  }
  // Fed in pieces of at most 5000 bytes, this tag spans at least 14 feeds.
  docs.emplace_back("long tag", "a<IMG SRC=" + std::string(70000, 'i') + ">b<P>c</IMG>");
  return docs;
}

TEST(Library, EveryWayInGivesTheOnePassBytes) {
  std::mt19937 rng(7);
  for (const auto& [name, doc] : Documents()) {
    SCOPED_TRACE(name);
    const testing::Output want = testing::Convert(doc);
    int status;
    const Both whole = Whole(doc, status);
    EXPECT_EQ(status, DETAG_OK);
    EXPECT_TRUE(whole.text == want.text && whole.tags == want.tags) << "detag_convert";
    // Every feed waits for the converter's thread: tiny pieces for small
    // documents only.
    const std::vector<std::size_t> sizes =
        doc.size() < 20000 ? std::vector<std::size_t>{2, 17, 5000} : std::vector<std::size_t>{5000};
    for (std::size_t most : sizes) {
      const Both streamed = Streamed(doc, rng, most, status);
      EXPECT_EQ(status, DETAG_OK);
      EXPECT_TRUE(streamed.text == want.text) << "text, pieces up to " << most;
      EXPECT_TRUE(streamed.tags == want.tags) << "tags, pieces up to " << most;
    }
    if (doc.size() < 5000) {
      // A byte at a time: every tag and every CR LF pair cut.
      Both bytes;
      detag_converter* c = detag_converter_new(ToText, ToTags, &bytes);
      ASSERT_NE(c, nullptr);
      // `ch` is gone after each round, so feed must be done with the byte when it returns.
      for (char ch : doc) ASSERT_EQ(detag_converter_feed(c, &ch, 1), DETAG_OK);
      EXPECT_EQ(detag_converter_finish(c), DETAG_OK);
      detag_converter_free(c);
      EXPECT_TRUE(bytes.text == want.text && bytes.tags == want.tags) << "a byte at a time";
    }
  }
}

class LibraryFiles : public testing::ScratchDirTest {
 protected:
  LibraryFiles() : ScratchDirTest("library") {}
};

// Small files take the one pass, a large one the chunks: both as detag.
TEST_F(LibraryFiles, ConvertFileGivesTheOnePassBytes) {
  std::string large;
  std::mt19937 rng(11);
  while (large.size() < 5 * 1024 * 1024) large += "<H2>Part</H2><P>Words <B>bold</B> and more\r\n<DL><DT>t<DD>d</DL>";
  auto docs = Documents();
  docs.emplace_back("large", large);
  for (const auto& [name, doc] : docs) {
    SCOPED_TRACE(name);
    // Every document reuses the same names, so bytes left over from a longer one before it would
    // show as a difference.
    Write("in.html", doc);
    const testing::Output want = testing::Convert(doc);
    const std::string in = (dir_ / "in.html").string();
    ASSERT_EQ(detag_convert_file(in.c_str(), nullptr, nullptr, 0), DETAG_OK);
    EXPECT_TRUE(testing::Slurp(dir_ / "in.txt") == want.text);
    EXPECT_TRUE(testing::Slurp(dir_ / "in_tag.txt") == want.tags);
  }
}

TEST(Library, ThreadsConvertAtOnce) {
  const auto docs = Documents();
  std::vector<testing::Output> want;
  for (const auto& d : docs) want.push_back(testing::Convert(d.second));
  // Each thread writes only its own counter, and these are read after the joins, so no lock is
  // needed.
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (std::size_t i = 0; i < docs.size(); ++i) {
        int status;
        // Threads 0 and 2 convert whole documents while 1 and 3 stream them, so both ways run side
        // by side.
        const Both got = t % 2 == 0 ? Whole(docs[i].second, status) : Streamed(docs[i].second, rng, 300, status);
        if (status != DETAG_OK || got.text != want[i].text || got.tags != want[i].tags) ++wrong[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace detag
