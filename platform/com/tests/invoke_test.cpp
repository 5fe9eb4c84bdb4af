// ITypeInfo::Invoke on an object whose dual interface a library describes: argument order,
// property put, defaults, coercion, by-reference outputs, errors with puArgErr and EXCEPINFO.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "vorn/comtk.h"
#include "win/typeinfo.h"

using namespace win;

namespace {

constexpr GUID kLib = {0x51D0A3E0, 0x7B21, 0x4C8E, {0x90, 0x11, 0x22, 0x33, 0x44, 0x55, 0x77, 0x01}};
constexpr GUID kICalc = {0x51D0A3E0, 0x7B21, 0x4C8E, {0x90, 0x11, 0x22, 0x33, 0x44, 0x55, 0x77, 0x02}};

// The dual interface as C++ declares it (its slots follow IDispatch's seven).
struct ICalc : IDispatch {
  // Declaration order fixes the vtable slots and must match the order in which SetUp adds the
  // functions: get_Value takes slot 7, right after IDispatch's 0 to 6, and Sum takes slot 14.
  virtual HRESULT STDMETHODCALLTYPE get_Value(LONG* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Value(LONG v) = 0;
  virtual HRESULT STDMETHODCALLTYPE Add(double a, LONG b, double* r) = 0;
  virtual HRESULT STDMETHODCALLTYPE Twice(LONG* n, BSTR* s, VARIANT* v) = 0;
  virtual HRESULT STDMETHODCALLTYPE Fail() = 0;
  virtual HRESULT STDMETHODCALLTYPE Echo(VARIANT v, VARIANT* r) = 0;
  virtual HRESULT STDMETHODCALLTYPE Mix(int16_t a, float b, CY c, DECIMAL d, VARIANT_BOOL e, BSTR f, BSTR* r) = 0;
  virtual HRESULT STDMETHODCALLTYPE Sum(SAFEARRAY* a, LONG* r) = 0;
};

constexpr CLSID kCalcClass = {0x51D0A3E0, 0x7B21, 0x4C8E, {0x90, 0x11, 0x22, 0x33, 0x44, 0x55, 0x77, 0x03}};

// The object: its IDispatch and IProvideClassInfo2 are the toolkit's, over the loaded library.
class Calc final : public vorn::com::DualDispatch<ICalc, &kICalc>,
                   public vorn::com::ProvideClassInfo<&kCalcClass, &kICalc> {
 public:
  explicit Calc(ITypeLib* lib) : cache_(lib) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    // Two bases lead to IUnknown. Answering IUnknown through ICalc every time keeps one identity
    // pointer for the object.
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == kICalc) {
      *ppv = static_cast<ICalc*>(this);
    } else if (riid == IID_IProvideClassInfo || riid == IID_IProvideClassInfo2) {
      *ppv = static_cast<IProvideClassInfo2*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // Only counts and does not delete at zero; the fixture owns the object and deletes it in
  // TearDown.
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }
  HRESULT STDMETHODCALLTYPE get_Value(LONG* v) override {
    *v = value_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Value(LONG v) override {
    value_ = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Add(double a, LONG b, double* r) override {
    *r = a + b;
    return S_OK;
  }
  // Takes three in/out parameters. The method owns what it finds behind the pointers, so it must
  // free the old string and variant before or after storing the new ones.
  HRESULT STDMETHODCALLTYPE Twice(LONG* n, BSTR* s, VARIANT* v) override {
    *n *= 2;
    std::u16string t = std::u16string(*s ? *s : u"") + u"!";
    SysFreeString(*s);
    *s = SysAllocString(t.c_str());
    // The bitwise copy takes over the old contents, and VariantInit then empties *v without
    // freeing them. The conversion can so read from old while writing to v: the number 12 becomes
    // the string "12".
    VARIANT old = *v;
    VariantInit(v);
    VariantChangeType(v, &old, 0, VT_BSTR);
    VariantClear(&old);
    return S_OK;
  }
  // Leaves an error object on the thread and returns a failure code. Invoke is expected to collect
  // the object and turn it into EXCEPINFO, as FailureFillsExcepInfoFromErrorObject checks.
  HRESULT STDMETHODCALLTYPE Fail() override {
    ICreateErrorInfo* c = nullptr;
    CreateErrorInfo(&c);
    c->SetSource(const_cast<LPOLESTR>(u"Calc"));
    c->SetDescription(const_cast<LPOLESTR>(u"no way"));
    c->SetHelpContext(7);
    IErrorInfo* e = nullptr;
    c->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&e));
    SetErrorInfo(0, e);
    // Both local references are given up here; the thread's error slot keeps the object alive with
    // its own.
    e->Release();
    c->Release();
    return static_cast<HRESULT>(0x8004A001);
  }
  HRESULT STDMETHODCALLTYPE Echo(VARIANT v, VARIANT* r) override { return VariantCopy(r, &v); }
  HRESULT STDMETHODCALLTYPE Mix(int16_t a, float b, CY c, DECIMAL d, VARIANT_BOOL e, BSTR f, BSTR* r) override {
    char buf[200];
    // Prints one field per parameter, so an argument passed in the wrong width or place shows up
    // in the text. VARIANT_TRUE prints as -1.
    std::snprintf(buf, sizeof buf, "%d %.2f %lld %u.%u.%u %d %d", a, static_cast<double>(b),
                  static_cast<long long>(c.int64), d.scale, d.sign, d.u.s.Lo32, e, static_cast<int>(SysStringLen(f)));
    std::string s(buf);
    *r = SysAllocString(std::u16string(s.begin(), s.end()).c_str());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Sum(SAFEARRAY* a, LONG* r) override {
    LONG* data = nullptr;
    SafeArrayAccessData(a, reinterpret_cast<void**>(&data));
    *r = 0;
    // Assumes one dimension of LONGs. The data pointer addresses the first element whatever the
    // lower bound, so the index runs from 0.
    for (ULONG i = 0; i < a->rgsabound[0].cElements; ++i) *r += data[i];
    SafeArrayUnaccessData(a);
    return S_OK;
  }
  // Public so that tests can see whether a put reached the object; the tests count on the starting
  // value 5.
  LONG value_ = 5;

 private:
  // The interface's and the class's type information come from the same library, so one cache
  // object serves both.
  vorn::com::TypeInfoCache& typeInfoCache() override { return cache_; }
  vorn::com::TypeInfoCache& classInfoCache() override { return cache_; }
  vorn::com::TypeInfoCache cache_;
  ULONG refs_ = 1;
};

// Builds ICalc's library through ICreateTypeLib2 and loads it.
class InvokeTest : public ::testing::Test {
 protected:
  // Describes ICalc and its coclass, saves the library to a temporary directory and loads it
  // again, so the tests run on type information read from the file. The Calc object is then
  // created over the loaded library.
  void SetUp() override {
    char tmpl[] = "/tmp/invoke-test-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the template is a writable array
    // and is read back afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string file = dir_ + "/calc.tlb";
    std::u16string file16(file.begin(), file.end());
    ICreateTypeLib2* lib = nullptr;
    ASSERT_EQ(CreateTypeLib2(SYS_WIN32, file16.c_str(), &lib), S_OK);
    lib->SetGuid(kLib);
    lib->SetVersion(1, 0);
    ICreateTypeInfo* ci = nullptr;
    ASSERT_EQ(lib->CreateTypeInfo(const_cast<LPOLESTR>(u"ICalc"), TKIND_INTERFACE, &ci), S_OK);
    ci->SetGuid(kICalc);
    ci->SetTypeFlags(TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION);
    ITypeLib* stdole = nullptr;
    ASSERT_EQ(LoadTypeLib(u"stdole2.tlb", &stdole), S_OK);
    ITypeInfo* disp = nullptr;
    // The base interface comes from stdole2.tlb. Naming IDispatch as the implemented type places
    // ICalc's own functions behind the inherited slots.
    stdole->GetTypeInfoOfGuid(IID_IDispatch, &disp);
    HREFTYPE ref = 0;
    ASSERT_EQ(ci->AddRefTypeInfo(disp, &ref), S_OK);
    ci->AddImplType(0, ref);
    disp->Release();
    stdole->Release();

    // The descriptions point at one another. A deque keeps its elements in place on push_back, so
    // pointers handed out earlier stay valid; a vector could move them.
    std::deque<TYPEDESC> tds;
    auto base = [&](VARTYPE vt) {
      tds.push_back({});
      tds.back().vt = vt;
      return &tds.back();
    };
    auto ptr = [&](TYPEDESC* to) {
      TYPEDESC* p = base(VT_PTR);
      p->lptdesc = to;
      return p;
    };
    struct P {
      const char16_t* name;
      TYPEDESC* type;
      USHORT flags;
      LONG def;
    };
    UINT index = 0;
    // Adds one function and its names at the current index. The vectors are sized up front because
    // the FUNCDESC and the ELEMDESCs hold pointers into them until AddFuncDesc returns.
    auto add = [&](const char16_t* name, MEMBERID id, INVOKEKIND kind, std::vector<P> ps) {
      std::vector<ELEMDESC> el(ps.size());
      std::vector<PARAMDESCEX> defs(ps.size());
      std::vector<const char16_t*> names{name};
      for (size_t i = 0; i < ps.size(); ++i) {
        el[i].tdesc = *ps[i].type;
        el[i].paramdesc.wParamFlags = ps[i].flags;
        // A default value travels through a PARAMDESCEX, and the flag tells the reader that the
        // pointer is set. The defaults used here are VT_I4.
        if (ps[i].flags & PARAMFLAG_FHASDEFAULT) {
          defs[i].cBytes = sizeof(PARAMDESCEX);
          defs[i].varDefaultValue.vt = VT_I4;
          defs[i].varDefaultValue.lVal = ps[i].def;
          el[i].paramdesc.pparamdescex = &defs[i];
        }
        names.push_back(ps[i].name);
      }
      FUNCDESC fd{};
      fd.memid = id;
      // Marks the member as a vtable function, so that Invoke calls it through its slot in the
      // object.
      fd.funckind = FUNC_PUREVIRTUAL;
      fd.invkind = kind;
      fd.callconv = CC_STDCALL;
      fd.cParams = static_cast<SHORT>(ps.size());
      fd.lprgelemdescParam = el.data();
      fd.elemdescFunc.tdesc.vt = VT_HRESULT;
      ASSERT_EQ(ci->AddFuncDesc(index, &fd), S_OK);
      // The value parameter of a property put takes no name, so only the function's name is passed
      // for it, although names also holds "v".
      UINT count = kind == INVOKE_PROPERTYPUT ? 1 : static_cast<UINT>(names.size());
      ASSERT_EQ(ci->SetFuncAndParamNames(index, const_cast<LPOLESTR*>(names.data()), count), S_OK);
      ++index;
    };
    const USHORT in = PARAMFLAG_FIN, out = PARAMFLAG_FOUT, io = PARAMFLAG_FIN | PARAMFLAG_FOUT,
                 ret = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
    // The getter and the setter share member id 0 and the name Value; the invoke kind tells them
    // apart.
    add(u"Value", 0, INVOKE_PROPERTYGET, {{u"v", ptr(base(VT_I4)), ret, 0}});
    add(u"Value", 0, INVOKE_PROPERTYPUT, {{u"v", base(VT_I4), in, 0}});
    // Parameter b is optional with default 10, so Add can be called with a alone: 1.5 gives 11.5.
    add(u"Add", 1, INVOKE_FUNC,
        {{u"a", base(VT_R8), in, 0},
         {u"b", base(VT_I4), static_cast<USHORT>(in | PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT), 10},
         {u"r", ptr(base(VT_R8)), ret, 0}});
    add(u"Twice", 2, INVOKE_FUNC,
        {{u"n", ptr(base(VT_I4)), io, 0}, {u"s", ptr(base(VT_BSTR)), io, 0}, {u"v", ptr(base(VT_VARIANT)), io, 0}});
    add(u"Fail", 3, INVOKE_FUNC, {});
    add(u"Echo", 4, INVOKE_FUNC, {{u"v", base(VT_VARIANT), in, 0}, {u"r", ptr(base(VT_VARIANT)), ret, 0}});
    add(u"Mix", 5, INVOKE_FUNC,
        {{u"a", base(VT_I2), in, 0}, {u"b", base(VT_R4), in, 0}, {u"c", base(VT_CY), in, 0},
         {u"d", base(VT_DECIMAL), in, 0}, {u"e", base(VT_BOOL), in, 0}, {u"f", base(VT_BSTR), in, 0},
         {u"r", ptr(base(VT_BSTR)), ret, 0}});
    // A SAFEARRAY description names its element type through lptdesc, here VT_I4.
    TYPEDESC* sa = base(VT_SAFEARRAY);
    sa->lptdesc = base(VT_I4);
    add(u"Sum", 6, INVOKE_FUNC, {{u"a", sa, in, 0}, {u"r", ptr(base(VT_I4)), ret, 0}});
    (void)out;
    ITypeInfo* calcInfo = nullptr;
    // The coclass refers to ICalc through an ITypeInfo, which is obtained by querying the
    // interface still under construction.
    ASSERT_EQ(ci->QueryInterface(IID_ITypeInfo, reinterpret_cast<void**>(&calcInfo)), S_OK);
    ICreateTypeInfo* cls = nullptr;
    ASSERT_EQ(lib->CreateTypeInfo(const_cast<LPOLESTR>(u"Calc"), TKIND_COCLASS, &cls), S_OK);
    cls->SetGuid(kCalcClass);
    ASSERT_EQ(cls->AddRefTypeInfo(calcInfo, &ref), S_OK);
    ASSERT_EQ(cls->AddImplType(0, ref), S_OK);
    cls->SetImplTypeFlags(0, IMPLTYPEFLAG_FDEFAULT);
    cls->Release();
    calcInfo->Release();
    ASSERT_EQ(lib->SaveAllChanges(), S_OK);
    ci->Release();
    lib->Release();
    ITypeLib* loaded = nullptr;
    ASSERT_EQ(LoadTypeLib(file16.c_str(), &loaded), S_OK);
    ASSERT_EQ(loaded->GetTypeInfoOfGuid(kICalc, &ti_), S_OK);
    calc_ = new Calc(loaded);
    loaded->Release();
    // A tree built without libffi (i386 without libffi-dev:i386) has no Invoke.
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // Probes with a read of Value, which changes nothing in the object. A skip in SetUp keeps the
    // test body from running, but TearDown still cleans up.
    if (ti_->Invoke(static_cast<ICalc*>(calc_), 0, DISPATCH_PROPERTYGET, &none, nullptr, nullptr, nullptr) == E_NOTIMPL)
      GTEST_SKIP() << "ITypeInfo::Invoke is not built (no libffi for this ABI)";
  }
  // Also runs after a failed or skipped SetUp, so pointers may be null. The error_code overload
  // keeps remove_all from throwing.
  void TearDown() override {
    delete calc_;
    if (ti_) ti_->Release();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Calls through the object's IDispatch; args in call order (reversed here as Invoke wants).
  HRESULT call(DISPID id, WORD flags, std::vector<VARIANT> args, VARIANT* result, UINT* argErr = nullptr,
               EXCEPINFO* ex = nullptr, std::vector<DISPID> named = {}) {
    // Call order {1.5, 2} becomes rgvarg[0] = 2 and rgvarg[1] = 1.5, and argErr counts in that
    // reversed order. A named value therefore goes last in args to land at rgvarg[0]. The caller
    // still clears what it passed.
    std::vector<VARIANT> rev(args.rbegin(), args.rend());
    // Named arguments come first in rgvarg, in the order of their DISPIDs.
    DISPPARAMS p{rev.data(), named.empty() ? nullptr : named.data(), static_cast<UINT>(rev.size()),
                 static_cast<UINT>(named.size())};
    return calc_->Invoke(id, GUID_NULL, 0, flags, &p, result, ex, argErr);
  }
  static VARIANT i4(LONG v) {
    VARIANT x;
    x.vt = VT_I4;
    x.lVal = v;
    return x;
  }
  static VARIANT r8(double v) {
    VARIANT x;
    x.vt = VT_R8;
    x.dblVal = v;
    return x;
  }
  // The string is allocated here; the test must clear the variant or free the string.
  static VARIANT str(const char16_t* s) {
    VARIANT x;
    x.vt = VT_BSTR;
    x.bstrVal = SysAllocString(s);
    return x;
  }
  std::string dir_;
  ITypeInfo* ti_ = nullptr;
  Calc* calc_ = nullptr;
};

TEST_F(InvokeTest, PropertiesAndDefaults) {
  VARIANT r;
  VariantInit(&r);
  ASSERT_EQ(call(0, DISPATCH_PROPERTYGET, {}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_I4);
  EXPECT_EQ(r.lVal, 5);
  // A put names its new value with DISPID_PROPERTYPUT, so the one argument is a named one.
  EXPECT_EQ(call(0, DISPATCH_PROPERTYPUT, {i4(42)}, nullptr, nullptr, nullptr, {DISPID_PROPERTYPUT}), S_OK);
  EXPECT_EQ(calc_->value_, 42);
  // A put given a positional argument beside its named value: one argument too many for Value.
  EXPECT_EQ(call(0, DISPATCH_PROPERTYPUT, {i4(1), i4(43)}, nullptr, nullptr, nullptr, {DISPID_PROPERTYPUT}),
            DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(calc_->value_, 42);

  struct Case {
    std::vector<VARIANT> args;
    std::vector<DISPID> named;
    HRESULT hr;
    double sum;
    UINT argErr;
  };
  // VT_ERROR with this code is how Automation marks an argument left out on purpose; the default
  // applies as if it were absent.
  VARIANT missing;
  missing.vt = VT_ERROR;
  missing.scode = DISP_E_PARAMNOTFOUND;
  std::vector<Case> cases = {
      {{r8(1.5)}, {}, S_OK, 11.5, 99},                    // default 10
      {{r8(1.5), i4(2)}, {}, S_OK, 3.5, 99},              // given
      {{r8(1.5), missing}, {}, S_OK, 11.5, 99},           // marked missing
      {{str(u"2.5"), str(u"3")}, {}, S_OK, 5.5, 99},      // coerced from text
      {{str(u"abc"), i4(1)}, {}, DISP_E_TYPEMISMATCH, 0, 1},  // rgvarg[1] is the first argument
      {{r8(1), i4(2), i4(3)}, {}, DISP_E_BADPARAMCOUNT, 0, 99},
      {{}, {}, DISP_E_BADPARAMCOUNT, 0, 99},
      {{i4(7), r8(1)}, {1}, S_OK, 8, 99},                 // b named (rgvarg[0]), a positional
      {{i4(7), r8(1)}, {5}, DISP_E_PARAMNOTFOUND, 0, 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto& c = cases[i];
    VariantInit(&r);
    // 99 is no valid index here. It must survive a wrong argument count, which blames no single
    // argument, and change only when one argument is at fault.
    UINT err = 99;
    EXPECT_EQ(call(1, DISPATCH_METHOD, c.args, &r, &err, nullptr, c.named), c.hr) << i;
    EXPECT_EQ(err, c.argErr) << i;
    if (c.hr == S_OK) {
      EXPECT_EQ(r.vt, VT_R8) << i;
      EXPECT_DOUBLE_EQ(r.dblVal, c.sum) << i;
    }
    for (auto& a : c.args) VariantClear(&a);
  }
  EXPECT_EQ(call(77, DISPATCH_METHOD, {}, &r), DISP_E_MEMBERNOTFOUND);
  // Member 1 exists, but only as a method; the lookup has to match the invoke kind as well as the
  // id.
  EXPECT_EQ(call(1, DISPATCH_PROPERTYPUT, {i4(1)}, &r), DISP_E_MEMBERNOTFOUND);
}

TEST_F(InvokeTest, ByReferenceWrittenBackOrRefused) {
  LONG n = 21;
  BSTR s = SysAllocString(u"hi");
  VARIANT v = i4(12);
  VARIANT args[3];
  // The variants hold addresses of the test's own variables, so results appear in n, s and v
  // without a result slot.
  args[0].vt = VT_BYREF | VT_I4;
  args[0].plVal = &n;
  args[1].vt = VT_BYREF | VT_BSTR;
  args[1].pbstrVal = &s;
  args[2].vt = VT_BYREF | VT_VARIANT;
  args[2].pvarVal = &v;
  ASSERT_EQ(call(2, DISPATCH_METHOD, {args[0], args[1], args[2]}, nullptr), S_OK);
  EXPECT_EQ(n, 42);
  EXPECT_EQ(std::u16string(s), u"hi!");
  ASSERT_EQ(v.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(v.bstrVal), u"12");

  // A by-reference argument of another type is refused and left alone.
  int16_t small = 3;
  VARIANT wrong;
  wrong.vt = VT_BYREF | VT_I2;
  wrong.piVal = &small;
  UINT err = 99;
  // The offending argument is the first of three, which is rgvarg[2] after the reversal.
  EXPECT_EQ(call(2, DISPATCH_METHOD, {wrong, args[1], args[2]}, nullptr, &err), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(err, 2u);
  EXPECT_EQ(small, 3);
  EXPECT_EQ(std::u16string(s), u"hi!");
  // A plain value offers nowhere to write the result back, so it is not accepted for an in/out
  // pointer.
  VARIANT byValue = i4(1);
  EXPECT_EQ(call(2, DISPATCH_METHOD, {byValue, args[1], args[2]}, nullptr, &err), DISP_E_TYPEMISMATCH);
  SysFreeString(s);
  VariantClear(&v);
}

TEST_F(InvokeTest, ValuesOfEveryWidth) {
  VARIANT r;
  VariantInit(&r);
  // The integer -3 has to be narrowed to int16_t and the double 2.25 to float before the call.
  VARIANT a = i4(-3), b = r8(2.25), c, d, e, f = str(u"four");
  c.vt = VT_CY;
  c.cyVal.int64 = 123456;
  VariantInit(&d);
  d.vt = VT_DECIMAL;
  // The DECIMAL overlays the whole VARIANT and its first word is vt. Setting the fields one by one
  // leaves vt intact, where assigning a whole DECIMAL would overwrite it.
  DECIMAL& dec = V_DECIMAL(&d);
  dec.scale = 2;
  dec.sign = 0;
  dec.Hi32 = 0;
  dec.u.s.Lo32 = 777;
  dec.u.s.Mid32 = 0;
  e.vt = VT_BOOL;
  e.boolVal = VARIANT_TRUE;
  ASSERT_EQ(call(5, DISPATCH_METHOD, {a, b, c, d, e, f}, &r), S_OK);
  ASSERT_EQ(r.vt, VT_BSTR);
  // The decimal prints as scale, sign and low word, so 7.77 reads 2.0.777; the final 4 is the
  // length of "four".
  EXPECT_EQ(std::u16string(r.bstrVal), u"-3 2.25 123456 2.0.777 -1 4");
  VariantClear(&r);
  VariantClear(&f);

  VARIANT echo = str(u"back");
  ASSERT_EQ(call(4, DISPATCH_METHOD, {echo}, &r), S_OK);
  ASSERT_EQ(r.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(r.bstrVal), u"back");
  VariantClear(&r);
  VariantClear(&echo);

  SAFEARRAY* sa = SafeArrayCreateVector(VT_I4, 0, 4);
  for (LONG i = 0; i < 4; ++i) {
    LONG v = i + 1;
    SafeArrayPutElement(sa, &i, &v);
  }
  VARIANT arr;
  arr.vt = VT_ARRAY | VT_I4;
  arr.parray = sa;
  ASSERT_EQ(call(6, DISPATCH_METHOD, {arr}, &r), S_OK);
  // The elements are 1, 2, 3 and 4, which add up to 10.
  EXPECT_EQ(r.lVal, 10);
  UINT err = 99;
  EXPECT_EQ(call(6, DISPATCH_METHOD, {i4(1)}, &r, &err), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(err, 0u);
  // The variant arr only borrowed the array, so it is not cleared and the array is destroyed once.
  SafeArrayDestroy(sa);
}

TEST_F(InvokeTest, ToolkitDispatchAndClassInfo) {
  // The same call straight through the type information as through the object's IDispatch.
  VARIANT r;
  VariantInit(&r);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  // Slots are called on the pointer as given, so it must be the object's ICalc pointer and not
  // another base.
  ASSERT_EQ(ti_->Invoke(static_cast<ICalc*>(calc_), 0, DISPATCH_PROPERTYGET, &none, &r, nullptr, nullptr), S_OK);
  EXPECT_EQ(r.lVal, 5);
  // The riid argument of IDispatch::Invoke is reserved and must be GUID_NULL; any interface id is
  // refused.
  EXPECT_EQ(calc_->Invoke(0, kICalc, 0, DISPATCH_PROPERTYGET, &none, &r, nullptr, nullptr), DISP_E_UNKNOWNINTERFACE);
  LPOLESTR names[] = {const_cast<LPOLESTR>(u"twice"), const_cast<LPOLESTR>(u"S")};
  DISPID ids[2];
  // The first name is the member and the rest are its parameters, matched without regard to case.
  // Twice has id 2, and s is its second parameter, at position 1.
  ASSERT_EQ(calc_->GetIDsOfNames(GUID_NULL, names, 2, 0, ids), S_OK);
  EXPECT_EQ(ids[0], 2);
  EXPECT_EQ(ids[1], 1);
  LPOLESTR unknown[] = {const_cast<LPOLESTR>(u"Nope")};
  EXPECT_EQ(calc_->GetIDsOfNames(GUID_NULL, unknown, 1, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], DISPID_UNKNOWN);

  IProvideClassInfo2* pci = nullptr;
  ASSERT_EQ(calc_->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void**>(&pci)), S_OK);
  ITypeInfo* ci = nullptr;
  ASSERT_EQ(pci->GetClassInfo(&ci), S_OK);
  TYPEATTR* ta = nullptr;
  ASSERT_EQ(ci->GetTypeAttr(&ta), S_OK);
  EXPECT_EQ(ta->typekind, TKIND_COCLASS);
  EXPECT_TRUE(ta->guid == kCalcClass);
  ci->ReleaseTypeAttr(ta);
  ci->Release();
  GUID g;
  // The answer is the second template argument of ProvideClassInfo; 7 below is no kind it knows.
  ASSERT_EQ(pci->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &g), S_OK);
  EXPECT_TRUE(g == kICalc);
  EXPECT_EQ(pci->GetGUID(7, &g), E_INVALIDARG);
  pci->Release();
}

TEST_F(InvokeTest, FailureFillsExcepInfoFromErrorObject) {
  EXCEPINFO ex{};
  VARIANT r;
  VariantInit(&r);
  // The method's own code moves into ex.scode, while Invoke itself returns DISP_E_EXCEPTION.
  ASSERT_EQ(call(3, DISPATCH_METHOD, {}, &r, nullptr, &ex), DISP_E_EXCEPTION);
  EXPECT_EQ(ex.scode, static_cast<SCODE>(0x8004A001));
  EXPECT_EQ(std::u16string(ex.bstrSource), u"Calc");
  EXPECT_EQ(std::u16string(ex.bstrDescription), u"no way");
  EXPECT_EQ(ex.dwHelpContext, 7u);
  // The strings in EXCEPINFO belong to the caller. Freeing bstrHelpFile is fine although Fail sets
  // none, since SysFreeString accepts null.
  SysFreeString(ex.bstrSource);
  SysFreeString(ex.bstrDescription);
  SysFreeString(ex.bstrHelpFile);
}

}  // namespace
