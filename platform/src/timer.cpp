// Timers: SetTimer, KillTimer, due ticks (WM_TIMER is never queued) and the next expiry.
#include <algorithm>

#include "message_internal.h"
#include "win/clock.h"

namespace vorn::platform {

using namespace win;

bool timerDue(Queue& q, uint64_t now) {
  QueueLock g(q);
  for (auto& t : q.timers)
    if (t.due <= now) return true;
  return false;
}

// A tick already due and still waiting was passed over by a message filter: it must not make
// the wait spin, so only future expiries count.
uint64_t nextDue(Queue& q) {
  uint64_t now = vorn::clock::nowMs();
  QueueLock g(q);
  uint64_t d = UINT64_MAX;
  for (auto& t : q.timers)
    if (t.due > now) d = std::min(d, t.due);
  return d;
}

bool takeTimerTick(Queue& q, HWND filter, bool remove, MSG* out) {
  ownerOnly(q);
  uint64_t now = vorn::clock::nowMs();
  std::vector<Timer> due;
  {
    QueueLock g(q);
    for (auto& t : q.timers)
      if (t.due <= now) due.push_back(t);
  }
  std::sort(due.begin(), due.end(), [](const Timer& a, const Timer& b) { return a.due < b.due; });
  for (auto& t : due) {
    if (!hwndMatches(filter, t.hwnd)) continue;
    if (filter == reinterpret_cast<HWND>(-1) && t.hwnd) continue;
    if (remove) {
      // At most one tick is pending per timer: taking it starts the next period.
      QueueLock g(q);
      for (auto& x : q.timers)
        if (x.hwnd == t.hwnd && x.id == t.id) x.due = now + x.interval;
    }
    *out = MSG{t.hwnd, WM_TIMER, t.id, reinterpret_cast<LPARAM>(t.proc), static_cast<DWORD>(now), {0, 0}};
    return true;
  }
  return false;
}

void dropTimers(Queue& q, HWND hwnd) {
  QueueLock g(q);
  std::erase_if(q.timers, [&](const Timer& t) { return t.hwnd == hwnd; });
}

}  // namespace vorn::platform

namespace win {

using namespace vorn::platform;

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
  UINT interval = std::max<UINT>(elapseMs, 1);
  uint64_t due = vorn::clock::nowMs() + interval;
  QueueLock g(q);
  if (!hwnd) {
    bool known = std::any_of(q.timers.begin(), q.timers.end(),
                             [&](const Timer& t) { return !t.hwnd && t.id == id && id; });
    if (!known) id = q.nextTimerId++;
  }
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

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  Queue& q = myQueue();
  QueueLock g(q);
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
