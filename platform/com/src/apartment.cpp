// Apartments: the single-threaded ones on their thread's queue (a hidden window takes the
// calls), the one multithreaded apartment, calls between them, and the references they export.
#include <atomic>
#include <condition_variable>
#include <thread>

#include "apartment.h"
#include "win/sync.h"

namespace vorn::com {
namespace {

using namespace win;

constexpr UINT kCallMsg = WM_USER + 0x5C0;
constexpr char kClassName[] = "VornComApartment";

void endApartment(Apartment& apt);
void leave(bool destroyWindow);

// The thread's apartment; a thread that ends inside COM ends it on the way out, so that
// the calls queued to it are answered.
struct ThreadApartment {
  std::shared_ptr<Apartment> apt;
  ~ThreadApartment() {
    if (apt) leave(false);  // its window went with the thread
  }
};
thread_local ThreadApartment tThread;

// The workers that run calls into the multithreaded apartment: an idle one takes the next
// call, a new one starts when none is idle (a call may wait on another), and at most
// kIdleWorkers stay waiting.
constexpr int kIdleWorkers = 4;
struct Pool {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::pair<std::shared_ptr<Apartment>, std::shared_ptr<Call>>> calls;  // under lock
  int idle = 0;                                                                     // under lock
};
Pool& pool() {
  static auto* p = new Pool;  // kept: idle workers wait on it until the process ends
  return *p;
}

void runCall(const std::shared_ptr<Apartment>& apt, const std::shared_ptr<Call>& call) {
  tThread.apt = apt;
  HRESULT hr = call->fn();
  tThread.apt.reset();
  if (call->done) {
    call->hr = hr;
    SetEvent(call->done);
  }
}

void poolWorker() {
  Pool& p = pool();
  std::unique_lock g(p.lock);
  for (;;) {
    while (p.calls.empty()) {
      if (p.idle >= kIdleWorkers) return;
      ++p.idle;
      p.wake.wait(g);
      --p.idle;
    }
    auto [apt, call] = std::move(p.calls.front());
    p.calls.pop_front();
    g.unlock();
    runCall(apt, call);
    apt.reset();
    call.reset();
    g.lock();
  }
}

void poolRun(const std::shared_ptr<Apartment>& apt, const std::shared_ptr<Call>& call) {
  Pool& p = pool();
  bool start;
  {
    std::lock_guard g(p.lock);
    p.calls.emplace_back(apt, call);
    // Idle workers not yet woken are counted off by the calls already waiting for them.
    start = p.idle < static_cast<int>(p.calls.size());
  }
  if (start) std::thread(poolWorker).detach();
  else p.wake.notify_one();
}

std::mutex gMtaLock;
std::shared_ptr<Apartment> gMta;  // under gMtaLock
int gMtaThreads = 0;              // under gMtaLock

std::atomic<uint64_t> gNextExport{1};

// Runs the next queued call of the thread's apartment.
LRESULT apartmentProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg != kCallMsg) return DefWindowProc(h, msg, wp, lp);
  std::shared_ptr<Apartment> apt = tThread.apt;
  if (!apt || apt->window != h) return 0;
  std::shared_ptr<Call> call;
  {
    std::lock_guard g(apt->m);
    if (apt->queued.empty()) return 0;
    call = std::move(apt->queued.front());
    apt->queued.pop_front();
  }
  HRESULT hr = call->fn();
  if (call->done) {
    call->hr = hr;
    SetEvent(call->done);
  }
  return 0;
}

void registerClassOnce() {
  static const bool done = [] {
    WNDCLASS wc{};
    wc.lpfnWndProc = apartmentProc;
    wc.lpszClassName = kClassName;
    return RegisterClass(&wc) != 0;
  }();
  (void)done;
}

// Ends an apartment: answers its queued calls and gives back what other apartments held.
void endApartment(Apartment& apt) {
  std::deque<std::shared_ptr<Call>> calls;
  std::map<uint64_t, IUnknown*> exports;
  {
    std::lock_guard g(apt.m);
    apt.ended = true;
    calls.swap(apt.queued);
    exports.swap(apt.exports);
  }
  // What it held goes first, so that an answered caller finds nothing of the apartment left.
  for (auto& [id, unk] : exports) unk->Release();
  for (auto& c : calls) {
    if (!c->done) continue;
    c->hr = RPC_E_DISCONNECTED;
    SetEvent(c->done);
  }
}

// Queues a call in the apartment; false when it has ended.
bool enqueue(const std::shared_ptr<Apartment>& apt, const std::shared_ptr<Call>& call) {
  if (!apt->sta) {
    {
      std::lock_guard g(apt->m);
      if (apt->ended) return false;
    }
    // The multithreaded apartment: a worker thread of the layer runs it.
    poolRun(apt, call);
    return true;
  }
  {
    std::lock_guard g(apt->m);
    if (apt->ended) return false;
    apt->queued.push_back(call);
  }
  if (PostMessage(apt->window, kCallMsg, 0, 0)) return true;
  // The thread is gone without leaving COM: nobody will answer.
  std::lock_guard g(apt->m);
  std::erase(apt->queued, call);
  return false;
}

}  // namespace

void apartmentEnter(bool sta) {
  if (sta) {
    registerClassOnce();
    auto apt = std::make_shared<Apartment>();
    apt->sta = true;
    apt->tid = GetCurrentThreadId();
    apt->window = CreateWindow(kClassName, "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    tThread.apt = std::move(apt);
    return;
  }
  std::lock_guard g(gMtaLock);
  if (!gMta) gMta = std::make_shared<Apartment>();
  ++gMtaThreads;
  tThread.apt = gMta;
}

void apartmentLeave() { leave(true); }

namespace {

void leave(bool destroyWindow) {
  std::shared_ptr<Apartment> apt = std::move(tThread.apt);
  if (!apt) return;
  if (apt->sta) {
    endApartment(*apt);
    if (destroyWindow && apt->window) DestroyWindow(apt->window);
    return;
  }
  std::shared_ptr<Apartment> ending;
  {
    std::lock_guard g(gMtaLock);
    if (--gMtaThreads == 0) ending = std::move(gMta);
  }
  if (ending) endApartment(*ending);
}

}  // namespace

std::shared_ptr<Apartment> currentApartment() { return tThread.apt; }

HRESULT callIn(const std::shared_ptr<Apartment>& apt, std::function<HRESULT()> fn) {
  std::shared_ptr<Apartment> cur = tThread.apt;
  if (apt == cur) return fn();
  auto call = std::make_shared<Call>();
  call->fn = std::move(fn);
  call->done = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  if (!call->done) return E_OUTOFMEMORY;
  if (!enqueue(apt, call)) {
    CloseHandle(call->done);
    return RPC_E_DISCONNECTED;
  }
  if (cur && cur->sta) {
    // Calls into this apartment (nested ones included) run while the thread waits.
    for (;;) {
      DWORD r = MsgWaitForMultipleObjects(1, &call->done, FALSE, INFINITE, QS_ALLINPUT);
      if (r == WAIT_OBJECT_0 || r == WAIT_FAILED) break;
      MSG m;
      while (PeekMessage(&m, cur->window, kCallMsg, kCallMsg, PM_REMOVE)) DispatchMessage(&m);
    }
  } else {
    WaitForSingleObject(call->done, INFINITE);
  }
  HRESULT hr = call->hr;
  CloseHandle(call->done);
  return hr;
}

void postTo(const std::shared_ptr<Apartment>& apt, std::function<void()> fn) {
  if (!apt->sta || apt == tThread.apt) {
    fn();  // free-threaded objects, or already at home
    return;
  }
  auto call = std::make_shared<Call>();
  call->fn = [f = std::move(fn)] {
    f();
    return S_OK;
  };
  enqueue(apt, call);
}

uint64_t exportAdd(Apartment& apt, IUnknown* unk) {
  uint64_t id = gNextExport++;
  std::lock_guard g(apt.m);
  apt.exports.emplace(id, unk);
  return id;
}

void exportRelease(Apartment& apt, uint64_t id) {
  IUnknown* unk = nullptr;
  {
    std::lock_guard g(apt.m);
    auto it = apt.exports.find(id);
    if (it == apt.exports.end()) return;  // the apartment has ended and released it
    unk = it->second;
    apt.exports.erase(it);
  }
  unk->Release();
}

void exportReleaseFrom(const std::shared_ptr<Apartment>& apt, uint64_t id) {
  if (!apt || !id) return;
  postTo(apt, [apt, id] { exportRelease(*apt, id); });
}

}  // namespace vorn::com
