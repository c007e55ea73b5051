/*
 * Moves bytes through POSIX descriptors, repeating a call that a signal interrupted, so a caller
 * sees a byte count, 0 at the end of input, or a failure.
 */
#include "fd_io.h"

#include <cerrno>

#include <unistd.h>

namespace detag {

long FdSource::read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<long>(got);
    if (errno != EINTR) return -1;
  }
}

long FdRandomSource::read_at(char* buf, std::size_t n, std::uint64_t offset) {
  for (;;) {
    ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<long>(got);
    if (errno != EINTR) return -1;
  }
}

bool FdSink::write(const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd_, data, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a short write only the tail remains: 4 of 10 bytes written leave n at 6.
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace detag
