// AxCreator: its host thread, the control, document and host-record requests, and its class
// factory's object.
#include "qbridgeax/axcreator.h"

#include <map>
#include <new>

#include "oledoc.h"
#include "win/oleauto.h"

namespace qbridgeax {
using namespace win;

namespace {

// Creates controls, documents and other COM objects on a host thread and hands their interfaces
// back to the caller. CreateAxCtl, CreateDoc and hostNew each call EnsureSTAThread first, which
// starts the thread and queues the creator's own listing, then post a request object and wait for
// its result under the creator's time-out. Hosted objects also get a HostRecord, referenced by
// both the cookie and the request, until FinishHost takes the cookie back. The time-out and the
// listing flag are guarded by each creator's lock_, the cookie map by the process-wide
// gCookieLock.
std::atomic<int> gLiveCreators{0};
std::atomic<int> gLiveRecords{0};

// A plain object made on the host thread for HostNew: listed there while the caller holds its
// cookie, so that the thread keeps running.
class HostRecord final : public IInternalBase {
 public:
  HostRecord(BSTR progId, const CLSID& clsid) : clsid_(clsid) {
    // The record keeps its own copy, made by length so that embedded nulls survive. A null progId
    // stays null, which tells HostRequest to use clsid_ instead.
    if (progId) progId_ = SysAllocStringLen(progId, SysStringLen(progId));
    axModule().lock();
    gLiveRecords.fetch_add(1);
  }
  ~HostRecord() {
    OnFinalRelease();
    SysFreeString(progId_);
    gLiveRecords.fetch_sub(1);
    axModule().unlock();
  }
  // Tells a failed copy from an absent ProgID: progId_ may be null only if none was passed in.
  bool valid(BSTR progId) const { return !progId || progId_; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IInternalBase) {
      *ppv = static_cast<IInternalBase*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  BSTR progId() const { return progId_; }
  const CLSID& clsid() const { return clsid_; }

 private:
  // Starts at 0, so whoever makes a record must AddRef it before handing it on; otherwise the
  // first AddRef and Release pair would delete it.
  std::atomic<ULONG> refs_{0};
  BSTR progId_ = nullptr;
  CLSID clsid_;
};

// Cookies handed out and not yet finished (process-wide: any creator may finish one).
std::mutex gCookieLock;
std::map<ULONG, HostRecord*>& cookies() {
  // Made on first use and never deleted, so the map has no destructor to run at process exit.
  // Callers hold gCookieLock while they use it.
  static auto* m = new std::map<ULONG, HostRecord*>;
  return *m;
}

// Lists the creator on its host thread; holds a reference until the thread has listed it.
class RegisterRequest final : public Request {
 public:
  explicit RegisterRequest(IInternalBase* object) : object_(object) { object_->AddRef(); }
  ~RegisterRequest() override { object_->Release(); }
  HRESULT Execute(IInternalBase** toRegister) override {
    // The pointer goes out without a reference of its own; the one held by this request covers it
    // until the request is destroyed.
    if (toRegister) *toRegister = object_;
    finish(S_OK);
    return S_OK;
  }
  // EnsureSTAThread posts this request and never waits for it.
  bool signals() const override { return false; }

 private:
  IInternalBase* object_;
};

class ControlRequest final : public CCreateCtx {
 public:
  ControlRequest() : CCreateCtx(IID_IAxCtlServer) {}
  HRESULT Create(IUnknown** object) override {
    IAxCtlServer* s = nullptr;
    HRESULT hr = CAxCtlServer::CreateInstance(&s);
    *object = s;
    return hr;
  }
};

class DocumentRequest final : public CCreateCtx {
 public:
  DocumentRequest(HWND parent, const RECT& rect) : CCreateCtx(IID_IOleDoc), parent_(parent), rect_(rect) {}
  HRESULT Create(IUnknown** object) override {
    IOleDoc* d = nullptr;
    HRESULT hr = CreateOleDoc(parent_, rect_, &d);
    *object = d;
    return hr;
  }

 private:
  HWND parent_;
  RECT rect_;
};

// Creates the record's object on the host thread; the record is listed while it lives.
class HostRequest final : public CCreateCtx {
 public:
  // The request's own reference keeps the record alive even if hostNew gives up and releases the
  // cookie's reference while the request still exists.
  explicit HostRequest(HostRecord* record) : CCreateCtx(IID_IUnknown), record_(record) { record_->AddRef(); }
  ~HostRequest() override { record_->Release(); }
  HRESULT Create(IUnknown** object) override {
    CLSID clsid = record_->clsid();
    if (record_->progId()) {
      // The ProgID is looked up only when the request runs, so an unknown name comes back as the
      // request's failure and not from HostNew's argument check.
      HRESULT hr = CLSIDFromProgID(record_->progId(), &clsid);
      if (FAILED(hr)) return hr;
    }
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER,
                            IID_IUnknown, reinterpret_cast<void**>(object));
  }
  HRESULT Execute(IInternalBase** toRegister) override {
    // The base gets a throwaway slot, so what it names for listing is dropped. The record is
    // listed in its place, and only when creation succeeded.
    IInternalBase* ignored = nullptr;
    HRESULT hr = CCreateCtx::Execute(&ignored);
    if (SUCCEEDED(hr) && toRegister) *toRegister = record_;
    return hr;
  }

 private:
  HostRecord* record_;
};

template <class R, class... A>
std::shared_ptr<R> makeRequest(HRESULT& hr, A&&... args) {
  std::shared_ptr<R> r;
  try {
    r = std::make_shared<R>(std::forward<A>(args)...);
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
    return nullptr;
  }
  // A request can carry a failure from its construction. Callers rely on the pairing made here: a
  // null pointer comes with a failed hr, a request with exactly S_OK.
  hr = r->result();
  if (FAILED(hr)) return nullptr;
  hr = S_OK;
  return r;
}

}  // namespace

int liveHostRecords() { return gLiveRecords.load(); }
int liveAxCreators() { return gLiveCreators.load(); }

AxCreator::AxCreator(vorn::com::Module* module) : ObjectRoot(module) { gLiveCreators.fetch_add(1); }

AxCreator::~AxCreator() {
  OnFinalRelease();
  gLiveCreators.fetch_sub(1);
}

DWORD AxCreator::timeOut() {
  std::lock_guard<std::mutex> g(lock_);
  // -1 means wait without limit. Setting 0 stores -1, so get_TimeOut then returns -1 and waits use
  // INFINITE; setting 5000 waits 5000 ms.
  return timeOut_ == -1 ? INFINITE : static_cast<DWORD>(timeOut_);
}

HRESULT AxCreator::EnsureSTAThread(DWORD* threadId) {
  HRESULT hr = StartThread(holder_, threadId);
  if (FAILED(hr)) return hr;
  // Listed once, before any request of this creator reaches the thread (the queue keeps order).
  std::lock_guard<std::mutex> g(lock_);
  // Checked and set under lock_, so two first calls at once queue a single listing. A failed post
  // leaves listing_ false and the next call tries again.
  if (listing_) return S_OK;
  std::shared_ptr<RegisterRequest> req = makeRequest<RegisterRequest>(hr, static_cast<IInternalBase*>(this));
  if (!req) return hr;
  hr = PostRequest(*threadId, req);
  if (SUCCEEDED(hr)) listing_ = true;
  return hr;
}

HRESULT AxCreator::CreateAxCtl(IAxCtlServer** pVal) {
  if (!pVal) return E_POINTER;
  *pVal = nullptr;
  DWORD tid = 0;
  HRESULT hr = EnsureSTAThread(&tid);
  if (FAILED(hr)) return hr;
  auto req = makeRequest<ControlRequest>(hr);
  if (!req) return hr;
  hr = PostRequest(tid, req);
  if (FAILED(hr)) return hr;
  hr = WaitForInterface(*req, timeOut(), IID_IAxCtlServer, reinterpret_cast<void**>(pVal));
  // Only the time-out (nothing recorded) is E_HOSTFAIL; a recorded failure comes as it is.
  return hr == E_FAIL && req->result() != E_FAIL ? E_HOSTFAIL : hr;
}

HRESULT AxCreator::CreateDoc(int32_t hwnd, int32_t x, int32_t y, int32_t width, int32_t height, IOleDoc** pRetVal) {
  if (!pRetVal) return E_POINTER;
  *pRetVal = nullptr;
  DWORD tid = 0;
  HRESULT hr = EnsureSTAThread(&tid);
  if (FAILED(hr)) return hr;
  RECT rect{x, y, width, height};
  // The handle is widened through uint32_t so that a value with the top bit set is zero-extended:
  // -2 becomes 0xFFFFFFFE, not a sign-extended 64-bit value.
  auto req = makeRequest<DocumentRequest>(hr, reinterpret_cast<HWND>(static_cast<uintptr_t>(static_cast<uint32_t>(hwnd))), rect);
  if (!req) return hr;
  hr = PostRequest(tid, req);
  if (FAILED(hr)) return hr;
  return WaitForInterface(*req, timeOut(), IID_IOleDoc, reinterpret_cast<void**>(pRetVal));
}

HRESULT AxCreator::get_TimeOut(int32_t* pRetVal) {
  if (!pRetVal) return E_POINTER;
  std::lock_guard<std::mutex> g(lock_);
  *pRetVal = timeOut_;
  return S_OK;
}

HRESULT AxCreator::put_TimeOut(int32_t value) {
  std::lock_guard<std::mutex> g(lock_);
  timeOut_ = value == 0 ? -1 : value;
  return S_OK;
}

HRESULT AxCreator::hostNew(BSTR progId, const CLSID& clsid, ULONG* cookie, IUnknown** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  DWORD tid = 0;
  HRESULT hr = EnsureSTAThread(&tid);
  if (FAILED(hr)) return hr;
  auto* record = new (std::nothrow) HostRecord(progId, clsid);
  if (!record) return E_OUTOFMEMORY;
  record->AddRef();  // the caller's (its cookie)
  if (!record->valid(progId)) {
    record->Release();
    return E_OUTOFMEMORY;
  }
  auto req = makeRequest<HostRequest>(hr, record);
  if (req) hr = PostRequest(tid, req);
  // When makeRequest returned null, hr is already a failure, so req is not dereferenced here.
  if (SUCCEEDED(hr)) hr = WaitForInterface(*req, timeOut(), IID_IUnknown, reinterpret_cast<void**>(out));
  // Drops this call's hold on the request first; on failure, the cookie's reference is then
  // released as well.
  req.reset();
  if (FAILED(hr)) {
    record->Release();
    return hr;
  }
  const ULONG key = static_cast<ULONG>(reinterpret_cast<uintptr_t>(record));
  {
    // Only a record whose object was delivered enters the map, so FinishHost cannot find one still
    // being created.
    std::lock_guard<std::mutex> g(gCookieLock);
    cookies()[key] = record;
  }
  if (cookie) *cookie = key;
  return S_OK;
}

HRESULT AxCreator::HostNew(BSTR bstrProgID, ULONG* dwCookie, IUnknown** ppUnk) {
  if (!bstrProgID) return E_INVALIDARG;
  return hostNew(bstrProgID, GUID_NULL, dwCookie, ppUnk);
}

HRESULT AxCreator::HostNewCLSID(GUID* refclsid, ULONG* dwCookie, IUnknown** ppUnk) {
  if (!refclsid) return E_INVALIDARG;
  return hostNew(nullptr, *refclsid, dwCookie, ppUnk);
}

HRESULT AxCreator::FinishHost(ULONG dwCookie) {
  HostRecord* record = nullptr;
  {
    std::lock_guard<std::mutex> g(gCookieLock);
    auto it = cookies().find(dwCookie);
    if (dwCookie == 0 || it == cookies().end()) return E_INVALIDARG;
    // Lookup and removal share one lock, so of two calls with the same cookie only one gets the
    // record and the other returns E_INVALIDARG. The Release comes after the lock is dropped, as
    // it may run the record's destructor.
    record = it->second;
    cookies().erase(it);
  }
  record->Release();
  return S_OK;
}

HRESULT AxCreator::StartNativeThread() {
  // Starts and lists ahead of time; the thread id is not needed because later calls ask for it
  // again.
  DWORD tid = 0;
  return EnsureSTAThread(&tid);
}

HRESULT AxCreator::Call(int32_t pCallback, VARIANT_BOOL wait) {
  return CallRunnable(holder_, static_cast<std::uint32_t>(pCallback), wait);
}

HRESULT AxCreator::InterfaceSupportsErrorInfo(REFIID riid) {
  return riid == IID_IAxCtlServer || riid == IID_IOleDoc ? S_OK : S_FALSE;
}

HRESULT AxCreator::GetClassInfo(ITypeInfo** info) {
  if (!info) return E_POINTER;
  *info = nullptr;
  return axTypeInfo().get(CLSID_AxCreator, info);
}

}  // namespace qbridgeax
