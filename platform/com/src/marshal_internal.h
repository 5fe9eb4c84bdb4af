// Marshalled references between apartments: tokens, proxies and the streams that carry them.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "apartment.h"

#pragma GCC visibility push(hidden)

namespace vorn::com {

// A reference to an object of one apartment, held for another: the object's identity and one
// interface, each an export of its apartment.
struct Ref {
  std::shared_ptr<Apartment> apt;
  uint64_t idExport = 0;
  win::IUnknown* identity = nullptr;
  uint64_t ifExport = 0;
  win::IUnknown* iface = nullptr;
  win::IID iid{};
};

// On the calling thread, for an object (or a proxy) of its apartment.
win::HRESULT marshalOut(win::IUnknown* p, win::REFIID iid, Ref* out);
// On the thread that takes it: the object itself at home, a proxy elsewhere. Consumes r.
win::HRESULT unmarshalIn(Ref& r, win::REFIID iid, void** ppv);
// Gives back what r holds (on the object's thread).
void discardRef(Ref& r);

// Stream tokens: the release of a stream gives back the references whose tokens it still holds.
void discardTokensIn(const std::vector<uint8_t>& data);

// Whether a proxy manager (given as its IUnknown) may be used here: RPC_E_WRONG_THREAD outside
// its apartment, RPC_E_DISCONNECTED once the object's has ended.
win::HRESULT proxyCheck(win::IUnknown* manager);

// Proxies of interfaces that type information in the registry describes (typed_proxy.cpp).
struct Shape;
struct TypedProxy;
// The shape of interface iid, built once per process; null when the registry names no type
// library for it or a member cannot cross apartments.
const Shape* shapeOf(win::REFIID iid);
// A proxy of `itf` (an interface of the object in `server`) for the manager; takes over the
// export `exp` of the server's apartment.
TypedProxy* typedProxyNew(const Shape* shape, win::IUnknown* manager, std::shared_ptr<Apartment> server,
                          win::IUnknown* itf, uint64_t exp);
// The interface pointer callers use.
void* typedProxyInterface(TypedProxy* p);
// Gives back the proxy's export and frees it.
void typedProxyFree(TypedProxy* p);

}  // namespace vorn::com

#pragma GCC visibility pop
