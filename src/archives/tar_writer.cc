#include "tar_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fd_io.h"
#include "temp_output.h"
#include "tunings.h"

namespace detag {

namespace {

// A tar under its temporary name: what both kinds share, from the file's
// making to its rename into place or its removal.
class TempTar : public DocumentWriter {
 public:
  TempTar(std::string path, std::string temp, int fd)
      : path_(std::move(path)), temp_(std::move(temp)), fd_(fd), mtime_(std::time(nullptr)) {
    const mode_t mask = umask(0);
    umask(mask);
    mode_ = 0666 & ~mask;
  }
  bool failed() const override { return failure_.error != 0; }
  const WriteFailure& failure() const override { return failure_; }
  void abandon() override {
    done_ = true;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    unlink(temp_.c_str());
  }

 protected:
  // The file closed and renamed into place, once everything is in it.
  bool put_in_place() {
    done_ = true;
    const int r = close(fd_);
    fd_ = -1;
    if (r != 0) return fail_and_remove(errno);
    if (rename(temp_.c_str(), path_.c_str()) != 0) return fail_and_remove(errno);
    return true;
  }
  bool fail(int error) {
    failure_.name = path_;
    failure_.error = error != 0 ? error : EIO;
    return false;
  }
  bool fail_and_remove(int error) {
    fail(error);
    abandon();
    return false;
  }

  std::string path_;
  std::string temp_;
  int fd_;
  std::time_t mtime_;
  mode_t mode_;
  bool done_ = false;
  WriteFailure failure_;
};

// A compressed tar, through libarchive's filters.
class TarWriter : public TempTar {
 public:
  TarWriter(std::string path, std::string temp, int fd, archive* a)
      : TempTar(std::move(path), std::move(temp), fd), a_(a), entry_(archive_entry_new()) {}
  ~TarWriter() override {
    if (!done_) abandon();
    if (entry_ != nullptr) archive_entry_free(entry_);
  }

  bool write(const OutputDocument& doc) override {
    if (failed()) return false;
    return member(doc.text_name, *doc.text) && member(doc.tag_name, *doc.tag);
  }

  bool commit() override {
    if (failed()) {
      abandon();
      return false;
    }
    const int r = archive_write_close(a_);
    const int error = archive_errno(a_);
    archive_write_free(a_);
    a_ = nullptr;
    if (r != ARCHIVE_OK) return fail_and_remove(error);
    return put_in_place();
  }

  void abandon() override {
    if (a_ != nullptr) {
      // Nothing more is written: the file is removed whatever libarchive
      // would still flush.
      archive_write_fail(a_);
      archive_write_free(a_);
      a_ = nullptr;
    }
    TempTar::abandon();
  }

 private:
  bool member(const std::string& name, const HeldBytes& bytes) {
    archive_entry_clear(entry_);
    archive_entry_set_pathname(entry_, name.c_str());
    archive_entry_set_size(entry_, static_cast<la_int64_t>(bytes.size()));
    archive_entry_set_filetype(entry_, AE_IFREG);
    archive_entry_set_perm(entry_, mode_);
    archive_entry_set_mtime(entry_, mtime_, 0);
    if (archive_write_header(a_, entry_) != ARCHIVE_OK) return fail(archive_errno(a_));
    const bool ok = bytes.each_piece(
        [&](const char* data, std::size_t n) { return archive_write_data(a_, data, n) == static_cast<la_ssize_t>(n); });
    if (!ok) return fail(archive_errno(a_) != 0 ? archive_errno(a_) : errno);
    if (archive_write_finish_entry(a_) != ARCHIVE_OK) return fail(archive_errno(a_));
    return true;
  }

  archive* a_;
  archive_entry* entry_;
};

// An uncompressed tar written straight from the held blocks: each
// document's headers, bytes and padding in one gathered write, where
// libarchive would copy every byte into its own buffer first. ustar
// headers, with a pax header before a member whose name or size ustar
// cannot hold.
class PlainTarWriter : public TempTar {
 public:
  PlainTarWriter(std::string path, std::string temp, int fd) : TempTar(std::move(path), std::move(temp), fd) {
    headers_.reserve(4 * kTarBlock * 2);
  }
  ~PlainTarWriter() override {
    if (!done_) abandon();
  }

  bool write(const OutputDocument& doc) override {
    if (failed()) return false;
    headers_.clear();
    ranges_.clear();
    // The headers are made first: ranges point into headers_, which must
    // not move once they do.
    const std::size_t text_at = header(doc.text_name, doc.text->size());
    const std::size_t tag_at = header(doc.tag_name, doc.tag->size());
    if (!doc.text->spilled() && !doc.tag->spilled()) {
      // Nearly every document: its two members in one system call.
      gather(text_at, tag_at - text_at, *doc.text);
      gather(tag_at, headers_.size() - tag_at, *doc.tag);
      if (!FdSink(fd_).write_ranges(ranges_.data(), ranges_.size())) return fail(errno);
      return true;
    }
    ranges_.clear();
    if (!member(text_at, tag_at - text_at, *doc.text)) return false;
    ranges_.clear();
    return member(tag_at, headers_.size() - tag_at, *doc.tag);
  }

  bool commit() override {
    if (failed()) {
      abandon();
      return false;
    }
    static const char kEnd[2 * kTarBlock] = {};
    if (!FdSink(fd_).write(kEnd, sizeof kEnd)) return fail_and_remove(errno);
    return put_in_place();
  }

 private:
  static constexpr std::size_t kTarBlock = 512;
  static constexpr char kZeros[kTarBlock] = {};

  // Appends the header blocks of a member to headers_; returns where they
  // start.
  std::size_t header(const std::string& name, std::uint64_t size) {
    const std::size_t at = headers_.size();
    std::string prefix;
    std::string rest = name;
    bool fits = name.size() <= 100;
    if (!fits) {
      // ustar's prefix: the name split at a slash, 155 bytes and 100.
      for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
        if (slash <= 155 && name.size() - slash - 1 <= 100 && slash + 1 < name.size()) {
          prefix = name.substr(0, slash);
          rest = name.substr(slash + 1);
          fits = true;
          break;
        }
      }
    }
    const bool size_fits = size < (std::uint64_t{1} << 33);
    if (!fits || !size_fits) {
      std::string records;
      if (!fits) records += pax_record("path", name);
      if (!size_fits) records += pax_record("size", std::to_string(size));
      block("././@PaxHeader", "", records.size(), 'x');
      headers_.insert(headers_.end(), records.begin(), records.end());
      headers_.resize((headers_.size() + kTarBlock - 1) / kTarBlock * kTarBlock, '\0');
      if (!fits) {
        prefix.clear();
        rest = name.substr(name.size() > 100 ? name.size() - 100 : 0);
      }
    }
    block(rest, prefix, size_fits ? size : 0, '0');
    return at;
  }
  static std::string pax_record(const std::string& key, const std::string& value) {
    // "LEN key=value\n", LEN counting its own digits.
    const std::size_t body = key.size() + value.size() + 3;
    std::size_t len = body + 1;
    while (std::to_string(len).size() + body != len) ++len;
    return std::to_string(len) + " " + key + "=" + value + "\n";
  }
  // A header field: width - 1 octal digits, zero-filled, and a NUL.
  static void octal(char* field, std::size_t width, std::uint64_t value) {
    field[width - 1] = '\0';
    for (std::size_t i = width - 1; i-- > 0; value >>= 3) field[i] = static_cast<char>('0' + (value & 7));
  }
  void block(const std::string& name, const std::string& prefix, std::uint64_t size, char type) {
    char h[kTarBlock] = {};
    // The name fields are NUL-terminated only when shorter than the field.
    std::copy_n(name.begin(), std::min<std::size_t>(name.size(), 100), h);
    octal(h + 100, 8, mode_ & 07777);
    octal(h + 108, 8, 0);
    octal(h + 116, 8, 0);
    octal(h + 124, 12, size);
    octal(h + 136, 12, mtime_ < 0 ? 0 : static_cast<std::uint64_t>(mtime_));
    h[156] = type;
    static const char kMagic[8] = {'u', 's', 't', 'a', 'r', '\0', '0', '0'};  // and the version
    std::copy_n(kMagic, sizeof kMagic, h + 257);
    std::copy_n(prefix.begin(), std::min<std::size_t>(prefix.size(), 155), h + 345);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (const char ch : h) sum += static_cast<unsigned char>(ch);
    octal(h + 148, 7, sum);
    h[155] = ' ';
    headers_.insert(headers_.end(), h, h + kTarBlock);
  }

  static std::size_t padding(const HeldBytes& bytes) {
    return static_cast<std::size_t>((kTarBlock - bytes.size() % kTarBlock) % kTarBlock);
  }
  // A member held in memory whole, as ranges: its headers, its bytes and
  // its padding.
  void gather(std::size_t header_at, std::size_t header_size, const HeldBytes& bytes) {
    ranges_.push_back({headers_.data() + header_at, header_size});
    bytes.memory_ranges(ranges_);
    if (padding(bytes) > 0) ranges_.push_back({kZeros, padding(bytes)});
  }
  // A member partly in its temporary file: its headers and its bytes in
  // memory, then the rest, then its padding.
  bool member(std::size_t header_at, std::size_t header_size, const HeldBytes& bytes) {
    ranges_.push_back({headers_.data() + header_at, header_size});
    bytes.memory_ranges(ranges_);
    const std::size_t pad = padding(bytes);
    FdSink sink(fd_);
    if (!sink.write_ranges(ranges_.data(), ranges_.size())) return fail(errno);
    if (!bytes.each_spilled_piece([&](const char* data, std::size_t n) { return sink.write(data, n); }))
      return fail(errno);
    if (pad > 0 && !sink.write(kZeros, pad)) return fail(errno);
    return true;
  }
  std::vector<char> headers_;
  std::vector<ByteRange> ranges_;
};

}  // namespace

std::unique_ptr<DocumentWriter> open_tar_writer(const std::string& path, TarCompression compression,
                                                WriteFailure& failure) {
  failure = WriteFailure();
  failure.name = path;
  failure.create = true;
  std::string temp;
  const int fd = open_temp_output(path, temp);
  if (fd < 0) {
    failure.error = errno;
    return nullptr;
  }
  failure = WriteFailure();
  if (compression == TarCompression::kNone) {
    try {
      return std::make_unique<PlainTarWriter>(path, temp, fd);
    } catch (const std::bad_alloc&) {
      drop_temp_output(fd, temp);
      failure = {path, ENOMEM, true};
      return nullptr;
    }
  }
  archive* a = archive_write_new();
  int r = a != nullptr ? ARCHIVE_OK : ARCHIVE_FATAL;
  if (r == ARCHIVE_OK) r = archive_write_set_format_pax_restricted(a);
  // Names go in as the bytes they are, as the plain tar writes them
  // (marked so, in a pax header, where they are not ASCII): converted
  // through the locale instead (the C locale: the program never sets one),
  // a name outside ASCII could not be written, and failed the whole output.
  if (r == ARCHIVE_OK) r = archive_write_set_format_option(a, "pax", "hdrcharset", "BINARY");
  if (r == ARCHIVE_OK && compression == TarCompression::kGzip) r = archive_write_add_filter_gzip(a);
  if (r == ARCHIVE_OK && compression == TarCompression::kZstd) r = archive_write_add_filter_zstd(a);
  if (r == ARCHIVE_OK) r = archive_write_set_bytes_per_block(a, kTarWriteBlock);
  if (r == ARCHIVE_OK) r = archive_write_set_bytes_in_last_block(a, 1);
  if (r == ARCHIVE_OK) r = archive_write_open_fd(a, fd);
  const int error = r == ARCHIVE_OK ? 0 : a != nullptr && archive_errno(a) != 0 ? archive_errno(a) : ENOMEM;
  std::unique_ptr<DocumentWriter> writer;
  if (r == ARCHIVE_OK) {
    try {
      writer = std::make_unique<TarWriter>(path, temp, fd, a);
    } catch (const std::bad_alloc&) {
    }
  }
  if (!writer) {
    if (a != nullptr) archive_write_free(a);
    drop_temp_output(fd, temp);
    failure = {path, error != 0 ? error : ENOMEM, true};
  }
  return writer;
}

}  // namespace detag
