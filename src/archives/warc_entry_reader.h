// A WARC file as the batch reads it: its records in order, a `response`
// record with an HTML HTTP body and an HTML `resource` record each a
// document (the body decoded, the block as it is), every other record
// passed over. An entry is named by the record's WARC-Target-URI and
// carries its WARC-Record-ID.
#ifndef DETAG_WARC_ENTRY_READER_H
#define DETAG_WARC_ENTRY_READER_H

#include <memory>

#include "entry_reader.h"

namespace detag {

// The reader over `fd`, which it closes. Any of the three forms; which one
// is found from the first bytes as they are read.
std::unique_ptr<EntryReader> open_warc(int fd);

// Whether the file open on `fd` is a WARC, by its first bytes (read with
// pread, the offset left where it was).
bool is_warc(int fd);

}  // namespace detag

#endif
