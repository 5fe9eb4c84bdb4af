// comsrv_lic: a licensed class (IClassFactory2) whose object, a counter, can be aggregated.
#include <cstdlib>
#include <cstring>

#include "comsrv.h"
#include "vorn/comtk.h"

using namespace win;
using vorn::com::entry;

namespace {

// Serves a counter class through a licensed class factory. DllGetClassObject gives the factory
// template Counter itself, whose static machineLicensed and licenseKey supply the licence answers,
// so these need no object. Each object keeps its own running total.
vorn::com::Module module;

class Counter : public comsrv::ICounter, public vorn::com::ObjectRoot {
 public:
  static constexpr bool kAggregatable = true;
  explicit Counter(vorn::com::Module* m) : ObjectRoot(m) {}
  // Counter writes no QueryInterface, AddRef or Release of its own; a further interface needs an
  // entry here as well as a base class.
  VORN_COM_INTERFACES(Counter, entry<comsrv::ICounter>(this, comsrv::IID_ICounter))
  HRESULT STDMETHODCALLTYPE Add(LONG n) override {
    total_ += n;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Get(LONG* n) override {
    if (!n) return E_POINTER;
    *n = total_;
    return S_OK;
  }
  static bool machineLicensed() {
    const char* v = std::getenv("COMSRV_LICENSED");
    // Only the exact text "1" counts: an unset variable, "" and "01" all give false.
    return v && std::strcmp(v, "1") == 0;
  }
  static const OLECHAR* licenseKey() { return comsrv::kLicenseKey; }

 private:
  // Starts at 0 for each object: Add(5), then Add(-2), makes Get return 3.
  LONG total_ = 0;
};

vorn::com::ClassRegistration registration() {
  vorn::com::ClassRegistration r;
  r.clsid = comsrv::CLSID_Lic;
  r.description = "Comsrv licensed counter";
  r.progid = "Comsrv.Lic.1";
  r.versionIndependentProgid = "Comsrv.Lic";
  r.threadingModel = "Apartment";
  return r;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid,
                                                                                   void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!(clsid == comsrv::CLSID_Lic)) return CLASS_E_CLASSNOTAVAILABLE;
  // The null belongs to the factory being created here, and riid is the interface wanted on that
  // factory, not on a Counter.
  return vorn::com::createInstance<vorn::com::LicensedClassFactory<Counter>>(nullptr, riid, ppv, &module);
}

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllCanUnloadNow() { return module.canUnloadNow(); }

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllRegisterServer() {
  return vorn::com::registerClass(registration(), vorn::com::modulePathOf(reinterpret_cast<void*>(&DllRegisterServer)));
}

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllUnregisterServer() {
  HRESULT hr = vorn::com::unregisterClass(registration());
  // Turns any success code, S_FALSE included, into S_OK.
  return FAILED(hr) ? hr : S_OK;
}

}  // extern "C"
