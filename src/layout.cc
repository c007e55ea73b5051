#include "layout.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace detag {

namespace {

constexpr char kUnderscoreRule[] =
    "________________________________________________________________________________\n\n";
static_assert(sizeof(kUnderscoreRule) == 80 + 2 + 1, "80 underscores, then two line feeds");

}  // namespace

// clang-format off
const LayoutRule kLayoutRules[33] = {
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

namespace {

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
    char ninth;          // the two nine-byte forms' last byte
    std::uint8_t counts;
    bool sets_line;
    std::uint8_t lf_if_length;
    std::uint8_t out_size;
    const char* out;     // the output as stored, LF already CR LF
  };
  struct Bucket {
    std::uint8_t count;
    std::uint8_t forms[3];
  };
  // No initialisers: the one instance lives in static storage, which starts
  // zeroed, so the 256 KiB of buckets cost memory only where rules are filed.
  Form forms[66];
  Bucket buckets[256 * 256];
  // One byte per bucket, 1 when it holds a form, numbered as
  // LayoutCache::may_match() reads a tag's bytes 1 and 2: third * 256 + second.
  // A byte rather than a bit: the test is then a single load, and the 64 KiB
  // are touched only on the pages real tags look at.
  std::uint8_t filled[256 * 256];
  // Each rule's output as stored, with room for 16-byte copies past its end.
  char stored[33][96];

  RuleIndex() {
    int n = 0;
    for (int r = 0; r < 33; ++r) {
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
          add_to_bucket(second * 256 + static_cast<unsigned char>(text[2]), n);
        } else {
          for (unsigned third = 0; third < 256; ++third) add_to_bucket(second * 256 + third, n);
        }
        ++n;
      }
    }
  }
  void add_to_bucket(unsigned key, int form) {
    Bucket& b = buckets[key];
    const unsigned pair = (key % 256) * 256 + key / 256;
    filled[pair] = 1;
    if (b.count < 3) b.forms[b.count++] = static_cast<std::uint8_t>(form);
    else std::abort();  // the table grew a fourth form with the same two bytes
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
  const unsigned index = static_cast<unsigned char>(bytes[1]) * 256u + (size > 2 ? static_cast<unsigned char>(bytes[2]) : 0u);
  const RuleIndex::Bucket& bucket = kIndex.buckets[index];
  const std::uint64_t word = tag.word(0);
  std::size_t out = 0;
  for (int k = 0; k < bucket.count; ++k) {
    const RuleIndex::Form& form = kIndex.forms[bucket.forms[k]];
    const bool fits = form.exact ? size == form.size : size >= form.size;
    if (!fits || (word & form.mask) != form.head || (form.size > 8 && bytes[8] != form.ninth)) continue;
    if (out + 2 + form.out_size + 15 > kOutRoom) std::abort();  // the table grew a longer output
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
