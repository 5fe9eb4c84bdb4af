// Events, WaitForSingleObject, MsgWaitForMultipleObjects, CloseHandle, RegisterWindowMessage.
#include "win/sync.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "message_internal.h"
#include "win/clock.h"
#include "win/handles.h"

namespace vorn::platform {
namespace {

using namespace win;

constexpr vorn::HandleKind kEventKind = vorn::userHandleKind(47);

// An event; the descriptors of the waits under way on it are written when it is set.
struct Event {
  std::mutex m;
  bool manual = false;
  bool signaled = false;
  std::vector<int> waiters;  // eventfds, under m
};

struct EventTable {
  std::mutex m;
  std::unordered_map<uint32_t, std::shared_ptr<Event>> live;
};
EventTable& events() {
  static EventTable* t = new EventTable;  // handles may be closed during exit
  return *t;
}

uint32_t idOfHandle(HANDLE h) {
  uintptr_t v = reinterpret_cast<uintptr_t>(h);
  return v > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(v);
}

std::shared_ptr<Event> findEvent(HANDLE h) {
  uint32_t id = idOfHandle(h);
  EventTable& t = events();
  std::lock_guard g(t.m);
  auto it = t.live.find(id);
  return it == t.live.end() ? nullptr : it->second;
}

// The calling thread's descriptor for waits without a queue.
struct ThreadFd {
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ~ThreadFd() {
    if (fd >= 0) close(fd);
  }
};
int threadFd() {
  static thread_local ThreadFd t;
  return t.fd;
}
void drainFd(int fd) {
  uint64_t v;
  while (read(fd, &v, sizeof v) > 0) {
  }
}

bool takeOne(Event& e) {
  std::lock_guard g(e.m);
  if (!e.signaled) return false;
  if (!e.manual) e.signaled = false;
  return true;
}

// The index of the event the wait takes (all of them with waitAll: 0), or -1.
int takeReady(const std::vector<std::shared_ptr<Event>>& evs, bool waitAll) {
  if (!waitAll) {
    for (size_t i = 0; i < evs.size(); ++i)
      if (takeOne(*evs[i])) return static_cast<int>(i);
    return -1;
  }
  // All at once: lock every event (in address order), take them only when all are set.
  std::vector<Event*> order;
  for (auto& e : evs) order.push_back(e.get());
  std::sort(order.begin(), order.end());
  order.erase(std::unique(order.begin(), order.end()), order.end());
  for (Event* e : order) e->m.lock();
  bool all = std::all_of(order.begin(), order.end(), [](Event* e) { return e->signaled; });
  if (all)
    for (Event* e : order)
      if (!e->manual) e->signaled = false;
  for (auto it = order.rbegin(); it != order.rend(); ++it) (*it)->m.unlock();
  return all ? 0 : -1;
}

// Registers fd with every event for the life of the scope.
class WaiterScope {
 public:
  WaiterScope(const std::vector<std::shared_ptr<Event>>& evs, int fd) : evs_(evs), fd_(fd) {
    for (auto& e : evs_) {
      std::lock_guard g(e->m);
      e->waiters.push_back(fd_);
    }
  }
  ~WaiterScope() {
    for (auto& e : evs_) {
      std::lock_guard g(e->m);
      auto it = std::find(e->waiters.begin(), e->waiters.end(), fd_);
      if (it != e->waiters.end()) e->waiters.erase(it);
    }
  }
  WaiterScope(const WaiterScope&) = delete;
  WaiterScope& operator=(const WaiterScope&) = delete;

 private:
  const std::vector<std::shared_ptr<Event>>& evs_;
  int fd_;
};

// New input of the mask's kinds in the calling thread's queue (as WaitMessage counts it).
bool queueInput(Queue& q, DWORD mask) {
  if (!mask) return false;
  pollOnce(q, 0);  // the sockets and watches post what they hold
  {
    QueueLock g(q);
    if ((mask & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE | QS_INPUT)) && q.postCount != q.seenCount) return true;
    if ((mask & QS_SENDMESSAGE) && !q.sent.empty()) return true;
  }
  if ((mask & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE)) && vorn::detail::quitVisibleToPeek()) return true;
  return (mask & QS_TIMER) && timerDue(q, vorn::clock::nowMs());
}

int remainingMs(uint64_t deadline) {
  if (deadline == UINT64_MAX) return -1;
  uint64_t now = vorn::clock::nowMs();
  return deadline <= now ? 0 : static_cast<int>(std::min<uint64_t>(deadline - now, 0x7FFFFFFF));
}

// One real wait of at most ms (-1: no bound) on the wait's descriptor, or on the queue's
// sources when q is given; true when something arrived.
bool waitOnce(Queue* q, int fd, int ms) {
  if (q) return pollOnce(*q, ms);
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, ms);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  drainFd(fd);
  return true;
}

// Nothing is ready: waits once. Under the virtual clock a quiet wait moves the clock to the
// deadline (or the thread's next timer) after the grace period.
void idle(Queue* q, int fd, uint64_t deadline, DWORD mask) {
  uint64_t timer = (q && (mask & QS_TIMER)) ? nextDue(*q) : UINT64_MAX;
  uint64_t until = std::min(deadline, timer);
  if (!vorn::clock::isVirtual()) {
    waitOnce(q, fd, remainingMs(until));
    return;
  }
  if (waitOnce(q, fd, 0)) return;
  if (waitOnce(q, fd, vorn::clock::graceMs())) return;
  constexpr int kBusyWaitMs = 1000, kBusyStepMs = 5;
  for (int waited = 0; waited < kBusyWaitMs && anotherThreadRunnable(); waited += kBusyStepMs)
    if (waitOnce(q, fd, kBusyStepMs)) return;
  if (until == UINT64_MAX) {
    waitOnce(q, fd, -1);
    return;
  }
  vorn::detail::clockAdvanceTo(until);
}

DWORD waitCore(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs, Queue* q, DWORD mask) {
  if (count > MAXIMUM_WAIT_OBJECTS || (count && !handles) || (!count && !q)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<Event>> evs;
  for (DWORD i = 0; i < count; ++i) {
    auto e = findEvent(handles[i]);
    if (!e) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    evs.push_back(std::move(e));
  }
  const uint64_t deadline = timeoutMs == INFINITE ? UINT64_MAX : vorn::clock::nowMs() + timeoutMs;
  const int fd = q ? q->wakeFd : threadFd();
  WaiterScope scope(evs, fd);
  for (;;) {
    // The queue first: its look drains the wake-up descriptor, which a SetEvent after the
    // events' look writes again.
    const bool input = q && queueInput(*q, mask);
    int i = takeReady(evs, waitAll);
    if (i >= 0) return WAIT_OBJECT_0 + static_cast<DWORD>(i);
    if (input) return WAIT_OBJECT_0 + count;
    if (deadline != UINT64_MAX && vorn::clock::nowMs() >= deadline) return WAIT_TIMEOUT;
    idle(q, fd, deadline, mask);
  }
}

struct MessageNames {
  std::mutex m;
  std::map<std::string, UINT> byName;  // lower-case name
  UINT next = 0xC000;
};
MessageNames& names() {
  static MessageNames* n = new MessageNames;
  return *n;
}

}  // namespace
}  // namespace vorn::platform

namespace win {

using namespace vorn::platform;

HANDLE CreateEvent(void*, BOOL manualReset, BOOL initialState, LPCSTR) {
  auto e = std::make_shared<Event>();
  e->manual = manualReset != FALSE;
  e->signaled = initialState != FALSE;
  uint32_t h = vorn::handleRegister(e.get(), kEventKind);
  if (!h) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  EventTable& t = events();
  std::lock_guard g(t.m);
  t.live.emplace(h, std::move(e));
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(h));
}

BOOL SetEvent(HANDLE h) {
  auto e = findEvent(h);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard g(e->m);
  e->signaled = true;
  uint64_t one = 1;
  for (int fd : e->waiters) (void)!write(fd, &one, sizeof one);
  return TRUE;
}

BOOL ResetEvent(HANDLE h) {
  auto e = findEvent(h);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard g(e->m);
  e->signaled = false;
  return TRUE;
}

BOOL CloseHandle(HANDLE h) {
  uint32_t id = idOfHandle(h);
  std::shared_ptr<Event> e;
  {
    EventTable& t = events();
    std::lock_guard g(t.m);
    auto it = t.live.find(id);
    if (it != t.live.end()) {
      e = std::move(it->second);
      t.live.erase(it);
    }
  }
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  vorn::handleRelease(id);
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD timeoutMs) {
  return waitCore(1, &h, FALSE, timeoutMs, nullptr, 0);
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs,
                                DWORD wakeMask) {
  if (count >= MAXIMUM_WAIT_OBJECTS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  Queue& q = myQueue();
  q.emptyPeeks = 0;
  return waitCore(count, handles, waitAll, timeoutMs, &q, wakeMask);
}

UINT RegisterWindowMessage(LPCSTR name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  MessageNames& n = names();
  std::lock_guard g(n.m);
  auto [it, added] = n.byName.emplace(lower(name), 0);
  if (added) {
    if (n.next > 0xFFFF) {
      n.byName.erase(it);
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    it->second = n.next++;
  }
  return it->second;
}

}  // namespace win
