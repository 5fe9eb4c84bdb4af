// Apartments: the single-threaded ones on their thread's queue (a hidden window takes the
// calls), the one multithreaded apartment, calls between them, and the references they export.
#include <atomic>
#include <thread>

#include "apartment.h"
#include "win/sync.h"

namespace vorn::com {
namespace {

using namespace win;

constexpr UINT kCallMsg = WM_USER + 0x5C0;
constexpr char kClassName[] = "VornComApartment";

thread_local std::shared_ptr<Apartment> tApt;

std::mutex gMtaLock;
std::shared_ptr<Apartment> gMta;  // under gMtaLock
int gMtaThreads = 0;              // under gMtaLock

std::atomic<uint64_t> gNextExport{1};

// Runs the next queued call of the thread's apartment.
LRESULT apartmentProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg != kCallMsg) return DefWindowProc(h, msg, wp, lp);
  std::shared_ptr<Apartment> apt = tApt;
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
    std::thread([apt, call] {
      tApt = apt;
      HRESULT hr = call->fn();
      tApt.reset();
      if (call->done) {
        call->hr = hr;
        SetEvent(call->done);
      }
    }).detach();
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
    tApt = std::move(apt);
    return;
  }
  std::lock_guard g(gMtaLock);
  if (!gMta) gMta = std::make_shared<Apartment>();
  ++gMtaThreads;
  tApt = gMta;
}

void apartmentLeave() {
  std::shared_ptr<Apartment> apt = std::move(tApt);
  if (!apt) return;
  if (apt->sta) {
    endApartment(*apt);
    if (apt->window) DestroyWindow(apt->window);
    return;
  }
  std::shared_ptr<Apartment> ending;
  {
    std::lock_guard g(gMtaLock);
    if (--gMtaThreads == 0) ending = std::move(gMta);
  }
  if (ending) endApartment(*ending);
}

std::shared_ptr<Apartment> currentApartment() { return tApt; }

HRESULT callIn(const std::shared_ptr<Apartment>& apt, std::function<HRESULT()> fn) {
  std::shared_ptr<Apartment> cur = tApt;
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
  if (!apt->sta || apt == tApt) {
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
