// A tar of documents' outputs, plain or compressed by gzip or zstd, written
// under a temporary name in its folder and renamed into place only when it
// has been closed whole.
#ifndef DETAG_TAR_WRITER_H
#define DETAG_TAR_WRITER_H

#include <memory>
#include <string>

#include "document_writer.h"

namespace detag {

enum class TarCompression { kNone, kGzip, kZstd };

// Null when the temporary file cannot be made or libarchive refuses to
// start: then `failure` says so.
std::unique_ptr<DocumentWriter> open_tar_writer(const std::string& path, TarCompression compression,
                                                WriteFailure& failure);

}  // namespace detag

#endif
