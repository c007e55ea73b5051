/*
 * Turns the text after -o and the list of paths into a BatchPlan, or into the words of a usage
 * error. parse_output settles the target from the argument's spelling and a stat; make_plan then
 * sorts each path with input_kind, refuses pairings of input and output that cannot work, and
 * names one output per archive when the target is a folder. The name functions at the end work on
 * strings alone and place single documents inside an output. No state is kept between calls, so a
 * plan reflects the file system as it was when make_plan ran.
 */
#include "batch_plan.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "html_name.h"
#ifdef DETAG_HAVE_LIBARCHIVE
#include "libarchive_reader.h"
#endif
#ifdef DETAG_HAVE_WARC
#include "warc_entry_reader.h"
#include "warc_output.h"
#endif

namespace detag {

namespace {

// True also when the whole string is the tail, so code that strips a suffix must check for itself
// that something is left.
bool ends_with(const std::string& s, const char* tail) {
  const std::size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Trailing slashes go first, so "a/site//" gives "site". A path that names no folder of its own
// (".", "..", "/") gives an empty string, which tree_output_path takes as no folder to put in
// front.
std::string last_component(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last == "." || last == ".." || last == "/") last.clear();
  return last;
}

#ifndef DETAG_HAVE_LIBARCHIVE
// Without libarchive an archive is still told by its first bytes, so that
// detag-batch can say why it is not read rather than call it no HTML file.
bool looks_like_archive(int fd) {
  unsigned char head[512] = {};
  const ssize_t got = pread(fd, head, sizeof head, 0);
  // A failed read (-1) ends here as well as a very short file. Longer signatures need no length
  // check: the buffer starts zeroed, so bytes past the end of the file cannot match.
  if (got < 4) return false;
  const auto starts = [&](const char* magic, std::size_t n) { return std::memcmp(head, magic, n) == 0; };
  // The tar mark sits at offset 257 and is 5 bytes long, hence the 262 bytes needed before it is
  // compared.
  return starts("PK\3\4", 4) || starts("PK\5\6", 4) || starts("\x1f\x8b", 2) || starts("BZh", 3) ||
         starts(
             "\xfd"
             "7zXZ",
             5) ||
         starts("\x28\xb5\x2f\xfd", 4) || (got >= 262 && std::memcmp(head + 257, "ustar", 5) == 0);
}
#endif

struct Stat {
  bool exists = false;
  struct stat st {};
};

// stat follows symbolic links, so a link is compared as the file it leads to.
Stat stat_of(const std::string& path) {
  Stat s;
  s.exists = stat(path.c_str(), &s.st) == 0;
  return s;
}

// Device and inode together identify a file however its path is spelled. A path that does not
// exist equals nothing, so an output still to be created passes.
bool same(const Stat& a, const Stat& b) {
  return a.exists && b.exists && a.st.st_dev == b.st.st_dev && a.st.st_ino == b.st.st_ino;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Only a build that reads WARCs plans an output for one.
std::string warc_name(const std::string& path) {
#ifdef DETAG_HAVE_WARC
  return warc_output_name(path);
#else
  return path;
#endif
}

}  // namespace

// An input of kind kArchiveNotBuilt counts as an archive here too.
bool BatchPlan::archives() const {
  for (const PlannedInput& in : inputs)
    if (in.kind != InputKind::kTree) return true;
  return false;
}

bool warc_support() {
#ifdef DETAG_HAVE_WARC
  return true;
#else
  return false;
#endif
}

bool archive_support() {
#ifdef DETAG_HAVE_LIBARCHIVE
  return true;
#else
  return false;
#endif
}

// The target is reset first, so nothing of an earlier parse remains. On failure it holds the
// argument as its path and the kind kBeside.
bool parse_output(const std::string& arg, OutputTarget& target, std::string& why) {
  target = OutputTarget();
  target.path = arg;
  struct stat st {};
  if (arg.empty()) {
    why = "-o needs an output";
    return false;
  }
  // Tested before the suffixes, so an existing directory called "out.tar" is a folder output. With
  // a trailing slash the folder need not exist yet.
  if (arg.back() == '/' || (stat(arg.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    target.kind = OutputKind::kFolder;
  } else if (ends_with(arg, ".tar")) {
    target.kind = OutputKind::kTar;
  } else if (ends_with(arg, ".tar.gz")) {
    target.kind = OutputKind::kTar;
    target.compression = TarCompression::kGzip;
  } else if (ends_with(arg, ".tar.zst")) {
    target.kind = OutputKind::kTar;
    target.compression = TarCompression::kZstd;
  } else if (ends_with(arg, ".warc")) {
    target.kind = OutputKind::kWarc;
  } else if (ends_with(arg, ".warc.gz")) {
    target.kind = OutputKind::kWarc;
    target.compression = TarCompression::kGzip;
  } else {
    why = "-o takes a folder (DIR/) or a FILE.tar, .tar.gz, .tar.zst, .warc or .warc.gz, not " + quoted(arg);
    return false;
  }
  return true;
}

InputKind input_kind(const std::string& path) {
  std::string stem;
  // An HTML name decides by itself: such a file is never opened here, whatever its content.
  if (html_stem(path, stem)) return InputKind::kTree;
  struct stat st {};
  // Missing paths, directories, devices and empty files all stay with the tree walk. Only a
  // regular file with content is opened.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return InputKind::kTree;
  // O_NONBLOCK keeps open from waiting for a writer if the path has become a FIFO since the stat.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return InputKind::kTree;  // the walk says why it cannot be read
  InputKind kind = InputKind::kTree;
  // A WARC file is told by its first bytes ("WARC/1.", plain or inflated),
  // before libarchive looks: a gzip WARC is a gzip file to it too.
#ifdef DETAG_HAVE_WARC
  if (is_warc(fd)) kind = InputKind::kWarc;
#endif
#ifdef DETAG_HAVE_LIBARCHIVE
  // A tar cut short in its first header is one too, too short for
  // libarchive to tell: its reading then says it is damaged. (A whole
  // header libarchive does not take is no tar's.)
  const bool cut_tar = st.st_size < 512 && starts_as_ustar(fd);
  // The test for kTree keeps a WARC verdict already reached from being overwritten.
  if (kind == InputKind::kTree && (is_tar_or_zip(fd) || cut_tar)) kind = InputKind::kTarOrZip;
#else
  if (kind == InputKind::kTree && looks_like_archive(fd)) kind = InputKind::kArchiveNotBuilt;
#endif
  close(fd);
  return kind;
}

namespace {

const char* const kCompressed[] = {".gz", ".bz2", ".xz", ".zst", ".lz4", ".lzma", ".Z"};
const char* const kWhole[] = {".tgz", ".tbz", ".tbz2", ".txz", ".tzst", ".zip"};

}  // namespace

// A compression suffix counts only on top of ".tar": "site.tar.xz" is an archive's name,
// "notes.xz" is not.
bool archive_name(const std::string& name) {
  for (const char* s : kWhole)
    if (ends_with(name, s)) return true;
  if (ends_with(name, ".tar") || ends_with(name, ".warc") || ends_with(name, ".warc.gz")) return true;
  for (const char* s : kCompressed)
    if (ends_with(name, s) && ends_with(name.substr(0, name.size() - std::strlen(s)), ".tar")) return true;
  return false;
}

// The size tests keep a name from being stripped to nothing: ".zip" becomes ".zip.tar".
std::string archive_output_name(const std::string& path) {
  std::string name = last_component(path);
  bool whole = false;
  for (const char* s : kWhole) {
    if (ends_with(name, s) && name.size() > std::strlen(s)) {
      name.resize(name.size() - std::strlen(s));
      whole = true;
      break;
    }
  }
  // Two steps for a compressed tar: "site.tar.gz" loses ".gz", then ".tar". After a one-piece
  // suffix neither runs, so "a.tar.zip" gives "a.tar.tar".
  if (!whole) {
    for (const char* s : kCompressed) {
      if (ends_with(name, s) && name.size() > std::strlen(s)) {
        name.resize(name.size() - std::strlen(s));
        break;
      }
    }
    if (ends_with(name, ".tar") && name.size() > 4) name.resize(name.size() - 4);
  }
  return name + ".tar";
}

std::string folder_output_name(const std::string& path, InputKind kind) {
  return kind == InputKind::kWarc ? warc_name(path) : archive_output_name(path);
}

// The plan is filled before the checks, so after an error it holds inputs but must not be run.
std::string make_plan(const std::vector<std::string>& paths, const OutputTarget& target, BatchPlan& plan) {
  plan = BatchPlan();
  plan.output = target;
  for (const std::string& path : paths) plan.inputs.push_back({path, input_kind(path), ""});
  for (const PlannedInput& in : plan.inputs) {
    if (in.kind == InputKind::kArchiveNotBuilt)
      return quoted(in.path) + " is an archive, and this detag-batch was built without archive support";
  }
  if (target.kind == OutputKind::kBeside) {
    for (const PlannedInput& in : plan.inputs) {
      if (in.kind == InputKind::kWarc)
        return quoted(in.path) + " is a WARC file: its outputs need -o DIR/ or -o FILE.warc.gz";
      if (in.kind != InputKind::kTree)
        return quoted(in.path) + " is an archive: its outputs need -o DIR/ or -o FILE.tar";
    }
    return "";
  }
  if (target.kind == OutputKind::kWarc && !warc_support())
    return "this detag-batch was built without WARC support: no WARC output";
  for (const PlannedInput& in : plan.inputs) {
    if (in.kind == InputKind::kWarc && target.kind == OutputKind::kTar)
      return quoted(in.path) +
             " is a WARC file, whose records have no names: its outputs need -o DIR/ or a .warc output";
  }
  if (target.kind == OutputKind::kTar && !archive_support())
    return "this detag-batch was built without archive support: no tar output";
  // Kept in the order of plan.inputs, since leads_to_input uses one index for both.
  std::vector<Stat> input_stats;
  for (const PlannedInput& in : plan.inputs) input_stats.push_back(stat_of(in.path));
  const auto leads_to_input = [&](const std::string& output) -> std::string {
    const Stat out = stat_of(output);
    for (std::size_t i = 0; i < plan.inputs.size(); ++i)
      if (same(out, input_stats[i])) return plan.inputs[i].path;
    return "";
  };
  // A single output needs just this check: writing over an input would destroy what is still to be
  // read.
  if (target.kind == OutputKind::kTar || target.kind == OutputKind::kWarc) {
    const std::string input = leads_to_input(target.path);
    if (!input.empty()) return "the output " + quoted(target.path) + " is the input " + quoted(input);
    return "";
  }
  // Each archive into its own tar in the folder.
  const std::string folder = target.path.back() == '/' ? target.path : target.path + "/";
  for (std::size_t i = 0; i < plan.inputs.size(); ++i) {
    PlannedInput& in = plan.inputs[i];
    if (in.kind == InputKind::kTree) continue;
    in.output = folder + folder_output_name(in.path, in.kind);
    // "a/site.zip" and "b/site.tar.gz" both give "site.tar" and are refused, as is one archive
    // listed twice. Trees have an empty output and so never clash.
    for (std::size_t j = 0; j < i; ++j) {
      if (plan.inputs[j].output == in.output)
        return quoted(plan.inputs[j].path) + " and " + quoted(in.path) + " would both be written to " +
               quoted(in.output);
    }
    // Compared with all inputs, this one included: "d/site.tar" with -o d/ would replace itself.
    const std::string input = leads_to_input(in.output);
    if (!input.empty())
      return "the output " + quoted(in.output) + " of " + quoted(in.path) + " is the input " + quoted(input);
  }
  return "";
}

// "./a//b/" gives "a/b". On false, `path` may hold the parts gathered so far and must not be used.
bool member_output_path(const std::string& name, std::string& path) {
  path.clear();
  if (name.empty() || name.front() == '/') return false;
  std::size_t at = 0;
  while (at <= name.size()) {
    std::size_t end = name.find('/', at);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    // Refused even where the name would stay inside, as in "a/../b". Only a whole part counts, so
    // "..a" is an ordinary name.
    if (part == "..") return false;
    if (!path.empty()) path += '/';
    path += part;
  }
  return !path.empty();
}

std::string tree_output_path(const std::string& root, bool root_is_file, const std::string& shown) {
  // "docs/site/index.html" gives "site/index.html", while "./index.html" gives just "index.html".
  if (root_is_file) {
    const std::size_t slash = shown.rfind('/');
    if (slash == std::string::npos) return shown;
    const std::string folder = last_component(shown.substr(0, slash));
    const std::string base = shown.substr(slash + 1);
    return folder.empty() ? base : folder + "/" + base;
  }
  // Cut by length without comparing, so `shown` must begin with `root` exactly as given. Root
  // "docs/site" and shown "docs/site/a/x.html" leave "a/x.html", and the result is
  // "site/a/x.html".
  std::string rel = shown.size() > root.size() ? shown.substr(root.size()) : std::string();
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  const std::string last = last_component(root);
  return last.empty() ? rel : last + "/" + rel;
}

}  // namespace detag
