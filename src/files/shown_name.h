// How a file name is printed in a message: a name may hold any byte but
// '/' and NUL, and a control byte sent raw to a terminal could move the
// cursor, recolour the screen or split one message into two lines.
#ifndef DETAG_SHOWN_NAME_H
#define DETAG_SHOWN_NAME_H

#include <string>

namespace detag {

// `name` with every byte below 20h and 7Fh written as an escape: \a \b \t
// \n \v \f \r for those seven, a backslash and three octal digits for the
// others (\033, \177). Every other byte, a backslash and the bytes from 80h
// up included, is left as it is, so a name without control bytes prints
// exactly as it is spelt.
std::string shown_name(const std::string& name);

}  // namespace detag

#endif
