/*
 * Writes each document's text and tag bytes to two files below one root folder.
 * open_folder_writer() makes and opens that root, then hands its descriptor to a FolderWriter,
 * which owns it from then on. For each output, write() goes through file(), which asks folder_of()
 * for the parent's descriptor and copies the held bytes into the file piece by piece. The
 * descriptor and name of the last parent carry over between calls, and failure_ tells about the
 * latest write() alone.
 */
#include "folder_writer.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "eintr.h"
#include "fd_io.h"

namespace detag {

namespace {

// Builds paths for failure messages only: "out/" and "a.txt" give "out/a.txt", with no second
// slash.
std::string joined(const std::string& folder, const std::string& name) {
  return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

class FolderWriter : public DocumentWriter {
 public:
  FolderWriter(std::string folder, int fd) : folder_(std::move(folder)), root_(fd) {}
  ~FolderWriter() override {
    if (held_ >= 0) close(held_);
    close(root_);
  }

  bool write(const OutputDocument& doc) override {
    failure_ = WriteFailure();
    const bool text = file(doc.text_name, *doc.text);
    const WriteFailure first = failure_;
    // Tried even when the text failed; file() may then overwrite failure_, hence the copy.
    const bool tag = file(doc.tag_name, *doc.tag);
    if (!text) failure_ = first;  // the first failure is the one said
    return text && tag;
  }
  // Every file is whole once it is closed: nothing is left to put in place.
  bool commit() override { return true; }
  void abandon() override {}
  bool failed() const override { return false; }
  const WriteFailure& failure() const override { return failure_; }

 private:
  // The folder holding `name` (its part before the last '/'), made as
  // needed; the last one is kept open, as documents of one folder come
  // together.
  int folder_of(const std::string& name, std::string& base) {
    // "a/b/c.txt" splits into parent "a/b" and base "c.txt"; a bare "c.txt" goes straight to the
    // root.
    const std::size_t slash = name.rfind('/');
    base = slash == std::string::npos ? name : name.substr(slash + 1);
    const std::string parent = slash == std::string::npos ? "" : name.substr(0, slash);
    if (parent.empty()) return root_;
    if (held_ >= 0 && parent == held_name_) return held_;
    if (held_ >= 0) close(held_);
    // Cleared before the walk, so a failure partway leaves no closed descriptor to be reused or
    // closed again.
    held_ = -1;
    int fd = root_;
    std::size_t at = 0;
    while (at < parent.size()) {
      std::size_t end = parent.find('/', at);
      if (end == std::string::npos) end = parent.size();
      const std::string part = parent.substr(at, end - at);
      at = end + 1;
      if (part.empty()) continue;
      // EEXIST also comes back for a plain file or a link of that name; the openat() below then
      // refuses it.
      if (mkdirat(fd, part.c_str(), 0777) != 0 && errno != EEXIST) return give_up(fd, parent);
      const int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return give_up(fd, parent);
      if (fd != root_) close(fd);
      fd = next;
    }
    held_ = fd;
    held_name_ = parent;
    return fd;
  }
  int give_up(int fd, const std::string& parent) {
    // Kept first, as close() may change errno.
    const int e = errno;
    if (fd != root_) close(fd);
    failure_.name = joined(folder_, parent);
    failure_.error = e;
    failure_.create = true;
    return -1;
  }

  bool file(const std::string& name, const HeldBytes& bytes) {
    std::string base;
    const int dir = folder_of(name, base);
    if (dir < 0) return false;
    const int fd = openat(dir, base.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail(name, errno, true);
    if (bytes.failed()) {
      close(fd);
      return fail(name, bytes.error(), false);
    }
    const bool ok = bytes.each_piece([&](const char* data, std::size_t n) { return FdSink(fd).write(data, n); });
    // The write's errno, saved before close() can replace it; an error from close() counts only
    // when the write went well.
    const int e = errno;
    if (close(fd) != 0 && ok) return fail(name, errno, false);
    return ok ? true : fail(name, e, false);
  }
  bool fail(const std::string& name, int error, bool create) {
    failure_.name = joined(folder_, name);
    failure_.error = error != 0 ? error : EIO;
    failure_.create = create;
    return false;
  }

  std::string folder_;
  int root_;
  int held_ = -1;
  std::string held_name_;
  WriteFailure failure_;
};

}  // namespace

std::unique_ptr<DocumentWriter> open_folder_writer(const std::string& folder, WriteFailure& failure) {
  failure = WriteFailure();
  if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
    failure = {folder, errno, true};
    return nullptr;
  }
  // Without O_NOFOLLOW, unlike the folders below it: the root itself may be a symbolic link.
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    failure = {folder, errno, true};
    return nullptr;
  }
  return std::make_unique<FolderWriter>(folder, fd);
}

}  // namespace detag
