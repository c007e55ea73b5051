// Documents' outputs as files under a folder, at their paths below it; the
// folders on the way are made as needed. Each file is made relative to its
// folder's descriptor, never through a symbolic link, so no path is ever
// longer than a name and a link planted in the output cannot lead a write
// out of it.
#ifndef DETAG_FOLDER_WRITER_H
#define DETAG_FOLDER_WRITER_H

#include <memory>
#include <string>

#include "document_writer.h"

namespace detag {

// `folder` is made if it does not exist (its parent must). Null, with
// `failure` saying why, when it can be neither made nor opened.
std::unique_ptr<DocumentWriter> open_folder_writer(const std::string& folder, WriteFailure& failure);

}  // namespace detag

#endif
