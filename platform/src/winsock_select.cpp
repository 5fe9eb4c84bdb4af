// WinSock's select over poll, waiting on the platform clock, and the per-thread abort test.
#include "socket_internal.h"

#include <algorithm>

#include "win/clock.h"
#include "win/winsock_select.h"

namespace vorn {

namespace {
// Held per thread, so a test installed by one thread cannot end another thread's wait.
thread_local WaitAbortFn tAbortFn = nullptr;
thread_local void* tAbortUser = nullptr;

// Real milliseconds between looks at the clock and the abort test.
constexpr int kVirtualSliceMs = 1;
constexpr int kRealSliceMs = 10;
}  // namespace

// A null fn removes the test. The user pointer is only kept and handed back, so it must stay valid
// while the test is installed.
void setWaitAbort(WaitAbortFn fn, void* user) {
  tAbortFn = fn;
  tAbortUser = user;
}

bool waitAborted() { return tAbortFn && tAbortFn(tAbortUser); }

}  // namespace vorn

namespace win {

using namespace vorn::platform;

namespace {

// One entry per distinct socket, however many of the three sets name it, so poll gets each
// descriptor once.
struct Watch {
  SOCKET s;
  int fd;
  short events;  // asked
  short revents;
  bool read, write, except;
};

void addSet(std::vector<Watch>& w, const fd_set* set, int which) {
  if (!set) return;
  // The count comes from the caller, so it is capped at the array's size.
  for (unsigned i = 0; i < set->fd_count && i < FD_SETSIZE; ++i) {
    const SOCKET s = set->fd_array[i];
    auto it = std::find_if(w.begin(), w.end(), [s](const Watch& x) { return x.s == s; });
    if (it == w.end()) {
      w.push_back(Watch{s, -1, 0, 0, false, false, false});
      // The iterator is taken again because push_back may have moved the elements.
      it = w.end() - 1;
    }
    if (which == 0) it->read = true;
    if (which == 1) it->write = true;
    if (which == 2) it->except = true;
  }
}

// Keeps in the set only the sockets found ready for it; their count.
int keepReady(fd_set* set, const std::vector<Watch>& w, int which) {
  if (!set) return 0;
  fd_set out{};
  for (unsigned i = 0; i < set->fd_count && i < FD_SETSIZE; ++i) {
    const SOCKET s = set->fd_array[i];
    for (const Watch& x : w) {
      if (x.s != s) continue;
      bool ready = false;
      // A hang-up or error counts as readable because a receive would then return at once instead
      // of waiting.
      if (which == 0) ready = (x.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      if (which == 1) ready = (x.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
      if (which == 2) ready = (x.revents & (POLLPRI | POLLERR)) != 0;
      if (ready) FD_SET(s, &out);
      // Each socket occurs once in w, so the search can stop.
      break;
    }
  }
  *set = out;
  return static_cast<int>(out.fd_count);
}

}  // namespace

// The first parameter is ignored, since the sets carry their own counts. The result is the number
// of ready entries, 0 on timeout or abort, or SOCKET_ERROR.
int select(int, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout) {
  std::vector<Watch> w;
  addSet(w, readfds, 0);
  addSet(w, writefds, 1);
  addSet(w, exceptfds, 2);
  if (w.empty()) return fail(WSAEINVAL);
  // All sockets are resolved before any waiting, so one unknown socket fails the call with the
  // sets unchanged.
  for (Watch& x : w) {
    auto k = findSock(x.s);
    if (!k) return fail(WSAENOTSOCK);
    x.fd = k->fd;
    x.events = static_cast<short>((x.read ? POLLIN : 0) | (x.write ? POLLOUT : 0) | (x.except ? POLLPRI : 0));
  }
  const bool limited = timeout != nullptr;
  // Negative parts count as zero and fractions of a millisecond are dropped: 1 s and 500999 us
  // give 1500 ms.
  const uint64_t waitMs =
      limited ? static_cast<uint64_t>(std::max(0L, timeout->tv_sec)) * 1000u +
                    static_cast<uint64_t>(std::max(0L, timeout->tv_usec)) / 1000u
              : 0;
  const uint64_t deadline = vorn::clock::nowMs() + waitMs;
  std::vector<pollfd> p(w.size());
  for (;;) {
    for (size_t i = 0; i < w.size(); ++i) p[i] = pollfd{w[i].fd, w[i].events, 0};
    // Once the deadline has passed, the slice stays 0 and poll looks one last time. A zero timeout
    // therefore still checks the sockets once.
    int slice = 0;
    const uint64_t now = vorn::clock::nowMs();
    const bool expired = limited && now >= deadline;
    if (!expired) {
      // The deadline is in platform time but poll sleeps in real time. A virtual clock's remaining
      // time says nothing about how long to sleep, so the loop takes short real steps and reads
      // the clock again.
      if (vorn::clock::isVirtual())
        slice = 1;
      else
        slice = limited ? static_cast<int>(std::min<uint64_t>(deadline - now, 10)) : 10;
    }
    int r = ::poll(p.data(), p.size(), slice);
    // An interrupted poll counts as nothing ready, and the loop goes on to the expiry and abort
    // tests.
    if (r < 0 && errno != EINTR) return failErrno();
    if (r > 0) {
      for (size_t i = 0; i < w.size(); ++i) w[i].revents = p[i].revents;
      // A socket ready for both reading and writing counts twice, once for each set.
      int n = keepReady(readfds, w, 0) + keepReady(writefds, w, 1) + keepReady(exceptfds, w, 2);
      if (n > 0) return n;
    }
    // An abort looks like a timeout to the caller: the result is 0 and the sets are empty.
    if (expired || vorn::waitAborted()) break;
  }
  if (readfds) FD_ZERO(readfds);
  if (writefds) FD_ZERO(writefds);
  if (exceptfds) FD_ZERO(exceptfds);
  return 0;
}

}  // namespace win
