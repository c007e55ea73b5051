// Keeping SIGPIPE and SIGXFSZ from ending the host while the library
// writes: a write to a FIFO without a reader, or past the file-size limit,
// then just fails.
#ifndef DETAG_QUIET_SIGNALS_H
#define DETAG_QUIET_SIGNALS_H

#include <cerrno>

#include <signal.h>
#include <time.h>

namespace detag {

// Holds SIGPIPE and SIGXFSZ back in this thread (and in the threads it
// starts) while it lives, and takes away any of them raised meanwhile, so
// the write that raised it just fails.
class QuietSignals {
 public:
  QuietSignals() {
    sigemptyset(&quiet_);
    sigaddset(&quiet_, SIGPIPE);
    sigaddset(&quiet_, SIGXFSZ);
    sigset_t pending;
    sigemptyset(&was_pending_);
    if (sigpending(&pending) == 0) {
      if (sigismember(&pending, SIGPIPE) == 1) sigaddset(&was_pending_, SIGPIPE);
      if (sigismember(&pending, SIGXFSZ) == 1) sigaddset(&was_pending_, SIGXFSZ);
    }
    pthread_sigmask(SIG_BLOCK, &quiet_, &old_);
  }
  ~QuietSignals() {
    // Only what was raised here: one pending from before is the caller's.
    sigset_t ours = quiet_;
    if (sigismember(&was_pending_, SIGPIPE) == 1) sigdelset(&ours, SIGPIPE);
    if (sigismember(&was_pending_, SIGXFSZ) == 1) sigdelset(&ours, SIGXFSZ);
    const timespec now{0, 0};
    const int saved = errno;
    for (;;) {
      sigset_t pending;
      if (sigpending(&pending) != 0) break;
      bool raised = false;
      for (int sig : {SIGPIPE, SIGXFSZ})
        raised = raised || (sigismember(&ours, sig) == 1 && sigismember(&pending, sig) == 1);
      if (!raised || sigtimedwait(&ours, nullptr, &now) < 0) break;
    }
    errno = saved;
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  QuietSignals(const QuietSignals&) = delete;
  QuietSignals& operator=(const QuietSignals&) = delete;

 private:
  sigset_t quiet_;
  sigset_t old_;
  sigset_t was_pending_;
};

}  // namespace detag

#endif
