// Tags longer than the bytes kept in memory: at the least head nearly all of
// a tag is in its temporary file, and reading it back, comparing it and
// reusing its store must give what the same tag wholly in memory gives.
#include "held_tag.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "layout.h"
#include "reference_pass.h"
#include "test_support.h"

namespace detag {
namespace {

using namespace std::string_literals;

using testing::SameBytes;

constexpr std::size_t kHead = kMinTagHead;
// A tag's file is read back this many bytes at a time (HeldTag::Piece).
constexpr std::size_t kPiece = 64 * 1024;

// The first n bytes that the tags here share: '<', then lower-case letters
// from 'k' on, so that no layout rule matches and no byte ends or cuts a tag
// or starts its tail.
std::string Prefix(std::size_t n) {
  static const char kLetters[] = "kqwertyuiopasdfgjlzxcvbnm";
  std::string s(n, '<');
  for (std::size_t i = 1; i < n; ++i) s[i] = kLetters[(i - 1) % (sizeof kLetters - 1)];
  return s;
}

// A closed tag of `size` bytes: Prefix(size - 1) and '>', with byte `at` made
// `c` (none when `at` is past the end).
std::string Closed(std::size_t size, std::size_t at = std::string::npos, char c = 0) {
  std::string s = Prefix(size - 1) + ">";
  if (at < s.size()) s[at] = c;
  return s;
}

// A tag that holds `held` and then a NUL: the bytes up to the '>' still go,
// but the tag is `held`.
std::string CutAfter(const std::string& held) { return held + "\0ignored>"s; }

// `tag` with a high third byte, so that a short tag before it can differ
// from it there by any value.
std::string HighAt2(std::string tag) {
  tag[2] = '\xFA';
  return tag;
}

// What the pass holds of a tag: its bytes up to a first NUL.
std::string Held(const std::string& tag) { return tag.substr(0, tag.find('\0')); }

// The comparison value as plainly as it is defined: the difference of the
// first differing bytes taken as unsigned, the end of a tag counting as a 0
// byte.
int PlainValue(const std::string& a, const std::string& b) {
  for (std::size_t i = 0;; ++i) {
    const int x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const int y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    if (x != y || x == 0) return x - y;
  }
}

void Hold(HeldTag& tag, const std::string& bytes) {
  tag.clear();
  tag.append(bytes.data(), bytes.size());
}

// Everything Piece reads of tag's bytes [from, to).
std::string ReadPieces(const HeldTag& tag, std::size_t from, std::size_t to) {
  HeldTag::Piece piece(tag, from, to, 0);
  std::string out;
  const char* p;
  std::size_t n;
  while (piece.next(p, n)) out.append(p, n);
  return out;
}

struct ComparedPair {
  const char* name;
  std::string earlier;  // as in the input
  std::string newest;   // as in the input, right after `earlier`
  int value;            // of the newest against the earlier
};

// Tags that share their first bytes at least up to the head, where their
// first difference, or the end of one of them, decides.
std::vector<ComparedPair> ComparedPairs() {
  const std::size_t last_in_memory = kHead - 1;
  const std::size_t first_in_file = kHead;
  const std::size_t past_a_piece = kHead + kPiece + 100;
  return {
      {"equal", Closed(300), Closed(300), 0},
      {"equal past a piece of the file", Closed(past_a_piece + 50), Closed(past_a_piece + 50), 0},
      {"differ at the last byte in memory", Closed(300, last_in_memory, 'C'), Closed(300, last_in_memory, 'X'),
       'X' - 'C'},
      {"differ at the last byte in memory, other order", Closed(300, last_in_memory, 'X'),
       Closed(300, last_in_memory, 'C'), 'C' - 'X'},
      {"differ at the first byte in the file", Closed(300, first_in_file, 'C'), Closed(300, first_in_file, 'X'),
       'X' - 'C'},
      {"differ at the first byte in the file, other order", Closed(300, first_in_file, 'X'),
       Closed(300, first_in_file, 'C'), 'C' - 'X'},
      {"differ one byte into the file", Closed(300, first_in_file + 1, 'X'), Closed(300, first_in_file + 1, 'C'),
       'C' - 'X'},
      {"differ far into the file", Closed(9000, 5000, 'C'), Closed(9000, 5000, 'X'), 'X' - 'C'},
      {"differ past a piece of the file", Closed(past_a_piece + 50, past_a_piece, 'X'),
       Closed(past_a_piece + 50, past_a_piece, 'C'), 'C' - 'X'},
      {"differ in high bytes, compared unsigned", HighAt2(Closed(300, first_in_file, '\x01')),
       HighAt2(Closed(300, first_in_file, '\xF0')), 0xF0 - 0x01},
      {"one ends in '>' where the other goes on", Closed(41), Closed(300, 40, 'M'), 'M' - '>'},
      {"newest goes on past the earlier's NUL in memory", CutAfter(Prefix(5)), Closed(300, 5, 'M'), 'M'},
      {"newest cut by a NUL in memory", Closed(300, 5, 'M'), CutAfter(Prefix(5)), -'M'},
      {"newest goes on past the earlier's NUL at the head", CutAfter(Prefix(kHead)), Closed(300, kHead, 'M'), 'M'},
      {"newest cut by a NUL at the head", Closed(300, kHead, 'M'), CutAfter(Prefix(kHead)), -'M'},
      {"newest goes on past the earlier's NUL one byte into the file", CutAfter(Prefix(kHead + 1)),
       Closed(300, kHead + 1, 'M'), 'M'},
      {"newest cut by a NUL one byte into the file", Closed(300, kHead + 1, 'M'), CutAfter(Prefix(kHead + 1)),
       -'M'},
      {"newest goes on past the earlier's NUL far into the file", CutAfter(Prefix(5000)), Closed(9000, 5000, 'M'),
       'M'},
      {"newest cut by a NUL far into the file", Closed(9000, 5000, 'M'), CutAfter(Prefix(5000)), -'M'},
      {"newest cut by a NUL past a piece of the file", Closed(past_a_piece + 50, past_a_piece, 'M'),
       CutAfter(Prefix(past_a_piece)), -'M'},
      {"both cut by a NUL at one place, different after it", Prefix(5000) + "\0abc>"s, Prefix(5000) + "\0xyz>"s, 0},
  };
}

TEST(HeldTag, ComparesTagsLongerThanTheHeadByTheirFirstDifferingByte) {
  HeldTag newest(kHead), earlier(kHead);
  for (const ComparedPair& c : ComparedPairs()) {
    ASSERT_EQ(PlainValue(Held(c.newest), Held(c.earlier)), c.value) << c.name << ": the table is wrong";
    Hold(earlier, Held(c.earlier));
    Hold(newest, Held(c.newest));
    EXPECT_EQ(compare_value(newest, earlier), c.value) << c.name;
  }
}

// A tag that `tag` compares with as `value`: for 0 the same tag, else a
// short one whose first k bytes are those of `tag`, then one byte of its
// own, or a NUL (cut there). No layout rule matches it.
std::string TagBefore(const std::string& tag, int value) {
  if (value == 0) return tag;
  const std::string earlier = Held(tag);
  const auto usable = [](int c) {
    return c == 0 || std::strchr("\r\n\x1A/<>HhPpBbIiCcDdLlUuOoTtAaFf", c) == nullptr;
  };
  for (std::size_t k = 1; k < kHead - 2 && k <= earlier.size(); ++k) {
    const int at_k = k < earlier.size() ? static_cast<unsigned char>(earlier[k]) : 0;
    const int c = at_k - value;
    if (c < 0 || c > 255 || !usable(c) || (c == 0 && k == earlier.size())) continue;
    return earlier.substr(0, k) + (c == 0 ? "\0>"s : std::string(1, static_cast<char>(c)) + ">");
  }
  ADD_FAILURE() << "no tag compares as " << value;
  return "";
}

// The layout rules run at a character after a tag (the next tag's '<' is
// one) only when the comparison value differs from that at the character
// before. Each pair stands after a tag the earlier one compares with as the
// newest does with it, so the blank after the pair is dropped only if the
// pair's value is exactly right.
TEST(HeldTag, ComparisonValuesOfLongTagsDecideTheLayoutAsInTheReference) {
  for (const ComparedPair& c : ComparedPairs()) {
    const std::string doc = TagBefore(c.earlier, c.value) + c.earlier + " " + c.newest + " b";
    testing::ReferencePass ref(doc);
    ref.Run();
    ASSERT_EQ(ref.text, " b") << c.name << ": the document does not show the value";
    for (std::size_t block : {7, 4096}) {
      const testing::Output out = testing::Convert(doc, block, static_cast<std::size_t>(-1), kHead);
      ASSERT_TRUE(out.status.ok()) << c.name;
      EXPECT_EQ(out.text, ref.text) << c.name << ", block " << block;
      EXPECT_TRUE(SameBytes(out.tags, ref.tags)) << c.name << ", block " << block;
    }
  }
}

// Each byte, and each range read in pieces, is where it was put: ranges
// that start and end on both sides of the head and of each piece of the
// file.
TEST(HeldTag, ReadsEveryByteWhereverItIsKept) {
  std::string bytes = Closed(kHead + 2 * kPiece + 300);
  for (std::size_t i = 0; i < bytes.size() - 1; ++i) bytes[i] = static_cast<char>('A' + i * 7 % 53);
  HeldTag tag(kHead);
  Hold(tag, bytes);
  ASSERT_EQ(tag.size, bytes.size());
  std::vector<std::size_t> ends;
  for (std::size_t edge : {std::size_t{1}, kHead, kHead + kPiece, kHead + 2 * kPiece, bytes.size()}) {
    ends.push_back(edge - 1);
    ends.push_back(edge);
    if (edge < bytes.size()) ends.push_back(edge + 1);
  }
  for (std::size_t i : ends) {
    if (i < bytes.size()) {
      EXPECT_EQ(tag.at(i), static_cast<unsigned char>(bytes[i])) << "byte " << i;
    }
  }
  for (std::size_t i = 0; i < bytes.size(); i += 997) {
    EXPECT_EQ(tag.at(i), static_cast<unsigned char>(bytes[i])) << "byte " << i;
  }
  for (std::size_t from : ends)
    for (std::size_t to : ends)
      if (from <= to) {
        EXPECT_TRUE(SameBytes(ReadPieces(tag, from, to), bytes.substr(from, to - from)))
            << "bytes " << from << " to " << to;
      }
}

// A tag held after a longer one, in the same store and temporary file,
// whatever short tag came between: nothing of the longer one may show, also
// where the new tag's bytes are read from an offset that spans what its file
// holds and what is still on its way there.
TEST(HeldTag, TagHeldAfterALongerOneShowsOnlyItsOwnBytes) {
  const std::size_t shared = 60000;
  const std::string longer = Closed(3 * kPiece);
  const std::string shorter = Prefix(shared) + std::string(40000, 'S') + ">";
  for (bool short_tag_between : {false, true}) {
    HeldTag tag(kHead);
    Hold(tag, longer);
    if (short_tag_between) {
      std::memcpy(tag.short_store(), "<x>", 3);
      tag.take_short(3, HeldTag::kNone);
      ASSERT_EQ(ReadPieces(tag, 0, tag.size), "<x>");
    }
    Hold(tag, shorter);
    ASSERT_EQ(tag.size, shorter.size());
    HeldTag same(kHead);
    Hold(same, shorter);
    EXPECT_EQ(compare_value(tag, same), 0) << "short tag between: " << short_tag_between;
    EXPECT_EQ(tag.at(shorter.size() - 1), '>');
    for (std::size_t from : {std::size_t{0}, kHead, shared - 100, kHead + kPiece - 5, kHead + kPiece + 5}) {
      const std::size_t n = shorter.size() - from;
      EXPECT_TRUE(SameBytes(ReadPieces(tag, from, shorter.size()), shorter.substr(from)))
          << "from " << from << ", short tag between: " << short_tag_between;
      EXPECT_EQ(HeldTag::mismatch(tag, from, same, from, n), n)
          << "from " << from << ", short tag between: " << short_tag_between;
    }
  }
}

}  // namespace
}  // namespace detag
