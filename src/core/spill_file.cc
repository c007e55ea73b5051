#include "spill_file.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "eintr.h"
#include "tunings.h"

namespace detag {

namespace {

constexpr std::size_t kPending = kSpillGather;
constexpr std::uint64_t kShrinkAbove = kSpillShrinkAbove;

// An unnamed file in dir, or -1. Where the system cannot make unnamed
// files, a named one is made and removed at once: visible for an instant.
int open_unnamed(const char* dir) {
  int fd = -1;
#ifdef O_TMPFILE
  fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  std::string name = std::string(dir) + "/.detag-XXXXXX";
  fd = mkostemp(&name[0], O_CLOEXEC);
  if (fd < 0) return -1;
  unlink(name.c_str());
  return fd;
}

}  // namespace

SpillFile::~SpillFile() {
  if (fd_ >= 0) close(fd_);
}

void SpillFile::clear() {
  if (written_ > kShrinkAbove && ftruncate(fd_, 0) != 0) {
    // Only disk space is at stake: the next tag overwrites from the start.
  }
  written_ = 0;
  pending_size_ = 0;
}

void SpillFile::open_file() {
  const char* tmpdir = std::getenv("TMPDIR");
  for (const char* dir : {dir_, tmpdir, "/tmp"}) {
    if (dir == nullptr || *dir == '\0') continue;
    fd_ = open_unnamed(dir);
    if (fd_ >= 0) break;
  }
  if (fd_ < 0) throw HoldError("no temporary file for a long tag");
  pending_.reset(new char[kPending]);
}

void SpillFile::write_pending() {
  const char* p = pending_.get();
  std::size_t n = pending_size_;
  while (n > 0) {
    const ssize_t put = retry_on_eintr([&] { return pwrite(fd_, p, n, static_cast<off_t>(written_)); });
    if (put <= 0) throw HoldError("cannot write a long tag's temporary file");
    p += put;
    n -= static_cast<std::size_t>(put);
    written_ += static_cast<std::uint64_t>(put);
  }
  pending_size_ = 0;
}

void SpillFile::append(const char* data, std::size_t n) {
  if (fd_ < 0) open_file();
  while (n > 0) {
    if (pending_size_ == kPending) write_pending();
    std::size_t take = kPending - pending_size_;
    if (take > n) take = n;
    std::memcpy(pending_.get() + pending_size_, data, take);
    pending_size_ += take;
    data += take;
    n -= take;
  }
}

void SpillFile::read(std::uint64_t offset, char* buf, std::size_t n) const {
  // What is still pending is copied from memory; the rest comes from the file.
  while (n > 0 && offset < written_) {
    std::size_t want = n;
    if (offset + want > written_) want = static_cast<std::size_t>(written_ - offset);
    const ssize_t got = retry_on_eintr([&] { return pread(fd_, buf, want, static_cast<off_t>(offset)); });
    if (got <= 0) throw HoldError("cannot read back a long tag");
    buf += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  if (n > 0) std::memcpy(buf, pending_.get() + (offset - written_), n);
}

}  // namespace detag
