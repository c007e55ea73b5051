// A deliberately plain conversion, one byte at a time with C string
// functions, written for obviousness rather than speed. The differential
// test holds the real conversion to it byte for byte.
#ifndef DETAG_REFERENCE_PASS_H
#define DETAG_REFERENCE_PASS_H

#include <cctype>
#include <cstring>
#include <string>

#include "layout.h"

namespace detag::testing {

// What the reader makes of the bytes: everything before the first 1Ah,
// without its CRs.
inline std::string AsRead(const std::string& raw) {
  std::string out;
  for (char c : raw) {
    if (c == '\x1A') break;
    if (c != '\r') out += c;
  }
  return out;
}

class ReferencePass {
 public:
  explicit ReferencePass(const std::string& raw) : raw_(raw) {}

  void Run() {
    int c;
    // A tag's layout runs at the byte after it, so a tag that ends the input gets none. It is
    // skipped when test_ repeats its value: in "<P><P><P>x" test_ goes 60, 0, 0, so the rules run
    // for the first two tags only.
    while ((c = Getc()) != EOF) {
      // Per-character hook.
      if (test_ != prevtest_) space_ = Tagtype(testtag_.c_str());
      prevtest_ = test_;
      if (c == '<') {
        Gettag();
        testtag_ = htag_.c_str();  // a C string copy: stops at a NUL
        test_ = Strcmp(htag_.c_str(), lasttag_.c_str());
        TagLog();
        lasttag_ = htag_.c_str();
      } else if (!std::isspace(c)) {
        Put(text, static_cast<char>(c));
        space_ = 0;
      } else {
        // After a tag whose rules counted, space_ is already 1 or more, so even the first blank is
        // dropped.
        ++space_;
        if (space_ <= 1) Put(text, ' ');
      }
    }
  }

  std::string text;
  std::string tags;

 private:
  int Getc() {
    while (pos_ < raw_.size()) {
      const unsigned char c = static_cast<unsigned char>(raw_[pos_++]);
      if (c == 0x1A) {
        // Run calls Getc again after a tag cut by 1Ah, so the end must stick, or the bytes behind
        // it would come out as text.
        pos_ = raw_.size();
        return EOF;
      }
      if (c != '\r') return c;
    }
    return EOF;
  }

  static void Put(std::string& out, char c) {
    if (c == '\n') out += '\r';
    out += c;
  }
  static void Puts(std::string& out, const char* s) {
    for (; *s; ++s) Put(out, *s);
  }

  void Gettag() {
    htag_.assign(1, '<');
    int c;
    while ((c = Getc()) != EOF) {
      if (c == '>') {
        htag_ += '>';
        return;
      }
      htag_ += static_cast<char>(c);
    }
  }

  // std::strcmp promises only a sign, but Run compares successive results, so the byte difference
  // counts: "<P>" after "<B>" gives 80 - 66 = 14.
  static int Strcmp(const char* a, const char* b) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    while (*x != 0 && *x == *y) ++x, ++y;
    return int{*x} - int{*y};
  }

  int Tagtype(const char* tag) {
    int count = 0;
    // A line end owed by an earlier tag's rule comes out here even if this tag matches no rule.
    if (line_ == 1) {
      Put(text, '\n');
      line_ = 0;
    }
    for (const LayoutRule& rule : kLayoutRules) {
      bool match;
      if (rule.test == RuleTest::kExact) {
        match = std::strcmp(tag, rule.upper) == 0 || std::strcmp(tag, rule.lower) == 0;
      } else {
        match = std::strncmp(tag, rule.upper, std::strlen(rule.upper)) == 0 ||
                std::strncmp(tag, rule.lower, std::strlen(rule.lower)) == 0;
      }
      // No match ends the loop: all matching rules act, in table order.
      if (!match) continue;
      if (rule.lf_if_length != 0 && std::strlen(tag) == static_cast<std::size_t>(rule.lf_if_length)) Put(text, '\n');
      Puts(text, rule.output);
      if (rule.sets_line) line_ = 1;
      if (rule.counts) ++count;
    }
    return count;
  }

  void TagLog() {
    const char* h = htag_.c_str();
    const char* l = lasttag_.c_str();
    const char* slashptr = std::strchr(h, '/');
    if (slashptr != nullptr) {
      // "B>" ends "<B>", so "</B>" shares its line. Found with more after it, as for "</B" cut at
      // a NUL after "<BIG>", it writes nothing and leaves printed_ alone.
      const char* tempptr = std::strstr(l, slashptr + 1);
      if (tempptr != nullptr && std::strcmp(tempptr, slashptr + 1) == 0) {
        Puts(tags, l);
        Puts(tags, h);
        Put(tags, '\n');
        printed_ = 1;
      } else if (tempptr == nullptr) {
        if (printed_ == 0) {
          Puts(tags, l);
          Put(tags, '\n');
        }
        Puts(tags, h);
        Put(tags, '\n');
        printed_ = 1;
      }
    } else {
      // A tag without a slash waits in lasttag_ for the next tag, so one that ends the input is
      // never written.
      if (printed_ == 0 && std::strchr(l, '<') != nullptr) {
        Puts(tags, l);
        Put(tags, '\n');
      }
      printed_ = 0;
    }
  }

  // Not a copy: the caller's string must outlive Run.
  const std::string& raw_;
  std::size_t pos_ = 0;
  int space_ = 0, test_ = 0, prevtest_ = 0, line_ = 0, printed_ = 1;
  std::string htag_, lasttag_, testtag_;
};

}  // namespace detag::testing

#endif
