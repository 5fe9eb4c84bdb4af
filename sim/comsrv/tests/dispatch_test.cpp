// comsrv_auto through IDispatch: every type back and forth, by-reference outputs, EXCEPINFO and
// the error object, SAFEARRAYs, the value property, and events from the server's own thread
// with 1-based cookies that are taken again.
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "fixture.h"
#include "vorn/comtk.h"

using namespace win;

namespace {

// Creates a new automation object for each test from servers registered just before, calls it by
// dispatch id and checks values, result codes and reference counts. Most calls go through call(),
// which packs the arguments; the property test builds its DISPPARAMS by hand because a put needs a
// named argument. Sink is the client's end of the events: the server enters its Invoke on another
// thread, and a mutex with a condition variable passes the recorded ticks to the waiting test.
// TearDown expects the final Release to return 0, so a test that leaves a reference on the object
// fails there.
class Dispatch : public comsrv_test::Registry {
 protected:
  // The base class sets VORN_WINDIR first, so the register tool that registerAll starts as a child
  // process inherits the temporary folder. Registration in turn has to come before
  // CoCreateInstance, which looks the class up.
  void SetUp() override {
    Registry::SetUp();
    registerAll();
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ASSERT_EQ(CoCreateInstance(comsrv::CLSID_Auto, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                               reinterpret_cast<void**>(&disp)),
              S_OK);
  }
  // A null disp means creation failed or the test released the object itself. The object goes
  // before CoUninitialize, and the registry folder is removed last.
  void TearDown() override {
    if (disp) {
      EXPECT_EQ(disp->Release(), 0u);
    }
    CoUninitialize();
    Registry::TearDown();
  }
  // Takes the arguments in reading order and reverses them, because rgvarg holds the last argument
  // first: {x, y} is sent as rgvarg[0] = y, rgvarg[1] = x. The VARIANTs are copied bit by bit, so
  // strings, arrays and objects inside them still belong to the caller.
  HRESULT call(DISPID id, std::vector<VARIANT> args, VARIANT* result, EXCEPINFO* ei = nullptr, UINT* argErr = nullptr) {
    std::vector<VARIANT> rev(args.rbegin(), args.rend());
    DISPPARAMS p = {rev.empty() ? nullptr : rev.data(), nullptr, static_cast<UINT>(rev.size()), 0};
    return disp->Invoke(id, GUID_NULL, 0, DISPATCH_METHOD, &p, result, ei, argErr);
  }
  IDispatch* disp = nullptr;
};

// Zeroes the whole VARIANT, not just the tag, so that the byte comparisons in EveryTypeEchoed also
// have defined bytes behind short values such as VT_I2.
VARIANT var(VARTYPE vt) {
  VARIANT v;
  std::memset(&v, 0, sizeof v);
  v.vt = vt;
  return v;
}

}  // namespace

TEST_F(Dispatch, EveryTypeEchoed) {
  std::vector<VARIANT> values;
  VARIANT v = var(VT_I2); v.iVal = -2; values.push_back(v);
  v = var(VT_I4); v.lVal = -4; values.push_back(v);
  v = var(VT_R4); v.fltVal = 1.5f; values.push_back(v);
  v = var(VT_R8); v.dblVal = -8.25; values.push_back(v);
  v = var(VT_CY); v.cyVal.int64 = 123456; values.push_back(v);
  v = var(VT_DATE); v.date = 36526.5; values.push_back(v);
  v = var(VT_ERROR); v.scode = E_FAIL; values.push_back(v);
  v = var(VT_BOOL); v.boolVal = VARIANT_TRUE; values.push_back(v);
  v = var(VT_I1); v.cVal = -1; values.push_back(v);
  v = var(VT_UI1); v.bVal = 255; values.push_back(v);
  v = var(VT_UI2); v.uiVal = 65535; values.push_back(v);
  v = var(VT_UI4); v.ulVal = 0xFFFFFFFF; values.push_back(v);
  v = var(VT_I8); v.llVal = INT64_MIN; values.push_back(v);
  v = var(VT_UI8); v.ullVal = UINT64_MAX; values.push_back(v);
  v = var(VT_INT); v.intVal = -22; values.push_back(v);
  v = var(VT_UINT); v.uintVal = 23; values.push_back(v);
  v = var(VT_NULL); values.push_back(v);
  v = var(VT_EMPTY); values.push_back(v);
  v = var(VT_DECIMAL); V_DECIMAL(&v).scale = 3; V_DECIMAL(&v).u.Lo64 = 123456; values.push_back(v);
  for (auto& in : values) {
    // A DECIMAL covers the whole VARIANT and its wReserved lies on the same two bytes as vt, so
    // this field must hold the type tag.
    if (in.vt == VT_DECIMAL) V_DECIMAL(&in).wReserved = VT_DECIMAL;
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(call(comsrv::kEcho, {in}, &out), S_OK) << in.vt;
    EXPECT_EQ(out.vt, in.vt);
    // Compares raw payload bits, which serves every type in the list without choosing a union
    // member.
    EXPECT_EQ(std::memcmp(&out.llVal, &in.llVal, 8), 0) << in.vt;
    if (in.vt == VT_DECIMAL) {
      // For a DECIMAL the 8 bytes above are only Lo64; scale, sign and the high part lie in front
      // of them, so the full 16 bytes are compared.
      EXPECT_EQ(std::memcmp(&out, &in, 16), 0);
    }
  }
  // Owned values come back as copies.
  VARIANT s = var(VT_BSTR);
  s.bstrVal = SysAllocString(u"text");
  VARIANT out;
  VariantInit(&out);
  ASSERT_EQ(call(comsrv::kEcho, {s}, &out), S_OK);
  EXPECT_NE(out.bstrVal, s.bstrVal);
  EXPECT_EQ(std::u16string(out.bstrVal), u"text");
  VariantClear(&out);
  VariantClear(&s);
  VARIANT o = var(VT_DISPATCH);
  // Borrowed without AddRef, so o must not be cleared: that would drop the fixture's own
  // reference.
  o.pdispVal = disp;
  ASSERT_EQ(call(comsrv::kEcho, {o}, &out), S_OK);
  EXPECT_EQ(out.pdispVal, disp);
  VariantClear(&out);  // the copy's reference
}

TEST_F(Dispatch, ByReferenceOutputs) {
  int16_t i2 = 21;
  LONG i4 = -50;
  double r8 = 1.25;
  CY cy;
  cy.int64 = 7;
  BSTR text = SysAllocString(u"out");
  VARIANT inner = var(VT_I4);
  inner.lVal = 8;
  std::vector<VARIANT> args(6);
  args[0] = var(VT_BYREF | VT_I2); args[0].piVal = &i2;
  args[1] = var(VT_BYREF | VT_I4); args[1].plVal = &i4;
  args[2] = var(VT_BYREF | VT_R8); args[2].pdblVal = &r8;
  args[3] = var(VT_BYREF | VT_CY); args[3].pcyVal = &cy;
  args[4] = var(VT_BYREF | VT_BSTR); args[4].pbstrVal = &text;
  args[5] = var(VT_BYREF | VT_VARIANT); args[5].pvarVal = &inner;
  ASSERT_EQ(call(comsrv::kTwice, args, nullptr), S_OK);
  EXPECT_EQ(i2, 42);
  EXPECT_EQ(i4, -100);
  EXPECT_EQ(r8, 2.5);
  EXPECT_EQ(cy.int64, 14);
  // The string is replaced through the pointer, so text now names the server's result, and that is
  // what gets freed below.
  EXPECT_EQ(std::u16string(text), u"out!");
  EXPECT_EQ(inner.lVal, 16);
  SysFreeString(text);
  // A value that cannot be written back names its argument (rgvarg's index).
  VARIANT plain = var(VT_I4);
  UINT argErr = 99;
  // After the reversal in call(), plain sits at rgvarg[0] and args[1] at rgvarg[1], hence the
  // expected index 0. Starting argErr at 99 shows that the call really wrote it.
  EXPECT_EQ(call(comsrv::kTwice, {args[1], plain}, nullptr, nullptr, &argErr), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argErr, 0u);
}

TEST_F(Dispatch, ExceptionAndErrorObjectReachTheCaller) {
  EXCEPINFO ei;
  std::memset(&ei, 0, sizeof ei);
  VARIANT r;
  VariantInit(&r);
  ASSERT_EQ(call(comsrv::kFail, {}, &r, &ei), DISP_E_EXCEPTION);
  EXPECT_EQ(std::u16string(ei.bstrSource), u"Comsrv.Auto");
  EXPECT_EQ(std::u16string(ei.bstrDescription), u"Fail was asked for");
  EXPECT_EQ(std::u16string(ei.bstrHelpFile), u"comsrv.hlp");
  EXPECT_EQ(ei.dwHelpContext, 42u);
  EXPECT_EQ(ei.scode, static_cast<SCODE>(0x8004A001));
  // The strings in a filled EXCEPINFO belong to the caller.
  SysFreeString(ei.bstrSource);
  SysFreeString(ei.bstrDescription);
  SysFreeString(ei.bstrHelpFile);
  IErrorInfo* info = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  BSTR desc = nullptr;
  ASSERT_EQ(info->GetDescription(&desc), S_OK);
  EXPECT_EQ(std::u16string(desc), u"Fail was asked for");
  SysFreeString(desc);
  // GetErrorInfo passed on the slot's reference, so a count of 0 here shows that nothing else
  // still holds the error object.
  EXPECT_EQ(info->Release(), 0u);
  EXPECT_EQ(GetErrorInfo(0, &info), S_FALSE);  // taken
  EXPECT_EQ(info, nullptr);

  ISupportErrorInfo* sei = nullptr;
  ASSERT_EQ(disp->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&sei)), S_OK);
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IDispatch), S_OK);
  EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IUnknown), S_FALSE);
  sei->Release();
  // This failure comes back as its own HRESULT instead of DISP_E_EXCEPTION, yet the error object
  // is still set, with the interface and source filled in.
  ASSERT_EQ(call(comsrv::kFailPlain, {}, &r), E_ACCESSDENIED);
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  GUID g;
  info->GetGUID(&g);
  EXPECT_TRUE(g == IID_IDispatch);
  BSTR src = nullptr;
  info->GetSource(&src);
  EXPECT_EQ(std::u16string(src), u"Comsrv.Auto");
  SysFreeString(src);
  info->Release();
  // The slot is per thread.
  ASSERT_EQ(call(comsrv::kFailPlain, {}, &r), E_ACCESSDENIED);
  std::thread([] {
    IErrorInfo* other = reinterpret_cast<IErrorInfo*>(1);
    EXPECT_EQ(GetErrorInfo(0, &other), S_FALSE);
  }).join();
}

TEST_F(Dispatch, SafeArraysBothWays) {
  // Each bound is {element count, lower bound}: indices -1..0, 5..7 and 0..1, so 2 * 3 * 2 = 12
  // elements. Filled with 1 to 12, they sum to 78.
  SAFEARRAYBOUND b[3] = {{2, -1}, {3, 5}, {2, 0}};
  SAFEARRAY* psa = SafeArrayCreate(VT_I4, 3, b);
  int32_t* data;
  SafeArrayAccessData(psa, reinterpret_cast<void**>(&data));
  for (int i = 0; i < 12; ++i) data[i] = i + 1;
  SafeArrayUnaccessData(psa);
  VARIANT a = var(VT_ARRAY | VT_I4);
  a.parray = psa;
  VARIANT r;
  VariantInit(&r);
  ASSERT_EQ(call(comsrv::kSumArray, {a}, &r), S_OK);
  EXPECT_EQ(r.dblVal, 78.0);
  VARIANT ref = var(VT_BYREF | VT_ARRAY | VT_I4);
  ref.pparray = &psa;
  ASSERT_EQ(call(comsrv::kSumArray, {ref}, &r), S_OK);
  EXPECT_EQ(r.dblVal, 78.0);
  // A lock left behind by the server would make SafeArrayDestroy refuse the array. The array is
  // destroyed through psa alone; a and ref only point at it and are not cleared.
  EXPECT_EQ(psa->cLocks, 0u);
  SafeArrayDestroy(psa);

  VARIANT n = var(VT_I4);
  n.lVal = 4;
  ASSERT_EQ(call(comsrv::kMakeArray, {n}, &r), S_OK);
  ASSERT_EQ(r.vt, VT_ARRAY | VT_BSTR);
  LONG lb, ub;
  SafeArrayGetLBound(r.parray, 1, &lb);
  SafeArrayGetUBound(r.parray, 1, &ub);
  EXPECT_EQ(lb, 1);
  EXPECT_EQ(ub, 4);
  // With a lower bound of 1, index 3 is the third element, and its text "2" is one less than its
  // index.
  LONG idx = 3;
  BSTR s = nullptr;
  ASSERT_EQ(SafeArrayGetElement(r.parray, &idx, &s), S_OK);
  EXPECT_EQ(std::u16string(s), u"2");
  // SafeArrayGetElement returns a copy of the string, so it is freed apart from the array.
  SysFreeString(s);
  VariantClear(&r);
}

TEST_F(Dispatch, ValueProperty) {
  VARIANT v = var(VT_BSTR);
  v.bstrVal = SysAllocString(u"41");
  // A property put must pass the new value as an argument named DISPID_PROPERTYPUT; p2 below
  // leaves the name out and is refused.
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS p = {&v, &put, 1, 1};
  ASSERT_EQ(disp->Invoke(DISPID_VALUE, GUID_NULL, 0, DISPATCH_PROPERTYPUT, &p, nullptr, nullptr, nullptr), S_OK);
  VariantClear(&v);
  VARIANT obj = var(VT_DISPATCH);
  obj.pdispVal = disp;
  VARIANT out;
  VariantInit(&out);
  // Converting an object to a number reads its default property, DISPID_VALUE, and then converts
  // the result: the stored text "41" becomes 41.0.
  ASSERT_EQ(VariantChangeType(&out, &obj, 0, VT_R8), S_OK);
  EXPECT_EQ(out.dblVal, 41.0);
  DISPPARAMS p2 = {&v, nullptr, 1, 0};
  EXPECT_EQ(disp->Invoke(DISPID_VALUE, GUID_NULL, 0, DISPATCH_PROPERTYPUT, &p2, nullptr, nullptr, nullptr),
            DISP_E_PARAMNOTFOUND);
}

namespace {
// An event sink counting Tick calls and the threads they came on.
class Sink : public IDispatch {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == comsrv::DIID_AutoEvents) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  // Lives on the test's stack, so reaching 0 deletes nothing. The count drops under the lock that
  // settlesAt waits with; otherwise a waiter could check the old count, miss the notify and sleep
  // on.
  ULONG STDMETHODCALLTYPE Release() override {
    std::lock_guard<std::mutex> g(lock);
    ULONG n = --refs;
    done.notify_all();
    return n;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override { *n = 0; return S_OK; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  // Runs on the server's thread. Calls of another shape are not recorded but still succeed.
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
    std::lock_guard<std::mutex> g(lock);
    if (id == 1 && p->cArgs == 1 && p->rgvarg[0].vt == VT_I4) {
      ticks.push_back(p->rgvarg[0].lVal);
      threads.push_back(comsrv::threadIdForTest());
    }
    done.notify_all();
    return S_OK;
  }
  // The event thread gives its reference back after the call it made: wait for the count to settle
  // (false only when it never does).
  bool settlesAt(ULONG n) {
    std::unique_lock<std::mutex> g(lock);
    return done.wait_for(g, std::chrono::seconds(30), [&] { return refs == n; });
  }
  // Has no time limit, so call it only when at least n events are sure to come.
  void waitFor(size_t n) {
    std::unique_lock<std::mutex> g(lock);
    done.wait(g, [&] { return ticks.size() >= n; });
  }
  // Starts at 1 for the test itself; each connection adds to it.
  std::atomic<ULONG> refs{1};
  std::mutex lock;
  std::condition_variable done;
  std::vector<LONG> ticks;
  std::vector<long> threads;
};
}  // namespace

TEST_F(Dispatch, EventsFromTheServersThread) {
  IConnectionPointContainer* cpc = nullptr;
  ASSERT_EQ(disp->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)), S_OK);
  IConnectionPoint* cp = nullptr;
  EXPECT_EQ(cpc->FindConnectionPoint(IID_IDispatch, &cp), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(cpc->FindConnectionPoint(comsrv::DIID_AutoEvents, &cp), S_OK);
  Sink a, b, c;
  DWORD ca = 0, cb = 0, cc = 0;
  ASSERT_EQ(cp->Advise(&a, &ca), S_OK);
  ASSERT_EQ(cp->Advise(&b, &cb), S_OK);
  EXPECT_EQ(ca, 1u);
  EXPECT_EQ(cb, 2u);
  EXPECT_EQ(cp->Unadvise(ca), S_OK);
  EXPECT_EQ(cp->Unadvise(ca), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(cp->Unadvise(0), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(cp->Advise(&c, &cc), S_OK);
  EXPECT_EQ(cc, 1u);  // the freed cookie is taken again
  EXPECT_EQ(a.refs, 1u);

  IEnumConnections* e = nullptr;
  ASSERT_EQ(cp->EnumConnections(&e), S_OK);
  CONNECTDATA cd[3];
  ULONG got = 0;
  // Three are asked for and two are connected, so Next gives S_FALSE with got = 2. The order
  // follows the cookies: c, which took over cookie 1, comes before b although it connected later.
  EXPECT_EQ(e->Next(3, cd, &got), S_FALSE);
  ASSERT_EQ(got, 2u);
  EXPECT_EQ(cd[0].dwCookie, 1u);
  EXPECT_EQ(cd[0].pUnk, static_cast<IUnknown*>(&c));
  EXPECT_EQ(cd[1].dwCookie, 2u);
  // Each CONNECTDATA carries a reference that the caller must release, or the counts would not
  // settle at 1 at the end.
  cd[0].pUnk->Release();
  cd[1].pUnk->Release();
  e->Release();

  VARIANT n = var(VT_I4);
  n.lVal = 3;
  VARIANT r;
  VariantInit(&r);
  ASSERT_EQ(call(comsrv::kFire, {n}, &r), S_OK);
  // The ticks arrive on another thread, so both sinks must have all three before their vectors are
  // read without the lock.
  b.waitFor(3);
  c.waitFor(3);
  ASSERT_EQ(call(comsrv::kThreadId, {}, &r), S_OK);
  EXPECT_EQ(b.ticks, (std::vector<LONG>{1, 2, 3}));
  EXPECT_EQ(c.ticks, (std::vector<LONG>{1, 2, 3}));
  for (long t : b.threads) {
    EXPECT_EQ(t, r.llVal);
    EXPECT_NE(t, comsrv::threadIdForTest());
  }
  EXPECT_TRUE(a.ticks.empty());
  EXPECT_EQ(cp->Unadvise(cb), S_OK);
  EXPECT_EQ(cp->Unadvise(cc), S_OK);
  cp->Release();
  cpc->Release();
  // Every reference the server took is given back.
  EXPECT_TRUE(b.settlesAt(1));
  EXPECT_TRUE(c.settlesAt(1));
}

TEST_F(Dispatch, SinksHeldAtReleaseAreGivenBack) {
  IConnectionPointContainer* cpc = nullptr;
  ASSERT_EQ(disp->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)), S_OK);
  IConnectionPoint* cp = nullptr;
  ASSERT_EQ(cpc->FindConnectionPoint(comsrv::DIID_AutoEvents, &cp), S_OK);
  Sink s;
  DWORD cookie;
  ASSERT_EQ(cp->Advise(&s, &cookie), S_OK);
  EXPECT_EQ(s.refs, 2u);
  cp->Release();
  cpc->Release();
  EXPECT_EQ(disp->Release(), 0u);
  // Keeps TearDown from releasing the object a second time.
  disp = nullptr;
  // The sink was never unadvised, so the object's destruction must have dropped the connection's
  // reference. No event was fired, so the count is read at once without settlesAt.
  EXPECT_EQ(s.refs, 1u);
}
