// An output archive is made under a temporary name and renamed into place
// only once it is whole, so no reader ever sees half of one.
#ifndef DETAG_TEMP_OUTPUT_H
#define DETAG_TEMP_OUTPUT_H

#include <string>

namespace detag {

// Makes the file that will become `path`: in the same folder, so the rename
// cannot cross file systems, and hidden, so a listing taken meanwhile
// passes it by; with the mode of any other file the user makes. Its
// descriptor, `temp` set to its name; -1 with errno when it cannot be made.
// Nothing is allocated once the file exists, so a caller short of memory
// is never left holding a file it does not know of.
int open_temp_output(const std::string& path, std::string& temp);

// Closes and removes a temporary output no writer has taken.
void drop_temp_output(int fd, const std::string& temp);

}  // namespace detag

#endif
