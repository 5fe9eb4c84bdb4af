// The control host on the host thread: its rules through the proxies of the type library, its
// input filter and the layout exchange with a parent on another thread, and the objects' counts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "comsrv_ctl.h"
#include "qbridgeax/axhost.h"
#include "support/xvfb.h"
#include "vorn/ui/display.h"
#include "vorn/ole/host.h"
#include "win/dialog.h"
#include "win/ole.h"
#include "win/oleauto.h"
#include "win/typeinfo.h"
#include "win/user.h"

namespace {
using namespace win;
using namespace qbridgeax;

// Widens byte by byte without decoding, which is right for the ASCII names and paths used here.
std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

struct Bstr {
  explicit Bstr(const std::string& s) : b(SysAllocString(wide(s).c_str())) {}
  // Takes text that is already UTF-16, such as a class id or a license key.
  explicit Bstr(const char16_t* s) : b(SysAllocString(s)) {}
  ~Bstr() { SysFreeString(b); }
  BSTR b;
};

// Runs a function on the host thread, after everything posted to it before.
struct OnHost : IRunnableCallback {
  // The object sits on the caller's stack and is reached by its bare address, so it may only be
  // passed to a call that waits for it.
  std::function<void()> fn;
  void Run() override { fn(); }
};

// The frame of the parent's thread: it records the messages the host sends it.
std::vector<UINT>& frameSaw() {
  // Filled by frameProc and read by the test on the same thread, so it needs no lock.
  static std::vector<UINT> v;
  return v;
}
LRESULT frameProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  // The two messages are recorded and still get their default handling.
  if (m == WM_SYSKEYDOWN || m == WM_SYSKEYUP) frameSaw().push_back(m);
  return DefWindowProc(h, m, w, l);
}

// Messages that reached the control's own window (subclassed on the host thread).
std::vector<std::pair<UINT, WPARAM>> gControlSaw;
// The control's original window procedure. The spy passes every message on to it, so the control
// goes on working while it is watched.
WNDPROC gControlProc = nullptr;
LRESULT controlSpy(HWND h, UINT m, WPARAM w, LPARAM l) {
  // Runs on the host thread, while the test reads the list on its own; an onHost call in between
  // makes that order sure.
  if (m == WM_KEYDOWN || m == WM_SYSKEYDOWN || m == WM_SYSKEYUP) gControlSaw.emplace_back(m, w);
  return CallWindowProc(gControlProc, h, m, w, l);
}

// An IInputMSG sink: records what it was given and answers with `reaction`.
class Sink final : public IDispatch {
 public:
  // With false the sink denies knowing DIID_IInputMSG, which makes a connection point refuse it.
  explicit Sink(bool answersInput = true) : answers_(answersInput) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch || (answers_ && riid == DIID_IInputMSG)) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  // The count starts at 0, not 1, so after the last disconnection it must read 0 again.
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }  // on the test's stack
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* p, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    LONG message = 0, wParam = 0, hwnd = 0;
    // The event's exact shape is checked: id 1, two positional arguments and nothing named.
    // Arguments are stored last first, so rgvarg[0] is the reaction by reference and rgvarg[1] the
    // message object.
    if (id != 1 || lcid != 1024 || flags != DISPATCH_METHOD || p->cArgs != 2 || p->cNamedArgs != 0 ||
        p->rgvarg[0].vt != (VT_BYREF | VT_I4) || p->rgvarg[1].vt != VT_DISPATCH)
      return E_INVALIDARG;
    auto* msg = static_cast<IWinMSG*>(p->rgvarg[1].pdispVal);
    msg->get_message(&message);
    msg->get_wParam(&wParam);
    msg->get_hwnd(&hwnd);
    // The reaction is recorded as it arrived, before this sink adds its own bits to it below.
    seen.push_back({message, wParam, hwnd, *p->rgvarg[0].plVal});
    *p->rgvarg[0].plVal |= reaction;
    return S_OK;
  }
  struct Seen {
    LONG message, wParam, hwnd, reactionBefore;
  };
  std::vector<Seen> seen;
  // Added by OR to what the caller passed in. Bit 0 withholds the message from the control.
  LONG reaction = 0;
  std::atomic<ULONG> refs{0};

 private:
  bool answers_;
};

// A creation request for the host thread: Create runs there, so the object belongs to that
// thread's apartment and the test gets a proxy for it.
class MakeServer final : public CCreateCtx {
 public:
  MakeServer() : CCreateCtx(IID_IAxCtlServer) {}
  HRESULT Create(IUnknown** object) override {
    IAxCtlServer* s = nullptr;
    HRESULT hr = CAxCtlServer::CreateInstance(&s);
    *object = s;
    // s starts out null, so a failed creation hands back a null object together with its error.
    return hr;
  }
};

// Each test has its own host thread, started in SetUp, and the test thread plays the part of the
// parent's. Objects are made over there by request, used here through proxies, and checked from
// inside with onHost. TearDown requires all live counts, module locks and keyboard hooks to be
// gone.
class AxHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/qbridgeax-host-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Set before the registration runs, so the child process inherits the scratch directory.
    setenv("VORN_WINDIR", tmpl, 1);
    setenv("COMSRV_LICENSED", "1", 1);
    std::string cmd;
    if (std::string(COMSRV_EMULATOR).size()) cmd.append("'").append(COMSRV_EMULATOR).append("' ");
    cmd.append("'").append(COMSRV_REGISTER).append("' '").append(COMSRV_CTL).append("' 2>/dev/null");
    int st = std::system(cmd.c_str());
    // The status of std::system has to show a normal exit as well as code 0; a child killed by a
    // signal is a failure.
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    ITypeLib* lib = nullptr;
    ASSERT_EQ(LoadTypeLib(wide(QBRIDGEAX_TLB).c_str(), &lib), S_OK);
    // The proxies between the two threads are built from this library, so it is registered before
    // any object crosses over.
    ASSERT_EQ(RegisterTypeLib(lib, wide(QBRIDGEAX_TLB).c_str(), nullptr), S_OK);
    lib->Release();
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    // Later requests are posted to this thread id, so nothing can be made before the thread runs.
    ASSERT_EQ(StartThread(holder_, &hostTid_), S_OK);
    WNDCLASS wc{};
    wc.lpfnWndProc = frameProc;
    wc.lpszClassName = "AxHostFrame";
    // The result is not checked: from the second test on, the class is already registered in this
    // process.
    RegisterClass(&wc);
  }
  void TearDown() override {
    // Every object is gone and the host thread ends with the last of them.
    settle();
    EXPECT_EQ(liveHostThreads(), 0);
    EXPECT_EQ(liveAxCtlServers(), 0);
    EXPECT_EQ(liveWinMSGs(), 0);
    EXPECT_EQ(axModule().locks(), 0);
    // No thread may stay hooked once the controls that listened to it are gone.
    EXPECT_EQ(CThreadHookTable::instance().hookedThreads(), 0u);
    CoUninitialize();
  }

  // Posts the request and waits for the object as a proxy usable on this thread. The request is
  // shared with the host thread, so it lives until both are done with it. The caller must release
  // the result.
  IAxCtlServer* makeServer() {
    auto req = std::make_shared<MakeServer>();
    IAxCtlServer* s = nullptr;
    EXPECT_EQ(PostRequest(hostTid_, req), S_OK);
    EXPECT_EQ(WaitForInterface(*req, INFINITE, IID_IAxCtlServer, reinterpret_cast<void**>(&s)), S_OK);
    return s;
  }
  // A popup has no border, so its client area is the full size given here, by default 160 by 60.
  // The host window's size is checked against these numbers.
  HWND makeFrame(int w = 160, int h = 60) {
    HWND f = CreateWindowEx(0, "AxHostFrame", "frame", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    MoveWindow(f, 10, 10, w, h, FALSE);
    return f;
  }
  // Runs fn on the host thread after what was posted to it before; this thread's messages are
  // dispatched meanwhile.
  void onHost(std::function<void()> fn) {
    OnHost cb;
    cb.fn = std::move(fn);
    // The wait is essential: cb and whatever fn captures by reference are on this stack. A failed
    // ASSERT leaves only this helper, not the test.
    ASSERT_EQ(CallRunnable(holder_, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&cb)), VARIANT_TRUE), S_OK);
  }
  // Until the host thread has ended (its last object gone), this thread's messages dispatched.
  static void settle() {
    // Gives up after 5000 rounds of 2 ms, about ten seconds, without failing; the caller's count
    // check reports a thread that is still there.
    for (int i = 0; i < 5000 && liveHostThreads() > 0; ++i) {
      pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Empties the queue and returns at once. Messages posted to the frame reach frameProc only when
  // this thread dispatches them.
  static void pump() {
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
  }
  // Returns the object itself behind the proxy, without a reference of its own. It is good only
  // while s is held, and its methods are to be called inside onHost, because no proxy moves the
  // call to the right thread.
  static CAxCtlServer* raw(IAxCtlServer* s) {
    int32_t a = 0;
    EXPECT_EQ(s->get_UnmarshalledRawContainer(&a), S_OK);
    // Through uint32_t first, so an address with its top bit set is not sign-extended.
    return reinterpret_cast<CAxCtlServer*>(static_cast<uintptr_t>(static_cast<uint32_t>(a)));
  }
  static HWND hwndOf(IAxCtlServer* s) {
    int32_t h = 0;
    EXPECT_EQ(s->get_hwnd(&h), S_OK);
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(static_cast<uint32_t>(h)));
  }
  // The reverse of hwndOf's conversion: a handle as the 32-bit integer that the interface takes.
  static int32_t num(HWND h) { return static_cast<int32_t>(reinterpret_cast<uintptr_t>(h)); }

  static std::string dir_;
  // Keeps the host thread that SetUp starts; onHost sends its callbacks through it.
  CSTAThreadHolder holder_;
  DWORD hostTid_ = 0;
};
std::string AxHost::dir_;

// Needs the control's own pointer, so it is called on the host thread. A control without ICtl
// gives a text that then shows up in the failed check's message.
std::string takeLog(IUnknown* control) {
  comsrv::ICtl* ctl = nullptr;
  std::string out;
  if (FAILED(control->QueryInterface(comsrv::IID_ICtl, reinterpret_cast<void**>(&ctl)))) return "no ICtl";
  BSTR log = nullptr;
  ctl->TakeLog(&log);
  // A null string gives an empty result, and each character is narrowed, which suits an ASCII log.
  for (UINT i = 0; log && i < SysStringLen(log); ++i) out += static_cast<char>(log[i]);
  SysFreeString(log);
  ctl->Release();
  return out;
}

TEST_F(AxHost, HostRules) {
  IAxCtlServer* s = makeServer();
  ASSERT_NE(s, nullptr);
  HWND frame = makeFrame();
  Bstr progId(comsrv::kCtlProgId);

  // Without a control.
  int32_t out = 1234;
  // An empty host answers S_FALSE, a success code, and leaves the output alone: the 1234 put there
  // is still there afterwards.
  EXPECT_EQ(s->get_hwnd(&out), S_FALSE);
  EXPECT_EQ(out, 1234);
  EXPECT_EQ(s->Destroy(), S_FALSE);
  IDispatch* amb = nullptr;
  EXPECT_EQ(s->get_Ambients(&amb), E_NOCONTROL);
  EXPECT_EQ(s->DoVerb(1), E_NOCONTROL);
  // Starts as a non-null dummy, so the null found afterwards must have been written by the call.
  IUnknown* control = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(s->get_Control(&control), S_OK);
  EXPECT_EQ(control, nullptr);

  // A control, and a second one refused.
  ASSERT_EQ(s->Create(num(frame), progId.b, 7), S_OK);
  HWND host = hwndOf(s);
  EXPECT_EQ(GetParent(host), frame);
  // The last argument of Create becomes the host window's child id.
  EXPECT_EQ(GetDlgCtrlID(host), 7);
  char cls[32] = {};
  GetClassName(host, cls, sizeof cls);
  EXPECT_STREQ(cls, "AtlAxWinLic71");
  RECT r{};
  GetWindowRect(host, &r);
  // The host covers the parent's whole client area, 160 by 60 from makeFrame.
  EXPECT_EQ(r.right - r.left, 160);
  EXPECT_EQ(r.bottom - r.top, 60);
  // The refusal must not harm the first control: its window is checked to be the same one and
  // still to exist.
  EXPECT_EQ(s->Create(num(frame), progId.b, 8), E_ALREADYHOSTED);
  EXPECT_EQ(hwndOf(s), host);
  EXPECT_TRUE(IsWindow(host));
  ASSERT_EQ(s->get_Ambients(&amb), S_OK);
  ASSERT_NE(amb, nullptr);
  amb->Release();

  // The verb reaches the control; its log is read on the host thread.
  EXPECT_EQ(s->DoVerb(1), S_OK);
  std::string log;
  // Valid inside onHost for as long as s holds the object.
  CAxCtlServer* o = raw(s);
  onHost([&] {
    IUnknown* c = nullptr;
    o->get_Control(&c);
    // A failure here returns from the lambda only; the log stays empty and the check after it
    // fails as well.
    ASSERT_NE(c, nullptr);
    log = takeLog(c);
    c->Release();
  });
  EXPECT_NE(log.find("verb Reset\n"), std::string::npos) << log;

  // Destroy, then a new control.
  EXPECT_EQ(s->Destroy(), S_OK);
  EXPECT_FALSE(IsWindow(host));
  // The host is empty again, in the same state as before its first control, so the next Create is
  // accepted.
  EXPECT_EQ(s->get_hwnd(&out), S_FALSE);
  EXPECT_EQ(s->Create(num(frame), progId.b, 7), S_OK);
  EXPECT_TRUE(IsWindow(hwndOf(s)));
  EXPECT_EQ(s->Destroy(), S_OK);

  // CreateEx: the class id with the right key, a wrong key and none.
  OLECHAR clsid[64] = {};
  StringFromGUID2(comsrv::CLSID_Ctl, clsid, 64);
  Bstr classId(clsid);
  // Only the wrong key is refused. The row without a key still creates the control, so a missing
  // key is not treated like a bad one.
  Bstr right(comsrv::kCtlLicenseKey), wrong(u"not-the-key"), empty(u"");
  struct Row {
    BSTR key;
    HRESULT hr;
  } rows[] = {{right.b, S_OK}, {wrong.b, CLASS_E_NOTLICENSED}, {empty.b, S_OK}};
  for (const Row& row : rows) {
    EXPECT_EQ(s->CreateEx(num(frame), classId.b, row.key, 3), row.hr);
    out = 55;
    // A refused key leaves no window behind, so Destroy has nothing to do and answers S_FALSE.
    // Either way the host is empty for the next row, or Create would be refused as already
    // hosting.
    EXPECT_EQ(s->get_hwnd(&out), row.hr == S_OK ? S_OK : S_FALSE);
    EXPECT_EQ(s->Destroy(), row.hr == S_OK ? S_OK : S_FALSE);
  }
  // A ProgID that makes no control: no host window.
  Bstr bad("Comsrv.NoSuchControl.1");
  EXPECT_EQ(s->Create(num(frame), bad.b, 1), E_HOSTFAIL);
  EXPECT_EQ(s->get_hwnd(&out), S_FALSE);

  // The object's own interfaces, on the host thread.
  onHost([&] {
    IUnknown* unk = nullptr;
    IInternalBase* base = nullptr;
    ASSERT_EQ(o->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
    ASSERT_EQ(o->QueryInterface(IID_IInternalBase, reinterpret_cast<void**>(&base)), S_OK);
    // The object's identity is its IInternalBase part: asking for IUnknown gives that same
    // pointer.
    EXPECT_EQ(unk, static_cast<IUnknown*>(base));
    void* a = nullptr;
    void* b = nullptr;
    // Both interfaces share one pointer with IAxCtlServer, as its bases do in a single inheritance
    // chain.
    for (const IID* pair : {&IID_IDispatch, &IID_IWinSurface}) {
      ASSERT_EQ(o->QueryInterface(*pair, &a), S_OK);
      ASSERT_EQ(o->QueryInterface(IID_IAxCtlServer, &b), S_OK);
      EXPECT_EQ(a, b);
      static_cast<IUnknown*>(a)->Release();
      static_cast<IUnknown*>(b)->Release();
    }
    unk->Release();
    base->Release();
    IProvideClassInfo2* pci = nullptr;
    ASSERT_EQ(o->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void**>(&pci)), S_OK);
    GUID g{};
    EXPECT_EQ(pci->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &g), S_OK);
    EXPECT_TRUE(g == DIID_IInputMSG);
    EXPECT_EQ(pci->GetGUID(2, &g), E_FAIL);
    // g still held the event interface's id from the call above, so this shows that a failure
    // clears the output.
    EXPECT_TRUE(g == GUID_NULL);
    EXPECT_EQ(pci->GetGUID(1, nullptr), E_POINTER);
    ITypeInfo* ti = nullptr;
    ASSERT_EQ(pci->GetClassInfo(&ti), S_OK);
    TYPEATTR* ta = nullptr;
    ASSERT_EQ(ti->GetTypeAttr(&ta), S_OK);
    EXPECT_TRUE(ta->guid == CLSID_CAxCtlServer);
    ti->ReleaseTypeAttr(ta);
    ti->Release();
    pci->Release();
    EXPECT_EQ(o->InterfaceSupportsErrorInfo(IID_IAxCtlServer), S_OK);
    // Error information is promised for the server interface only, not for its base.
    EXPECT_EQ(o->InterfaceSupportsErrorInfo(IID_IWinSurface), S_FALSE);

    // The connection point: 1-based cookies, the lowest free one again.
    IConnectionPoint* cp = nullptr;
    EXPECT_EQ(o->FindConnectionPoint(IID_IDispatch, &cp), CONNECT_E_NOCONNECTION);
    ASSERT_EQ(o->FindConnectionPoint(DIID_IInputMSG, &cp), S_OK);
    Sink s1, s2, s3, deaf(false);
    DWORD c1 = 0, c2 = 0, c3 = 0, c4 = 0;
    // Advise asks the sink for the event interface itself; one that denies it cannot connect.
    EXPECT_EQ(cp->Advise(&deaf, &c4), CONNECT_E_CANNOTCONNECT);
    cp->Advise(&s1, &c1);
    cp->Advise(&s2, &c2);
    EXPECT_EQ(cp->Unadvise(c1), S_OK);
    cp->Advise(&s3, &c3);
    // s1 gets 1 and s2 gets 2; freeing 1 lets s3 take 1 again rather than go on to 3.
    EXPECT_EQ((std::vector<DWORD>{c1, c2, c3}), (std::vector<DWORD>{1, 2, 1}));
    EXPECT_EQ(cp->Unadvise(9), CONNECT_E_NOCONNECTION);
    cp->Unadvise(c2);
    cp->Unadvise(c3);
    cp->Release();
    // Every reference taken by Advise has been given back. The sinks die with this lambda, so none
    // may still be connected when it ends.
    EXPECT_EQ(s1.refs + s2.refs + s3.refs, 0u);
  });

  s->Release();
  DestroyWindow(frame);
}

// The table's slots 7 to 22 called by number through the proxy, with no control hosted.
TEST_F(AxHost, SlotsCalledRaw) {
  IAxCtlServer* s = makeServer();
  ASSERT_NE(s, nullptr);
  // The proxy's own function table. A dual interface starts with three IUnknown and four IDispatch
  // entries, so slot 7 is the first method after them.
  void** vt = *reinterpret_cast<void***>(s);
  auto slot = [&](int n) { return vt[n]; };
  using I = int32_t;
  Bstr bad("Comsrv.NoSuchControl.1"), none(u"");
  // Shared by slots 15, 16 and 22, so the rows only make sense in this order.
  I value = 77;
  // A non-null dummy, which slot 21 must overwrite with null.
  IUnknown* unk = reinterpret_cast<IUnknown*>(1);
  IDispatch* disp = nullptr;
  struct Row {
    int slot;
    std::function<HRESULT()> call;
    HRESULT hr;
  } rows[] = {
      {7, [&] { return reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*, I)>(slot(7))(s, 0); }, S_FALSE},
      {8, [&] { return reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*)>(slot(8))(s); }, S_FALSE},
      {9, [&] { return reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*)>(slot(9))(s); }, S_FALSE},
      {10, [&] { return reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*, I, I)>(slot(10))(s, 5, 6); }, S_FALSE},
      {11, [&] { return reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*, I, I, I, I)>(slot(11))(s, 1, 2, 3, 4); },
       S_FALSE},
      {12, [&] { return reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*, VARIANT_BOOL)>(slot(12))(s, -1); }, S_FALSE},
      {13, [&] { return reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*)>(slot(13))(s); }, S_FALSE},
      {14,
       [&] {
         // The cast has to repeat the method's exact signature, since nothing checks the arguments
         // of a call made by slot number.
         return reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*, I, I, I, I, I, I, I, I)>(slot(14))(s, 0, 0, 9, 9, 0,
                                                                                                      0, 5, 5);
       },
       S_FALSE},
      {15, [&] { return reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*, I*)>(slot(15))(s, &value); }, S_OK},
      {16, [&] { return reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*, I*)>(slot(16))(s, &value); }, S_FALSE},
      {17, [&] { return reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*, I, BSTR, I)>(slot(17))(s, 0, bad.b, 0); },
       E_HOSTFAIL},
      {18,
       [&] {
         // The same name that gives E_HOSTFAIL in slot 17 gives CO_E_CLASSSTRING here: this method
         // takes the text of a class id, and a ProgID is not one.
         return reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*, I, BSTR, BSTR, I)>(slot(18))(s, 0, bad.b, none.b, 0);
       },
       CO_E_CLASSSTRING},
      {19, [&] { return reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*, I)>(slot(19))(s, 0); }, E_NOCONTROL},
      {20, [&] { return reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*, IDispatch**)>(slot(20))(s, &disp); },
       E_NOCONTROL},
      {21, [&] { return reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*, IUnknown**)>(slot(21))(s, &unk); }, S_OK},
      {22, [&] { return reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*, I*)>(slot(22))(s, &value); }, S_OK},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.call(), row.hr) << "slot " << row.slot;
    // Slot 15 succeeds and replaces the 77 by 0; slot 16 answers S_FALSE without touching it.
    if (row.slot == 15) EXPECT_EQ(value, 0);
    if (row.slot == 16) EXPECT_EQ(value, 0);  // kept from slot 15
  }
  EXPECT_EQ(unk, nullptr);
  EXPECT_NE(value, 0);  // the container's address
  s->Release();
}

// The parent on this thread, which runs our loop; the control on the host thread.
TEST_F(AxHost, InputWithTheParentOnAThreadThatRunsOurLoop) {
  IAxCtlServer* s = makeServer();
  IAxCtlServer* t = makeServer();
  ASSERT_TRUE(s && t);
  // Both frames belong to this thread, so their two controls listen to the same thread's keyboard
  // layout.
  HWND frame = makeFrame(), frame2 = makeFrame();
  Bstr progId(comsrv::kCtlProgId);
  ASSERT_EQ(s->Create(num(frame), progId.b, 1), S_OK);
  ASSERT_EQ(t->Create(num(frame2), progId.b, 1), S_OK);
  const DWORD me = GetCurrentThreadId();
  CThreadHookTable& table = CThreadHookTable::instance();
  // The table hooks a thread once and counts its listeners: one hook here, two controls.
  EXPECT_EQ(table.hookedThreads(), 1u);
  EXPECT_EQ(table.listeners(me), 2u);
  // A parent given again on the same thread: still one registration.
  EXPECT_EQ(s->SetParent(num(frame)), S_OK);
  EXPECT_EQ(table.listeners(me), 2u);

  HWND host = hwndOf(s);
  HWND control = nullptr;
  Sink sink;
  CAxCtlServer* o = raw(s);
  onHost([&] {
    // The control's window is the host window's only child; the key messages below are posted
    // straight to it.
    std::vector<HWND> kids = vorn::windowChildren(host);
    ASSERT_EQ(kids.size(), 1u);
    control = kids[0];
    // Done on the thread that owns the window, so no message can reach the spy before the original
    // procedure has been stored.
    gControlProc = reinterpret_cast<WNDPROC>(SetWindowLongPtr(control, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(controlSpy)));
    IConnectionPoint* cp = nullptr;
    ASSERT_EQ(o->FindConnectionPoint(DIID_IInputMSG, &cp), S_OK);
    DWORD cookie = 0;
    // The sink is never disconnected by hand. Its reference goes when the server does, so the sink
    // has to outlive that moment.
    cp->Advise(&sink, &cookie);
    cp->Release();
  });
  ASSERT_NE(control, nullptr);

  // The accelerator is consumed by the control; Tab withheld while the sink sets bit 0.
  sink.reaction = 1;
  PostMessage(control, WM_KEYDOWN, comsrv::kCtlAcceleratorKey, 1);
  PostMessage(control, WM_KEYDOWN, VK_TAB, 1);
  std::string log;
  // Runs behind the two posted keys, so both have been through the input filter when the log is
  // read.
  onHost([&] {
    IUnknown* c = nullptr;
    o->get_Control(&c);
    log = takeLog(c);
    c->Release();
  });
  EXPECT_NE(log.find("accelerator\n"), std::string::npos) << log;
  // One event for two keys: the accelerator was used up before the sink was asked, and only Tab
  // was offered.
  ASSERT_EQ(sink.seen.size(), 1u);
  EXPECT_EQ(sink.seen[0].message, LONG(WM_KEYDOWN));
  EXPECT_EQ(sink.seen[0].wParam, LONG(VK_TAB));
  EXPECT_EQ(sink.seen[0].hwnd, num(control));
  EXPECT_EQ(sink.seen[0].reactionBefore, 0);
  // Neither key reached the window: one was taken as an accelerator, the other withheld by the
  // sink.
  EXPECT_TRUE(gControlSaw.empty());

  // Tab delivered when the sink leaves bit 0 clear; Alt+letter goes to the parent.
  sink.reaction = 2;
  frameSaw().clear();
  PostMessage(control, WM_KEYDOWN, VK_TAB, 1);
  PostMessage(control, WM_SYSKEYDOWN, 'A', 0x20000001);
  PostMessage(control, WM_SYSKEYUP, 'A', static_cast<LPARAM>(0xE0000001u));
  // An empty call used as a barrier: when it returns, the host thread has handled the three keys.
  onHost([] {});
  // The forwarded messages are waiting in this thread's queue, and the frame sees them only once
  // they are dispatched.
  pump();
  // The count runs on from the first part, so only Tab was added; the Alt keys were not offered to
  // the sink.
  EXPECT_EQ(sink.seen.size(), 2u);
  // The two Alt messages are missing here, because they were sent to the parent instead of to the
  // control.
  EXPECT_EQ(gControlSaw, (std::vector<std::pair<UINT, WPARAM>>{{WM_KEYDOWN, VK_TAB}}));
  EXPECT_EQ(frameSaw(), (std::vector<UINT>{WM_SYSKEYDOWN, WM_SYSKEYUP}));

  // The layout follows the parent's thread, through the one hook both controls share.
  const HKL german = reinterpret_cast<HKL>(0x04070407), french = reinterpret_cast<HKL>(0x040C040C);
  HKL hostLayout = nullptr;
  // A layout belongs to a thread. This changes it here, and the hook has to carry it over to the
  // host thread before the next callback reads it there.
  ActivateKeyboardLayout(german, 0);
  onHost([&] { hostLayout = GetKeyboardLayout(0); });
  EXPECT_EQ(hostLayout, german);
  EXPECT_EQ(s->Destroy(), S_OK);
  EXPECT_EQ(table.hookedThreads(), 1u);
  // Destroying one control drops its listener only; the hook stays for the other one.
  EXPECT_EQ(table.listeners(me), 1u);
  ActivateKeyboardLayout(french, 0);
  onHost([&] { hostLayout = GetKeyboardLayout(0); });
  // With s destroyed, t's registration alone still brings the change across.
  EXPECT_EQ(hostLayout, french);
  // The layout belongs to this thread and would otherwise stay French for the tests that run after
  // this one.
  ActivateKeyboardLayout(reinterpret_cast<HKL>(0x04090409), 0);

  s->Release();
  t->Release();
  // The sink is released on the host thread when its server goes, so its count is final only after
  // that thread has ended.
  settle();
  EXPECT_EQ(sink.refs.load(), 0u);
  DestroyWindow(frame);
  DestroyWindow(frame2);
}

// A message with fixed fields. It has no time, position or key state, so those must come from the
// message object's defaults.
struct Fields final : IMsgAccess {
  HWND hwnd() const override { return reinterpret_cast<HWND>(0x1234); }
  UINT message() const override { return WM_KEYDOWN; }
  WPARAM wParam() const override { return VK_TAB; }
  LPARAM lParam() const override { return 0x000F0001; }
};

TEST_F(AxHost, WinMSGHoldsTheMessageAndAnswersThroughTheLibrary) {
  IAxCtlServer* s = makeServer();  // the host thread ends with it
  // The baseline already includes the server's lock, so the message object has to add exactly one.
  const long locks = axModule().locks();
  IWinMSG* m = nullptr;
  // The temporary is gone when the getters run, so the object must have taken its values by now.
  ASSERT_EQ(CreateWinMSG(Fields{}, &m), S_OK);
  EXPECT_EQ(axModule().locks(), locks + 1);
  struct Row {
    HRESULT(STDMETHODCALLTYPE IWinMSG::*get)(LONG*);
    LONG expected;
  } rows[] = {{&IWinMSG::get_hwnd, 0x1234}, {&IWinMSG::get_message, LONG(WM_KEYDOWN)}, {&IWinMSG::get_wParam, 9},
              {&IWinMSG::get_lParam, 0x000F0001}, {&IWinMSG::get_time, 0}, {&IWinMSG::get_x, 0}, {&IWinMSG::get_y, 0}};
  for (const Row& r : rows) {
    // A value that is in no row, so the rows that expect 0 show that the getter wrote it and did
    // not just leave the output alone.
    LONG v = -5;
    EXPECT_EQ((m->*r.get)(&v), S_OK);
    EXPECT_EQ(v, r.expected);
    EXPECT_EQ((m->*r.get)(nullptr), E_POINTER);
  }
  // Neither of the two boolean values, so VARIANT_FALSE must have been written by the call.
  VARIANT_BOOL shift = 7;
  EXPECT_EQ(m->get_Shift(&shift), S_OK);
  EXPECT_EQ(shift, VARIANT_FALSE);
  // By name through the library.
  std::u16string name = u"wParam";
  LPOLESTR names[] = {name.data()};
  DISPID id = 0;
  ASSERT_EQ(m->GetIDsOfNames(GUID_NULL, names, 1, 0, &id), S_OK);
  EXPECT_EQ(id, 0x60020002);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT out;
  VariantInit(&out);
  // The id found by name leads to the same getter: VK_TAB is 9, now as a VT_I4 variant.
  ASSERT_EQ(m->Invoke(id, GUID_NULL, 0, DISPATCH_PROPERTYGET, &none, &out, nullptr, nullptr), S_OK);
  EXPECT_EQ(out.vt, VT_I4);
  EXPECT_EQ(out.lVal, 9);
  void* p = nullptr;
  ASSERT_EQ(m->QueryInterface(IID_IDispatch, &p), S_OK);
  // IDispatch and IWinMSG are one pointer, which is what lets a sink cast the dispatch argument
  // back to the message.
  EXPECT_EQ(p, static_cast<void*>(m));
  static_cast<IUnknown*>(p)->Release();
  EXPECT_EQ(m->QueryInterface(IID_IAxCtlServer, &p), E_NOINTERFACE);
  ISupportErrorInfo* sei = nullptr;
  ASSERT_EQ(m->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&sei)), S_OK);
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IWinMSG), S_OK);
  // Error information is promised for IWinMSG alone, not for its IDispatch base.
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
  sei->Release();
  m->Release();
  EXPECT_EQ(liveWinMSGs(), 0);
  s->Release();
}

// The parent is another X client's window (made with the test's own connection).
TEST_F(AxHost, UnderXvfbInAForeignParent) {
  std::string xvfb = vorn::uitest::findOnPath("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed: the display test needs it (package xvfb)";
  vorn::uitest::Xvfb server;
  std::string why;
  ASSERT_TRUE(server.start(xvfb, why)) << why;
  auto x11 = vorn::ui::X11Backend::Open(server.display().c_str());
  ASSERT_NE(x11, nullptr);
  vorn::uitest::Observer obs;
  // A second connection, separate from the backend's. The X server treats windows made on it as
  // another client's, and the checks see what the server really has rather than what the backend
  // believes.
  obs.dpy = XOpenDisplay(server.display().c_str());
  ASSERT_NE(obs.dpy, nullptr);
  // The previous backend is kept to be put back at the end, because the setting is global.
  vorn::ui::Backend* previous = vorn::ui::SetBackend(x11.get());
  constexpr uint32_t kBack = 0x808080;
  const Window root = DefaultRootWindow(obs.dpy);
  Window parentX = XCreateSimpleWindow(obs.dpy, root, 20, 20, 200, 80, 0, 0, kBack);
  XMapWindow(obs.dpy, parentX);
  // Requests on two connections are not ordered with each other, so the server must have created
  // the window before the backend looks it up.
  XSync(obs.dpy, False);
  HWND parent = x11->foreignWindow(parentX);
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(x11->foreignWindow(parentX), parent);  // one per window
  RECT pr{};
  GetClientRect(parent, &pr);
  EXPECT_EQ(pr.right, 200);
  EXPECT_EQ(pr.bottom, 80);

  // Up to 600 rounds of 10 ms, about six seconds, taking in X events first and then this thread's
  // messages. The condition is tested once more at the end, so the result is its latest state.
  auto pumpFor = [&](auto done) {
    for (int round = 0; round < 600 && !done(); ++round) {
      x11->pump();
      pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  };
  auto children = [&](Window w) {
    Window r = 0, p = 0, *kids = nullptr;
    unsigned n = 0;
    std::vector<Window> out;
    // A failed query gives an empty list. The array comes from Xlib and is freed by the caller.
    if (XQueryTree(obs.dpy, w, &r, &p, &kids, &n)) out.assign(kids, kids + n);
    if (kids) XFree(kids);
    return out;
  };
  // What the screen shows in the parent: a row of pixels (x, 40) compared with the stripes
  // inside [from, to) and the parent's background elsewhere.
  auto wrongPixels = [&](int from, int to) {
    vorn::ui::Image img = obs.shot(parentX);
    // An image that is too small counts as wholly wrong, which also keeps the pixel reads below
    // inside it.
    if (img.width < 200 || img.height < 80) return 200;
    int wrong = 0;
    for (int x = 0; x < 200; ++x) {
      // Four stripes of 50 pixels: x = 49 falls in stripe 0, and x = 120 in stripe 480 / 200 = 2.
      COLORREF c = comsrv::kCtlStripes[x * 4 / 200];
      // A COLORREF keeps red in its lowest byte and the image in its third, so red and blue change
      // places: 0x0000FF becomes 0xFF0000.
      uint32_t stripe = ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
      wrong += img.at(x, 40) != (x >= from && x < to ? stripe : kBack);
    }
    return wrong;
  };

  IAxCtlServer* s = makeServer();
  ASSERT_NE(s, nullptr);
  Bstr progId(comsrv::kCtlProgId);
  ASSERT_EQ(s->Create(num(parent), progId.b, 1), S_OK);
  // The tree: the parent, the host window as its X child, the control as the host's.
  std::vector<Window> kids, inHost;
  // The windows appear in steps, so the whole tree is polled. The lambda leaves the last children
  // it saw in kids and inHost, for use after the wait.
  ASSERT_TRUE(pumpFor([&] {
    if ((kids = children(parentX)).size() != 1) return false;
    inHost = children(kids[0]);
    return inHost.size() == 1 && obs.viewable(inHost[0]);
  }));
  Window hostX = kids[0];
  Window controlX = inHost[0];
  EXPECT_TRUE(children(controlX).empty());
  EXPECT_TRUE(pumpFor([&] { return wrongPixels(0, 200) == 0; })) << wrongPixels(0, 200);

  // Clipped to the middle: the parent shows outside the region.
  EXPECT_EQ(s->Clip(0, 0, 200, 80, 50, 0, 100, 80), S_OK);
  EXPECT_TRUE(pumpFor([&] { return wrongPixels(50, 150) == 0; })) << wrongPixels(50, 150);

  // SetVisible: 1 hides, -1 shows.
  EXPECT_EQ(s->SetVisible(1), S_OK);
  // In X a window is viewable only while all its ancestors are mapped, so hiding the host hides
  // the control too.
  EXPECT_TRUE(pumpFor([&] { return !obs.viewable(hostX) && !obs.viewable(controlX); }));
  EXPECT_EQ(s->SetVisible(VARIANT_TRUE), S_OK);
  EXPECT_TRUE(pumpFor([&] { return obs.viewable(hostX) && obs.viewable(controlX); }));

  // The other client resizes its window; Resize takes the new size.
  XResizeWindow(obs.dpy, parentX, 240, 90);
  XSync(obs.dpy, False);
  // The backend learns of the other client's change through an event. Resize reads the parent's
  // size, so calling it before that event arrives would still use 200 by 80.
  EXPECT_TRUE(pumpFor([&] {
    RECT r{};
    GetWindowRect(parent, &r);
    return r.right - r.left == 240 && r.bottom - r.top == 90;
  }));
  EXPECT_EQ(s->Resize(), S_OK);
  EXPECT_TRUE(pumpFor([&] {
    XWindowAttributes a{};
    return XGetWindowAttributes(obs.dpy, hostX, &a) && a.width == 240 && a.height == 90;
  }));
  // The new size has to go one level further, from the host window to the control inside it.
  EXPECT_TRUE(pumpFor([&] {
    XWindowAttributes a{};
    return XGetWindowAttributes(obs.dpy, controlX, &a) && a.width == 240 && a.height == 90;
  }));

  s->Release();
  // The host thread has to be finished with the backend before that is taken away below.
  settle();
  x11->pump();
  EXPECT_TRUE(children(parentX).empty());  // the host window went with its object
  // Put back before the reset, or the global setting would point at a destroyed backend.
  vorn::ui::SetBackend(previous);
  x11.reset();
}

}  // namespace
