// An input archive as the batch reads it: entries one after another in the
// archive's own order, each either a document to convert or passed over,
// a document's bytes read piecewise. A tar or zip (libarchive_reader.h) is
// one kind; any other archive format is one more class of this interface.
#ifndef DETAG_ENTRY_READER_H
#define DETAG_ENTRY_READER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

namespace detag {

struct Entry {
  // The member's name in the archive, or the record's target URI.
  std::string name;
  // The record's own id (a WARC-Record-ID) where the format has one.
  std::string record_id;
  // Bytes of the document, when known ahead; or the most the reader
  // expects, where the format tells only that (a WARC record's HTTP body,
  // whose decoding may give more: those go to a temporary file).
  std::optional<std::uint64_t> size;
  std::uint64_t offset = 0;  // where the entry starts in the archive, for messages
  // Empty for a document to convert; else why it is passed over ("a link",
  // "not an HTML name"), for a reader that wants to say so.
  std::string passed_over;
  // Where the document's bytes lie whole, as they are, in the archive's
  // file (an uncompressed tar's member): then the worker converting it
  // reads them there itself, through the reader's in_place_file(), and
  // the reader passes over them by seeking. Unset: read() hands them on.
  std::optional<std::uint64_t> in_place;
};

// An archive's file open for its documents read in place: closed when the
// last of them, and the reader, let go of it.
class ArchiveFile {
 public:
  explicit ArchiveFile(int fd) : fd_(fd) {}
  ~ArchiveFile() { close(fd_); }
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

class EntryReader {
 public:
  enum class Next { kEntry, kEnd, kDamaged };
  virtual ~EntryReader() = default;
  // The next entry; its bytes are read with read() before the next call.
  // kDamaged: the archive cannot be read past here (damage() says why).
  virtual Next next(Entry& entry) = 0;
  // Up to n bytes of the current entry's document: the count, 0 at its end
  // (once it has been checked as far as the format checks it), -1 when the
  // archive is damaged there.
  virtual long read(char* buf, std::size_t n) = 0;
  // What was wrong, in the reader's words, after kDamaged or -1.
  virtual std::string damage() const = 0;
  // Where, when the reader knows it better than the bytes it has read
  // ("offset 1234"): empty for a reader that does not.
  virtual std::string damage_place() const { return ""; }
  // After read() gave -1: whether the damage is the entry's alone (a WARC
  // record's HTTP body that cannot be decoded), the archive readable past
  // it with next().
  virtual bool entry_damaged() const { return false; }
  // Archive bytes read so far (compressed, as on disk), for progress.
  virtual std::uint64_t bytes_read() const = 0;
  // The file that entries with `in_place` set are read from.
  virtual std::shared_ptr<ArchiveFile> in_place_file() const { return nullptr; }
};

}  // namespace detag

#endif
