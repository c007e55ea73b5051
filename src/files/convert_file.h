// Converting one named HTML file into its two named outputs: all of the work
// for a file, none of the wording. The caller chooses the names and says what
// happened in its own words; nothing here prints or reads the console, so a
// program converting many files at once can call it from any thread.
#ifndef DETAG_CONVERT_FILE_H
#define DETAG_CONVERT_FILE_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "byte_io.h"
#include "pump.h"

namespace detag {

// What happened to one file. Every failure that happened is set, not just
// the first: each output is worked on whatever became of the other.
struct ConvertFileResult {
  // The input could not be opened, or is a directory. Nothing else was
  // tried and no output was touched.
  bool input_unopened = false;
  // The input is no longer the regular file that was listed (see
  // ConvertFileOptions::listed): replaced by a FIFO or another file since.
  // Nothing else was tried and no output was touched.
  bool input_changed = false;
  // An output could not be created, or its name leads to a file it must
  // not overwrite: the input, or (for the tag output) the text output.
  // The conversion still ran into the other one.
  bool text_uncreated = false;
  bool tag_uncreated = false;
  bool read_failed = false;  // the input ended by a read error
  // A write to the output failed, or closing it did (where a delayed write
  // error shows on NFS or with quotas). What had been written stays.
  bool text_write_failed = false;
  bool tag_write_failed = false;
  // The conversion stopped at a tag it could not hold, or memory ran out in
  // it; what had reached the outputs by then stays.
  bool hold_failed = false;
  bool input_close_failed = false;
  // The system's reason (an errno value) for the failures above, where it
  // gave one, else 0: for input_unopened or read_failed, for either
  // failure of each output, and for input_close_failed. A refusal of this
  // program's own (an output that leads back to the input) has none.
  int input_error = 0;
  int text_error = 0;
  int tag_error = 0;
  int close_error = 0;

  bool ok() const {
    return !input_unopened && !input_changed && !text_uncreated && !tag_uncreated && !read_failed &&
           !text_write_failed && !tag_write_failed && !hold_failed && !input_close_failed;
  }
};

// A file as the system knows it, whatever its names.
struct FileId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const FileId& o) const { return dev == o.dev && ino == o.ino; }
};

// The pass that turns the input's bytes into the outputs' bytes.
using Converter = ConvertStatus (*)(ByteSource& in, ByteSink* text, ByteSink* tag, const ConvertOptions& options);

struct ConvertFileOptions {
  // Called once the input is open and both outputs have been tried, before
  // the conversion starts, with the failures known so far: a console can say
  // which output is missing and that the work begins. Not called when the
  // input could not be opened.
  std::function<void(const ConvertFileResult&)> on_start;
  // The pass to run; null for detag's own. Another one (a wrapper that
  // counts bytes, or a test's that fails on purpose) gets the same sinks.
  Converter converter = nullptr;
  // Workers for one large regular file converted in chunks: 0 for every
  // processor the process may use; 1 for the one forward pass always (a
  // caller that already converts many files at once). Never more than
  // kMostChunkWorkers, nor than the file has chunks, whatever is asked.
  unsigned workers = 0;
  // The file a walk found under the input's name (a link followed). Set,
  // the input must still be that file and a regular one when it is opened,
  // else input_changed, and opening it never waits: a FIFO put in its place
  // since is refused at once, not waited on for a writer. Unset, whatever
  // the name leads to is read, as detag reads the file a user names.
  std::optional<FileId> listed;
  // Whether opening an output that is a FIFO waits for a reader, as detag
  // waits for the one a user named. false: one that nobody reads is
  // refused at once (text_uncreated, tag_uncreated).
  bool wait_for_reader = true;
};

// Converts the file named `input` into the files named `text` and `tag`.
// An existing output is overwritten from its start, but a name that leads
// back to the input is refused before anything is truncated, and so is a
// tag output that is the text output under another name (a device such as
// /dev/null may take both). The rest of a tag too long for memory is kept
// in the text output's directory.
ConvertFileResult convert_file(const std::string& input, const std::string& text, const std::string& tag,
                               const ConvertFileOptions& options = {});

// The same with the three names relative to the directory `dir_fd` (or
// AT_FDCWD), which stays open and is not closed here: no path from the
// working directory is ever spelt out, so a file is converted however deep
// it lies and however long its path. A long tag's rest is kept in the text
// output's directory reached through the descriptor (/proc/self/fd), else
// in $TMPDIR or /tmp.
ConvertFileResult convert_file(int dir_fd, const std::string& input, const std::string& text, const std::string& tag,
                               const ConvertFileOptions& options = {});

}  // namespace detag

#endif
