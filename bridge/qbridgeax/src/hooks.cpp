// The thread hook table (WH_CALLWNDPROCRET per thread, listeners in order) and IWinMSG.
#include <algorithm>
#include <new>

#include "qbridgeax/axhost.h"
#include "win/dialog.h"
#include "win/oleauto.h"

namespace qbridgeax {
using namespace win;

namespace {

// Watches the window messages of chosen threads and passes them to registered listeners, and wraps
// a message as a dispatch object for event sinks. CThreadHookTable keeps one hook per thread with
// an ordered listener list; hookProc finds the entry of the thread it runs on and shows each
// listener the message through a RetView. One recursive lock guards the table and stays held while
// listeners run. The module object and type information cache used across the library are also
// made here, on first use.
std::atomic<int> gLiveWinMSGs{0};

// A received message record as the listeners' view.
class RetView final : public IMsgAccess {
 public:
  explicit RetView(const CWPRETSTRUCT& c) : c_(c) {}
  HWND hwnd() const override { return c_.hwnd; }
  UINT message() const override { return c_.message; }
  WPARAM wParam() const override { return c_.wParam; }
  LPARAM lParam() const override { return c_.lParam; }

 private:
  // Refers to the hook's own record, so a view is valid only during the hook call; anything kept
  // longer must copy the values, as CWinMSG does.
  const CWPRETSTRUCT& c_;
};

// Copies the message's four values when made, so a sink may keep the object after the message
// itself is gone.
class CWinMSG final : public vorn::com::DualDispatch<IWinMSG, &IID_IWinMSG>, public ISupportErrorInfo {
 public:
  explicit CWinMSG(const IMsgAccess& m)
      : hwnd_(m.hwnd()), message_(m.message()), wParam_(m.wParam()), lParam_(m.lParam()) {
    axModule().lock();
    gLiveWinMSGs.fetch_add(1);
  }
  ~CWinMSG() {
    gLiveWinMSGs.fetch_sub(1);
    axModule().unlock();
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IWinMSG || riid == IID_IDispatch) {
      *ppv = static_cast<IWinMSG*>(this);
    } else if (riid == IID_ISupportErrorInfo) {
      *ppv = static_cast<ISupportErrorInfo*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
    return riid == IID_IWinMSG ? S_OK : S_FALSE;
  }

  HRESULT STDMETHODCALLTYPE get_hwnd(LONG* v) override { return put(v, static_cast<LONG>(reinterpret_cast<intptr_t>(hwnd_))); }
  HRESULT STDMETHODCALLTYPE get_message(LONG* v) override { return put(v, static_cast<LONG>(message_)); }
  // Only the low 32 bits fit in the LONG; on a 64-bit build the upper half of wParam or lParam is
  // dropped.
  HRESULT STDMETHODCALLTYPE get_wParam(LONG* v) override { return put(v, static_cast<LONG>(wParam_)); }
  HRESULT STDMETHODCALLTYPE get_lParam(LONG* v) override { return put(v, static_cast<LONG>(lParam_)); }
  // The copy holds no time or position, so this and the two getters below answer 0.
  HRESULT STDMETHODCALLTYPE get_time(LONG* v) override { return put(v, 0); }
  HRESULT STDMETHODCALLTYPE get_x(LONG* v) override { return put(v, 0); }
  HRESULT STDMETHODCALLTYPE get_y(LONG* v) override { return put(v, 0); }
  // Read at the time of the call, not stored with the message: the high bit of GetKeyState is set
  // while the calling thread sees Shift as down.
  HRESULT STDMETHODCALLTYPE get_Shift(VARIANT_BOOL* v) override {
    if (!v) return E_POINTER;
    *v = (GetKeyState(VK_SHIFT) & 0x8000) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }

 protected:
  vorn::com::TypeInfoCache& typeInfoCache() override { return axTypeInfo(); }

 private:
  HRESULT put(LONG* out, LONG v) {
    if (!out) return E_POINTER;
    std::lock_guard<std::mutex> g(lock_);
    *out = v;
    return S_OK;
  }
  // Starts at 1, the creator's reference: CreateWinMSG hands it to its caller, and raiseInput
  // gives it back after the last sink.
  std::atomic<ULONG> refs_{1};
  std::mutex lock_;
  HWND hwnd_;
  UINT message_;
  WPARAM wParam_;
  LPARAM lParam_;
};

}  // namespace

vorn::com::Module& axModule() {
  static vorn::com::Module m;
  return m;
}

vorn::com::TypeInfoCache& axTypeInfo() {
  // Kept to the end of the process: the library outlives every object that asks for it. It asks
  // the registry for version 1.0, which the registered 2.0 never answers: the module's own copy
  // serves, found by the cache's address, so the cache lies in the module's static storage.
  alignas(vorn::com::TypeInfoCache) static unsigned char storage[sizeof(vorn::com::TypeInfoCache)];
  static auto* cache = new (storage) vorn::com::TypeInfoCache(LIBID_QbridgeAx, 1, 0);
  return *cache;
}

int liveWinMSGs() { return gLiveWinMSGs.load(); }

HRESULT CreateWinMSG(const IMsgAccess& msg, IWinMSG** out) {
  if (!out) return E_POINTER;
  *out = new (std::nothrow) CWinMSG(msg);
  return *out ? S_OK : E_OUTOFMEMORY;
}

// ---- CThreadHookTable ----

CThreadHookTable& CThreadHookTable::instance() {
  // Never deleted, so no destructor at process exit can take the table away from a server that
  // still calls remove.
  static auto* table = new CThreadHookTable;
  return *table;
}

bool CThreadHookTable::add(DWORD threadId, IThreadMessageSink* listener) {
  if (!listener) return false;
  std::lock_guard<std::recursive_mutex> g(lock_);
  for (auto& [tid, e] : entries_) {
    if (tid != threadId) continue;
    // Adding a listener twice for one thread keeps a single entry and still returns true, so one
    // remove is enough.
    if (std::find(e.listeners.begin(), e.listeners.end(), listener) == e.listeners.end())
      e.listeners.push_back(listener);
    return true;
  }
  // Installed only for a thread's first listener. With a null module handle the thread must belong
  // to this process; for a window of another process this fails and add returns false.
  HHOOK hook = SetWindowsHookEx(WH_CALLWNDPROCRET, &CThreadHookTable::hookProc, nullptr, threadId);
  if (!hook) return false;
  Entry e;
  e.hook = hook;
  e.listeners.reserve(10);
  e.listeners.push_back(listener);
  entries_.emplace_back(threadId, std::move(e));
  return true;
}

void CThreadHookTable::remove(IThreadMessageSink* listener) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Looks through every thread, as a listener may be listed under several. Going backwards keeps
  // the indexes right after an erase: with three entries, erasing index 1 moves only index 2,
  // which was already visited.
  for (size_t i = entries_.size(); i-- > 0;) {
    auto& list = entries_[i].second.listeners;
    auto it = std::find(list.begin(), list.end(), listener);
    if (it == list.end()) continue;
    list.erase(it);
    if (list.empty()) {
      // The hook lives as long as its thread has a listener; when the last one leaves, hook and
      // entry go together.
      UnhookWindowsHookEx(entries_[i].second.hook);
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

void CThreadHookTable::destroy() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Listeners are not told, so a server's hookedThread_ may still name a thread whose hook is
  // gone.
  for (auto& [tid, e] : entries_) UnhookWindowsHookEx(e.hook);
  entries_.clear();
}

size_t CThreadHookTable::hookedThreads() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return entries_.size();
}

size_t CThreadHookTable::listeners(DWORD threadId) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  for (auto& [tid, e] : entries_)
    if (tid == threadId) return e.listeners.size();
  return 0;
}

LRESULT CThreadHookTable::hookProc(int code, WPARAM wParam, LPARAM lParam) {
  CThreadHookTable& t = instance();
  // Held while listeners run. It is recursive so that a listener may call add or remove on this
  // thread, but other threads wait for the table until the listeners return.
  std::lock_guard<std::recursive_mutex> g(t.lock_);
  const DWORD me = GetCurrentThreadId();
  auto it = std::find_if(t.entries_.begin(), t.entries_.end(), [me](const auto& e) { return e.first == me; });
  if (it == t.entries_.end()) return CallNextHookEx(nullptr, code, wParam, lParam);
  // Taken before the listeners run, since one of them may erase or move this entry and leave the
  // iterator invalid.
  HHOOK hook = it->second.hook;
  // A negative code must be passed on without being processed.
  if (code >= 0 && lParam) {
    RetView view(*reinterpret_cast<const CWPRETSTRUCT*>(lParam));
    // A copy: a listener may change the table (the lock is the same thread's).
    std::vector<IThreadMessageSink*> listeners = it->second.listeners;
    // Return values are ignored: this kind of hook runs after the window procedure has handled the
    // message, so a listener cannot stop it.
    for (IThreadMessageSink* l : listeners) l->OnThreadMessage(&view);
  }
  return CallNextHookEx(hook, code, wParam, lParam);
}

}  // namespace qbridgeax
