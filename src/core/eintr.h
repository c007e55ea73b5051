// System calls a signal broke off before they moved a byte are made
// again: a signal (a resize, a profiler's timer, a debugger) says nothing
// about the file.
#ifndef DETAG_EINTR_H
#define DETAG_EINTR_H

#include <sys/types.h>

#include <cerrno>

namespace detag {

// Calls `call` (a read, write or their kin, returning -1 and errno on
// failure) until it returns anything but an EINTR failure, and returns that.
template <class Call>
inline ssize_t retry_on_eintr(Call call) {
  for (;;) {
    const ssize_t r = call();
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace detag

#endif
