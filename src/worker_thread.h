// A thread of the conversion's own, made with a stack of a size chosen
// here rather than from the process's stack limit (often 8 MiB): under an
// address-space limit sixteen such stacks would cost more than the whole
// conversion needs.
#ifndef DETAG_WORKER_THREAD_H
#define DETAG_WORKER_THREAD_H

#include <cstddef>

#include <pthread.h>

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
  // memory for its stack, or a limit on threads). Never throws.
  bool start(void (*body)(void*), void* arg) {
    body_ = body;
    arg_ = arg;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, kStack);
    started_ = pthread_create(&id_, &attr, &run, this) == 0;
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
