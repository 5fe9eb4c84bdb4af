// comsrv_dual: comsrv_auto's automation members on the typed dual interface of comsrv_lib.idl, its
// IDispatch the toolkit's over the library the module carries.
#include <cstring>
#include <string>

#include "comsrv.h"
#include "members.h"
#include "vorn/comtk.h"
#include "win/typeinfo.h"

using namespace win;
using vorn::com::entry;

namespace {

// Serves one automation class from an in-process COM module. DllGetClassObject returns a factory
// for DualObject, and the module object passed along there is the one DllCanUnloadNow asks. A call
// reaches the same method bodies either straight through the vtable or by IDispatch, which
// DualDispatch provides with the type information that typeInfoCache() returns. Registration loads
// the type library out of the module's own file.
vorn::com::Module module;
// Shared by every DualObject; the version 1.0 here has to agree with the one DllUnregisterServer
// passes to UnRegisterTypeLib.
vorn::com::TypeInfoCache typeInfo(comsrv::LIBID_Comsrv, 1, 0);

class DualObject : public vorn::com::DualDispatch<comsrv::IAutoDual, &comsrv::IID_IAutoDual>,
                   public ISupportErrorInfo,
                   public vorn::com::ObjectRoot {
 public:
  static constexpr bool kAggregatable = false;
  explicit DualObject(vorn::com::Module* m) : ObjectRoot(m) {}

  HRESULT internalQueryInterface(REFIID riid, void** ppv) override {
    // The first two rows give the same base, since a dual interface is itself an IDispatch. The
    // null row ends the table, so new rows go above it.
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
  // VariantCopyInd follows a by-reference argument to its value and clears the destination first,
  // so r must already be an initialised VARIANT.
  HRESULT STDMETHODCALLTYPE Echo(VARIANT v, VARIANT* r) override { return r ? VariantCopyInd(r, &v) : E_POINTER; }
  // Invoke hands over the argument itself, or the VARIANT a VT_BYREF|VT_VARIANT one points at.
  HRESULT STDMETHODCALLTYPE Twice(VARIANT* a) override {
    if (!a) return E_POINTER;
    // The flag picks the helper: VT_BYREF|VT_I4 (0x4003) goes to twice, plain VT_I4 (3) to
    // twiceVariant.
    return (a->vt & VT_BYREF) ? comsrv::twice(a) : comsrv::twiceVariant(a);
  }
  HRESULT STDMETHODCALLTYPE Fail() override {
    comsrv::setError(u"Fail was asked for", u"comsrv.hlp", 42);
    // The cast is needed because the constant does not fit a signed 32-bit HRESULT as written; its
    // high bit makes FAILED true.
    return static_cast<HRESULT>(0x8004A001);
  }
  HRESULT STDMETHODCALLTYPE FailPlain() override {
    comsrv::setError(u"No access");
    return E_ACCESSDENIED;
  }
  HRESULT STDMETHODCALLTYPE SumArray(SAFEARRAY* a, double* r) override {
    if (!a || !r) return E_POINTER;
    // The element count is the product of all dimensions: bounds of 2 and 3 give 6, and an empty
    // dimension gives 0.
    size_t count = 1;
    for (UINT d = 0; d < a->cDims; ++d) count *= a->rgsabound[d].cElements;
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(a, &data))) return E_UNEXPECTED;
    // A double total holds what an int32 could not: two elements of 2147483647 add up to
    // 4294967294.
    double sum = 0;
    for (size_t i = 0; i < count; ++i) sum += static_cast<int32_t*>(data)[i];
    SafeArrayUnaccessData(a);
    *r = sum;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MakeArray(LONG n, SAFEARRAY** r) override {
    if (!r) return E_POINTER;
    *r = nullptr;
    // 0 and 100000 are both accepted; 100001 is refused, with the out pointer already null.
    if (n < 0 || n > 100000) return E_INVALIDARG;
    *r = comsrv::makeArray(n);
    return *r ? S_OK : E_OUTOFMEMORY;
  }

  // r: the zeroed record Invoke made; name: Invoke's own, copied.
  HRESULT STDMETHODCALLTYPE MakeSample(BSTR name, comsrv::Sample* r) override {
    if (!r) return E_POINTER;
    // Copying by length keeps embedded nulls, and SysStringLen gives 0 for a null name. The copy
    // goes to fillSample and is not freed here.
    BSTR copy = SysAllocStringLen(name, SysStringLen(name));
    if (!copy && name) return E_OUTOFMEMORY;
    comsrv::fillSample(r, copy, static_cast<comsrv::IAutoDual*>(this));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SampleText(comsrv::Sample s, BSTR* r) override {
    if (!r) return E_POINTER;
    *r = comsrv::sampleText(s);
    return *r ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE TwiceSample(comsrv::Sample* s) override { return s ? comsrv::twiceSample(s) : E_POINTER; }

  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
    // S_FALSE is a success code, so callers must compare with S_OK and not use SUCCEEDED.
    return riid == comsrv::IID_IAutoDual ? S_OK : S_FALSE;
  }

 private:
  vorn::com::TypeInfoCache& typeInfoCache() override { return typeInfo; }
  LONG value_ = 0;
};

// Registering and unregistering both build from this one description, so they name the same class
// and progids.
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

// The library this module carries is registered with the module as its file, then the class.
__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllRegisterServer() {
  std::string self = vorn::com::modulePathOf(reinterpret_cast<void*>(&DllRegisterServer));
  if (self.empty()) return E_FAIL;
  std::u16string file(self.begin(), self.end());
  ITypeLib* lib = nullptr;
  HRESULT hr = LoadTypeLib(file.c_str(), &lib);
  if (FAILED(hr)) return hr;
  hr = RegisterTypeLib(lib, file.c_str(), nullptr);
  // Released before hr is tested, so that the failure path drops the library too.
  lib->Release();
  if (FAILED(hr)) return hr;
  return vorn::com::registerClass(registration(), self);
}

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllUnregisterServer() {
  // The result is ignored so that the class is still unregistered when the library was not
  // registered. The system kind follows pointer size: 8 bytes selects SYS_WIN64.
  UnRegisterTypeLib(comsrv::LIBID_Comsrv, 1, 0, 0, sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32);
  HRESULT hr = vorn::com::unregisterClass(registration());
  return FAILED(hr) ? hr : S_OK;
}

}  // extern "C"
