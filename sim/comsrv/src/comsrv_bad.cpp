// comsrv_bad: a module without DllGetClassObject whose registration fails.
#include "comsrv.h"

using namespace win;

extern "C" {

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllCanUnloadNow() { return S_OK; }

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllRegisterServer() { return SELFREG_E_CLASS; }

__attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllUnregisterServer() { return SELFREG_E_CLASS; }

}  // extern "C"
