// A thread of the conversion's own, made with a stack of a size chosen
// here rather than from the process's stack limit (often 8 MiB): under an
// address-space limit sixteen such stacks would cost more than the whole
// conversion needs.
#ifndef DETAG_WORKER_THREAD_H
#define DETAG_WORKER_THREAD_H

#include <cstddef>

#include <pthread.h>
#include <signal.h>

#include "tunings.h"

namespace detag {

class WorkerThread {
 public:
  static constexpr std::size_t kStack = kWorkerStack;

  WorkerThread() = default;
  ~WorkerThread() { join(); }
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Runs body(arg) on a new thread; false when none could be made (no
  // memory for its stack, or a limit on threads). Never throws. The thread
  // starts with every signal blocked and takes none away: a signal sent to
  // the process goes to a thread of the caller's, whose handler then runs
  // on a stack the caller chose rather than this small one; one this
  // thread raises itself (SIGXFSZ past the file-size limit) is pending on
  // it alone and goes with it.
  bool start(void (*body)(void*), void* arg) {
    body_ = body;
    arg_ = arg;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, kStack);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    started_ = pthread_create(&id_, &attr, &run, this) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    return started_;
  }
  void join() {
    if (started_) pthread_join(id_, nullptr);
    started_ = false;
  }

 private:
  static void* run(void* self) {
    auto* t = static_cast<WorkerThread*>(self);
    t->body_(t->arg_);
    return nullptr;
  }

  void (*body_)(void*) = nullptr;
  void* arg_ = nullptr;
  pthread_t id_{};
  bool started_ = false;
};

}  // namespace detag

#endif
