// The per-thread message queue and dispatch: posting, sending, Get/Peek/WaitMessage, lock order.
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "message_internal.h"
#include "win/clock.h"

namespace vorn::platform {

namespace {

using namespace win;

// Empty PeekMessage calls in a row after which a spinning loop counts as blocked (virtual clock).
constexpr int kSpinPeeks = 1000;

// These two flags record which lock the calling thread holds, so the lock constructors can assert
// the order without any synchronisation of their own.
thread_local bool tQueueLocked = false;
thread_local bool tRegistryLocked = false;

// The calling thread's queue, made on first use and released when the thread ends.
struct QueueHolder {
  // The owning reference: the registry's map gives out a queue only through a weak reference, so
  // the queue dies with its thread unless another thread is using it at that moment.
  std::shared_ptr<Queue> q;
  ~QueueHolder() {
    if (!q) return;
    {
      // The entry goes first, so other threads stop finding this queue by id. The block ends
      // before the drop calls because the lock is not recursive, and a callee that took it would
      // assert.
      RegistryLock g;
      reg().queues.erase(q->tid);
    }
    dropThreadWindows(q->tid);
    dropThreadInput(q->tid);
  }
};
thread_local QueueHolder tHolder;

// What the quit flag of the core asks of the loop (see core_internal.h).
int hookDispatchDepth() { return vorn::dispatchDepth(); }
void hookWakeThread() { vorn::detail::wakeThread(); }
constexpr vorn::core::LoopHooks kLoopHooks{hookDispatchDepth, hookWakeThread};

// Not owned: whoever sets a source must keep it alive while threads fetch messages. Null makes
// findMessage skip the WM_PAINT step.
std::atomic<const vorn::PaintSource*> gPaintSource{nullptr};

thread_local LONG tMessageTime = 0;

// WH_GETMESSAGE hooks of the thread, newest first.
struct Hook {
  HHOOK handle;
  HOOKPROC proc;
};
thread_local std::vector<Hook> tHooks;
std::atomic<uintptr_t> gNextHook{0x5000};

void runHooks(MSG* msg, bool removed) {
  if (tHooks.empty()) return;
  // A copy, because the procedure may add or remove hooks and so move the vector's elements. Older
  // hooks run only if this one calls CallNextHookEx.
  Hook first = tHooks.front();
  first.proc(HC_ACTION, removed ? PM_REMOVE : PM_NOREMOVE, reinterpret_cast<LPARAM>(msg));
}

// Looks for the next message in Win32 order: posted messages, the quit, WM_PAINT, timer ticks.
bool findMessage(Queue& q, MSG* out, HWND filter, UINT lo, UINT hi, bool remove, bool forGet) {
  ownerOnly(q);
  // Both bounds zero means no filter; otherwise both ends count, so lo 0x100 and hi 0x102 admit
  // 0x100, 0x101 and 0x102. The quit, WM_PAINT and timer steps pass the same test.
  auto rangeMatches = [lo, hi](UINT msg) { return (lo == 0 && hi == 0) || (msg >= lo && msg <= hi); };
  // A quit counts as re-posted only when it is posted before the next message call.
  vorn::detail::quitOtherTaken();
  // Drain the wake-up first, then look: a wake-up is never consumed unseen.
  pollOnce(q, 0);
  // Runs window procedures, so no lock may be held here. Whatever they post is already in the
  // queue when takePosted looks.
  processSent(q);
  // Shared by the first look and by the second one made when the pre-wait checks report something,
  // so a posted message still goes ahead of a timer tick.
  auto takePosted = [&] {
    MSG m{};
    bool found = false;
    {
      QueueLock g(q);
      for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
        // hwndMatches takes the registry lock inside the queue's: the lock order.
        if (!rangeMatches(it->message) || !hwndMatches(filter, it->hwnd)) continue;
        m = *it;
        if (remove) q.posted.erase(it);
        found = true;
        break;
      }
      // Marks all posts so far as looked at, even if none matched or the message was left in
      // place. With three posts seen, WaitMessage returns for a post only once the count reaches
      // four.
      q.seenCount = q.postCount;
    }
    if (found) {
      if (remove) vorn::detail::quitOtherTaken();
      *out = m;
    }
    return found;
  };
  if (takePosted()) return true;
  int code = 0;
  // GetMessage takes a pending quit at any depth, while PeekMessage passes over a held one: a quit
  // held at depth 2 stays hidden from peeks at depth 2 and shows at depth 1. The window filter
  // does not hide a quit, but a range without WM_QUIT does.
  if (vorn::quitPending(&code) && (forGet || vorn::detail::quitVisibleToPeek()) && rangeMatches(WM_QUIT)) {
    *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(static_cast<intptr_t>(code)), 0,
               GetTickCount(), {0, 0}};
    // Also sets the mark that makes a PostQuitMessage coming before any other work count as a
    // re-post, which is then held.
    if (remove) vorn::detail::quitTaken();
    return true;
  }
  const vorn::PaintSource* paints = gPaintSource.load();
  // A filter of -1 asks for messages without a window, and a paint request always names one.
  if (paints && filter != reinterpret_cast<HWND>(-1) && rangeMatches(WM_PAINT)) {
    std::vector<HWND> waiting;
    paints->pending(waiting);
    for (HWND h : waiting) {
      if (!hwndMatches(filter, h)) continue;
      if (remove) {
        // Reported only on removal, so a peek with PM_NOREMOVE leaves the window's request as it
        // was.
        paints->taken(h);
        vorn::detail::quitOtherTaken();
      }
      *out = MSG{h, WM_PAINT, 0, 0, GetTickCount(), {0, 0}};
      return true;
    }
  }
  // Before a tick is taken the watches' pre-wait checks run too (a display shows what was
  // drawn): a thread whose timer falls due again before each tick is handled never waits.
  if (remove && rangeMatches(WM_TIMER) && timerDue(q, vorn::clock::nowMs()) && preWaitChecks(q) && takePosted())
    return true;
  if (rangeMatches(WM_TIMER) && takeTimerTick(q, filter, remove, out)) {
    if (remove) vorn::detail::quitOtherTaken();
    return true;
  }
  return false;
}

bool validFilter(HWND filter) {
  return !filter || filter == reinterpret_cast<HWND>(-1) || findWindow(filter) != nullptr;
}

}  // namespace

HHOOK newHookHandle() { return reinterpret_cast<HHOOK>(gNextHook.fetch_add(1)); }

// Non-blocking is essential: drain reads until a read fails and would otherwise hang. If no
// descriptor can be made, wake and drain do nothing.
Queue::Queue() { wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }
Queue::~Queue() {
  if (wakeFd >= 0) close(wakeFd);
}
void Queue::wake() {
  uint64_t one = 1;
  // The result can be ignored: when the counter is too full to add to, the descriptor is readable
  // already and the sleeper wakes anyway.
  if (wakeFd >= 0) (void)!write(wakeFd, &one, sizeof one);
}
void Queue::drain() {
  uint64_t v;
  // One read returns the whole count and resets it to zero, so five wakes cost one successful
  // read; the next read fails and ends the loop.
  while (wakeFd >= 0 && read(wakeFd, &v, sizeof v) > 0) {
  }
}

QueueLock::QueueLock(Queue& q) : q_(q) {
  VORN_ASSERT(!tRegistryLocked);  // queue first, then registry
  VORN_ASSERT(!tQueueLocked);     // one queue at a time
  q_.m.lock();
  tQueueLocked = true;
}
QueueLock::~QueueLock() {
  tQueueLocked = false;
  q_.m.unlock();
}

RegistryLock::RegistryLock() {
  VORN_ASSERT(!tRegistryLocked);  // not recursive
  reg().m.lock();
  tRegistryLocked = true;
}
RegistryLock::~RegistryLock() {
  tRegistryLocked = false;
  reg().m.unlock();
}

DWORD currentTid() {
  static thread_local DWORD tid = static_cast<DWORD>(syscall(SYS_gettid));
  return tid;
}

Queue& myQueue() {
  if (!tHolder.q) {
    // The first thread to need a queue installs the loop hooks, once for the process. Until then
    // the quit code sees depth 0 and wakes nobody.
    static const bool hooked = (vorn::core::setLoopHooks(&kLoopHooks), true);
    (void)hooked;
    auto q = std::make_shared<Queue>();
    q->tid = currentTid();
    RegistryLock g;
    reg().queues[q->tid] = q;
    tHolder.q = q;
  }
  return *tHolder.q;
}

std::shared_ptr<Queue> myQueueShared() {
  myQueue();
  return tHolder.q;
}

// Null when the thread has no queue yet. Unlike myQueue it makes none, so asking for the depth or
// a wake-up has no side effect.
Queue* currentQueue() { return tHolder.q.get(); }

std::shared_ptr<Queue> queueOfThread(DWORD tid) {
  RegistryLock g;
  auto it = reg().queues.find(tid);
  // Null also when the entry is still there but its queue has gone. A non-null result keeps the
  // queue alive even if its thread ends meanwhile.
  return it == reg().queues.end() ? nullptr : it->second.lock();
}

// Counts the window and timer procedures now running on this thread, nested ones included. The
// quit code compares this depth to decide when a held quit may show.
DepthScope::DepthScope(Queue& q) : q_(q) {
  ownerOnly(q_);
  VORN_ASSERT(q_.depth >= 0);
  ++q_.depth;
}
DepthScope::~DepthScope() {
  VORN_ASSERT(q_.depth > 0);
  --q_.depth;
}

LRESULT callProc(const std::shared_ptr<Window>& w, HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  WNDPROC proc;
  {
    // Only the read is locked. The procedure itself runs unlocked, because it may post, send or
    // look up windows, which take the lock again.
    RegistryLock g;
    proc = w->proc;
  }
  if (!proc) return 0;
  vorn::detail::quitOtherTaken();  // any other work in between: a later quit is a new one
  DepthScope depth(myQueue());
  return proc(h, msg, wp, lp);
}

void processSent(Queue& q) {
  ownerOnly(q);
  for (;;) {
    std::shared_ptr<SentItem> item;
    {
      // One item is taken per lock, and the lock is released before the call. A procedure that
      // sends messages itself can re-enter this function and carry on with the remaining items.
      QueueLock g(q);
      if (q.sent.empty()) return;
      item = q.sent.front();
      q.sent.pop_front();
    }
    auto w = findWindow(item->hwnd);
    if (w && w->tid == q.tid) {
      item->result = callProc(w, item->hwnd, item->msg, item->wParam, item->lParam);
      runCallWndRetHooks(item->hwnd, item->msg, item->wParam, item->lParam, item->result, false);
    }
    // Set last, since the sender reads the result as soon as it sees this. It is set even when the
    // window is gone or belongs to another thread, or the sender would go on waiting.
    item->done = true;
    if (auto sender = queueOfThread(item->senderTid)) sender->wake();
  }
}

void postTo(Queue& q, const MSG& m) {
  {
    QueueLock g(q);
    q.posted.push_back(m);
    // Raised under the same lock as the push, so WaitMessage never sees the count without the
    // message.
    ++q.postCount;
  }
  // A thread posting to itself is not asleep and looks at its queue before it next waits, so it
  // needs no wake-up.
  if (q.tid != currentTid()) q.wake();
}

}  // namespace vorn::platform

namespace vorn {

using namespace vorn::platform;

int dispatchDepth() {
  Queue* q = currentQueue();
  return q ? q->depth : 0;
}

void setPaintSource(const PaintSource* source) { gPaintSource.store(source); }

namespace detail {

void wakeThread() {
  if (Queue* q = currentQueue()) q->wake();
}

void wakeThreadId(win::DWORD tid) {
  if (auto q = queueOfThread(tid)) q->wake();
}

void purgePosted(win::HWND hwnd, win::UINT msg, win::WPARAM wParam) {
  auto w = findWindow(hwnd);
  if (!w) return;
  auto q = w->queue.lock();
  if (!q) return;
  QueueLock g(*q);
  // The lParam is not compared, so every posted message with this window, message and wParam goes,
  // whatever its lParam.
  std::erase_if(q->posted, [&](const win::MSG& m) {
    return m.hwnd == hwnd && m.message == msg && m.wParam == wParam;
  });
}

}  // namespace detail
}  // namespace vorn

namespace win {

using namespace vorn::platform;

BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (!hwnd) return PostThreadMessage(GetCurrentThreadId(), msg, wParam, lParam);
  auto w = findWindowOrFail(hwnd);
  if (!w) return FALSE;
  auto q = w->queue.lock();
  if (!q) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  postTo(*q, MSG{hwnd, msg, wParam, lParam, GetTickCount(), {0, 0}});
  return TRUE;
}

BOOL PostThreadMessage(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam) {
  // The caller's own queue is made on demand, so a thread can post to itself before its first
  // fetch. Another thread must already have a queue, or the call fails.
  std::shared_ptr<Queue> q = threadId == currentTid() ? myQueueShared() : queueOfThread(threadId);
  if (!q) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  postTo(*q, MSG{nullptr, msg, wParam, lParam, GetTickCount(), {0, 0}});
  return TRUE;
}

LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto w = findWindowOrFail(hwnd);
  if (!w) return 0;
  Queue& me = myQueue();
  // On the same thread the procedure is called directly, ahead of anything posted or sent and
  // still waiting.
  if (w->tid == me.tid) {
    LRESULT r = callProc(w, hwnd, msg, wParam, lParam);
    runCallWndRetHooks(hwnd, msg, wParam, lParam, r, true);
    return r;
  }
  auto target = w->queue.lock();
  if (!target) return 0;
  // Shared by both threads, so the item stays valid whichever side lets go of it first.
  auto item = std::make_shared<SentItem>();
  item->hwnd = hwnd;
  item->msg = msg;
  item->wParam = wParam;
  item->lParam = lParam;
  item->senderTid = me.tid;
  {
    QueueLock g(*target);
    target->sent.push_back(item);
  }
  target->wake();
  std::weak_ptr<Queue> weak = target;
  // Holding on to the target would keep its queue alive after its thread ended; weak would then
  // never expire and the loop below could not give up.
  target.reset();
  // Wait for the reply, handling messages that are sent to this thread meanwhile.
  while (!item->done) {
    // Without this, two threads sending to each other would both wait forever.
    processSent(me);
    if (item->done || weak.expired()) break;
    pollfd p{me.wakeFd, POLLIN, 0};
    // The 50 ms limit bounds how long a target thread that ended without replying goes unnoticed.
    if (::poll(&p, 1, 50) > 0) me.drain();
  }
  return item->result;
}

BOOL GetMessage(MSG* msg, HWND hwnd, UINT msgMin, UINT msgMax) {
  if (!msg || !validFilter(hwnd)) {
    SetLastError(msg ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
    // Neither TRUE nor FALSE: a loop that tests only for non-zero takes this error for a message.
    return -1;
  }
  Queue& q = myQueue();
  q.emptyPeeks = 0;
  for (;;) {
    if (findMessage(q, msg, hwnd, msgMin, msgMax, true, true)) {
      tMessageTime = static_cast<LONG>(msg->time);
      if (msg->message != WM_QUIT) runHooks(msg, true);
      return msg->message == WM_QUIT ? FALSE : TRUE;
    }
    // Returning from the wait does not promise a matching message, so the loop searches again.
    idleWait(q, true);
  }
}

BOOL PeekMessage(MSG* msg, HWND hwnd, UINT msgMin, UINT msgMax, UINT removeMsg) {
  if (!msg || !validFilter(hwnd)) {
    SetLastError(msg ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Queue& q = myQueue();
  if (findMessage(q, msg, hwnd, msgMin, msgMax, (removeMsg & PM_REMOVE) != 0, false)) {
    q.emptyPeeks = 0;
    tMessageTime = static_cast<LONG>(msg->time);
    if (msg->message != WM_QUIT) runHooks(msg, (removeMsg & PM_REMOVE) != 0);
    return TRUE;
  }
  // A loop that only peeks still reaches its timers on the virtual clock.
  if (vorn::clock::isVirtual() && ++q.emptyPeeks >= kSpinPeeks) {
    // The 1000th empty peek in a row waits and restarts the count. This call still returns FALSE;
    // the next peek looks again.
    q.emptyPeeks = 0;
    idleWait(q, false);
  }
  return FALSE;
}

HHOOK SetWindowsHookEx(int idHook, HOOKPROC proc, HINSTANCE, DWORD threadId) {
  if (idHook == WH_CALLWNDPROCRET && proc) {
    DWORD tid = threadId ? threadId : currentTid();
    // Makes the caller's queue so that the check below passes. For another thread without a queue,
    // control falls through to the parameter error.
    if (tid == currentTid()) myQueue();
    if (queueOfThread(tid)) return addCallWndRetHook(proc, tid);
  }
  if (idHook != WH_GETMESSAGE || !proc || (threadId != 0 && threadId != GetCurrentThreadId())) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HHOOK h = newHookHandle();
  tHooks.insert(tHooks.begin(), Hook{h, proc});
  return h;
}

BOOL UnhookWindowsHookEx(HHOOK hook) {
  // This list is the calling thread's own, so a WH_GETMESSAGE hook can be removed only by the
  // thread that set it.
  for (auto it = tHooks.begin(); it != tHooks.end(); ++it)
    if (it->handle == hook) {
      tHooks.erase(it);
      return TRUE;
    }
  if (removeCallWndRetHook(hook)) return TRUE;
  SetLastError(ERROR_INVALID_HOOK_HANDLE);
  return FALSE;
}

LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam) {
  for (size_t i = 0; i < tHooks.size(); ++i)
    if (tHooks[i].handle == hook) {
      // The list runs newest first, so the next index is the next older hook; after the oldest the
      // chain ends with 0.
      if (i + 1 < tHooks.size()) {
        Hook next = tHooks[i + 1];
        return next.proc(code, wParam, lParam);
      }
      return 0;
    }
  HOOKPROC next = nullptr;
  if (nextCallWndRetHook(hook, &next) && next) return next(code, wParam, lParam);
  return 0;
}

BOOL TranslateMessage(const MSG* msg) {
  if (!msg) return FALSE;
  if (msg->message == WM_KEYDOWN || msg->message == WM_SYSKEYDOWN) {
    WPARAM k = msg->wParam;
    char c = 0;
    // Letter key codes equal the upper-case characters, so 'A' (0x41) becomes 'a' (0x61); the
    // other accepted keys keep their code.
    if (k >= 'A' && k <= 'Z')
      c = static_cast<char>(k - 'A' + 'a');
    else if ((k >= '0' && k <= '9') || k == 0x20 || k == 0x08 || k == 0x0D || k == 0x1B || k == 0x09)
      c = static_cast<char>(k);
    if (c)
      PostMessage(msg->hwnd, msg->message == WM_KEYDOWN ? WM_CHAR : WM_SYSCHAR,
                  static_cast<WPARAM>(static_cast<unsigned char>(c)), msg->lParam);
    // TRUE even for a key that yields no character and posts nothing.
    return TRUE;
  }
  return msg->message == WM_KEYUP || msg->message == WM_SYSKEYUP;
}

LRESULT DispatchMessage(const MSG* msg) {
  if (!msg) return 0;
  if (msg->message == WM_TIMER && msg->lParam) {
    auto proc = reinterpret_cast<TIMERPROC>(msg->lParam);
    // This path bypasses callProc, so it counts the depth itself. The procedure gets the current
    // tick count, not the message's time.
    DepthScope depth(myQueue());
    proc(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
    return 0;
  }
  if (!msg->hwnd) return 0;
  auto w = findWindowOrFail(msg->hwnd);
  if (!w) return 0;
  // Calling it here would run the procedure on a thread that does not own the window.
  if (w->tid != currentTid()) {
    SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
    return 0;
  }
  return callProc(w, msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

BOOL WaitMessage() {
  Queue& q = myQueue();
  q.emptyPeeks = 0;
  vorn::detail::quitOtherTaken();
  for (;;) {
    pollOnce(q, 0);
    processSent(q);
    {
      QueueLock g(q);
      // Only posts newer than the last search end the wait; older messages that were left in the
      // queue do not.
      if (q.postCount != q.seenCount) return TRUE;
    }
    if (vorn::detail::quitVisibleToPeek()) return TRUE;
    if (timerDue(q, vorn::clock::nowMs())) return TRUE;
    idleWait(q, true);
  }
}

DWORD GetCurrentThreadId() { return currentTid(); }

LONG GetMessageTime() { return tMessageTime; }

}  // namespace win
