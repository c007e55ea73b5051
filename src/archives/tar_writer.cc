#include "tar_writer.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace detag {

namespace {

// libarchive gathers this much before each write: one system call moves
// many small documents.
constexpr int kTarWriteBlock = 1 << 20;

class TarWriter : public DocumentWriter {
 public:
  TarWriter(std::string path, std::string temp, int fd, archive* a)
      : path_(std::move(path)), temp_(std::move(temp)), fd_(fd), a_(a), entry_(archive_entry_new()) {
    mtime_ = std::time(nullptr);
    const mode_t mask = umask(0);
    umask(mask);
    mode_ = 0666 & ~mask;
  }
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
    done_ = true;
    const int r = archive_write_close(a_);
    const int error = archive_errno(a_);
    archive_write_free(a_);
    a_ = nullptr;
    if (r != ARCHIVE_OK) return fail_and_remove(error != 0 ? error : EIO);
    if (close(fd_) != 0) {
      fd_ = -1;
      return fail_and_remove(errno);
    }
    fd_ = -1;
    if (rename(temp_.c_str(), path_.c_str()) != 0) return fail_and_remove(errno);
    return true;
  }

  void abandon() override {
    done_ = true;
    if (a_ != nullptr) {
      // Nothing more is written: the file is removed whatever libarchive
      // would still flush.
      archive_write_fail(a_);
      archive_write_free(a_);
      a_ = nullptr;
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    unlink(temp_.c_str());
  }

  bool failed() const override { return failure_.error != 0; }
  const WriteFailure& failure() const override { return failure_; }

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
  bool fail(int error) {
    failure_.name = path_;
    failure_.error = error != 0 ? error : EIO;
    return false;
  }
  bool fail_and_remove(int error) {
    fail(error);
    unlink(temp_.c_str());
    return false;
  }

  std::string path_;
  std::string temp_;
  int fd_;
  archive* a_;
  archive_entry* entry_;
  std::time_t mtime_;
  mode_t mode_;
  bool done_ = false;
  WriteFailure failure_;
};

}  // namespace

std::unique_ptr<DocumentWriter> open_tar_writer(const std::string& path, TarCompression compression,
                                                WriteFailure& failure) {
  failure = WriteFailure();
  failure.name = path;
  failure.create = true;
  // The temporary name is in the same folder, so the rename cannot cross
  // file systems, and hidden, so a listing taken meanwhile passes it by.
  const std::size_t slash = path.rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  std::string temp = path.substr(0, base) + "." + path.substr(base) + ".XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    failure.error = errno;
    return nullptr;
  }
  temp = name.data();
  // mkstemp makes it 0600; the finished file is as any other the user
  // makes.
  const mode_t mask = umask(0);
  umask(mask);
  if (fchmod(fd, 0666 & ~mask) != 0) {
    failure.error = errno;
    close(fd);
    unlink(temp.c_str());
    return nullptr;
  }
  archive* a = archive_write_new();
  int r = a != nullptr ? ARCHIVE_OK : ARCHIVE_FATAL;
  if (r == ARCHIVE_OK) r = archive_write_set_format_pax_restricted(a);
  if (r == ARCHIVE_OK && compression == TarCompression::kGzip) r = archive_write_add_filter_gzip(a);
  if (r == ARCHIVE_OK && compression == TarCompression::kZstd) r = archive_write_add_filter_zstd(a);
  if (r == ARCHIVE_OK) r = archive_write_set_bytes_per_block(a, kTarWriteBlock);
  if (r == ARCHIVE_OK) r = archive_write_set_bytes_in_last_block(a, 1);
  if (r == ARCHIVE_OK) r = archive_write_open_fd(a, fd);
  if (r != ARCHIVE_OK) {
    failure.error = a != nullptr && archive_errno(a) != 0 ? archive_errno(a) : ENOMEM;
    if (a != nullptr) archive_write_free(a);
    close(fd);
    unlink(temp.c_str());
    return nullptr;
  }
  failure = WriteFailure();
  return std::make_unique<TarWriter>(path, temp, fd, a);
}

}  // namespace detag
