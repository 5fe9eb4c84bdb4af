/*
 * Implements Win32-style window classes, windows, timers and message queues on Linux, with one
 * eventfd per thread as its wake-up signal. A process-wide registry maps ids to windows and thread
 * ids to queues, while each thread owns its own queue through a thread-local holder. PostMessage
 * appends to the target's queue; SendMessage calls the window procedure directly or hands an item
 * to the owning thread and waits for the reply. GetMessage polls, runs sent messages, looks for a
 * match and idles until there is one, and DispatchMessage then runs the procedure. Where both
 * mutexes are held, the queue's is taken before the registry's, and window procedures are called
 * with neither held.
 */
#include "win/message.h"

#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform_internal.h"
#include "win/clock.h"
#include "win/handles.h"
#include "win/winsock.h"

namespace {

using namespace win;

// Empty PeekMessage calls in a row after which a spinning loop counts as blocked (virtual clock).
constexpr int kSpinPeeks = 1000;

// A message sent across threads. Sender and receiver each hold a shared_ptr, so the item outlives
// whichever of them lets go first.
struct SentItem {
  HWND hwnd;
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
  LRESULT result = 0;
  // Set after result is written, so a sender that sees it true also sees the result.
  std::atomic<bool> done{false};
  DWORD senderTid;
};

// A timer is identified by the pair of hwnd and id. due is an absolute time in milliseconds on
// vorn::clock, and proc travels to DispatchMessage in the lParam of WM_TIMER.
struct Timer {
  HWND hwnd;
  UINT_PTR id;
  UINT interval;
  uint64_t due;
  TIMERPROC proc;
};

// A descriptor watched by one thread. Code that runs callbacks refers to it by id, because a
// callback may change the vector and move or remove the entry.
struct Watch {
  int fd;
  short events;
  vorn::FdCallback callback;
  void* user;
  uint64_t id;
  // True while the callback runs; pollOnce then leaves the descriptor out and runWatch refuses to
  // enter it.
  bool busy = false;
};

struct Queue {
  DWORD tid = 0;
  // Stays -1 when eventfd fails; wake and drain then do nothing, and poll skips a negative
  // descriptor.
  int wakeFd = -1;
  // Guards posted, sent, timers and postCount, which other threads may touch through a shared_ptr
  // to the queue.
  std::mutex m;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentItem>> sent;
  std::vector<Timer> timers;
  uint64_t postCount = 0;  // posts so far (under m)
  // Owner thread only:
  uint64_t seenCount = 0;  // postCount at the last look
  // Window and timer procedures now running on this thread; it exceeds 1 when one of them sends or
  // dispatches another message.
  int depth = 0;
  int emptyPeeks = 0;
  UINT_PTR nextTimerId = 0x7000;
  std::vector<Watch> watches;
  // Ids are not reused, so an id kept from before a watch was removed finds nothing instead of a
  // newer watch.
  uint64_t nextWatchId = 1;

  Queue() { wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }
  ~Queue() {
    if (wakeFd >= 0) close(wakeFd);
  }
  // Any thread may call this. Wake-ups add up in the eventfd counter until the next drain, so
  // several of them end one wait.
  void wake() {
    uint64_t one = 1;
    if (wakeFd >= 0) (void)!write(wakeFd, &one, sizeof one);
  }
  // One read returns the whole counter and resets it to zero; the next read then fails because the
  // descriptor is non-blocking, which ends the loop.
  void drain() {
    uint64_t v;
    while (wakeFd >= 0 && read(wakeFd, &v, sizeof v) > 0) {
    }
  }
};

struct Class {
  std::string name;
  WNDCLASS wc{};
  std::vector<uint8_t> extra;
  // Live windows of this class, changed under the registry mutex; UnregisterClass refuses while it
  // is above zero.
  int windows = 0;
};

// Parent and children are kept as ids, not pointers, so windows do not own each other and an id of
// a destroyed window simply fails the lookup. Fields that can change after creation are accessed
// under the registry mutex.
struct Window {
  uint32_t id = 0;
  std::shared_ptr<Class> cls;
  WNDPROC proc = nullptr;
  std::vector<uint8_t> extra;
  DWORD style = 0;
  DWORD exStyle = 0;
  uint32_t parent = 0;
  std::vector<uint32_t> children;
  LONG_PTR ctrlId = 0;
  LONG_PTR userData = 0;
  HINSTANCE instance = nullptr;
  std::string text;
  std::map<std::string, HANDLE> props;
  // Set before the window enters the registry and not changed afterwards, which is why it is read
  // without the mutex.
  DWORD tid = 0;
  // Weak, so a window does not keep the queue of an ended thread alive; a failed lock() tells that
  // the thread is gone.
  std::weak_ptr<Queue> queue;
  // Makes a nested or repeated DestroyWindow return at once, so WM_DESTROY is not sent twice.
  bool destroying = false;
};

// Process-wide registry of queues, classes and windows.
struct Registry {
  // Guards the three maps and the changeable fields of the classes and windows in them. It is not
  // recursive: code that holds it must not call findWindow or anything else that locks it.
  std::mutex m;
  std::unordered_map<DWORD, std::weak_ptr<Queue>> queues;
  std::map<std::string, std::shared_ptr<Class>> classes;  // key: lower-case name
  std::unordered_map<uint32_t, std::shared_ptr<Window>> windows;
};

Registry& reg() {
  static Registry* r = new Registry;  // never destroyed: threads may end after exit starts
  return *r;
}

// Gives the lookup key for class and property names, which makes them case-insensitive; null
// becomes the empty string. The cast to unsigned char is needed because tolower is undefined for
// negative char values.
std::string lower(const char* s) {
  std::string r = s ? s : "";
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

DWORD currentTid() {
  static thread_local DWORD tid = static_cast<DWORD>(syscall(SYS_gettid));
  return tid;
}

// A window handle is a 32-bit id stored in a pointer. Larger values give 0, which no lookup
// accepts, so the special filter value -1 cannot be mistaken for a window on a 64-bit build.
uint32_t idOf(HWND h) {
  uintptr_t v = reinterpret_cast<uintptr_t>(h);
  return v > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(v);
}
HWND hwndOf(uint32_t id) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(id)); }

void dropThreadWindows(DWORD tid);

// The calling thread's queue, made on first use and released when the thread ends.
struct QueueHolder {
  std::shared_ptr<Queue> q;
  // Unregisters the queue first, so no other thread can newly find it by thread id, then drops the
  // windows. The member q is released after this body, and that is when the weak references to the
  // queue expire.
  ~QueueHolder() {
    if (!q) return;
    {
      // This scope must end before dropThreadWindows, which locks the same mutex.
      std::lock_guard g(reg().m);
      reg().queues.erase(q->tid);
    }
    dropThreadWindows(q->tid);
  }
};
thread_local QueueHolder tHolder;

// The reference stays valid until the calling thread ends. A thread that has not come through here
// has no queue, so other threads cannot post to it by id.
Queue& myQueue() {
  if (!tHolder.q) {
    auto q = std::make_shared<Queue>();
    q->tid = currentTid();
    std::lock_guard g(reg().m);
    reg().queues[q->tid] = q;
    tHolder.q = q;
  }
  return *tHolder.q;
}

// Returns a shared_ptr so the queue stays usable even if its thread ends meanwhile; null when that
// thread has no queue.
std::shared_ptr<Queue> queueOfThread(DWORD tid) {
  std::lock_guard g(reg().m);
  auto it = reg().queues.find(tid);
  return it == reg().queues.end() ? nullptr : it->second.lock();
}

// Locks the registry, so the caller must not hold its mutex. The returned pointer keeps the Window
// object alive even if another call removes it from the registry in the meantime.
std::shared_ptr<Window> findWindow(HWND h) {
  uint32_t id = idOf(h);
  if (!id) return nullptr;
  std::lock_guard g(reg().m);
  auto it = reg().windows.find(id);
  return it == reg().windows.end() ? nullptr : it->second;
}

std::shared_ptr<Window> findWindowOrFail(HWND h) {
  auto w = findWindow(h);
  if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return w;
}

// Windows of a thread that ends without destroying them: dropped without messages.
void dropThreadWindows(DWORD tid) {
  // Holds the windows beyond the locked scope, so their handles are released and the objects freed
  // without the registry mutex.
  std::vector<std::shared_ptr<Window>> dead;
  {
    std::lock_guard g(reg().m);
    for (auto it = reg().windows.begin(); it != reg().windows.end();) {
      if (it->second->tid == tid) {
        dead.push_back(it->second);
        it = reg().windows.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& w : dead) w->cls->windows--;
  }
  for (auto& w : dead) vorn::handleRelease(w->id);
}

// Whether msg for window `target` passes the filter window `filter` (null: any; -1: thread
// messages only; else the window and its descendants).
bool hwndMatches(HWND filter, HWND target) {
  if (!filter) return true;
  if (filter == reinterpret_cast<HWND>(-1)) return target == nullptr;
  if (!target) return false;
  uint32_t want = idOf(filter);
  uint32_t id = idOf(target);
  std::lock_guard g(reg().m);
  // Climbs from the target through its parents. With filter 5 and target 9 whose parent is 5, the
  // first turn compares 9, the second compares 5 and matches. The limit of 1000 steps keeps a loop
  // in the parent links from hanging the thread with the mutex held.
  for (int guard = 0; id && guard < 1000; ++guard) {
    if (id == want) return true;
    auto it = reg().windows.find(id);
    if (it == reg().windows.end()) return false;
    id = it->second->parent;
  }
  return false;
}

// Two zeros mean no range limit; otherwise both ends are included. With lo 0x100 and hi 0x109,
// message 0x102 passes and 0x113 does not, while lo 5 with hi 0 matches nothing.
bool rangeMatches(UINT msg, UINT lo, UINT hi) {
  if (lo == 0 && hi == 0) return true;
  return msg >= lo && msg <= hi;
}

LRESULT callProc(const std::shared_ptr<Window>& w, HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  WNDPROC proc;
  {
    // The procedure is copied under the lock because SetWindowLongPtr can replace it. The call
    // itself runs unlocked, since the procedure may call back into functions that take this mutex.
    std::lock_guard g(reg().m);
    proc = w->proc;
  }
  if (!proc) return 0;
  vorn::detail::quitOtherTaken();  // any other work in between: a later quit is a new one
  Queue& q = myQueue();
  ++q.depth;
  // A destructor lowers the count, so it is restored even if the procedure leaves by an exception.
  struct Leave {
    Queue& q;
    ~Leave() { --q.depth; }
  } leave{q};
  return proc(h, msg, wp, lp);
}

// Handles messages that other threads sent to this thread's windows.
void processSent(Queue& q) {
  for (;;) {
    std::shared_ptr<SentItem> item;
    {
      // The lock covers only the pop. The procedure runs without it, so it can post and send
      // freely, and items that arrive meanwhile are handled by a later turn of this loop.
      std::lock_guard g(q.m);
      if (q.sent.empty()) return;
      item = q.sent.front();
      q.sent.pop_front();
    }
    auto w = findWindow(item->hwnd);
    // The window may have been destroyed since the send; the result then stays 0, and the item is
    // still marked done so the sender can go on.
    if (w && w->tid == q.tid) item->result = callProc(w, item->hwnd, item->msg, item->wParam, item->lParam);
    // Must come before the wake: a sender woken earlier could still see false and go back to
    // waiting.
    item->done = true;
    if (auto sender = queueOfThread(item->senderTid)) sender->wake();
  }
}

// The pointer is good only until q.watches changes; look the id up again after running any
// callback.
Watch* findWatch(Queue& q, uint64_t id) {
  for (auto& w : q.watches)
    if (w.id == id) return &w;
  return nullptr;
}

// Calls a watch's callback (revents 0: the pre-wait check). The watch may be changed or removed
// by the callback; a running callback is not entered again.
void runWatch(Queue& q, uint64_t id, short revents) {
  Watch* w = findWatch(q, id);
  if (!w || w->busy) return;
  w->busy = true;
  // Copies are taken because the callback may add or remove watches and thereby move the vector,
  // leaving w dangling. For the same reason the watch is looked up again afterwards.
  int fd = w->fd;
  vorn::FdCallback cb = w->callback;
  void* user = w->user;
  cb(fd, revents, user);
  w = findWatch(q, id);
  if (!w) return;
  w->busy = false;
  // A hang-up or error that comes with POLLIN keeps the watch, so remaining data can still be
  // read. POLLHUP alone removes it, since poll would otherwise report it at once on each wait. An
  // invalid descriptor is removed in either case.
  bool over = (revents & POLLNVAL) || ((revents & (POLLHUP | POLLERR)) && !(revents & POLLIN));
  if (over) std::erase_if(q.watches, [id](const Watch& x) { return x.id == id; });
}

// The pre-wait check of every watch; true when a callback posted something.
bool preWaitChecks(Queue& q) {
  if (q.watches.empty()) return false;
  uint64_t before;
  {
    std::lock_guard g(q.m);
    // The counter only grows, so a message that was posted and already removed during the checks
    // still shows. Posts from other threads in that time count as well.
    before = q.postCount;
  }
  std::vector<uint64_t> ids;
  // The ids are collected first because callbacks may change the vector. A watch added by a
  // callback is not run in this pass, and one removed is skipped by runWatch.
  for (auto& w : q.watches) ids.push_back(w.id);
  for (uint64_t id : ids) runWatch(q, id, 0);
  std::lock_guard g(q.m);
  return q.postCount != before;
}

// One poll of the wake fd, the thread's sockets and its watched descriptors; socket readiness
// becomes posted events, a ready watch runs its callback. Returns true when something arrived.
bool pollOnce(Queue& q, int timeoutMs) {
  vorn::detail::SocketPoll p;
  // Slot 0 is the wake descriptor and the watch at index k of watchIds sits in slot 1 + k; the
  // code that reads the results relies on this layout.
  p.fds.push_back(pollfd{q.wakeFd, POLLIN, 0});
  p.socks.push_back(0);
  std::vector<uint64_t> watchIds;
  for (auto& w : q.watches) {
    if (w.busy) continue;  // its callback runs further up this stack
    p.fds.push_back(pollfd{w.fd, w.events, 0});
    p.socks.push_back(INVALID_SOCKET);
    watchIds.push_back(w.id);
  }
  vorn::detail::socketPollPrepare(p);
  int n;
  // A signal is not a timeout, so an interrupted poll is started again.
  do {
    n = ::poll(p.fds.data(), p.fds.size(), timeoutMs);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  if (p.fds[0].revents) q.drain();
  // Readiness is saved with ids before anything is dispatched, because a callback may remove a
  // later watch in this list or change the vector.
  std::vector<std::pair<uint64_t, short>> ready;
  for (size_t i = 0; i < watchIds.size(); ++i)
    if (short r = p.fds[1 + i].revents) ready.emplace_back(watchIds[i], r);
  vorn::detail::socketPollDispatch(p);
  for (auto& [id, r] : ready) runWatch(q, id, r);
  return true;
}

std::atomic<const vorn::PaintSource*> gPaintSource{nullptr};

bool timerDue(Queue& q, uint64_t now) {
  std::lock_guard g(q.m);
  for (auto& t : q.timers)
    if (t.due <= now) return true;
  return false;
}

// Nearest future timer expiry of the thread, or UINT64_MAX. A tick already due and still
// waiting was passed over by a message filter: it must not make the wait spin.
uint64_t nextDue(Queue& q) {
  // With now at 1000 and timers due at 990 and 1040, the result is 1040.
  uint64_t now = vorn::clock::nowMs();
  std::lock_guard g(q.m);
  uint64_t d = UINT64_MAX;
  for (auto& t : q.timers)
    if (t.due > now) d = std::min(d, t.due);
  return d;
}

// The thread has nothing to deliver: wait for input. With the virtual clock the clock jumps to
// the next timer instead of sleeping (after a grace period of real waiting when sockets may
// answer). mayBlock = false bounds the real wait (a spinning PeekMessage loop).
void idleWait(Queue& q, bool mayBlock) {
  // The next expiry is taken first: a timer that falls due while the checks run still ends the
  // wait.
  uint64_t due = nextDue(q);
  // What a watched source already holds comes first; what it posts ends the wait.
  if (preWaitChecks(q)) return;
  if (!vorn::clock::isVirtual()) {
    int timeout = -1;
    if (due != UINT64_MAX) {
      uint64_t now = vorn::clock::nowMs();
      // With due at 1040 and now at 1015 the wait is 25 ms; if the expiry passed during the checks
      // it is 0. The cap keeps the value within the int that poll takes.
      timeout = due <= now ? 0 : static_cast<int>(std::min<uint64_t>(due - now, 0x7FFFFFFF));
    }
    // Without permission to block, both the endless wait (-1) and longer waits shrink to 1 ms.
    if (!mayBlock && (timeout < 0 || timeout > 1)) timeout = 1;
    pollOnce(q, timeout);
    return;
  }
  // Input that is already there is taken before the virtual clock moves, so a jump does not
  // overtake it.
  if (pollOnce(q, 0)) return;
  bool sockets = !q.watches.empty() || vorn::detail::threadHasSockets();
  if (sockets && pollOnce(q, vorn::clock::graceMs())) return;
  if (due != UINT64_MAX) {
    // The jump only makes the timer due. The tick itself is produced by the next findMessage call.
    vorn::detail::clockAdvanceTo(due);
    return;
  }
  // With no future timer there is nothing to advance to, so only a wake-up or descriptor activity
  // can end an unbounded wait.
  pollOnce(q, mayBlock ? -1 : 1);
}

// Looks for the next message in Win32 order: posted messages, the quit, WM_PAINT, timer ticks.
bool findMessage(Queue& q, MSG* out, HWND filter, UINT lo, UINT hi, bool remove, bool forGet) {
  // A quit counts as re-posted only when it is posted before the next message call.
  vorn::detail::quitOtherTaken();
  // Drain the wake-up first, then look: a wake-up is never consumed unseen.
  pollOnce(q, 0);
  // Sent messages run on every look, whatever the filter, and before posted ones are searched.
  // Their procedures may post messages that the search below then finds.
  processSent(q);
  MSG m{};
  bool found = false;
  {
    std::unique_lock g(q.m);
    // Takes the oldest message that passes both filters; those skipped keep their place in the
    // queue.
    for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
      // Lock order is always queue, then registry.
      if (!rangeMatches(it->message, lo, hi) || !hwndMatches(filter, it->hwnd)) continue;
      m = *it;
      if (remove) q.posted.erase(it);
      found = true;
      break;
    }
    // Marks every post as seen, including those the filter rejected. If three posts were all
    // rejected, a following WaitMessage is not ended by them but only by a fourth post or another
    // event.
    q.seenCount = q.postCount;
  }
  if (found) {
    if (remove) vorn::detail::quitOtherTaken();
    *out = m;
    return true;
  }
  // GetMessage sees a pending quit in any case, PeekMessage only when quitVisibleToPeek allows it.
  // The message range applies to the quit, the window filter does not.
  int code = 0;
  if (vorn::quitPending(&code) && (forGet || vorn::detail::quitVisibleToPeek()) &&
      rangeMatches(WM_QUIT, lo, hi)) {
    *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(static_cast<intptr_t>(code)), 0,
               GetTickCount(), {0, 0}};
    if (remove) vorn::detail::quitTaken();
    return true;
  }
  // The paint source is optional. The filter -1 skips it because it asks for messages without a
  // window, and WM_PAINT has one.
  const vorn::PaintSource* paints = gPaintSource.load();
  if (paints && filter != reinterpret_cast<HWND>(-1) && rangeMatches(WM_PAINT, lo, hi)) {
    std::vector<HWND> waiting;
    paints->pending(waiting);
    for (HWND h : waiting) {
      if (!hwndMatches(filter, h)) continue;
      if (remove) {
        paints->taken(h);
        vorn::detail::quitOtherTaken();
      }
      *out = MSG{h, WM_PAINT, 0, 0, GetTickCount(), {0, 0}};
      return true;
    }
  }
  if (rangeMatches(WM_TIMER, lo, hi)) {
    uint64_t now = vorn::clock::nowMs();
    // Due timers are copied, so the sort leaves the queue's own list in its order.
    std::vector<Timer> due;
    {
      std::lock_guard g(q.m);
      for (auto& t : q.timers)
        if (t.due <= now) due.push_back(t);
    }
    // The longest overdue timer goes first, so one with a short interval cannot starve the others.
    // At time 100, a timer due at 60 is delivered before one due at 90.
    std::sort(due.begin(), due.end(), [](const Timer& a, const Timer& b) { return a.due < b.due; });
    for (auto& t : due) {
      if (!hwndMatches(filter, t.hwnd)) continue;
      if (filter == reinterpret_cast<HWND>(-1) && t.hwnd) continue;
      if (remove) {
        // The timer is found again by window and id because t is a copy. The next tick counts from
        // now, so missed ticks merge into one: with interval 50, due at 100 and taken at 230, the
        // next is at 280. A look without removal leaves the timer due.
        std::lock_guard g(q.m);
        for (auto& x : q.timers)
          if (x.hwnd == t.hwnd && x.id == t.id) x.due = now + x.interval;
      }
      *out = MSG{t.hwnd, WM_TIMER, t.id, reinterpret_cast<LPARAM>(t.proc), static_cast<DWORD>(now),
                 {0, 0}};
      if (remove) vorn::detail::quitOtherTaken();
      return true;
    }
  }
  return false;
}

bool validFilter(HWND filter) {
  return !filter || filter == reinterpret_cast<HWND>(-1) || findWindow(filter) != nullptr;
}

void postTo(Queue& q, const MSG& m) {
  {
    std::lock_guard g(q.m);
    q.posted.push_back(m);
    ++q.postCount;
  }
  // The calling thread needs no wake-up for its own queue: it is running, and GetMessage searches
  // the queue before it waits.
  if (q.tid != currentTid()) q.wake();
}

// Time of the last message that GetMessage or PeekMessage returned on this thread, including one
// that was only peeked at.
thread_local LONG tMessageTime = 0;

}  // namespace

namespace vorn {

// Returns a snapshot, so DestroyWindow can destroy the children while it walks the list. An
// unknown parent gives an empty one.
std::vector<win::HWND> windowChildren(win::HWND parent) {
  std::vector<win::HWND> r;
  auto w = findWindow(parent);
  if (!w) return r;
  std::lock_guard g(reg().m);
  for (uint32_t c : w->children) r.push_back(hwndOf(c));
  return r;
}

// Reads the holder directly, so asking does not create a queue for a thread that has none.
int dispatchDepth() { return tHolder.q ? tHolder.q->depth : 0; }

bool watchFd(int fd, short events, FdCallback callback, void* user) {
  if (fd < 0 || !callback) {
    win::SetLastError(win::ERROR_INVALID_PARAMETER);
    return false;
  }
  Queue& q = myQueue();
  for (auto& w : q.watches) {
    if (w.fd != fd) continue;
    // A thread has one watch per descriptor: a second call replaces the settings in place and
    // keeps the id and the busy mark, so a callback may do this to its own watch.
    w.events = events;
    w.callback = callback;
    w.user = user;
    return true;
  }
  q.watches.push_back(Watch{fd, events, callback, user, q.nextWatchId++});
  return true;
}

// Reaches only the calling thread's watches. A callback may remove its own watch; runWatch then no
// longer finds the id and stops.
bool unwatchFd(int fd) {
  if (!tHolder.q) return false;
  return std::erase_if(tHolder.q->watches, [fd](const Watch& w) { return w.fd == fd; }) > 0;
}

// Only the pointer is stored, so the source must stay alive as long as it is set. Null turns
// WM_PAINT generation off.
void setPaintSource(const PaintSource* source) { gPaintSource.store(source); }

namespace detail {

void wakeThread() {
  if (tHolder.q) tHolder.q->wake();
}

void wakeThreadId(win::DWORD tid) {
  if (auto q = queueOfThread(tid)) q->wake();
}

win::DWORD windowThread(win::HWND hwnd) {
  auto w = findWindow(hwnd);
  return w ? w->tid : 0;
}

// Removes every posted copy with the same window, message and wParam; lParam is not compared, and
// sent messages and timers stay.
void purgePosted(win::HWND hwnd, win::UINT msg, win::WPARAM wParam) {
  auto w = findWindow(hwnd);
  if (!w) return;
  auto q = w->queue.lock();
  if (!q) return;
  std::lock_guard g(q->m);
  q->posted.erase(std::remove_if(q->posted.begin(), q->posted.end(),
                                 [&](const MSG& m) {
                                   return m.hwnd == hwnd && m.message == msg && m.wParam == wParam;
                                 }),
                  q->posted.end());
}

}  // namespace detail
}  // namespace vorn

namespace win {

ATOM RegisterClass(const WNDCLASS* wc) {
  // Negative sizes must be refused here because they are later cast to size_t, where they would
  // become huge.
  if (!wc || !wc->lpszClassName || !*wc->lpszClassName || !wc->lpfnWndProc || wc->cbClsExtra < 0 ||
      wc->cbWndExtra < 0 || wc->cbClsExtra > 40000 || wc->cbWndExtra > 40000) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string key = lower(wc->lpszClassName);
  // The check for the name and the insertion share one lock, so two threads cannot both register
  // the same class.
  std::lock_guard g(reg().m);
  if (reg().classes.count(key)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  auto c = std::make_shared<Class>();
  c->name = wc->lpszClassName;
  c->wc = *wc;
  c->wc.lpszClassName = nullptr;  // the caller's text need not outlive the call
  c->wc.lpszMenuName = nullptr;
  c->extra.assign(static_cast<size_t>(wc->cbClsExtra), 0);
  reg().classes[key] = c;
  // The counter is shared by all threads and protected by the registry mutex held here. The first
  // class gets 0xC000, the next 0xC001.
  static ATOM next = 0xC000;
  return next == 0xFFFF ? next : next++;
}

BOOL UnregisterClass(LPCSTR className, HINSTANCE) {
  std::string key = lower(className);
  std::lock_guard g(reg().m);
  auto it = reg().classes.find(key);
  if (it == reg().classes.end()) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  if (it->second->windows > 0) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  reg().classes.erase(it);
  return TRUE;
}

LONG_PTR GetClassLongPtr(HWND hwnd, int index) {
  auto w = findWindowOrFail(hwnd);
  if (!w) return 0;
  std::lock_guard g(reg().m);
  Class& c = *w->cls;
  if (index == GCLP_WNDPROC) return reinterpret_cast<LONG_PTR>(c.wc.lpfnWndProc);
  if (index == GCL_STYLE) return c.wc.style;
  // index is a byte offset, and the whole value must fit. With 12 extra bytes and an 8-byte
  // LONG_PTR, index 4 is accepted (4 + 8 = 12) and 5 is refused. The test for negative values must
  // come before the cast.
  if (index < 0 || static_cast<size_t>(index) + sizeof(LONG_PTR) > c.extra.size()) {
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
  }
  LONG_PTR v;
  // Copied with memcpy because the offset need not be aligned for LONG_PTR.
  std::memcpy(&v, c.extra.data() + index, sizeof v);
  return v;
}

LONG_PTR SetClassLongPtr(HWND hwnd, int index, LONG_PTR value) {
  auto w = findWindowOrFail(hwnd);
  if (!w) return 0;
  std::lock_guard g(reg().m);
  Class& c = *w->cls;
  LONG_PTR old;
  if (index == GCLP_WNDPROC) {
    old = reinterpret_cast<LONG_PTR>(c.wc.lpfnWndProc);
    // Affects only windows created later, because CreateWindowEx copies the procedure into each
    // window.
    c.wc.lpfnWndProc = reinterpret_cast<WNDPROC>(value);
    return old;
  }
  if (index == GCL_STYLE) {
    old = c.wc.style;
    c.wc.style = static_cast<UINT>(value);
    return old;
  }
  if (index < 0 || static_cast<size_t>(index) + sizeof(LONG_PTR) > c.extra.size()) {
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
  }
  std::memcpy(&old, c.extra.data() + index, sizeof old);
  std::memcpy(c.extra.data() + index, &value, sizeof value);
  return old;
}

// The address of a static serves as a non-null handle that is the same on each call; the module
// name is ignored.
HINSTANCE GetModuleHandle(LPCSTR) {
  static char self;
  return reinterpret_cast<HINSTANCE>(&self);
}

// Removes a window from the registry, its class count and its parent's children, releases its
// handle and drops its pending messages and timers.
static void forgetWindow(Window& w, HWND hwnd) {
  {
    std::lock_guard g(reg().m);
    reg().windows.erase(w.id);
    w.cls->windows--;
    // The parent may already have left the registry, in which case there is no list to update.
    if (w.parent) {
      auto p = reg().windows.find(w.parent);
      if (p != reg().windows.end()) std::erase(p->second->children, w.id);
    }
  }
  vorn::handleRelease(w.id);
  // Done after the registry lock is released: taking the queue's mutex inside it would reverse the
  // lock order used by findMessage and could deadlock.
  if (auto q = w.queue.lock()) {
    std::lock_guard g(q->m);
    std::erase_if(q->posted, [&](const MSG& m) { return m.hwnd == hwnd; });
    std::erase_if(q->timers, [&](const Timer& t) { return t.hwnd == hwnd; });
  }
}

HWND CreateWindowEx(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                    int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                    void* param) {
  // Makes the queue if needed; the calling thread becomes the window's owner, and its messages are
  // handled there.
  Queue& q = myQueue();
  vorn::detail::quitOtherTaken();
  auto w = std::make_shared<Window>();
  {
    std::lock_guard g(reg().m);
    auto it = reg().classes.find(lower(className));
    if (it == reg().classes.end()) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    w->cls = it->second;
  }
  if (parent && !findWindow(parent)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  w->proc = w->cls->wc.lpfnWndProc;
  w->extra.assign(static_cast<size_t>(w->cls->wc.cbWndExtra), 0);
  w->style = style;
  w->exStyle = exStyle;
  w->parent = idOf(parent);
  // For child windows the menu argument carries the control id that GetDlgItem searches for; other
  // windows get 0.
  w->ctrlId = (style & WS_CHILD) ? static_cast<LONG_PTR>(reinterpret_cast<intptr_t>(menu)) : 0;
  w->instance = instance;
  w->tid = q.tid;
  w->queue = tHolder.q;
  // Up to here nothing has been entered in the registry, so a failure can simply return and let
  // the shared_ptr free the window.
  w->id = vorn::handleRegister(w.get(), vorn::HandleKind::Window);
  if (!w->id) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HWND h = hwndOf(w->id);
  {
    std::lock_guard g(reg().m);
    // The window is registered before its first message, so the procedure can already use the
    // handle in WM_NCCREATE.
    reg().windows[w->id] = w;
    w->cls->windows++;
    if (w->parent) {
      auto p = reg().windows.find(w->parent);
      if (p != reg().windows.end()) p->second->children.push_back(w->id);
    }
  }
  // Lives on this stack frame: a procedure may use the pointer only while it handles the two
  // creation messages.
  CREATESTRUCT cs{param, instance, menu, parent, height, width, y, x, static_cast<LONG>(style),
                  windowName, className, exStyle};
  // The two refusals differ. A zero from WM_NCCREATE leads only to WM_NCDESTROY, while -1 from
  // WM_CREATE goes through DestroyWindow and so also sends WM_DESTROY. A procedure that passes
  // WM_NCCREATE to DefWindowProc gets TRUE and continues.
  if (!callProc(w, h, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
    callProc(w, h, WM_NCDESTROY, 0, 0);
    forgetWindow(*w, h);
    return nullptr;
  }
  if (callProc(w, h, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow(h);
    return nullptr;
  }
  return h;
}

BOOL DestroyWindow(HWND hwnd) {
  auto w = findWindowOrFail(hwnd);
  if (!w) return FALSE;
  // Only the owner may destroy a window, since the procedure is called directly on the current
  // thread.
  if (w->tid != currentTid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  {
    std::lock_guard g(reg().m);
    // The flag is tested and set under one lock, before any message goes out, so a procedure that
    // calls DestroyWindow again from WM_DESTROY does not recurse.
    if (w->destroying) return TRUE;
    w->destroying = true;
    w->style &= ~WS_VISIBLE;
  }
  // The parent hears WM_DESTROY while its children still exist, and WM_NCDESTROY after they were
  // destroyed. The handle stays valid for the procedure through both and is forgotten only
  // afterwards.
  callProc(w, hwnd, WM_DESTROY, 0, 0);
  for (HWND c : vorn::windowChildren(hwnd)) DestroyWindow(c);
  callProc(w, hwnd, WM_NCDESTROY, 0, 0);
  forgetWindow(*w, hwnd);
  return TRUE;
}

BOOL IsWindow(HWND hwnd) { return findWindow(hwnd) ? TRUE : FALSE; }

namespace {

template <class T>
bool extraAccess(Window& w, int index, T* get, const T* set) {
  // Works on any type by byte offset; the caller holds the registry mutex. The old value is copied
  // out before the new one goes in, so a setter gets both from one call.
  if (index < 0 || static_cast<size_t>(index) + sizeof(T) > w.extra.size()) {
    SetLastError(ERROR_INVALID_INDEX);
    return false;
  }
  if (get) std::memcpy(get, w.extra.data() + index, sizeof(T));
  if (set) std::memcpy(w.extra.data() + index, set, sizeof(T));
  return true;
}

// GWL/GWLP fields; returns false when index is not one.
bool fieldAccess(Window& w, int index, LONG_PTR* old, const LONG_PTR* set) {
  switch (index) {
    case GWLP_WNDPROC:
      *old = reinterpret_cast<LONG_PTR>(w.proc);
      if (set) w.proc = reinterpret_cast<WNDPROC>(*set);
      return true;
    case GWLP_HINSTANCE:
      *old = reinterpret_cast<LONG_PTR>(w.instance);
      if (set) w.instance = reinterpret_cast<HINSTANCE>(*set);
      return true;
    case GWLP_HWNDPARENT:
      *old = static_cast<LONG_PTR>(w.parent);
      return true;
    case GWLP_ID:
      *old = w.ctrlId;
      if (set) w.ctrlId = *set;
      return true;
    // The value passes through LONG and is sign-extended: a style of 0x80000000 reads as a
    // negative LONG_PTR.
    case GWL_STYLE:
      *old = static_cast<LONG_PTR>(static_cast<LONG>(w.style));
      if (set) w.style = static_cast<DWORD>(*set);
      return true;
    case GWL_EXSTYLE:
      *old = static_cast<LONG_PTR>(static_cast<LONG>(w.exStyle));
      if (set) w.exStyle = static_cast<DWORD>(*set);
      return true;
    case GWLP_USERDATA:
      *old = w.userData;
      if (set) w.userData = *set;
      return true;
    default:
      return false;
  }
}

}  // namespace

// Negative indexes name the built-in fields, the others are byte offsets into the window's extra
// bytes.
LONG_PTR GetWindowLongPtr(HWND hwnd, int index) {
  auto w = findWindowOrFail(hwnd);
  if (!w) return 0;
  std::lock_guard g(reg().m);
  LONG_PTR v = 0;
  if (index < 0) {
    if (!fieldAccess(*w, index, &v, nullptr)) SetLastError(ERROR_INVALID_INDEX);
    return v;
  }
  extraAccess<LONG_PTR>(*w, index, &v, nullptr);
  return v;
}

// A result of 0 may be the old value or a failure; only a failure sets the last error here.
LONG_PTR SetWindowLongPtr(HWND hwnd, int index, LONG_PTR value) {
  auto w = findWindowOrFail(hwnd);
  if (!w) return 0;
  std::lock_guard g(reg().m);
  LONG_PTR old = 0;
  if (index < 0) {
    if (!fieldAccess(*w, index, &old, &value)) SetLastError(ERROR_INVALID_INDEX);
    return old;
  }
  extraAccess<LONG_PTR>(*w, index, &old, &value);
  return old;
}

// Built-in fields are read at full width and cut to 32 bits, so a pointer loses its upper half on
// a 64-bit build. Extra bytes are read as a 4-byte LONG, which allows offsets nearer to the end
// than GetWindowLongPtr does.
LONG GetWindowLong(HWND hwnd, int index) {
  if (index < 0) return static_cast<LONG>(GetWindowLongPtr(hwnd, index));
  auto w = findWindowOrFail(hwnd);
  if (!w) return 0;
  std::lock_guard g(reg().m);
  LONG v = 0;
  extraAccess<LONG>(*w, index, &v, nullptr);
  return v;
}

LONG SetWindowLong(HWND hwnd, int index, LONG value) {
  if (index < 0) return static_cast<LONG>(SetWindowLongPtr(hwnd, index, value));
  auto w = findWindowOrFail(hwnd);
  if (!w) return 0;
  std::lock_guard g(reg().m);
  LONG old = 0;
  extraAccess<LONG>(*w, index, &old, &value);
  return old;
}

HWND GetParent(HWND hwnd) {
  auto w = findWindowOrFail(hwnd);
  if (!w) return nullptr;
  std::lock_guard g(reg().m);
  return hwndOf(w->parent);
}

HWND GetDlgItem(HWND parent, int id) {
  auto w = findWindowOrFail(parent);
  if (!w) return nullptr;
  std::lock_guard g(reg().m);
  // Searches direct children only, in order of creation; with duplicate ids the oldest child wins.
  for (uint32_t c : w->children) {
    auto it = reg().windows.find(c);
    if (it != reg().windows.end() && it->second->ctrlId == id) return hwndOf(c);
  }
  return nullptr;
}

int GetDlgCtrlID(HWND hwnd) { return static_cast<int>(GetWindowLongPtr(hwnd, GWLP_ID)); }

// The text comes from the window procedure through WM_GETTEXT, so a window can supply its own. The
// buffer is emptied first and thus holds a valid string even if the procedure writes nothing.
int GetWindowText(HWND hwnd, LPSTR buffer, int size) {
  if (!buffer || size <= 0) return 0;
  buffer[0] = 0;
  return static_cast<int>(SendMessage(hwnd, WM_GETTEXT, static_cast<WPARAM>(size),
                                      reinterpret_cast<LPARAM>(buffer)));
}

int GetWindowTextLength(HWND hwnd) {
  return static_cast<int>(SendMessage(hwnd, WM_GETTEXTLENGTH, 0, 0));
}

BOOL SetWindowText(HWND hwnd, LPCSTR text) {
  return SendMessage(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) ? TRUE : FALSE;
}

// Returns whether the window was visible before. Every command except SW_HIDE counts as showing,
// and WM_SHOWWINDOW goes out only on a change, after the lock is released because SendMessage
// takes it again.
BOOL ShowWindow(HWND hwnd, int cmd) {
  auto w = findWindowOrFail(hwnd);
  if (!w) return FALSE;
  bool was;
  {
    std::lock_guard g(reg().m);
    was = (w->style & WS_VISIBLE) != 0;
    if (cmd == SW_HIDE)
      w->style &= ~WS_VISIBLE;
    else
      w->style |= WS_VISIBLE;
  }
  bool now = cmd != SW_HIDE;
  if (was != now) SendMessage(hwnd, WM_SHOWWINDOW, now ? TRUE : FALSE, 0);
  return was ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND hwnd) {
  auto w = findWindow(hwnd);
  if (!w) return FALSE;
  std::lock_guard g(reg().m);
  return (w->style & WS_VISIBLE) ? TRUE : FALSE;
}

BOOL EnableWindow(HWND hwnd, BOOL enable) {
  auto w = findWindowOrFail(hwnd);
  if (!w) return FALSE;
  bool wasDisabled;
  {
    std::lock_guard g(reg().m);
    wasDisabled = (w->style & WS_DISABLED) != 0;
    if (enable)
      w->style &= ~WS_DISABLED;
    else
      w->style |= WS_DISABLED;
  }
  // Equality means a change here: disabled (true) and to be enabled (true), or enabled (false) and
  // to be disabled (false). Disabling a window that is already disabled compares true with false
  // and sends nothing.
  if (wasDisabled == static_cast<bool>(enable)) SendMessage(hwnd, WM_ENABLE, enable ? TRUE : FALSE, 0);
  return wasDisabled ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND hwnd) {
  auto w = findWindow(hwnd);
  if (!w) return FALSE;
  std::lock_guard g(reg().m);
  return (w->style & WS_DISABLED) ? FALSE : TRUE;
}

DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* processId) {
  auto w = findWindowOrFail(hwnd);
  if (!w) return 0;
  if (processId) *processId = static_cast<DWORD>(getpid());
  return w->tid;
}

// An existing property of the same name, in any letter case, is overwritten. Only the handle value
// is stored.
BOOL SetProp(HWND hwnd, LPCSTR name, HANDLE data) {
  auto w = findWindowOrFail(hwnd);
  if (!w || !name) return FALSE;
  std::lock_guard g(reg().m);
  w->props[lower(name)] = data;
  return TRUE;
}

HANDLE GetProp(HWND hwnd, LPCSTR name) {
  auto w = findWindow(hwnd);
  if (!w || !name) return nullptr;
  std::lock_guard g(reg().m);
  auto it = w->props.find(lower(name));
  return it == w->props.end() ? nullptr : it->second;
}

// Forgets the entry and returns its value; what the handle refers to is left to the caller.
HANDLE RemoveProp(HWND hwnd, LPCSTR name) {
  auto w = findWindow(hwnd);
  if (!w || !name) return nullptr;
  std::lock_guard g(reg().m);
  auto it = w->props.find(lower(name));
  if (it == w->props.end()) return nullptr;
  HANDLE h = it->second;
  w->props.erase(it);
  return h;
}

LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_NCCREATE: {
      auto w = findWindow(hwnd);
      auto* cs = reinterpret_cast<const CREATESTRUCT*>(lParam);
      // The title is stored here, so a procedure that answers WM_NCCREATE without calling
      // DefWindowProc starts with an empty text.
      if (w && cs && cs->lpszName) {
        std::lock_guard g(reg().m);
        w->text = cs->lpszName;
      }
      return TRUE;
    }
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_SETTEXT: {
      auto w = findWindow(hwnd);
      if (!w) return FALSE;
      std::lock_guard g(reg().m);
      w->text = lParam ? reinterpret_cast<const char*>(lParam) : "";
      return TRUE;
    }
    case WM_GETTEXT: {
      auto w = findWindow(hwnd);
      char* buf = reinterpret_cast<char*>(lParam);
      if (!w || !buf || wParam == 0) return 0;
      std::lock_guard g(reg().m);
      // wParam is the buffer size including the terminator. For a text of 10 characters and size
      // 5, 4 are copied, the terminator follows and 4 is returned. Size 0 was refused above
      // because the subtraction would wrap around.
      size_t n = std::min<size_t>(w->text.size(), wParam - 1);
      std::memcpy(buf, w->text.data(), n);
      buf[n] = 0;
      return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH: {
      auto w = findWindow(hwnd);
      if (!w) return 0;
      std::lock_guard g(reg().m);
      return static_cast<LRESULT>(w->text.size());
    }
    default:
      return 0;
  }
}

// Calls the given procedure directly, not the window's current one, so a replacement procedure can
// pass messages on to the one it replaced. It does not raise the dispatch depth.
LRESULT CallWindowProc(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return proc ? proc(hwnd, msg, wParam, lParam) : 0;
}

BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (!hwnd) return PostThreadMessage(GetCurrentThreadId(), msg, wParam, lParam);
  auto w = findWindowOrFail(hwnd);
  if (!w) return FALSE;
  // Fails when the owning thread has ended but its window is not dropped yet.
  auto q = w->queue.lock();
  if (!q) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  postTo(*q, MSG{hwnd, msg, wParam, lParam, GetTickCount(), {0, 0}});
  return TRUE;
}

BOOL PostThreadMessage(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<Queue> q;
  if (threadId == currentTid()) {
    // Creates the caller's own queue, so a thread can post to itself before its first message
    // call. Another thread must already have one.
    myQueue();
    q = tHolder.q;
  } else {
    q = queueOfThread(threadId);
  }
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
  // Within one thread the procedure runs at once as a nested call, ahead of anything still posted.
  if (w->tid == me.tid) return callProc(w, hwnd, msg, wParam, lParam);
  auto target = w->queue.lock();
  if (!target) return 0;
  auto item = std::make_shared<SentItem>();
  item->hwnd = hwnd;
  item->msg = msg;
  item->wParam = wParam;
  item->lParam = lParam;
  item->senderTid = me.tid;
  {
    std::lock_guard g(target->m);
    target->sent.push_back(item);
  }
  target->wake();
  // Only a weak reference is kept during the wait. A shared one would keep the receiver's queue
  // alive, and the end of its thread could then not be noticed.
  std::weak_ptr<Queue> weak = target;
  target.reset();
  // Wait for the reply, handling messages that are sent to this thread meanwhile.
  while (!item->done) {
    processSent(me);
    // Checked again after processSent, because running other messages takes time in which the
    // reply or the receiver's end may have come.
    if (item->done || weak.expired()) break;
    pollfd p{me.wakeFd, POLLIN, 0};
    // The reply wakes this thread, but the end of the receiver does not, so waiting in slices of
    // 50 ms bounds how late that is seen.
    if (::poll(&p, 1, 50) > 0) me.drain();
  }
  // Stays 0 if the receiver ended without answering.
  return item->result;
}

BOOL GetMessage(MSG* msg, HWND hwnd, UINT msgMin, UINT msgMax) {
  if (!msg || !validFilter(hwnd)) {
    SetLastError(msg ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
    // The result has three values: -1 for bad arguments, 0 for WM_QUIT and 1 for any other
    // message. A loop that tests only for non-zero would go on after an error.
    return -1;
  }
  Queue& q = myQueue();
  q.emptyPeeks = 0;
  for (;;) {
    if (findMessage(q, msg, hwnd, msgMin, msgMax, true, true)) {
      tMessageTime = static_cast<LONG>(msg->time);
      return msg->message == WM_QUIT ? FALSE : TRUE;
    }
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
    // Any delivered message restarts the count, so only an unbroken run of empty peeks reaches the
    // limit.
    q.emptyPeeks = 0;
    tMessageTime = static_cast<LONG>(msg->time);
    return TRUE;
  }
  // A loop that only peeks still reaches its timers on the virtual clock.
  if (vorn::clock::isVirtual() && ++q.emptyPeeks >= kSpinPeeks) {
    // The 1000th empty peek in a row idles once, which may jump the clock to the next timer. This
    // call still returns FALSE, and a later peek finds the tick.
    q.emptyPeeks = 0;
    idleWait(q, false);
  }
  return FALSE;
}

BOOL TranslateMessage(const MSG* msg) {
  if (!msg) return FALSE;
  if (msg->message == WM_KEYDOWN || msg->message == WM_SYSKEYDOWN) {
    WPARAM k = msg->wParam;
    char c = 0;
    // Letter keys give lower-case characters: 0x41 becomes 0x61. Digits and the listed control
    // keys keep their code; other keys post nothing, but the call still returns TRUE.
    if (k >= 'A' && k <= 'Z')
      c = static_cast<char>(k - 'A' + 'a');
    else if ((k >= '0' && k <= '9') || k == 0x20 || k == 0x08 || k == 0x0D || k == 0x1B || k == 0x09)
      c = static_cast<char>(k);
    // The character message joins the end of the queue, behind messages that are already waiting.
    if (c)
      PostMessage(msg->hwnd, msg->message == WM_KEYDOWN ? WM_CHAR : WM_SYSCHAR,
                  static_cast<WPARAM>(static_cast<unsigned char>(c)), msg->lParam);
    return TRUE;
  }
  return msg->message == WM_KEYUP || msg->message == WM_SYSKEYUP;
}

LRESULT DispatchMessage(const MSG* msg) {
  if (!msg) return 0;
  // A timer with its own procedure bypasses the window procedure, which also lets timers without a
  // window work. Depth is raised here because callProc is not involved.
  if (msg->message == WM_TIMER && msg->lParam) {
    auto proc = reinterpret_cast<TIMERPROC>(msg->lParam);
    Queue& q = myQueue();
    ++q.depth;
    proc(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
    --q.depth;
    return 0;
  }
  // Messages posted to a thread have no window to go to, so the message loop must handle them
  // before dispatching.
  if (!msg->hwnd) return 0;
  auto w = findWindowOrFail(msg->hwnd);
  if (!w) return 0;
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
      std::lock_guard g(q.m);
      // Only posts made since the last look count; messages that an earlier filter passed over do
      // not end the wait.
      if (q.postCount != q.seenCount) return TRUE;
    }
    if (vorn::detail::quitVisibleToPeek()) return TRUE;
    if (timerDue(q, vorn::clock::nowMs())) return TRUE;
    idleWait(q, true);
  }
}

DWORD GetCurrentThreadId() { return currentTid(); }

LONG GetMessageTime() { return tMessageTime; }

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, TIMERPROC proc) {
  Queue& q = myQueue();
  if (hwnd) {
    auto w = findWindowOrFail(hwnd);
    if (!w) return 0;
    if (w->tid != q.tid) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
  }
  // An interval of 0 becomes 1, so a timer that was just taken is due again only after the current
  // millisecond.
  UINT interval = std::max<UINT>(elapseMs, 1);
  uint64_t due = vorn::clock::nowMs() + interval;
  std::lock_guard g(q.m);
  // Without a window the requested id is kept only if it is non-zero and names an existing timer
  // of this kind. On a fresh queue a request for id 5 gets 0x7000, and calling again with 0x7000
  // resets that timer.
  if (!hwnd) {
    bool known = std::any_of(q.timers.begin(), q.timers.end(),
                             [&](const Timer& t) { return !t.hwnd && t.id == id && id; });
    if (!known) id = q.nextTimerId++;
  }
  // The same window and id restart the existing timer with the new interval and procedure instead
  // of adding a second one.
  for (auto& t : q.timers) {
    if (t.hwnd == hwnd && t.id == id) {
      t.interval = interval;
      t.due = due;
      t.proc = proc;
      return hwnd ? (id ? id : 1) : id;
    }
  }
  q.timers.push_back(Timer{hwnd, id, interval, due, proc});
  return hwnd ? (id ? id : 1) : id;
}

// Searches only the calling thread's timers. Ticks are generated from this list on demand, not
// stored in the posted queue, so none is left waiting after the timer is erased.
BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  Queue& q = myQueue();
  std::lock_guard g(q.m);
  auto it = std::find_if(q.timers.begin(), q.timers.end(),
                         [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
  if (it == q.timers.end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  q.timers.erase(it);
  return TRUE;
}

}  // namespace win
