// In-memory byte sources and sinks, so tests, the fuzzer and the benchmarks
// drive the real conversion without files.
#ifndef DETAG_MEMORY_IO_H
#define DETAG_MEMORY_IO_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "byte_io.h"
#include "pump.h"

namespace detag {

// How a MemorySource hands its bytes over: copied by read(), as a file's
// are, or lent in place, as the library's in-memory conversions do.
enum class Reading { kCopied, kLent };

// The whole input held in memory, handed out in pieces of at most `chunk`
// bytes so tests can put a read boundary anywhere.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string data, std::size_t chunk = static_cast<std::size_t>(-1),
                        Reading reading = Reading::kCopied)
      : data_(std::move(data)), chunk_(chunk == 0 ? 1 : chunk), reading_(reading) {}
  long read(char* buf, std::size_t n) override {
    n = next(n);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
  }
  // Each piece is lent from a copy of exactly its size, so that under the
  // address sanitizer a read past it is caught (tests/lent_input_test.cc
  // catches it in any build).
  long lend(const char*& p, std::size_t n) override {
    if (reading_ != Reading::kLent) return kCannotLend;
    n = next(n);
    lent_.reset(new char[n > 0 ? n : 1]);
    if (n > 0) std::memcpy(lent_.get(), data_.data() + pos_, n);
    p = lent_.get();
    pos_ += n;
    return static_cast<long>(n);
  }

 private:
  std::size_t next(std::size_t n) const {
    const std::size_t left = data_.size() - pos_;
    if (n > left) n = left;
    return n > chunk_ ? chunk_ : n;
  }

  std::string data_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
  Reading reading_;
  std::unique_ptr<char[]> lent_;
};

// The whole input in memory, read at any offset; a read that touches bytes
// [fail_at, fail_to) fails, to stand for bad disk blocks (by default all
// from fail_at on).
class MemoryRandomSource : public RandomSource {
 public:
  explicit MemoryRandomSource(std::string data, std::uint64_t fail_at = ~std::uint64_t{0},
                              std::uint64_t fail_to = ~std::uint64_t{0})
      : data_(std::move(data)), fail_at_(fail_at), fail_to_(fail_to) {}
  std::uint64_t size() const override { return data_.size(); }
  long read_at(char* buf, std::size_t n, std::uint64_t offset) override {
    if (offset >= data_.size()) return 0;
    if (n > data_.size() - offset) n = static_cast<std::size_t>(data_.size() - offset);
    if (offset + n > fail_at_ && offset < fail_to_) return -1;
    std::memcpy(buf, data_.data() + offset, n);
    return static_cast<long>(n);
  }

 private:
  std::string data_;
  std::uint64_t fail_at_;
  std::uint64_t fail_to_;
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

// Both outputs of a conversion in memory, and its status.
struct MemoryOutput {
  std::string text;
  std::string tags;
  ConvertStatus status;
};

// Which outputs a conversion has; the other is a null sink.
enum class Outputs { kBoth, kTextOnly, kTagsOnly };

// Runs the real conversion over `input` in memory, the source answering
// at most `chunk` bytes a read.
inline MemoryOutput convert_in_memory(const std::string& input, const ConvertOptions& options,
                                      std::size_t chunk = static_cast<std::size_t>(-1),
                                      Outputs outputs = Outputs::kBoth, Reading reading = Reading::kCopied) {
  MemorySource in(input, chunk, reading);
  StringSink text, tags;
  MemoryOutput out;
  out.status = convert(in, outputs == Outputs::kTagsOnly ? nullptr : &text,
                       outputs == Outputs::kTextOnly ? nullptr : &tags, options);
  out.text = std::move(text.out);
  out.tags = std::move(tags.out);
  return out;
}

}  // namespace detag

#endif
