// What detag-batch is asked to do once it is given -o or an archive: where
// the outputs go, what each PATH is, and the checks made before anything
// is read (a usage error says what is wrong).
#ifndef DETAG_BATCH_PLAN_H
#define DETAG_BATCH_PLAN_H

#include <string>
#include <vector>

#include "tar_writer.h"

namespace detag {

enum class OutputKind {
  kBeside,  // no -o: each output next to its input, as always
  kFolder,  // -o DIR/
  kTar,     // -o FILE.tar, .tar.gz or .tar.zst
  kWarc,    // -o FILE.warc or .warc.gz
};

struct OutputTarget {
  OutputKind kind = OutputKind::kBeside;
  std::string path;
  // A tar's; for a WARC, kGzip is each record its own gzip member.
  TarCompression compression = TarCompression::kNone;
};

enum class InputKind {
  kTree,             // a folder or a file, walked and converted as always
  kTarOrZip,         // read through libarchive
  kWarc,             // a WARC file
  kArchiveNotBuilt,  // an archive, in a build without archive support
};

struct PlannedInput {
  std::string path;
  InputKind kind = InputKind::kTree;
  // For an archive into -o DIR/: the archive written there.
  std::string output;
};

struct BatchPlan {
  OutputTarget output;
  std::vector<PlannedInput> inputs;
  bool archives() const;
};

// -o's argument; false with `why` for one that names no output kind.
bool parse_output(const std::string& arg, OutputTarget& target, std::string& why);

// Whether this build reads and writes archives: tars and zips; WARCs.
bool archive_support();
bool warc_support();

// What `path` is: an archive by its content when its name has none of the
// HTML extensions and it is a regular file, else a tree.
InputKind input_kind(const std::string& path);

// Whether a name ends as an archive's does (.tar, .tar.gz, .tgz, .zip,
// .warc.gz and the like): how the archives met in a walked tree are told and counted,
// without reading them.
bool archive_name(const std::string& name);

// The archive's name without its folder and its archive suffixes, ".tar"
// after it: "site.tar.gz" and "site.zip" give "site.tar".
std::string archive_output_name(const std::string& path);

// The name without a folder of what an archive of `kind` writes into a
// folder: a WARC's NAME.warc.gz, any other's archive_output_name.
std::string folder_output_name(const std::string& path, InputKind kind);

// Fills `plan` for `paths` and `target`; a usage error's words when what is
// asked cannot be done (nothing has been read or written then), else "".
std::string make_plan(const std::vector<std::string>& paths, const OutputTarget& target, BatchPlan& plan);

// Where an output named by an archive member goes in the output: the name
// with "." parts and repeated slashes dropped; false for one that would
// leave it (an absolute name, a ".." part) or names nothing.
bool member_output_path(const std::string& name, std::string& path);

// Where a tree's input goes in the output: `shown` (the input's output path
// as messages show it, the tree's PATH then the names below it) under the
// last component of `root`, the PATH given. A file named as a PATH keeps
// the last folder of its path, if it has one.
std::string tree_output_path(const std::string& root, bool root_is_file, const std::string& shown);

}  // namespace detag

#endif
