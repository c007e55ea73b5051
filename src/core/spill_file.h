// Where the part of a long tag that is not kept in memory goes: an unnamed
// temporary file that no other process can open by name and that the
// system removes when the last descriptor closes, also if the process is
// killed.
#ifndef DETAG_SPILL_FILE_H
#define DETAG_SPILL_FILE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace detag {

// A tag could not be held: no temporary file could be made, or writing or
// reading it back failed. The conversion stops; what it wrote stays.
class HoldError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SpillFile {
 public:
  // `dir` is tried first, then $TMPDIR, then /tmp; null skips the first.
  // The string must outlive the object. Nothing is created before the
  // first append().
  explicit SpillFile(const char* dir) : dir_(dir) {}
  ~SpillFile();
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  // Back to empty; the file is kept for the next long tag.
  void clear();
  // Throws HoldError.
  void append(const char* data, std::size_t n);
  // Copies the n bytes at `offset` (offset + n <= size()) into buf. Throws
  // HoldError.
  void read(std::uint64_t offset, char* buf, std::size_t n) const;
  std::uint64_t size() const { return written_ + pending_size_; }

 private:
  void open_file();
  void write_pending();

  const char* dir_;
  int fd_ = -1;
  std::uint64_t written_ = 0;  // bytes in the file
  // Appends are gathered here: a tag read from tiny blocks would otherwise
  // cost a system call for every few bytes.
  std::unique_ptr<char[]> pending_;
  std::size_t pending_size_ = 0;
};

}  // namespace detag

#endif
