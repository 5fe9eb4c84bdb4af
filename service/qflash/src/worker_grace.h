// A moment of real time for qdrive's worker before the virtual clock jumps.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "win/message.h"

namespace vorn::qflash {

// qdrive answers from its worker thread. Under the virtual clock a thread with nothing to do
// jumps to its next timer at once, so a blinking dialog could run the worker's time-outs out
// while it waits for a loopback reply. A watched descriptor makes the thread wait for real for
// the clock's grace period first (win/message.h); this one never becomes ready. Under the real
// clock it changes nothing.
class WorkerGrace {
 public:
  WorkerGrace() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ >= 0) vorn::watchFd(fd_, POLLIN, [](int, short, void*) {}, nullptr);
  }
  ~WorkerGrace() {
    if (fd_ < 0) return;
    vorn::unwatchFd(fd_);
    ::close(fd_);
  }
  WorkerGrace(const WorkerGrace&) = delete;
  WorkerGrace& operator=(const WorkerGrace&) = delete;

 private:
  int fd_;
};

}  // namespace vorn::qflash
