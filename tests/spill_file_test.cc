// The temporary file of a long tag: what is read back is what was appended
// since the last clear(), wherever it is kept, however large the file was
// before.
#include "spill_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "held_tag.h"
#include "reference_pass.h"
#include "test_support.h"

namespace detag {
namespace {

using namespace std::string_literals;

using testing::SameBytes;

// More than the file gathers in memory before it writes.
constexpr std::size_t kLong = 300 * 1024;
// More than a file is allowed to keep on disk once cleared.
constexpr std::size_t kHuge = 17 * 1024 * 1024;

// n bytes that differ from those of another `seed` at nearly every offset.
std::string Bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + (i >> 9) + seed * 97) & 0xFF);
  return s;
}

std::string ReadBack(const SpillFile& file, std::size_t offset, std::size_t n) {
  std::string out(n, '\0');
  file.read(offset, &out[0], n);
  return out;
}

// Appends in pieces of `step` bytes, as a tag read from small blocks is.
void Append(SpillFile& file, const std::string& bytes, std::size_t step) {
  for (std::size_t i = 0; i < bytes.size(); i += step) file.append(bytes.data() + i, std::min(step, bytes.size() - i));
}

// All of `want` read back whole, in pieces of several sizes from offset 0,
// and from each offset near every place where the part of the file still in
// memory may begin, as a few bytes and as a piece that spans that place.
void ExpectHolds(const SpillFile& file, const std::string& want, const char* name) {
  ASSERT_EQ(file.size(), want.size()) << name;
  if (want.empty()) return;
  EXPECT_TRUE(SameBytes(ReadBack(file, 0, want.size()), want)) << name << ": read whole";
  for (std::size_t step : {std::size_t{1000}, std::size_t{65537}}) {
    for (std::size_t at = 0; at < want.size(); at += step) {
      const std::size_t n = std::min(step, want.size() - at);
      ASSERT_TRUE(SameBytes(ReadBack(file, at, n), want.substr(at, n))) << name << ": " << n << " bytes at " << at;
    }
  }
  for (std::size_t edge = 0; edge < want.size(); edge += 16 * 1024) {
    for (std::size_t at = edge < 2 ? 0 : edge - 2; at <= edge + 2 && at < want.size(); ++at) {
      for (std::size_t n : {std::size_t{5}, std::size_t{70000}}) {
        n = std::min(n, want.size() - at);
        ASSERT_TRUE(SameBytes(ReadBack(file, at, n), want.substr(at, n))) << name << ": " << n << " bytes at " << at;
      }
    }
  }
}

TEST(SpillFile, ReadsBackOnlyWhatWasAppendedSinceTheLastClear) {
  const struct {
    const char* name;
    std::size_t before;  // bytes held and cleared first; 0: a new file
    std::size_t after;
  } cases[] = {
      {"a new file, in memory only", 0, 1000},
      {"a new file, partly written", 0, kLong},
      {"shorter, in memory only, after a long content", kLong, 1000},
      {"shorter, partly written, after a long content", kLong, 100 * 1024},
      {"shorter, after a content in memory only", 5000, 100},
      {"longer, after a shorter content", 1000, kLong},
      {"as long as the content before", kLong, kLong},
      {"nothing, after a long content", kLong, 0},
      {"shorter, after a content the file is cut back from", kHuge, 100 * 1024},
  };
  for (const auto& c : cases) {
    SpillFile file(nullptr);
    if (c.before > 0) {
      const std::string before = Bytes(c.before, 1);
      Append(file, before, before.size());
      ASSERT_TRUE(SameBytes(ReadBack(file, 0, before.size()), before)) << c.name;
      file.clear();
      ExpectHolds(file, "", c.name);
    }
    const std::string after = Bytes(c.after, 2);
    Append(file, after, 777);
    ExpectHolds(file, after, c.name);
  }
}

TEST(SpillFile, HoldsEachOfManyContentsInTurn) {
  SpillFile file(nullptr);
  const std::size_t sizes[] = {kLong, 200 * 1024, 70 * 1024, 64 * 1024, 1, 65 * 1024, 0, kLong + 5, 3000};
  unsigned seed = 0;
  for (std::size_t n : sizes) {
    const std::string bytes = Bytes(n, ++seed);
    file.clear();
    Append(file, bytes, 4093);
    ExpectHolds(file, bytes, ("content " + std::to_string(seed)).c_str());
  }
}

// n bytes of a tag from its '<' on, that match no layout rule ('k' after
// the '<') and hold no '/', '>' or NUL.
std::string Letters(std::size_t n) {
  static const char kLetters[] = "kqwertyuiopasdfgjlzxcvbnm";
  std::string s(n, '<');
  for (std::size_t i = 1; i < n; ++i) s[i] = kLetters[(i - 1) % (sizeof kLetters - 1)];
  return s;
}

// The pass keeps two tags and swaps them, so the third long tag of a
// document reuses the first one's file. Here the third is shorter and
// shares the first one's bytes only at its start; the fourth pairs with,
// or is searched for in, its end, which is read from an offset that spans
// what the reused file holds and what is still on its way there.
TEST(SpillFile, ConversionReusingATagsFileSeesOnlyTheNewTag) {
  const std::string longer = Letters(200000) + ">";
  const std::string shorter = Letters(60000) + std::string(40000, 'S') + ">";
  const std::string tail = shorter.substr(shorter.size() - 50000);           // ends in '>'
  const std::string inside = shorter.substr(shorter.size() - 50000, 30000);  // more of `shorter` after it
  const struct {
    const char* name;
    std::string last;
  } cases[] = {
      {"its end pairs with the next tag", "</" + tail},
      {"a cut tag's tail stands just before its '>'", "</" + tail.substr(0, tail.size() - 1) + "\0>"s},
      {"a cut tag's tail stands inside it", "</" + inside + "\0>"s},
      {"a cut tag's tail stands nowhere in it", "</" + inside + "Z\0>"s},
  };
  for (const auto& c : cases) {
    const std::string doc = longer + "a " + longer + "b " + shorter + "c " + c.last + " d<P>";
    testing::ReferencePass ref(doc);
    ref.Run();
    for (std::size_t block : {7, 4096}) {
      const testing::Output out = testing::Convert(doc, block, static_cast<std::size_t>(-1), kMinTagHead);
      ASSERT_TRUE(out.status.ok()) << c.name;
      EXPECT_TRUE(SameBytes(out.text, ref.text)) << c.name << ", block " << block;
      EXPECT_TRUE(SameBytes(out.tags, ref.tags)) << c.name << ", block " << block;
    }
  }
}

// How many files this process has open right in `dir` (an unnamed one
// shows as "dir/#123 (deleted)").
std::size_t OpenFilesIn(const std::filesystem::path& dir) {
  std::size_t found = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(fd.path(), ignored).parent_path() == dir) ++found;
  }
  return found;
}

class SpillFilePlace : public testing::ScratchDirTest {
 protected:
  SpillFilePlace() : ScratchDirTest("spill-place") {}
};

// The file goes to the first usable place of: the folder given, $TMPDIR,
// /tmp. A folder that does not exist, or an empty name, is passed over.
TEST_F(SpillFilePlace, TakesTheFolderGivenThenTmpdirThenTmp) {
  const std::string given = (dir_ / "given").string(), tmpdir = (dir_ / "tmpdir").string();
  std::filesystem::create_directories(given);
  std::filesystem::create_directories(tmpdir);
  const std::string missing = (dir_ / "missing").string();
  const char* const saved = std::getenv("TMPDIR");
  const std::string saved_tmpdir = saved != nullptr ? saved : "";
  const struct {
    const char* name;
    const char* dir;
    const char* tmpdir;  // null: unset
    const char* where;   // "given", "tmpdir" or "/tmp"
  } cases[] = {
      {"the folder given", given.c_str(), tmpdir.c_str(), "given"},
      {"no folder given", nullptr, tmpdir.c_str(), "tmpdir"},
      {"the folder given missing", missing.c_str(), tmpdir.c_str(), "tmpdir"},
      {"the folder given empty", "", tmpdir.c_str(), "tmpdir"},
      {"both missing", missing.c_str(), missing.c_str(), "/tmp"},
      {"TMPDIR empty", missing.c_str(), "", "/tmp"},
      {"TMPDIR unset", nullptr, nullptr, "/tmp"},
  };
  for (const auto& c : cases) {
    if (c.tmpdir != nullptr) {
      setenv("TMPDIR", c.tmpdir, 1);
    } else {
      unsetenv("TMPDIR");
    }
    const char* const places[] = {"given", "tmpdir", "/tmp"};
    auto path_of = [&](const char* place) { return place[0] == '/' ? std::filesystem::path(place) : dir_ / place; };
    std::size_t before[3];  // a file the test's runner has open in /tmp, say
    for (int i = 0; i < 3; ++i) before[i] = OpenFilesIn(path_of(places[i]));
    {
      SpillFile file(c.dir);
      const std::string bytes = Bytes(kLong, 3);
      Append(file, bytes, 4096);
      ExpectHolds(file, bytes, c.name);
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(OpenFilesIn(path_of(places[i])) - before[i], std::strcmp(places[i], c.where) == 0 ? 1u : 0u)
            << c.name << ": in " << path_of(places[i]);
      }
    }
    EXPECT_EQ(OpenFilesIn(given) + OpenFilesIn(tmpdir), 0u) << c.name << ": left open";
  }
  if (saved != nullptr) {
    setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

// A temporary file that cannot take the tag's rest (the disk full, here
// the file-size limit, its signal ignored) is a tag that cannot be held,
// never a tag cut short in silence.
TEST(SpillFile, FileThatCannotBeWrittenIsAHoldError) {
  const int result = testing::RunUnderFileSizeLimit(100000, [] {
    try {
      SpillFile file(nullptr);
      Append(file, Bytes(kLong, 5), 4096);
      std::string back(10, '\0');
      file.read(0, &back[0], back.size());
    } catch (const HoldError&) {
      return 0;
    }
    return 1;
  });
  EXPECT_EQ(result, 0) << "1: the bytes past the limit were taken as written";
}

}  // namespace
}  // namespace detag
