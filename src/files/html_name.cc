/*
 * Works on the names as plain strings, without consulting the file system.
 */
#include "html_name.h"

namespace detag {

bool html_stem(const std::string& name, std::string& stem) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string ext = name.substr(dot + 1);
  if (ext != "htm" && ext != "HTM" && ext != "html" && ext != "HTML") return false;
  // Set only on success; "a.b.html" gives "a.b".
  stem = name.substr(0, dot);
  return true;
}

std::string directory_of(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/a.htm" the cut at 0 would leave an empty name.
  return slash == 0 ? "/" : name.substr(0, slash);
}

}  // namespace detag
