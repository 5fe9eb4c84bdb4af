// Proxies between apartments (one manager per object and apartment, IUnknown and IDispatch by
// hand, other interfaces from type information) and the interface streams that carry
// references between threads.
#include <strings.h>

#include <cstring>
#include <map>

#include "com_internal.h"
#include "marshal_internal.h"

namespace vorn::com {

// Lets an object that lives in one apartment be used from another. marshalOut turns a pointer into
// a Ref that holds exports in the object's apartment; unmarshalIn uses that Ref up in the
// receiving apartment, giving the object itself when it is at home and otherwise a ProxyManager,
// found in or added to the apartment's proxies map. A manager serves its interfaces under one
// reference count and sends calls to the server's apartment through callIn. DispatchProxy::Invoke
// carries interfaces both ways with the same two functions. The stream functions park a Ref in a
// map until its token is read back.
struct ProxyManager;
bool dispatchMarshalled(win::REFIID iid);

namespace {

using namespace win;

// Asks an IUnknown whether it is one of our proxy managers.
constexpr IID IID_VornProxyManager = {0x5e1c7a02, 0x63a1, 0x4b7e, {0x9c, 0x21, 0x3d, 0x44, 0x0b, 0x6f, 0x52, 0x18}};

// Lives inside its manager as dproxy and has no count of its own, so mgr is valid for as long as a
// reference to either is held.
struct DispatchProxy final : IDispatch {
  ProxyManager* mgr = nullptr;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                                          DISPID* ids) override;
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                                   VARIANT* result, EXCEPINFO* excep, UINT* argErr) override;
};

}  // namespace

// The proxy of one object in one apartment: its IUnknown is the object's identity there.
struct ProxyManager final : IUnknown {
  std::atomic<long> refs{1};
  // The apartment the proxy is used in. Its proxies map holds an uncounted pointer to this
  // manager, which destroy takes out.
  std::shared_ptr<Apartment> home;
  std::shared_ptr<Apartment> server;
  IUnknown* identity = nullptr;  // the server's, used on its thread only
  // Keeps the server's identity alive until destroy gives the export back.
  uint64_t idExport = 0;
  std::mutex m;
  IDispatch* disp = nullptr;  // under m
  uint64_t dispExport = 0;    // under m
  // Holds at most one proxy per IID. They are freed in destroy and not before, so a pointer found
  // here stays good after m is let go.
  std::vector<std::pair<IID, TypedProxy*>> typed;  // under m
  DispatchProxy dproxy;

  ProxyManager() { dproxy.mgr = this; }

  // The proxy is used in its apartment, and the object's apartment is still there. A thread
  // outside COM (a server's own event thread) calls as one of the multithreaded apartment
  // would: it blocks until the answer comes.
  HRESULT check() {
    std::shared_ptr<Apartment> cur = currentApartment();
    if (cur && cur != home) return RPC_E_WRONG_THREAD;
    // The answer holds for the moment of the lock; the apartment can still end before the call
    // that follows.
    std::lock_guard g(server->m);
    return server->ended ? RPC_E_DISCONNECTED : S_OK;
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Answered before check(), so that marshalOut can recognise a proxy even in the wrong
    // apartment and then return the exact error of check().
    if (riid == IID_VornProxyManager) {
      AddRef();
      *ppv = this;
      return S_OK;
    }
    if (HRESULT hr = check(); FAILED(hr)) return hr;
    if (riid == IID_IUnknown) {
      AddRef();
      *ppv = static_cast<IUnknown*>(this);
      return S_OK;
    }
    // Neither IDispatch nor registered as a dispatch interface: it needs a typed proxy, built from
    // the interface's shape.
    if (riid != IID_IDispatch && !dispatchMarshalled(riid)) return typedInterface(riid, nullptr, 0, ppv);
    bool have;
    {
      std::lock_guard g(m);
      have = disp != nullptr;
    }
    // The server is asked when no IDispatch is held yet, and also for a specific dispatch
    // interface, since the object may not support that one.
    if (!have || riid != IID_IDispatch) {
      // A dispatch interface crosses as the object's IDispatch, once the object has it.
      IDispatch* d = nullptr;
      uint64_t exp = 0;
      IUnknown* id = identity;
      auto srv = server;
      const IID asked = riid;
      // Runs in the server's apartment. With a specific dispatch IID and no IDispatch held, it
      // queries that IID, releases the answer, then queries and exports IDispatch. With one held,
      // the first query is enough and d stays null.
      HRESULT hr = callIn(server, [&] {
        HRESULT r = id->QueryInterface(asked, reinterpret_cast<void**>(&d));
        if (SUCCEEDED(r) && !(asked == IID_IDispatch)) {
          d->Release();
          d = nullptr;
          if (have) return r;
          r = id->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d));
        }
        if (SUCCEEDED(r)) exp = exportAdd(*srv, d);
        return r;
      });
      if (FAILED(hr)) return hr;
      if (d) adoptDispatch(d, exp);
    }
    // Counts on the manager. A specific dispatch interface is given the same IDispatch proxy, as
    // its calls go through Invoke anyway.
    dproxy.AddRef();
    *ppv = static_cast<IDispatch*>(&dproxy);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because destroy deletes this object.
    long n = --refs;
    if (n == 0) destroy();
    return static_cast<ULONG>(n);
  }

  // Takes over a server-side IDispatch export, unless one is held already.
  void adoptDispatch(IDispatch* d, uint64_t exp) {
    {
      std::lock_guard g(m);
      if (!disp) {
        disp = d;
        dispExport = exp;
        return;
      }
    }
    // An IDispatch was there already, so the new export is surplus; it goes back after m is let
    // go.
    exportReleaseFrom(server, exp);
  }

  // The proxy of a described interface: made once, from the server's pointer `itf` (export
  // `exp`, taken over) or, without one, from a new one asked of the server.
  HRESULT typedInterface(REFIID riid, IUnknown* itf, uint64_t exp, void** ppv) {
    const IID iid = riid;
    // Must be called with m held, as it walks typed.
    auto found = [&]() -> TypedProxy* {
      for (auto& [i, p] : typed)
        if (i == iid) return p;
      return nullptr;
    };
    TypedProxy* p = nullptr;
    {
      std::lock_guard g(m);
      p = found();
    }
    // Asked without m, because the call into the server may take long and other threads may need
    // the manager meanwhile. The search is repeated below before anything is added.
    if (!p) {
      const Shape* shape = shapeOf(iid);
      if (!shape) {
        exportReleaseFrom(server, exp);
        return E_NOINTERFACE;
      }
      // From QueryInterface there is no pointer yet: fetch one in the server's apartment and
      // export it there, so that exp is owned from here on.
      if (!itf) {
        IUnknown* id = identity;
        auto srv = server;
        HRESULT hr = callIn(server, [&] {
          HRESULT r = id->QueryInterface(iid, reinterpret_cast<void**>(&itf));
          if (SUCCEEDED(r)) exp = exportAdd(*srv, itf);
          return r;
        });
        if (FAILED(hr)) return hr;
      }
      std::lock_guard g(m);
      p = found();
      if (!p) {
        p = typedProxyNew(shape, this, server, itf, exp);
        typed.emplace_back(iid, p);
        // The typed proxy owns the export now; zero makes the release below give nothing back.
        exp = 0;
      }
    }
    exportReleaseFrom(server, exp);  // one was made meanwhile
    // The caller's reference to the typed interface is a count on the manager.
    AddRef();
    *ppv = typedProxyInterface(p);
    return S_OK;
  }

  // Runs once the count is zero. The map entry goes first, under the home lock, and the memory
  // last: unmarshalIn reads refs of a manager it finds in the map while it holds that same lock.
  void destroy() {
    {
      std::lock_guard g(home->m);
      auto it = home->proxies.find({server.get(), identity});
      // The entry may belong to a newer manager for the same object, put there by unmarshalIn
      // after this count reached zero; that one must stay.
      if (it != home->proxies.end() && it->second == this) home->proxies.erase(it);
    }
    exportReleaseFrom(server, idExport);
    exportReleaseFrom(server, dispExport);
    for (auto& [iid, p] : typed) typedProxyFree(p);
    delete this;
  }
};

namespace {

// Delegating all three to the manager keeps COM identity: IUnknown asked of the dispatch proxy is
// the manager, the same pointer as from its other interfaces.
HRESULT DispatchProxy::QueryInterface(REFIID riid, void** ppv) { return mgr->QueryInterface(riid, ppv); }
ULONG DispatchProxy::AddRef() { return mgr->AddRef(); }
ULONG DispatchProxy::Release() { return mgr->Release(); }

HRESULT DispatchProxy::GetTypeInfoCount(UINT* count) {
  if (HRESULT hr = mgr->check(); FAILED(hr)) return hr;
  // Read without m: disp is set before QueryInterface hands out the dispatch proxy, and it is not
  // replaced afterwards.
  IDispatch* d = mgr->disp;
  return callIn(mgr->server, [&] { return d->GetTypeInfoCount(count); });
}

HRESULT DispatchProxy::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  if (info) *info = nullptr;
  if (HRESULT hr = mgr->check(); FAILED(hr)) return hr;
  return E_NOTIMPL;  // type information does not cross apartments yet
}

HRESULT DispatchProxy::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) {
  if (HRESULT hr = mgr->check(); FAILED(hr)) return hr;
  // The names and ids arrays stay the caller's memory; the server reads and fills them directly
  // while this call waits.
  IDispatch* d = mgr->disp;
  return callIn(mgr->server, [&] { return d->GetIDsOfNames(riid, names, count, lcid, ids); });
}

}  // namespace

// Whether the registry names the dispatch marshaller for iid (a dispatch interface).
bool dispatchMarshalled(REFIID iid) {
  // Room for the 38 characters of a braced GUID and the terminator.
  char g[39];
  formatGuid(iid, g);
  std::string ps;
  // The comparison ignores case, since hexadecimal digits may be registered in either. A failed
  // read counts as no, which sends the interface to the typed proxies.
  return classesRead(std::string("Interface\\") + g + "\\ProxyStubClsid32", "", &ps) &&
         strcasecmp(ps.c_str(), "{00020420-0000-0000-C000-000000000046}") == 0;
}

namespace {

// Compares the whole type, so a VT_BYREF or VT_ARRAY flag makes it false.
bool isItf(VARTYPE vt) { return vt == VT_DISPATCH || vt == VT_UNKNOWN; }
const IID& iidOf(VARTYPE vt) { return (vt & VT_TYPEMASK) == VT_DISPATCH ? IID_IDispatch : IID_IUnknown; }

// How one argument crosses: by value, through a slot of the server's (an interface by
// reference, a VARIANT by reference), or as it stands (plain data, the caller's own memory).
enum class Way { Plain, Value, ItfRef, VarRef, Arr, ArrRef };

// True for VT_ARRAY alone over an interface type: 0x2009 (array of VT_DISPATCH) passes, while
// 0x6009, with VT_BYREF added, does not.
bool isItfArray(VARTYPE vt) { return (vt & ~VT_TYPEMASK) == VT_ARRAY && isItf(vt & VT_TYPEMASK); }

// Works in three steps: pack the caller's interfaces here, run the method in the server's
// apartment on a copy of the arguments, then unpack what came back here. The vectors share the
// index of rgvarg.
HRESULT DispatchProxy::Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                              VARIANT* result, EXCEPINFO* excep, UINT* argErr) {
  if (HRESULT hr = mgr->check(); FAILED(hr)) return hr;
  const UINT n = params ? params->cArgs : 0;
  if (n && !params->rgvarg) return E_INVALIDARG;
  std::vector<Way> way(n, Way::Plain);
  std::vector<Ref> in(n), out(n);
  std::vector<bool> hasIn(n, false), hasOut(n, false);
  std::vector<Crossing> inA(n), outA(n);  // arrays of interfaces
  // Gives back what was packed for arguments below upTo. A failed packArray passes i + 1 to
  // include its own partly packed array; a failed marshalOut passes i, as it leaves its Ref
  // untouched.
  auto discardIn = [&](UINT upTo) {
    for (UINT j = 0; j < upTo; ++j) {
      if (hasIn[j]) discardRef(in[j]);
      discard(inA[j]);
    }
  };
  // The caller's interfaces go out as references of its apartment.
  for (UINT i = 0; i < n; ++i) {
    const VARIANT& v = params->rgvarg[i];
    SAFEARRAY* arr = nullptr;
    // Arrays of interfaces are looked for first, in their three forms; a null outer pointer
    // matches none of them and stays Plain.
    if (isItfArray(v.vt)) {
      way[i] = Way::Arr;
      arr = v.parray;
    } else if ((v.vt & VT_BYREF) && isItfArray(v.vt & ~VT_BYREF) && v.pparray) {
      way[i] = Way::ArrRef;
      arr = *v.pparray;
    } else if (v.vt == (VT_BYREF | VT_VARIANT) && v.pvarVal && isItfArray(v.pvarVal->vt)) {
      way[i] = Way::VarRef;
      arr = v.pvarVal->parray;
    }
    if (way[i] != Way::Plain) {
      if (HRESULT hr = packArray(arr, nullptr, &inA[i]); FAILED(hr)) {
        discardIn(i + 1);
        return hr;
      }
      continue;
    }
    IUnknown* p = nullptr;
    VARTYPE itfVt = v.vt & VT_TYPEMASK;
    if (isItf(v.vt)) {
      way[i] = Way::Value;
      p = v.punkVal;
    } else if ((v.vt & VT_BYREF) && isItf(itfVt) && v.ppunkVal) {
      way[i] = Way::ItfRef;
      p = *v.ppunkVal;
    } else if (v.vt == (VT_BYREF | VT_VARIANT) && v.pvarVal) {
      way[i] = Way::VarRef;
      itfVt = v.pvarVal->vt;
      if (isItf(itfVt)) p = v.pvarVal->punkVal;
    }
    // A null interface needs no reference; hasIn stays false and the server sees null.
    if (!p) continue;
    HRESULT hr = marshalOut(p, iidOf(itfVt), &in[i]);
    if (FAILED(hr)) {
      discardIn(i);
      return hr;
    }
    hasIn[i] = true;
  }
  // These hold the server's side of by-reference arguments. They are sized once and not resized,
  // because the method is given addresses of their elements.
  std::vector<IUnknown*> slot(n, nullptr);
  std::vector<SAFEARRAY*> aslot(n, nullptr);
  std::vector<VARIANT> vslot(n);
  VARIANT sres;
  VariantInit(&sres);
  Ref resRef;
  Crossing resA;
  // ran tells a method that returned an error from a call that did not reach the server; in the
  // second case the packed references are still ours to give back.
  bool hasRes = false, ran = false;
  IDispatch* d = mgr->disp;
  HRESULT hr = callIn(mgr->server, [&]() -> HRESULT {
    ran = true;
    // A shallow copy: plain by-reference arguments still point at the caller's memory, and the
    // interface pointers are replaced below.
    std::vector<VARIANT> sargs(params ? params->rgvarg : nullptr, params ? params->rgvarg + n : nullptr);
    std::vector<IUnknown*> given(n, nullptr);
    for (UINT i = 0; i < n; ++i) {
      const VARIANT& v = params->rgvarg[i];
      IUnknown* q = nullptr;
      // Uses up in[i], also on failure, when the method gets a null argument instead.
      if (hasIn[i] && FAILED(unmarshalIn(in[i], in[i].iid, reinterpret_cast<void**>(&q)))) q = nullptr;
      given[i] = q;
      switch (way[i]) {
        case Way::Plain:
          break;
        case Way::Value:
          sargs[i].punkVal = q;
          break;
        case Way::ItfRef:
          slot[i] = q;
          sargs[i].ppunkVal = &slot[i];
          break;
        case Way::VarRef:
          // Takes the caller's variant bit by bit, then puts the server's own interface or array
          // over the caller's pointer.
          vslot[i] = *v.pvarVal;
          if (hasIn[i]) vslot[i].punkVal = q;
          if (inA[i].active) vslot[i].parray = unpackArray(inA[i]);
          sargs[i].pvarVal = &vslot[i];
          break;
        case Way::Arr:
          sargs[i].parray = unpackArray(inA[i]);
          break;
        case Way::ArrRef:
          aslot[i] = unpackArray(inA[i]);
          sargs[i].pparray = &aslot[i];
          break;
      }
    }
    DISPPARAMS sdp{sargs.data(), params ? params->rgdispidNamedArgs : nullptr, n, params ? params->cNamedArgs : 0};
    HRESULT r = d->Invoke(id, riid, lcid, flags, &sdp, result ? &sres : nullptr, excep, argErr);
    // What goes back: interfaces in the result and in the slots, as references of this apartment.
    for (UINT i = 0; i < n; ++i) {
      // A by-value array stays the caller's, so the server's rebuilt copy has no further use after
      // the call.
      if (way[i] == Way::Arr && sargs[i].parray) SafeArrayDestroy(sargs[i].parray);
      // The variant's type is read after the call, since the method may have stored another type
      // there.
      SAFEARRAY** backA = way[i] == Way::ArrRef                                  ? &aslot[i]
                          : way[i] == Way::VarRef && isItfArray(vslot[i].vt) ? &vslot[i].parray
                                                                                 : nullptr;
      if (backA && *backA) {
        packArray(*backA, nullptr, &outA[i]);
        SafeArrayDestroy(*backA);
        *backA = nullptr;
      }
      // Only by-value arguments are released through given. A by-reference one was owned by its
      // slot, and the method may have released and replaced it.
      if (way[i] == Way::Value && given[i]) given[i]->Release();
      IUnknown** back = way[i] == Way::ItfRef                              ? &slot[i]
                        : way[i] == Way::VarRef && isItf(vslot[i].vt)      ? &vslot[i].punkVal
                                                                           : nullptr;
      if (!back || !*back) continue;
      VARTYPE vt = way[i] == Way::ItfRef ? (params->rgvarg[i].vt & VT_TYPEMASK) : vslot[i].vt;
      // marshalOut takes references of its own, so the slot's reference is released and the slot
      // set to null right after.
      hasOut[i] = SUCCEEDED(marshalOut(*back, iidOf(vt), &out[i]));
      (*back)->Release();
      *back = nullptr;
    }
    // The pointer is set to null once packed, so the caller's result holds no pointer of the
    // server's apartment if the crossing fails.
    if (result && isItf(sres.vt) && sres.punkVal) {
      hasRes = SUCCEEDED(marshalOut(sres.punkVal, iidOf(sres.vt), &resRef));
      sres.punkVal->Release();
      sres.punkVal = nullptr;
    }
    if (result && isItfArray(sres.vt) && sres.parray) {
      packArray(sres.parray, nullptr, &resA);
      SafeArrayDestroy(sres.parray);
      sres.parray = nullptr;
    }
    return r;
  });
  // The lambda did not run, so nothing has used up the incoming references.
  if (!ran) {
    discardIn(n);
    return hr;
  }
  // Into the caller's apartment.
  for (UINT i = 0; i < n; ++i) {
    VARIANT& v = params->rgvarg[i];
    if (way[i] == Way::ItfRef) {
      IUnknown* p = nullptr;
      // An interface the method left alone comes home: the caller's object A went out as a proxy,
      // marshalOut saw the proxy and made a Ref to A's apartment, and unmarshalIn now returns A
      // itself.
      if (hasOut[i]) unmarshalIn(out[i], out[i].iid, reinterpret_cast<void**>(&p));
      if (*v.ppunkVal) (*v.ppunkVal)->Release();
      *v.ppunkVal = p;
    } else if (way[i] == Way::VarRef) {
      // The server worked on separate references to interfaces, so the caller's own are released
      // here. Other contents, such as a string, were handed over with the shallow copy and are
      // simply overwritten by what came back.
      if (carriesItf(*v.pvarVal)) VariantClear(v.pvarVal);  // the caller's own
      *v.pvarVal = vslot[i];
      if (hasOut[i]) unmarshalIn(out[i], out[i].iid, reinterpret_cast<void**>(&v.pvarVal->punkVal));
      if (outA[i].active) v.pvarVal->parray = unpackArray(outA[i]);
    } else if (way[i] == Way::ArrRef) {
      if (*v.pparray) SafeArrayDestroy(*v.pparray);
      *v.pparray = unpackArray(outA[i]);
    }
  }
  // The result is pure output: it is overwritten without being cleared first.
  if (result) {
    *result = sres;
    if (hasRes) unmarshalIn(resRef, resRef.iid, reinterpret_cast<void**>(&result->punkVal));
    if (resA.active) result->parray = unpackArray(resA);
  }
  return hr;
}

// Stream tokens: "VORNITF1" and the token's number.
constexpr char kMagic[8] = {'V', 'O', 'R', 'N', 'I', 'T', 'F', '1'};
std::mutex gTokenLock;
std::map<uint64_t, Ref>& tokens() {
  // The map is allocated once and not destroyed, so it can still be used while static objects are
  // torn down at exit.
  static auto* t = new std::map<uint64_t, Ref>;
  return *t;
}
std::atomic<uint64_t> gNextToken{1};

// Moves the Ref out and erases its entry, so a token works once. The number means something only
// within this process.
bool takeToken(const uint8_t* data, size_t size, Ref* out) {
  // The size is tested first, so a null pointer with size 0 is not read.
  if (size < 16 || std::memcmp(data, kMagic, 8) != 0) return false;
  uint64_t id;
  std::memcpy(&id, data + 8, 8);
  std::lock_guard g(gTokenLock);
  auto it = tokens().find(id);
  if (it == tokens().end()) return false;
  *out = std::move(it->second);
  tokens().erase(it);
  return true;
}

}  // namespace

// Fills *out on success and leaves it alone on failure. The Ref then owns an export of the
// identity and one of the asked interface.
HRESULT marshalOut(IUnknown* p, REFIID iid, Ref* out) {
  std::shared_ptr<Apartment> cur = currentApartment();
  if (!cur) return CO_E_NOTINITIALIZED;
  ProxyManager* mgr = nullptr;
  if (SUCCEEDED(p->QueryInterface(IID_VornProxyManager, reinterpret_cast<void**>(&mgr)))) {
    // A proxy: a new reference to the object in its own apartment.
    if (HRESULT hr = mgr->check(); FAILED(hr)) {
      mgr->Release();
      return hr;
    }
    // The new Ref names the object's own apartment, not this one. An object of A used through a
    // proxy in B and sent on to C reaches C as a direct reference to A, without a chain of
    // proxies.
    std::shared_ptr<Apartment> srv = mgr->server;
    IUnknown* ident = mgr->identity;
    Ref r;
    r.apt = srv;
    r.iid = iid;
    HRESULT hr = callIn(srv, [&] {
      IUnknown* itf = nullptr;
      HRESULT q = ident->QueryInterface(iid, reinterpret_cast<void**>(&itf));
      if (FAILED(q)) return q;
      // The identity pointer is borrowed from the manager, so the new export needs a count of its
      // own; itf already has one from QueryInterface.
      ident->AddRef();
      r.identity = ident;
      r.idExport = exportAdd(*srv, ident);
      r.iface = itf;
      r.ifExport = exportAdd(*srv, itf);
      return S_OK;
    });
    // Released only after the call, since the manager's export keeps ident alive until then.
    mgr->Release();
    if (FAILED(hr)) return hr;
    *out = std::move(r);
    return S_OK;
  }
  IUnknown* ident = nullptr;
  IUnknown* itf = nullptr;
  HRESULT hr = p->QueryInterface(iid, reinterpret_cast<void**>(&itf));
  if (FAILED(hr)) return hr;
  // COM gives the same IUnknown pointer for each such query on one object, which is what lets
  // unmarshalIn use it as a map key.
  hr = p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&ident));
  if (FAILED(hr)) {
    itf->Release();
    return hr;
  }
  out->apt = cur;
  out->iid = iid;
  out->identity = ident;
  out->idExport = exportAdd(*cur, ident);
  out->iface = itf;
  out->ifExport = exportAdd(*cur, itf);
  return S_OK;
}

// Gives back both exports of a Ref that will not be unmarshalled.
void discardRef(Ref& r) {
  exportReleaseFrom(r.apt, r.ifExport);
  exportReleaseFrom(r.apt, r.idExport);
  r = Ref{};
}

// Uses up r on success and on failure: its exports are released or handed to a manager, and r is
// left empty.
HRESULT unmarshalIn(Ref& r, REFIID riid, void** ppv) {
  const IID iid = riid;  // riid may be r.iid, which is cleared below
  *ppv = nullptr;
  std::shared_ptr<Apartment> cur = currentApartment();
  if (!cur) {
    discardRef(r);
    return CO_E_NOTINITIALIZED;
  }
  if (r.apt == cur) {
    // At home: the object itself.
    HRESULT hr = r.iface->QueryInterface(iid, ppv);
    // The exports go after the query, as they may hold the last references to the object.
    exportRelease(*cur, r.ifExport);
    exportRelease(*cur, r.idExport);
    r = Ref{};
    return hr;
  }
  {
    std::lock_guard g(r.apt->m);
    if (r.apt->ended) {
      r = Ref{};  // its references were given back when it ended
      return RPC_E_DISCONNECTED;
    }
  }
  ProxyManager* mgr = nullptr;
  {
    std::lock_guard g(cur->m);
    // Apartment and identity together name the object, so one object gets one live manager per
    // apartment.
    auto key = std::make_pair(r.apt.get(), r.identity);
    auto it = cur->proxies.find(key);
    if (it != cur->proxies.end()) {
      // Takes a reference only while the count is above zero, for example 1 to 2. At zero destroy
      // is already under way and must not be undone, so a new manager replaces the map entry.
      long n = it->second->refs.load();
      while (n > 0 && !it->second->refs.compare_exchange_weak(n, n + 1)) {
      }
      if (n > 0) mgr = it->second;
    }
    if (!mgr) {
      // Starts with a count of one, which is the reference released at the end of this function.
      mgr = new ProxyManager;
      mgr->home = cur;
      mgr->server = r.apt;
      mgr->identity = r.identity;
      mgr->idExport = r.idExport;
      // The manager owns the identity export now, and the release after the lock finds nothing to
      // give back.
      r.idExport = 0;
      cur->proxies[key] = mgr;
    }
  }
  exportReleaseFrom(r.apt, r.idExport);  // a manager held the identity already
  HRESULT hr;
  if (r.iid == IID_IDispatch) {
    mgr->adoptDispatch(static_cast<IDispatch*>(r.iface), r.ifExport);
    // The Ref brought an IDispatch, so the manager takes it over first and a query for IDispatch
    // then needs no call to the server.
    hr = mgr->QueryInterface(iid, ppv);
  } else if (r.iid != IID_IUnknown && r.iid == iid && !dispatchMarshalled(iid)) {
    // typedInterface makes no check itself, so it is done here; on success the export passes to
    // it.
    hr = mgr->check();
    if (SUCCEEDED(hr)) hr = mgr->typedInterface(iid, r.iface, r.ifExport, ppv);
    else exportReleaseFrom(r.apt, r.ifExport);
  } else {
    // The pointer brought along does not fit the request; the manager asks the server for riid if
    // it needs to.
    exportReleaseFrom(r.apt, r.ifExport);
    hr = mgr->QueryInterface(iid, ppv);
  }
  r = Ref{};
  // The caller's interface holds its own count. If the query failed on a new manager, this release
  // destroys it and gives the identity back.
  mgr->Release();
  return hr;
}

// The pointer must really be a ProxyManager, as the cast checks nothing.
HRESULT proxyCheck(IUnknown* manager) { return static_cast<ProxyManager*>(manager)->check(); }

// For stream data dropped without being read: a token still waiting in it gives its references
// back, and other data is left alone.
void discardTokensIn(const std::vector<uint8_t>& data) {
  Ref r;
  if (takeToken(data.data(), data.size(), &r)) discardRef(r);
}

}  // namespace vorn::com

namespace win {

using namespace vorn::com;

HRESULT CoMarshalInterThreadInterfaceInStream(REFIID riid, IUnknown* unk, LPSTREAM* stream) {
  if (!stream) return E_INVALIDARG;
  *stream = nullptr;
  if (!unk) return E_INVALIDARG;
  Ref r;
  HRESULT hr = marshalOut(unk, riid, &r);
  if (FAILED(hr)) return hr;
  // Numbers start at 1 and rise atomically, so two threads do not get the same token.
  uint64_t id = gNextToken++;
  {
    std::lock_guard g(gTokenLock);
    tokens().emplace(id, std::move(r));
  }
  IStream* s = nullptr;
  // TRUE makes the stream own its memory, which goes with its last release.
  CreateStreamOnHGlobal(nullptr, TRUE, &s);
  uint8_t buf[16];
  std::memcpy(buf, kMagic, 8);
  std::memcpy(buf + 8, &id, 8);
  s->Write(buf, sizeof buf, nullptr);
  // Rewound, because the reader starts at the current position.
  s->Seek(LARGE_INTEGER{}, STREAM_SEEK_SET, nullptr);
  *stream = s;
  return S_OK;
}

// A non-null stream is released on each path, also when the call fails.
HRESULT CoGetInterfaceAndReleaseStream(LPSTREAM stream, REFIID riid, void** ppv) {
  if (ppv) *ppv = nullptr;
  if (!stream) return E_INVALIDARG;
  if (!ppv) {
    stream->Release();
    return E_INVALIDARG;
  }
  uint8_t buf[16];
  ULONG got = 0;
  HRESULT hr = stream->Read(buf, sizeof buf, &got);
  Ref r;
  bool token = SUCCEEDED(hr) && takeToken(buf, got, &r);
  stream->Release();
  if (!token) return E_INVALIDARG;
  // The token has been taken out of the map by now, so its reference must be given back here.
  if (!currentApartment()) {
    discardRef(r);
    return CO_E_NOTINITIALIZED;
  }
  return unmarshalIn(r, riid, ppv);
}

}  // namespace win
