#include "pump.h"

#include <cstring>

#include "layout.h"
#include "pass_state.h"
#include "tag_log.h"

namespace detag {

namespace {

enum : unsigned char { kText = 0, kSpace = 1, kTagOpen = 2 };

// Whitespace is exactly 09h-0Dh and 20h; every other byte but '<' is text,
// NUL and 80h-FFh included.
struct ByteClasses {
  unsigned char of[256];
  constexpr ByteClasses() : of() {
    for (int c = 0x09; c <= 0x0D; ++c) of[c] = kSpace;
    of[0x20] = kSpace;
    of[static_cast<unsigned char>('<')] = kTagOpen;
  }
};
constexpr ByteClasses kClasses;

class Pump {
 public:
  Pump(TextModeReader& reader, TextModeWriter& txt, TextModeWriter& tags)
      : reader_(reader), txt_(txt), tags_(tags) {}
  void run();

 private:
  unsigned char* copy_text(unsigned char* p, unsigned char* end);
  void gettag(unsigned char*& p, unsigned char*& end);
  void tag_hook();
  void layout_trigger();

  TextModeReader& reader_;
  TextModeWriter& txt_;
  TextModeWriter& tags_;
  PassState st_;
};

void Pump::run() {
  unsigned char* p = reader_.begin();
  unsigned char* end = p;
  // The per-character hook can only do work at the first character after a
  // tag: `test` changes only at a tag, and the hook leaves prevtest == test.
  bool after_tag = false;
  for (;;) {
    if (p == end) {
      if (!reader_.refill()) break;  // no character: the hook must not run
      p = reader_.begin();
      end = reader_.end();
    }
    if (after_tag) {
      layout_trigger();
      after_tag = false;
    }
    p = copy_text(p, end);
    if (p == end) continue;
    ++p;  // the '<'
    gettag(p, end);
    tag_hook();
    after_tag = true;
  }
}

// The hot loop: text and whitespace up to the next '<' or the block's end.
// Nothing it writes is an LF, so it writes raw into the text buffer, in
// pieces small enough that the buffer is drained only when nearly full.
unsigned char* Pump::copy_text(unsigned char* p, unsigned char* end) {
  constexpr std::size_t kPiece = 4096;
  int space = st_.space;
  while (p < end) {
    const std::size_t n = static_cast<std::size_t>(end - p) < kPiece ? static_cast<std::size_t>(end - p) : kPiece;
    unsigned char* const stop = p + n;
    char* o = txt_.reserve(n);
    while (p < stop) {
      const unsigned char c = *p;
      const unsigned char k = kClasses.of[c];
      if (k == kText) {
        *o++ = static_cast<char>(c);
        space = 0;
      } else if (k == kSpace) {
        if (space == 0) {
          *o++ = ' ';
          space = 1;
        }
      } else {
        break;
      }
      ++p;
    }
    txt_.commit(o);
    if (p < stop) break;  // at a '<'
  }
  st_.space = space;
  return p;
}

// Reads the rest of a tag whose '<' has been consumed, up to and including
// the first '>', across as many blocks as it takes. The tag is held whole;
// a NUL ends it as later steps see it, so bytes after a NUL are consumed but
// not kept. At the end of input the tag is '<' and what was read, no '>'.
void Pump::gettag(unsigned char*& p, unsigned char*& end) {
  std::string& htag = st_.htag;
  htag.assign(1, '<');
  bool cut = false;
  for (;;) {
    if (p == end) {
      if (!reader_.refill()) {
        p = end = reader_.begin();
        return;
      }
      p = reader_.begin();
      end = reader_.end();
    }
    const std::size_t n = static_cast<std::size_t>(end - p);
    unsigned char* gt = static_cast<unsigned char*>(std::memchr(p, '>', n));
    unsigned char* stop = gt ? gt : end;
    if (!cut) {
      unsigned char* nul = static_cast<unsigned char*>(std::memchr(p, 0, static_cast<std::size_t>(stop - p)));
      htag.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>((nul ? nul : stop) - p));
      cut = nul != nullptr;
    }
    if (gt) {
      if (!cut) htag.push_back('>');
      p = gt + 1;
      return;
    }
    p = end;
  }
}

void Pump::tag_hook() {
  // Tag capture: the layout rules will see this tag at the next character.
  st_.test = compare_value(st_.htag, st_.lasttag);
  log_tag(st_.htag, st_.lasttag, st_.printed, tags_);
  st_.htag.swap(st_.lasttag);
}

void Pump::layout_trigger() {
  if (st_.test != st_.prevtest) st_.space = tagtype(st_.testtag(), txt_, st_.line);
  st_.prevtest = st_.test;
}

}  // namespace

ConvertStatus convert(ByteSource& in, ByteSink* text, ByteSink* tag, std::size_t block) {
  if (block == 0) block = 1;
  TextModeReader reader(in, block);
  // The hot loop reserves a whole block of raw room at a time.
  const std::size_t capacity = block > kDefaultBlock ? block : kDefaultBlock;
  TextModeWriter txt(text, capacity);
  TextModeWriter tags(tag, capacity);
  Pump(reader, txt, tags).run();
  ConvertStatus status;
  status.read_failed = reader.failed();
  status.tag_failed = !tags.flush();
  status.text_failed = !txt.flush();
  return status;
}

}  // namespace detag
