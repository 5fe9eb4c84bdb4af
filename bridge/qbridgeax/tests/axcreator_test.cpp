// AxCreator: its interfaces and aggregation, TimeOut, the runnable call, and the controls and
// plain objects it makes on its own host thread against comsrv_ctl, with their time-outs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "comsrv_ctl.h"
#include "qbridgeax/axcreator.h"
#include "win/clock.h"
#include "win/ole.h"
#include "win/oleauto.h"
#include "win/typeinfo.h"

namespace {
using namespace win;
using namespace qbridgeax;
using comsrv::CLSID_Ctl;
using comsrv::kCtlProgId;

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

struct Bstr {
  explicit Bstr(const std::string& s) : b(SysAllocString(wide(s).c_str())) {}
  ~Bstr() { SysFreeString(b); }
  BSTR b;
};

// A native callback as qbridge passes it: its first virtual operation runs, once the gate opens.
struct Callback {
  virtual void Run() {
    ran.store(GetCurrentThreadId());
    if (gate.valid()) gate.wait();
  }
  virtual ~Callback() = default;
  int32_t address() { return static_cast<int32_t>(reinterpret_cast<uintptr_t>(this)); }
  std::atomic<DWORD> ran{0};
  std::shared_future<void> gate;
};

// An outer object that counts the calls its aggregated inner object forwards.
struct Outer final : IUnknown {
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  std::atomic<ULONG> refs{1};
};

class Creator : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/qbridgeax-creator-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("VORN_WINDIR", tmpl, 1);
    setenv("COMSRV_LICENSED", "1", 1);
    std::string cmd;
    if (std::string(COMSRV_EMULATOR).size()) cmd.append("'").append(COMSRV_EMULATOR).append("' ");
    cmd.append("'").append(COMSRV_REGISTER).append("' '").append(COMSRV_CTL).append("' 2>/dev/null");
    int st = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    ITypeLib* lib = nullptr;
    ASSERT_EQ(LoadTypeLib(wide(QBRIDGEAX_TLB).c_str(), &lib), S_OK);
    ASSERT_EQ(RegisterTypeLib(lib, wide(QBRIDGEAX_TLB).c_str(), nullptr), S_OK);
    lib->Release();
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
  void TearDown() override {
    // Every object is gone, and every host thread ended with the last of them.
    settle();
    EXPECT_EQ(liveHostThreads(), 0);
    EXPECT_EQ(liveAxCreators(), 0);
    EXPECT_EQ(liveAxCtlServers(), 0);
    EXPECT_EQ(liveHostRecords(), 0);
    EXPECT_EQ(axModule().locks(), 0);
    CoUninitialize();
  }

  static IAxCreator* make() {
    vorn::com::ClassFactory<AxCreator> factory(&axModule());
    IAxCreator* c = nullptr;
    EXPECT_EQ(factory.CreateInstance(nullptr, IID_IAxCreator, reinterpret_cast<void**>(&c)), S_OK);
    return c;
  }
  static void settle() {
    for (int i = 0; i < 5000 && liveHostThreads() > 0; ++i) {
      MSG m;
      while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  static DWORD runOn(IAxCreator* c, Callback& cb, VARIANT_BOOL wait, HRESULT expect = S_OK) {
    IRunnableCall* call = nullptr;
    EXPECT_EQ(c->QueryInterface(IID_IRunnableCall, reinterpret_cast<void**>(&call)), S_OK);
    EXPECT_EQ(call->Call(cb.address(), wait), expect);
    call->Release();
    return cb.ran.load();
  }
  static std::string dir_;
};
std::string Creator::dir_;

TEST_F(Creator, AnswersItsInterfacesAndHoldsTheModule) {
  IAxCreator* c = make();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(axModule().locks(), 1);
  struct Case {
    const IID* iid;
    bool answered;
  };
  const Case cases[] = {{&IID_IInternalBase, true},   {&IID_IAxCreator, true},     {&IID_IDispatch, true},
                        {&IID_ISupportErrorInfo, true}, {&IID_IRunnableCall, true}, {&IID_IProvideClassInfo, true},
                        {&IID_IProvideClassInfo2, false}, {&IID_IAxCtlServer, false}};
  for (const Case& k : cases) {
    IUnknown* p = nullptr;
    EXPECT_EQ(c->QueryInterface(*k.iid, reinterpret_cast<void**>(&p)), k.answered ? S_OK : E_NOINTERFACE);
    if (p) p->Release();
  }
  IUnknown* disp = nullptr;
  ASSERT_EQ(c->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp)), S_OK);
  EXPECT_EQ(disp, static_cast<IUnknown*>(c));  // IDispatch is IAxCreator
  disp->Release();

  ISupportErrorInfo* sei = nullptr;
  ASSERT_EQ(c->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&sei)), S_OK);
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IAxCtlServer), S_OK);
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IOleDoc), S_OK);
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IAxCreator), S_FALSE);
  sei->Release();

  IProvideClassInfo* pci = nullptr;
  ASSERT_EQ(c->QueryInterface(IID_IProvideClassInfo, reinterpret_cast<void**>(&pci)), S_OK);
  ITypeInfo* ti = nullptr;
  ASSERT_EQ(pci->GetClassInfo(&ti), S_OK);
  TYPEATTR* ta = nullptr;
  ASSERT_EQ(ti->GetTypeAttr(&ta), S_OK);
  EXPECT_TRUE(ta->guid == CLSID_AxCreator);
  EXPECT_EQ(ta->typekind, TKIND_COCLASS);
  ti->ReleaseTypeAttr(ta);
  ti->Release();
  pci->Release();

  // Dispatch through the type library: put TimeOut by name.
  DISPID id = 0;
  std::u16string name = u"TimeOut";
  LPOLESTR names[] = {name.data()};
  ASSERT_EQ(c->GetIDsOfNames(GUID_NULL, names, 1, 0, &id), S_OK);
  EXPECT_EQ(id, 0x60020002);
  c->Release();
  EXPECT_EQ(axModule().locks(), 0);
}

TEST_F(Creator, AggregatesOnlyForIUnknown) {
  vorn::com::ClassFactory<AxCreator> factory(&axModule());
  Outer outer;
  void* p = nullptr;
  EXPECT_EQ(factory.CreateInstance(&outer, IID_IAxCreator, &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(p, nullptr);
  ASSERT_EQ(factory.CreateInstance(&outer, IID_IUnknown, &p), S_OK);
  auto* inner = static_cast<IUnknown*>(p);
  IAxCreator* c = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_IAxCreator, reinterpret_cast<void**>(&c)), S_OK);
  EXPECT_EQ(outer.refs.load(), 2u);  // its IUnknown calls go to the outer object
  c->Release();
  EXPECT_EQ(outer.refs.load(), 1u);
  EXPECT_EQ(liveAxCreators(), 1);
  inner->Release();
  EXPECT_EQ(liveAxCreators(), 0);
}

TEST_F(Creator, TimeOutKeepsWhatIsPutAndZeroMeansNoLimit) {
  IAxCreator* c = make();
  int32_t v = 0;
  ASSERT_EQ(c->get_TimeOut(&v), S_OK);
  EXPECT_EQ(v, 5000);
  EXPECT_EQ(c->get_TimeOut(nullptr), E_POINTER);
  const std::pair<int32_t, int32_t> cases[] = {{0, -1}, {7, 7}, {-5, -5}, {-1, -1}, {5000, 5000}};
  for (auto [put, got] : cases) {
    ASSERT_EQ(c->put_TimeOut(put), S_OK);
    ASSERT_EQ(c->get_TimeOut(&v), S_OK);
    EXPECT_EQ(v, got) << put;
  }
  c->Release();
}

TEST_F(Creator, CallRunsOnlyOnceItsThreadRuns) {
  IAxCreator* c = make();
  Callback early;
  EXPECT_EQ(runOn(c, early, VARIANT_TRUE, S_FALSE), 0u);
  EXPECT_EQ(liveHostThreads(), 0);
  ASSERT_EQ(c->StartNativeThread(), S_OK);
  Callback cb;
  const DWORD host = runOn(c, cb, VARIANT_TRUE);
  EXPECT_NE(host, 0u);
  EXPECT_NE(host, GetCurrentThreadId());
  EXPECT_EQ(c->StartNativeThread(), S_OK);  // the same thread again
  Callback again;
  EXPECT_EQ(runOn(c, again, VARIANT_TRUE), host);
  EXPECT_EQ(liveHostThreads(), 1);
  c->Release();  // the creator was its thread's only object
}

TEST_F(Creator, TwoCreatorsHaveTwoThreads) {
  IAxCreator* a = make();
  IAxCreator* b = make();
  ASSERT_EQ(a->StartNativeThread(), S_OK);
  ASSERT_EQ(b->StartNativeThread(), S_OK);
  Callback ca, cb;
  const DWORD ta = runOn(a, ca, VARIANT_TRUE), tb = runOn(b, cb, VARIANT_TRUE);
  EXPECT_NE(ta, 0u);
  EXPECT_NE(tb, 0u);
  EXPECT_NE(ta, tb);
  EXPECT_EQ(liveHostThreads(), 2);
  a->Release();
  b->Release();
}

TEST_F(Creator, MakesAControlOnItsThread) {
  IAxCreator* c = make();
  EXPECT_EQ(c->CreateAxCtl(nullptr), E_POINTER);
  IAxCtlServer* s = nullptr;
  ASSERT_EQ(c->CreateAxCtl(&s), S_OK);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(liveAxCtlServers(), 1);
  EXPECT_EQ(axModule().locks(), 2);
  int32_t raw = 0;
  EXPECT_EQ(s->get_UnmarshalledRawContainer(&raw), S_OK);  // a call through the proxy
  EXPECT_NE(raw, 0);
  c->Release();
  EXPECT_EQ(liveHostThreads(), 1);  // the control keeps the thread
  s->Release();
}

TEST_F(Creator, HostedObjectsLiveUntilTheirCookieIsFinished) {
  IAxCreator* a = make();
  IAxCreator* b = make();
  Bstr progId(kCtlProgId);
  ULONG cookie = 0;
  IUnknown* obj = nullptr;
  EXPECT_EQ(a->HostNew(nullptr, &cookie, &obj), E_INVALIDARG);
  EXPECT_EQ(a->HostNewCLSID(nullptr, &cookie, &obj), E_INVALIDARG);
  ASSERT_EQ(a->HostNew(progId.b, &cookie, &obj), S_OK);
  ASSERT_NE(obj, nullptr);
  EXPECT_NE(cookie, 0u);
  IDispatch* disp = nullptr;  // the control, through its proxy
  EXPECT_EQ(obj->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp)), S_OK);
  if (disp) disp->Release();
  obj->Release();
  EXPECT_EQ(liveHostRecords(), 1);

  ULONG byClass = 0;
  IUnknown* obj2 = nullptr;
  GUID clsid = CLSID_Ctl;
  ASSERT_EQ(a->HostNewCLSID(&clsid, &byClass, &obj2), S_OK);
  obj2->Release();
  EXPECT_NE(byClass, cookie);

  // An unregistered ProgID fails at once with the recorded failure; no cookie.
  Bstr unknown("Comsrv.Nothing.1");
  ULONG none = 0;
  IUnknown* nothing = nullptr;
  EXPECT_TRUE(FAILED(a->HostNew(unknown.b, &none, &nothing)));
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(nothing, nullptr);
  Callback sync;
  runOn(a, sync, VARIANT_TRUE);  // the host thread is done with the failed request
  EXPECT_EQ(liveHostRecords(), 2);

  for (ULONG bad : {0u, cookie + 4, cookie ^ 0x10000u}) EXPECT_EQ(a->FinishHost(bad), E_INVALIDARG) << bad;
  EXPECT_EQ(a->FinishHost(byClass), S_OK);
  EXPECT_EQ(a->FinishHost(byClass), E_INVALIDARG);  // finished already
  a->Release();  // its final release waits until the host thread has unlisted it
  EXPECT_EQ(liveHostThreads(), 1);  // the outstanding cookie keeps a's thread
  ASSERT_EQ(b->FinishHost(cookie), S_OK);  // the last one, through another creator, ends it
  settle();
  EXPECT_EQ(liveHostThreads(), 0);
  b->Release();
}

TEST_F(Creator, BusyHostThreadTimesOutAndLateObjectsAreFreed) {
  IAxCreator* c = make();
  ASSERT_EQ(c->StartNativeThread(), S_OK);
  std::promise<void> open;
  Callback held;
  held.gate = open.get_future().share();
  runOn(c, held, VARIANT_FALSE);  // the host thread is busy
  ASSERT_EQ(c->put_TimeOut(250), S_OK);
  {
    vorn::clock::VirtualClock clock;
    IAxCtlServer* s = nullptr;
    EXPECT_EQ(c->CreateAxCtl(&s), E_HOSTFAIL);
    EXPECT_EQ(s, nullptr);
    Bstr progId(kCtlProgId);
    ULONG cookie = 0;
    IUnknown* obj = nullptr;
    EXPECT_EQ(c->HostNew(progId.b, &cookie, &obj), E_FAIL);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(obj, nullptr);
    IOleDoc* doc = nullptr;
    EXPECT_EQ(c->CreateDoc(0, 0, 0, 10, 10, &doc), E_FAIL);
    EXPECT_EQ(doc, nullptr);
  }
  open.set_value();
  Callback sync;
  runOn(c, sync, VARIANT_TRUE);  // the late requests have run
  c->Release();
  // TearDown: the late control, document and record were freed, and the thread ended.
}

}  // namespace
