// Windows and classes, the message queue, timers on the virtual clock, the quit, and threads.
#include "win/message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win/clock.h"

using namespace win;

namespace {

constexpr UINT kMsg = WM_USER + 1;

// What the test window saw: "msg:wParam" entries.
std::vector<std::string>& seen() {
  static thread_local std::vector<std::string> v;
  return v;
}

LRESULT recordProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == kMsg || m == WM_TIMER) seen().push_back((m == WM_TIMER ? "T" : "M") + std::to_string(w));
  return DefWindowProc(h, m, w, l);
}

struct TestClass {
  explicit TestClass(WNDPROC proc = recordProc, const char* name = "VornTest", int extra = 0) : name(name) {
    WNDCLASS wc{};
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = proc;
    wc.cbWndExtra = extra;
    wc.cbClsExtra = 8;
    wc.hInstance = GetModuleHandle(nullptr);
    wc.lpszClassName = name;
    atom = RegisterClass(&wc);
  }
  ~TestClass() { UnregisterClass(name, GetModuleHandle(nullptr)); }
  HWND create(void* param = nullptr) {
    return CreateWindowEx(0, name, "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, GetModuleHandle(nullptr), param);
  }
  const char* name;
  ATOM atom;
};

// The session wait of the tracker library: one message with removal, a taken quit posted again.
bool pumpOne() {
  MSG m;
  if (!PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) return false;
  if (m.message == WM_QUIT) {
    PostQuitMessage(static_cast<int>(m.wParam));
    return true;
  }
  TranslateMessage(&m);
  DispatchMessage(&m);
  return true;
}
void pumpWait() {
  if (!pumpOne()) WaitMessage();
}

}  // namespace

// The hidden-window pattern: the class names the object being created, WM_NCCREATE copies it
// into the window's extra bytes, later messages reach the object through them.
struct Owner {
  std::vector<UINT> got;
  static Owner* creating;
  static LRESULT proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_NCCREATE) {
      SetWindowLongPtr(h, 0, reinterpret_cast<LONG_PTR>(creating));
      return 1;
    }
    auto* self = reinterpret_cast<Owner*>(GetWindowLongPtr(h, 0));
    if (self && m >= WM_USER) {
      self->got.push_back(m);
      return 42;
    }
    return DefWindowProc(h, m, w, l);
  }
};
Owner* Owner::creating = nullptr;

TEST(Windows, HiddenWindowPatternWithExtraBytes) {
  TestClass cls(Owner::proc, "XPRTCMD", 16);
  ASSERT_NE(cls.atom, 0);
  WNDCLASS again{};
  again.lpfnWndProc = Owner::proc;
  again.lpszClassName = "xprtcmd";  // class names ignore case
  EXPECT_EQ(RegisterClass(&again), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);

  Owner o;
  Owner::creating = &o;
  HWND h = cls.create();
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(IsWindow(h));
  EXPECT_EQ(SendMessage(h, WM_USER + 5, 0, 0), 42);
  EXPECT_TRUE(PostMessage(h, WM_USER + 6, 0, 0));
  MSG m;
  ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
  DispatchMessage(&m);
  EXPECT_EQ(o.got, (std::vector<UINT>{WM_USER + 5, WM_USER + 6}));

  // Extra bytes are bounded by cbWndExtra; class bytes by cbClsExtra. A LONG_PTR at 12 does not
  // fit the 16 bytes on amd64; on i386 it is 4 bytes, and one at 13 does not.
  const int pastPtr = sizeof(LONG_PTR) == 8 ? 12 : 13;
  SetLastError(0);
  EXPECT_EQ(GetWindowLongPtr(h, pastPtr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);
  EXPECT_EQ(SetWindowLong(h, 12, 77), 0);
  EXPECT_EQ(GetWindowLong(h, 12), 77);
  EXPECT_EQ(SetClassLongPtr(h, 0, 99), 0);
  EXPECT_EQ(GetClassLongPtr(h, 0), 99);
  SetLastError(0);
  EXPECT_EQ(GetClassLongPtr(h, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);

  // A class with windows cannot go; a destroyed window is gone with its posted messages.
  EXPECT_FALSE(UnregisterClass("XPRTCMD", nullptr));
  PostMessage(h, WM_USER + 7, 0, 0);
  EXPECT_TRUE(DestroyWindow(h));
  EXPECT_FALSE(IsWindow(h));
  EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_FALSE(PostMessage(h, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(DestroyWindow(h));
  EXPECT_FALSE(IsWindow(reinterpret_cast<HWND>(0x12345)));
}

namespace {
std::vector<std::string> gLife;
LRESULT lifeProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  switch (m) {
    case WM_NCCREATE: gLife.push_back("nccreate"); break;
    case WM_CREATE:
      gLife.push_back("create");
      return reinterpret_cast<CREATESTRUCT*>(l)->lpCreateParams ? -1 : 0;
    case WM_DESTROY: gLife.push_back("destroy"); break;
    case WM_NCDESTROY: gLife.push_back("ncdestroy"); break;
  }
  return DefWindowProc(h, m, w, l);
}
}  // namespace

TEST(Windows, LifecycleChildrenAndText) {
  TestClass cls(lifeProc, "LifeClass");
  gLife.clear();
  HWND parent = CreateWindowEx(0, "LifeClass", "Title", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(parent, nullptr);
  char buf[4];
  EXPECT_EQ(GetWindowText(parent, buf, sizeof buf), 3);  // cut at size - 1
  EXPECT_STREQ(buf, "Tit");
  HWND child = CreateWindowEx(0, "LifeClass", "", WS_CHILD, 0, 0, 0, 0, parent,
                              reinterpret_cast<HMENU>(1001), nullptr, nullptr);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(GetParent(child), parent);
  EXPECT_EQ(GetDlgItem(parent, 1001), child);
  EXPECT_EQ(GetDlgCtrlID(child), 1001);
  EXPECT_TRUE(SetWindowText(child, "abc"));
  EXPECT_EQ(GetWindowTextLength(child), 3);
  EXPECT_EQ(vorn::windowChildren(parent).size(), 1u);
  // WM_CLOSE through DefWindowProc destroys the window and its child.
  gLife.clear();
  SendMessage(parent, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(parent));
  EXPECT_FALSE(IsWindow(child));
  EXPECT_EQ(gLife, (std::vector<std::string>{"destroy", "destroy", "ncdestroy", "ncdestroy"}));
  // WM_CREATE returning -1 fails the creation.
  gLife.clear();
  int fail = 1;
  EXPECT_EQ(CreateWindowEx(0, "LifeClass", "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, &fail), nullptr);
  EXPECT_EQ(gLife, (std::vector<std::string>{"nccreate", "create", "destroy", "ncdestroy"}));
  EXPECT_EQ(CreateWindowEx(0, "NoSuchClass", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
}

TEST(Windows, EnumerationClassNamesAndSuperclasses) {
  TestClass cls(recordProc, "EnumClass");
  HWND older = cls.create();
  HWND top = cls.create();
  HWND child = CreateWindowEx(0, "EnumClass", "", WS_CHILD, 0, 0, 0, 0, top, reinterpret_cast<HMENU>(5), nullptr, nullptr);
  HWND grandchild = CreateWindowEx(0, "EnumClass", "", WS_CHILD, 0, 0, 0, 0, child, reinterpret_cast<HMENU>(6), nullptr, nullptr);
  HWND owned = CreateWindowEx(0, "EnumClass", "", WS_POPUP, 0, 0, 0, 0, top, nullptr, nullptr, nullptr);
  using List = std::vector<HWND>;
  auto collect = [](HWND h, LPARAM l) -> BOOL {
    reinterpret_cast<List*>(l)->push_back(h);
    return TRUE;
  };
  List tops;
  EXPECT_TRUE(EnumThreadWindows(GetCurrentThreadId(), collect, reinterpret_cast<LPARAM>(&tops)));
  EXPECT_EQ(tops, (List{owned, top, older}));  // newest first, children left out
  List kids;
  EXPECT_TRUE(EnumChildWindows(top, collect, reinterpret_cast<LPARAM>(&kids)));
  EXPECT_EQ(kids, (List{child, grandchild}));  // the owned pop-up is no child
  List first;
  auto stop = [](HWND h, LPARAM l) -> BOOL {
    reinterpret_cast<List*>(l)->push_back(h);
    return FALSE;
  };
  EXPECT_FALSE(EnumChildWindows(top, stop, reinterpret_cast<LPARAM>(&first)));
  EXPECT_EQ(first, (List{child}));
  char name[6];
  EXPECT_EQ(GetClassName(grandchild, name, sizeof name), 5);  // cut at size - 1
  EXPECT_STREQ(name, "EnumC");
  // A superclass: the base's fields under a new name, chaining to the base's procedure.
  WNDCLASS wc{};
  ASSERT_TRUE(GetClassInfo(nullptr, "enumclass", &wc));
  EXPECT_EQ(wc.lpfnWndProc, recordProc);
  EXPECT_EQ(wc.cbClsExtra, 8);
  wc.lpszClassName = "EnumSuper";
  ASSERT_NE(RegisterClass(&wc), 0);
  HWND super = CreateWindowEx(0, "EnumSuper", "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  char full[32];
  EXPECT_EQ(GetClassName(super, full, sizeof full), 9);
  EXPECT_STREQ(full, "EnumSuper");
  EXPECT_FALSE(GetClassInfo(nullptr, "NoSuchClass", &wc));
  DestroyWindow(super);
  UnregisterClass("EnumSuper", nullptr);
  DestroyWindow(owned);
  DestroyWindow(top);
  DestroyWindow(older);
}

std::vector<std::string> gHooked;
HHOOK gOuter = nullptr, gInner = nullptr;

LRESULT outerHook(int code, WPARAM w, LPARAM l) {
  auto* m = reinterpret_cast<MSG*>(l);
  gHooked.push_back("outer " + std::to_string(m->wParam) + (w == PM_REMOVE ? " removed" : " peeked"));
  if (m->wParam == 2) m->wParam = 20;  // a hook may change what the loop gets
  return CallNextHookEx(gOuter, code, w, l);
}

LRESULT innerHook(int code, WPARAM w, LPARAM l) {
  gHooked.push_back("inner " + std::to_string(reinterpret_cast<MSG*>(l)->wParam));
  return CallNextHookEx(gInner, code, w, l);
}

TEST(Queue, GetMessageHooksSeeEveryMessageNewestFirst) {
  EXPECT_EQ(SetWindowsHookEx(4, innerHook, nullptr, 0), nullptr);  // only WH_GETMESSAGE
  gInner = SetWindowsHookEx(WH_GETMESSAGE, innerHook, nullptr, GetCurrentThreadId());
  gOuter = SetWindowsHookEx(WH_GETMESSAGE, outerHook, nullptr, 0);
  ASSERT_NE(gInner, nullptr);
  ASSERT_NE(gOuter, nullptr);
  PostThreadMessage(GetCurrentThreadId(), kMsg, 1, 0);
  PostThreadMessage(GetCurrentThreadId(), kMsg, 2, 0);
  MSG m;
  ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE));
  ASSERT_TRUE(GetMessage(&m, nullptr, 0, 0));
  ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.wParam, 20u);
  EXPECT_EQ(gHooked, (std::vector<std::string>{"outer 1 peeked", "inner 1", "outer 1 removed", "inner 1",
                                                "outer 2 removed", "inner 20"}));
  EXPECT_TRUE(UnhookWindowsHookEx(gOuter));
  EXPECT_FALSE(UnhookWindowsHookEx(gOuter));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HOOK_HANDLE);
  gHooked.clear();
  PostThreadMessage(GetCurrentThreadId(), kMsg, 3, 0);
  ASSERT_TRUE(GetMessage(&m, nullptr, 0, 0));
  EXPECT_EQ(gHooked, (std::vector<std::string>{"inner 3"}));
  EXPECT_TRUE(UnhookWindowsHookEx(gInner));
}

TEST(Queue, PeekWithAndWithoutRemovalAndFilters) {
  TestClass cls;
  HWND a = cls.create(), b = cls.create();
  PostMessage(a, kMsg, 1, 0);
  PostMessage(b, kMsg + 1, 2, 0);
  PostThreadMessage(GetCurrentThreadId(), kMsg + 2, 3, 0);
  MSG m;
  ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(m.wParam, 1u);
  ASSERT_TRUE(PeekMessage(&m, b, 0, 0, PM_REMOVE));  // window filter
  EXPECT_EQ(m.wParam, 2u);
  ASSERT_TRUE(PeekMessage(&m, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));  // thread messages
  EXPECT_EQ(m.hwnd, nullptr);
  EXPECT_EQ(m.wParam, 3u);
  EXPECT_FALSE(PeekMessage(&m, nullptr, kMsg + 5, kMsg + 9, PM_REMOVE));  // range filter
  ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.wParam, 1u);
  EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(GetMessage(&m, reinterpret_cast<HWND>(0x7777), 0, 0), -1);
  DestroyWindow(a);
  DestroyWindow(b);
}

namespace {
HWND gReentrant;
LRESULT reentrantProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m != kMsg) return DefWindowProc(h, m, w, l);
  seen().push_back("begin" + std::to_string(w));
  if (w == 1) {
    EXPECT_EQ(vorn::dispatchDepth(), 1);
    while (pumpOne()) {
    }
  }
  if (w == 2) PostMessage(h, kMsg, 5, 0);  // posted from a nested handler: goes last
  seen().push_back("end" + std::to_string(w));
  return 0;
}
}  // namespace

TEST(Queue, ReentrantPumpGetsLaterMessagesInOrder) {
  TestClass cls(reentrantProc, "Reentrant");
  gReentrant = cls.create();
  seen().clear();
  for (WPARAM i = 1; i <= 4; ++i) PostMessage(gReentrant, kMsg, i, 0);
  MSG m;
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
  EXPECT_EQ(seen(), (std::vector<std::string>{"begin1", "begin2", "end2", "begin3", "end3", "begin4",
                                              "end4", "begin5", "end5", "end1"}));
  EXPECT_EQ(vorn::dispatchDepth(), 0);
  DestroyWindow(gReentrant);
}

TEST(Timers, SevenSecondsOnTheVirtualClockWithoutRealWaiting) {
  vorn::clock::VirtualClock vc;
  TestClass cls;
  HWND h = cls.create();
  auto realStart = std::chrono::steady_clock::now();
  DWORD t0 = GetTickCount();
  ASSERT_EQ(SetTimer(h, 1, 7000, nullptr), 1u);
  MSG m;
  ASSERT_EQ(GetMessage(&m, nullptr, 0, 0), TRUE);
  EXPECT_EQ(m.message, WM_TIMER);
  EXPECT_EQ(m.hwnd, h);
  EXPECT_EQ(m.wParam, 1u);
  EXPECT_EQ(GetTickCount() - t0, 7000u);
  // A repeating timer: the next tick is one period later.
  ASSERT_EQ(GetMessage(&m, nullptr, 0, 0), TRUE);
  EXPECT_EQ(GetTickCount() - t0, 14000u);
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(3));
  EXPECT_TRUE(KillTimer(h, 1));
  EXPECT_FALSE(KillTimer(h, 1));
  DestroyWindow(h);
}

TEST(Timers, TicksAreNotQueuedAndYieldToPostedMessages) {
  vorn::clock::VirtualClock vc;
  TestClass cls;
  HWND h = cls.create();
  SetTimer(h, 7, 100, nullptr);
  vorn::clock::advance(1000);  // ten periods pass
  PostMessage(h, kMsg, 1, 0);
  MSG m;
  ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, kMsg);  // the posted message before the due tick
  ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(m.message, WM_TIMER);
  ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_TIMER);
  EXPECT_EQ(m.wParam, 7u);
  EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));  // one tick, not ten
  // Killing a timer drops its pending tick; destroying the window drops its timers.
  vorn::clock::advance(100);
  KillTimer(h, 7);
  EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
  SetTimer(h, 8, 50, nullptr);
  vorn::clock::advance(100);
  DestroyWindow(h);
  EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
}

namespace {
int gTimerProcCalls = 0;
void timerProc(HWND, UINT m, UINT_PTR, DWORD) {
  if (m == WM_TIMER) ++gTimerProcCalls;
}
}  // namespace

TEST(Timers, ThreadTimerWithProcAndSpinningPeekLoop) {
  vorn::clock::VirtualClock vc;
  UINT_PTR id = SetTimer(nullptr, 0, 2000, timerProc);
  ASSERT_NE(id, 0u);
  // A loop that only peeks (never blocks) still reaches the timer on the virtual clock.
  MSG m;
  int spins = 0;
  while (gTimerProcCalls == 0 && spins < 100000) {
    ++spins;
    if (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
  }
  EXPECT_EQ(gTimerProcCalls, 1);
  EXPECT_TRUE(KillTimer(nullptr, id));
}

TEST(Quit, OutermostGetMessageLoopEndsWithTheExitCode) {
  TestClass cls;
  HWND h = cls.create();
  PostMessage(h, kMsg, 1, 0);
  PostQuitMessage(3);
  MSG m;
  ASSERT_EQ(GetMessage(&m, nullptr, 0, 0), TRUE);  // posted messages come before the quit
  EXPECT_EQ(m.message, kMsg);
  EXPECT_EQ(GetMessage(&m, nullptr, 0, 0), FALSE);
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(static_cast<int>(m.wParam), 3);
  EXPECT_FALSE(vorn::quitPending());
  DestroyWindow(h);
}

namespace {
std::atomic<bool> gInnerDone{false};
int gInnerIterations = 0;
LRESULT quitProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == kMsg && w == 1) {
    // A handler meets a fatal error (quit -1) and then waits for the tracker like a session
    // wait does: the quit is re-posted, the wait keeps blocking for real input.
    PostQuitMessage(-1);
    while (!gInnerDone) {
      ++gInnerIterations;
      pumpWait();
    }
    return 0;
  }
  if (m == kMsg && w == 2) gInnerDone = true;
  return DefWindowProc(h, m, w, l);
}
}  // namespace

TEST(Quit, InnerWaitKeepsBlockingWithoutSpinningAndOuterLoopStillEnds) {
  TestClass cls(quitProc, "QuitClass");
  HWND h = cls.create();
  PostMessage(h, kMsg, 1, 0);
  std::thread peer([h] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    PostMessage(h, kMsg, 2, 0);
  });
  MSG m;
  int outer = 0;
  BOOL r;
  while ((r = GetMessage(&m, nullptr, 0, 0)) > 0) {
    ++outer;
    DispatchMessage(&m);
  }
  peer.join();
  EXPECT_EQ(r, FALSE);
  EXPECT_EQ(static_cast<int>(m.wParam), -1);
  EXPECT_EQ(outer, 1);
  // Take the quit, re-post it, block until the peer's message, dispatch it: a few rounds,
  // not one per CPU cycle for 150 ms.
  EXPECT_TRUE(gInnerDone);
  EXPECT_LE(gInnerIterations, 5);
  DestroyWindow(h);
}

namespace {
LRESULT heldProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == kMsg) {
    PostQuitMessage(-1);
    EXPECT_TRUE(pumpOne());   // takes the quit and posts it again
    EXPECT_FALSE(pumpOne());  // held inside this handler
    EXPECT_TRUE(vorn::quitPending());
    return 0;
  }
  return DefWindowProc(h, m, w, l);
}
}  // namespace

TEST(Quit, ReportedAgainToAPeekLoopOnceTheInnerWaitHasReturned) {
  TestClass cls(heldProc, "HeldClass");
  HWND h = cls.create();
  PostMessage(h, kMsg, 1, 0);
  MSG m;
  bool quit = false;
  for (int i = 0; i < 10 && !quit; ++i) {
    if (!PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) continue;
    if (m.message == WM_QUIT)
      quit = true;
    else
      DispatchMessage(&m);
  }
  EXPECT_TRUE(quit);
  EXPECT_EQ(static_cast<int>(m.wParam), -1);
  DestroyWindow(h);
}

TEST(Quit, WaitAtTopLevelHoldsTheQuitForTheLaterMessageLoop) {
  TestClass cls;
  HWND h = cls.create();
  PostQuitMessage(9);
  // A library wait called before the program's loop: it meets the quit and goes on.
  ASSERT_TRUE(pumpOne());
  EXPECT_TRUE(vorn::quitPending());
  EXPECT_FALSE(pumpOne());  // held: not seen again by this wait
  PostMessage(h, kMsg, 1, 0);
  WaitMessage();  // returns for the real message, not for the held quit
  EXPECT_TRUE(pumpOne());
  MSG m;
  EXPECT_EQ(GetMessage(&m, nullptr, 0, 0), FALSE);
  EXPECT_EQ(static_cast<int>(m.wParam), 9);
  DestroyWindow(h);
}

TEST(Threads, PostsFromAnotherThreadWakeTheWaitAndEachThreadHasItsQueue) {
  std::atomic<DWORD> workerId{0};
  std::atomic<bool> ready{false};
  std::vector<WPARAM> got;
  std::thread worker([&] {
    MSG m;
    PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
    workerId = GetCurrentThreadId();
    ready = true;
    while (GetMessage(&m, nullptr, 0, 0) > 0) got.push_back(m.wParam);
  });
  while (!ready) std::this_thread::yield();
  EXPECT_NE(workerId.load(), GetCurrentThreadId());
  for (WPARAM i = 1; i <= 100; ++i) ASSERT_TRUE(PostThreadMessage(workerId, kMsg, i, 0));
  // A WM_QUIT posted as a message ends the worker's loop too.
  ASSERT_TRUE(PostThreadMessage(workerId, WM_QUIT, 0, 0));
  worker.join();
  ASSERT_EQ(got.size(), 100u);
  for (WPARAM i = 0; i < 100; ++i) EXPECT_EQ(got[i], i + 1);
  MSG m;
  EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));  // nothing landed here
  EXPECT_FALSE(PostThreadMessage(0x7FFFFFF0, kMsg, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

namespace {
LRESULT doubleProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == kMsg) return static_cast<LRESULT>(w * 2);
  return DefWindowProc(h, m, w, l);
}
}  // namespace

TEST(Threads, SendMessageToAWindowOfAnotherThread) {
  TestClass cls(doubleProc, "DoubleClass");
  std::atomic<HWND> target{nullptr};
  std::thread worker([&] {
    HWND h = cls.create();
    target = h;
    MSG m;
    while (GetMessage(&m, nullptr, 0, 0) > 0) DispatchMessage(&m);
    DestroyWindow(h);
  });
  while (!target) std::this_thread::yield();
  EXPECT_EQ(SendMessage(target, kMsg, 21, 0), 42);
  EXPECT_FALSE(DestroyWindow(target));  // only its own thread may destroy it
  PostMessage(target, kMsg, 0, 0);
  PostThreadMessage(GetWindowThreadProcessId(target, nullptr), WM_QUIT, 0, 0);
  worker.join();
}

namespace {

struct RetSeen {
  std::mutex m;
  std::vector<std::string> lines;  // "message:wParam:result:sentHere" of the hooked thread
  DWORD tid = 0;
  bool otherThread = false;
};
RetSeen gRet;
HHOOK gRetHook = nullptr;

LRESULT retHook(int code, WPARAM sentHere, LPARAM l) {
  auto* c = reinterpret_cast<const CWPRETSTRUCT*>(l);
  {
    std::lock_guard<std::mutex> g(gRet.m);
    if (GetCurrentThreadId() != gRet.tid) gRet.otherThread = true;
    if (c->message >= kMsg || c->message == WM_INPUTLANGCHANGE)
      gRet.lines.push_back(std::to_string(c->message - (c->message >= kMsg ? kMsg : 0)) + ":" +
                           std::to_string(c->wParam) + ":" + std::to_string(c->lResult) + ":" +
                           std::to_string(sentHere));
  }
  return CallNextHookEx(gRetHook, code, sentHere, l);
}

LRESULT answerProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m >= kMsg) return LRESULT(w * 10);
  return DefWindowProc(h, m, w, l);
}

}  // namespace

// A hook set from another thread sees the replies of the hooked thread's window procedures to
// sent messages (its own sends and other threads'), not dispatched ones; the layouts are per thread.
TEST(Hooks, CallWndProcRetOfAnotherThreadAndLayoutsPerThread) {
  TestClass cls(answerProc, "VornRetHook");
  std::atomic<HWND> top{nullptr};
  std::atomic<int> step{0};
  std::atomic<bool> stop{false};
  std::thread other([&] {
    gRet.tid = GetCurrentThreadId();
    top = cls.create();
    while (!stop) {
      MSG m;
      while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
      if (step == 1) {
        SendMessage(top, kMsg, 2, 0);
        PostMessage(top, kMsg, 3, 0);  // dispatched: not seen
        ActivateKeyboardLayout(reinterpret_cast<HKL>(0x04070407), 0);
        ActivateKeyboardLayout(reinterpret_cast<HKL>(0x04070407), 0);  // no change: no message
        step = 2;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    DestroyWindow(top);
  });
  while (!top) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  DWORD tid = GetWindowThreadProcessId(top, nullptr);
  gRetHook = SetWindowsHookEx(WH_CALLWNDPROCRET, retHook, nullptr, tid);
  ASSERT_NE(gRetHook, nullptr);
  EXPECT_EQ(SendMessage(top, kMsg, 1, 0), 10);  // handled on the other thread
  step = 1;
  while (step != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  SendMessage(top, WM_NULL, 0, 0);  // the posted message is dispatched before this returns
  EXPECT_EQ(GetKeyboardLayout(tid), reinterpret_cast<HKL>(0x04070407));
  EXPECT_EQ(GetKeyboardLayout(0), reinterpret_cast<HKL>(0x04090409));
  // The request's default handling activates the layout on this thread.
  HWND mine = cls.create();
  EXPECT_EQ(SendMessage(mine, WM_INPUTLANGCHANGEREQUEST, 0, 0x04190419), 0);
  EXPECT_EQ(GetKeyboardLayout(0), reinterpret_cast<HKL>(0x04190419));
  EXPECT_EQ(ActivateKeyboardLayout(reinterpret_cast<HKL>(1), 0), nullptr);
  EXPECT_EQ(ActivateKeyboardLayout(reinterpret_cast<HKL>(0x04090409), 0), reinterpret_cast<HKL>(0x04190419));
  DestroyWindow(mine);
  EXPECT_TRUE(UnhookWindowsHookEx(gRetHook));
  EXPECT_EQ(SendMessage(top, kMsg, 4, 0), 40);  // no hook any more
  stop = true;
  other.join();
  {
    std::lock_guard<std::mutex> g(gRet.m);
    EXPECT_FALSE(gRet.otherThread);
    EXPECT_EQ(gRet.lines, (std::vector<std::string>{"0:1:10:0", "0:2:20:1", "81:0:0:1"}));
  }
  // The hooked thread is gone: it cannot be hooked.
  EXPECT_EQ(SetWindowsHookEx(WH_CALLWNDPROCRET, retHook, nullptr, tid), nullptr);
  EXPECT_FALSE(UnhookWindowsHookEx(gRetHook));
}

TEST(Windows, IsChildFollowsChildWindowsOnly) {
  TestClass cls;
  HWND top = cls.create();
  HWND child = CreateWindowEx(0, "VornTest", "", WS_CHILD, 0, 0, 0, 0, top, nullptr, nullptr, nullptr);
  HWND grand = CreateWindowEx(0, "VornTest", "", WS_CHILD, 0, 0, 0, 0, child, nullptr, nullptr, nullptr);
  HWND owned = CreateWindowEx(0, "VornTest", "", WS_POPUP, 0, 0, 0, 0, top, nullptr, nullptr, nullptr);
  struct Case {
    HWND parent, child;
    BOOL expected;
  } cases[] = {{top, child, TRUE}, {top, grand, TRUE}, {child, grand, TRUE}, {grand, top, FALSE},
               {top, top, FALSE},  {top, owned, FALSE}, {nullptr, grand, FALSE}, {top, nullptr, FALSE}};
  for (const Case& c : cases) EXPECT_EQ(IsChild(c.parent, c.child), c.expected);
  DestroyWindow(owned);
  DestroyWindow(top);
}
