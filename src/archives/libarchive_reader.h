// Tar (plain or compressed in any way libarchive reads) and zip archives,
// read through libarchive in one pass.
#ifndef DETAG_LIBARCHIVE_READER_H
#define DETAG_LIBARCHIVE_READER_H

#include <memory>
#include <string>

#include "entry_reader.h"

namespace detag {

// Whether the file open at `fd` (read from its start, left anywhere) is a
// tar or a zip that libarchive reads. A file that is neither, an empty one
// included, is not.
bool is_tar_or_zip(int fd);

// Whether the file at `fd` starts with a ustar header's magic, whole or
// not (POSIX or GNU): a tar, even one cut short in its first header.
bool starts_as_ustar(int fd);

// A reader over the archive open at `fd`, read from its start; the reader
// closes it. Null with errno set when it cannot be started.
std::unique_ptr<EntryReader> open_tar_or_zip(int fd);

}  // namespace detag

#endif
