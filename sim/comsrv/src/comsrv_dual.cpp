// comsrv_dual: comsrv_auto's automation members on a typed dual interface, its IDispatch the
// toolkit's over a library that registration writes through ICreateTypeLib2.
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "comsrv.h"
#include "members.h"
#include "vorn/comtk.h"
#include "win/paths.h"
#include "win/typeinfo.h"

using namespace win;
using vorn::com::entry;

namespace {

vorn::com::Module module;
vorn::com::TypeInfoCache typeInfo(comsrv::LIBID_Comsrv, 1, 0);

class DualObject : public vorn::com::DualDispatch<comsrv::IAutoDual, &comsrv::IID_IAutoDual>,
                   public ISupportErrorInfo,
                   public vorn::com::ObjectRoot {
 public:
  static constexpr bool kAggregatable = false;
  explicit DualObject(vorn::com::Module* m) : ObjectRoot(m) {}

  HRESULT internalQueryInterface(REFIID riid, void** ppv) override {
    const vorn::com::QIEntry table[] = {
        entry<comsrv::IAutoDual>(this, IID_IDispatch),
        entry<comsrv::IAutoDual>(this, comsrv::IID_IAutoDual),
        entry<ISupportErrorInfo>(this, IID_ISupportErrorInfo),
        {nullptr, 0}};
    return vorn::com::tableQueryInterface(this, table, riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override { return outerQueryInterface(riid, ppv); }
  ULONG STDMETHODCALLTYPE AddRef() override { return outerAddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return outerRelease(); }

  HRESULT STDMETHODCALLTYPE get_Value(LONG* v) override {
    if (!v) return E_POINTER;
    *v = value_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Value(LONG v) override {
    value_ = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Echo(VARIANT v, VARIANT* r) override { return r ? VariantCopyInd(r, &v) : E_POINTER; }
  // Invoke hands over the argument itself, or the VARIANT a VT_BYREF|VT_VARIANT one points at.
  HRESULT STDMETHODCALLTYPE Twice(VARIANT* a) override {
    if (!a) return E_POINTER;
    return (a->vt & VT_BYREF) ? comsrv::twice(a) : comsrv::twiceVariant(a);
  }
  HRESULT STDMETHODCALLTYPE Fail() override {
    comsrv::setError(u"Fail was asked for", u"comsrv.hlp", 42);
    return static_cast<HRESULT>(0x8004A001);
  }
  HRESULT STDMETHODCALLTYPE FailPlain() override {
    comsrv::setError(u"No access");
    return E_ACCESSDENIED;
  }
  HRESULT STDMETHODCALLTYPE SumArray(SAFEARRAY* a, double* r) override {
    if (!a || !r) return E_POINTER;
    size_t count = 1;
    for (UINT d = 0; d < a->cDims; ++d) count *= a->rgsabound[d].cElements;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(a, &data))) return E_UNEXPECTED;
    double sum = 0;
    for (size_t i = 0; i < count; ++i) sum += static_cast<int32_t*>(data)[i];
    SafeArrayUnaccessData(a);
    *r = sum;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MakeArray(LONG n, SAFEARRAY** r) override {
    if (!r) return E_POINTER;
    *r = nullptr;
    if (n < 0 || n > 100000) return E_INVALIDARG;
    *r = comsrv::makeArray(n);
    return *r ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
    return riid == comsrv::IID_IAutoDual ? S_OK : S_FALSE;
  }

 private:
  vorn::com::TypeInfoCache& typeInfoCache() override { return typeInfo; }
  LONG value_ = 0;
};

// Writes the library (IAutoDual and the class) to file through ICreateTypeLib2.
HRESULT writeLibrary(const std::u16string& file) {
  ICreateTypeLib2* lib = nullptr;
  HRESULT hr = CreateTypeLib2(SYS_WIN32, file.c_str(), &lib);
  if (FAILED(hr)) return hr;
  ICreateTypeInfo* ci = nullptr;
  ITypeLib* stdole = nullptr;
  ITypeInfo* disp = nullptr;
  ITypeInfo* dualInfo = nullptr;
  ICreateTypeInfo* cls = nullptr;
  std::deque<TYPEDESC> tds;
  auto base = [&](VARTYPE vt, TYPEDESC* sub = nullptr) {
    tds.push_back({});
    tds.back().vt = vt;
    tds.back().lptdesc = sub;
    return &tds.back();
  };
  auto ptr = [&](TYPEDESC* to) { return base(VT_PTR, to); };
  struct P {
    const char16_t* name;
    TYPEDESC* type;
    USHORT flags;
  };
  UINT index = 0;
  auto add = [&](const char16_t* name, MEMBERID id, INVOKEKIND kind, std::vector<P> ps) -> HRESULT {
    std::vector<ELEMDESC> el(ps.size());
    std::vector<const char16_t*> names{name};
    for (size_t i = 0; i < ps.size(); ++i) {
      el[i].tdesc = *ps[i].type;
      el[i].paramdesc.wParamFlags = ps[i].flags;
      names.push_back(ps[i].name);
    }
    FUNCDESC fd{};
    fd.memid = id;
    fd.funckind = FUNC_PUREVIRTUAL;
    fd.invkind = kind;
    fd.callconv = CC_STDCALL;
    fd.cParams = static_cast<SHORT>(ps.size());
    fd.lprgelemdescParam = el.data();
    fd.elemdescFunc.tdesc.vt = VT_HRESULT;
    HRESULT r = ci->AddFuncDesc(index, &fd);
    if (FAILED(r)) return r;
    UINT count = kind == INVOKE_PROPERTYPUT ? 1 : static_cast<UINT>(names.size());
    r = ci->SetFuncAndParamNames(index, const_cast<LPOLESTR*>(names.data()), count);
    ++index;
    return r;
  };
  const USHORT in = PARAMFLAG_FIN, opt = PARAMFLAG_FIN | PARAMFLAG_FOPT, ret = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
  HREFTYPE ref = 0;
  do {
    lib->SetGuid(comsrv::LIBID_Comsrv);
    lib->SetVersion(1, 0);
    lib->SetName(const_cast<LPOLESTR>(u"ComsrvLib"));
    lib->SetDocString(const_cast<LPOLESTR>(u"Comsrv test components"));
    if (FAILED(hr = lib->CreateTypeInfo(const_cast<LPOLESTR>(u"IAutoDual"), TKIND_INTERFACE, &ci))) break;
    ci->SetGuid(comsrv::IID_IAutoDual);
    ci->SetTypeFlags(TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION);
    if (FAILED(hr = LoadTypeLib(u"stdole2.tlb", &stdole))) break;
    if (FAILED(hr = stdole->GetTypeInfoOfGuid(IID_IDispatch, &disp))) break;
    if (FAILED(hr = ci->AddRefTypeInfo(disp, &ref)) || FAILED(hr = ci->AddImplType(0, ref))) break;
    if (FAILED(hr = add(u"Value", comsrv::kValue, INVOKE_PROPERTYGET, {{u"v", ptr(base(VT_I4)), ret}}))) break;
    if (FAILED(hr = add(u"Value", comsrv::kValue, INVOKE_PROPERTYPUT, {{u"v", base(VT_I4), in}}))) break;
    if (FAILED(hr = add(u"Echo", comsrv::kEcho, INVOKE_FUNC,
                        {{u"v", base(VT_VARIANT), opt}, {u"r", ptr(base(VT_VARIANT)), ret}})))
      break;
    if (FAILED(hr = add(u"Twice", comsrv::kTwice, INVOKE_FUNC, {{u"a", ptr(base(VT_VARIANT)), in}}))) break;
    if (FAILED(hr = add(u"Fail", comsrv::kFail, INVOKE_FUNC, {}))) break;
    if (FAILED(hr = add(u"FailPlain", comsrv::kFailPlain, INVOKE_FUNC, {}))) break;
    if (FAILED(hr = add(u"SumArray", comsrv::kSumArray, INVOKE_FUNC,
                        {{u"a", base(VT_SAFEARRAY, base(VT_I4)), in}, {u"r", ptr(base(VT_R8)), ret}})))
      break;
    if (FAILED(hr = add(u"MakeArray", comsrv::kMakeArray, INVOKE_FUNC,
                        {{u"n", base(VT_I4), in}, {u"r", ptr(base(VT_SAFEARRAY, base(VT_BSTR))), ret}})))
      break;
    if (FAILED(hr = ci->LayOut())) break;
    if (FAILED(hr = ci->QueryInterface(IID_ITypeInfo, reinterpret_cast<void**>(&dualInfo)))) break;
    if (FAILED(hr = lib->CreateTypeInfo(const_cast<LPOLESTR>(u"Dual"), TKIND_COCLASS, &cls))) break;
    cls->SetGuid(comsrv::CLSID_Dual);
    if (FAILED(hr = cls->AddRefTypeInfo(dualInfo, &ref)) || FAILED(hr = cls->AddImplType(0, ref))) break;
    cls->SetImplTypeFlags(0, IMPLTYPEFLAG_FDEFAULT);
    hr = lib->SaveAllChanges();
  } while (false);
  if (cls) cls->Release();
  if (dualInfo) dualInfo->Release();
  if (disp) disp->Release();
  if (stdole) stdole->Release();
  if (ci) ci->Release();
  lib->Release();
  return hr;
}

std::u16string libraryPath() {
  char dir[4096];
  UINT n = GetWindowsDirectory(dir, sizeof dir);
  if (n == 0 || n >= sizeof dir) return {};
  std::string p = std::string(dir, n) + "comsrv_dual.tlb";
  return std::u16string(p.begin(), p.end());
}

vorn::com::ClassRegistration registration() {
  vorn::com::ClassRegistration r;
  r.clsid = comsrv::CLSID_Dual;
  r.description = "Comsrv dual automation test object";
  r.progid = "Comsrv.Dual.1";
  r.versionIndependentProgid = "Comsrv.Dual";
  r.threadingModel = "Both";
  r.typelib = &comsrv::LIBID_Comsrv;
  r.keys = {"Programmable"};
  return r;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid,
                                                                                   void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!(clsid == comsrv::CLSID_Dual)) return CLASS_E_CLASSNOTAVAILABLE;
  return vorn::com::createInstance<vorn::com::ClassFactory<DualObject>>(nullptr, riid, ppv, &module);
}

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllCanUnloadNow() { return module.canUnloadNow(); }

// The library is written to the Windows folder and registered there, then the class.
__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllRegisterServer() {
  std::u16string file = libraryPath();
  if (file.empty()) return E_FAIL;
  HRESULT hr = writeLibrary(file);
  if (FAILED(hr)) return hr;
  ITypeLib* lib = nullptr;
  hr = LoadTypeLib(file.c_str(), &lib);
  if (FAILED(hr)) return hr;
  hr = RegisterTypeLib(lib, file.c_str(), nullptr);
  lib->Release();
  if (FAILED(hr)) return hr;
  return vorn::com::registerClass(registration(),
                                  vorn::com::modulePathOf(reinterpret_cast<void*>(&DllRegisterServer)));
}

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllUnregisterServer() {
  UnRegisterTypeLib(comsrv::LIBID_Comsrv, 1, 0, 0, sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32);
  HRESULT hr = vorn::com::unregisterClass(registration());
  return FAILED(hr) ? hr : S_OK;
}

}  // extern "C"
