// The host thread: registered messages, its context and message processing, requests, waits.
#include "qbridgeax/sta.h"
#include "qbridgeax/axhost.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <thread>

#include "vorn/ui/backend.h"
#include "win/error.h"

namespace qbridgeax {
using namespace win;

// The host thread's current message is the Win32 record (i386 tree only).
static_assert(sizeof(MSG) == 28 && offsetof(MSG, time) == 16 && offsetof(MSG, pt) == 20);

namespace {

// RegisterWindowMessageA gives the same number for the same string to every caller in the session,
// and the numbers lie from 0xC000 to 0xFFFF, clear of WM_USER and WM_APP ranges.
struct Messages {
  EContextMessages m;
  Messages() {
    m.msgDone = RegisterWindowMessageA("com.vantel.axjni.CSTAThreadCtx.msgDone");
    m.msgCreateCtx = RegisterWindowMessageA("com.vantel.axjni.CSTAThreadCtx.msgCreateCtx");
    m.msgRegister = RegisterWindowMessageA("com.vantel.axjni.CSTAThreadCtx.msgRegister");
  }
};
const Messages gMessages;  // registered when the library is loaded

std::mutex gSinkLock;
std::function<void(const char*)> gSink;
std::atomic<int> gLiveThreads{0};

// The message view of the host thread, over its current MSG.
class MsgView final : public IMsgAccess {
 public:
  explicit MsgView(const MSG& m) : m_(m) {}
  HWND hwnd() const override { return m_.hwnd; }
  UINT message() const override { return m_.message; }
  WPARAM wParam() const override { return m_.wParam; }
  LPARAM lParam() const override { return m_.lParam; }

 private:
  // A reference, not a copy: the view must not outlive the ProcessMessage call that built it.
  const MSG& m_;
};

using RequestShare = std::shared_ptr<Request>;
using EntryShare = std::shared_ptr<ListenerEntry>;

// Lives on the stack of StartThread, which blocks until ready is signalled; the new thread must
// not touch it after that.
struct StartInfo {
  HANDLE ready;
  DWORD threadId = 0;
};

// Body of the host thread: sets up COM and the message queue, reports its id, then loops until
// WM_QUIT. The inner block makes ctx's destructor run before the live count drops, so a count of
// zero means no context is left.
void hostThreadProc(StartInfo* start) {
  gLiveThreads.fetch_add(1);
  {
    CSTAThreadCtx ctx;
    CoInitialize(nullptr);
    if (start) {
      MSG peek;
      // The peek makes the system create this thread's message queue. Without it, a
      // PostThreadMessage sent right after StartThread returns could fail.
      PeekMessageA(&peek, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
      // The dialog layer's display, unless some thread opened it before, is opened here: the
      // thread that opens it reads it, and this one runs a message loop (controls placed in
      // another X client's window are shown by it).
      vorn::ui::CurrentBackend();
      // The id has to be stored before the event is set, since the starter reads it as soon as it
      // wakes.
      start->threadId = GetCurrentThreadId();
      SetEvent(start->ready);
    }
    for (;;) {
      BOOL r = GetMessageA(&ctx.current(), nullptr, 0, 0);
      if (r == 0) break;
      if (r == -1) continue;
      // The context sees each message before translation and dispatch, so one that a listener
      // consumes never reaches a window procedure.
      if (!ctx.ProcessMessage()) {
        TranslateMessage(&ctx.current());
        DispatchMessageA(&ctx.current());
      }
    }
    // Requests still queued are answered; entries still queued are let go.
    const EContextMessages& cm = contextMessages();
    MSG m;
    // The handle -1 restricts the peek to messages posted to the thread itself, which is how
    // requests and entries arrive. Each carries a heap-allocated shared_ptr that must be freed
    // here. A thread waiting in OnFinalRelease is still woken if its entry is listed, because
    // ctx's destructor calls OnUnregistered.
    while (PeekMessageA(&m, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE)) {
      if (m.message == cm.msgCreateCtx) {
        std::unique_ptr<RequestShare> req(reinterpret_cast<RequestShare*>(m.lParam));
        if (req && *req) (*req)->finish(E_ABORT);
      } else if (m.message == cm.msgDone) {
        std::unique_ptr<EntryShare> e(reinterpret_cast<EntryShare*>(m.lParam));
      }
    }
    CoUninitialize();
  }
  gLiveThreads.fetch_sub(1);
}

}  // namespace

const EContextMessages& contextMessages() { return gMessages.m; }

// Wraps a Win32 code as a failure HRESULT: error 5 becomes 0x80070005. Values with the top bit set
// pass through unchanged, and 0 stays 0, which counts as success, so PostRequest substitutes
// E_FAIL in that case.
HRESULT lastErrorResult() {
  DWORD e = GetLastError();
  if (static_cast<int32_t>(e) > 0) return static_cast<HRESULT>(0x80070000u | (e & 0xFFFFu));
  return static_cast<HRESULT>(e);
}

// The sink runs with gSinkLock held, so it must not call debugTrace or setDebugSink itself.
void debugTrace(const char* text) {
  std::fputs(text, stderr);
  std::lock_guard<std::mutex> g(gSinkLock);
  if (gSink) gSink(text);
}

void setDebugSink(std::function<void(const char*)> sink) {
  std::lock_guard<std::mutex> g(gSinkLock);
  gSink = std::move(sink);
}

int liveHostThreads() { return gLiveThreads.load(); }

// CCreateCtx::OnCreated queries for this to find out whether a new object wants to be registered
// with the context.
const IID IID_IInternalBase = {0x4AACF178, 0xCDAE, 0x47D6, {0xB7, 0x9B, 0x90, 0x72, 0xA0, 0xB4, 0x92, 0x51}};

// ---- IInternalBase ----

IInternalBase::IInternalBase() : entry_(std::make_shared<ListenerEntry>()) { entry_->object = this; }

// The return value picks the list in CSTAThreadCtx::Register; 2 puts the object among the app
// listeners. The thread id is kept so that OnFinalRelease can tell whether it runs on the host
// thread.
int IInternalBase::OnRegister(CSTAThreadCtx* ctx) {
  threadId_.store(GetCurrentThreadId());
  ctx_ = ctx;
  registered_.store(true);
  return 2;
}

// finalEvent_ is set only while OnFinalRelease waits on another thread, so in other cases there is
// nothing to signal.
void IInternalBase::OnUnregistered() {
  registered_.store(false);
  if (HANDLE ev = finalEvent_.load()) SetEvent(ev);
}

// Detaches the object from the host thread before it goes away. On the host thread it unregisters
// directly; from another thread it posts msgDone and waits for the answer. Either way the entry
// ends with a null object, which tells later users of the entry to skip it.
void IInternalBase::OnFinalRelease() {
  if (registered_.load()) {
    if (threadId_.load() == GetCurrentThreadId()) {
      if (ctx_->UnRegister(this)) PostThreadMessage(GetCurrentThreadId(), WM_QUIT, 0, 0);
    } else {
      HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
      finalEvent_.store(ev);
      // The message carries its own share of the entry, not the object, so it stays valid even if
      // it is handled after the object is gone. A successful post hands ownership to the receiver.
      auto* share = new EntryShare(entry_);
      if (!PostThreadMessage(threadId_.load(), contextMessages().msgDone, 0, reinterpret_cast<LPARAM>(share))) {
        delete share;
      } else if (ev) {
        DWORD w = WaitForSingleObject(ev, 5000);
        if (w != WAIT_OBJECT_0) {
          debugTrace("IInternalBase:OnFinalRelease wait failed or timeout.\n");
        } else {
          registered_.store(false);
          threadId_.store(0);
        }
      }
      // From here on the host thread drops the entry without calling this object.
      {
        // Host-side calls into the object hold this same lock, so taking it also waits for a call
        // in progress to end, which matters after a timeout.
        std::lock_guard<std::mutex> g(entry_->lock);
        entry_->object = nullptr;
      }
      finalEvent_.store(nullptr);
      if (ev) CloseHandle(ev);
    }
  }
  std::lock_guard<std::mutex> g(entry_->lock);
  entry_->object = nullptr;
}

// ---- CSTAThreadCtx ----

CSTAThreadCtx::CSTAThreadCtx() = default;

CSTAThreadCtx::~CSTAThreadCtx() {
  // Objects still listed when the loop ends are told they are no longer registered.
  for (List* l : {&app_, &input_, &all_}) {
    for (auto& e : *l) {
      std::lock_guard<std::mutex> g(e->lock);
      if (e->object) e->object->OnUnregistered();
    }
  }
}

// Routes are counted per thread: adding the same pair twice gives a count of 2, and it then takes
// two RemoveThreadRoute calls to end the route. Forwarding still posts one message per thread.
void CSTAThreadCtx::AddThreadRoute(UINT message, DWORD threadId) {
  auto& list = routes_[message];
  for (auto& r : list) {
    if (r.first == threadId) {
      ++r.second;
      return;
    }
  }
  list.emplace_back(threadId, 1);
}

void CSTAThreadCtx::RemoveThreadRoute(UINT message, DWORD threadId) {
  auto it = routes_.find(message);
  if (it == routes_.end()) return;
  auto& list = it->second;
  for (auto r = list.begin(); r != list.end(); ++r) {
    if (r->first == threadId) {
      if (--r->second == 0) list.erase(r);
      break;
    }
  }
  if (list.empty()) routes_.erase(it);
}

void CSTAThreadCtx::Register(IInternalBase* object) {
  if (!object) return;
  int kind = object->OnRegister(this);
  if (kind == 0) {
    object->OnUnregistered();
  } else if (kind == -1) {
    // -1 has to be tested before the bit checks, because all its bits are set and it would
    // otherwise land in input_. For the same reason of order, a kind of 3 goes to input_ only.
    all_.push_back(object->entry());
  } else if (kind & 1) {
    input_.push_back(object->entry());
  } else if (kind & 2) {
    app_.push_back(object->entry());
  }
}

bool CSTAThreadCtx::unlist(List& list, const ListenerEntry* e) {
  auto it = std::find_if(list.begin(), list.end(), [e](const EntryShare& s) { return s.get() == e; });
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

// Returns whether all three lists are empty afterwards, not whether the entry was found. Callers
// answer true by posting WM_QUIT, so the host thread ends when its last listener leaves.
bool CSTAThreadCtx::unregisterEntry(const EntryShare& e) {
  bool any = false;
  if (unlist(app_, e.get())) {
    debugTrace("CSTAThreadCtx::UnRegister AppListener\n");
    any = true;
  }
  if (unlist(input_, e.get())) {
    debugTrace("CSTAThreadCtx::UnRegister InputListener\n");
    any = true;
  }
  if (unlist(all_, e.get())) {
    debugTrace("CSTAThreadCtx::UnRegister Listener\n");
    any = true;
  }
  if (any) {
    std::lock_guard<std::mutex> g(e->lock);
    if (e->object) e->object->OnUnregistered();
  }
  return app_.empty() && input_.empty() && all_.empty();
}

bool CSTAThreadCtx::UnRegister(IInternalBase* object) {
  if (!object) return app_.empty() && input_.empty() && all_.empty();
  return unregisterEntry(object->entry());
}

CThreadHookTable* CSTAThreadCtx::GetHookTable() { return &CThreadHookTable::instance(); }

// Offers the message in registration order and stops at the first listener that returns true.
// Entries whose object was cleared are passed over.
bool CSTAThreadCtx::offer(List& list, IMsgAccess* access) {
  // A copy: a listener may register or unregister objects while it runs.
  List snapshot = list;
  for (auto& e : snapshot) {
    std::lock_guard<std::mutex> g(e->lock);
    if (e->object && e->object->OnThreadMessage(access)) return true;
  }
  return false;
}

bool CSTAThreadCtx::ProcessMessage() {
  const EContextMessages& cm = contextMessages();
  const UINT m = msg_.message;
  if (m == cm.msgCreateCtx) {
    // Takes over the share allocated by PostRequest, so it is freed on every path once the request
    // has run.
    std::unique_ptr<RequestShare> req(reinterpret_cast<RequestShare*>(msg_.lParam));
    if (req && *req) {
      IInternalBase* reg = nullptr;
      HRESULT hr = (*req)->Execute(&reg);
      if (SUCCEEDED(hr) && reg) Register(reg);
    }
    return true;
  }
  if (m == cm.msgRegister) {
    Register(reinterpret_cast<IInternalBase*>(msg_.lParam));
    return true;
  }
  if (m == cm.msgDone) {
    debugTrace("CSTAThreadCtx::ProcessMessage EContextMessages.msgDone recieved\n");
    std::unique_ptr<EntryShare> e(reinterpret_cast<EntryShare*>(msg_.lParam));
    if (e && *e && unregisterEntry(*e)) PostThreadMessage(GetCurrentThreadId(), WM_QUIT, 0, 0);
    return true;
  }
  MsgView view(msg_);
  // The range ends are inclusive: 0x209 is offered to input_, while 0x20A goes straight on to
  // all_. A message declined here still reaches all_ and then the routes.
  if (((m >= 0x100 && m <= 0x108) || (m >= 0x200 && m <= 0x209)) && offer(input_, &view)) return true;
  if ((m == 0x1C || m == 0x08 || m == 0x311 || m == 0x117) && offer(app_, &view)) return true;
  if (offer(all_, &view)) return true;
  auto it = routes_.find(m);
  if (it != routes_.end()) {
    // Routed threads get a copy only when no listener took the message, and the false result lets
    // the host thread dispatch it as well.
    for (const auto& r : it->second) PostThreadMessage(r.first, m, msg_.wParam, msg_.lParam);
  }
  return false;
}

// ---- requests ----

Request::Request() {
  event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // A failed event is recorded as the result, so callers check result() before they post or wait.
  if (!event_) hr_.store(lastErrorResult());
}

Request::~Request() {
  if (event_) CloseHandle(event_);
}

// The result is stored before the event is set, so a woken waiter reads the final value.
void Request::finish(HRESULT hr) {
  hr_.store(hr);
  if (signals() && event_) SetEvent(event_);
}

CCreateCtx::~CCreateCtx() {
  if (stream_) {
    // Unread: the stream gives its reference back (on the object's thread).
    stream_->Release();
  }
}

// Each path ends in finish, here or in OnCreated, so a waiter is not left hanging. A Create that
// succeeds without an object is reported as E_FAIL.
HRESULT CCreateCtx::Execute(IInternalBase** toRegister) {
  IUnknown* obj = nullptr;
  HRESULT hr = Create(&obj);
  if (FAILED(hr) || !obj) {
    if (obj) obj->Release();
    finish(FAILED(hr) ? hr : E_FAIL);
    return FAILED(hr) ? hr : E_FAIL;
  }
  hr = OnCreated(obj, toRegister);
  obj->Release();
  return hr;
}

HRESULT CCreateCtx::OnCreated(IUnknown* object, IInternalBase** toRegister) {
  IStream* stream = nullptr;
  HRESULT hr = CoMarshalInterThreadInterfaceInStream(iid_, object, &stream);
  if (SUCCEEDED(hr)) {
    // The stream is in place before finish signals, so takeInterface finds it once the wait ends.
    std::lock_guard<std::mutex> g(lock_);
    stream_ = stream;
  }
  if (SUCCEEDED(hr) && toRegister) {
    IInternalBase* base = nullptr;
    if (SUCCEEDED(object->QueryInterface(IID_IInternalBase, reinterpret_cast<void**>(&base))) && base) {
      *toRegister = base;
      base->Release();  // the object lives on through the marshalled reference
    }
  }
  finish(hr);
  return hr;
}

// The swap under the lock lets only one caller get the stream; a second call returns E_FAIL. It
// also leaves stream_ null, so the destructor does not release it again.
HRESULT CCreateCtx::takeInterface(const IID& iid, void** ppv) {
  IStream* s = nullptr;
  {
    std::lock_guard<std::mutex> g(lock_);
    std::swap(s, stream_);
  }
  if (!s) return E_FAIL;
  return CoGetInterfaceAndReleaseStream(s, iid, ppv);
}

HRESULT CRunnableCallCtx::Execute(IInternalBase**) {
  // The caller's object, by its 32-bit address; its first virtual operation.
  auto* cb = reinterpret_cast<IRunnableCallback*>(static_cast<uintptr_t>(callback_));
  cb->Run();
  finish(S_OK);
  return S_OK;
}

// The holder's lock is kept through the start, so concurrent callers share one thread: the first
// creates it and the others find its id set. The ready event is then closed unused.
HRESULT StartThread(CSTAThreadHolder& holder, DWORD* threadId) {
  HANDLE ready = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!ready) return lastErrorResult();
  std::unique_lock<std::mutex> g(holder.lock_);
  if (holder.threadId_ == 0) {
    StartInfo start{ready};
    try {
      std::thread(hostThreadProc, &start).detach();
    } catch (const std::system_error&) {
      g.unlock();
      CloseHandle(ready);
      return E_OUTOFMEMORY;
    }
    WaitForSingleObject(ready, INFINITE);
    holder.threadId_ = start.threadId;
  }
  if (threadId) *threadId = holder.threadId_;
  g.unlock();
  CloseHandle(ready);
  return S_OK;
}

// The boxed share keeps the request alive until the host thread has run it, even if the caller has
// stopped waiting. When the post fails nobody receives the box, so it is freed here.
HRESULT PostRequest(DWORD threadId, const std::shared_ptr<Request>& request) {
  auto* share = new RequestShare(request);
  if (!PostThreadMessage(threadId, contextMessages().msgCreateCtx, 0, reinterpret_cast<LPARAM>(share))) {
    HRESULT hr = lastErrorResult();
    delete share;
    return FAILED(hr) ? hr : E_FAIL;
  }
  return S_OK;
}

HRESULT WaitForInterface(CCreateCtx& request, DWORD timeoutMs, const IID& iid, void** ppv) {
  if (FAILED(request.result())) return request.result();
  // On a timeout the request may still run later; its unread stream is then released when the last
  // share goes.
  if (!request.event() || WaitForSingleObject(request.event(), timeoutMs) != WAIT_OBJECT_0) return E_FAIL;
  if (FAILED(request.result())) return request.result();
  return request.takeInterface(iid, ppv);
}

// Keeps dispatching this thread's messages while it waits, so calls and window messages sent to it
// during the callback are served.
void WaitWithMessagePump(Request& request, DWORD sliceMs) {
  HANDLE ev = request.event();
  for (;;) {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
      if (m.message == WM_QUIT) return;
      DispatchMessageA(&m);
    }
    // The queue is drained first because this call wakes only for input that is new since the last
    // look. A timeout just starts another round, so sliceMs does not limit the total wait.
    DWORD w = MsgWaitForMultipleObjects(1, &ev, FALSE, sliceMs, QS_ALLINPUT);
    if (w == WAIT_OBJECT_0 || w == WAIT_FAILED) return;
  }
}

HRESULT CallRunnable(CSTAThreadHolder& holder, std::uint32_t callback, VARIANT_BOOL waitArg) {
  // Only VARIANT_TRUE, which is -1, asks for a wait; a plain 1 counts as no wait.
  const bool wait = waitArg == VARIANT_TRUE;
  DWORD tid = holder.threadId();
  if (tid == 0) return S_FALSE;
  std::shared_ptr<CRunnableCallCtx> req;
  try {
    req = std::make_shared<CRunnableCallCtx>(callback, wait);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  if (FAILED(req->result())) return req->result();
  // Waiting on the own thread has to run the callback directly. The pump would take the posted
  // request off the queue and dispatch it without a window, so it would never execute.
  if (wait && tid == GetCurrentThreadId()) {
    req->Execute(nullptr);
    return S_OK;
  }
  HRESULT hr = PostRequest(tid, req);
  if (FAILED(hr)) return hr;
  if (wait) WaitWithMessagePump(*req, 700);
  return S_OK;
}

}  // namespace qbridgeax
