// A WARC of `conversion` records, one per output of each document, its
// text then its tags: plain, or each record its own gzip member (the
// workers compress them; the writer thread only appends). Written under a
// temporary name in its folder and renamed into place when closed whole.
#ifndef DETAG_WARC_OUTPUT_H
#define DETAG_WARC_OUTPUT_H

#include <memory>
#include <string>

#include "document_writer.h"

namespace detag {

// Null when the temporary file cannot be made: then `failure` says so.
std::unique_ptr<DocumentWriter> open_warc_writer(const std::string& path, bool gzip, WriteFailure& failure);

// The name of a WARC input's output in a folder: its name without its
// folder and its ".gz" and ".warc", then ".warc.gz" ("crawl.warc" and
// "crawl.warc.gz" both give "crawl.warc.gz").
std::string warc_output_name(const std::string& path);

}  // namespace detag

#endif
