// Documents built to hit the worst cases of each part of the conversion:
// endless tags, tags that are all '<', tail searches over megabytes, long
// runs of one kind of byte. Each is made at any size with the exact files it
// must convert to, worked out from the rules rather than by running the
// converter. The tests run them at 10 MB; bench/ times them at 1 and 10 MB.
#ifndef DETAG_PATHOLOGICAL_CASES_H
#define DETAG_PATHOLOGICAL_CASES_H

#include <cstddef>
#include <string>

namespace detag::pathological {

struct Sample {
  std::string input;
  std::string text;  // as stored: CR LF line ends
  std::string tags;
};

struct Case {
  const char* name;
  Sample (*make)(std::size_t size);  // an input of about `size` bytes
};

inline std::string Repeat(const std::string& unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

inline std::string Bytes(int from, int to) {  // from..to inclusive
  std::string out;
  for (int c = from; c <= to; ++c) out += static_cast<char>(c);
  return out;
}

// A tag without '/' waits for the next tag to be logged, and the last tag
// is logged only if it has one, so most cases end on a tag with a '/' or
// say why their tag file is empty.
inline const Case kCases[] = {
    {"unclosed_tag",  // one tag from the first '<' to the end of input
     [](std::size_t n) {
       const std::string tag = "</" + std::string(n, 'x');
       return Sample{"lead" + tag, "lead", tag + "\r\n"};
     }},
    {"only_lt",  // one tag of n bytes, all '<'; no '/', so never logged
     [](std::size_t n) { return Sample{std::string(n, '<'), "", ""}; }},
    {"slash_inside_tag_cut_by_nul",  // the tail after '/' is searched for in
                                     // an empty previous tag
     [](std::size_t n) {
       const std::string half(n / 2, 'a');
       return Sample{"<" + half + "/" + half + std::string(1, '\0') + ">", "", "<" + half + "/" + half + "\r\n"};
     }},
    {"cut_tags_tail_not_found",  // "aa..ab" is searched for in "<aa..a"
     [](std::size_t n) {
       const std::string first = "<" + std::string(n / 2, 'a');
       const std::string second = "</" + std::string(n / 4, 'a') + "b";
       return Sample{first + std::string(1, '\0') + ">" + second + std::string(1, '\0') + ">", "",
                     first + "\r\n" + second + "\r\n"};
     }},
    {"cut_tags_tail_found_inside",  // found, but not at the end: no line
     [](std::size_t n) {
       const std::string first = "<" + std::string(n / 2, 'a');
       const std::string second = "</" + std::string(n / 4, 'a');
       return Sample{first + std::string(1, '\0') + ">" + second + std::string(1, '\0') + ">z", "z", ""};
     }},
    {"identical_tags",  // equal comparison values suppress all but the
                        // first two layout runs; the last tag is not logged
     [](std::size_t n) {
       const std::size_t count = n / 10;
       const std::string rule = std::string(80, '_') + "\r\n\r\n";
       return Sample{Repeat("<HR WIDTH>", count), rule + rule, Repeat("<HR WIDTH>\r\n", count - 1)};
     }},
    {"closing_tags_after_one_opening",  // each '</X>' pairs with the tag before
     [](std::size_t n) {
       const std::size_t count = n / 4;
       return Sample{"<X>" + Repeat("</X>", count), "", "<X></X>\r\n" + Repeat("</X></X>\r\n", count - 1)};
     }},
    {"empty_tags",
     [](std::size_t n) {
       const std::size_t count = n / 2;
       return Sample{Repeat("<>", count), "", Repeat("<>\r\n", count - 1)};
     }},
    {"whitespace_only",  // one run, one blank; the CRs are dropped first
     [](std::size_t n) { return Sample{Repeat(" \t\r\n\v\f", n / 6), " ", ""}; }},
    {"only_crs", [](std::size_t n) { return Sample{std::string(n, '\r'), "", ""}; }},
    {"only_nuls",  // NUL outside a tag is text like any other byte
     [](std::size_t n) { return Sample{std::string(n, '\0'), std::string(n, '\0'), ""}; }},
    {"eof_byte_first",
     [](std::size_t n) { return Sample{"\x1A" + Repeat("<P>x", n / 4), "", ""}; }},
    {"eof_byte_halfway",
     [](std::size_t n) {
       return Sample{std::string(n / 2, 'x') + "\x1A" + Repeat("</P>", n / 8), std::string(n / 2, 'x'), ""};
     }},
    {"eof_byte_inside_long_tag",  // the input ends there, inside the tag
     [](std::size_t n) {
       const std::string tag = "</" + std::string(n / 2, 'y');
       return Sample{tag + "\x1A>" + Repeat("<B>", n / 6), "", tag + "\r\n"};
     }},
    {"nul_right_after_lt_of_long_tag",  // the tag is held as "<" alone
     [](std::size_t n) {
       return Sample{"a<" + std::string(1, '\0') + std::string(n, 'y') + ">b</>", "ab", "<\r\n</>\r\n"};
     }},
    {"every_byte_repeated",  // reading stops at the first 1Ah
     [](std::size_t n) {
       return Sample{Repeat(Bytes(0x00, 0xFF), n / 256), Bytes(0x00, 0x08) + " " + Bytes(0x0E, 0x19), ""};
     }},
    {"every_byte_but_eof_repeated",  // each period holds the tag "<=>"
     [](std::size_t n) {
       const std::size_t periods = n / 255;
       const std::string period = Bytes(0x00, 0x19) + Bytes(0x1B, 0xFF);
       const std::string text = Bytes(0x00, 0x08) + " " + Bytes(0x0E, 0x19) + Bytes(0x1B, 0x1F) + " " +
                                Bytes(0x21, 0x3B) + Bytes(0x3F, 0xFF);
       return Sample{Repeat(period, periods), Repeat(text, periods), Repeat("<=>\r\n", periods - 1)};
     }},
    {"tags_of_121_to_126_bytes",  // held whole: each closing tag pairs up
     [](std::size_t n) {
       Sample s;
       for (std::size_t k = 121; s.input.size() < n; k = k == 126 ? 121 : k + 1) {
         const std::string open = "<" + std::string(k, 'y') + ">";
         const std::string close = "</" + std::string(k - 1, 'y') + ">";
         s.input += open + "t" + close;
         s.text += "t";
         s.tags += open + close + "\r\n";
       }
       return s;
     }},
    {"plain_text",  // the hot loop alone, for comparison
     [](std::size_t n) { return Sample{std::string(n, 'x'), std::string(n, 'x'), ""}; }},
    // Text in which '>' is common and '<' rare or missing: a '>' outside a
    // tag is text, and a chunk can start only where the two tags before it
    // are known, however far back they stand.
    {"gt_without_lt",
     [](std::size_t n) { return Sample{Repeat("x>", n / 2), Repeat("x>", n / 2), ""}; }},
    {"gt_with_rare_lt",  // a tag without a layout rule every 600 kB
     [](std::size_t n) {
       const std::string run = Repeat("x>", 300 * 1000);
       const std::size_t count = n / run.size() + 1;
       return Sample{Repeat(run + "<X>", count), Repeat(run, count), Repeat("<X>\r\n", count - 1)};
     }},
    {"mail_quoted_in_pre",  // one <PRE> around all of it; each line end a blank
     [](std::size_t n) {
       const std::size_t count = n / 30;
       return Sample{"<PRE>" + Repeat("\n> a quoted line\n>> quoted twice", count) + "\n</PRE>",
                     Repeat(" > a quoted line >> quoted twice", count) + " ", "<PRE></PRE>\r\n"};
     }},
    {"source_code",  // '->', '>=' and '=>', with '<' written as &lt;
     [](std::size_t n) {
       const std::size_t count = n / 32;
       return Sample{Repeat("  a->b >= c => d &lt; e;\r\n", count), Repeat(" a->b >= c => d &lt; e;", count) + " ",
                     ""};
     }},
};

}  // namespace detag::pathological

#endif
