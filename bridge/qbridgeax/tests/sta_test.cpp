// The host thread: registered messages, listener kinds and passes, thread routes, creation
// requests across apartments, runnable calls and the thread's lifetime.
#include "qbridgeax/sta.h"
#include "win/clock.h"
#include "win/quit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {
using namespace win;
using namespace qbridgeax;

// The log is written by the test thread and by the host thread, so each access takes the lock. Its
// line order is what the tests compare, since it shows in which order callbacks ran across both
// threads.
std::mutex gLogLock;
std::vector<std::string> gLog;
void logLine(const std::string& s) {
  std::lock_guard<std::mutex> g(gLogLock);
  gLog.push_back(s);
}
// Hands out the lines and leaves the log empty, so each expectation covers only what happened
// since the previous take.
std::vector<std::string> takeLog() {
  std::lock_guard<std::mutex> g(gLogLock);
  return std::exchange(gLog, {});
}

// Raised in Obj's constructor and lowered at the end of its destructor. A test that ends with 0
// has therefore neither leaked an object nor left one half released.
std::atomic<int> gLiveObjects{0};

// An object of the host thread: a kind to register with, a message it consumes, a log.
class Obj final : public IInternalBase {
 public:
  // The object starts with one reference, which belongs to whoever called new. With consumes left
  // at 0 it sees messages but takes none.
  Obj(std::string name, int kind, UINT consumes = 0) : name_(std::move(name)), kind_(kind), consumes_(consumes) {
    gLiveObjects.fetch_add(1);
  }
  ~Obj() {
    // Must run here and not in a base destructor: while ~Obj is executing, virtual calls still
    // reach Obj's overrides and name_ is still alive. The live count falls only after this
    // returns, so an object waiting for the host thread still counts as live.
    OnFinalRelease();
    gLiveObjects.fetch_sub(1);
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
    if (iid == IID_IUnknown || iid == IID_IInternalBase) {
      *ppv = static_cast<IInternalBase*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local because refs_ may not be read once the object has deleted
    // itself.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  // The returned kind decides where the context files the object. As the tests show, -1 is the
  // general listener list, 3 the input list and 2 the application list; 0 is turned away at once,
  // and 4 ends up in no list.
  int OnRegister(CSTAThreadCtx* ctx) override {
    IInternalBase::OnRegister(ctx);
    logLine(name_ + " registered");
    return kind_;
  }
  void OnUnregistered() override {
    IInternalBase::OnUnregistered();
    logLine(name_ + " unregistered");
  }
  bool OnThreadMessage(IMsgAccess* m) override {
    logLine(name_ + " saw " + std::to_string(m->message()));
    // Returning true ends the dispatch of the message. The test against 0 keeps an object without
    // a chosen message from consuming message number 0.
    return consumes_ != 0 && m->message() == consumes_;
  }

 private:
  std::string name_;
  int kind_;
  UINT consumes_;
  std::atomic<ULONG> refs_{1};
};

// Traces of the debug output.
class Traces {
 public:
  Traces() {
    // The sink captures this, so it must not outlive the object; the destructor removes it. That
    // removal sets no sink at all instead of restoring an earlier one, so only one Traces should
    // exist at a time. The lock is needed because the host thread writes traces too.
    setDebugSink([this](const char* t) {
      std::lock_guard<std::mutex> g(lock_);
      lines_.emplace_back(t);
    });
  }
  ~Traces() { setDebugSink(nullptr); }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(lock_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// Plays the part of the message loop: it puts a message in the context's current slot and
// dispatches it on the calling thread. The result is true if a listener consumed it. The values 7
// and 9 let a forwarded copy be recognised later.
bool processOn(CSTAThreadCtx& ctx, UINT message) {
  ctx.current() = MSG{nullptr, message, 7, 9, 0, {0, 0}};
  return ctx.ProcessMessage();
}

TEST(HostThreadMessages, RegisteredByNameInOrder) {
  // This call has to come before the registrations below. Registering a known name returns its
  // existing id, so the equalities show the exact names, and the ascending ids show the order in
  // which contextMessages() registered them.
  const EContextMessages& m = contextMessages();
  EXPECT_EQ(m.msgDone, RegisterWindowMessageA("com.vantel.axjni.CSTAThreadCtx.msgDone"));
  EXPECT_EQ(m.msgCreateCtx, RegisterWindowMessageA("com.vantel.axjni.CSTAThreadCtx.msgCreateCtx"));
  EXPECT_EQ(m.msgRegister, RegisterWindowMessageA("com.vantel.axjni.CSTAThreadCtx.msgRegister"));
  // Registered window messages have ids from 0xC000 upwards, clear of the WM_USER range the tests
  // use for their own messages.
  EXPECT_GE(m.msgDone, 0xC000u);
  EXPECT_LT(m.msgDone, m.msgCreateCtx);
  EXPECT_LT(m.msgCreateCtx, m.msgRegister);
}

TEST(HostThreadCtx, KindsFileObjectsAndPassesOfferInOrder) {
  takeLog();
  Traces traces;
  {
    CSTAThreadCtx ctx;
    Obj* none = new Obj("none", 0);
    Obj* all = new Obj("all", -1, 0x0F);
    Obj* input = new Obj("input", 3, 0x100);
    Obj* app = new Obj("app", 2, 0x1C);
    Obj* other = new Obj("other", 4);
    for (Obj* o : {none, all, input, app, other}) ctx.Register(o);
    // A null object is ignored: the log below has no line for it and the counts don't change.
    ctx.Register(nullptr);
    // The object of kind 0 is told it is unregistered straight after registering, before the next
    // object is handled. The one of kind 4 gets no such call, although it isn't listed either.
    EXPECT_EQ(takeLog(), (std::vector<std::string>{"none registered", "none unregistered", "all registered",
                                                   "input registered", "app registered", "other registered"}));
    EXPECT_EQ(ctx.listeners(), 1u);
    EXPECT_EQ(ctx.inputListeners(), 1u);
    EXPECT_EQ(ctx.appListeners(), 1u);
    EXPECT_FALSE(none->registered());

    // A key message: input pass first, which consumes it.
    EXPECT_TRUE(processOn(ctx, 0x100));
    EXPECT_EQ(takeLog(), std::vector<std::string>{"input saw 256"});
    // A mouse message the input listener does not consume goes on to the listener pass.
    EXPECT_FALSE(processOn(ctx, 0x201));
    EXPECT_EQ(takeLog(), (std::vector<std::string>{"input saw 513", "all saw 513"}));
    // WM_ACTIVATEAPP: the application pass consumes it.
    EXPECT_TRUE(processOn(ctx, 0x1C));
    EXPECT_EQ(takeLog(), std::vector<std::string>{"app saw 28"});
    // Other messages only reach the listener pass.
    EXPECT_TRUE(processOn(ctx, 0x0F));
    EXPECT_EQ(takeLog(), std::vector<std::string>{"all saw 15"});

    // The result tells whether the lists are now empty. Removing app and input leaves others
    // listed, so both give false; removing all, the last one, gives true.
    EXPECT_FALSE(ctx.UnRegister(app));
    EXPECT_FALSE(ctx.UnRegister(input));
    EXPECT_FALSE(ctx.UnRegister(other));  // never listed: no trace, no callback
    EXPECT_TRUE(ctx.UnRegister(all));
    EXPECT_EQ(takeLog(), (std::vector<std::string>{"app unregistered", "input unregistered", "all unregistered"}));
    EXPECT_EQ(traces.take(), (std::vector<std::string>{"CSTAThreadCtx::UnRegister AppListener\n",
                                                       "CSTAThreadCtx::UnRegister InputListener\n",
                                                       "CSTAThreadCtx::UnRegister Listener\n"}));
    EXPECT_FALSE(processOn(ctx, 0x100));
    EXPECT_TRUE(takeLog().empty());
    // Gives back the reference each object was created with. All five have to be gone before the
    // live count is checked below.
    for (Obj* o : {none, all, input, app, other}) o->Release();
  }
  EXPECT_EQ(gLiveObjects.load(), 0);
}

TEST(HostThreadCtx, RoutesForwardUnconsumedMessagesByUseCount) {
  CSTAThreadCtx ctx;
  const DWORD me = GetCurrentThreadId();
  const UINT msg = WM_USER + 42;
  MSG m;
  // Empties this thread's own queue first, because the routes below lead back to this thread and a
  // leftover message would look like a forwarded one.
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
  }
  // Dispatches one message and reports whether a copy arrived in this thread's queue. Forwarding
  // doesn't count as consuming, so ProcessMessage must still return false.
  auto forwarded = [&] {
    EXPECT_FALSE(processOn(ctx, msg));
    bool got = PeekMessageA(&m, nullptr, msg, msg, PM_REMOVE);
    if (got) {
      EXPECT_EQ(m.wParam, 7u);
      EXPECT_EQ(m.lParam, 9);
    }
    return got;
  };
  EXPECT_FALSE(forwarded());
  // Two adds give the route a use count of 2, yet one dispatch posts one copy. The first removal
  // lowers it to 1 and forwarding goes on; the second reaches 0 and ends it.
  ctx.AddThreadRoute(msg, me);
  ctx.AddThreadRoute(msg, me);
  EXPECT_TRUE(forwarded());
  EXPECT_FALSE(PeekMessageA(&m, nullptr, msg, msg, PM_REMOVE));  // once per thread, not per use
  ctx.RemoveThreadRoute(msg, me);
  EXPECT_TRUE(forwarded());
  ctx.RemoveThreadRoute(msg, me);
  EXPECT_FALSE(forwarded());
  ctx.RemoveThreadRoute(msg, me);  // an unknown route is ignored
  // A listener that consumes the message stops the forwarding.
  Obj* o = new Obj("o", -1, msg);
  ctx.Register(o);
  ctx.AddThreadRoute(msg, me);
  EXPECT_TRUE(processOn(ctx, msg));
  EXPECT_FALSE(PeekMessageA(&m, nullptr, msg, msg, PM_REMOVE));
  EXPECT_TRUE(ctx.UnRegister(o));
  o->Release();
  // Drops the lines o has logged, so they can't show up in a later test.
  takeLog();
}

// A creation request for an Obj (kind -1), or a failure, optionally held until a gate opens.
class MakeObj final : public CCreateCtx {
 public:
  MakeObj(HRESULT fail = S_OK, std::shared_future<void> gate = {})
      : CCreateCtx(IID_IUnknown), fail_(fail), gate_(std::move(gate)) {}
  HRESULT Create(IUnknown** object) override {
    // Without a gate the future is invalid and the wait is skipped. With one, the wait blocks the
    // whole host thread, since Create runs there, and everything queued behind it waits as well.
    if (gate_.valid()) gate_.wait();
    // Recorded before the failure check, so a failing request also shows which thread ran it.
    createdOn = GetCurrentThreadId();
    if (FAILED(fail_)) return fail_;
    *object = new Obj("made", -1);
    return S_OK;
  }
  std::atomic<DWORD> createdOn{0};

 private:
  HRESULT fail_;
  std::shared_future<void> gate_;
};

struct HostThread : ::testing::Test {
  void SetUp() override {
    takeLog();
    // Counted before the thread starts, so that "back to baseline" means this fixture's thread has
    // ended.
    baseline = liveHostThreads();
    ASSERT_EQ(StartThread(holder, &tid), S_OK);
    ASSERT_NE(tid, 0u);
    DWORD again = 0;
    ASSERT_EQ(StartThread(holder, &again), S_OK);
    EXPECT_EQ(again, tid);  // one thread per holder
    owner = new Obj("owner", 2);
    // The post returns before the owner is registered, and the message holds a bare pointer, so
    // the owner must stay alive until it is handled. Later posts from this thread are handled
    // after it. Once listed, the owner keeps the host thread running.
    ASSERT_TRUE(PostThreadMessage(tid, contextMessages().msgRegister, 0, reinterpret_cast<LPARAM>(owner)));
  }
  // The owner leaves; the thread ends with it (nothing else is listed).
  void endThread() {
    owner->Release();
    owner = nullptr;
    // The thread ends some time after the release, so its count is polled, for up to 20000 sleeps
    // of 1 ms, about 20 seconds or a little more.
    for (int i = 0; i < 20000 && liveHostThreads() != baseline; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(liveHostThreads(), baseline);
  }
  void TearDown() override {
    // A null owner means the test body has already ended the thread itself.
    if (owner) endThread();
    EXPECT_EQ(gLiveObjects.load(), 0);
  }
  CSTAThreadHolder holder;
  DWORD tid = 0;
  int baseline = 0;
  Obj* owner = nullptr;
};

TEST_F(HostThread, RequestersBlockingAndPumpingGetProxiesOfObjectsMadeThere) {
  // Sized before the threads start: each requester writes only its own element, so no lock is
  // needed, and the results are read only after the joins.
  std::vector<IUnknown*> got(3, nullptr);
  std::vector<HRESULT> hrs(3, E_FAIL);
  std::vector<DWORD> made(3, 0);
  std::vector<std::thread> requesters;
  for (int i = 0; i < 3; ++i) {
    requesters.emplace_back([&, i] {
      // Puts the requester in a single-threaded apartment of its own, so the object made on the
      // host thread has to reach it through a proxy.
      CoInitialize(nullptr);
      auto req = std::make_shared<MakeObj>();
      HRESULT hr = PostRequest(tid, req);
      if (SUCCEEDED(hr)) {
        if (i == 2) {
          // The result of the pumping wait is not looked at; takeInterface decides whether the
          // third requester succeeded.
          WaitWithMessagePump(*req, 700);
          hr = req->takeInterface(IID_IUnknown, reinterpret_cast<void**>(&got[i]));
        } else {
          hr = WaitForInterface(*req, 60000, IID_IUnknown, reinterpret_cast<void**>(&got[i]));
        }
      }
      hrs[i] = hr;
      made[i] = req->createdOn;
      // Released in this apartment: the proxy sends the release to the host thread.
      if (got[i]) got[i]->Release();
      CoUninitialize();
    });
  }
  for (auto& t : requesters) t.join();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(hrs[i], S_OK) << i;
    EXPECT_NE(got[i], nullptr) << i;
    EXPECT_EQ(made[i], tid) << i;
  }
  // Ended here, not in TearDown, so that the host thread has logged all it will before the lines
  // are counted.
  endThread();
  auto log = takeLog();
  EXPECT_EQ(std::count(log.begin(), log.end(), "made registered"), 3);
  EXPECT_EQ(std::count(log.begin(), log.end(), "made unregistered"), 3);
}

TEST_F(HostThread, FailingCreationReturnsItsResultAtOnce) {
  auto req = std::make_shared<MakeObj>(static_cast<HRESULT>(0x80040154));
  ASSERT_EQ(PostRequest(tid, req), S_OK);
  IUnknown* unk = reinterpret_cast<IUnknown*>(0x1);
  // Without the signal this would end by the time-out with E_FAIL.
  EXPECT_EQ(WaitForInterface(*req, INFINITE, IID_IUnknown, reinterpret_cast<void**>(&unk)),
            static_cast<HRESULT>(0x80040154));
}

TEST_F(HostThread, RequestAnsweredAfterItsTimeOutIsFreedCleanly) {
  std::promise<void> open;
  std::weak_ptr<MakeObj> watch;
  {
    auto req = std::make_shared<MakeObj>(S_OK, open.get_future().share());
    // A weak pointer shows whether the request still exists without keeping it alive. When the
    // block ends, only the host thread's reference remains.
    watch = req;
    ASSERT_EQ(PostRequest(tid, req), S_OK);
    IUnknown* unk = nullptr;
    EXPECT_EQ(WaitForInterface(*req, 20, IID_IUnknown, reinterpret_cast<void**>(&unk)), E_FAIL);
    EXPECT_EQ(unk, nullptr);
  }
  EXPECT_FALSE(watch.expired());  // the host thread still holds it
  open.set_value();
  // The object it made leaves with the unread stream; the thread then serves the next request.
  auto next = std::make_shared<MakeObj>(static_cast<HRESULT>(0x80004002));
  // One thread serves both requests in turn, so by the time this one is answered the late one has
  // been finished and freed. That makes the expired() check below free of timing.
  ASSERT_EQ(PostRequest(tid, next), S_OK);
  EXPECT_EQ(WaitForInterface(*next, INFINITE, IID_IUnknown, nullptr), static_cast<HRESULT>(0x80004002));
  EXPECT_TRUE(watch.expired());
}

// A native callback object as qbridge passes it: its first virtual operation runs.
struct Callback {
  // Has to stay ahead of the virtual destructor. The call runs the first virtual operation, and
  // the table follows the order of declaration.
  virtual void Run() {
    ran.store(GetCurrentThreadId());
    logLine(name);
    if (inner) EXPECT_EQ(CallRunnable(*holder, static_cast<std::uint32_t>(reinterpret_cast<uintptr_t>(inner)),
                                      VARIANT_TRUE),
                         S_OK);
    // Waits after logging, so a held callback already has its line in the log while it blocks the
    // host thread.
    if (gate.valid()) gate.wait();
  }
  virtual ~Callback() = default;
  std::uint32_t address() { return static_cast<std::uint32_t>(reinterpret_cast<uintptr_t>(this)); }
  std::string name;
  // Stays 0 until Run is called; a thread id is never 0.
  std::atomic<DWORD> ran{0};
  Callback* inner = nullptr;
  CSTAThreadHolder* holder = nullptr;
  std::shared_future<void> gate;
};

TEST(RunnableCall, WithoutHostThreadNothingRuns) {
  CSTAThreadHolder none;
  Callback cb;
  cb.name = "cb";
  EXPECT_EQ(CallRunnable(none, cb.address(), VARIANT_TRUE), S_FALSE);
  EXPECT_EQ(cb.ran.load(), 0u);
}

TEST_F(HostThread, RunnablesRunThereInOrderAndWaitOnlyForVariantTrue) {
  Obj* listener = new Obj("listener", -1, WM_USER + 5);
  ASSERT_TRUE(PostThreadMessage(tid, contextMessages().msgRegister, 0, reinterpret_cast<LPARAM>(listener)));
  ASSERT_TRUE(PostThreadMessage(tid, WM_USER + 5, 0, 0));
  Callback first, second;
  first.name = "first";
  second.name = "second";
  // Returns without waiting, so first must outlive its queued call. The waiting call for second
  // comes behind it in the same queue, and when that returns both have run.
  EXPECT_EQ(CallRunnable(holder, first.address(), VARIANT_FALSE), S_OK);
  EXPECT_EQ(CallRunnable(holder, second.address(), VARIANT_TRUE), S_OK);
  EXPECT_EQ(first.ran.load(), tid);
  EXPECT_EQ(second.ran.load(), tid);
  EXPECT_EQ(takeLog(), (std::vector<std::string>{"owner registered", "listener registered",
                                                 "listener saw " + std::to_string(WM_USER + 5), "first", "second"}));

  // On the host thread with wait: at once, inside the outer call.
  Callback outer, inner;
  outer.name = "outer";
  inner.name = "inner";
  // The inner call is made with wait on the host thread itself. Were it queued, the thread would
  // wait for a message only it can handle.
  outer.inner = &inner;
  outer.holder = &holder;
  EXPECT_EQ(CallRunnable(holder, outer.address(), VARIANT_TRUE), S_OK);
  EXPECT_EQ(takeLog(), (std::vector<std::string>{"outer", "inner"}));

  // wait = 1 is no wait: it returns while the host thread is held.
  std::promise<void> open;
  Callback held;
  held.name = "held";
  held.gate = open.get_future().share();
  // VARIANT_TRUE is -1, and only that exact value waits.
  EXPECT_EQ(CallRunnable(holder, held.address(), 1), S_OK);
  // WM_QUIT ends a waiting call, and is consumed.
  Callback late;
  late.name = "late";
  PostQuitMessage(0);
  // The host thread is still held, so this returns because of the quit message, before late has
  // run. Its call stays queued and runs once the gate opens, so late must live until the waiting
  // call for last has returned.
  EXPECT_EQ(CallRunnable(holder, late.address(), VARIANT_TRUE), S_OK);
  MSG m;
  EXPECT_FALSE(PeekMessageA(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  open.set_value();
  Callback last;
  last.name = "last";
  EXPECT_EQ(CallRunnable(holder, last.address(), VARIANT_TRUE), S_OK);
  EXPECT_EQ(takeLog(), (std::vector<std::string>{"held", "late", "last"}));
  // The destructor waits for the host thread's answer, so the unregistered line is in the log as
  // soon as Release returns.
  listener->Release();  // leaves through msgDone
  EXPECT_EQ(takeLog(), std::vector<std::string>{"listener unregistered"});
}

TEST_F(HostThread, ThreadEndsOnlyWithTheLastListedObject) {
  Traces traces;
  IUnknown* made = nullptr;
  {
    auto req = std::make_shared<MakeObj>();
    ASSERT_EQ(PostRequest(tid, req), S_OK);
    CoInitialize(nullptr);
    ASSERT_EQ(WaitForInterface(*req, INFINITE, IID_IUnknown, reinterpret_cast<void**>(&made)), S_OK);
  }
  owner->Release();  // from this thread: msgDone, answered
  owner = nullptr;
  // The owner is gone, but the object behind made is still listed and keeps the thread running.
  EXPECT_EQ(liveHostThreads(), baseline + 1);
  auto t = traces.take();
  EXPECT_EQ(t, (std::vector<std::string>{"CSTAThreadCtx::ProcessMessage EContextMessages.msgDone recieved\n",
                                         "CSTAThreadCtx::UnRegister AppListener\n"}));
  made->Release();  // the last one: released on the host thread, which then ends
  CoUninitialize();
  for (int i = 0; i < 20000 && liveHostThreads() != baseline; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(liveHostThreads(), baseline);
  // There is no msgDone trace this time: the proxy carries the release to the host thread, where
  // the object is unregistered directly.
  EXPECT_EQ(traces.take(), std::vector<std::string>{"CSTAThreadCtx::UnRegister Listener\n"});
}

}  // namespace

namespace {

TEST_F(HostThread, FinalReleaseThatTimesOutLeavesNothingToCall) {
  vorn::clock::VirtualClock clock;
  Obj* listed = new Obj("listed", -1);
  ASSERT_TRUE(PostThreadMessage(tid, contextMessages().msgRegister, 0, reinterpret_cast<LPARAM>(listed)));
  Callback listedNow;  // msgRegister carries no reference: wait until it is handled
  listedNow.name = "listed now";
  // Queued behind msgRegister, so its return proves that listed is registered. Otherwise the
  // release below could destroy the object before the host thread had used the pointer.
  EXPECT_EQ(CallRunnable(holder, listedNow.address(), VARIANT_TRUE), S_OK);
  std::promise<void> open;
  Callback held;
  held.name = "held";
  held.gate = open.get_future().share();
  EXPECT_EQ(CallRunnable(holder, held.address(), VARIANT_FALSE), S_OK);  // the host thread is busy
  Traces traces;
  const int before = gLiveObjects.load();
  listed->Release();  // its final release gets no answer within 5000 ms
  // The object is destroyed even though the host thread never answered, while its entry is still
  // in the listener list.
  EXPECT_EQ(gLiveObjects.load(), before - 1);
  EXPECT_EQ(traces.take(), std::vector<std::string>{"IInternalBase:OnFinalRelease wait failed or timeout.\n"});
  open.set_value();
  Callback sync;
  sync.name = "sync";
  // Queued behind the late msgDone, so when it returns that message has been handled and its
  // traces can be checked.
  EXPECT_EQ(CallRunnable(holder, sync.address(), VARIANT_TRUE), S_OK);
  // The late msgDone drops the entry without calling the object that is gone.
  EXPECT_EQ(traces.take(), (std::vector<std::string>{"CSTAThreadCtx::ProcessMessage EContextMessages.msgDone recieved\n",
                                                     "CSTAThreadCtx::UnRegister Listener\n"}));
  // The missing "listed unregistered" line is the point here: it would mean OnUnregistered had
  // been called on a deleted object.
  EXPECT_EQ(takeLog(), (std::vector<std::string>{"owner registered", "listed registered", "listed now", "held", "sync"}));
}

}  // namespace
