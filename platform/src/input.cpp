// WH_CALLWNDPROCRET hooks of any thread with a queue, and the emulated keyboard layout of each thread.
#include <algorithm>

#include "message_internal.h"

namespace vorn::platform {

namespace {

using namespace win;

// Keeps, per thread, the return hooks and the keyboard layout in one InputState under one mutex.
// runCallWndRetHooks calls only the newest hook of the thread; nextCallWndRetHook gives the
// procedure after a given hook, so that the chain can be carried on from there. Hook procedures
// and windows are called with the mutex free, since they may come back into these functions.
struct RetHook {
  HHOOK handle;
  HOOKPROC proc;
};

constexpr uintptr_t kDefaultLayout = 0x04090409;

struct InputState {
  std::mutex m;
  std::map<DWORD, std::vector<RetHook>> hooks;  // per thread, newest first
  std::map<DWORD, HKL> layouts;
};
InputState& input() {
  // Never destroyed, so calls made during exit still find the mutex and the maps.
  static InputState* s = new InputState;
  return *s;
}
std::atomic<int> gRetHooks{0};  // hooks of all threads (a fast test before the lock)

}  // namespace

HHOOK addCallWndRetHook(HOOKPROC proc, DWORD tid) {
  HHOOK h = newHookHandle();
  auto& s = input();
  std::lock_guard<std::mutex> g(s.m);
  auto& list = s.hooks[tid];
  list.insert(list.begin(), RetHook{h, proc});
  // Changed under the lock together with the lists, so the count stays equal to the sum of their
  // lengths.
  gRetHooks.fetch_add(1);
  return h;
}

bool removeCallWndRetHook(HHOOK hook) {
  auto& s = input();
  std::lock_guard<std::mutex> g(s.m);
  for (auto it = s.hooks.begin(); it != s.hooks.end(); ++it) {
    auto& list = it->second;
    auto h = std::find_if(list.begin(), list.end(), [&](const RetHook& r) { return r.handle == hook; });
    if (h == list.end()) continue;
    list.erase(h);
    // This ends the life of list and it, which is why the search returns instead of looping on.
    if (list.empty()) s.hooks.erase(it);
    gRetHooks.fetch_sub(1);
    return true;
  }
  return false;
}

// True with a null next means that the hook is the thread's last; false means that it is not a
// hook of the calling thread.
bool nextCallWndRetHook(HHOOK hook, HOOKPROC* next) {
  auto& s = input();
  std::lock_guard<std::mutex> g(s.m);
  auto it = s.hooks.find(currentTid());
  if (it == s.hooks.end()) return false;
  auto& list = it->second;
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].handle == hook) {
      *next = i + 1 < list.size() ? list[i + 1].proc : nullptr;
      return true;
    }
  return false;
}

void runCallWndRetHooks(HWND h, UINT msg, WPARAM wp, LPARAM lp, LRESULT result, bool sentHere) {
  if (gRetHooks.load() == 0) return;
  HOOKPROC first = nullptr;
  {
    auto& s = input();
    std::lock_guard<std::mutex> g(s.m);
    auto it = s.hooks.find(currentTid());
    if (it == s.hooks.end() || it->second.empty()) return;
    // The procedure is copied out so that the lock can end first: the mutex is not recursive, and
    // a hook that removed itself would otherwise deadlock.
    first = it->second.front().proc;
  }
  CWPRETSTRUCT cwp{result, lp, wp, msg, h};
  first(HC_ACTION, sentHere ? 1 : 0, reinterpret_cast<LPARAM>(&cwp));
}

void dropThreadInput(DWORD tid) {
  auto& s = input();
  std::lock_guard<std::mutex> g(s.m);
  if (auto it = s.hooks.find(tid); it != s.hooks.end()) {
    // Takes off the thread's whole list at once; without this the fast test would go on seeing
    // hooks that no longer exist.
    gRetHooks.fetch_sub(static_cast<int>(it->second.size()));
    s.hooks.erase(it);
  }
  s.layouts.erase(tid);
}

}  // namespace vorn::platform

namespace win {

using namespace vorn::platform;

HKL GetKeyboardLayout(DWORD threadId) {
  auto& s = input();
  std::lock_guard<std::mutex> g(s.m);
  // Thread id 0 stands for the calling thread, and a thread that never set a layout reads as the
  // default.
  auto it = s.layouts.find(threadId ? threadId : currentTid());
  return it == s.layouts.end() ? reinterpret_cast<HKL>(kDefaultLayout) : it->second;
}

HKL ActivateKeyboardLayout(HKL layout, UINT) {
  // 0 and 1 are the steps HKL_PREV and HKL_NEXT through an installed list this emulation has not.
  if (reinterpret_cast<uintptr_t>(layout) <= 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // GetKeyboardLayout takes the lock itself, so it has to run before the block below does.
  HKL old = GetKeyboardLayout(0);
  if (old == layout) return old;
  {
    auto& s = input();
    std::lock_guard<std::mutex> g(s.m);
    s.layouts[currentTid()] = layout;
  }
  // The windows are collected before any message is sent, because a handler may create or destroy
  // windows.
  std::vector<HWND> tops;
  EnumThreadWindows(
      currentTid(),
      [](HWND h, LPARAM p) {
        reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&tops));
  for (HWND h : tops)
    if (IsWindow(h)) SendMessage(h, WM_INPUTLANGCHANGE, 0, reinterpret_cast<LPARAM>(layout));
  return old;
}

}  // namespace win
