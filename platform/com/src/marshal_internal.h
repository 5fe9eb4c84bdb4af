// Marshalled references between apartments: tokens, proxies and the streams that carry them.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "apartment.h"
#include "win/oleauto.h"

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

// An interface, or the interfaces of an array, on its way between apartments.
struct Crossing {
  bool active = false;
  bool array = false;
  win::VARTYPE elemVt = win::VT_UNKNOWN;
  std::vector<Ref> refs;
  std::vector<char> has;
  std::vector<win::SAFEARRAYBOUND> bounds;  // dimension 1 first
};
// On the side the interfaces come from: a single one (null allowed), the elements of an array
// of VT_UNKNOWN or VT_DISPATCH (each as *iid, else as the array's type), or what a VARIANT holds
// of them (an interface or such an array; nothing for other types).
win::HRESULT packItf(win::IUnknown* p, win::REFIID iid, Crossing* c);
win::HRESULT packArray(win::SAFEARRAY* sa, const win::IID* iid, Crossing* c);
win::HRESULT packVariant(const win::VARIANT& v, Crossing* c);
bool carriesItf(const win::VARIANT& v);
// On the side they go to; each consumes the crossing.
win::IUnknown* unpackItf(Crossing& c);
win::SAFEARRAY* unpackArray(Crossing& c);  // a new array of proxies (null for none)
void unpackInto(Crossing& c, win::VARIANT* v);  // into v, whose type is set already
// Gives back what has not crossed.
void discard(Crossing& c);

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
