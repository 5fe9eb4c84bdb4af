// AxCreator: its interfaces and aggregation, TimeOut, the runnable call, and the controls,
// documents and plain objects it makes on its own host thread against comsrv_ctl, comsrv_auto and
// comsrv_doc, with their time-outs.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "comsrv.h"
#include "comsrv_ctl.h"
#include "comsrv_doc.h"
#include "qbridgeax/axcreator.h"
#include "win/clock.h"
#include "win/ole.h"
#include "win/oleauto.h"
#include "win/registry.h"
#include "win/typeinfo.h"

namespace {
using namespace win;
using namespace qbridgeax;
using comsrv::CLSID_Ctl;
using comsrv::kCtlProgId;

// Each byte becomes one UTF-16 unit with no decoding, so this is right for ASCII text such as
// ProgIDs.
std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The lines a test server logged since the last take ("<method>|<thread>|<bytes>" for comsrv_auto).
std::vector<std::string> serverLog(const char* module, const char* take) {
  std::vector<std::string> lines;
  // RTLD_NOLOAD gives a handle only if the module is already in the process, so asking for the log
  // never loads the server. A server not yet loaded gives an empty list.
  void* h = dlopen(module, RTLD_NOW | RTLD_NOLOAD);
  if (!h) return lines;
  auto fn = reinterpret_cast<char* (*)()>(dlsym(h, take));
  char* text = fn ? fn() : nullptr;
  // The stream copies the text, so the buffer can be freed before the lines are split.
  std::istringstream in(text ? text : "");
  free(text);
  dlclose(h);  // still loaded: COM holds it
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Two lowercase digits per byte in memory order, so the 16-bit value -2 reads "feff" on a
// little-endian machine.
std::string hex(const void* p, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<const unsigned char*>(p)[i]);
    out += b;
  }
  return out;
}

// Creates the key when it is missing. A null name sets the key's default value.
bool writeKey(const std::string& key, const char* name, const std::string& value) {
  HKEY k = 0;
  if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) != 0)
    return false;
  // REG_SZ data counts its terminating zero, hence the size plus one.
  LONG r = RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>(value.size() + 1));
  RegCloseKey(k);
  return r == 0;
}

// The text form is 38 characters with its braces, plus the terminator, so 40 units are enough. It
// is plain ASCII, so narrowing loses nothing.
std::string guidText(const GUID& g) {
  OLECHAR text[40] = {};
  StringFromGUID2(g, text, 40);
  return std::string(text, text + std::char_traits<char16_t>::length(text));
}

// Owns its string until it goes out of scope. A temporary lasts to the end of the full expression,
// so its b can be passed straight into a call.
struct Bstr {
  explicit Bstr(const std::string& s) : b(SysAllocString(wide(s).c_str())) {}
  ~Bstr() { SysFreeString(b); }
  BSTR b;
};

// A native callback as qbridge passes it: its first virtual operation runs, once the gate opens.
struct Callback {
  // Declared before the destructor so that it takes the first vtable slot. The caller has only an
  // address to go by, so reordering the virtual members would make it run something else.
  virtual void Run() {
    // The thread id is stored before the wait, so it is already set while the callback is held at
    // its gate.
    ran.store(GetCurrentThreadId());
    // A default-made gate is not valid and is skipped; only a test that sets one blocks the thread
    // here.
    if (gate.valid()) gate.wait();
  }
  virtual ~Callback() = default;
  // The call interface takes a 32-bit integer, so the object's address has to fit in 32 bits.
  int32_t address() { return static_cast<int32_t>(reinterpret_cast<uintptr_t>(this)); }
  // Zero means not run yet. It is written on the host thread and read on the test's, hence the
  // atomic.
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
  // Never deletes: the object lives on the test's stack, and its count starts at 1 for the test
  // itself.
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  std::atomic<ULONG> refs{1};
};

// The suite registers the servers once in a scratch directory. Each test then enters its own
// apartment and, on leaving it, requires every live count to be back at zero, so a reference
// leaked in a test body shows up as a failure in TearDown.
class Creator : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/qbridgeax-creator-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Both variables are set before the registration command runs, so the child process inherits
    // them and works on the same scratch directory.
    setenv("VORN_WINDIR", tmpl, 1);
    setenv("COMSRV_LICENSED", "1", 1);
    std::string cmd;
    if (std::string(COMSRV_EMULATOR).size()) cmd.append("'").append(COMSRV_EMULATOR).append("' ");
    cmd.append("'").append(COMSRV_REGISTER).append("' '").append(COMSRV_CTL).append("' '").append(COMSRV_AUTO);
    cmd.append("' '").append(COMSRV_DOC).append("' 2>/dev/null");
    int st = std::system(cmd.c_str());
    // std::system returns a wait status, not an exit code; a child ended by a signal must not pass
    // for success.
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    for (const char* file : {QBRIDGEAX_TLB, COMSRV_TLB}) {
      ITypeLib* lib = nullptr;
      ASSERT_EQ(LoadTypeLib(wide(file).c_str(), &lib), S_OK);
      ASSERT_EQ(RegisterTypeLib(lib, wide(file).c_str(), nullptr), S_OK);
      lib->Release();
    }
    // comsrv_auto's IProbe is no automation interface: its proxy is registered by hand, from the library.
    const std::string probe = "Interface\\" + guidText(comsrv::IID_IProbe);
    ASSERT_TRUE(writeKey(probe, nullptr, "IProbe"));
    // This names the type library marshaler as the proxy's class; the TypeLib and Version values
    // below tell it which registered library describes the interface.
    ASSERT_TRUE(writeKey(probe + "\\ProxyStubClsid32", nullptr, guidText(CLSID_PSOAInterface)));
    ASSERT_TRUE(writeKey(probe + "\\TypeLib", nullptr, guidText(comsrv::LIBID_Comsrv)));
    ASSERT_TRUE(writeKey(probe + "\\TypeLib", "Version", "1.0"));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // The error_code form does not throw, so a failed clean-up does not fail the suite.
    std::filesystem::remove_all(dir_, ec);
  }
  // This makes the test thread a single-threaded apartment, so objects on a host thread are
  // reached through proxies. S_FALSE, for a thread already initialised, passes too.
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

  // Goes straight to the class factory, without the registry. The caller owns the one reference
  // returned, or gets null if the creation failed.
  static IAxCreator* make() {
    vorn::com::ClassFactory<AxCreator> factory(&axModule());
    IAxCreator* c = nullptr;
    EXPECT_EQ(factory.CreateInstance(nullptr, IID_IAxCreator, reinterpret_cast<void**>(&c)), S_OK);
    return c;
  }
  // Waits at most 5000 rounds of 2 ms, about ten seconds, and dispatches this thread's messages
  // meanwhile so that calls from another apartment can complete. It does not fail when time runs
  // out; the count checked afterwards does.
  static void settle() {
    for (int i = 0; i < 5000 && liveHostThreads() > 0; ++i) {
      MSG m;
      while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Returns the id of the thread that ran the callback, or 0 if it has not run. With VARIANT_FALSE
  // the callback may still be pending on return, so it must outlive the call.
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
  // The last two rows are refusals: the creator describes its class but has no IProvideClassInfo2,
  // and it is not itself a control host.
  const Case cases[] = {{&IID_IInternalBase, true},   {&IID_IAxCreator, true},     {&IID_IDispatch, true},
                        {&IID_ISupportErrorInfo, true}, {&IID_IRunnableCall, true}, {&IID_IProvideClassInfo, true},
                        {&IID_IProvideClassInfo2, false}, {&IID_IAxCtlServer, false}};
  for (const Case& k : cases) {
    IUnknown* p = nullptr;
    EXPECT_EQ(c->QueryInterface(*k.iid, reinterpret_cast<void**>(&p)), k.answered ? S_OK : E_NOINTERFACE);
    // p is null again for each row, so a refused interface releases nothing.
    if (p) p->Release();
  }
  IUnknown* disp = nullptr;
  ASSERT_EQ(c->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp)), S_OK);
  EXPECT_EQ(disp, static_cast<IUnknown*>(c));  // IDispatch is IAxCreator
  disp->Release();

  ISupportErrorInfo* sei = nullptr;
  ASSERT_EQ(c->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&sei)), S_OK);
  // The creator reports errors in the name of the control and document interfaces it makes, and
  // not for IAxCreator itself, which answers S_FALSE.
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
  // The attribute block belongs to the type info and has to go back before the type info is
  // released.
  ti->ReleaseTypeAttr(ta);
  ti->Release();
  pci->Release();

  // Dispatch through the type library: put TimeOut by name.
  DISPID id = 0;
  std::u16string name = u"TimeOut";
  LPOLESTR names[] = {name.data()};
  ASSERT_EQ(c->GetIDsOfNames(GUID_NULL, names, 1, 0, &id), S_OK);
  // The id is fixed by the type library, and a caller that has stored it can call Invoke without
  // asking for the name again.
  EXPECT_EQ(id, 0x60020002);
  c->Release();
  EXPECT_EQ(axModule().locks(), 0);
}

TEST_F(Creator, AggregatesOnlyForIUnknown) {
  vorn::com::ClassFactory<AxCreator> factory(&axModule());
  Outer outer;
  void* p = nullptr;
  // COM lets an outer object ask only for IUnknown at creation, because it needs the inner
  // object's own, non-forwarding one.
  EXPECT_EQ(factory.CreateInstance(&outer, IID_IAxCreator, &p), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(p, nullptr);
  ASSERT_EQ(factory.CreateInstance(&outer, IID_IUnknown, &p), S_OK);
  auto* inner = static_cast<IUnknown*>(p);
  IAxCreator* c = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_IAxCreator, reinterpret_cast<void**>(&c)), S_OK);
  // The count goes from 1 to 2 on the outer object: the reference taken by QueryInterface on a
  // tear-off of the inner one is charged there.
  EXPECT_EQ(outer.refs.load(), 2u);  // its IUnknown calls go to the outer object
  c->Release();
  EXPECT_EQ(outer.refs.load(), 1u);
  EXPECT_EQ(liveAxCreators(), 1);
  // Only this pointer counts for the inner object itself, so its release destroys the creator.
  inner->Release();
  EXPECT_EQ(liveAxCreators(), 0);
}

TEST_F(Creator, TimeOutKeepsWhatIsPutAndZeroMeansNoLimit) {
  IAxCreator* c = make();
  int32_t v = 0;
  ASSERT_EQ(c->get_TimeOut(&v), S_OK);
  EXPECT_EQ(v, 5000);
  EXPECT_EQ(c->get_TimeOut(nullptr), E_POINTER);
  // Each pair is the value put and the value read back. Only 0 is changed, to -1, which as an
  // unsigned wait time is INFINITE; other negative values are kept as they are.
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
  // Before the thread is started the call answers S_FALSE, the callback does not run, and no
  // thread is started on its account.
  EXPECT_EQ(runOn(c, early, VARIANT_TRUE, S_FALSE), 0u);
  EXPECT_EQ(liveHostThreads(), 0);
  ASSERT_EQ(c->StartNativeThread(), S_OK);
  Callback cb;
  const DWORD host = runOn(c, cb, VARIANT_TRUE);
  EXPECT_NE(host, 0u);
  EXPECT_NE(host, GetCurrentThreadId());
  EXPECT_EQ(c->StartNativeThread(), S_OK);  // the same thread again
  Callback again;
  // The second start made no new thread: the callback reports the same id, and one host thread is
  // live.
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
  // Each wait returns after the callback has run, so both ids are final when they are compared.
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
  // No StartNativeThread came before this: creating a control starts the host thread by itself.
  ASSERT_EQ(c->CreateAxCtl(&s), S_OK);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(liveAxCtlServers(), 1);
  // One lock for the creator and one for the control.
  EXPECT_EQ(axModule().locks(), 2);
  int32_t raw = 0;
  EXPECT_EQ(s->get_UnmarshalledRawContainer(&raw), S_OK);  // a call through the proxy
  EXPECT_NE(raw, 0);
  c->Release();
  // The thread lasts as long as any object on it, not as long as the creator that started it.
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
  // Giving up the proxy does not end the hosting: the record stays listed until its cookie is
  // finished.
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
  // The callback is queued behind the failed request, so the count below cannot still include that
  // request's record.
  runOn(a, sync, VARIANT_TRUE);  // the host thread is done with the failed request
  EXPECT_EQ(liveHostRecords(), 2);

  // Zero and two near misses of the real cookie must all be refused rather than matched to a
  // record.
  for (ULONG bad : {0u, cookie + 4, cookie ^ 0x10000u}) EXPECT_EQ(a->FinishHost(bad), E_INVALIDARG) << bad;
  EXPECT_EQ(a->FinishHost(byClass), S_OK);
  EXPECT_EQ(a->FinishHost(byClass), E_INVALIDARG);  // finished already
  a->Release();  // its final release waits until the host thread has unlisted it
  // The one thread left is a's, because b has never started one.
  EXPECT_EQ(liveHostThreads(), 1);  // the outstanding cookie keeps a's thread
  // A cookie is good for any creator, not just for the one that gave it out.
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
  // This must not wait: the gate is opened further down by this same thread, so waiting here would
  // never end.
  runOn(c, held, VARIANT_FALSE);  // the host thread is busy
  ASSERT_EQ(c->put_TimeOut(250), S_OK);
  {
    // The clock covers only the three calls that time out, and is gone before the gate opens and
    // the host thread catches up.
    vorn::clock::VirtualClock clock;
    IAxCtlServer* s = nullptr;
    // The code differs by method: a control that times out gives E_HOSTFAIL, a hosted object or a
    // document E_FAIL. The outputs are null or zero each time.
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
  // This callback is queued behind the three abandoned requests, so its return means that they
  // have all been carried out.
  runOn(c, sync, VARIANT_TRUE);  // the late requests have run
  c->Release();
  // TearDown: the late control, document and record were freed, and the thread ended.
}

// comsrv_auto's log as (method, thread id) pairs, and its Frame lines' bytes.
struct Logged {
  std::string method;
  DWORD thread;
  std::string bytes;
};
// Taking the log also empties it, so a call whose result is dropped starts a fresh record.
std::vector<Logged> autoLog() {
  std::vector<Logged> out;
  for (const std::string& line : serverLog(COMSRV_AUTO, "comsrv_log_take")) {
    // If the first bar is missing, a + 1 wraps round to 0 and the second search starts at the
    // front; the check below drops such a line either way.
    size_t a = line.find('|'), b = line.find('|', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    out.push_back({line.substr(0, a), static_cast<DWORD>(std::stoul(line.substr(a + 1, b - a - 1))), line.substr(b + 1)});
  }
  return out;
}

// Calls made here through HostNew's object (its IDispatch by hand, IProbe through the proxy built
// from comsrv's library) run on the creator's host thread, and so does the last release.
TEST_F(Creator, HostedObjectIsCalledOnTheHostThread) {
  IAxCreator* c = make();
  ASSERT_EQ(c->StartNativeThread(), S_OK);
  Callback where;
  // The callback's thread id is the reference against which every logged call is compared.
  const DWORD host = runOn(c, where, VARIANT_TRUE);
  ASSERT_NE(host, 0u);
  ASSERT_NE(host, GetCurrentThreadId());
  Bstr progId("Comsrv.Auto.1");
  GUID clsid = comsrv::CLSID_Auto;
  const std::pair<const char*, std::function<HRESULT(ULONG*, IUnknown**)>> ways[] = {
      {"HostNew", [&](ULONG* k, IUnknown** o) { return c->HostNew(progId.b, k, o); }},
      {"HostNewCLSID", [&](ULONG* k, IUnknown** o) { return c->HostNewCLSID(&clsid, k, o); }}};
  for (const auto& [name, hostNew] : ways) {
    SCOPED_TRACE(name);
    // Drops the lines of the previous round and of the set-up, so the counts below belong to this
    // round alone.
    autoLog();
    ULONG cookie = 0;
    IUnknown* obj = nullptr;
    ASSERT_EQ(hostNew(&cookie, &obj), S_OK);
    ASSERT_NE(obj, nullptr);

    IDispatch* disp = nullptr;
    ASSERT_EQ(obj->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp)), S_OK);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = 41;
    // A property put has to name its value argument with this id; the array therefore holds one
    // argument, and it is a named one.
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS putArgs{&v, &put, 1, 1};
    EXPECT_EQ(disp->Invoke(comsrv::kValue, GUID_NULL, 0, DISPATCH_PROPERTYPUT, &putArgs, nullptr, nullptr, nullptr), S_OK);
    VARIANT got;
    VariantInit(&got);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(disp->Invoke(comsrv::kValue, GUID_NULL, 0, DISPATCH_PROPERTYGET, &none, &got, nullptr, nullptr), S_OK);
    EXPECT_EQ(got.vt, VT_I4);
    EXPECT_EQ(got.lVal, 41);

    comsrv::IProbe* probe = nullptr;
    ASSERT_EQ(obj->QueryInterface(comsrv::IID_IProbe, reinterpret_cast<void**>(&probe)), S_OK);
    ASSERT_NE(static_cast<void*>(probe), static_cast<void*>(obj));
    // The arguments differ in size and kind, from two bytes to whole structures passed by value,
    // so a misplaced argument on the way through the proxy changes the logged bytes.
    const int16_t i2 = -2;
    const double r8 = 2.5;
    CY cy{};
    cy.int64 = 123456;
    DECIMAL d{};
    d.u.Lo64 = 789;
    d.scale = 2;
    const GUID g = comsrv::CLSID_Auto;
    // A success code other than S_OK must come back through the proxy unchanged.
    EXPECT_EQ(probe->Frame(i2, r8, cy, v, d, g), static_cast<HRESULT>(0x00040777));
    // The expected text joins the arguments' bytes in call order, beginning with "feff" for i2.
    std::string frame = hex(&i2, 2) + hex(&r8, 8) + hex(&cy, 8) + hex(&v, sizeof v) + hex(&d, 16) + hex(&g, 16);

    probe->Release();
    disp->Release();
    obj->Release();
    Callback sync;
    // Without this wait the log could be taken before the host thread has handled the releases,
    // and its last line would not be Release yet.
    runOn(c, sync, VARIANT_TRUE);  // the releases posted before it have run

    const std::vector<Logged> log = autoLog();
    // Also guards log.back() below, which needs at least one line.
    ASSERT_FALSE(log.empty());
    int invokes = 0, frames = 0;
    for (const Logged& l : log) {
      EXPECT_EQ(l.thread, host) << l.method;  // never the caller's
      invokes += l.method == "Invoke";
      if (l.method == "Frame") {
        ++frames;
        EXPECT_EQ(l.bytes, frame);
      }
    }
    // One Invoke for the put and one for the get.
    EXPECT_EQ(invokes, 2);
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(log.back().method, "Release");
    // That release was the object's last: comsrv_auto holds no object.
    void* h = dlopen(COMSRV_AUTO, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr);
    auto canUnload = reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)()>(dlsym(h, "DllCanUnloadNow"));
    ASSERT_NE(canUnload, nullptr);
    // S_OK means that the server has no object left. The cookie is still unfinished at this point,
    // so the record alone does not keep the object alive.
    EXPECT_EQ(canUnload(), S_OK);
    dlclose(h);
    // The record still counts for the host thread, which could not end while it is listed.
    EXPECT_EQ(c->FinishHost(cookie), S_OK);
  }
  c->Release();
}

LRESULT parentProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProc(h, m, w, l); }

// CreateDoc places a container in the caller's window, on the host thread; its document runs
// comsrv_doc through the proxy. The rectangle's right and bottom are the width and height.
TEST_F(Creator, MakesADocumentInTheCallersWindow) {
  WNDCLASS wc{};
  wc.lpfnWndProc = &parentProc;
  wc.lpszClassName = "QbxAxCreatorTestParent";
  RegisterClass(&wc);
  HWND parent = CreateWindowEx(0, "QbxAxCreatorTestParent", "parent", WS_POPUP, 0, 0, 400, 300, nullptr, nullptr,
                               nullptr, nullptr);
  ASSERT_NE(parent, nullptr);
  IAxCreator* c = make();
  IOleDoc* doc = nullptr;
  // Handles cross the interface as 32-bit integers. On the way back the value goes through
  // uint32_t first, so that a high bit is not sign-extended.
  const auto handle = static_cast<int32_t>(reinterpret_cast<uintptr_t>(parent));
  ASSERT_EQ(c->CreateDoc(handle, 10, 20, 300, 180, &doc), S_OK);
  ASSERT_NE(doc, nullptr);
  int32_t h = 0;
  EXPECT_EQ(doc->get_hwnd(&h), S_OK);
  EXPECT_EQ(GetParent(reinterpret_cast<HWND>(static_cast<uintptr_t>(static_cast<uint32_t>(h)))), parent);
  // Empties the log, so the lines checked below come from CreateNew.
  serverLog(COMSRV_DOC, "comsrv_doc_log_take");
  EXPECT_EQ(doc->CreateNew(Bstr(comsrv::kDocProgId).b), S_OK);
  const std::vector<std::string> log = serverLog(COMSRV_DOC, "comsrv_doc_log_take");
  // The view fills its container from 0,0: it is 300 - 10 = 290 wide and 180 - 20 = 160 high.
  for (const char* line : {"InitNew", "View.SetRect 0,0,290,160", "View.Show(1)"})
    EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
  EXPECT_EQ(doc->Destroy(), S_OK);
  doc->Release();
  c->Release();
  // The parent window is destroyed only after the host thread, which owned the container inside
  // it, has ended.
  settle();
  DestroyWindow(parent);
}

}  // namespace
