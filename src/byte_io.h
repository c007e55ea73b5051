// Byte sources and sinks: the only way the conversion touches the outside.
// A call moves a whole block, so a virtual call is paid per block, never per
// byte.
#ifndef DETAG_BYTE_IO_H
#define DETAG_BYTE_IO_H

#include <cstddef>
#include <cstring>
#include <string>

namespace detag {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to n bytes into buf. Returns the count read (> 0), 0 at the end
  // of the input, or -1 on a read error. After 0 or -1 it is not called again.
  virtual long read(char* buf, std::size_t n) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all n bytes or reports failure; false means the data is lost.
  virtual bool write(const char* data, std::size_t n) = 0;
};

// The whole input held in memory, handed out in pieces of at most `chunk`
// bytes so tests can put a read boundary anywhere.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string data, std::size_t chunk = static_cast<std::size_t>(-1))
      : data_(std::move(data)), chunk_(chunk == 0 ? 1 : chunk) {}
  long read(char* buf, std::size_t n) override {
    std::size_t left = data_.size() - pos_;
    if (n > left) n = left;
    if (n > chunk_) n = chunk_;
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
};

class StringSink : public ByteSink {
 public:
  bool write(const char* data, std::size_t n) override {
    out.append(data, n);
    return true;
  }
  std::string out;
};

// Accepts and drops everything; for benchmarks and the fuzzer.
class DiscardSink : public ByteSink {
 public:
  bool write(const char*, std::size_t n) override {
    bytes += n;
    return true;
  }
  std::size_t bytes = 0;
};

}  // namespace detag

#endif
