// Worker threads with the transport's priority scale, events, sleeps, locks and the WinSock check.
#include "vorn/control/transport.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "wait.h"
#include "win/winsock_select.h"

namespace vorn::control {

// What a worker thread and its record share; the thread keeps it alive until it ends.
struct WorkerState {
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<int32_t> suspended{1};
  std::atomic<bool> stop{false};
  bool resumed = false;  // under mutex
  bool ended = false;    // under mutex
  int32_t exitCode = 0;  // valid once ended
  std::atomic<pid_t> tid{0};
  std::atomic<uint32_t> priority{128};
  WorkerFunction function = nullptr;
  void* user = nullptr;
  pthread_t thread{};
  std::atomic<bool> letGo{false};  // joined or detached
};

namespace {

struct WorkerRecord : WorkerThread {
  std::shared_ptr<WorkerState> state;
  std::atomic<int32_t> suspendedIdle{1};  // the flag while no thread runs
};

WorkerRecord* rec(WorkerThread* w) { return static_cast<WorkerRecord*>(w); }

thread_local WorkerState* tCurrent = nullptr;

constexpr uint32_t kMinStack = 256 * 1024;  // room for the sanitizers; the record keeps the asked size
constexpr int32_t kStopWaitMs = 500;

int niceOf(ThreadPriorityClass c) {
  switch (c) {
    case ThreadPriorityClass::Idle: return 19;
    case ThreadPriorityClass::Lowest: return 10;
    case ThreadPriorityClass::BelowNormal: return 5;
    case ThreadPriorityClass::Normal: return 0;
    case ThreadPriorityClass::AboveNormal: return -5;
    case ThreadPriorityClass::Highest: return -10;
    case ThreadPriorityClass::TimeCritical: return -15;
  }
  return 0;
}

// Applies the class as the thread's nice value. A raise that the process may not make
// (no CAP_SYS_NICE) is left at the current value; only a missing thread is a refusal.
bool applyPriority(pid_t tid, uint32_t priority) {
  if (tid == 0) return true;
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), niceOf(Priority_Class(priority))) == 0) return true;
  return errno == EACCES || errno == EPERM;
}

// Joins a thread that has reported its end (only its last steps are left: at most a second is
// given to them), else detaches it. A joined thread runs no more code of this module, which may
// be unloaded next.
void letGo(WorkerState& s, bool ended) {
  if (s.letGo.exchange(true)) return;
  if (ended && !pthread_equal(s.thread, pthread_self())) {
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 1;
    if (pthread_timedjoin_np(s.thread, nullptr, &until) == 0) return;
  }
  pthread_detach(s.thread);
}

// Drops the record's reference to a thread that has ended.
// The state is held here until the guard has let go of its mutex: the record's reference may be
// the last one.
void reap(WorkerRecord* r) {
  const std::shared_ptr<WorkerState> s = r->state;
  if (!s) return;
  {
    std::lock_guard<std::mutex> g(s->mutex);
    if (!s->ended) return;
    r->exitCode = s->exitCode;
  }
  letGo(*s, true);
  r->state.reset();
  r->handle = nullptr;
  r->threadId = 0;
}

void* body(void* arg) {
  std::unique_ptr<std::shared_ptr<WorkerState>> holder(static_cast<std::shared_ptr<WorkerState>*>(arg));
  std::shared_ptr<WorkerState> s = *holder;
  holder.reset();
  s->tid.store(static_cast<pid_t>(::gettid()));
  applyPriority(s->tid.load(), s->priority.load());
  tCurrent = s.get();
  vorn::setWaitAbort([](void* u) { return static_cast<WorkerState*>(u)->stop.load(); }, s.get());
  {
    std::unique_lock<std::mutex> lock(s->mutex);
    s->cv.wait(lock, [&] { return s->resumed; });
  }
  // Run even when a stop came first: the function's waits end at once and it ends as after any
  // stop (its end event included).
  const int32_t code = s->function(s->user);
  vorn::setWaitAbort(nullptr, nullptr);
  tCurrent = nullptr;
  {
    std::lock_guard<std::mutex> g(s->mutex);
    s->exitCode = code;
    s->ended = true;
    s->suspended.store(1);
  }
  s->cv.notify_all();
  return nullptr;
}

}  // namespace

int32_t Priority_Level(uint32_t priority) {
  if (priority > 255) priority = 255;
  const int32_t level = static_cast<int32_t>((priority + 4) / 8);
  return level > 30 ? 30 : level;
}

ThreadPriorityClass Priority_Class(uint32_t priority) {
  const int32_t level = Priority_Level(priority);
  if (level <= 6) return ThreadPriorityClass::Idle;
  if (level <= 13) return ThreadPriorityClass::Lowest;
  if (level == 14) return ThreadPriorityClass::BelowNormal;
  if (level == 15) return ThreadPriorityClass::Normal;
  if (level == 16) return ThreadPriorityClass::AboveNormal;
  if (level <= 23) return ThreadPriorityClass::Highest;
  return ThreadPriorityClass::TimeCritical;
}

int32_t WorkerThread_Create(WorkerThread** out, const WorkerThreadDesc* desc) {
  if (!out || !desc) return -1;
  auto* r = new (std::nothrow) WorkerRecord{};
  if (!r) return 2;
  r->stackSize = desc->stackSize;
  r->user = desc->user;
  r->priority = desc->priority > 255 ? 255 : desc->priority;
  r->function = desc->function;
  *out = r;
  return 0;
}

int32_t WorkerThread_Start(WorkerThread* w) {
  if (!w || !w->function) return -1;
  WorkerRecord* r = rec(w);
  reap(r);
  if (r->state) return -1;
  auto s = std::make_shared<WorkerState>();
  s->function = r->function;
  s->user = r->user;
  s->priority.store(r->priority);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return -1;
  pthread_attr_setstacksize(&attr, r->stackSize > kMinStack ? r->stackSize : kMinStack);
  auto* arg = new (std::nothrow) std::shared_ptr<WorkerState>(s);
  pthread_t t;
  const int rc = arg ? pthread_create(&t, &attr, body, arg) : -1;
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return -1;
  }
  s->thread = t;
  r->state = s;
  r->handle = s.get();
  r->threadId = static_cast<uint64_t>(t);
  r->detached = false;
  // Created suspended; resumed once, by whoever switches the flag first.
  return WorkerThread_Resume(w) == 0 ? 0 : -1;
}

int32_t WorkerThread_SetPriority(WorkerThread* w, uint32_t priority) {
  if (!w) return -1;
  w->priority = priority > 255 ? 255 : priority;
  WorkerRecord* r = rec(w);
  reap(r);
  if (!r->state) return 0;
  r->state->priority.store(w->priority);
  return applyPriority(r->state->tid.load(), w->priority) ? 0 : -1;
}

int32_t WorkerThread_Resume(WorkerThread* w) {
  if (!w) return -1;
  WorkerRecord* r = rec(w);
  std::shared_ptr<WorkerState> s = r->state;
  if (!s) return -1;
  int32_t expected = 1;
  if (s->suspended.compare_exchange_strong(expected, 0)) {
    {
      std::lock_guard<std::mutex> g(s->mutex);
      s->resumed = true;
    }
    s->cv.notify_all();
  }
  return 0;
}

int32_t WorkerThread_Join(WorkerThread* w, int32_t ms, int32_t* exitCode) {
  if (!w) return 0;
  WorkerRecord* r = rec(w);
  std::shared_ptr<WorkerState> s = r->state;
  if (!s) return 0;
  {
    std::unique_lock<std::mutex> lock(s->mutex);
    if (!detail::waitOnClock(s->cv, lock, ms, [&] { return s->ended; })) return -1;
  }
  reap(r);
  if (exitCode) *exitCode = r->exitCode;
  return r->exitCode;
}

int32_t WorkerThread_Stop(WorkerThread* w) {
  if (!w) return -1;
  WorkerRecord* r = rec(w);
  reap(r);
  std::shared_ptr<WorkerState> s = r->state;
  if (!s) return -1;
  s->stop.store(true);
  {
    std::lock_guard<std::mutex> g(s->mutex);
    s->resumed = true;
    s->suspended.store(0);
  }
  s->cv.notify_all();
  bool ended;
  {
    std::unique_lock<std::mutex> lock(s->mutex);
    ended = detail::waitOnClock(s->cv, lock, kStopWaitMs, [&] { return s->ended; });
    // On a virtual clock the limit can pass before a busy host has run the thread at all: the
    // thread also gets the same span of real time.
    if (!ended && vorn::clock::isVirtual())
      ended = s->cv.wait_for(lock, std::chrono::milliseconds(kStopWaitMs), [&] { return s->ended; });
    if (ended) r->exitCode = s->exitCode;
  }
  // A thread that did not end keeps running on its own state; the record lets go of it.
  if (!ended) r->detached = true;
  letGo(*s, ended);
  r->state.reset();
  r->handle = nullptr;
  r->threadId = 0;
  return 0;
}

int32_t WorkerThread_RequestStop(WorkerThread* w) {
  if (!w) return -1;
  std::shared_ptr<WorkerState> s = rec(w)->state;
  if (!s) return -1;
  s->stop.store(true);
  {
    std::lock_guard<std::mutex> g(s->mutex);
    s->resumed = true;
    s->suspended.store(0);
  }
  s->cv.notify_all();
  return 0;
}

int32_t WorkerThread_Destroy(WorkerThread** w) {
  if (!w || !*w) return -1;
  WorkerThread_Stop(*w);
  delete rec(*w);
  *w = nullptr;
  return 0;
}

int32_t WorkerThread_Yield() { return sched_yield() == 0 ? 0 : -1; }

bool WorkerThread_IsSuspended(const WorkerThread* w) {
  if (!w) return true;
  auto* r = static_cast<const WorkerRecord*>(w);
  std::shared_ptr<WorkerState> s = r->state;
  return !s || s->suspended.load() != 0;
}

bool WorkerThread_StopRequested() { return tCurrent && tCurrent->stop.load(); }

struct TransportEvent {
  std::mutex mutex;
  std::condition_variable cv;
  bool signalled = false;
};

int32_t Event_Create(TransportEvent** out, int32_t initiallySignalled) {
  if (!out) return -1;
  *out = new (std::nothrow) TransportEvent{};
  if (!*out) return -1;
  (*out)->signalled = initiallySignalled != 0;
  return 0;
}

int32_t Event_Close(TransportEvent* event) {
  delete event;
  return 0;
}

int32_t Event_Set(TransportEvent* event) {
  if (!event) return -1;
  {
    std::lock_guard<std::mutex> g(event->mutex);
    event->signalled = true;
  }
  event->cv.notify_one();
  return 0;
}

int32_t Event_Wait(TransportEvent* event, int32_t ms) {
  if (!event) return -1;
  std::unique_lock<std::mutex> lock(event->mutex);
  if (!detail::waitOnClock(event->cv, lock, ms < 0 ? -1 : ms, [event] { return event->signalled; })) return -1;
  event->signalled = false;
  return 0;
}

void Transport_Sleep(uint32_t ms) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  detail::waitOnClock(cv, lock, static_cast<int32_t>(ms > 0x7FFFFFFFu ? 0x7FFFFFFFu : ms), [] { return false; });
}

struct TransportLock {
  std::recursive_mutex mutex;
};

int32_t Lock_Create(TransportLock** out) {
  if (!out) return 2;
  *out = new (std::nothrow) TransportLock{};
  return *out ? 0 : 2;
}

int32_t Lock_Delete(TransportLock** lock) {
  if (!lock || !*lock) return 3;
  delete *lock;
  *lock = nullptr;
  return 0;
}

int32_t Lock_Enter(TransportLock* lock) {
  if (lock) lock->mutex.lock();
  return 0;
}

int32_t Lock_Leave(TransportLock* lock) {
  if (lock) lock->mutex.unlock();
  return 0;
}

int32_t Net_CheckWinSock() {
  win::WSADATA data{};
  if (win::WSAStartup(win::MAKEWORD(2, 0), &data) != 0) return -1;
  if (data.wVersion != win::MAKEWORD(2, 0)) {
    win::WSACleanup();
    return -1;
  }
  return 0;
}

bool Net_ResolveHost(const char* host, uint32_t* address) {
  if (!host || !host[0] || !address) return false;
  uint32_t a = win::INADDR_NONE;
  if (host[0] >= '0' && host[0] <= '9') {
    a = win::inet_addr(host);
  } else if (const win::hostent* h = win::gethostbyname(host); h && h->h_addr_list && h->h_addr_list[0]) {
    std::memcpy(&a, h->h_addr_list[0], 4);
  }
  if (a == win::INADDR_NONE || a == 0) return false;
  *address = a;
  return true;
}

}  // namespace vorn::control
