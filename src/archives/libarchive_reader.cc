#include "libarchive_reader.h"

#include <cerrno>
#include <string>

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include "html_name.h"
#include "tunings.h"

namespace detag {

namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

ArchivePtr start(int fd) {
  ArchivePtr a(archive_read_new());
  if (!a) {
    errno = ENOMEM;
    return nullptr;
  }
  archive_read_support_filter_all(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  archive_read_support_format_zip(a.get());
  if (archive_read_open_fd(a.get(), fd, kArchiveRead) != ARCHIVE_OK) {
    const int e = archive_errno(a.get());
    errno = e != 0 ? e : EINVAL;
    return nullptr;
  }
  return a;
}

std::string words_of(archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "unreadable";
}

class LibarchiveReader : public EntryReader {
 public:
  LibarchiveReader(ArchivePtr a, int fd) : a_(std::move(a)), fd_(fd) {}
  ~LibarchiveReader() override {
    a_.reset();
    close(fd_);
  }

  Next next(Entry& entry) override {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a_.get(), &e);
    if (r == ARCHIVE_EOF) return Next::kEnd;
    if (r < ARCHIVE_WARN) {
      damage_ = words_of(a_.get());
      return Next::kDamaged;
    }
    entry = Entry();
    const char* name = archive_entry_pathname(e);
    entry.name = name != nullptr ? name : "";
    entry.offset = static_cast<std::uint64_t>(archive_read_header_position(a_.get()));
    if (archive_entry_size_is_set(e)) entry.size = static_cast<std::uint64_t>(archive_entry_size(e));
    std::string stem;
    if (archive_entry_hardlink(e) != nullptr || archive_entry_filetype(e) == AE_IFLNK) {
      entry.passed_over = "a link";
    } else if (archive_entry_filetype(e) != AE_IFREG) {
      entry.passed_over = "not a file";
    } else if (!html_stem(entry.name, stem)) {
      entry.passed_over = "not an HTML name";
    }
    return Next::kEntry;
  }

  long read(char* buf, std::size_t n) override {
    const la_ssize_t got = archive_read_data(a_.get(), buf, n);
    if (got < 0) {
      damage_ = words_of(a_.get());
      return -1;
    }
    return static_cast<long>(got);
  }

  std::string damage() const override { return damage_; }
  std::uint64_t bytes_read() const override { return static_cast<std::uint64_t>(archive_filter_bytes(a_.get(), -1)); }

 private:
  ArchivePtr a_;
  int fd_;
  std::string damage_;
};

}  // namespace

bool is_tar_or_zip(int fd) {
  ArchivePtr a = start(fd);
  if (!a) return false;
  archive_entry* e = nullptr;
  const int r = archive_read_next_header(a.get(), &e);
  // An empty tar is an archive too, and so is one whose format was told
  // but whose first member is damaged (a zip's central directory out of
  // place): its reading says where. The raw format is never asked for, so
  // libarchive never takes a page as one.
  return r >= ARCHIVE_WARN || archive_format(a.get()) != 0;
}

std::unique_ptr<EntryReader> open_tar_or_zip(int fd) {
  ArchivePtr a = start(fd);
  if (!a) {
    const int e = errno;
    close(fd);
    errno = e;
    return nullptr;
  }
  return std::make_unique<LibarchiveReader>(std::move(a), fd);
}

}  // namespace detag
