// Byte sources and sinks: the only way the conversion touches the outside.
// A call moves a whole block, so a virtual call is paid per block, never per
// byte.
#ifndef DETAG_BYTE_IO_H
#define DETAG_BYTE_IO_H

#include <cstddef>
#include <cstdint>

namespace detag {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to n bytes into buf. Returns the count read (> 0), 0 at the end
  // of the input, or -1 on a read error. After 0 or -1 it is not called again.
  virtual long read(char* buf, std::size_t n) = 0;

  // A source whose bytes are already in memory may lend them instead: up
  // to n bytes at `p`, readable until the next call, and counted as read:
  // the count (> 0), 0 at the end, -1 on a read error, as read(). A source
  // that cannot returns kCannotLend, having done nothing, and is read().
  // The reader then makes its block in one pass over the lent bytes rather
  // than a copy and passes over the copy.
  static constexpr long kCannotLend = -2;
  virtual long lend(const char*& p, std::size_t n) {
    (void)p;
    (void)n;
    return kCannotLend;
  }
};

// An input that can be read at any offset (a regular file), so that parts of
// it can be converted at once by several workers.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Its length when the conversion starts.
  virtual std::uint64_t size() const = 0;
  // Reads up to n bytes at `offset` into buf: the count (> 0), 0 past the
  // end, -1 on a read error. May be called from several threads at once.
  virtual long read_at(char* buf, std::size_t n, std::uint64_t offset) = 0;
};

// Bytes in memory, one of several handed over at once.
struct ByteRange {
  const char* data;
  std::size_t size;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all n bytes or reports failure; false means the data is lost.
  virtual bool write(const char* data, std::size_t n) = 0;
  // Writes the ranges in order, as write() on each would: a file can take
  // them in one call, where a file system is much faster with one large
  // write than with many small ones.
  virtual bool write_ranges(const ByteRange* ranges, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (!write(ranges[i].data, ranges[i].size)) return false;
    }
    return true;
  }
};

}  // namespace detag

#endif
