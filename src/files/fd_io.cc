/*
 * Reads and writes descriptors, with each system call going through retry_on_eintr. A read returns
 * what one call gave, which may be less than asked, while the writes loop until all bytes are out
 * or a call fails. A failed write may already have put out part of its data.
 */
#include "fd_io.h"

#include <algorithm>

#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include "eintr.h"

namespace detag {

long FdSource::read(char* buf, std::size_t n) {
  const ssize_t got = retry_on_eintr([&] { return ::read(fd_, buf, n); });
  return got >= 0 ? static_cast<long>(got) : -1;
}

long FdRandomSource::read_at(char* buf, std::size_t n, std::uint64_t offset) {
  const ssize_t got = retry_on_eintr([&] { return ::pread(fd_, buf, n, static_cast<off_t>(offset)); });
  return got >= 0 ? static_cast<long>(got) : -1;
}

bool FdSink::write(const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t put = retry_on_eintr([&] { return ::write(fd_, data, n); });
    if (put < 0) return false;
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

bool FdSink::write_ranges(const ByteRange* ranges, std::size_t count) {
  constexpr std::size_t kMostAtOnce = IOV_MAX < 64 ? IOV_MAX : 64;
  iovec iov[kMostAtOnce];
  std::size_t done = 0;  // ranges written whole
  std::size_t skip = 0;  // bytes of ranges[done] written
  while (done < count) {
    const std::size_t n = std::min(count - done, kMostAtOnce);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t off = i == 0 ? skip : 0;
      iov[i].iov_base = const_cast<char*>(ranges[done + i].data + off);
      iov[i].iov_len = ranges[done + i].size - off;
    }
    const ssize_t put = retry_on_eintr([&] { return ::writev(fd_, iov, static_cast<int>(n)); });
    if (put < 0) return false;
    // Past the ranges written whole, to where the write stopped.
    auto left = static_cast<std::size_t>(put);
    // With sizes 5, 3 and 4 and 6 bytes written, done moves to the second range and left ends at
    // 1. An empty range passes even with left at 0, so it cannot stall the outer loop.
    while (done < count && left >= ranges[done].size - skip) {
      left -= ranges[done].size - skip;
      skip = 0;
      ++done;
    }
    // Added, not assigned: several short writes may stop inside the same range.
    skip += left;
  }
  return true;
}

}  // namespace detag
