// libQbridgeAx's exports: AxCreator's class object, the unload check, and the registration of
// the class, its category and the type library the module carries.
#include <string>

#include "qbridgeax/axcreator.h"
#include "win/oleauto.h"
#include "win/typeinfo.h"

using namespace win;

namespace {

constexpr const char* kFriendlyName = "ActiveX|OLE helper for com.vantel.axjni package";

// The module, its library and its category share one GUID.
const GUID& categoryId() { return qbridgeax::LIBID_QbridgeAx; }

// DllRegisterServer and DllUnregisterServer both build their description here, so removal is given
// the same class id, ProgIDs and keys as registration was. After a ProgID is changed here,
// unregistration no longer names the keys written under the old one.
vorn::com::ClassRegistration registration() {
  vorn::com::ClassRegistration r;
  r.clsid = qbridgeax::CLSID_AxCreator;
  r.description = kFriendlyName;
  r.progid = "QbridgeAx.AxCreator.1";
  r.versionIndependentProgid = "QbridgeAx.AxCreator";
  r.threadingModel = "both";
  r.typelib = &qbridgeax::LIBID_QbridgeAx;
  r.appId = true;
  r.keys = {"Programmable"};
  r.implemented = {categoryId()};
  return r;
}

// Defines the category through the category manager; its result does not count.
void defineCategory() {
  ICatRegister* cats = nullptr;
  if (FAILED(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ICatRegister,
                              reinterpret_cast<void**>(&cats))) ||
      !cats)
    return;
  CATEGORYINFO info{};
  info.catid = categoryId();
  info.lcid = 1033;
  const std::string text = "Corvale (https://www.vantel.com) components";
  // The structure starts zeroed and the loop stops one element short of the array's end, so the
  // description stays terminated however long the text is. The plain cast to OLECHAR suits ASCII
  // text only.
  for (size_t i = 0; i < text.size() && i + 1 < sizeof info.szDescription / sizeof info.szDescription[0]; ++i)
    info.szDescription[i] = static_cast<OLECHAR>(text[i]);
  cats->RegisterCategories(1, &info);
  cats->Release();
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid,
                                                                                   void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // AxCreator is the one class served; for another class id *ppv stays null. riid names the
  // interface wanted on the class factory, not on AxCreator itself.
  if (!(clsid == qbridgeax::CLSID_AxCreator)) return CLASS_E_CLASSNOTAVAILABLE;
  return vorn::com::createInstance<vorn::com::ClassFactory<qbridgeax::AxCreator>>(nullptr, riid, ppv,
                                                                                   &qbridgeax::axModule());
}

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllCanUnloadNow() {
  return qbridgeax::axModule().canUnloadNow();
}

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllRegisterServer() {
  // The lookup goes by the address of this function, which lies in this library and not in the
  // program that loaded it.
  std::string self = vorn::com::modulePathOf(reinterpret_cast<void*>(&DllRegisterServer));
  if (self.empty()) return E_FAIL;
  defineCategory();
  HRESULT hr = vorn::com::registerClass(registration(), self);
  if (FAILED(hr)) return hr;
  std::u16string file(self.begin(), self.end());
  ITypeLib* lib = nullptr;
  hr = LoadTypeLib(file.c_str(), &lib);
  if (FAILED(hr)) return hr;
  hr = RegisterTypeLib(lib, file.c_str(), nullptr);
  lib->Release();
  return hr;
}

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllUnregisterServer() {
  defineCategory();
  HRESULT hr = vorn::com::unregisterClass(registration());
  if (FAILED(hr)) return hr;
  // The system kind follows the pointer size: 8 bytes selects SYS_WIN64, 4 bytes SYS_WIN32.
  hr = UnRegisterTypeLib(qbridgeax::LIBID_QbridgeAx, 2, 0, 0x409, sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32);
  // Success codes other than S_OK are folded into S_OK for the caller.
  return FAILED(hr) ? hr : S_OK;
}

}  // extern "C"
