// The layout rules: what a recognised tag writes into the text file, and how
// many counting rules it matched (which decides the whitespace after it).
#ifndef DETAG_LAYOUT_H
#define DETAG_LAYOUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "held_tag.h"
#include "simd.h"
#include "text_mode.h"

namespace detag {

enum class RuleTest { kExact, kPrefix };

struct LayoutRule {
  RuleTest test;
  const char* upper;
  const char* lower;
  const char* output;  // written when the rule matches
  bool counts;         // adds 1 to tagtype's result
  int lf_if_length;    // when non-zero: one LF more if the tag has this many bytes
  bool sets_line;      // leaves a line feed pending for the next run
};

inline constexpr char kUnderscoreRule[] =
    "________________________________________________________________________________\n\n";
static_assert(sizeof(kUnderscoreRule) == 80 + 2 + 1, "80 underscores, then two line feeds");

// The rules, in the order their outputs are written when several match a
// tag. The index that finds them (layout.cc) has limits of its own, each
// checked below or when it is built, so a rule beyond one is refused
// rather than converted wrong.
// clang-format off
inline constexpr LayoutRule kLayoutRules[] = {
    {RuleTest::kExact,  "<HTML>",    "<html>",    "",         true,  0, false},
    {RuleTest::kExact,  "<BODY>",    "<body>",    "",         true,  0, false},
    {RuleTest::kExact,  "</HEAD>",   "</head>",   "\n",       true,  0, false},
    {RuleTest::kExact,  "<CENTER>",  "<center>",  "\n",       true,  0, false},
    {RuleTest::kExact,  "</CENTER>", "</center>", "\n",       true,  0, false},
    {RuleTest::kExact,  "<P>",       "<p>",       "\n\n",     true,  0, false},
    {RuleTest::kExact,  "<BR>",      "<br>",      "\n",       true,  0, false},
    {RuleTest::kPrefix, "<H",        "<h",        "",         true,  4, false},
    {RuleTest::kPrefix, "</H",       "</h",       "",         true,  5, false},
    {RuleTest::kExact,  "<DL>",      "<dl>",      "",         true,  0, false},
    {RuleTest::kExact,  "</DL>",     "</dl>",     "\n",       true,  0, false},
    {RuleTest::kExact,  "<DD>",      "<dd>",      "\n\t\t",   false, 0, false},
    {RuleTest::kExact,  "<DT>",      "<dt>",      "\t",       false, 0, true},
    {RuleTest::kExact,  "<LI>",      "<li>",      "\n\t\t",   false, 0, false},
    {RuleTest::kExact,  "<UL>",      "<ul>",      "",         true,  0, false},
    {RuleTest::kExact,  "</UL>",     "</ul>",     "\n",       true,  0, false},
    {RuleTest::kExact,  "<OL>",      "<ol>",      "",         true,  0, false},
    {RuleTest::kExact,  "</OL>",     "</ol>",     "\n",       true,  0, false},
    {RuleTest::kExact,  "<TABLE>",   "<table>",   "\n",       true,  0, false},
    {RuleTest::kExact,  "</TABLE>",  "</table>",  "\n",       true,  0, false},
    {RuleTest::kPrefix, "<TH",       "<th",       "\n\t",     true,  0, false},
    {RuleTest::kExact,  "</TH>",     "</th>",     "\n",       true,  0, false},
    {RuleTest::kPrefix, "<TR",       "<tr",       "\t",       true,  0, false},
    {RuleTest::kExact,  "</TR>",     "</tr>",     "\n",       true,  0, false},
    {RuleTest::kExact,  "<BLINK>",   "<blink>",   "",         true,  0, false},
    {RuleTest::kExact,  "</BLINK>",  "</blink>",  "",         true,  0, false},
    {RuleTest::kPrefix, "<HR",       "<hr",       kUnderscoreRule, true, 0, false},
    {RuleTest::kPrefix, "<IMG",      "<img",      "",         true,  0, false},
    {RuleTest::kPrefix, "<A HREF",   "<a href",   "",         true,  0, false},
    {RuleTest::kPrefix, "<FORM",     "<form",     "",         true,  0, false},
    {RuleTest::kPrefix, "</FORM",    "</form",    "\n",       true,  0, false},
    {RuleTest::kExact,  "<B>",       "<b>",       "",         true,  0, false},
    {RuleTest::kExact,  "<I>",       "<i>",       "",         true,  0, false},
};
// clang-format on
inline constexpr std::size_t kRuleCount = sizeof(kLayoutRules) / sizeof(kLayoutRules[0]);

// The signed difference of the first differing bytes of a and b taken as
// unsigned, the end of a string counting as a 0 byte; 0 when equal. The size
// matters, not just the sign: equal values for different tags suppress layout.
inline int compare_value(const HeldTag& a, const HeldTag& b);
// The same, for two tags wholly in memory.
DETAG_ALWAYS_INLINE int compare_in_memory(const HeldTag& a, const HeldTag& b);
// The same, for tags not wholly in memory.
int compare_value_long(const HeldTag& a, const HeldTag& b);

// What the rules make of each tag, remembered by the bytes that decide it,
// so that a tag seen before costs one lookup. It holds nothing of the pass:
// a tag gets the same answer whether it was remembered or not.
class LayoutCache {
 public:
  LayoutCache();

  // Room for the longest output any tag gets (84 bytes for a four-byte
  // "<HR" tag) and the 16-byte moves past it.
  static constexpr std::size_t kOutRoom = 112;
  struct Entry {
    std::uint64_t head;  // the tag's first 8 bytes (fewer if shorter), zero-filled
    std::uint32_t key;   // see key_of(); 0 for an empty entry
    std::uint8_t counts;
    bool sets_line;
    std::uint8_t out_size;
    char out[kOutRoom];  // the output as stored, LF already CR LF
  };

  // For a tag of at least 2 bytes: which rules match depends only on its
  // size up to 10 (no exact form is longer than 9 bytes, no prefix form
  // longer than 7, and the line-feed-by-length forms are 4 and 5 bytes)
  // and its first 8 bytes, plus the ninth of a 9-byte tag.
  static std::uint32_t key_of(const HeldTag& tag) {
    const std::size_t size = tag.size;
    std::uint32_t key = static_cast<std::uint32_t>(size < 10 ? size : 10);
    if (size == 9) key |= std::uint32_t{static_cast<unsigned char>(tag.data()[8])} << 8;
    return key;
  }
  DETAG_ALWAYS_INLINE static std::uint64_t head_of(const HeldTag& tag) { return head_of(tag, tag.word(0)); }
  // The same from the tag's word(0), or its first 8 input bytes.
  DETAG_ALWAYS_INLINE static std::uint64_t head_of(const HeldTag& tag, std::uint64_t w) {
    return tag.size >= 8 ? w : w & ((std::uint64_t{1} << (8 * tag.size)) - 1);
  }
  // A tag may be in either of the two entries of its set; the first is
  // looked at in line. Two frequent tags of a page in one set would
  // otherwise drive each other out at every turn.
  // 2^64 divided by the golden ratio, odd: multiplying by it spreads every
  // bit of the tag into the top bits, which pick the set (Fibonacci hashing).
  static constexpr std::uint64_t kSpread = 0x9E3779B97F4A7C15u;
  Entry& find(std::uint64_t head, std::uint32_t key) {
    const std::uint64_t h = (head ^ (std::uint64_t{key} << 40)) * kSpread;
    return entries_[(h >> (64 - kBits)) & ~1u];
  }
  // The entry for `tag`, whose head and key these are, when `first`, the
  // first of its set, holds another tag: the second if that holds it, or
  // else `first` worked out afresh, what it held moving to the second.
  Entry& miss(Entry& first, const HeldTag& tag, std::uint64_t head, std::uint32_t key);

  // Whether any rule has these second and third bytes (bytes 1 and 2 of
  // `head`, read as one number); when none has, a tag of at least 2 bytes
  // matches nothing. A tag of 2 bytes has no third: whatever follows it
  // gives the right answer, as the one two-byte form stands for every third
  // byte. Most tags of real pages (links, spans, cells, closing tags) are
  // settled by this one load.
  bool may_match(std::uint64_t head) const {
    const unsigned pair = static_cast<unsigned>(head >> 8) & 0xFFFFu;
    return pairs_[pair] != 0;
  }

 private:
  // 512 entries of 128 bytes: room for the distinct tags of any real page,
  // and 64 KiB that stay in the processor's second-level cache.
  static constexpr unsigned kBits = 9;
  // Works out the entry for `tag`, whose head and key these are.
  static void fill(Entry& e, const HeldTag& tag, std::uint64_t head, std::uint32_t key);

  const std::uint8_t* pairs_;
  Entry entries_[1u << kBits];  // only head and key start set: the rest is written before it is read
};

// The most one tag's rules write: a pending line feed and the longest
// output, with the 16-byte moves past it.
constexpr std::size_t kLayoutRoom = 2 + LayoutCache::kOutRoom;

// Applies the rules to one tag: writes a pending line feed, then every
// matching rule's output, at o, which has room for kLayoutRoom bytes, and
// moves o past them. Returns the number of counting rules matched (0, 1 or
// 2). `line` is the pending line feed flag, 0 or 1. A caller that knows the
// tag has at least 2 bytes (one closed by its '>') says so with `two_bytes`.
// Built into the loop whatever else is linked with it, as are head_of,
// compare_in_memory, compare_stored and tag_log.h's put_short and
// log_short_tags: left to link-time optimisation, a program or library
// holding more code (detag-batch, libdetag) called them out of line, built
// for the baseline instruction set, from the AVX2 build of the loop, and the
// pass took three to four times as long for fewer instructions.
//
// `bytes`, when given, are the tag's own input bytes, where its first word
// is read instead of from the copy just stored (see compare_stored).
DETAG_ALWAYS_INLINE int tagtype(const HeldTag& tag, char*& o, int& line, LayoutCache& cache, bool two_bytes = false,
                                const unsigned char* bytes = nullptr) {
  if (line == 1) {
    o[0] = '\r';
    o[1] = '\n';
    o += 2;
    line = 0;
  }
  const std::uint64_t word = bytes != nullptr ? load_le64(bytes) : tag.word(0);
  if ((!two_bytes && tag.size < 2) || !cache.may_match(word)) return 0;
  const std::uint64_t head = LayoutCache::head_of(tag, word);
  const std::uint32_t key = LayoutCache::key_of(tag);
  LayoutCache::Entry* e = &cache.find(head, key);
  if (e->head != head || e->key != key) e = &cache.miss(*e, tag, head, key);
  static_assert(LayoutCache::kOutRoom % 16 == 0, "whole 16-byte moves");
  move_padded(o, e->out, e->out_size);  // 16 bytes even for no output: no branch to guess
  o += e->out_size;
  if (e->sets_line) line = 1;
  return e->counts;
}

inline int compare_value(const HeldTag& a, const HeldTag& b) {
  if (!a.in_memory() || !b.in_memory()) return compare_value_long(a, b);
  return compare_in_memory(a, b);
}

DETAG_ALWAYS_INLINE int compare_in_memory(const HeldTag& a, const HeldTag& b) {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a.data());
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b.data());
  // Eight bytes at a time, each tag ending in the NUL after it: the first
  // difference is at or before the shorter tag's NUL, unless the two are
  // equal. Word i of b is read only once bytes 0 to i-1 were equal, so that
  // b.size >= i.
  for (std::size_t i = 0;; i += HeldTag::kWordBytes) {
    const std::uint64_t d = a.word(i) ^ b.word(i);
    if (d != 0) {
      const std::size_t j = i + static_cast<std::size_t>(__builtin_ctzll(d)) / 8;  // lowest byte first
      const int diff = int{x[j]} - int{y[j]};
      return j > a.size ? 0 : diff;  // past a's NUL: both ended there
    }
    if (i + HeldTag::kWordBytes > a.size) return 0;  // a's NUL matched
  }
}

// compare_in_memory(a, b) for an a just stored from `a_bytes`, its input,
// read there instead: the copy was stored a moment ago in two stores (the
// tag, then its NUL inside it), and a load that spans both waits for them
// to reach the cache. The input has no NUL after the tag: a's word is
// masked to its size, the zero bytes standing for the NUL.
DETAG_ALWAYS_INLINE int compare_stored(const unsigned char* a_bytes, const HeldTag& a, const HeldTag& b) {
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b.data());
  for (std::size_t i = 0;; i += HeldTag::kWordBytes) {
    std::uint64_t wa = load_le64(a_bytes + i);
    const bool last = i + HeldTag::kWordBytes > a.size;
    if (last) wa &= (std::uint64_t{1} << (8 * (a.size - i))) - 1;
    const std::uint64_t d = wa ^ b.word(i);
    if (d != 0) {
      const unsigned shift = static_cast<unsigned>(__builtin_ctzll(d)) / 8 * 8;  // lowest byte first
      const std::size_t j = i + shift / 8;
      const int diff = static_cast<int>((wa >> shift) & 0xFFu) - int{y[j]};
      return j > a.size ? 0 : diff;  // past a's NUL: both ended there
    }
    if (last) return 0;  // a's NUL matched
  }
}

}  // namespace detag

#endif
