/*
 * Builds synthetic HTML documents in memory. A table pairs each sample name with a function that
 * writes one section and with an opening text; make_sample looks the name up, writes the opening
 * and calls the function until the document is long enough. The section functions keep no state
 * between calls: they share the Writer, whose generator advances with each draw, so adding,
 * dropping or reordering a draw can change everything after it.
 */
#include "samples.h"

#include <cstdint>

namespace detag::bench {

namespace {

// A linear congruential generator, modulo 2^64 through unsigned wraparound. Its low bits repeat
// with short periods, so next returns the top 31 bits. The arithmetic is fixed here, so the
// samples do not depend on a library's distributions.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint32_t next() {
    s_ = s_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(s_ >> 33);
  }
  // n must not be zero; the result lies in 0 to n - 1.
  std::size_t below(std::size_t n) { return next() % n; }

 private:
  std::uint64_t s_;
};

const char* const kWords[] = {
    "the",    "of",     "and",     "to",      "in",      "document", "page",    "text",     "is",
    "for",    "with",   "archive", "results", "system",  "report",   "on",      "a",        "that",
    "this",   "from",   "by",      "are",     "section", "table",    "value",   "between",  "users",
    "files",  "which",  "can",     "be",      "found",   "below",    "history", "October",  "2019",
    "server", "access", "&amp;",   "new",     "index",   "figure",   "local",   "network",  "data",
};

class Writer {
 public:
  explicit Writer(std::uint64_t seed) : rng(seed) {}
  void word() { out += kWords[rng.below(sizeof kWords / sizeof kWords[0])]; }
  // Writes n words with a separator between them but none before the first or after the last, so
  // callers add their own. col carries the column from call to call and is tested only before a
  // separator: at 70 a blank still goes in, an eight-letter word then ends at column 79, and the
  // next separator becomes CR LF.
  void words(std::size_t n, std::size_t& col) {
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) {
        if (col > 70) {
          out += "\r\n";
          col = 0;
        } else {
          out += ' ';
          ++col;
        }
      }
      const std::size_t before = out.size();
      word();
      col += out.size() - before;
    }
  }
  Rng rng;
  std::string out;
};

void plain(Writer& w) {
  std::size_t col = 0;
  w.words(60 + w.rng.below(60), col);
  w.out += ".\r\n\r\n";
}

void tag_dense(Writer& w) {
  static const char* const kTags[] = {"<B>", "</B>", "<I>", "</I>", "<SPAN>", "</SPAN>", "<TD>", "</TD>",
                                      "<A HREF=x.htm>", "</A>", "<BR>", "<P>", "<FONT SIZE=2>", "</FONT>"};
  for (int i = 0; i < 20; ++i) {
    w.out += kTags[w.rng.below(sizeof kTags / sizeof kTags[0])];
    if (w.rng.below(2)) w.word();
  }
  w.out += "\r\n";
}

void whitespace(Writer& w) {
  const std::size_t indent = w.rng.below(40);
  w.out.append(indent, ' ');
  if (w.rng.below(3) == 0) w.out += "\t\t";
  w.word();
  w.out += "   \t ";
  w.word();
  w.out += "\r\n\r\n   \r\n";
}

// One tag holding 10,000 to 99,999 random letters, so some exceed the 64 KiB that detag keeps in
// memory and others stay under it.
void long_tags(Writer& w) {
  w.out += "<P>Picture: <IMG SRC=\"data:image/png;base64,";
  const std::size_t n = 10000 + w.rng.below(90000);
  for (std::size_t i = 0; i < n; ++i) w.out += static_cast<char>('A' + w.rng.below(26));
  w.out += "\" ALT=\"chart\"> ";
  w.word();
  w.out += "\r\n";
}

// Pieces are drawn independently, so closing tags can come without their opening ones.
void every_rule(Writer& w) {
  static const char* const kPieces[] = {
      "<HTML>", "<html>", "<BODY>", "<body>", "</HEAD>", "</head>", "<CENTER>", "<center>", "</CENTER>",
      "</center>", "<P>", "<p>", "<BR>", "<br>", "<H1>", "<h2>", "</H1>", "</h2>", "<HEAD>", "<DL>", "<dl>",
      "</DL>", "</dl>", "<DD>", "<dd>", "<DT>", "<dt>", "<LI>", "<li>", "<UL>", "<ul>", "</UL>", "</ul>",
      "<OL>", "<ol>", "</OL>", "</ol>", "<TABLE>", "<table>", "</TABLE>", "</table>", "<TH>",
      "<th align=left>", "</TH>", "</th>", "<TR>", "<tr>", "</TR>", "</tr>", "<BLINK>", "<blink>",
      "</BLINK>", "</blink>", "<HR>", "<hr size=2>", "<IMG SRC=a.gif>", "<img src=b.png>",
      "<A HREF=\"dir/page.htm\">", "<a href=\"http://host/x.htm\">", "</A>", "</a>", "<FORM ACTION=x>",
      "<form>", "</FORM>", "</form>", "<B>", "<b>", "</B>", "<I>", "<i>", "</I>", "<TD>", "</TD>"};
  for (int i = 0; i < 12; ++i) {
    w.out += kPieces[w.rng.below(sizeof kPieces / sizeof kPieces[0])];
    w.word();
    if (w.rng.below(3) == 0) w.out += "\r\n";
    else w.out += ' ';
  }
}

void realistic(Writer& w) {
  std::size_t col = 0;
  switch (w.rng.below(8)) {
    case 0:
      w.out += "<H2>";
      w.words(3 + w.rng.below(4), col);
      w.out += "</H2>\r\n";
      break;
    case 1:
      w.out += "<UL>\r\n";
      for (std::size_t i = 0, n = 3 + w.rng.below(5); i < n; ++i) {
        w.out += "  <LI><A HREF=\"docs/page";
        w.out += std::to_string(w.rng.below(1000));
        w.out += ".htm\">";
        col = 0;
        w.words(2 + w.rng.below(5), col);
        w.out += "</A>\r\n";
      }
      w.out += "</UL>\r\n";
      break;
    case 2:
      w.out += "<TABLE BORDER=1 CELLPADDING=2>\r\n<TR><TH>Name</TH><TH>Size</TH><TH>Date</TH></TR>\r\n";
      for (std::size_t i = 0, n = 2 + w.rng.below(6); i < n; ++i) {
        w.out += "<TR><TD>";
        w.word();
        w.out += ".htm</TD><TD ALIGN=RIGHT>";
        w.out += std::to_string(w.rng.below(100000));
        w.out += "</TD><TD>2019-10-";
        // Gives 10 to 29, so the day has two digits without padding.
        w.out += std::to_string(10 + w.rng.below(20));
        w.out += "</TD></TR>\r\n";
      }
      w.out += "</TABLE>\r\n";
      break;
    case 3:
      w.out += "<!-- section ";
      w.out += std::to_string(w.rng.below(100));
      w.out += " -->\r\n<HR>\r\n<IMG SRC=\"images/fig";
      w.out += std::to_string(w.rng.below(50));
      w.out += ".gif\" WIDTH=320 HEIGHT=200 ALT=\"figure\"><BR>\r\n";
      break;
    default: {
      w.out += "<P>";
      const std::size_t sentences = 2 + w.rng.below(4);
      for (std::size_t s = 0; s < sentences; ++s) {
        w.words(5 + w.rng.below(12), col);
        switch (w.rng.below(5)) {
          case 0:
            w.out += " <A HREF=\"http://www.example.org/dir/file.htm\">";
            w.words(1 + w.rng.below(3), col);
            w.out += "</A>";
            break;
          case 1:
            w.out += " <B>";
            w.word();
            w.out += "</B>";
            break;
          case 2:
            w.out += " <I>";
            w.word();
            w.out += "</I>";
            break;
          default:
            break;
        }
        w.out += ". ";
        col += 2;
      }
      w.out += "\r\n";
    }
  }
}

using Section = void (*)(Writer&);

// section must append at least one byte per call, or the loop in make_sample would not end.
struct Named {
  const char* name;
  Section section;
  const char* head;
};

const Named kSamples[] = {
    {"plain", plain, ""},
    {"tag_dense", tag_dense, "<HTML><BODY>\r\n"},
    {"whitespace", whitespace, ""},
    {"long_tags", long_tags, "<HTML><BODY>\r\n"},
    {"every_rule", every_rule, ""},
    {"realistic", realistic,
     "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2 Final//EN\">\r\n<HTML>\r\n<HEAD>\r\n"
     "<TITLE>Archive index</TITLE>\r\n</HEAD>\r\n<BODY BGCOLOR=\"#FFFFFF\">\r\n<CENTER><H1>Archive</H1></CENTER>\r\n"},
};

}  // namespace

// Built on the first call, which lets another file's static initializer, such as the benchmark
// registration, use it.
const std::vector<std::string>& sample_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const Named& s : kSamples) v.push_back(s.name);
    return v;
  }();
  return names;
}

std::string make_sample(const std::string& name, std::size_t size) {
  for (const Named& s : kSamples) {
    if (name != s.name) continue;
    // The seed depends only on the length of the name: plain gives 0x5eed0005. size plays no part,
    // so a shorter document is a prefix of a longer one, apart from the closing tags.
    Writer w(0x5eed0000u + name.size());
    // The last section may overrun size, by about 100,000 bytes at worst in long_tags; the extra
    // 128 KiB holds that without reallocation.
    w.out.reserve(size + 128 * 1024);
    w.out += s.head;
    while (w.out.size() < size) s.section(w);
    if (std::string(s.head).find("<BODY") != std::string::npos) w.out += "</BODY>\r\n</HTML>\r\n";
    return w.out;
  }
  return {};
}

}  // namespace detag::bench
