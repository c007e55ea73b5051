// What detag-batch says of a file that was not converted in full: detag's
// messages, in detag's order. Shared by every program that converts trees,
// so each says the same words.
#ifndef DETAG_BATCH_REPORT_H
#define DETAG_BATCH_REPORT_H

#include <string>
#include <vector>

#include "convert_file.h"

namespace detag {

// The messages for `r`, none when it is ok. `path`, `text_path` and
// `tag_path` are the input's and outputs' names as the messages show them.
// Each is detag's message, then ": " and the system's reason where `r`
// carries one ("Unable to create ro/page.txt: Permission denied").
std::vector<std::string> failure_messages(const std::string& path, const std::string& text_path,
                                          const std::string& tag_path, const ConvertFileResult& r);

}  // namespace detag

#endif
