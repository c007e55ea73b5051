// Finding the HTML files under the paths a user names, in a fixed order,
// and keeping any two of them from writing the same output.
#ifndef DETAG_TREE_WALK_H
#define DETAG_TREE_WALK_H

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

namespace detag {

// One file to convert and where its outputs go.
struct TreeInput {
  std::string path;  // as named, or the directory named and the names below it
  std::string text;
  std::string tag;
  std::uint64_t size = 0;  // bytes, when the walk saw it
};

struct TreeWalkEvents {
  std::function<void(TreeInput&&)> input;
  // `path` would write an output that `other`, found before it, writes.
  std::function<void(const std::string& path, const std::string& other)> clash;
  // `path` cannot be converted or walked; `message` says why.
  std::function<void(const std::string& path, const std::string& message)> error;
};

class TreeWalk {
 public:
  explicit TreeWalk(TreeWalkEvents events) : events_(std::move(events)) {}

  // A file is an input if its name is an HTML name, and an error if not. A
  // directory (also one named through a symbolic link) is walked to any
  // depth, each directory's entries in byte order of their names: files
  // with HTML names, hidden ones too, and symbolic links to them are
  // inputs; other files are passed over; symbolic links to directories
  // are not followed, so a walk never loops or leaves the tree.
  void add(const std::string& path);

 private:
  void walk_directory(const std::string& path);
  void offer(const std::string& path, const std::string& stem, std::uint64_t size);
  bool directory_key(const std::string& path, std::string& key);

  TreeWalkEvents events_;
  // Every output claimed so far, by its directory's device and inode and
  // its own name, with the input that claimed it: the same file reached
  // by two paths has one key.
  std::unordered_map<std::string, std::string> claimed_;
  std::string last_dir_;
  std::string last_key_;
};

}  // namespace detag

#endif
