// Internals of the message layer shared by its sources: the thread queue, windows and classes,
// the process-wide registry, the lock order, and the links between windows, queue, timers and
// polling.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform_internal.h"
#include "vorn/assert.h"
#include "win/message.h"

#pragma GCC visibility push(hidden)

namespace vorn::platform {

// A message sent from another thread, waiting for the window's thread to handle it.
struct SentItem {
  win::HWND hwnd;
  win::UINT msg;
  win::WPARAM wParam;
  win::LPARAM lParam;
  win::LRESULT result = 0;
  std::atomic<bool> done{false};
  win::DWORD senderTid;
};

struct Timer {
  win::HWND hwnd;
  win::UINT_PTR id;
  win::UINT interval;
  uint64_t due;  // on the tick scale (vorn::clock::nowMs)
  win::TIMERPROC proc;
};

// A descriptor watch (vorn::watchFd).
struct Watch {
  int fd;
  short events;
  vorn::FdCallback callback;
  void* user;
  uint64_t id;
  bool busy = false;  // its callback runs (further up the owner's stack)
};

// The message queue of one thread, made on the thread's first message call and released when
// the thread ends. Other threads reach it to post, send and wake.
struct Queue {
  win::DWORD tid = 0;
  int wakeFd = -1;  // eventfd: a post or send from another thread ends the owner's wait
  std::mutex m;     // see QueueLock
  // Under m:
  std::deque<win::MSG> posted;
  std::deque<std::shared_ptr<SentItem>> sent;
  std::vector<Timer> timers;
  uint64_t postCount = 0;  // posts so far
  // Owner thread only:
  uint64_t seenCount = 0;  // postCount at the last look
  int depth = 0;           // window-procedure calls under way (vorn::dispatchDepth)
  int emptyPeeks = 0;      // empty PeekMessage calls in a row
  win::UINT_PTR nextTimerId = 0x7000;
  std::vector<Watch> watches;
  uint64_t nextWatchId = 1;

  Queue();
  ~Queue();
  void wake();   // any thread
  void drain();  // owner thread
};

struct Class {
  std::string name;
  win::WNDCLASS wc{};
  std::vector<uint8_t> extra;
  int windows = 0;  // live windows of the class (under the registry lock)
};

struct Window {
  uint32_t id = 0;  // its handle (HandleKind::Window)
  std::shared_ptr<Class> cls;
  win::WNDPROC proc = nullptr;
  std::vector<uint8_t> extra;
  win::DWORD style = 0;
  win::DWORD exStyle = 0;
  uint32_t parent = 0;
  std::vector<uint32_t> children;
  win::LONG_PTR ctrlId = 0;
  win::LONG_PTR userData = 0;
  win::HINSTANCE instance = nullptr;
  std::string text;
  std::map<std::string, win::HANDLE> props;
  win::DWORD tid = 0;
  std::weak_ptr<Queue> queue;
  bool destroying = false;
  uint64_t serial = 0;  // creation order
};

// Process-wide registry of queues, classes and windows (its fields under RegistryLock).
struct Registry {
  std::mutex m;
  std::unordered_map<win::DWORD, std::weak_ptr<Queue>> queues;
  std::map<std::string, std::shared_ptr<Class>> classes;  // key: lower-case name
  std::unordered_map<uint32_t, std::shared_ptr<Window>> windows;
};
Registry& reg();
extern std::atomic<vorn::CreateObserver> gCreateObserver;

// Lock order: a queue's lock, then the registry's. A thread never takes a queue's lock while
// it holds the registry's or another queue's, and takes neither twice; the holders check it.
// The handle table and the socket registry have locks of their own that are taken last.
class QueueLock {
 public:
  explicit QueueLock(Queue& q);
  ~QueueLock();
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;

 private:
  Queue& q_;
};
class RegistryLock {
 public:
  RegistryLock();
  ~RegistryLock();
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;
};

std::string lower(const char* s);
win::DWORD currentTid();
inline uint32_t idOf(win::HWND h) {
  uintptr_t v = reinterpret_cast<uintptr_t>(h);
  return v > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(v);
}
inline win::HWND hwndOf(uint32_t id) { return reinterpret_cast<win::HWND>(static_cast<uintptr_t>(id)); }

// Queues (queue.cpp).
Queue& myQueue();                       // the calling thread's, made on first use
std::shared_ptr<Queue> myQueueShared();  // the same, shared
Queue* currentQueue();                  // the calling thread's, or null when not made yet
std::shared_ptr<Queue> queueOfThread(win::DWORD tid);
// Fields marked "owner thread only" are touched by the queue's own thread alone.
inline void ownerOnly(const Queue& q) { VORN_ASSERT(q.tid == currentTid()); }

// Dispatch (queue.cpp).
// Calls the window procedure at one more dispatch depth.
win::LRESULT callProc(const std::shared_ptr<Window>& w, win::HWND h, win::UINT msg, win::WPARAM wp,
                      win::LPARAM lp);
// Handles the messages other threads sent to this thread's windows.
void processSent(Queue& q);
void postTo(Queue& q, const win::MSG& m);
// One more dispatch depth for the life of the scope (owner thread).
class DepthScope {
 public:
  explicit DepthScope(Queue& q);
  ~DepthScope();
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;

 private:
  Queue& q_;
};

// Hooks and keyboard layouts (input.cpp).
// A new hook handle (process-wide).
win::HHOOK newHookHandle();
win::HHOOK addCallWndRetHook(win::HOOKPROC proc, win::DWORD tid);
bool removeCallWndRetHook(win::HHOOK hook);
// The hook after `hook` in the calling thread's WH_CALLWNDPROCRET chain: true when `hook` is one.
bool nextCallWndRetHook(win::HHOOK hook, win::HOOKPROC* next);
// After a window procedure handled a sent message on the calling thread.
void runCallWndRetHooks(win::HWND h, win::UINT msg, win::WPARAM wp, win::LPARAM lp, win::LRESULT result,
                        bool sentHere);
// A thread that ends: its hooks and its layout go.
void dropThreadInput(win::DWORD tid);

// Windows (window.cpp).
std::shared_ptr<Window> findWindow(win::HWND h);
std::shared_ptr<Window> findWindowOrFail(win::HWND h);  // ERROR_INVALID_WINDOW_HANDLE
// Windows of a thread that ends without destroying them: dropped without messages.
void dropThreadWindows(win::DWORD tid);
// Whether a message for window `target` passes the filter window `filter` (null: any; -1:
// thread messages only; else the window and its descendants). Takes the registry lock.
bool hwndMatches(win::HWND filter, win::HWND target);

// Timers (timer.cpp).
bool timerDue(Queue& q, uint64_t now);
// Nearest future timer expiry of the thread, or UINT64_MAX.
uint64_t nextDue(Queue& q);
// The due tick that passes the window filter, earliest first, as WM_TIMER in *out; with
// `remove` the timer starts its next period.
bool takeTimerTick(Queue& q, win::HWND filter, bool remove, win::MSG* out);
// Drops the timers of a window.
void dropTimers(Queue& q, win::HWND hwnd);

// Polling (poll.cpp).
// One poll of every source of the thread's wait; true when something arrived.
bool pollOnce(Queue& q, int timeoutMs);
// True when another thread of the process is ready to run (a peer may not have had the
// processor yet; virtual-clock waits wait for real meanwhile).
bool anotherThreadRunnable();
// The thread has nothing to deliver: waits for input (mayBlock = false bounds the real wait).
void idleWait(Queue& q, bool mayBlock);
// Runs every watch's pre-wait check (revents 0); true when a check posted a message.
bool preWaitChecks(Queue& q);

}  // namespace vorn::platform

#pragma GCC visibility pop
