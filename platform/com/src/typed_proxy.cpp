// Proxies of interfaces described by type information: one vtable of libffi closures per
// interface, each call carried to the object's apartment and made there through libffi, with
// the interfaces among its arguments and results passed on as proxies both ways.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "com_internal.h"
#include "ffi_types.h"
#include "marshal_internal.h"
#include "win/typeinfo.h"

namespace vorn::com {

using namespace win;

namespace {

// Makes calls on interfaces known only from their type library. shapeOf builds a Shape on first
// use of an interface: collect walks its functions, classify decides how each parameter crosses,
// and buildShape puts a closure for each function into a vtable. A call on a TypedProxy reaches
// onCall and then carry, which packs interfaces into Crossing objects in the caller's apartment,
// unpacks them in the server's, makes the call and brings results back the same way. A Crossing
// ends by being unpacked or discarded, whichever way the call goes. Without libffi no Shape
// exists, and shapeOf returns null.
bool isItfVt(VARTYPE vt) { return vt == VT_UNKNOWN || vt == VT_DISPATCH; }
const IID& iidOfVt(VARTYPE vt) { return vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown; }

}  // namespace

// Gives up the references that were packed but not unpacked; has marks them. The crossing is reset
// afterwards, so discarding it again, or discarding one that was already unpacked, does nothing.
void discard(Crossing& c) {
  for (size_t i = 0; i < c.refs.size(); ++i)
    if (c.has[i]) discardRef(c.refs[i]);
  c = Crossing{};
}

// On the side the interface comes from.
HRESULT packItf(IUnknown* p, REFIID iid, Crossing* c) {
  // Set even for a null pointer, so the other side can tell a null that crossed from a value that
  // had nothing to pack. has[0] then stays 0 and unpackItf returns null.
  c->active = true;
  c->refs.resize(1);
  c->has.assign(1, 0);
  if (!p) return S_OK;
  HRESULT hr = marshalOut(p, iid, &c->refs[0]);
  if (SUCCEEDED(hr)) c->has[0] = 1;
  return hr;
}

HRESULT packArray(SAFEARRAY* sa, const IID* iid, Crossing* c) {
  c->active = true;
  c->array = true;
  // A null array leaves bounds empty, and unpackArray takes that as the sign to return null.
  if (!sa) return S_OK;
  VARTYPE vt = VT_EMPTY;
  if (FAILED(SafeArrayGetVartype(sa, &vt)) || !isItfVt(vt)) return DISP_E_BADVARTYPE;
  c->elemVt = vt;
  const UINT dims = SafeArrayGetDim(sa);
  size_t count = 1;
  for (UINT d = 1; d <= dims; ++d) {
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(sa, d, &lo);
    SafeArrayGetUBound(sa, d, &hi);
    SAFEARRAYBOUND b{static_cast<ULONG>(hi - lo + 1), lo};
    // Bounds are inclusive: dimensions 0 to 2 and 1 to 4 give 3 and 4 elements, so count ends at
    // 12. They are stored from dimension 1 upwards, the order in which SafeArrayCreate takes them.
    c->bounds.push_back(b);
    count *= b.cElements;
  }
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(sa, &data))) return E_UNEXPECTED;
  auto* items = static_cast<IUnknown**>(data);
  c->refs.resize(count);
  c->has.assign(count, 0);
  HRESULT hr = S_OK;
  // Stops at the first failure. The references marked up to then stay in the crossing, and the
  // caller has to discard it. Null elements keep has at 0 and arrive as null.
  for (size_t i = 0; i < count && SUCCEEDED(hr); ++i) {
    if (!items[i]) continue;
    hr = marshalOut(items[i], iid ? *iid : iidOfVt(vt), &c->refs[i]);
    if (SUCCEEDED(hr)) c->has[i] = 1;
  }
  SafeArrayUnaccessData(sa);
  return hr;
}

bool carriesItf(const VARIANT& v) {
  // Masking splits the type into flags and element. VT_ARRAY | VT_DISPATCH passes, while the same
  // with VT_BYREF added has a second flag, fails the comparison and is treated as plain data.
  return isItfVt(v.vt) || ((v.vt & ~VT_TYPEMASK) == VT_ARRAY && isItfVt(v.vt & VT_TYPEMASK));
}

HRESULT packVariant(const VARIANT& v, Crossing* c) {
  if (isItfVt(v.vt)) return packItf(v.punkVal, iidOfVt(v.vt), c);
  if ((v.vt & ~VT_TYPEMASK) == VT_ARRAY && isItfVt(v.vt & VT_TYPEMASK)) return packArray(v.parray, nullptr, c);
  return S_OK;
}

// On the side the interface goes to (consumes the crossing).
IUnknown* unpackItf(Crossing& c) {
  IUnknown* p = nullptr;
  if (!c.refs.empty() && c.has[0]) {
    Ref& r = c.refs[0];
    // Cleared before unmarshalling, which uses up the reference whether it succeeds or not as far
    // as this crossing is concerned.
    c.has[0] = 0;
    if (FAILED(unmarshalIn(r, r.iid, reinterpret_cast<void**>(&p)))) p = nullptr;
  }
  c = Crossing{};
  return p;
}

SAFEARRAY* unpackArray(Crossing& c) {
  if (c.bounds.empty()) {
    discard(c);
    return nullptr;
  }
  SAFEARRAY* sa = SafeArrayCreate(c.elemVt, static_cast<UINT>(c.bounds.size()), c.bounds.data());
  void* data = nullptr;
  if (!sa || FAILED(SafeArrayAccessData(sa, &data))) {
    if (sa) SafeArrayDestroy(sa);
    discard(c);
    return nullptr;
  }
  auto* items = static_cast<IUnknown**>(data);
  for (size_t i = 0; i < c.refs.size(); ++i) {
    if (!c.has[i]) continue;
    // The mark goes first, as in unpackItf. An element that cannot be unmarshalled becomes null
    // and the rest of the array still arrives.
    c.has[i] = 0;
    if (FAILED(unmarshalIn(c.refs[i], c.refs[i].iid, reinterpret_cast<void**>(&items[i])))) items[i] = nullptr;
  }
  SafeArrayUnaccessData(sa);
  c = Crossing{};
  return sa;
}

// Puts what crossed into v, whose type is already set.
void unpackInto(Crossing& c, VARIANT* v) {
  // An inactive crossing means the VARIANT held nothing to re-wrap, so v keeps the value it
  // already has.
  if (!c.active) return;
  if (c.array) v->parray = unpackArray(c);
  else v->punkVal = unpackItf(c);
}


#if VORN_HAVE_FFI

namespace {

using namespace win;

// How one parameter crosses: as it stands (plain data, the caller's own memory), or re-wrapped
// (an interface, a VARIANT, a SAFEARRAY of interfaces; by value or through a pointer).
// A record crosses as a copy whose interfaces are re-wrapped.
enum class Kind { Plain, Itf, ItfRef, Var, VarRef, Arr, ArrRef, Rec, RecRef };

// Where a record holds interfaces: interface pointers and VARIANTs, nested records and fixed
// arrays included.
struct RecordPlan {
  IRecordInfo* info = nullptr;  // kept with the shape
  ULONG size = 0;
  // One place in a record to re-wrap. The offset counts from the start of the outermost record,
  // even for a member of a nested one; iid is used when the slot is an interface pointer and not a
  // VARIANT.
  struct Slot {
    ULONG offset = 0;
    bool variant = false;
    IID iid{};
  };
  std::vector<Slot> slots;
};

// Tells carry how to treat one parameter and libffi how to pass it. The defaults describe a plain
// pointer going in, so classify changes just what differs. rec points into the Shape's records and
// is set for the two record kinds.
struct ParamShape {
  Kind kind = Kind::Plain;
  ffi_type* type = &ffi_type_pointer;
  IID iid{};  // the interface, or the elements' one
  const RecordPlan* rec = nullptr;
  bool in = true;
  bool out = false;
};

// One function of the interface. The cif keeps a pointer to the data of types, and the closure
// keeps pointers to the cif and to the Method itself, so a Method must not move or change its
// types once it is prepared.
struct Method {
  int slot = 0;
  std::vector<ParamShape> params;
  std::vector<ffi_type*> types;  // this, then the parameters
  ffi_type* ret = &ffi_type_sint32;
  bool hresult = true;
  ffi_cif cif{};
  ffi_closure* closure = nullptr;
};

struct CallCtx;

}  // namespace

// What the vtables claim to be for C++ run-time type checks (the sanitizers' vptr check): an
// IDispatch, so that calls through IUnknown and IDispatch pass.
struct TypedProxyTag : IDispatch {};

// All that proxies of one interface share. records and methods are deques because ParamShape::rec
// and the closures hold addresses of their elements, which appending to a deque does not move. For
// the same reason a Shape cannot be copied. The destructor releases the record descriptions but
// not the closures, which buildShape frees itself when it gives up.
struct Shape {
  IID iid{};
  RecordFfi recordTypes;
  std::deque<RecordPlan> records;
  Shape() = default;
  Shape(const Shape&) = delete;
  Shape& operator=(const Shape&) = delete;
  ~Shape() {
    for (RecordPlan& r : records)
      if (r.info) r.info->Release();
  }
  bool dispatchBase = false;  // slots 3 to 6 are IDispatch's
  std::vector<void*> vtbl;    // the offset to the top and the type information, then the slots
  std::deque<Method> methods;
  // Two words precede the address that an object's vtable pointer holds, as the Itanium C++ ABI
  // lays it out.
  static constexpr size_t kPrefix = 2;
  void** slots() { return vtbl.data() + kPrefix; }
};

// The object a client's interface pointer refers to. Its identity and reference count belong to
// manager; the other fields say where a call goes and which export to give back at the end.
struct TypedProxy {
  void** vtbl = nullptr;  // first: the interface pointer is the proxy itself
  IUnknown* manager = nullptr;
  const Shape* shape = nullptr;
  std::shared_ptr<Apartment> server;
  IUnknown* itf = nullptr;  // the server's, used on its thread only
  uint64_t exp = 0;
};

namespace {

// Parameters described by type information.

struct InfoHold {
  ITypeInfo* ti = nullptr;
  TYPEATTR* attr = nullptr;
  InfoHold() = default;
  InfoHold(const InfoHold&) = delete;
  InfoHold& operator=(const InfoHold&) = delete;
  ~InfoHold() {
    // The attributes belong to the type information that produced them, so they go back before it
    // is released.
    if (attr) ti->ReleaseTypeAttr(attr);
    if (ti) ti->Release();
  }
  bool load(ITypeInfo* from, HREFTYPE ref) {
    if (FAILED(from->GetRefTypeInfo(ref, &ti)) || !ti) return false;
    return SUCCEEDED(ti->GetTypeAttr(&attr)) && attr;
  }
};

// What a user-defined type is, seen through aliases: the interface it is (iid), an
// enumeration, or something else.
enum class Udt { Interface, Enum, Other };
Udt resolveUdt(ITypeInfo* ti, HREFTYPE ref, IID* iid, int depth = 0) {
  InfoHold h;
  // The depth limit ends the recursion if aliases refer to each other in a circle.
  if (depth > 16 || !h.load(ti, ref)) return Udt::Other;
  switch (h.attr->typekind) {
    case TKIND_INTERFACE:
    case TKIND_DISPATCH:
      *iid = h.attr->guid;
      return Udt::Interface;
    case TKIND_ENUM:
      return Udt::Enum;
    case TKIND_ALIAS:
      if (h.attr->tdescAlias.vt == VT_USERDEFINED) return resolveUdt(h.ti, h.attr->tdescAlias.hreftype, iid, depth + 1);
      // An alias of a 32-bit integer is passed like an enumeration, so callers can treat both as a
      // signed 32-bit value.
      if (h.attr->tdescAlias.vt == VT_I4) return Udt::Enum;
      return Udt::Other;
    default:
      return Udt::Other;
  }
}

// The interface a type names when it is one (IUnknown*, IDispatch*, or a user-defined one).
bool interfaceOf(ITypeInfo* ti, const TYPEDESC& td, IID* iid) {
  if (isItfVt(td.vt)) {
    *iid = iidOfVt(td.vt);
    return true;
  }
  if (td.vt == VT_PTR && td.lptdesc && td.lptdesc->vt == VT_USERDEFINED)
    return resolveUdt(ti, td.lptdesc->hreftype, iid) == Udt::Interface;
  return false;
}

bool recordSlots(ITypeInfo* rec, const TYPEATTR& attr, ULONG base, std::vector<RecordPlan::Slot>& out, int depth);

// Adds the interface slots of a value of type td at offset base; *size is the value's size
// when it has any.
bool slotsOf(ITypeInfo* ti, const TYPEDESC& td, ULONG base, std::vector<RecordPlan::Slot>& out, ULONG* size,
             int depth) {
  *size = 0;
  // Both limits refuse the type instead of working on it without end: one bounds nesting, the
  // other the number of slots that each call would have to visit.
  if (depth > 16 || out.size() > 4096) return false;
  IID iid{};
  if (interfaceOf(ti, td, &iid)) {
    out.push_back({base, false, iid});
    *size = sizeof(void*);
    return true;
  }
  switch (td.vt) {
    case VT_VARIANT:
      out.push_back({base, true, {}});
      *size = sizeof(VARIANT);
      return true;
    case VT_USERDEFINED: {
      InfoHold h;
      if (!h.load(ti, td.hreftype)) return false;
      if (h.attr->typekind == TKIND_ALIAS) return slotsOf(h.ti, h.attr->tdescAlias, base, out, size, depth + 1);
      // Other kinds add no slot, so their bytes are copied as they lie.
      if (h.attr->typekind != TKIND_RECORD) return true;
      const size_t before = out.size();
      if (!recordSlots(h.ti, *h.attr, base, out, depth + 1)) return false;
      // The size matters when an enclosing array has to step from one element to the next, and
      // that happens just when the element has slots.
      if (out.size() > before) *size = h.attr->cbSizeInstance;
      return true;
    }
    case VT_CARRAY: {
      const ARRAYDESC* ad = td.lpadesc;
      if (!ad) return false;
      uint64_t n = 1;
      const SAFEARRAYBOUND* bounds = ad->rgbounds;
      for (USHORT d = 0; d < ad->cDims; ++d) n *= bounds[d].cElements;
      const size_t before = out.size();
      ULONG elem = 0;
      // An empty array has nothing to re-wrap and is accepted; otherwise a failure in the element
      // type refuses the whole array.
      if (n == 0 || !slotsOf(ti, ad->tdescElem, base, out, &elem, depth + 1)) return n == 0;
      if (out.size() == before) return true;
      const std::vector<RecordPlan::Slot> first(out.begin() + static_cast<ptrdiff_t>(before), out.end());
      if (n * first.size() > 4096) return false;
      for (uint64_t k = 1; k < n; ++k)
        for (RecordPlan::Slot f : first) {
          // The first element's slots are repeated at a stride of elem. A slot at offset 8 in
          // elements of 24 bytes gives 8, 32 and 56 for an array of three.
          f.offset += static_cast<ULONG>(k * elem);
          out.push_back(f);
        }
      *size = static_cast<ULONG>(n * elem);
      return true;
    }
    default:
      return true;
  }
}

bool recordSlots(ITypeInfo* rec, const TYPEATTR& attr, ULONG base, std::vector<RecordPlan::Slot>& out, int depth) {
  for (UINT i = 0; i < attr.cVars; ++i) {
    VARDESC* vd = nullptr;
    if (FAILED(rec->GetVarDesc(i, &vd)) || !vd) return false;
    ULONG size = 0;
    // Members that do not live in the instance, such as constants, have no offset and are passed
    // over. The result is kept in ok so that the description is released before returning.
    const bool ok = vd->varkind != VAR_PERINSTANCE ||
                    slotsOf(rec, vd->elemdescVar.tdesc, base + vd->oInst, out, &size, depth);
    rec->ReleaseVarDesc(vd);
    if (!ok) return false;
  }
  return true;
}

// The plan of the record ref names, seen through aliases (null: no record, or one its
// information cannot copy); with its libffi struct in *byValue when asked.
const RecordPlan* recordPlan(Shape& s, ITypeInfo* ti, HREFTYPE ref, ffi_type** byValue, int depth = 0) {
  InfoHold h;
  if (depth > 16 || !h.load(ti, ref)) return nullptr;
  if (h.attr->typekind == TKIND_ALIAS)
    return h.attr->tdescAlias.vt == VT_USERDEFINED
               ? recordPlan(s, h.ti, h.attr->tdescAlias.hreftype, byValue, depth + 1)
               : nullptr;
  if (h.attr->typekind != TKIND_RECORD || h.attr->cbSizeInstance == 0) return nullptr;
  RecordPlan p;
  p.size = h.attr->cbSizeInstance;
  if (!recordSlots(h.ti, *h.attr, 0, p.slots, 0)) return nullptr;
  if (byValue && !(*byValue = recordFfi(s.recordTypes, h.ti))) return nullptr;
  // Fetched last, so that none of the failures above has a reference to release. From push_back
  // on, the Shape owns it.
  if (FAILED(GetRecordInfoFromTypeInfo(h.ti, &p.info)) || !p.info) return nullptr;
  s.records.push_back(std::move(p));
  return &s.records.back();
}

bool classify(Shape& s, ITypeInfo* ti, const TYPEDESC& td, USHORT flags, ParamShape* ps) {
  ps->out = flags & PARAMFLAG_FOUT;
  // A parameter with neither direction flag counts as going in.
  ps->in = (flags & PARAMFLAG_FIN) || !ps->out;
  if (interfaceOf(ti, td, &ps->iid)) {
    ps->kind = Kind::Itf;
    return true;
  }
  switch (td.vt) {
    case VT_VARIANT:
      ps->kind = Kind::Var;
      ps->type = variantType();
      return true;
    case VT_SAFEARRAY:
      // An array of anything else stays Plain, and its pointer is passed on unchanged.
      if (td.lptdesc && interfaceOf(ti, *td.lptdesc, &ps->iid)) ps->kind = Kind::Arr;
      return true;
    case VT_USERDEFINED: {
      IID ignored;
      if (resolveUdt(ti, td.hreftype, &ignored) == Udt::Enum) {
        ps->type = &ffi_type_sint32;
        return true;
      }
      ps->kind = Kind::Rec;
      // A by-value record needs its libffi struct type as well, so a record that cannot be
      // described makes the whole interface unusable by proxy.
      return (ps->rec = recordPlan(s, ti, td.hreftype, &ps->type)) != nullptr;
    }
    case VT_PTR: {
      const TYPEDESC* sub = td.lptdesc;
      if (!sub) return false;
      if (interfaceOf(ti, *sub, &ps->iid)) ps->kind = Kind::ItfRef;
      else if (sub->vt == VT_VARIANT) ps->kind = Kind::VarRef;
      else if (sub->vt == VT_SAFEARRAY && sub->lptdesc && interfaceOf(ti, *sub->lptdesc, &ps->iid)) ps->kind = Kind::ArrRef;
      else if (sub->vt == VT_USERDEFINED && resolveUdt(ti, sub->hreftype, &ps->iid) == Udt::Other) {
        // A pointer parameter keeps the pointer type from the defaults, so no struct type is
        // requested here.
        if (!(ps->rec = recordPlan(s, ti, sub->hreftype, nullptr))) return false;
        ps->kind = Kind::RecRef;
      }
      // Without direction flags, a pointer to something re-wrapped is carried both ways, since the
      // object may read it or write it. This overrides the plain reading of the flags above.
      if (ps->kind != Kind::Plain && !(flags & (PARAMFLAG_FIN | PARAMFLAG_FOUT))) ps->in = ps->out = true;
      return true;
    }
    default:
      ps->type = ffiOf(td.vt);
      // Void is refused as a parameter type, although it is acceptable as a result.
      return ps->type && td.vt != VT_VOID;
  }
}

void onCall(ffi_cif* cif, void* ret, void** args, void* user);

HRESULT STDMETHODCALLTYPE tpQueryInterface(TypedProxy* self, REFIID riid, void** ppv) {
  return self->manager->QueryInterface(riid, ppv);
}
ULONG STDMETHODCALLTYPE tpAddRef(TypedProxy* self) { return self->manager->AddRef(); }
ULONG STDMETHODCALLTYPE tpRelease(TypedProxy* self) { return self->manager->Release(); }

// A dual's IDispatch slots: the manager's IDispatch proxy.
template <typename F>
HRESULT viaDispatch(TypedProxy* self, F f) {
  IDispatch* d = nullptr;
  // The query returns a reference that lasts for this one call and is released whatever f returns.
  // If there is no IDispatch to be had, its error becomes the result of the method.
  HRESULT hr = self->manager->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d));
  if (FAILED(hr)) return hr;
  hr = f(d);
  d->Release();
  return hr;
}
HRESULT STDMETHODCALLTYPE tpGetTypeInfoCount(TypedProxy* self, UINT* n) {
  return viaDispatch(self, [&](IDispatch* d) { return d->GetTypeInfoCount(n); });
}
HRESULT STDMETHODCALLTYPE tpGetTypeInfo(TypedProxy* self, UINT i, LCID lcid, ITypeInfo** info) {
  return viaDispatch(self, [&](IDispatch* d) { return d->GetTypeInfo(i, lcid, info); });
}
HRESULT STDMETHODCALLTYPE tpGetIDsOfNames(TypedProxy* self, REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                                          DISPID* ids) {
  return viaDispatch(self, [&](IDispatch* d) { return d->GetIDsOfNames(riid, names, count, lcid, ids); });
}
HRESULT STDMETHODCALLTYPE tpInvoke(TypedProxy* self, DISPID id, REFIID riid, LCID lcid, WORD flags,
                                   DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep, UINT* argErr) {
  return viaDispatch(self, [&](IDispatch* d) { return d->Invoke(id, riid, lcid, flags, params, result, excep, argErr); });
}

// Adds the functions of ti and of the interfaces it derives from, down to IUnknown or IDispatch.
bool collect(ITypeInfo* ti, Shape& s, int depth) {
  if (depth > 64) return false;
  TYPEATTR* attr = nullptr;
  if (FAILED(ti->GetTypeAttr(&attr)) || !attr) return false;
  bool ok = attr->typekind == TKIND_INTERFACE;
  const WORD funcs = attr->cFuncs, impls = attr->cImplTypes;
  // Released before any recursion; the needed values have been copied out.
  ti->ReleaseTypeAttr(attr);
  if (!ok) return false;
  if (impls > 0) {
    HREFTYPE ref = 0;
    InfoHold base;
    if (FAILED(ti->GetRefTypeOfImplType(0, &ref)) || !base.load(ti, ref)) return false;
    // IDispatch itself is not walked, since tpInvoke and its neighbours fill its four slots. The
    // flag must be set before the functions are read below, because it raises the lowest slot they
    // may use from 3 to 7.
    if (base.attr->guid == IID_IDispatch) {
      s.dispatchBase = true;
    } else if (!(base.attr->guid == IID_IUnknown)) {
      // A dual base may come as its dispatch view: its slots are those of its interface view.
      ITypeInfo* slots = base.ti;
      ITypeInfo* view = nullptr;
      HREFTYPE vref = 0;
      if (base.attr->typekind == TKIND_DISPATCH && (base.attr->wTypeFlags & TYPEFLAG_FDUAL) &&
          SUCCEEDED(base.ti->GetRefTypeOfImplType(static_cast<UINT>(-1), &vref)) &&
          SUCCEEDED(base.ti->GetRefTypeInfo(vref, &view)) && view)
        slots = view;
      // Bases are collected first, so a dispatchBase found anywhere up the chain is known when the
      // derived functions are checked.
      const bool done = collect(slots, s, depth + 1);
      if (view) view->Release();
      if (!done) return false;
    }
  }
#if defined(__i386__)
  const ffi_abi stdcallAbi = FFI_STDCALL;
#else
  const ffi_abi stdcallAbi = FFI_DEFAULT_ABI;
#endif
  for (UINT i = 0; i < funcs && ok; ++i) {
    FUNCDESC* fd = nullptr;
    if (FAILED(ti->GetFuncDesc(i, &fd)) || !fd) return false;
    Method& m = s.methods.emplace_back();
    // oVft is a byte offset into the vtable. With 8-byte pointers, 56 gives slot 7, the first one
    // after IDispatch.
    m.slot = fd->oVft / static_cast<int>(sizeof(void*));
    m.types.push_back(&ffi_type_pointer);
    for (SHORT k = 0; k < fd->cParams && ok; ++k) {
      const ELEMDESC& e = fd->lprgelemdescParam[k];
      ParamShape ps;
      // A failure ends both loops through ok and not by returning, so that the function
      // description is still released. A type pushed for a refused parameter is never prepared.
      ok = classify(s, ti, e.tdesc, e.paramdesc.wParamFlags, &ps);
      m.params.push_back(ps);
      m.types.push_back(ps.type);
    }
    VARTYPE rvt = fd->elemdescFunc.tdesc.vt;
    if (rvt == VT_USERDEFINED) {
      IID ignored;
      // An enumeration comes back as a 32-bit integer, so it is handled like VT_I4.
      rvt = resolveUdt(ti, fd->elemdescFunc.tdesc.hreftype, &ignored) == Udt::Enum ? VT_I4 : VT_EMPTY;
    }
    m.hresult = rvt == VT_HRESULT;
    m.ret = ffiOf(rvt);
    // Results by value are plain numbers or none.
    if (!m.ret || m.ret->type == FFI_TYPE_STRUCT || rvt == VT_BSTR || isItfVt(rvt) || rvt == VT_PTR ||
        rvt == VT_SAFEARRAY || m.slot < (s.dispatchBase ? 7 : 3))
      ok = false;
    // The convention decides who removes the arguments from the stack on 32-bit x86, so it must
    // match the function; elsewhere both choices are the same ABI.
    const ffi_abi abi = fd->callconv == CC_CDECL ? FFI_DEFAULT_ABI : stdcallAbi;
    ti->ReleaseFuncDesc(fd);
    if (ok && ffi_prep_cif(&m.cif, abi, static_cast<unsigned>(m.types.size()), m.ret, m.types.data()) != FFI_OK)
      ok = false;
    // Checked after ffi_prep_cif because libffi works out the size of a struct type while
    // preparing a call that uses it.
    if (ok && !s.recordTypes.sizesMatch()) ok = false;  // a record's struct must take its layout's bytes
  }
  return ok;
}

// Builds the shape of iid from the library the registry names for it.
Shape* buildShape(REFIID iid) {
  char g[39];
  formatGuid(iid, g);
  const std::string key = std::string("Interface\\") + g + "\\TypeLib";
  std::string libText, version;
  GUID libid{};
  if (!classesRead(key, "", &libText) || !parseGuid(libText.c_str(), &libid)) return nullptr;
  unsigned major = 0, minor = 0;
  // Both parts of the version are hexadecimal, so "1.a" means major 1 and minor 10. When the value
  // is absent, 0.0 is requested.
  if (classesRead(key, "Version", &version)) std::sscanf(version.c_str(), "%x.%x", &major, &minor);
  ITypeLib* lib = nullptr;
  if (FAILED(LoadRegTypeLib(libid, static_cast<WORD>(major), static_cast<WORD>(minor), LOCALE_USER_DEFAULT, &lib)) || !lib)
    return nullptr;
  ITypeInfo* ti = nullptr;
  HRESULT hr = lib->GetTypeInfoOfGuid(iid, &ti);
  lib->Release();
  if (FAILED(hr) || !ti) return nullptr;
  // A dual's dispatch view leads to its interface view.
  TYPEATTR* attr = nullptr;
  if (SUCCEEDED(ti->GetTypeAttr(&attr)) && attr) {
    const bool dispatch = attr->typekind == TKIND_DISPATCH;
    ti->ReleaseTypeAttr(attr);
    HREFTYPE ref = 0;
    ITypeInfo* view = nullptr;
    // Index -1 asks a dual interface for its other view. collect accepts interface views only, so
    // without this step a dual would be refused.
    if (dispatch && SUCCEEDED(ti->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref)) &&
        SUCCEEDED(ti->GetRefTypeInfo(ref, &view)) && view) {
      ti->Release();
      ti = view;
    }
  }
  auto* s = new Shape;
  s->iid = iid;
  bool ok = collect(ti, *s, 0);
  ti->Release();
  // The table covers at least the slots of IUnknown, or of IDispatch, and grows to the highest
  // function found: a last function on slot 9 makes 10 slots.
  size_t slots = s->dispatchBase ? 7 : 3;
  for (const Method& m : s->methods) slots = std::max(slots, static_cast<size_t>(m.slot) + 1);
  // Sized once, because proxies hold the address of its slots. The null in the first word doubles
  // as an offset to the top of 0.
  s->vtbl.assign(Shape::kPrefix + slots, nullptr);
  s->vtbl[1] = const_cast<std::type_info*>(&typeid(TypedProxyTag));
  void** v = s->slots();
  v[0] = reinterpret_cast<void*>(&tpQueryInterface);
  v[1] = reinterpret_cast<void*>(&tpAddRef);
  v[2] = reinterpret_cast<void*>(&tpRelease);
  if (s->dispatchBase) {
    v[3] = reinterpret_cast<void*>(&tpGetTypeInfoCount);
    v[4] = reinterpret_cast<void*>(&tpGetTypeInfo);
    v[5] = reinterpret_cast<void*>(&tpGetIDsOfNames);
    v[6] = reinterpret_cast<void*>(&tpInvoke);
  }
  for (Method& m : s->methods) {
    if (!ok) break;
    // Code already in the slot may also be one of the fixed functions set above.
    if (v[m.slot]) ok = false;  // two functions on one slot
    void* code = nullptr;
    auto* closure = ok ? static_cast<ffi_closure*>(ffi_closure_alloc(sizeof(ffi_closure), &code)) : nullptr;
    // Recorded before it is prepared, so the cleanup below frees it even when preparation fails.
    // libffi gives two addresses: closure is the one to write through, code the one to call.
    m.closure = closure;
    if (!closure || ffi_prep_closure_loc(closure, &m.cif, onCall, &m, code) != FFI_OK) {
      ok = false;
      break;
    }
    v[m.slot] = code;
  }
  // A hole would make a client's call jump to null, so an interface with a single slot left
  // undescribed gets no proxy at all.
  for (size_t i = 0; i < slots; ++i)
    if (!v[i]) ok = false;  // a slot no function describes
  if (!ok) {
    // Deleting the Shape does not free closures, so they go first, while the Methods that list
    // them still exist.
    for (Method& m : s->methods)
      if (m.closure) ffi_closure_free(m.closure);
    delete s;
    return nullptr;
  }
  return s;
}

// Takes the interfaces out of a record on its apartment's thread: each packed for the other
// side, its slot emptied.
HRESULT stripRecord(const RecordPlan& plan, void* rec, std::vector<Crossing>& out) {
  auto* base = static_cast<uint8_t*>(rec);
  out.assign(plan.slots.size(), Crossing{});
  HRESULT hr = S_OK;
  for (size_t k = 0; k < plan.slots.size(); ++k) {
    const RecordPlan::Slot& slot = plan.slots[k];
    HRESULT one = S_OK;
    if (slot.variant) {
      auto* v = reinterpret_cast<VARIANT*>(base + slot.offset);
      if (!carriesItf(*v)) continue;
      one = packVariant(*v, &out[k]);
      // VariantClear resets the type, but unpackInto on the other side needs it to be in place
      // already. It is saved and put back over a null pointer, which is harmless to clear.
      const VARTYPE vt = v->vt;
      VariantClear(v);
      v->vt = vt;
      v->punkVal = nullptr;
    } else {
      IUnknown* p = nullptr;
      // Copied bytewise, so a slot in a packed record need not be aligned for a pointer.
      std::memcpy(&p, base + slot.offset, sizeof p);
      if (!p) continue;
      one = packItf(p, slot.iid, &out[k]);
      p->Release();
      p = nullptr;
      std::memcpy(base + slot.offset, &p, sizeof p);
    }
    // The first error is kept and the loop goes on, so that every slot is emptied even on failure.
    // Otherwise the record would reach the other apartment with pointers that belong to this one.
    if (FAILED(one) && SUCCEEDED(hr)) hr = one;
  }
  return hr;
}

// Puts what crossed into the emptied slots of a record (consumes the crossings).
void fillRecord(const RecordPlan& plan, void* rec, std::vector<Crossing>& in) {
  auto* base = static_cast<uint8_t*>(rec);
  for (size_t k = 0; k < plan.slots.size() && k < in.size(); ++k) {
    // A slot without an active crossing keeps what the copy holds: null, or a VARIANT without
    // interfaces.
    if (!in[k].active) continue;
    if (plan.slots[k].variant) {
      unpackInto(in[k], reinterpret_cast<VARIANT*>(base + plan.slots[k].offset));
    } else {
      IUnknown* p = unpackItf(in[k]);
      std::memcpy(base + plan.slots[k].offset, &p, sizeof p);
    }
  }
  in.clear();
}

// A copy of a caller's record for the other side, its interfaces packed into c.
HRESULT copyRecordOut(const RecordPlan& plan, void* src, void** copy, std::vector<Crossing>& c) {
  *copy = plan.info->RecordCreate();
  if (!*copy) return E_OUTOFMEMORY;
  HRESULT hr = plan.info->RecordCopy(src, *copy);
  // On failure the copy stays in *copy, where the caller finds it and destroys it along with the
  // others.
  return FAILED(hr) ? hr : stripRecord(plan, *copy, c);
}

// Empties a record whose memory is freed elsewhere.
void scrubRecord(const RecordPlan& plan, void* rec) {
  // Run in the object's apartment, where the interfaces in the record must be released. The zeroes
  // written next leave nothing for a later RecordDestroy in the caller's apartment to release
  // again.
  plan.info->RecordClear(rec);
  std::memset(rec, 0, plan.size);
}

// One call: the caller's interfaces go out as references, the call is made in the object's
// apartment through libffi, and what comes back is unpacked here.
HRESULT carry(TypedProxy& p, const Method& m, void** args, void* rv) {
  if (HRESULT hr = proxyCheck(p.manager); FAILED(hr)) return hr;
  const size_t n = m.params.size();
  std::vector<Crossing> in(n), out(n);
  // libffi gives the address of each argument, with the interface pointer itself at args[0]. A
  // pointer parameter is therefore read through args[i + 1]; a struct passed by value lies at that
  // address directly.
  auto argPtr = [&](size_t i) { return *static_cast<void**>(args[i + 1]); };
  // Records: the copies the object works on, made and given back on this side.
  std::vector<void*> copies(n, nullptr);
  std::vector<std::vector<Crossing>> recIn(n), recOut(n);
  // Shared by every exit once packing has begun. Crossings already unpacked are empty by then, so
  // discarding them changes nothing.
  auto dropRecords = [&] {
    for (size_t i = 0; i < n; ++i) {
      for (auto& c : recIn[i]) discard(c);
      for (auto& c : recOut[i]) discard(c);
      if (copies[i]) m.params[i].rec->info->RecordDestroy(copies[i]);
    }
  };
  // Outgoing: interfaces of the caller's apartment.
  HRESULT hr = S_OK;
  for (size_t i = 0; i < n && SUCCEEDED(hr); ++i) {
    const ParamShape& ps = m.params[i];
    switch (ps.kind) {
      case Kind::Plain:
        break;
      case Kind::Itf:
        hr = packItf(static_cast<IUnknown*>(argPtr(i)), ps.iid, &in[i]);
        break;
      case Kind::ItfRef:
        if (auto** pp = static_cast<IUnknown**>(argPtr(i))) {
          // An out parameter may hold garbage on entry. It is set to null instead of being packed,
          // and stays null if the call does not get through.
          if (!ps.in) *pp = nullptr;
          else if (*pp) hr = packItf(*pp, ps.iid, &in[i]);
        }
        break;
      case Kind::Var:
        hr = packVariant(*static_cast<VARIANT*>(args[i + 1]), &in[i]);
        break;
      case Kind::VarRef:
        if (auto* v = static_cast<VARIANT*>(argPtr(i)); v && ps.in) hr = packVariant(*v, &in[i]);
        break;
      case Kind::Arr:
        hr = packArray(static_cast<SAFEARRAY*>(argPtr(i)), &ps.iid, &in[i]);
        break;
      case Kind::ArrRef:
        if (auto** pp = static_cast<SAFEARRAY**>(argPtr(i))) {
          if (!ps.in) *pp = nullptr;
          else if (*pp) hr = packArray(*pp, &ps.iid, &in[i]);
        }
        break;
      case Kind::Rec:
        hr = copyRecordOut(*ps.rec, args[i + 1], &copies[i], recIn[i]);
        break;
      case Kind::RecRef:
        if (void* r = argPtr(i)) {
          if (ps.in) hr = copyRecordOut(*ps.rec, r, &copies[i], recIn[i]);
          else if (!(copies[i] = ps.rec->info->RecordCreate())) hr = E_OUTOFMEMORY;
        }
        break;
    }
  }
  if (FAILED(hr)) {
    // Parameters packed before the failing one hold references that no one will unpack now.
    for (auto& c : in) discard(c);
    dropRecords();
    return hr;
  }
  // What the object's side works on: its own copies where something is re-wrapped.
  std::vector<void*> values(n + 1);
  std::vector<void*> words(n);
  std::vector<IUnknown*> itfs(n, nullptr);
  std::vector<SAFEARRAY*> arrs(n, nullptr);
  // Value-initialised, so an entry that is not used reads as VT_EMPTY.
  std::vector<VARIANT> vars(n);
  // Separates a call that could not be delivered from one whose method returned an error. hr alone
  // cannot tell, and the cleanup differs.
  bool ran = false;
  IUnknown* target = p.itf;
  hr = callIn(p.server, [&]() -> HRESULT {
    ran = true;
    values[0] = &target;
    for (size_t i = 0; i < n; ++i) {
      const ParamShape& ps = m.params[i];
      // The default is a pointer argument that is null. The cases below fill in words[i] when the
      // caller passed a real pointer, so the object sees null wherever the caller gave it.
      values[i + 1] = &words[i];
      switch (ps.kind) {
        case Kind::Plain:
          values[i + 1] = args[i + 1];
          break;
        case Kind::Itf:
          itfs[i] = unpackItf(in[i]);
          values[i + 1] = &itfs[i];
          break;
        case Kind::ItfRef:
          if (argPtr(i)) {
            itfs[i] = unpackItf(in[i]);
            words[i] = &itfs[i];
          }
          break;
        case Kind::Var:
          // A bitwise copy: strings and other plain contents are still the caller's. An interface
          // in it is replaced on the next line by one valid in this apartment.
          vars[i] = *static_cast<VARIANT*>(args[i + 1]);
          unpackInto(in[i], &vars[i]);
          values[i + 1] = &vars[i];
          break;
        case Kind::VarRef:
          if (auto* v = static_cast<VARIANT*>(argPtr(i))) {
            // An out-only VARIANT starts empty, so whatever the caller's memory held does not
            // reach the object.
            if (ps.in) vars[i] = *v;
            else VariantInit(&vars[i]);
            unpackInto(in[i], &vars[i]);
            words[i] = &vars[i];
          }
          break;
        case Kind::Arr:
          arrs[i] = unpackArray(in[i]);
          values[i + 1] = &arrs[i];
          break;
        case Kind::ArrRef:
          if (argPtr(i)) {
            // An inactive crossing here means that the caller's array pointer was null or
            // out-only, so the object starts from null.
            arrs[i] = in[i].active ? unpackArray(in[i]) : nullptr;
            words[i] = &arrs[i];
          }
          break;
        case Kind::Rec:
          fillRecord(*ps.rec, copies[i], recIn[i]);
          // By-value records are handed over by the address of the copy; libffi reads the bytes
          // from there.
          values[i + 1] = copies[i];
          break;
        case Kind::RecRef:
          if (copies[i]) fillRecord(*ps.rec, copies[i], recIn[i]);
          words[i] = copies[i];
          break;
      }
    }
    void** vtbl = *reinterpret_cast<void***>(target);
    // Clears an error object left on this thread by earlier work, so it is not mistaken for one
    // set by this call.
    SetErrorInfo(0, nullptr);
    ffi_call(const_cast<ffi_cif*>(&m.cif), reinterpret_cast<void (*)()>(vtbl[m.slot]), rv, values.data());
    // Back: what the object gives out as references of its apartment; its side's copies go.
    for (size_t i = 0; i < n; ++i) {
      const ParamShape& ps = m.params[i];
      switch (ps.kind) {
        case Kind::Plain:
          break;
        case Kind::Itf:
          if (itfs[i]) itfs[i]->Release();
          break;
        case Kind::ItfRef:
          // Packing takes a reference for the journey back. The object's side then drops its own,
          // whether or not the parameter goes out.
          if (ps.out && itfs[i]) packItf(itfs[i], ps.iid, &out[i]);
          if (itfs[i]) itfs[i]->Release();
          break;
        case Kind::Var:
          // Cleared only if it carries interfaces, since these were unpacked for this call.
          // Anything else still belongs to the caller, whose VARIANT was copied bit by bit.
          if (carriesItf(vars[i])) VariantClear(&vars[i]);
          break;
        case Kind::VarRef:
          if (argPtr(i)) {
            // The type is kept across VariantClear because the caller's side copies this VARIANT
            // and unpackInto relies on its type. Without interfaces nothing is packed, and the
            // contents move over as they are.
            const VARTYPE vt = vars[i].vt;
            packVariant(vars[i], &out[i]);
            if (out[i].active) {
              VariantClear(&vars[i]);
              vars[i].vt = vt;
            }
          }
          break;
        case Kind::Arr:
          if (arrs[i]) SafeArrayDestroy(arrs[i]);
          break;
        case Kind::ArrRef:
          if (ps.out && arrs[i]) packArray(arrs[i], &ps.iid, &out[i]);
          if (arrs[i]) SafeArrayDestroy(arrs[i]);
          break;
        case Kind::Rec:
          scrubRecord(*ps.rec, copies[i]);
          break;
        case Kind::RecRef:
          // For an out record the interfaces are packed for the caller and the plain data stays in
          // the copy. An in-only record is emptied here, in the apartment its interfaces belong
          // to.
          if (copies[i] && ps.out) stripRecord(*ps.rec, copies[i], recOut[i]);
          else if (copies[i]) scrubRecord(*ps.rec, copies[i]);
          break;
      }
    }
    // libffi widens small integer results to a register, so the HRESULT is read as an ffi_sarg and
    // then narrowed.
    return m.hresult ? static_cast<HRESULT>(*static_cast<ffi_sarg*>(rv)) : S_OK;
  });
  if (!ran) {
    // The call never reached the object's side, so everything packed is still waiting and has to
    // be given up.
    for (auto& c : in) discard(c);
    dropRecords();
    return hr;
  }
  // Into the caller's apartment.
  for (size_t i = 0; i < n; ++i) {
    const ParamShape& ps = m.params[i];
    switch (ps.kind) {
      case Kind::ItfRef:
        if (auto** pp = static_cast<IUnknown**>(argPtr(i)); pp && ps.out) {
          IUnknown* q = unpackItf(out[i]);
          // An in-out parameter replaces the caller's pointer, so the old reference is released
          // here, in its own apartment.
          if (ps.in && *pp) (*pp)->Release();
          *pp = q;
        }
        break;
      case Kind::VarRef:
        if (auto* v = static_cast<VARIANT*>(argPtr(i))) {
          // A VARIANT without interfaces was shared bit by bit, so the object may already have
          // freed its contents, and clearing it here could free them twice. One with interfaces
          // was re-wrapped, so the original still owns its references.
          if (ps.in && carriesItf(*v)) VariantClear(v);  // the caller's own
          *v = vars[i];
          unpackInto(out[i], v);
        }
        break;
      case Kind::ArrRef:
        if (auto** pp = static_cast<SAFEARRAY**>(argPtr(i)); pp && ps.out) {
          SAFEARRAY* q = out[i].active ? unpackArray(out[i]) : nullptr;
          if (ps.in && *pp) SafeArrayDestroy(*pp);
          *pp = q;
        }
        break;
      case Kind::RecRef:
        // The object's record replaces the caller's (its own cleared first when it went in).
        if (void* r = argPtr(i); r && ps.out && copies[i]) {
          if (ps.in) ps.rec->info->RecordClear(r);
          std::memcpy(r, copies[i], ps.rec->size);
          // The bytes just copied took ownership of strings and other contents with them. Zeroing
          // the copy keeps RecordDestroy in dropRecords from freeing what the caller now holds.
          std::memset(copies[i], 0, ps.rec->size);
          fillRecord(*ps.rec, r, recOut[i]);
        }
        break;
      default:
        break;
    }
  }
  // Frees results that no parameter above took; those that were unpacked are empty already.
  for (auto& c : out) discard(c);
  dropRecords();
  return hr;
}

// Entry point of every closure. user is the Method the closure was prepared with, and args[0]
// leads to the proxy the client called, so one closure serves all proxies of the interface.
void onCall(ffi_cif*, void* ret, void** args, void* user) {
  const auto& m = *static_cast<const Method*>(user);
  auto* self = *static_cast<TypedProxy**>(args[0]);
  // Starts as zeroes, so a method that does not return an HRESULT gives zero when the call cannot
  // be delivered.
  alignas(16) uint8_t rv[32] = {};
  HRESULT hr = carry(*self, m, args, rv);
  if (m.ret == &ffi_type_void) return;
  if (m.hresult) {
    *static_cast<ffi_sarg*>(ret) = hr;
    return;
  }
  // Small integers come back widened to a register, as libffi gives them.
  std::memcpy(ret, rv, std::max<size_t>(m.ret->size, m.ret->type == FFI_TYPE_FLOAT ? 0 : sizeof(ffi_arg)));
}

// Orders interface identifiers by their 16 bytes, which have no padding. The order means nothing
// in itself, but it is consistent, and that is all the map needs.
struct IidLess {
  bool operator()(const IID& a, const IID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

}  // namespace

const Shape* shapeOf(REFIID iid) {
  static std::mutex lock;
  static auto* shapes = new std::map<IID, Shape*, IidLess>;  // kept: vtables of live proxies
  // Held while the shape is built, so two threads asking for one interface get the same Shape.
  std::lock_guard g(lock);
  auto it = shapes->find(iid);
  if (it != shapes->end()) return it->second;
  Shape* s = buildShape(iid);
  // Failures are not remembered, so an interface whose type library is registered later can still
  // get a shape.
  if (s) shapes->emplace(iid, s);
  return s;
}

// Stores manager and itf without taking references, so their lifetime is the business of whoever
// creates the proxy. The shared pointer keeps the server apartment object in existence as long as
// the proxy.
TypedProxy* typedProxyNew(const Shape* shape, IUnknown* manager, std::shared_ptr<Apartment> server, IUnknown* itf,
                          uint64_t exp) {
  auto* p = new TypedProxy;
  p->vtbl = const_cast<Shape*>(shape)->slots();
  p->manager = manager;
  p->shape = shape;
  p->server = std::move(server);
  p->itf = itf;
  p->exp = exp;
  return p;
}

void* typedProxyInterface(TypedProxy* p) { return p; }

// Gives the server's export back before the proxy goes. manager and itf are not released here,
// matching typedProxyNew.
void typedProxyFree(TypedProxy* p) {
  exportReleaseFrom(p->server, p->exp);
  delete p;
}

#else  // without libffi no interface is described well enough to cross

// Null tells callers that no typed proxy can be made for the interface, the same answer as for one
// whose shape cannot be built.
const Shape* shapeOf(win::REFIID) { return nullptr; }
TypedProxy* typedProxyNew(const Shape*, win::IUnknown*, std::shared_ptr<Apartment>, win::IUnknown*, uint64_t) {
  return nullptr;
}
void* typedProxyInterface(TypedProxy*) { return nullptr; }
void typedProxyFree(TypedProxy*) {}

#endif

}  // namespace vorn::com
