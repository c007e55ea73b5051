#include "tree_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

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

struct CloseDir {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

void TreeWalk::add(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    walk_directory(path);
    return;
  }
  std::string stem;
  if (!html_stem(path, stem)) {
    events_.error(path, "Not a valid HTML file.");
    return;
  }
  // Whatever it is, converting it says what is wrong with it.
  offer(path, stem, stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0);
}

void TreeWalk::walk_directory(const std::string& path) {
  std::vector<std::string> names;
  {
    std::unique_ptr<DIR, CloseDir> dir(opendir(path.c_str()));
    if (!dir) {
      events_.error(path, std::string("cannot read this directory (") + std::strerror(errno) + ")");
      return;
    }
    while (const dirent* e = readdir(dir.get())) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      names.emplace_back(e->d_name);
    }
  }  // closed before going deeper: a deep tree must not use up descriptors
  // Byte order decides which of two inputs with the same outputs is the one
  // converted; std::string compares its bytes as unsigned.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string full = join(path, name);
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) continue;  // gone since it was listed
    if (S_ISDIR(st.st_mode)) {
      walk_directory(full);
      continue;
    }
    std::string stem;
    if (!html_stem(full, stem)) continue;
    // A link to a file is taken as the file; a link to a directory, or a
    // dangling one, is passed over.
    if (S_ISLNK(st.st_mode) && stat(full.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;  // a FIFO would stall a worker; devices are no documents
    offer(full, stem, static_cast<std::uint64_t>(st.st_size));
  }
}

bool TreeWalk::directory_key(const std::string& path, std::string& key) {
  // A walk offers a directory's files one after another: one stat serves.
  std::string dir = directory_of(path);
  if (dir == last_dir_ && !last_key_.empty()) {
    key = last_key_;
    return true;
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return false;
  key = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/";
  last_dir_ = std::move(dir);
  last_key_ = key;
  return true;
}

void TreeWalk::offer(const std::string& path, const std::string& stem, std::uint64_t size) {
  TreeInput input;
  input.path = path;
  input.text = text_name(stem);
  input.tag = tag_name(stem);
  input.size = size;
  std::string dir;
  if (directory_key(path, dir)) {
    // page.htm and page.html share both outputs; a.htm and a_tag.htm share
    // a_tag.txt.
    const std::string text_key = dir + base_of(input.text);
    const std::string tag_key = dir + base_of(input.tag);
    for (const std::string* key : {&text_key, &tag_key}) {
      const auto owner = claimed_.find(*key);
      if (owner != claimed_.end()) {
        events_.clash(path, owner->second);
        return;
      }
    }
    claimed_.emplace(text_key, path);
    claimed_.emplace(tag_key, path);
  }
  // Without its directory the file cannot be converted either; the
  // conversion will say so.
  events_.input(std::move(input));
}

}  // namespace detag
