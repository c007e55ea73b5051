#include "temp_output.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace detag {

int open_temp_output(const std::string& path, std::string& temp) {
  const std::size_t slash = path.rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  temp = path.substr(0, base) + "." + path.substr(base) + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);  // the X's become the name, in place
  if (fd < 0) return -1;
  // mkstemp makes it 0600; the finished file is as any other the user
  // makes.
  const mode_t mask = umask(0);
  umask(mask);
  if (fchmod(fd, 0666 & ~mask) != 0) {
    const int e = errno;
    drop_temp_output(fd, temp);
    errno = e;
    return -1;
  }
  return fd;
}

void drop_temp_output(int fd, const std::string& temp) {
  close(fd);
  unlink(temp.c_str());
}

}  // namespace detag
