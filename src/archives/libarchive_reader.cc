#include "libarchive_reader.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include "eintr.h"
#include "html_name.h"
#include "tunings.h"
#ifdef DETAG_HAVE_WARC
#include "inflater.h"
#endif

namespace detag {

namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

#ifdef DETAG_HAVE_WARC
// A gzip file (one member or several, read on as gunzip reads them)
// inflated here rather than by libarchive, which reads no further than the
// tar's end and so never checks the CRC-32 and length at the end of the
// stream: damage there is found, and said, once the archive's last member
// has been read.
class GzipSource {
 public:
  explicit GzipSource(int fd) : fd_(fd), in_(new unsigned char[kArchiveRead]), out_(new unsigned char[kArchiveRead]) {}

  // The next inflated bytes at *data: their count, 0 at the stream's end,
  // -1 with why().
  long read(const void** data) {
    z_stream& z = inflater_.z();
    z.next_out = out_.get();
    z.avail_out = static_cast<uInt>(kArchiveRead);
    while (!done_ && z.avail_out == kArchiveRead) {
      if (z.avail_in == 0 && !eof_ && !fill()) return -1;
      if (z.avail_in == 0) {
        if (in_member_) return fail("the gzip stream is cut short");
        done_ = true;
        break;
      }
      // Bytes after a whole member that do not start another are left
      // alone, as gunzip leaves them.
      if (!in_member_ && z.next_in[0] != 0x1f) {
        done_ = true;
        break;
      }
      in_member_ = true;
      const int r = inflater_.step();
      if (r == Z_STREAM_END) {
        in_member_ = false;
        if (!inflater_.reset()) return fail("no memory for the gzip stream");
      } else if (r != Z_OK && r != Z_BUF_ERROR) {
        const InflateFault f = inflater_.fault();
        return fail(f == InflateFault::kCheck    ? "bad gzip CRC"
                    : f == InflateFault::kHeader ? "bad gzip header"
                    : f == InflateFault::kMemory ? "no memory for the gzip stream"
                                                 : "bad gzip data");
      }
    }
    *data = out_.get();
    return static_cast<long>(kArchiveRead - z.avail_out);
  }

  // Reads the stream to its end, so its last check is made.
  bool finish() {
    const void* data = nullptr;
    long r;
    while ((r = read(&data)) > 0) {
    }
    return r == 0;
  }
  bool ok() const { return inflater_.ok(); }
  std::uint64_t compressed() const { return compressed_; }
  const std::string& why() const { return why_; }

 private:
  bool fill() {
    const ssize_t n = retry_on_eintr([&] { return ::read(fd_, in_.get(), kArchiveRead); });
    if (n < 0) {
      fail(std::strerror(errno));
      return false;
    }
    eof_ = n == 0;
    inflater_.z().next_in = in_.get();
    inflater_.z().avail_in = static_cast<uInt>(n);
    compressed_ += static_cast<std::uint64_t>(n);
    return true;
  }
  long fail(const char* why) {
    if (why_.empty()) why_ = why;
    return -1;
  }

  int fd_;
  Inflater inflater_{Inflater::Wrapper::kGzip};
  std::unique_ptr<unsigned char[]> in_, out_;
  std::uint64_t compressed_ = 0;
  bool eof_ = false, done_ = false, in_member_ = false;
  std::string why_;
};

la_ssize_t read_gzip(archive* a, void* source, const void** data) {
  auto* gz = static_cast<GzipSource*>(source);
  const long n = gz->read(data);
  if (n < 0) archive_set_error(a, EIO, "%s", gz->why().c_str());
  return n;
}

// Whether the file at fd starts as gzip does; the offset is left as it was.
bool starts_as_gzip(int fd) {
  unsigned char magic[2];
  return pread(fd, magic, 2, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}
#else
class GzipSource {};
#endif

std::string words_of(archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "unreadable";
}

// The archive at fd, read through `gz` when the build inflates gzip itself
// and the file is one (set then, and kept alive as long as the archive).
// When it cannot be started: null with errno, and in `damage` what is wrong
// with the archive's first bytes when that is why.
ArchivePtr start(int fd, std::unique_ptr<GzipSource>& gz, std::string& damage) {
  ArchivePtr a(archive_read_new());
  if (!a) {
    errno = ENOMEM;
    return nullptr;
  }
  archive_read_support_filter_all(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  archive_read_support_format_zip(a.get());
  int opened;
#ifdef DETAG_HAVE_WARC
  if (starts_as_gzip(fd)) {
    gz = std::make_unique<GzipSource>(fd);
    if (!gz->ok()) {
      errno = ENOMEM;
      return nullptr;
    }
    opened = archive_read_open(a.get(), gz.get(), nullptr, read_gzip, nullptr);
  } else
#endif
  {
    opened = archive_read_open_fd(a.get(), fd, starts_as_ustar(fd) ? kTarHeaderRead : kArchiveRead);
  }
  if (opened != ARCHIVE_OK) {
    const int e = archive_errno(a.get());
#ifdef DETAG_HAVE_WARC
    if (gz && !gz->why().empty()) damage = gz->why();
#endif
    // libarchive's errno for "not an archive it reads" (its
    // ARCHIVE_ERRNO_FILE_FORMAT, EILSEQ on Linux); any other is the system's.
    if (damage.empty() && e == EILSEQ) damage = words_of(a.get());
    errno = e != 0 ? e : EINVAL;
    return nullptr;
  }
  return a;
}

class LibarchiveReader : public EntryReader {
 public:
  LibarchiveReader(ArchivePtr a, std::unique_ptr<GzipSource> gz, int fd)
      : gz_(std::move(gz)), a_(std::move(a)), file_(std::make_shared<ArchiveFile>(fd)) {
    struct stat st {};
    if (!gz_ && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) file_size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~LibarchiveReader() override { a_.reset(); }

  Next next(Entry& entry) override {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a_.get(), &e);
    if (r == ARCHIVE_EOF) {
#ifdef DETAG_HAVE_WARC
      if (gz_ && !gz_->finish()) {
        damage_ = gz_->why();
        return Next::kDamaged;
      }
#endif
      return Next::kEnd;
    }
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
    } else if (in_place(e)) {
      // Where libarchive stands now: past the member's headers, at its
      // first byte.
      const auto at = static_cast<std::uint64_t>(archive_filter_bytes(a_.get(), 0));
      // A member running past the file's end (cut short, or a size no file
      // holds) is read through libarchive, which says where it ends; so is
      // one whose own header does not say it holds its bytes as they are.
      if (at <= file_size_ && *entry.size <= file_size_ - at && plain_member_before(at, *entry.size))
        entry.in_place = at;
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
  std::shared_ptr<ArchiveFile> in_place_file() const override { return file_; }
  std::uint64_t bytes_read() const override {
#ifdef DETAG_HAVE_WARC
    if (gz_) return gz_->compressed();
#endif
    return static_cast<std::uint64_t>(archive_filter_bytes(a_.get(), -1));
  }

 private:
  // Whether the member's bytes lie in the file as they are: an
  // uncompressed tar's regular member, not sparse.
  bool in_place(archive_entry* e) const {
    return file_size_ > 0 && archive_entry_size_is_set(e) && archive_entry_sparse_count(e) == 0 &&
           archive_filter_count(a_.get()) == 1 && archive_filter_code(a_.get(), 0) == ARCHIVE_FILTER_NONE &&
           (archive_format(a_.get()) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_TAR;
  }

  // Whether the 512 bytes before `at` are a whole tar header (its checksum
  // right) of a regular file or a contiguous one that holds `size` bytes:
  // the member's bytes then lie at `at` as they are. A sparse member whose
  // map libarchive did not list (empty, or refused) stores fewer bytes than
  // its size, and its header says another size or another type.
  bool plain_member_before(std::uint64_t at, std::uint64_t size) const {
    unsigned char h[512];
    if (at < sizeof h ||
        pread(file_->fd(), h, sizeof h, static_cast<off_t>(at - sizeof h)) != static_cast<ssize_t>(sizeof h))
      return false;
    const unsigned char type = h[156];
    if (type != '0' && type != '\0' && type != '7') return false;
    unsigned sum = 0;
    for (std::size_t i = 0; i < sizeof h; ++i) sum += i >= 148 && i < 156 ? ' ' : h[i];
    std::uint64_t stored = 0;
    if (!octal_field(h + 148, 8, stored) || stored != sum) return false;
    std::uint64_t said = 0;
    if ((h[124] & 0x80) != 0) {  // base-256, for sizes octal cannot hold
      said = h[124] & 0x7F;
      for (std::size_t i = 125; i < 136; ++i) {
        if (said >> 56 != 0) return false;
        said = said << 8 | h[i];
      }
    } else if (!octal_field(h + 124, 12, said)) {
      return false;
    }
    return said == size;
  }
  // An octal header field: digits, perhaps after blanks, ended by a blank,
  // a NUL or the field's end.
  static bool octal_field(const unsigned char* f, std::size_t width, std::uint64_t& value) {
    std::size_t i = 0;
    while (i < width && f[i] == ' ') ++i;
    value = 0;
    bool digits = false;
    for (; i < width && f[i] >= '0' && f[i] <= '7'; ++i) {
      if (value >> 61 != 0) return false;
      value = value << 3 | static_cast<std::uint64_t>(f[i] - '0');
      digits = true;
    }
    return digits && (i == width || f[i] == ' ' || f[i] == '\0');
  }

  // Declared before the archive that reads through it, so it outlives it.
  std::unique_ptr<GzipSource> gz_;
  ArchivePtr a_;
  std::shared_ptr<ArchiveFile> file_;
  std::uint64_t file_size_ = 0;  // a regular file's, read in place; else 0
  std::string damage_;
};

// An archive whose first bytes already cannot be read (cut short before
// its format could be told): damaged at its start.
class DamagedFromStart : public EntryReader {
 public:
  explicit DamagedFromStart(std::string damage) : damage_(std::move(damage)) {}
  Next next(Entry&) override { return Next::kDamaged; }
  long read(char*, std::size_t) override { return -1; }
  std::string damage() const override { return damage_; }
  std::string damage_place() const override { return "offset 0"; }
  std::uint64_t bytes_read() const override { return 0; }

 private:
  std::string damage_;
};

}  // namespace

bool starts_as_ustar(int fd) {
  char magic[5];
  return pread(fd, magic, sizeof magic, 257) == static_cast<ssize_t>(sizeof magic) &&
         std::memcmp(magic, "ustar", sizeof magic) == 0;
}

bool is_tar_or_zip(int fd) {
  std::unique_ptr<GzipSource> gz;
  std::string damage;
  ArchivePtr a = start(fd, gz, damage);
#ifdef DETAG_HAVE_WARC
  // A gzip stream cut short before a tar's format could be told is taken
  // for one, said to be damaged; a whole one of something else is not.
  if (!a) return gz && !gz->why().empty();
#else
  if (!a) return false;
#endif
  archive_entry* e = nullptr;
  const int r = archive_read_next_header(a.get(), &e);
  // An empty tar is an archive too, and so is one whose format was told
  // but whose first member is damaged (a zip's central directory out of
  // place): its reading says where. The raw format is never asked for, so
  // libarchive never takes a page as one.
  return r >= ARCHIVE_WARN || archive_format(a.get()) != 0;
}

std::unique_ptr<EntryReader> open_tar_or_zip(int fd) {
  std::unique_ptr<GzipSource> gz;
  std::string damage;
  ArchivePtr a = start(fd, gz, damage);
  if (!a) {
    const int e = errno;
    close(fd);
    if (!damage.empty()) return std::make_unique<DamagedFromStart>(damage);
    errno = e;
    return nullptr;
  }
  return std::make_unique<LibarchiveReader>(std::move(a), std::move(gz), fd);
}

}  // namespace detag
