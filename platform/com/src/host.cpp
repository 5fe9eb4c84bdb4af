// Activation across apartments: an "Apartment" class created from the multithreaded apartment
// is made on a host apartment thread of the layer and handed back as a proxy.
#include <strings.h>

#include <condition_variable>
#include <thread>

#include "com_internal.h"
#include "marshal_internal.h"

namespace vorn::com {
namespace {

using namespace win;

// The host apartment thread: started once, serves calls until the process ends.
std::shared_ptr<Apartment> hostApartment() {
  static std::shared_ptr<Apartment> host = [] {
    std::mutex m;
    std::condition_variable cv;
    std::shared_ptr<Apartment> apt;
    std::thread([&] {
      CoInitialize(nullptr);
      MSG msg;
      PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
      {
        // Notified under the lock: the waiter's cv and mutex live on its stack.
        std::lock_guard g(m);
        apt = currentApartment();
        cv.notify_all();
      }
      while (GetMessage(&msg, nullptr, 0, 0) > 0) DispatchMessage(&msg);
    }).detach();
    std::unique_lock g(m);
    cv.wait(g, [&] { return apt != nullptr; });
    return apt;
  }();
  return host;
}

bool apartmentClass(REFCLSID clsid) {
  char g[39];
  formatGuid(clsid, g);
  std::string model;
  return classesRead(std::string("CLSID\\") + g + "\\InprocServer32", "ThreadingModel", &model) &&
         strcasecmp(model.c_str(), "Apartment") == 0;
}

}  // namespace

bool activateOnHost(REFCLSID clsid, IUnknown* outer, DWORD context, COSERVERINFO* server, DWORD count,
                    MULTI_QI* results, HRESULT* out) {
  std::shared_ptr<Apartment> cur = currentApartment();
  if (!cur || cur->sta || (server && server->pwszName && server->pwszName[0])) return false;
  if (!(context & CLSCTX_INPROC_SERVER) || !apartmentClass(clsid)) return false;
  if (outer) {
    *out = CLASS_E_NOAGGREGATION;  // an outer object cannot span apartments
    return true;
  }
  std::vector<Ref> refs(count);
  std::vector<HRESULT> hrs(count, E_NOINTERFACE);
  std::shared_ptr<Apartment> host = hostApartment();
  HRESULT hr = callIn(host, [&] {
    std::vector<MULTI_QI> local(results, results + count);
    HRESULT r = CoCreateInstanceEx(clsid, nullptr, context, nullptr, count, local.data());
    for (DWORD i = 0; i < count; ++i) {
      hrs[i] = local[i].hr;
      if (!local[i].pItf) continue;
      if (SUCCEEDED(hrs[i])) hrs[i] = marshalOut(local[i].pItf, *local[i].pIID, &refs[i]);
      local[i].pItf->Release();
    }
    return r;
  });
  for (DWORD i = 0; i < count; ++i) {
    results[i].hr = FAILED(hr) ? hr : hrs[i];
    if (SUCCEEDED(results[i].hr) && refs[i].apt)
      results[i].hr = unmarshalIn(refs[i], *results[i].pIID, reinterpret_cast<void**>(&results[i].pItf));
  }
  *out = hr;
  return true;
}

}  // namespace vorn::com
