// Everything one conversion remembers between bytes, in one place, so a
// conversion can run any number of times in one process with nothing left
// over from the one before.
#ifndef DETAG_PASS_STATE_H
#define DETAG_PASS_STATE_H

#include <string>

namespace detag {

struct PassState {
  // The whitespace counter. Only "zero or not" matters to what is written,
  // so it is held at 0, 1 or 2 and a long run cannot overflow it.
  int space = 0;
  int test = 0;      // comparison value of the newest tag against the one before
  int prevtest = 0;  // `test` as the layout trigger last saw it
  int line = 0;      // 1: a line feed is pending for the next layout run
  int printed = 1;   // 1: lasttag is already in the tag file (so a first
                     // tag with '/' gets no empty line before it)

  // Tags as held: '<', the bytes up to the closing '>' or a first NUL, then
  // '>' if the tag was closed before any NUL. They grow to the longest tag
  // and are reused, so nothing is allocated per tag after that.
  std::string htag;     // the newest tag, while its tag hook runs
  std::string lasttag;  // the tag before it; empty before the first tag

  // The tag the layout rules run on is the newest one. Once its hook has run
  // the two buffers are swapped, so it is always the same bytes as lasttag
  // and is not held a second time.
  const std::string& testtag() const { return lasttag; }
};

}  // namespace detag

#endif
