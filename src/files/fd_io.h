// Byte source and sink over POSIX file descriptors. They own nothing: the
// caller opens and closes the descriptor.
#ifndef DETAG_FD_IO_H
#define DETAG_FD_IO_H

#include "byte_io.h"

namespace detag {

class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  long read(char* buf, std::size_t n) override;

 private:
  int fd_;
};

class FdRandomSource : public RandomSource {
 public:
  FdRandomSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t size() const override { return size_; }
  long read_at(char* buf, std::size_t n, std::uint64_t offset) override;  // retries EINTR

 private:
  int fd_;
  std::uint64_t size_;
};

class FdSink : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  bool write(const char* data, std::size_t n) override;                    // retries short writes
  bool write_ranges(const ByteRange* ranges, std::size_t count) override;  // writev, retried alike

 private:
  int fd_;
};

}  // namespace detag

#endif
