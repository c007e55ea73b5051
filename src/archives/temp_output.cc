#include "temp_output.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace detag {

int open_temp_output(const std::string& path, std::string& temp) {
  const std::size_t slash = path.rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  std::string name = path.substr(0, base) + "." + path.substr(base) + ".XXXXXX";
  std::vector<char> chars(name.begin(), name.end());
  chars.push_back('\0');
  const int fd = mkostemp(chars.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  temp = chars.data();
  // mkstemp makes it 0600; the finished file is as any other the user
  // makes.
  const mode_t mask = umask(0);
  umask(mask);
  if (fchmod(fd, 0666 & ~mask) != 0) {
    const int e = errno;
    close(fd);
    unlink(temp.c_str());
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace detag
