// Apartments across threads: a host thread with a plain GetMessage loop making objects on a
// posted registered message, interface streams, proxies (identity, lifetime, nested calls back
// into a waiting caller), and the wrong-thread and disconnected answers.
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "fixture.h"
#include "win/marshal.h"
#include "win/sync.h"

using namespace win;

namespace {

DWORD tid() { return GetCurrentThreadId(); }

VARIANT i4(LONG n) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = n;
  return v;
}

// A test object: 1 Echo(any), 2 CallBack(IDispatch): calls its Echo(7) and gives the result,
// 3 ThreadId. Counts live objects and notes the thread it died on.
std::atomic<int> gLive{0};
std::atomic<DWORD> gDiedOn{0};
HANDLE gDied = nullptr;

struct Obj final : IDispatch {
  std::atomic<ULONG> refs{1};
  DWORD lastCaller = 0;
  Obj() { ++gLive; }
  ~Obj() {
    --gLive;
    gDiedOn = tid();
    if (gDied) SetEvent(gDied);
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs;
    if (!n) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT* result, EXCEPINFO*,
                                   UINT*) override {
    lastCaller = tid();
    switch (id) {
      case 1:
        return result ? VariantCopyInd(result, &p->rgvarg[0]) : S_OK;
      case 2: {
        if (p->cArgs != 1 || p->rgvarg[0].vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
        VARIANT arg = i4(7);
        DISPPARAMS dp{&arg, nullptr, 1, 0};
        return p->rgvarg[0].pdispVal->Invoke(1, GUID_NULL, 0, DISPATCH_METHOD, &dp, result, nullptr, nullptr);
      }
      case 3:
        if (result) result->vt = VT_I4, result->lVal = static_cast<LONG>(tid());
        return S_OK;
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }
};

HRESULT call(IDispatch* d, DISPID id, std::vector<VARIANT> args, VARIANT* result) {
  DISPPARAMS p{args.empty() ? nullptr : args.data(), nullptr, static_cast<UINT>(args.size()), 0};
  return d->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD, &p, result, nullptr, nullptr);
}

// What a requester posts to the host: the object comes back in `stream`, then `done` is set.
struct Request {
  std::function<IUnknown*()> make;
  IStream* stream = nullptr;
  HRESULT hr = E_FAIL;
  HANDLE done = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  ~Request() { CloseHandle(done); }
};

// A host thread: CoInitialize and a plain GetMessage loop; requests come under a registered
// message; another one ends its apartment while the loop goes on.
class Host {
 public:
  Host() {
    HANDLE up = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this, up] {
      CoInitialize(nullptr);
      MSG m;
      PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
      tid_ = GetCurrentThreadId();
      SetEvent(up);
      bool inCom = true;
      while (GetMessage(&m, nullptr, 0, 0) > 0) {
        if (m.message == kCreate) {
          auto* r = reinterpret_cast<Request*>(m.lParam);
          IUnknown* obj = r->make();
          r->hr = obj ? CoMarshalInterThreadInterfaceInStream(IID_IDispatch, obj, &r->stream) : E_FAIL;
          if (obj) obj->Release();
          SetEvent(r->done);
        } else if (m.message == kEnd && inCom) {
          CoUninitialize();
          inCom = false;
        } else if (m.message == kEndWhenCalled && inCom) {
          // Leaves COM once a call waits in the queue, without serving it.
          MSG peek;
          while (!(PeekMessage(&peek, nullptr, 0, 0, PM_NOREMOVE) && peek.hwnd))
            MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_ALLINPUT);
          CoUninitialize();
          inCom = false;
        }
        DispatchMessage(&m);
      }
      if (inCom) CoUninitialize();
    });
    WaitForSingleObject(up, INFINITE);
    CloseHandle(up);
  }
  ~Host() {
    PostThreadMessage(tid_, WM_QUIT, 0, 0);
    thread_.join();
  }
  void request(Request* r) { PostThreadMessage(tid_, kCreate, 0, reinterpret_cast<LPARAM>(r)); }
  void endApartment() { PostThreadMessage(tid_, kEnd, 0, 0); }
  void endApartmentWhenCalled() { PostThreadMessage(tid_, kEndWhenCalled, 0, 0); }
  DWORD tid() const { return tid_; }

  const UINT kCreate = RegisterWindowMessage("VornTest.Apartment.Create");
  const UINT kEnd = RegisterWindowMessage("VornTest.Apartment.End");
  const UINT kEndWhenCalled = RegisterWindowMessage("VornTest.Apartment.EndWhenCalled");

 private:
  std::thread thread_;
  std::atomic<DWORD> tid_{0};
};

// Waits for the request the way a pumping requester does: 700 ms slices, messages handled.
void pumpUntil(HANDLE done) {
  for (;;) {
    DWORD r = MsgWaitForMultipleObjects(1, &done, FALSE, 700, QS_ALLINPUT);
    if (r == WAIT_OBJECT_0) return;
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
  }
}

IDispatch* fetch(Host& host, std::function<IUnknown*()> make, bool pump) {
  Request r;
  r.make = std::move(make);
  host.request(&r);
  if (pump)
    pumpUntil(r.done);
  else
    WaitForSingleObject(r.done, INFINITE);
  EXPECT_EQ(r.hr, S_OK);
  IDispatch* d = nullptr;
  EXPECT_EQ(CoGetInterfaceAndReleaseStream(r.stream, IID_IDispatch, reinterpret_cast<void**>(&d)), S_OK);
  return d;
}

IUnknown* newObj() { return static_cast<IDispatch*>(new Obj); }

class Apartments : public comsrv_test::Registry {
 protected:
  void SetUp() override {
    Registry::SetUp();
    gLive = 0;
    gDied = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  }
  void TearDown() override {
    CloseHandle(gDied);
    gDied = nullptr;
    Registry::TearDown();
  }
};

// The road of a host thread serving comsrv_auto to a blocking and a pumping requester.
TEST_F(Apartments, HostThreadServesComsrvAutoToBlockingAndPumpingRequesters) {
  registerAll();
  Host host;
  comsrv_test::logTake();
  auto make = [] {
    IUnknown* u = nullptr;
    CoCreateInstance(comsrv::CLSID_Auto, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&u));
    return u;
  };
  for (DWORD kind : {COINIT_MULTITHREADED, COINIT_APARTMENTTHREADED}) {
    std::thread requester([&] {
      ASSERT_EQ(CoInitializeEx(nullptr, kind), S_OK);
      IDispatch* d = fetch(host, make, kind == COINIT_APARTMENTTHREADED);
      ASSERT_NE(d, nullptr);
      VARIANT r;
      VariantInit(&r);
      EXPECT_EQ(call(d, comsrv::kEcho, {i4(41)}, &r), S_OK);
      EXPECT_EQ(r.vt, VT_I4);
      EXPECT_EQ(r.lVal, 41);
      VARIANT s;
      VariantInit(&s);
      s.vt = VT_BSTR;
      s.bstrVal = SysAllocString(u"probe");
      EXPECT_EQ(call(d, comsrv::kEcho, {s}, &r), S_OK);
      EXPECT_EQ(r.vt, VT_BSTR);
      EXPECT_EQ(std::u16string(r.bstrVal), u"probe");
      VariantClear(&r);
      // By reference: doubled in place, in the requester's own variable.
      LONG n = 21;
      VARIANT ref;
      VariantInit(&ref);
      ref.vt = VT_BYREF | VT_I4;
      ref.plVal = &n;
      EXPECT_EQ(call(d, comsrv::kTwice, {ref}, nullptr), S_OK);
      EXPECT_EQ(n, 42);
      VariantClear(&s);
      EXPECT_EQ(d->Release(), 0u);
      CoUninitialize();
    });
    requester.join();
  }
  // Every slot ran on the host thread.
  std::string log = comsrv_test::logTake();
  const std::string host_tid = "|" + std::to_string(host.tid()) + "|";
  int invokes = 0;
  for (size_t at = 0; (at = log.find("Invoke|", at)) != std::string::npos; ++at) {
    ++invokes;
    EXPECT_EQ(log.compare(at + 6, host_tid.size(), host_tid), 0) << log;
  }
  EXPECT_EQ(invokes, 6);
}

TEST_F(Apartments, OneIdentityPerApartmentAndCountsBackToStart) {
  Host host;
  std::thread requester([&] {
    CoInitialize(nullptr);
    IDispatch* obj = nullptr;
    Request r;
    r.make = [&] {
      obj = new Obj;
      return static_cast<IUnknown*>(obj);
    };
    host.request(&r);
    pumpUntil(r.done);
    IDispatch* a = nullptr;
    ASSERT_EQ(CoGetInterfaceAndReleaseStream(r.stream, IID_IDispatch, reinterpret_cast<void**>(&a)), S_OK);
    EXPECT_NE(a, obj);  // a proxy
    // A second reference to the same object: the same proxy manager, one IUnknown.
    IStream* again = nullptr;
    ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IDispatch, a, &again), S_OK);
    IDispatch* b = nullptr;
    IUnknown* ua = nullptr;
    IUnknown* ub = nullptr;
    std::thread([&] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      IStream* s2 = nullptr;  // a proxy is marshalled only in its own apartment
      EXPECT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IDispatch, a, &s2), RPC_E_WRONG_THREAD);
      EXPECT_EQ(s2, nullptr);
      CoUninitialize();
    }).join();
    ASSERT_EQ(CoGetInterfaceAndReleaseStream(again, IID_IDispatch, reinterpret_cast<void**>(&b)), S_OK);
    ASSERT_EQ(a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ua)), S_OK);
    ASSERT_EQ(b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ub)), S_OK);
    EXPECT_EQ(ua, ub);
    // No type information for other interfaces yet.
    void* other = nullptr;
    EXPECT_EQ(a->QueryInterface(IID_IStream, &other), E_NOINTERFACE);
    VARIANT res;
    VariantInit(&res);
    EXPECT_EQ(call(a, 3, {}, &res), S_OK);
    EXPECT_EQ(static_cast<DWORD>(res.lVal), host.tid());
    ua->Release();
    ub->Release();
    b->Release();
    EXPECT_EQ(gLive.load(), 1);
    EXPECT_EQ(a->Release(), 0u);
    WaitForSingleObject(gDied, INFINITE);  // the host releases it on its own thread
    CoUninitialize();
  });
  requester.join();
  EXPECT_EQ(gLive.load(), 0);
  EXPECT_EQ(gDiedOn.load(), host.tid());
}

TEST_F(Apartments, StreamReleasedUnreadDestroysTheObjectOnItsThread) {
  Host host;
  Request r;
  r.make = newObj;
  host.request(&r);
  WaitForSingleObject(r.done, INFINITE);
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(gLive.load(), 1);
  EXPECT_EQ(r.stream->Release(), 0u);
  WaitForSingleObject(gDied, INFINITE);
  EXPECT_EQ(gLive.load(), 0);
  EXPECT_EQ(gDiedOn.load(), host.tid());
}

TEST_F(Apartments, StreamWithoutATokenIsRefused) {
  CoInitialize(nullptr);
  struct Case {
    std::vector<uint8_t> bytes;
  };
  uint8_t forged[16] = {'V', 'O', 'R', 'N', 'I', 'T', 'F', '1', 0x39, 0x30};
  const Case cases[] = {{{}}, {{1, 2, 3, 4}}, {std::vector<uint8_t>(forged, forged + 16)}};
  for (const auto& c : cases) {
    IStream* s = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
    s->Write(c.bytes.data(), static_cast<ULONG>(c.bytes.size()), nullptr);
    s->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr);
    s->AddRef();
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoGetInterfaceAndReleaseStream(s, IID_IDispatch, &p), E_INVALIDARG);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(s->Release(), 0u);  // the call released its reference
  }
  // A token is read once: a copy of the stream's bytes gives nothing the second time.
  Obj* o = new Obj;
  IStream* s = nullptr;
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IDispatch, o, &s), S_OK);
  IStream* copy = nullptr;
  ASSERT_EQ(s->Clone(&copy), S_OK);
  IDispatch* d = nullptr;
  ASSERT_EQ(CoGetInterfaceAndReleaseStream(s, IID_IDispatch, reinterpret_cast<void**>(&d)), S_OK);
  EXPECT_EQ(d, static_cast<IDispatch*>(o));  // in its own apartment: the object itself
  EXPECT_EQ(CoGetInterfaceAndReleaseStream(copy, IID_IDispatch, reinterpret_cast<void**>(&d)), E_INVALIDARG);
  EXPECT_EQ(o->Release(), 1u);
  EXPECT_EQ(o->Release(), 0u);
  CoUninitialize();
}

TEST_F(Apartments, NestedCallBackRunsOnTheWaitingCallersThreadAndInterfacesAreRewrapped) {
  Host host;
  std::thread requester([&] {
    CoInitialize(nullptr);
    IDispatch* d = fetch(host, newObj, true);
    ASSERT_NE(d, nullptr);
    Obj* sink = new Obj;
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_DISPATCH;
    arg.pdispVal = sink;
    VARIANT res;
    VariantInit(&res);
    // The host calls the sink back while this thread waits: it runs here.
    EXPECT_EQ(call(d, 2, {arg}, &res), S_OK);
    EXPECT_EQ(sink->lastCaller, tid());
    EXPECT_EQ(res.vt, VT_I4);
    EXPECT_EQ(res.lVal, 7);
    // The sink goes out as a proxy and comes back as itself.
    EXPECT_EQ(call(d, 1, {arg}, &res), S_OK);
    EXPECT_EQ(res.vt, VT_DISPATCH);
    EXPECT_EQ(res.pdispVal, static_cast<IDispatch*>(sink));
    VariantClear(&res);
    // By reference: the host's proxy of the sink comes back as the sink.
    IDispatch* slot = sink;
    sink->AddRef();
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BYREF | VT_DISPATCH;
    ref.ppdispVal = &slot;
    EXPECT_EQ(call(d, 1, {ref}, &res), S_OK);
    EXPECT_EQ(slot, static_cast<IDispatch*>(sink));
    EXPECT_EQ(res.vt, VT_DISPATCH);
    EXPECT_EQ(res.pdispVal, static_cast<IDispatch*>(sink));
    VariantClear(&res);
    slot->Release();
    EXPECT_EQ(d->Release(), 0u);
    WaitForSingleObject(gDied, INFINITE);  // the host's object
    // The host's references to the sink are given back on this thread.
    MSG m;
    while (sink->refs.load() > 1) {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_ALLINPUT);
      while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    }
    EXPECT_EQ(sink->Release(), 0u);
    CoUninitialize();
  });
  requester.join();
  EXPECT_EQ(gLive.load(), 0);
}

TEST_F(Apartments, WrongThreadFromAThirdApartmentAndDisconnectedAfterTheHostEnds) {
  Host host;
  std::thread requester([&] {
    CoInitialize(nullptr);
    IDispatch* d = fetch(host, newObj, true);
    ASSERT_NE(d, nullptr);
    VARIANT res;
    VariantInit(&res);
    for (DWORD kind : {COINIT_MULTITHREADED, COINIT_APARTMENTTHREADED}) {
      std::thread third([&] {
        CoInitializeEx(nullptr, kind);
        VARIANT r2;
        VariantInit(&r2);
        EXPECT_EQ(call(d, 3, {}, &r2), RPC_E_WRONG_THREAD);
        void* p = nullptr;
        EXPECT_EQ(d->QueryInterface(IID_IUnknown, &p), RPC_E_WRONG_THREAD);
        CoUninitialize();
      });
      third.join();
    }
    EXPECT_EQ(call(d, 3, {}, &res), S_OK);
    // The host leaves COM: its object is released there, the proxy answers RPC_E_DISCONNECTED.
    host.endApartment();
    WaitForSingleObject(gDied, INFINITE);
    EXPECT_EQ(gDiedOn.load(), host.tid());
    EXPECT_EQ(call(d, 3, {}, &res), RPC_E_DISCONNECTED);
    void* p = nullptr;
    EXPECT_EQ(d->QueryInterface(IID_IDispatch, &p), RPC_E_DISCONNECTED);
    EXPECT_EQ(d->Release(), 0u);
    CoUninitialize();
  });
  requester.join();
  EXPECT_EQ(gLive.load(), 0);
}

TEST_F(Apartments, EndingTheApartmentAnswersItsQueuedCalls) {
  Host host;
  std::thread requester([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IDispatch* d = fetch(host, newObj, false);
    ASSERT_NE(d, nullptr);
    host.endApartmentWhenCalled();
    VARIANT res;
    VariantInit(&res);
    EXPECT_EQ(call(d, 3, {}, &res), RPC_E_DISCONNECTED);  // queued, never served: answered
    EXPECT_EQ(call(d, 3, {}, &res), RPC_E_DISCONNECTED);
    EXPECT_EQ(d->Release(), 0u);
    CoUninitialize();
  });
  requester.join();
  EXPECT_EQ(gLive.load(), 0);
  EXPECT_EQ(gDiedOn.load(), host.tid());
}

// comsrv_auto registered "Apartment": from the multithreaded apartment it is made on the
// layer's host thread and reached through a proxy; from an apartment thread it is made there.
TEST_F(Apartments, ApartmentClassFromTheMultithreadedApartmentLivesOnAHostThread) {
  registerAll();
  HKEY key = 0;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{6A1C0E20-53B7-4E0A-9C41-1B2D60000001}\\InprocServer32", 0,
                          KEY_ALL_ACCESS, &key),
            0);
  const char model[] = "Apartment";
  ASSERT_EQ(RegSetValueExA(key, "ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(model), sizeof model), 0);
  RegCloseKey(key);
  auto threadsOfInvokes = [] {
    std::string log = comsrv_test::logTake();
    std::vector<std::string> tids;
    for (size_t at = 0; (at = log.find("Invoke|", at)) != std::string::npos; ++at)
      tids.push_back(log.substr(at + 7, log.find('|', at + 7) - (at + 7)));
    return tids;
  };
  for (DWORD kind : {COINIT_MULTITHREADED, COINIT_APARTMENTTHREADED}) {
    std::thread t([&] {
      CoInitializeEx(nullptr, kind);
      IDispatch* d = nullptr;
      ASSERT_EQ(CoCreateInstance(comsrv::CLSID_Auto, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                 reinterpret_cast<void**>(&d)),
                S_OK);
      comsrv_test::logTake();
      VARIANT r;
      VariantInit(&r);
      EXPECT_EQ(call(d, comsrv::kEcho, {i4(5)}, &r), S_OK);
      EXPECT_EQ(r.lVal, 5);
      EXPECT_EQ(call(d, comsrv::kEcho, {i4(6)}, &r), S_OK);
      auto tids = threadsOfInvokes();
      ASSERT_EQ(tids.size(), 2u);
      EXPECT_EQ(tids[0], tids[1]);
      const std::string me = std::to_string(tid());
      if (kind == COINIT_MULTITHREADED)
        EXPECT_NE(tids[0], me);  // the host thread, through a proxy
      else
        EXPECT_EQ(tids[0], me);  // here, the object itself
      void* probe = nullptr;  // a custom interface: the object itself has it, a proxy not yet
      HRESULT hr = d->QueryInterface(comsrv::IID_IProbe, &probe);
      EXPECT_EQ(hr, kind == COINIT_MULTITHREADED ? E_NOINTERFACE : S_OK);
      if (probe) static_cast<IUnknown*>(probe)->Release();
      EXPECT_EQ(d->Release(), 0u);
      CoUninitialize();
    });
    t.join();
  }
}

}  // namespace
