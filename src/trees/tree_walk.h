// Finding the HTML files under the paths a user names, each once, and
// keeping any two of them from writing the same output.
#ifndef DETAG_TREE_WALK_H
#define DETAG_TREE_WALK_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "batch_report.h"
#include "convert_file.h"

namespace detag {

// How many directories may be open at once, the walk's own and those the
// inputs found in them hold until they are converted: a walk that has
// reached the bound waits for inputs to be converted before it opens
// another, so a tree of many small directories never runs a process out of
// descriptors. Any thread may let a directory go.
class DirectoryBudget {
 public:
  // `most` at least TreeWalk::kLeastDirectories, which the walk itself
  // may hold; less is taken as that.
  explicit DirectoryBudget(std::size_t most);
  // Waits until one more may be open, and counts it.
  void take();
  void give_back();

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t open_ = 0;
  const std::size_t most_;
};

// An open directory, shared by the walk and the inputs found in it, and
// closed when the last of them lets go: a file is opened relative to its
// directory, so no path longer than the system takes is ever needed.
class Directory {
 public:
  // Owns `fd`; gives its place in `budget` (if any) back when closed.
  Directory(int fd, std::shared_ptr<DirectoryBudget> budget) : fd_(fd), budget_(std::move(budget)) {}
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::shared_ptr<DirectoryBudget> budget_;
};

// One file to convert and where its outputs go.
struct TreeInput {
  // What `name`, `text` and `tag` are relative to; null for a file named as
  // a path, whose names are then relative to the working directory.
  std::shared_ptr<const Directory> dir;
  std::string name;
  std::string text;
  std::string tag;
  // The three as messages show them: as named, or the directory named and
  // the names below it (however long that is).
  std::string path;
  std::string text_path;
  std::string tag_path;
  std::uint64_t size = 0;  // bytes, when the walk saw it
  // The file the walk found under the name, for a file found in a
  // directory (see ConvertFileOptions::listed); unset for one named.
  std::optional<FileId> listed;
};

struct TreeWalkEvents {
  std::function<void(TreeInput&&)> input;
  // `path` would write an output of `other`, which is converted instead.
  std::function<void(const std::string& path, const std::string& other)> clash;
  // `path` cannot be converted or walked, or not all of it; `said` says
  // why (see message_text).
  std::function<void(const std::string& path, const Said& said)> error;
  // Optional: called with a directory's path just before the walk opens
  // it, after the listing it was found in was read, and just after the walk
  // read its own listing, before it looks at the entries (a test's hooks to
  // change the tree in between).
  std::function<void(const std::string& path)> opening;
  std::function<void(const std::string& path)> listed;
  // Optional: the name of each entry of a directory that is neither an
  // HTML name nor a directory, passed over (a counter of what was left
  // alone).
  std::function<void(const std::string& name)> passed_over;
};

class TreeWalk {
 public:
  // Directories below the one being listed that keep their descriptors. A
  // deeper walk lets go of those further up, so a tree of any depth takes at
  // most this many, and two more while it lists one and climbs back.
  static constexpr std::size_t kHeldLevels = 8;
  static constexpr std::size_t kLeastDirectories = kHeldLevels + 2;

  // Without a budget, the directories the inputs hold are bounded only by
  // how many inputs are held at once.
  explicit TreeWalk(TreeWalkEvents events, std::shared_ptr<DirectoryBudget> budget = nullptr)
      : events_(std::move(events)), budget_(std::move(budget)) {}

  // Offers every input under `paths`, each once.
  //
  // A path that is a directory (also one named through a symbolic link) is
  // walked to any depth: in each directory, the entries with HTML names,
  // hidden ones too, that are regular files or symbolic links to them are
  // inputs; other entries are passed over; symbolic links to directories
  // are not followed, and a directory reached again (through overlapping
  // paths, or a mount) is not walked again, so a walk never loops or
  // leaves the tree. Any other path is an input if it has an HTML name,
  // whatever it is (converting it says what is wrong with it, as detag
  // would), and an error if not.
  //
  // One directory entry reached more than once, as a path and in a walk or
  // by two paths, is one input. Among the inputs of one directory, taken in
  // byte order of their names, an input whose outputs include one of an
  // input taken before it is a clash with that one, and only the other is
  // offered. The paths that name files are all looked at before any walk,
  // so neither the order of the paths nor the order of a listing changes
  // which inputs are offered.
  //
  // Every failure to look at a path, open or list a directory, or look at
  // an entry is an error, with the reason; only an entry gone since it was
  // listed is passed over in silence.
  void run(const std::vector<std::string>& paths);

  // An entry of a directory's listing, and what the listing says it is.
  struct Listed {
    std::string name;
    unsigned char type;
  };

 private:
  using Key = std::pair<std::uint64_t, std::uint64_t>;  // a directory's device and inode
  struct Named {
    std::string path;
    std::uint64_t size;
  };
  struct Candidate {
    std::string name;  // within its directory
    TreeInput input;
  };
  struct Subdir {
    std::string name;
    FileId id;
  };
  struct Frame {
    // Held while the directory is near the top of the walk; further up it
    // is let go of and reopened from below on the way back.
    std::shared_ptr<const Directory> dir;
    std::weak_ptr<const Directory> let_go;
    FileId id;
    std::string path;
    std::vector<Subdir> subdirs;
    std::size_t next = 0;
  };

  void walk(const std::string& root, const FileId& id);
  // Opens the directory `name` below `parent_fd` once the budget allows,
  // and sets `id` to what it is; null with errno set when it cannot be
  // opened or looked at.
  std::shared_ptr<const Directory> open_directory(int parent_fd, const char* name, int flags, FileId& id);
  // Opens a directory and offers its inputs: the frame of its walk, or
  // none when it was reached before or cannot be read (reported).
  std::optional<Frame> visit(int parent_fd, const std::string& name, const std::string& path, const FileId& id,
                             bool follow);
  bool regain(Frame& parent, const Frame& child);
  // The listed entries of frame's directory: its subdirectories into the
  // frame, its HTML files into candidates.
  void sort_out(Frame& frame, const std::vector<Listed>& entries, std::vector<Candidate>& candidates);
  void take_named(const Key& key, std::vector<Candidate>& candidates);
  void offer(std::vector<Candidate>& candidates);
  Candidate named_candidate(const std::string& name, const Named& named) const;

  TreeWalkEvents events_;
  std::shared_ptr<DirectoryBudget> budget_;
  // The files named as paths, by their directory and then by their name
  // in it, until that directory is walked or the walks are done.
  std::map<Key, std::map<std::string, Named>> named_;
  std::vector<Key> named_order_;
  std::set<Key> walked_;    // opened, by what the open found
  std::set<Key> unopened_;  // refused, by what the listing or stat saw
};

}  // namespace detag

#endif
