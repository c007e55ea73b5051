#include "tree_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <unordered_map>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "html_name.h"

namespace detag {

namespace {

std::string base_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

FileId id_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

struct CloseDir {
  void operator()(DIR* d) const { closedir(d); }
};

// Lists the directory open as `fd` into `entries` in byte order of their
// names, "." and ".." left out: 0, or the errno of the failure. A part of a
// listing is no listing: which of two inputs wins could hang on the part
// missing.
int list_sorted(int fd, std::vector<TreeWalk::Listed>& entries) {
  // The listing gets a descriptor of its own, closed with it: the
  // directory's stays open for the inputs found in it.
  const int list_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (list_fd < 0) return errno;
  std::unique_ptr<DIR, CloseDir> listing(fdopendir(list_fd));
  if (!listing) {
    const int error = errno;
    close(list_fd);
    return error;
  }
  for (;;) {
    errno = 0;
    const dirent* e = readdir(listing.get());
    if (e == nullptr) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    entries.push_back({e->d_name, e->d_type});
  }
  if (errno != 0) return errno;
  // std::string compares its bytes as unsigned.
  std::sort(entries.begin(), entries.end(),
            [](const TreeWalk::Listed& a, const TreeWalk::Listed& b) { return a.name < b.name; });
  return 0;
}

}  // namespace

DirectoryBudget::DirectoryBudget(std::size_t most) : most_(std::max(most, TreeWalk::kLeastDirectories)) {}

void DirectoryBudget::take() {
  std::unique_lock<std::mutex> lock(mutex_);
  freed_.wait(lock, [&] { return open_ < most_; });
  ++open_;
}

void DirectoryBudget::give_back() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --open_;
  }
  freed_.notify_one();
}

Directory::~Directory() {
  close(fd_);
  if (budget_) budget_->give_back();
}

std::shared_ptr<const Directory> TreeWalk::open_directory(int parent_fd, const char* name, int flags, FileId& id) {
  if (budget_) budget_->take();
  const int fd = openat(parent_fd, name, flags);
  if (fd < 0) {
    const int error = errno;
    if (budget_) budget_->give_back();
    errno = error;
    return nullptr;
  }
  auto dir = std::make_shared<const Directory>(fd, budget_);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int error = errno;
    dir.reset();
    errno = error;
    return nullptr;
  }
  id = id_of(st);
  return dir;
}

void TreeWalk::run(const std::vector<std::string>& paths) {
  std::vector<std::pair<std::string, FileId>> roots;
  for (const std::string& path : paths) {
    struct stat st;
    const bool found = stat(path.c_str(), &st) == 0;
    if (found && S_ISDIR(st.st_mode)) {
      roots.emplace_back(path, id_of(st));
      continue;
    }
    const int stat_error = found ? 0 : errno;
    std::string stem;
    if (!html_stem(path, stem)) {
      // A path that is not there is no folder either: say so.
      events_.error(path, Said{Message::kNotHtml, "", found ? 0 : stat_error});
      continue;
    }
    struct stat dir;
    if (!found || stat(directory_of(path).c_str(), &dir) != 0) {
      // Whatever is wrong with it, converting it says so.
      std::vector<Candidate> alone;
      alone.push_back(named_candidate(base_of(path), Named{path, 0}));
      offer(alone);
      continue;
    }
    const Key key{id_of(dir).dev, id_of(dir).ino};
    auto& names = named_[key];
    if (names.empty()) named_order_.push_back(key);
    names.emplace(base_of(path), Named{path, static_cast<std::uint64_t>(st.st_size)});
  }
  for (const auto& [path, id] : roots) walk(path, id);
  // The files named in directories that no walk reached.
  for (const Key& key : named_order_) {
    std::vector<Candidate> candidates;
    take_named(key, candidates);
    offer(candidates);
  }
}

void TreeWalk::walk(const std::string& root, const FileId& id) {
  std::vector<Frame> stack;
  if (std::optional<Frame> top = visit(AT_FDCWD, root, root, id, true)) stack.push_back(std::move(*top));
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.subdirs.size()) {
      const Frame done = std::move(top);
      stack.pop_back();
      if (!stack.empty() && !stack.back().dir && !regain(stack.back(), done)) {
        stack.back().next = stack.back().subdirs.size();
      }
      continue;
    }
    const Subdir& sub = top.subdirs[top.next++];
    std::optional<Frame> child = visit(top.dir->fd(), sub.name, join(top.path, sub.name), sub.id, false);
    if (!child) continue;
    stack.push_back(std::move(*child));
    if (stack.size() > kHeldLevels) {
      Frame& far = stack[stack.size() - 1 - kHeldLevels];
      if (far.dir) {
        far.let_go = far.dir;
        far.dir.reset();
      }
    }
  }
}

bool TreeWalk::regain(Frame& parent, const Frame& child) {
  // Inputs waiting for a worker may still hold it open.
  parent.dir = parent.let_go.lock();
  if (parent.dir) return true;
  if (!child.dir) {
    // The one below could not be walked back into either.
    events_.error(parent.path, Said{Message::kMovedWhileWalked, "", 0});
    return false;
  }
  FileId id;
  auto dir = open_directory(child.dir->fd(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC, id);
  if (!dir) {
    events_.error(parent.path, Said{Message::kCannotReadRest, "", errno});
    return false;
  }
  if (!(id == parent.id)) {
    // The folder below was moved out of it while it was walked.
    events_.error(parent.path, Said{Message::kMovedWhileWalked, "", 0});
    return false;
  }
  parent.dir = std::move(dir);
  return true;
}

std::optional<TreeWalk::Frame> TreeWalk::visit(int parent_fd, const std::string& name, const std::string& path,
                                               const FileId& id, bool follow) {
  // One that could not be opened is said once, however often it is reached.
  if (unopened_.count(Key{id.dev, id.ino}) != 0) return std::nullopt;
  if (events_.opening) events_.opening(path);
  // Whether it was walked before is known once it is open: the name may
  // lead to another directory than the listing saw by now (two swapped, or
  // one renamed over another), and that one is walked, under this name.
  Frame frame;
  frame.dir =
      open_directory(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW), frame.id);
  if (!frame.dir) {
    if (errno != ENOENT) {
      events_.error(path, Said{Message::kCannotReadDirectory, "", errno});
      unopened_.insert(Key{id.dev, id.ino});
    }
    return std::nullopt;
  }
  const int fd = frame.dir->fd();
  frame.path = path;
  const Key key{frame.id.dev, frame.id.ino};
  if (!walked_.insert(key).second) return std::nullopt;  // reached before: walked once

  std::vector<Listed> entries;
  const int error = list_sorted(fd, entries);
  if (error != 0) {
    events_.error(path, Said{Message::kCannotReadDirectory, "", error});
    return std::nullopt;
  }
  if (events_.listed) events_.listed(path);
  std::vector<Candidate> candidates;
  sort_out(frame, entries, candidates);
  take_named(key, candidates);
  offer(candidates);
  return frame;
}

void TreeWalk::sort_out(Frame& frame, const std::vector<Listed>& entries, std::vector<Candidate>& candidates) {
  const int fd = frame.dir->fd();
  const std::string& path = frame.path;
  for (const Listed& entry : entries) {
    std::string stem;
    const bool html = html_stem(entry.name, stem);
    // Only a directory or an HTML name can matter; the listing often says
    // which an entry is not.
    if (!html && entry.type != DT_DIR && entry.type != DT_UNKNOWN) {
      if (events_.passed_over) events_.passed_over(entry.name);
      continue;
    }
    const std::string entry_path = join(path, entry.name);
    struct stat est;
    if (fstatat(fd, entry.name.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since it was listed
      if (errno == EACCES) {
        // Listed but not entered (read permission, no search permission):
        // every entry would fail alike.
        events_.error(path, Said{Message::kCannotEnterDirectory, "", errno});
        candidates.clear();
        frame.subdirs.clear();
        break;
      }
      events_.error(entry_path, Said{Message::kCannotLookAtEntry, "", errno});
      continue;
    }
    if (S_ISDIR(est.st_mode)) {
      frame.subdirs.push_back({entry.name, id_of(est)});
      continue;
    }
    if (!html) {
      if (events_.passed_over) events_.passed_over(entry.name);
      continue;
    }
    // A link to a file is taken as the file; a link to a directory is
    // passed over, and so is one that leads nowhere.
    if (S_ISLNK(est.st_mode) && fstatat(fd, entry.name.c_str(), &est, 0) != 0) {
      if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP)
        events_.error(entry_path, Said{Message::kCannotLookAtEntry, "", errno});
      continue;
    }
    if (!S_ISREG(est.st_mode)) continue;  // a FIFO would stall a worker; devices are no documents
    Candidate c;
    c.name = entry.name;
    c.input.dir = frame.dir;
    c.input.name = entry.name;
    c.input.text = text_name(stem);
    c.input.tag = tag_name(stem);
    c.input.path = entry_path;
    c.input.text_path = join(path, c.input.text);
    c.input.tag_path = join(path, c.input.tag);
    c.input.size = static_cast<std::uint64_t>(est.st_size);
    c.input.listed = id_of(est);
    candidates.push_back(std::move(c));
  }
}

TreeWalk::Candidate TreeWalk::named_candidate(const std::string& name, const Named& named) const {
  Candidate c;
  c.name = name;
  std::string stem;
  html_stem(named.path, stem);
  c.input.name = named.path;
  c.input.text = text_name(stem);
  c.input.tag = tag_name(stem);
  c.input.path = named.path;
  c.input.text_path = c.input.text;
  c.input.tag_path = c.input.tag;
  c.input.size = named.size;
  return c;
}

void TreeWalk::take_named(const Key& key, std::vector<Candidate>& candidates) {
  const auto found = named_.find(key);
  if (found == named_.end()) return;
  // `candidates` is in byte order of names: a named file found in the
  // listing keeps the listing's check, and is shown as it was named.
  const std::size_t listed = candidates.size();
  for (const auto& [name, named] : found->second) {
    const auto at = std::lower_bound(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(listed), name,
                                     [](const Candidate& c, const std::string& n) { return c.name < n; });
    if (at != candidates.begin() + static_cast<std::ptrdiff_t>(listed) && at->name == name) {
      std::string stem;
      html_stem(named.path, stem);
      at->input.path = named.path;
      at->input.text_path = text_name(stem);
      at->input.tag_path = tag_name(stem);
    } else {
      // Not a regular file in the listing (a FIFO, say, or made since):
      // named, it is converted whatever it is.
      candidates.push_back(named_candidate(name, named));
    }
  }
  named_.erase(found);
}

void TreeWalk::offer(std::vector<Candidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.name < b.name; });
  // Each output of the inputs taken so far, by its name in the directory,
  // with the input that writes it: page.htm and page.html share both
  // outputs, a.htm and a_tag.htm share a_tag.txt.
  std::unordered_map<std::string, std::string> taken;
  for (Candidate& c : candidates) {
    std::string stem;
    html_stem(c.name, stem);
    const std::string outputs[] = {text_name(stem), tag_name(stem)};
    const auto owner = std::find_if(std::begin(outputs), std::end(outputs),
                                    [&](const std::string& output) { return taken.count(output) != 0; });
    if (owner != std::end(outputs)) {
      events_.clash(c.input.path, taken[*owner]);
      continue;
    }
    for (const std::string& output : outputs) taken.emplace(output, c.input.path);
    events_.input(std::move(c.input));
  }
}

}  // namespace detag
