// Apartments (counted per thread), task memory, and in-process activation from the registry:
// the module named by InprocServer32, entered through DllGetClassObject and given back after the
// last CoUninitialize when its DllCanUnloadNow says S_OK.
#include <dlfcn.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "apartment.h"
#include "com_internal.h"

namespace {
using namespace win;

// State of one thread, so it needs no lock. A count of 0 means the thread is outside COM, and kind
// then means nothing.
struct Apartment {
  int count = 0;
  DWORD kind = 0;
};
thread_local Apartment apartment;

using GetClassObjectFn = HRESULT(STDMETHODCALLTYPE*)(REFCLSID, REFIID, void**);
using CanUnloadNowFn = HRESULT(STDMETHODCALLTYPE*)();

// The library handle and its two entry points. In a stored entry getClassObject is set, while
// canUnloadNow may be null.
struct Module {
  void* handle = nullptr;
  GetClassObjectFn getClassObject = nullptr;
  CanUnloadNowFn canUnloadNow = nullptr;
};

// Recursive: a module's DllGetClassObject and DllCanUnloadNow run under it and may call back.
std::recursive_mutex lock;
int processCount = 0;  // threads in COM
bool securitySet = false;
std::map<std::string, Module>& modules() {
  static auto* m = new std::map<std::string, Module>;  // outlives static destructors of servers
  return *m;
}

// Gives back the modules that say they may go (lock held).
void freeUnused() {
  auto& m = modules();
  for (auto it = m.begin(); it != m.end();) {
    // A module that does not export DllCanUnloadNow counts as free to go; any answer but S_OK
    // keeps it loaded.
    if (!it->second.canUnloadNow || it->second.canUnloadNow() == S_OK) {
      dlclose(it->second.handle);
      it = m.erase(it);
    } else {
      ++it;
    }
  }
}

// The module of path (absolute), loaded once per process (lock held).
HRESULT moduleOf(const std::string& path, Module* out) {
  auto& m = modules();
  auto it = m.find(path);
  if (it != m.end()) {
    *out = it->second;
    return S_OK;
  }
  // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a later call;
  // RTLD_LOCAL keeps the module's symbols from satisfying those of others.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return CO_E_DLLNOTFOUND;
  Module mod;
  mod.handle = h;
  mod.getClassObject = reinterpret_cast<GetClassObjectFn>(dlsym(h, "DllGetClassObject"));
  mod.canUnloadNow = reinterpret_cast<CanUnloadNowFn>(dlsym(h, "DllCanUnloadNow"));
  // A library without the entry point is closed and not remembered, so the next request opens it
  // afresh.
  if (!mod.getClassObject) {
    dlclose(h);
    return CO_E_ERRORINDLL;
  }
  m[path] = mod;
  *out = mod;
  return S_OK;
}

}  // namespace

namespace vorn::com {
int threadInitCount() { return apartment.count; }
}  // namespace vorn::com

namespace win {
using namespace vorn::com;

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

HRESULT CoInitializeEx(void*, DWORD coinit) {
  // Just this bit distinguishes the kinds; other COINIT flags neither matter nor cause a mode
  // conflict.
  DWORD kind = coinit & COINIT_APARTMENTTHREADED;
  if (apartment.count > 0) {
    // The count stays as it was, so a caller that gets this error must not call CoUninitialize for
    // it; S_FALSE below does need one.
    if (apartment.kind != kind) return RPC_E_CHANGED_MODE;
    ++apartment.count;
    return S_FALSE;
  }
  apartment.count = 1;
  apartment.kind = kind;
  vorn::com::apartmentEnter(kind == COINIT_APARTMENTTHREADED);
  std::lock_guard<std::recursive_mutex> g(lock);
  // Counts threads, not calls: a thread that initializes three times adds 1, taken off again at
  // its third CoUninitialize.
  ++processCount;
  return S_OK;
}

void CoUninitialize() {
  if (apartment.count == 0) return;
  if (--apartment.count > 0) return;
  // Leaving releases objects the apartment exported, whose code may lie in a loaded module, so it
  // and the clearing of the error object precede any unloading.
  vorn::com::apartmentLeave();
  SetErrorInfo(0, nullptr);
  std::lock_guard<std::recursive_mutex> g(lock);
  if (--processCount == 0) freeUnused();
}

HRESULT CoInitializeSecurity(void*, LONG, void*, void*, DWORD, DWORD, void*, DWORD, void*) {
  std::lock_guard<std::recursive_mutex> g(lock);
  if (securitySet) return RPC_E_TOO_LATE;
  // Never reset, so the first call settles it for the process even if COM is later left and
  // entered again.
  securitySet = true;
  return S_OK;
}

void CoFreeUnusedLibraries() {
  std::lock_guard<std::recursive_mutex> g(lock);
  freeUnused();
}

HRESULT GetActiveObject(REFCLSID, void*, IUnknown** unk) {
  if (unk) *unk = nullptr;
  return MK_E_UNAVAILABLE;
}

// A request for 0 bytes becomes 1, since malloc(0) may return null and would look like a failure.
// In CoTaskMemRealloc this also keeps a size of 0 from freeing the block.
void* CoTaskMemAlloc(size_t size) { return std::malloc(size ? size : 1); }
void* CoTaskMemRealloc(void* p, size_t size) { return std::realloc(p, size ? size : 1); }
void CoTaskMemFree(void* p) { std::free(p); }

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, COSERVERINFO* server, REFIID riid, void** ppv) {
  if (!ppv) return E_INVALIDARG;
  *ppv = nullptr;
  if (apartment.count == 0) return CO_E_NOTINITIALIZED;
  // No DCOM: a named server is never reachable.
  if (server && server->pwszName && server->pwszName[0]) return HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
  if (!(context & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER))) return REGDB_E_CLASSNOTREG;
  HRESULT hr = builtinClassObject(clsid, riid, ppv);
  // Built-in classes come before the registry. Any other result, failures included, is final; only
  // an unknown class goes on to the lookup.
  if (hr != REGDB_E_CLASSNOTREG) return hr;
  // 38 characters and the terminator: 32 hex digits, 4 hyphens and 2 braces.
  char g[39];
  formatGuid(clsid, g);
  std::string path;
  if (!classesRead(std::string("CLSID\\") + g + "\\InprocServer32", "", &path) || path.empty())
    return REGDB_E_CLASSNOTREG;
  // Only a registered absolute path is loaded: never a search by name.
  if (path[0] != '/') return CO_E_DLLNOTFOUND;
  // Under the lock, so that no CoFreeUnusedLibraries unloads the module in between.
  std::lock_guard<std::recursive_mutex> held(lock);
  Module mod;
  hr = moduleOf(path, &mod);
  if (FAILED(hr)) return hr;
  return mod.getClassObject(clsid, riid, ppv);
}

HRESULT CoCreateInstanceEx(REFCLSID clsid, IUnknown* outer, DWORD context, COSERVERINFO* server, DWORD count,
                           MULTI_QI* results) {
  if (!results || count == 0) return E_INVALIDARG;
  // Preset so that every entry has a null pointer and a failure code on whichever path the
  // function leaves.
  for (DWORD i = 0; i < count; ++i) {
    results[i].pItf = nullptr;
    results[i].hr = E_NOINTERFACE;
  }
  // True means the call was dealt with there and onHost is its result; false continues with
  // in-process activation.
  if (HRESULT onHost; vorn::com::activateOnHost(clsid, outer, context, server, count, results, &onHost)) return onHost;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(clsid, context, server, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) {
    for (DWORD i = 0; i < count; ++i) results[i].hr = hr;
    return hr;
  }
  IUnknown* unk = nullptr;
  // The object is created with the first interface asked for, so a failure here is reported in all
  // entries.
  hr = factory->CreateInstance(outer, *results[0].pIID, reinterpret_cast<void**>(&unk));
  factory->Release();
  if (FAILED(hr)) {
    for (DWORD i = 0; i < count; ++i) results[i].hr = hr;
    return hr;
  }
  DWORD got = 0;
  for (DWORD i = 0; i < count; ++i) {
    // Entry 0 is queried again as well, so each result holds its own reference and the one from
    // creation can be dropped after the loop.
    results[i].hr = unk->QueryInterface(*results[i].pIID, reinterpret_cast<void**>(&results[i].pItf));
    if (SUCCEEDED(results[i].hr)) ++got;
  }
  unk->Release();
  if (got == 0) return E_NOINTERFACE;
  // A success code: with two of three interfaces found SUCCEEDED still holds, so callers must
  // check the hr of each entry.
  return got == count ? S_OK : static_cast<HRESULT>(0x00080012);  // CO_S_NOTALLINTERFACES
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  MULTI_QI qi = {&riid, nullptr, S_OK};
  HRESULT hr = CoCreateInstanceEx(clsid, outer, context, nullptr, 1, &qi);
  if (FAILED(hr)) return hr;
  *ppv = qi.pItf;
  return qi.hr;
}

}  // namespace win
