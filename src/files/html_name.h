// Which names are HTML files, and the names of the two files made from one.
#ifndef DETAG_HTML_NAME_H
#define DETAG_HTML_NAME_H

#include <string>

namespace detag {

// The name up to its last '.', when what follows that dot is exactly htm,
// HTM, html or HTML; false otherwise (also for a name without a dot). The
// name is never split into directory and file: a dot in a directory part
// counts like any other, so "old.site/index" has the extension
// "site/index".
bool html_stem(const std::string& name, std::string& stem);

// The outputs, next to the input: the stem with ".txt" and with "_tag.txt".
inline std::string text_name(const std::string& stem) { return stem + ".txt"; }
inline std::string tag_name(const std::string& stem) { return stem + "_tag.txt"; }

// The directory a file name is in, itself a name: everything before the
// last '/', "/" for a file at the root, "." for a bare name.
std::string directory_of(const std::string& name);

}  // namespace detag

#endif
