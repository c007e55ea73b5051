#include "layout.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "layout_limits.h"

namespace detag {

namespace {

// The table is checked against the index's limits as this file is compiled.
static_assert(layout_limits::forms_fit(kLayoutRules, kRuleCount),
              "a layout rule's form is longer than the index compares (9 bytes exact, 8 prefix) or "
              "shorter than 2: lengthen LayoutCache::key_of() and RuleIndex::Form first");
static_assert(layout_limits::line_feed_lengths_fit(kLayoutRules, kRuleCount),
              "a layout rule's lf_if_length is beyond the 9 bytes key_of() tells apart");
constexpr std::size_t kLongestStored = layout_limits::longest_stored_output(kLayoutRules, kRuleCount);
static_assert(kLongestStored + 2 + 15 <= LayoutCache::kOutRoom,
              "a layout rule's output is longer than a cache entry holds: raise LayoutCache::kOutRoom");
// Bucket::forms and the form numbers are bytes.
static_assert(2 * kRuleCount <= 255, "more layout rules than the index numbers");

// The rules that can match a tag, found by the tag's second and third bytes
// (0 for a missing third byte), in table order, so a tag is tried against
// at most three forms instead of 66. Every form has a second byte; the one
// two-byte prefix form ("<H") is filed under every third byte.
//
// A form is compared as one masked 8-byte word (the ninth byte of the two
// nine-byte forms apart): HeldTag::word(0) is readable for any tag.
struct RuleIndex {
  // One form of one rule, with all that a match needs next to it.
  struct Form {
    std::uint64_t head;  // the form's first 8 bytes, little-endian, zero-filled
    std::uint64_t mask;  // which bytes of head are the form's
    std::uint8_t size;
    bool exact;
    char ninth;  // the two nine-byte forms' last byte
    std::uint8_t counts;
    bool sets_line;
    std::uint8_t lf_if_length;
    std::uint8_t out_size;
    const char* out;  // the output as stored, LF already CR LF
  };
  struct Bucket {
    std::uint8_t count;
    std::uint8_t forms[3];
  };
  // No initialisers: the one instance lives in static storage, which starts
  // zeroed, so the 256 KiB of buckets cost memory only where rules are filed.
  Form forms[2 * kRuleCount];
  Bucket buckets[256 * 256];
  // One byte per bucket, 1 when it holds a form, numbered as
  // LayoutCache::may_match() reads a tag's bytes 1 and 2: third * 256 + second.
  // A byte rather than a bit: the test is then a single load, and the 64 KiB
  // are touched only on the pages real tags look at.
  std::uint8_t filled[256 * 256];
  // Each rule's output as stored.
  char stored[kRuleCount][kLongestStored + 1];

  RuleIndex() {
    int n = 0;
    for (std::size_t r = 0; r < kRuleCount; ++r) {
      const LayoutRule& rule = kLayoutRules[r];
      std::size_t out_size = 0;
      for (const char* c = rule.output; *c != '\0'; ++c) {
        if (*c == '\n') stored[r][out_size++] = '\r';
        stored[r][out_size++] = *c;
      }
      for (const char* text : {rule.upper, rule.lower}) {
        const std::size_t size = std::strlen(text);
        Form& form = forms[n];
        form.size = static_cast<std::uint8_t>(size);
        form.exact = rule.test == RuleTest::kExact;
        form.ninth = size > 8 ? text[8] : '\0';
        form.counts = rule.counts ? 1 : 0;
        form.sets_line = rule.sets_line;
        form.lf_if_length = static_cast<std::uint8_t>(rule.lf_if_length);
        form.out_size = static_cast<std::uint8_t>(out_size);
        form.out = stored[r];
        for (std::size_t i = 0; i < size && i < 8; ++i) {
          form.head |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
          form.mask |= std::uint64_t{0xFF} << (8 * i);
        }
        const unsigned second = static_cast<unsigned char>(text[1]);
        if (size >= 3) {
          add_to_bucket(second * 256 + static_cast<unsigned char>(text[2]), n, text);
        } else {
          for (unsigned third = 0; third < 256; ++third) add_to_bucket(second * 256 + third, n, text);
        }
        ++n;
      }
    }
  }
  // A limit the table is checked against as the index is built, at the
  // program's start: the bytes a rule shares with others are known only
  // once they are filed.
  [[noreturn]] static void refuse(const char* form, const char* why) {
    std::fprintf(stderr, "detag: the layout rule for %s: %s\n", form, why);
    std::abort();
  }
  void add_to_bucket(unsigned key, int form, const char* text) {
    Bucket& b = buckets[key];
    const unsigned pair = (key % 256) * 256 + key / 256;
    filled[pair] = 1;
    if (b.count == 3) refuse(text, "a fourth form with the same second and third bytes (Bucket holds 3)");
    b.forms[b.count++] = static_cast<std::uint8_t>(form);
    // Every form of a bucket may match one tag: their outputs together,
    // each with a line feed more, and the 16-byte moves past them, must fit
    // an entry.
    std::size_t out = 15;
    for (int k = 0; k < b.count; ++k) out += 2 + forms[b.forms[k]].out_size;
    if (out > LayoutCache::kOutRoom) refuse(text, "its output with the others of its bytes exceeds a cache entry");
  }
};

const RuleIndex kIndex;

}  // namespace

LayoutCache::LayoutCache() : pairs_(kIndex.filled) {
  for (Entry& e : entries_) {
    e.head = 0;
    e.key = 0;
  }
}

int compare_value_long(const HeldTag& a, const HeldTag& b) {
  const std::size_t n = a.size < b.size ? a.size : b.size;
  const std::size_t j = HeldTag::mismatch(a, 0, b, 0, n);
  if (j < n) return int{a.at(j)} - int{b.at(j)};
  if (a.size > n) return int{a.at(n)};
  if (b.size > n) return -int{b.at(n)};
  return 0;
}

LayoutCache::Entry& LayoutCache::miss(Entry& first, const HeldTag& tag, std::uint64_t head, std::uint32_t key) {
  Entry& second = (&first)[1];
  if (second.head == head && second.key == key) return second;
  second = first;
  fill(first, tag, head, key);
  return first;
}

void LayoutCache::fill(Entry& e, const HeldTag& tag, std::uint64_t head, std::uint32_t key) {
  e.head = head;
  e.key = key;
  e.counts = 0;
  e.sets_line = false;
  e.out_size = 0;
  const std::size_t size = tag.size;
  const char* bytes = tag.data();
  const unsigned index =
      static_cast<unsigned char>(bytes[1]) * 256u + (size > 2 ? static_cast<unsigned char>(bytes[2]) : 0u);
  const RuleIndex::Bucket& bucket = kIndex.buckets[index];
  const std::uint64_t word = tag.word(0);
  std::size_t out = 0;
  for (int k = 0; k < bucket.count; ++k) {
    const RuleIndex::Form& form = kIndex.forms[bucket.forms[k]];
    const bool fits = form.exact ? size == form.size : size >= form.size;
    if (!fits || (word & form.mask) != form.head || (form.size > 8 && bytes[8] != form.ninth)) continue;
    if (out + 2 + form.out_size + 15 > kOutRoom) std::abort();  // never: the index's build checks every bucket
    if (size == form.lf_if_length) {
      e.out[out++] = '\r';
      e.out[out++] = '\n';
    }
    std::memcpy(e.out + out, form.out, form.out_size);
    out += form.out_size;
    if (form.sets_line) e.sets_line = true;
    e.counts = static_cast<std::uint8_t>(e.counts + form.counts);
  }
  e.out_size = static_cast<std::uint8_t>(out);
}

}  // namespace detag
