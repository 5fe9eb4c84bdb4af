// Apartments of the COM layer: what the activation, the calls and the proxies share.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "win/marshal.h"
#include "win/message.h"

#pragma GCC visibility push(hidden)

namespace vorn::com {

struct ProxyManager;

// A call waiting to run in an apartment.
struct Call {
  std::function<win::HRESULT()> fn;
  win::HRESULT hr = win::S_OK;
  win::HANDLE done = nullptr;  // manual-reset event, set when answered (null: nobody waits)
};

struct Apartment {
  bool sta = false;
  win::DWORD tid = 0;          // the thread of a single-threaded apartment
  win::HWND window = nullptr;  // its hidden window
  std::mutex m;
  // Under m:
  bool ended = false;
  std::deque<std::shared_ptr<Call>> queued;
  std::map<uint64_t, win::IUnknown*> exports;  // references other apartments hold here
  std::map<std::pair<Apartment*, win::IUnknown*>, ProxyManager*> proxies;  // by server and identity
};

// Called by CoInitializeEx on a thread's first entry and by CoUninitialize on its last exit.
void apartmentEnter(bool sta);
void apartmentLeave();
// The calling thread's apartment (null outside COM).
std::shared_ptr<Apartment> currentApartment();

// Runs fn in the apartment and waits for it (an apartment-threaded caller pumps meanwhile):
// fn's result, or RPC_E_DISCONNECTED when the apartment has ended or ends first.
win::HRESULT callIn(const std::shared_ptr<Apartment>& apt, std::function<win::HRESULT()> fn);
// Runs fn in the apartment without waiting (dropped when it has ended).
void postTo(const std::shared_ptr<Apartment>& apt, std::function<void()> fn);

// Exports: references held for other apartments, given back on the object's own thread.
uint64_t exportAdd(Apartment& apt, win::IUnknown* unk);  // takes over one reference
// Releases the export (on the calling thread, which must be the apartment's).
void exportRelease(Apartment& apt, uint64_t id);
// Releases the export from any thread: on the apartment's own thread.
void exportReleaseFrom(const std::shared_ptr<Apartment>& apt, uint64_t id);

// An "Apartment" class created from the multithreaded apartment: made on the layer's host
// apartment thread, handed back as proxies (false: not such a case, activate here).
bool activateOnHost(win::REFCLSID clsid, win::IUnknown* outer, win::DWORD context, win::COSERVERINFO* server,
                    win::DWORD count, win::MULTI_QI* results, win::HRESULT* out);

}  // namespace vorn::com

#pragma GCC visibility pop
