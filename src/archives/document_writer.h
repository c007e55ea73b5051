// An output as the batch writes it: documents one after another, each its
// text then its tags, kept only when the writer is committed whole. A tar
// (tar_writer.h) and a folder of files (folder_writer.h) are two kinds; any
// other output format is one more class of this interface.
#ifndef DETAG_DOCUMENT_WRITER_H
#define DETAG_DOCUMENT_WRITER_H

#include <string>

#include "held_bytes.h"

namespace detag {

struct OutputDocument {
  // The outputs' names as detag names them, at the document's path in the
  // output ("a/index.txt", "a/index_tag.txt").
  std::string text_name;
  std::string tag_name;
  // The document's source: a file: URI of the member or file, or the
  // record's target URI; and the id of the record it came from, if any.
  std::string uri;
  std::string refers_to;
  const HeldBytes* text = nullptr;
  const HeldBytes* tag = nullptr;
  // What prepare() made of the document on its worker, for a writer that
  // prepares; then write() appends it and text and tag are empty.
  const HeldBytes* prepared = nullptr;
};

// Why a writer failed: the name of what could not be written, as messages
// show it, and the system's reason.
struct WriteFailure {
  std::string name;
  int error = 0;
  bool create = false;  // it could not be made at all
};

class DocumentWriter {
 public:
  virtual ~DocumentWriter() = default;
  // Writes one document's outputs. False when the output failed; then
  // failure() says why and nothing more is written (a folder's writer fails
  // only that document: it returns false with failed() still false).
  virtual bool write(const OutputDocument& doc) = 0;
  // A writer whose documents cost work of their own (compression) has the
  // workers do it: prepare() is called on the worker that converted the
  // document, on many workers at once, and leaves in `prepared` the bytes
  // write() will only append, on the writer's thread. False when it could
  // not (no memory, no temporary file): that document alone fails.
  virtual bool prepares() const { return false; }
  virtual bool prepare(const OutputDocument& doc, HeldBytes& prepared) {
    (void)doc;
    (void)prepared;
    return true;
  }
  // Closes the output whole and puts it in place; false with failure().
  virtual bool commit() = 0;
  // Removes whatever was written; nothing of it is left behind.
  virtual void abandon() = 0;
  // Whether the output as a whole has failed (nothing more goes in).
  virtual bool failed() const = 0;
  virtual const WriteFailure& failure() const = 0;
};

}  // namespace detag

#endif
