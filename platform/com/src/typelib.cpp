// Type libraries: ITypeLib and ITypeInfo over the loaded model, the built-in standard library,
// the creation interfaces, registration and lookup by LIBID and version, and the name hash.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>

#include "com_internal.h"
#include "typelib_model.h"
#include "unknown_impl.h"
#include "win/registry.h"

#if VORN_HAVE_FFI
#include <ffi.h>

#include "ffi_types.h"
#endif

namespace vorn::com::tlb {
using namespace win;

namespace {

// Not an index but a fixed marker, so refTypeInfo() compares a reference with it before it splits
// the value into index and flag bits. It leads to type 1 of the built-in library.
constexpr HREFTYPE kIDispatchRef = 0x7FFFFFF0u;  // the dispatch view's base: the standard IDispatch
constexpr ULONG kPtr = sizeof(void*);

// Measures the alignment T gets as a struct member, by placing it after a single char and reading
// its offset. This can differ from the type's preferred alignment: under the 32-bit x86 System V
// rules an int64_t member lands at offset 4, on x86-64 at 8. Record layouts must use the member
// value to agree with compiled C structs.
template <class T>
constexpr ULONG fieldAlign() {
  struct S {
    char c;
    T t;
  };
  return offsetof(S, t);
}

// Upper-cases ASCII and the Latin-1 letters, whose two cases lie 32 apart: 0xE9 becomes 0xC9. 0xF7
// is the division sign and has no capital, and 0xFF is left alone because its capital lies outside
// Latin-1. One unit maps to one unit, which IsName() relies on. The name hash folds with this
// function too, so a change here changes the hash values.
char16_t fold(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
  return c;
}
// Compares without regard to case, where b must end in a zero unit. The test of b[i] inside the
// loop stops at the end of a shorter b, and the last line rejects a longer one: "Foo" against
// "FOOD" passes the loop and then fails on the D.
bool sameName(const std::u16string& a, const char16_t* b) {
  size_t i = 0;
  for (; i < a.size(); ++i)
    if (!b[i] || fold(a[i]) != fold(b[i])) return false;
  return b[i] == 0;
}
// Allocates by length, so zero units inside the string survive. An empty string gives an empty
// BSTR and not null; callers that want null for an empty text test for it first. The caller owns
// the result.
BSTR bstr(const std::u16string& s) { return SysAllocStringLen(s.data(), static_cast<UINT>(s.size())); }
// Lets a caller pass null to a setter to empty the stored string.
std::u16string text(const OLECHAR* s) { return s ? std::u16string(s) : std::u16string(); }

std::string guidText(const GUID& g) {
  // 38 characters for the braced form of a GUID (32 digits, 4 hyphens, 2 braces) and the
  // terminator.
  char t[39];
  formatGuid(g, t);
  return t;
}

// The standard library "stdole2.tlb": IUnknown, IDispatch, GUID and OLE_COLOR.
Lib makeStdole() {
  Lib lib;
  lib.name = u"stdole";
  lib.doc = u"OLE Automation";
  lib.guid = LIBID_stdole;
  lib.major = 2;
  lib.syskind = sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32;
  auto ptr = [](TSpec s) {
    TSpec p;
    p.vt = VT_PTR;
    p.sub = std::make_shared<TSpec>(std::move(s));
    return p;
  };
  auto base = [](VARTYPE vt) {
    TSpec s;
    s.vt = vt;
    return s;
  };
  auto param = [](const char16_t* n, TSpec t, USHORT flags) {
    Param p;
    p.name = n;
    p.type = std::move(t);
    p.flags = flags;
    return p;
  };
  auto func = [&](const char16_t* n, MEMBERID id, VARTYPE ret, std::vector<Param> ps) {
    Func f;
    f.name = n;
    f.memid = id;
    f.ret = base(ret);
    f.params = std::move(ps);
    return f;
  };
  // Points at type 2, the GUID record, before that type is built. It holds because the list
  // assigned to lib.types below puts the record third.
  TSpec guidRef;
  guidRef.vt = VT_USERDEFINED;
  guidRef.href = localRef(2);
  Type unk;
  unk.name = u"IUnknown";
  unk.guid = IID_IUnknown;
  unk.flags = TYPEFLAG_FHIDDEN;
  // IUnknown has three functions and IDispatch adds four, which gives the seven slots that
  // slotsOf() and GetTypeAttr() use as a constant for dispatch interfaces. The member ids of the
  // two interfaces start at different bases, so an id looked up through the inheritance chain
  // names one function.
  unk.funcs = {func(u"QueryInterface", 0x60000000, VT_HRESULT,
                    {param(u"riid", ptr(guidRef), PARAMFLAG_FIN), param(u"ppvObj", ptr(ptr(base(VT_VOID))), PARAMFLAG_FOUT)}),
               func(u"AddRef", 0x60000001, VT_UI4, {}), func(u"Release", 0x60000002, VT_UI4, {})};
  for (auto& f : unk.funcs) f.flags = FUNCFLAG_FRESTRICTED;
  Type disp;
  disp.name = u"IDispatch";
  disp.guid = IID_IDispatch;
  disp.flags = TYPEFLAG_FHIDDEN;
  disp.impls = {Impl{localRef(0), 0}};
  disp.funcs = {
      func(u"GetTypeInfoCount", 0x60010000, VT_HRESULT, {param(u"pctinfo", ptr(base(VT_UINT)), PARAMFLAG_FOUT)}),
      func(u"GetTypeInfo", 0x60010001, VT_HRESULT,
           {param(u"itinfo", base(VT_UINT), PARAMFLAG_FIN), param(u"lcid", base(VT_UI4), PARAMFLAG_FIN),
            param(u"pptinfo", ptr(ptr(base(VT_VOID))), PARAMFLAG_FOUT)}),
      func(u"GetIDsOfNames", 0x60010002, VT_HRESULT,
           {param(u"riid", ptr(guidRef), PARAMFLAG_FIN), param(u"rgszNames", ptr(ptr(base(VT_I1))), PARAMFLAG_FIN),
            param(u"cNames", base(VT_UINT), PARAMFLAG_FIN), param(u"lcid", base(VT_UI4), PARAMFLAG_FIN),
            param(u"rgdispid", ptr(base(VT_I4)), PARAMFLAG_FOUT)}),
      func(u"Invoke", 0x60010003, VT_HRESULT,
           {param(u"dispidMember", base(VT_I4), PARAMFLAG_FIN), param(u"riid", ptr(guidRef), PARAMFLAG_FIN),
            param(u"lcid", base(VT_UI4), PARAMFLAG_FIN), param(u"wFlags", base(VT_UI2), PARAMFLAG_FIN),
            param(u"pdispparams", ptr(base(VT_VOID)), PARAMFLAG_FIN),
            param(u"pvarResult", ptr(base(VT_VARIANT)), PARAMFLAG_FOUT),
            param(u"pexcepinfo", ptr(base(VT_VOID)), PARAMFLAG_FOUT),
            param(u"puArgErr", ptr(base(VT_UINT)), PARAMFLAG_FOUT)})};
  for (auto& f : disp.funcs) f.flags = FUNCFLAG_FRESTRICTED;
  Type guid;
  guid.name = u"GUID";
  guid.kind = TKIND_RECORD;
  guid.flags = TYPEFLAG_FHIDDEN;
  auto field = [](const char16_t* n, MEMBERID id, TSpec t) {
    Var v;
    v.name = n;
    v.memid = id;
    v.type = std::move(t);
    return v;
  };
  // An eight-byte array of alignment 1. With the fields before it at 0, 4 and 6 it starts at 8, so
  // the record comes to 16 bytes with alignment 4, the same as a GUID in memory.
  TSpec data4;
  data4.vt = VT_CARRAY;
  data4.dims = {SAFEARRAYBOUND{8, 0}};
  data4.sub = std::make_shared<TSpec>(base(VT_UI1));
  guid.vars = {field(u"Data1", 0x40000000, base(VT_UI4)), field(u"Data2", 0x40000001, base(VT_UI2)),
               field(u"Data3", 0x40000002, base(VT_UI2)), field(u"Data4", 0x40000003, data4)};
  Type color;
  color.name = u"OLE_COLOR";
  color.kind = TKIND_ALIAS;
  color.guid = {0x66504301, 0xBE0F, 0x101A, {0x8B, 0xBB, 0x00, 0xAA, 0x00, 0x30, 0x0C, 0xAB}};
  color.alias = base(VT_UI4);
  // The order is part of the contract: reference 0 is the base of IDispatch, reference 2 is the
  // GUID record, and refTypeInfo() asks for types 1 and 2 by number. New types belong at the end.
  lib.types = {unk, disp, guid, color};
  return lib;
}

// Records handed out (TYPEATTR, FUNCDESC, VARDESC) with what their pointers reach.
struct DescStore {
  // Deques, because the descriptors handed out hold raw pointers into these containers and
  // appending to a deque leaves its existing elements where they are. A vector here would move
  // them when it grows and leave dangling pointers in the earlier descriptors.
  std::deque<TYPEDESC> tds;
  // An ARRAYDESC has a variable length, so it is built in a buffer of 64-bit words, which also
  // gives it the alignment its pointers need. The buffer of an inner vector stays put when more
  // arrays are appended.
  std::deque<std::vector<uint64_t>> arrays;
  std::deque<PARAMDESCEX> defaults;
  std::deque<VARIANT> values;
  // Resized once to the parameter count before any element is filled. Growing it later would
  // invalidate both the references in use and the pointer stored in the FUNCDESC.
  std::vector<ELEMDESC> elems;
  // Frees the strings that toVariant() allocated for default values and constants. The type
  // descriptors themselves own nothing beyond the containers.
  ~DescStore() {
    for (auto& d : defaults) VariantClear(&d.varDefaultValue);
    for (auto& v : values) VariantClear(&v);
  }
  // Turns a TSpec tree into the pointer-linked TYPEDESC form, with the first level in *out and the
  // deeper ones in this store. For a pointer to a pointer to void, *out is VT_PTR and leads to
  // tds[0], also VT_PTR, which leads to tds[1], VT_VOID. A level that lacks its inner type keeps
  // the null pointer left by the memset.
  void fill(TYPEDESC* out, const TSpec& t) {
    std::memset(out, 0, sizeof *out);
    out->vt = t.vt;
    if (t.vt == VT_USERDEFINED) {
      out->hreftype = t.href;
    } else if (t.vt == VT_CARRAY) {
      // The header up to the bounds plus one SAFEARRAYBOUND per dimension, rounded up to whole
      // 8-byte words. Room for one bound is kept even without dimensions, since the struct
      // declares one.
      size_t bytes = offsetof(ARRAYDESC, rgbounds) + sizeof(SAFEARRAYBOUND) * (t.dims.empty() ? 1 : t.dims.size());
      arrays.emplace_back((bytes + 7) / 8, 0);
      auto* a = reinterpret_cast<ARRAYDESC*>(arrays.back().data());
      a->cDims = static_cast<USHORT>(t.dims.size());
      for (size_t i = 0; i < t.dims.size(); ++i) a->rgbounds[i] = t.dims[i];
      fill(&a->tdescElem, t.sub ? *t.sub : TSpec{});
      out->lpadesc = a;
    } else if (t.sub) {
      // Taken before the recursion, which appends the deeper levels behind it.
      TYPEDESC* sub = &tds.emplace_back();
      fill(sub, *t.sub);
      out->lptdesc = sub;
    }
  }
};
// The public descriptor must stay the first member of this block and of the two below.
// ReleaseFuncDesc() and its siblings get only the descriptor's address and cast it back to the
// block, whose deletion frees whatever the descriptor points to.
struct FuncBlock {
  FUNCDESC fd;
  DescStore s;
};
struct VarBlock {
  VARDESC vd;
  DescStore s;
};
struct AttrBlock {
  TYPEATTR a;
  DescStore s;
};

// Builds a VARIANT that the caller must clear, since a string is allocated anew. Object types have
// no stored value but null. Other types copy plainSize() bytes from bits; where that size is 0,
// just the type tag is set.
void toVariant(const Value& v, VARIANT* out) {
  VariantInit(out);
  if (v.vt == VT_BSTR) {
    out->bstrVal = bstr(v.text);
  } else if (v.vt == VT_DISPATCH || v.vt == VT_UNKNOWN) {
    out->punkVal = nullptr;
  } else {
    size_t n = plainSize(v.vt);
    if (n) std::memcpy(&out->llVal, &v.bits, n);
  }
  out->vt = v.vt;
}

// The reverse of toVariant(), for defaults and constants given to the creation interfaces. It
// returns false for what the model cannot hold: a live object pointer, or a type for which
// plainSize() gives 0. By then *v has already been changed, so a caller should discard it on
// failure.
bool fromVariant(const VARIANT& in, Value* v) {
  v->vt = in.vt;
  v->bits = 0;
  v->text.clear();
  switch (in.vt) {
    case VT_EMPTY: case VT_NULL: return true;
    // The length comes from the BSTR and not from a terminator, so embedded zeros are kept. A null
    // BSTR becomes an empty text.
    case VT_BSTR: v->text.assign(in.bstrVal ? in.bstrVal : u"", in.bstrVal ? SysStringLen(in.bstrVal) : 0); return true;
    case VT_DISPATCH: case VT_UNKNOWN: return in.punkVal == nullptr;
    default: {
      size_t n = plainSize(in.vt);
      if (!n) return false;
      std::memcpy(&v->bits, &in.llVal, n);
      return true;
    }
  }
}

class LibImpl;

// One type of a loaded library in one view (a dual's dispatch view is its default).
class TypeInfoImpl final : public UnknownImpl<TypeInfoImpl, ITypeInfo, IID_ITypeInfo> {
 public:
  TypeInfoImpl(LibImpl* lib, size_t index, bool interfaceView);
  ~TypeInfoImpl();
  HRESULT STDMETHODCALLTYPE GetTypeAttr(TYPEATTR** attr) override;
  HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp** comp) override {
    if (comp) *comp = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetFuncDesc(UINT index, FUNCDESC** desc) override;
  HRESULT STDMETHODCALLTYPE GetVarDesc(UINT index, VARDESC** desc) override;
  HRESULT STDMETHODCALLTYPE GetNames(MEMBERID memid, BSTR* names, UINT maxNames, UINT* count) override;
  HRESULT STDMETHODCALLTYPE GetRefTypeOfImplType(UINT index, HREFTYPE* ref) override;
  HRESULT STDMETHODCALLTYPE GetImplTypeFlags(UINT index, INT* flags) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override;
  HRESULT STDMETHODCALLTYPE Invoke(void* instance, MEMBERID memid, WORD flags, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO* excep, UINT* argErr) override;
  HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID memid, BSTR* name, BSTR* doc, DWORD* helpContext,
                                             BSTR* helpFile) override;
  HRESULT STDMETHODCALLTYPE GetDllEntry(MEMBERID, INVOKEKIND, BSTR*, BSTR*, WORD*) override {
    return TYPE_E_WRONGTYPEKIND;
  }
  HRESULT STDMETHODCALLTYPE GetRefTypeInfo(HREFTYPE ref, ITypeInfo** info) override;
  HRESULT STDMETHODCALLTYPE AddressOfMember(MEMBERID, INVOKEKIND, void** address) override {
    if (address) *address = nullptr;
    return TYPE_E_WRONGTYPEKIND;
  }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
  HRESULT STDMETHODCALLTYPE GetMops(MEMBERID, BSTR* mops) override {
    if (mops) *mops = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetContainingTypeLib(ITypeLib** lib, UINT* index) override;
  void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR* attr) override { delete reinterpret_cast<AttrBlock*>(attr); }
  void STDMETHODCALLTYPE ReleaseFuncDesc(FUNCDESC* desc) override { delete reinterpret_cast<FuncBlock*>(desc); }
  void STDMETHODCALLTYPE ReleaseVarDesc(VARDESC* desc) override { delete reinterpret_cast<VarBlock*>(desc); }

  const Type& type() const;
  int kind() const { return kind_; }
  const std::vector<Func>& funcs() const { return funcs_; }
  LibImpl* library() const { return lib_; }
  size_t typeIndex() const { return index_; }
  // In bytes, as FUNCDESC reports them, and parallel to both funcs_ and the model's function list.
  // Invoke() divides by the pointer size to get the vtable index.
  std::vector<SHORT> slots_;  // oVft of each function in this view

 private:
  const Func* funcByMemid(MEMBERID memid) const;
  // A counted reference held for the life of this object. type() returns references into that
  // library's model, so they stay valid as long as this object does.
  LibImpl* lib_;
  size_t index_;
  // Makes a difference for dual interfaces alone: true shows the vtable interface, false the
  // dispatch view. The true form is reached through a reference that carries kViewBit.
  bool interfaceView_;
  int kind_;
  // A copy and not a reference, because the dispatch view rewrites results and drops parameters.
  // Positions stay the same as in the model, so an index found in one list is good for the other.
  std::vector<Func> funcs_;
};

// A loaded library: the model and its layout for the running ABI.
class LibImpl final : public UnknownImpl<LibImpl, ITypeLib, IID_ITypeLib> {
 public:
  // Every layout is worked out here, so that the calls only read.
  explicit LibImpl(Lib lib) : lib_(std::move(lib)), layouts_(lib_.types.size()) {
    for (size_t i = 0; i < layouts_.size(); ++i) layout(i);
  }
  UINT STDMETHODCALLTYPE GetTypeInfoCount() override { return static_cast<UINT>(lib_.types.size()); }
  // Hands out the default view, so a dual interface arrives as its dispatch form. The caller owns
  // the new object, which in turn keeps this library alive.
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, ITypeInfo** info) override {
    if (!info) return E_INVALIDARG;
    *info = nullptr;
    if (index >= lib_.types.size()) return TYPE_E_ELEMENTNOTFOUND;
    *info = new TypeInfoImpl(this, index, false);
    return S_OK;
  }
  // Must agree with the kind that the object from GetTypeInfo() reports, hence the special case
  // for duals.
  HRESULT STDMETHODCALLTYPE GetTypeInfoType(UINT index, TYPEKIND* kind) override {
    if (!kind) return E_INVALIDARG;
    if (index >= lib_.types.size()) return TYPE_E_ELEMENTNOTFOUND;
    const Type& t = lib_.types[index];
    *kind = static_cast<TYPEKIND>(isDual(t) ? TKIND_DISPATCH : t.kind);
    return S_OK;
  }
  // The first type with the GUID wins. GUID_NULL finds nothing, because types without a GUID share
  // it and any answer would be arbitrary; refTypeInfo() has its own way to the one built-in type
  // that needs this.
  HRESULT STDMETHODCALLTYPE GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) override {
    if (!info) return E_INVALIDARG;
    *info = nullptr;
    for (size_t i = 0; i < lib_.types.size(); ++i)
      if (lib_.types[i].guid == guid && !(guid == GUID_NULL)) return GetTypeInfo(static_cast<UINT>(i), info);
    return TYPE_E_ELEMENTNOTFOUND;
  }
  HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR** attr) override {
    if (!attr) return E_INVALIDARG;
    auto* a = new TLIBATTR{};
    a->guid = lib_.guid;
    a->lcid = lib_.lcid;
    a->syskind = static_cast<SYSKIND>(lib_.syskind);
    a->wMajorVerNum = lib_.major;
    a->wMinorVerNum = lib_.minor;
    a->wLibFlags = lib_.flags;
    *attr = a;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp** comp) override {
    if (comp) *comp = nullptr;
    return E_NOTIMPL;
  }
  // Index -1 asks about the library itself. Each output pointer may be null. An empty description
  // or help file comes back as a null BSTR, while the name is returned even when empty.
  HRESULT STDMETHODCALLTYPE GetDocumentation(INT index, BSTR* name, BSTR* doc, DWORD* help, BSTR* file) override {
    const std::u16string *n, *d;
    DWORD h;
    if (index == -1) {
      n = &lib_.name; d = &lib_.doc; h = lib_.help;
    } else if (index >= 0 && static_cast<size_t>(index) < lib_.types.size()) {
      n = &lib_.types[index].name; d = &lib_.types[index].doc; h = lib_.types[index].help;
    } else {
      return TYPE_E_ELEMENTNOTFOUND;
    }
    if (name) *name = bstr(*n);
    if (doc) *doc = d->empty() ? nullptr : bstr(*d);
    if (help) *help = h;
    if (file) *file = lib_.helpFile.empty() ? nullptr : bstr(lib_.helpFile);
    return S_OK;
  }
  // On a match the stored spelling is written over the caller's buffer, so "getvalue" may come
  // back as "GetValue". Folding maps unit to unit, so both have the same length and the terminator
  // stays untouched. The first hit in the order of types, functions with their parameters, then
  // variables decides; the hash argument is not used.
  HRESULT STDMETHODCALLTYPE IsName(LPOLESTR name, ULONG, BOOL* found) override {
    if (!name || !found) return E_INVALIDARG;
    *found = FALSE;
    auto hit = [&](const std::u16string& s) {
      if (*found || !sameName(s, name)) return;
      *found = TRUE;
      std::memcpy(name, s.data(), s.size() * sizeof(char16_t));  // the stored case, same length
    };
    for (const auto& t : lib_.types) {
      hit(t.name);
      for (const auto& f : t.funcs) {
        hit(f.name);
        for (const auto& p : f.params) hit(p.name);
      }
      for (const auto& v : t.vars) hit(v.name);
    }
    return S_OK;
  }
  // *found is the capacity of both arrays on entry and the number filled on return; with 0 the
  // arrays may be null. A type gives at most one entry: its own name, reported as MEMBERID_NIL,
  // goes before a function, and a function before a variable. Parameter names are not searched
  // here, unlike in IsName().
  HRESULT STDMETHODCALLTYPE FindName(LPOLESTR name, ULONG, ITypeInfo** infos, MEMBERID* ids, USHORT* found) override {
    if (!name || !found || (*found && (!infos || !ids))) return E_INVALIDARG;
    USHORT max = *found, n = 0;
    for (size_t i = 0; i < lib_.types.size() && n < max; ++i) {
      const Type& t = lib_.types[i];
      MEMBERID id = 0;
      bool hit = sameName(t.name, name);
      if (hit) id = MEMBERID_NIL;
      for (size_t k = 0; !hit && k < t.funcs.size(); ++k)
        if (sameName(t.funcs[k].name, name)) { hit = true; id = t.funcs[k].memid; }
      for (size_t k = 0; !hit && k < t.vars.size(); ++k)
        if (sameName(t.vars[k].name, name)) { hit = true; id = t.vars[k].memid; }
      if (!hit) continue;
      infos[n] = new TypeInfoImpl(this, i, false);
      ids[n++] = id;
    }
    *found = n;
    return S_OK;
  }
  void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR* attr) override { delete attr; }

  static bool isDual(const Type& t) { return t.kind == TKIND_INTERFACE && (t.flags & TYPEFLAG_FDUAL); }
  const Lib& lib() const { return lib_; }

  struct Layout {
    int state = 0;  // 0 not yet, 1 in progress, 2 done
    // A size of 0 after layout marks a type that could not be laid out. sizeOf() and the record
    // code treat it as a failure.
    ULONG size = 0, align = 1;
    // One entry for each variable of a record or union, including those that take no space in the
    // instance, so the variable's index can be used directly.
    std::vector<ULONG> varOffsets;
    int slots = 0;  // interfaces: every slot of the vtable
  };
  const Layout& layout(size_t index);
  HRESULT refTypeInfo(HREFTYPE ref, ITypeInfo** info);
  // Size and alignment of a written type; false when it cannot be laid out.
  bool sizeOf(const TSpec& t, ULONG* size, ULONG* align);
  // Vtable slots of an interface referred to by ref.
  int slotsOf(HREFTYPE ref);

 private:
  Lib lib_;
  // Sized from lib_.types in the constructor's initializer list. Members are initialised in the
  // order of declaration, so this has to stay below lib_. It does not grow afterwards, which keeps
  // the references that layout() holds across its recursion valid.
  std::vector<Layout> layouts_;
};

LibImpl* stdole() {
  // The first reference is never given up, so balanced AddRef and Release calls by users cannot
  // destroy the library. The function-local static also makes the first use from several threads
  // build it once.
  static LibImpl* lib = new LibImpl(makeStdole());  // lives as long as the process
  return lib;
}

// Decodes a reference. Local ones hold the type index from bit 2 up, so 12 is type 3, with
// kViewBit asking for the interface view of a dual. External ones index the externs list in the
// same way. Stray flag bits, an index past the end, or the view bit on a type that is not dual
// give TYPE_E_ELEMENTNOTFOUND. On success the caller owns *info.
HRESULT LibImpl::refTypeInfo(HREFTYPE ref, ITypeInfo** info) {
  if (!info) return E_INVALIDARG;
  *info = nullptr;
  if (ref == kIDispatchRef) return stdole()->GetTypeInfo(1, info);
  if (ref & kExternRef) {
    size_t i = (ref & ~kExternRef) >> 2;
    if ((ref & 3) || i >= lib_.externs.size()) return TYPE_E_ELEMENTNOTFOUND;
    const Extern& e = lib_.externs[i];
    // stdole2.tlb's one type without a GUID of its own is the GUID record: a reference names it by GUID_NULL.
    if (e.lib == LIBID_stdole) return e.type == GUID_NULL ? stdole()->GetTypeInfo(2, info)
                                                          : stdole()->GetTypeInfoOfGuid(e.type, info);
    if (e.lib == lib_.guid) return GetTypeInfoOfGuid(e.type, info);
    // Libraries that refer to each other load each other once, not without end.
    static thread_local int depth = 0;
    // Loading a library lays out its types, and that can come back here for a further library.
    // Depths 0 to 4 pass, so at most five loads nest on a thread; the next one fails with
    // TYPE_E_UNDEFINEDTYPE, and the layout that asked goes on without the type.
    if (depth > 4) return TYPE_E_UNDEFINEDTYPE;
    ITypeLib* other = nullptr;
    ++depth;
    HRESULT hr = LoadRegTypeLib(e.lib, e.major, e.minor, LOCALE_USER_DEFAULT, &other);
    --depth;
    if (FAILED(hr)) return hr;
    hr = other->GetTypeInfoOfGuid(e.type, info);
    // The type information holds its own reference to the library, so the local one can go at
    // once.
    other->Release();
    return hr;
  }
  size_t i = ref >> 2;
  if ((ref & 2) || i >= lib_.types.size()) return TYPE_E_ELEMENTNOTFOUND;
  bool view = (ref & kViewBit) != 0;
  if (view && !isDual(lib_.types[i])) return TYPE_E_ELEMENTNOTFOUND;
  *info = new TypeInfoImpl(this, i, view);
  return S_OK;
}

int LibImpl::slotsOf(HREFTYPE ref) {
  if (!(ref & kExternRef) && ref != kIDispatchRef) {
    size_t i = ref >> 2;
    if (i >= lib_.types.size()) return 0;
    const Type& t = lib_.types[i];
    // The three slots of IUnknown and the four of IDispatch. A pure dispatch interface adds no
    // slots of its own, since its members are reached through Invoke.
    if (t.kind == TKIND_DISPATCH) return 7;
    return t.kind == TKIND_INTERFACE ? layout(i).slots : 0;
  }
  ITypeInfo* ti = nullptr;
  if (FAILED(refTypeInfo(ref, &ti))) return 0;
  int slots = 0;
  if (auto* our = dynamic_cast<TypeInfoImpl*>(ti); our && our->kind() == TKIND_INTERFACE) {
    slots = static_cast<int>(our->funcs().size()) + (our->slots_.empty() ? 0 : our->slots_.front() / static_cast<int>(kPtr));
  } else {
    TYPEATTR* a = nullptr;
    if (SUCCEEDED(ti->GetTypeAttr(&a))) {
      slots = a->cbSizeVft / static_cast<int>(kPtr);
      ti->ReleaseTypeAttr(a);
    }
  }
  ti->Release();
  return slots;
}

bool LibImpl::sizeOf(const TSpec& t, ULONG* size, ULONG* align) {
  switch (t.vt) {
    // The sizes here are those of the C types the automation types stand for in memory. VT_BOOL
    // takes 2 bytes, and VT_INT and VT_UINT take 4 on 32-bit and 64-bit builds alike.
    case VT_I1: case VT_UI1: *size = 1; *align = 1; return true;
    case VT_I2: case VT_UI2: case VT_BOOL: *size = 2; *align = 2; return true;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: case VT_HRESULT:
      *size = 4; *align = 4; return true;
    case VT_I8: case VT_UI8: case VT_CY: *size = 8; *align = fieldAlign<int64_t>(); return true;
    case VT_R8: case VT_DATE: *size = 8; *align = fieldAlign<double>(); return true;
    case VT_DECIMAL: *size = sizeof(DECIMAL); *align = fieldAlign<DECIMAL>(); return true;
    case VT_VARIANT: *size = sizeof(VARIANT); *align = fieldAlign<VARIANT>(); return true;
    case VT_BSTR: case VT_PTR: case VT_DISPATCH: case VT_UNKNOWN: case VT_SAFEARRAY: case VT_LPSTR: case VT_LPWSTR:
      *size = kPtr; *align = kPtr; return true;
    case VT_CARRAY: {
      // The element size times each dimension: 4-byte elements in bounds of 10 and 3 give 120
      // bytes, aligned like one element. The product is kept in 64 bits and checked after each
      // step, so it cannot wrap before the limit is noticed.
      ULONG es, ea;
      if (!t.sub || !sizeOf(*t.sub, &es, &ea)) return false;
      uint64_t n = es;
      for (const auto& d : t.dims) {
        n *= d.cElements;
        if (n > 0x7FFFFFFF) return false;
      }
      *size = static_cast<ULONG>(n);
      *align = ea;
      return true;
    }
    case VT_USERDEFINED: {
      if (!(t.href & kExternRef) && (t.href >> 2) < lib_.types.size()) {
        size_t i = t.href >> 2;
        const Type& u = lib_.types[i];
        if (u.kind == TKIND_ALIAS) {
          // State 1 marks an alias that is being followed. Meeting it again means the aliases lead
          // back to themselves and have no size.
          if (layouts_[i].state == 1) return false;
          layouts_[i].state = 1;
          bool ok = sizeOf(u.alias, size, align);
          layouts_[i].state = 0;
          return ok;
        }
        const Layout& l = layout(i);
        // Still in progress means that the record contains itself by value, which has no finite
        // size. A record that holds a pointer to itself does not come here, because VT_PTR is
        // sized without a look at its target.
        if (l.state != 2) return false;
        *size = l.size;
        *align = l.align;
        return *size != 0;
      }
      ITypeInfo* ti = nullptr;
      if (FAILED(refTypeInfo(t.href, &ti))) return false;
      TYPEATTR* a = nullptr;
      bool ok = SUCCEEDED(ti->GetTypeAttr(&a));
      if (ok) {
        *size = a->cbSizeInstance;
        *align = a->cbAlignment ? a->cbAlignment : 1;
        ok = *size != 0;
        ti->ReleaseTypeAttr(a);
      }
      ti->Release();
      return ok;
    }
    default:
      return false;
  }
}

// Works out one type once and keeps the result. It recurses through sizeOf() and slotsOf() into
// the types this one uses, so the state is set to 1 before that and to 2 at the end. A caller that
// meets state 1 has found a cycle and sees the unfinished entry.
const LibImpl::Layout& LibImpl::layout(size_t index) {
  Layout& l = layouts_[index];
  if (l.state == 2 || l.state == 1) return l;  // in progress: a cycle, left unlaid
  l.state = 1;
  const Type& t = lib_.types[index];
  switch (t.kind) {
    case TKIND_RECORD: case TKIND_UNION: {
      ULONG off = 0, max = 0, align = 1;
      bool ok = true;
      for (const auto& v : t.vars) {
        ULONG s = 0, a = 1;
        // Constants and static members take no room in the instance. They still get an entry, so
        // that varOffsets stays in step with the variable list.
        if (v.varkind != VAR_PERINSTANCE) {
          l.varOffsets.push_back(0);
          continue;
        }
        // A field of unknown size does not stop the loop. The later fields still get entries, and
        // the size of 0 set at the end marks the whole record as unusable.
        if (!sizeOf(v.type, &s, &a)) ok = false;
        if (a > align) align = a;
        if (t.kind == TKIND_UNION) {
          l.varOffsets.push_back(0);
          if (s > max) max = s;
        } else {
          // Rounds the offset up to the field's alignment. For fields of 1, 4 and 2 bytes the
          // offsets are 0, 4 and 8, the fields end at 10, and the total is rounded up to the
          // largest alignment, 4, which gives 12. The tail padding keeps the elements of an array
          // of such records aligned.
          off = (off + a - 1) / a * a;
          l.varOffsets.push_back(off);
          if (s > 0x7FFFFFFF - off) ok = false;
          else off += s;
        }
      }
      ULONG end = t.kind == TKIND_UNION ? max : off;
      l.size = ok ? (end + align - 1) / align * align : 0;
      l.align = align;
      break;
    }
    // The same width as the VT_I4 that resolve() substitutes for an enumeration when a call is
    // made.
    case TKIND_ENUM: l.size = 4; l.align = 4; break;
    case TKIND_ALIAS: {
      ULONG s = 0, a = 1;
      if (sizeOf(t.alias, &s, &a)) { l.size = s; l.align = a; }
      break;
    }
    case TKIND_INTERFACE: {
      // The base's slots come first in the vtable. An interface with two functions over IDispatch
      // has 7 + 2 = 9 slots, and its own start at number 7. The TypeInfoImpl constructor subtracts
      // the function count again to find that start.
      int base = t.impls.empty() ? 0 : slotsOf(t.impls[0].href);
      l.slots = base + static_cast<int>(t.funcs.size());
      l.size = kPtr;
      l.align = kPtr;
      break;
    }
    default: l.size = kPtr; l.align = kPtr; break;
  }
  l.state = 2;
  return l;
}

// The interface chain is walked by recursion; a damaged library can close it into a cycle.
class ChainStep {
 public:
  ChainStep() { ++tDepth; }
  ~ChainStep() { --tDepth; }
  ChainStep(const ChainStep&) = delete;
  ChainStep& operator=(const ChainStep&) = delete;
  bool tooDeep() const { return tDepth > kMaxChain; }

 private:
  // Counted per thread and shared by GetNames() and GetIDsOfNames(), which each hold a ChainStep
  // across the call into the base. 64 nested steps pass and the 65th is refused. The destructor
  // lowers the count on each way out, so an early return cannot leave it raised.
  static constexpr int kMaxChain = 64;
  static inline thread_local int tDepth = 0;
};

// Prepares one view of the type. The library reference is taken first, because type() and layout()
// read from it. A dual opened without interfaceView is presented as TKIND_DISPATCH with rewritten
// functions, but keeps its real vtable offsets for Invoke().
TypeInfoImpl::TypeInfoImpl(LibImpl* lib, size_t index, bool interfaceView)
    : lib_(lib), index_(index), interfaceView_(interfaceView) {
  lib_->AddRef();
  const Type& t = type();
  const bool dispView = LibImpl::isDual(t) && !interfaceView;
  kind_ = dispView ? TKIND_DISPATCH : t.kind;
  funcs_ = t.funcs;
  int base = 0;
  if (t.kind == TKIND_INTERFACE) {
    // The number of inherited slots, which is where the type's own functions begin. With 9 slots
    // and 2 functions it is 7, so on a 64-bit build the offsets are 56 and 64.
    base = lib_->layout(index).slots - static_cast<int>(t.funcs.size());
  }
  for (size_t i = 0; i < funcs_.size(); ++i) {
    Func& f = funcs_[i];
    slots_.push_back(t.kind == TKIND_INTERFACE ? static_cast<SHORT>((base + i) * kPtr) : 0);
    if (!dispView) continue;
    // The dispatch view: the [retval] parameter becomes the result, the HRESULT goes.
    f.funckind = FUNC_DISPATCH;
    if (f.ret.vt == VT_HRESULT) {
      if (!f.params.empty() && (f.params.back().flags & PARAMFLAG_FRETVAL) && f.params.back().type.vt == VT_PTR &&
          f.params.back().type.sub) {
        // Copied before pop_back(), which destroys the parameter that holds this type. A function
        // returning HRESULT with a last parameter [out, retval] long* thus becomes one that
        // returns long and has one parameter fewer. Without such a parameter the result becomes
        // void.
        TSpec r = *f.params.back().type.sub;
        f.params.pop_back();
        f.ret = r;
      } else {
        f.ret = TSpec{};
        f.ret.vt = VT_VOID;
      }
    }
  }
}

TypeInfoImpl::~TypeInfoImpl() { lib_->Release(); }

const Type& TypeInfoImpl::type() const { return lib_->lib().types[index_]; }

HRESULT TypeInfoImpl::GetTypeAttr(TYPEATTR** attr) {
  if (!attr) return E_INVALIDARG;
  const Type& t = type();
  const auto& l = lib_->layout(index_);
  // The braces zero the descriptor, so attributes that are not set below read as 0. The caller
  // gives the block back through ReleaseTypeAttr().
  auto* b = new AttrBlock{};
  TYPEATTR& a = b->a;
  a.guid = t.guid;
  a.lcid = lib_->lib().lcid;
  a.memidConstructor = MEMBERID_NIL;
  a.memidDestructor = MEMBERID_NIL;
  a.typekind = static_cast<TYPEKIND>(kind_);
  a.cbSizeInstance = l.size;
  a.cbAlignment = static_cast<WORD>(l.align);
  a.cFuncs = static_cast<WORD>(funcs_.size());
  a.cVars = static_cast<WORD>(t.vars.size());
  // The dispatch view of a dual has a single base, IDispatch, whatever the model lists.
  // GetRefTypeOfImplType() and GetImplTypeFlags() accept index 0 alone in that view to match.
  a.cImplTypes = static_cast<WORD>(kind_ == TKIND_DISPATCH && t.kind == TKIND_INTERFACE ? 1 : t.impls.size());
  if (kind_ == TKIND_DISPATCH) a.cbSizeVft = static_cast<WORD>(7 * kPtr);
  else if (kind_ == TKIND_INTERFACE) a.cbSizeVft = static_cast<WORD>(l.slots * kPtr);
  a.wTypeFlags = t.flags;
  // Both views of a dual carry this flag, as do pure dispatch interfaces, even if the stored flags
  // lack it.
  if (kind_ == TKIND_DISPATCH || LibImpl::isDual(t)) a.wTypeFlags |= TYPEFLAG_FDISPATCHABLE;
  a.wMajorVerNum = t.major;
  a.wMinorVerNum = t.minor;
  if (t.kind == TKIND_ALIAS) b->s.fill(&a.tdescAlias, t.alias);
  *attr = &b->a;
  return S_OK;
}

HRESULT TypeInfoImpl::GetFuncDesc(UINT index, FUNCDESC** desc) {
  if (!desc) return E_INVALIDARG;
  *desc = nullptr;
  if (index >= funcs_.size()) return TYPE_E_ELEMENTNOTFOUND;
  const Func& f = funcs_[index];
  auto* b = new FuncBlock{};
  FUNCDESC& d = b->fd;
  d.memid = f.memid;
  d.funckind = static_cast<FUNCKIND>(f.funckind);
  d.invkind = static_cast<INVOKEKIND>(f.invkind);
  d.callconv = static_cast<CALLCONV>(f.callconv);
  d.cParams = static_cast<SHORT>(f.params.size());
  d.cParamsOpt = f.cParamsOpt;
  d.oVft = slots_[index];
  d.wFuncFlags = f.flags;
  b->s.fill(&d.elemdescFunc.tdesc, f.ret);
  // Sized in full before the loop takes references to its elements. fill() appends to the other
  // containers of the store and leaves this one alone.
  b->s.elems.resize(f.params.size());
  for (size_t i = 0; i < f.params.size(); ++i) {
    ELEMDESC& e = b->s.elems[i];
    std::memset(&e, 0, sizeof e);
    b->s.fill(&e.tdesc, f.params[i].type);
    e.paramdesc.wParamFlags = f.params[i].flags;
    // The default value lives in the block and is freed with it. The flag is set from hasDefault,
    // so flag and pointer are handed out together.
    if (f.params[i].hasDefault) {
      b->s.defaults.emplace_back();
      PARAMDESCEX& x = b->s.defaults.back();
      x.cBytes = sizeof(PARAMDESCEX);
      toVariant(f.params[i].def, &x.varDefaultValue);
      e.paramdesc.pparamdescex = &x;
      e.paramdesc.wParamFlags |= PARAMFLAG_FHASDEFAULT;
    }
  }
  d.lprgelemdescParam = b->s.elems.empty() ? nullptr : b->s.elems.data();
  *desc = &b->fd;
  return S_OK;
}

HRESULT TypeInfoImpl::GetVarDesc(UINT index, VARDESC** desc) {
  if (!desc) return E_INVALIDARG;
  *desc = nullptr;
  const Type& t = type();
  if (index >= t.vars.size()) return TYPE_E_ELEMENTNOTFOUND;
  const Var& v = t.vars[index];
  const auto& l = lib_->layout(index_);
  auto* b = new VarBlock{};
  VARDESC& d = b->vd;
  d.memid = v.memid;
  d.varkind = static_cast<VARKIND>(v.varkind);
  d.wVarFlags = v.flags;
  b->s.fill(&d.elemdescVar.tdesc, v.type);
  // lpvarValue and oInst share a union in VARDESC, so one of them is set according to the kind.
  // Other kinds, such as the properties of a dispatch interface, leave it zero.
  if (v.varkind == VAR_CONST) {
    b->s.values.emplace_back();
    toVariant(v.value, &b->s.values.back());
    d.lpvarValue = &b->s.values.back();
  } else if (v.varkind == VAR_PERINSTANCE && index < l.varOffsets.size()) {
    d.oInst = l.varOffsets[index];
  }
  *desc = &b->vd;
  return S_OK;
}

// Returns the first match. The get and put functions of a property share a member id, so callers
// see the one that stands first in the list.
const Func* TypeInfoImpl::funcByMemid(MEMBERID memid) const {
  for (const auto& f : funcs_)
    if (f.memid == memid) return &f;
  return nullptr;
}

// Gives the function's name and then its parameters' names, cut off without an error at maxNames.
// A nameless parameter gives a null entry, the function itself a BSTR even if empty. The names
// come from funcs_, so in the dispatch view the [retval] parameter is not among them.
HRESULT TypeInfoImpl::GetNames(MEMBERID memid, BSTR* names, UINT maxNames, UINT* count) {
  if (!count || (maxNames && !names)) return E_INVALIDARG;
  *count = 0;
  if (const Func* f = funcByMemid(memid)) {
    std::vector<const std::u16string*> all{&f->name};
    for (const auto& p : f->params) all.push_back(&p.name);
    UINT n = 0;
    for (; n < all.size() && n < maxNames; ++n) names[n] = all[n]->empty() && n ? nullptr : bstr(*all[n]);
    *count = n;
    return S_OK;
  }
  for (const auto& v : type().vars)
    if (v.memid == memid) {
      if (maxNames) {
        names[0] = bstr(v.name);
        *count = 1;
      }
      return S_OK;
    }
  // An interface answers for what it inherits.
  const Type& t = type();
  if (kind_ == TKIND_INTERFACE && !t.impls.empty()) {
    ChainStep step;
    // The guard must stay alive during the call into the base, since that call makes its own and
    // adds to the same count.
    if (step.tooDeep()) return TYPE_E_ELEMENTNOTFOUND;
    ITypeInfo* base = nullptr;
    if (SUCCEEDED(lib_->refTypeInfo(t.impls[0].href, &base))) {
      HRESULT hr = base->GetNames(memid, names, maxNames, count);
      base->Release();
      return hr;
    }
  }
  return TYPE_E_ELEMENTNOTFOUND;
}

HRESULT TypeInfoImpl::GetRefTypeOfImplType(UINT index, HREFTYPE* ref) {
  if (!ref) return E_INVALIDARG;
  const Type& t = type();
  // Index -1 leads from one view of a dual to the other: the dispatch view answers with kViewBit
  // set, the interface view without it. Types that are not dual have no partner and refuse it.
  if (index == static_cast<UINT>(-1)) {
    if (!LibImpl::isDual(t)) return TYPE_E_ELEMENTNOTFOUND;
    *ref = localRef(index_) | (interfaceView_ ? 0 : kViewBit);
    return S_OK;
  }
  if (kind_ == TKIND_DISPATCH && t.kind == TKIND_INTERFACE) {
    if (index != 0) return TYPE_E_ELEMENTNOTFOUND;
    *ref = kIDispatchRef;
    return S_OK;
  }
  if (index >= t.impls.size()) return TYPE_E_ELEMENTNOTFOUND;
  *ref = t.impls[index].href;
  return S_OK;
}

HRESULT TypeInfoImpl::GetImplTypeFlags(UINT index, INT* flags) {
  if (!flags) return E_INVALIDARG;
  const Type& t = type();
  if (kind_ == TKIND_DISPATCH && t.kind == TKIND_INTERFACE) {
    if (index != 0) return TYPE_E_ELEMENTNOTFOUND;
    *flags = 0;
    return S_OK;
  }
  if (index >= t.impls.size()) return TYPE_E_ELEMENTNOTFOUND;
  *flags = t.impls[index].flags;
  return S_OK;
}

// names[0] is the member and the rest are parameters of that same function, whose ids are their
// positions from 0. For Add(a, b) the names "Add" and "b" give the member id and 1, which is the
// form that Invoke() takes for named arguments. Names that are not found keep DISPID_UNKNOWN and
// turn the result into DISP_E_UNKNOWNNAME, while the ids found are still stored.
HRESULT TypeInfoImpl::GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) {
  if (!names || !ids) return E_INVALIDARG;
  if (count == 0) return S_OK;
  for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  if (!names[0]) return DISP_E_UNKNOWNNAME;
  for (const auto& f : funcs_) {
    if (!sameName(f.name, names[0])) continue;
    ids[0] = f.memid;
    HRESULT hr = S_OK;
    for (UINT i = 1; i < count; ++i) {
      bool hit = false;
      for (size_t k = 0; k < f.params.size() && !hit; ++k)
        if (names[i] && sameName(f.params[k].name, names[i])) {
          ids[i] = static_cast<MEMBERID>(k);
          hit = true;
        }
      if (!hit) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
  }
  for (const auto& v : type().vars)
    if (sameName(v.name, names[0])) {
      ids[0] = v.memid;
      // Variables have no parameters, so further names cannot match; ids[0] is valid all the same.
      return count > 1 ? DISP_E_UNKNOWNNAME : S_OK;
    }
  // Inherited members: the interface chain (a dual's own chain below IDispatch).
  const Type& t = type();
  if (t.kind == TKIND_INTERFACE && !t.impls.empty()) {
    ChainStep step;
    if (step.tooDeep()) return DISP_E_UNKNOWNNAME;
    ITypeInfo* base = nullptr;
    if (SUCCEEDED(lib_->refTypeInfo(t.impls[0].href, &base))) {
      TYPEATTR* a = nullptr;
      bool stop = false;
      if (SUCCEEDED(base->GetTypeAttr(&a))) {
        // The dispatch view does not search IUnknown and IDispatch, so a late-bound caller cannot
        // resolve names like AddRef or Invoke as members. The interface view does go on into them.
        stop = a->guid == IID_IDispatch || a->guid == IID_IUnknown;
        base->ReleaseTypeAttr(a);
      }
      HRESULT hr = stop && kind_ == TKIND_DISPATCH ? DISP_E_UNKNOWNNAME : base->GetIDsOfNames(names, count, ids);
      base->Release();
      return hr;
    }
  }
  return DISP_E_UNKNOWNNAME;
}

// ---- Invoke ----

// The locale a call through Invoke hands to [lcid] parameters: IDispatch::Invoke's, else the
// user default.
constexpr LCID kUserDefaultLcid = 0x0400;
thread_local LCID tInvokeLcid = kUserDefaultLcid;

#if VORN_HAVE_FFI

// Arguments to a vtable call through libffi: storage that stays put for the call.
struct CallFrame {
  std::deque<VARIANT> temps;  // coerced copies, defaults and the result slot, cleared afterwards
  // Holds argument words for libffi, which is given the address of each argument and not its
  // value. A deque keeps those addresses valid while more words are added.
  std::deque<uintptr_t> words;
  std::vector<ffi_type*> types;
  // Parallel to types: entry n is the address of the argument whose type is types[n]. The two must
  // be extended together, and entry 0 is the object pointer.
  std::vector<void*> values;
  RecordFfi recordTypes;  // records by value: their libffi structs
  // Records copied for the call (by value) or made for its result, destroyed unless handed out.
  std::vector<std::pair<IRecordInfo*, void*>> records;
  // Interface pointers passed: the reference the call holds, and where an output goes back.
  struct Iface {
    IUnknown* p = nullptr;
    IUnknown** back = nullptr;
  };
  std::list<Iface> ifaces;
  std::vector<ITypeInfo*> held;  // types of other libraries in use
  // Runs on each return from Invoke() once the frame exists, including the error paths in the
  // middle of the arguments. Whatever has been handed to the caller must be blanked first: the
  // result slot is reinitialised, the record's pair is set to null, and an interface's p is
  // cleared. Otherwise it would be released twice.
  ~CallFrame() {
    for (auto& v : temps) VariantClear(&v);
    for (auto& [info, data] : records)
      if (info) {
        info->RecordDestroy(data);
        info->Release();
      }
    for (auto& i : ifaces)
      if (i.p) i.p->Release();
    for (auto* h : held) h->Release();
  }
};

// Where the value of a VARIANT of base type vt sits.
void* valueAddress(VARIANT* v, VARTYPE vt) {
  if (vt == VT_VARIANT) return v;
  // A DECIMAL covers the VARIANT from its first byte, and its reserved word shares storage with
  // vt. A method that writes a DECIMAL therefore overwrites the tag, which has to be set after the
  // call.
  if (vt == VT_DECIMAL) return &V_DECIMAL(v);
  return &v->llVal;
}

// The automation convention for an optional argument that the caller left out but still holds a
// place for.
bool isMissing(const VARIANT& v) { return v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND; }

// A failure of the called method: EXCEPINFO from the error object it left.
HRESULT exception(HRESULT hr, EXCEPINFO* excep) {
  if (!excep) return DISP_E_EXCEPTION;
  // The structure is treated as plain output and cleared without freeing earlier strings. The
  // error object is the one the method set for this thread; without one, scode still carries the
  // method's HRESULT. The function returns DISP_E_EXCEPTION in both cases.
  std::memset(excep, 0, sizeof *excep);
  excep->scode = hr;
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) == S_OK && info) {
    info->GetSource(&excep->bstrSource);
    info->GetDescription(&excep->bstrDescription);
    info->GetHelpFile(&excep->bstrHelpFile);
    info->GetHelpContext(&excep->dwHelpContext);
    info->Release();
  }
  return DISP_E_EXCEPTION;
}

// Passes one pointer-sized argument. The pointer is stored in the frame, and libffi is given the
// address of that stored word.
void pushPointer(CallFrame& frame, void* p) {
  frame.words.push_back(reinterpret_cast<uintptr_t>(p));
  frame.types.push_back(&ffi_type_pointer);
  frame.values.push_back(&frame.words.back());
}

// The library and index of the type href of lib refers to (another library's through its
// type information, held by the frame).
bool userType(CallFrame& frame, LibImpl* lib, HREFTYPE href, LibImpl** outLib, size_t* outIndex) {
  if (!(href & kExternRef) && href != kIDispatchRef) {
    if ((href >> 2) >= lib->lib().types.size()) return false;
    *outLib = lib;
    *outIndex = href >> 2;
    return true;
  }
  ITypeInfo* ti = nullptr;
  if (FAILED(lib->refTypeInfo(href, &ti))) return false;
  // Put on the held list before the checks, so the reference is dropped with the frame whatever
  // follows. It also keeps *outLib alive, since the type information owns a reference to its
  // library. A type whose object does not come from this implementation is refused.
  frame.held.push_back(ti);
  auto* our = dynamic_cast<TypeInfoImpl*>(ti);
  if (!our) return false;
  *outLib = our->library();
  *outIndex = our->typeIndex();
  return true;
}

// Whether an interface is IDispatch or derives from it.
bool derivesFromDispatch(CallFrame& frame, LibImpl* lib, size_t index) {
  // Climbs the first base again and again, with lib and index moving on to the library that holds
  // it. The step limit ends the walk when a damaged library's bases form a circle.
  for (int step = 0; step < 64; ++step) {
    const Type& t = lib->lib().types[index];
    if (t.guid == IID_IDispatch || t.kind == TKIND_DISPATCH || (t.flags & (TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE)))
      return true;
    if (t.kind != TKIND_INTERFACE || t.impls.empty() || !userType(frame, lib, t.impls[0].href, &lib, &index))
      return false;
  }
  return false;
}

// A written type seen through aliases and enumerations.
struct Resolved {
  enum Kind { kBad, kPlain, kRecord, kInterface } kind = kBad;
  const TSpec* plain = nullptr;  // kPlain: no VT_USERDEFINED at its top
  LibImpl* lib = nullptr;  // the library whose references the type uses
  size_t index = 0;        // kRecord
  IID iid{};               // kInterface
  bool dispatch = false;   // kInterface: IDispatch or derived from it
};

// Follows aliases until something with a calling form is found, switching lib whenever a step
// leads into another library, because the references inside an alias belong to the library that
// defines it. OLE_COLOR, for example, comes out as a plain VT_UI4. A union or interface by value,
// a reference that cannot be followed or a chain of more than 15 aliases ends as kBad.
Resolved resolve(CallFrame& frame, LibImpl* lib, const TSpec& spec) {
  // Static, because the result keeps a pointer to it after the function returns. Enumerations are
  // passed as this type.
  static const TSpec kI4 = [] {
    TSpec t;
    t.vt = VT_I4;
    return t;
  }();
  Resolved r;
  const TSpec* t = &spec;
  for (int step = 0; step < 16; ++step) {
    if (t->vt == VT_UNKNOWN || t->vt == VT_DISPATCH) {
      r.kind = Resolved::kInterface;
      r.dispatch = t->vt == VT_DISPATCH;
      r.iid = r.dispatch ? IID_IDispatch : IID_IUnknown;
      return r;
    }
    r.lib = lib;
    if (t->vt != VT_USERDEFINED) {
      r.kind = Resolved::kPlain;
      r.plain = t;
      return r;
    }
    size_t i = 0;
    if (!userType(frame, lib, t->href, &lib, &i)) return r;
    const Type& u = lib->lib().types[i];
    r.lib = lib;
    if (u.kind == TKIND_ALIAS) {
      t = &u.alias;
      continue;
    }
    if (u.kind == TKIND_ENUM) {
      r.kind = Resolved::kPlain;
      r.plain = &kI4;
    } else if (u.kind == TKIND_RECORD) {
      r.kind = Resolved::kRecord;
      r.index = i;
    }
    return r;  // an interface by value is no parameter
  }
  return Resolved{};
}

// Whether spec points to an interface of a library (IFoo*).
bool interfacePointer(CallFrame& frame, LibImpl* lib, const TSpec& spec, Resolved* out) {
  // Looks through exactly one pointer and writes *out on success alone, so the caller may pass a
  // structure that already holds another answer.
  if (spec.vt != VT_PTR || !spec.sub || spec.sub->vt != VT_USERDEFINED) return false;
  size_t i = 0;
  if (!userType(frame, lib, spec.sub->href, &lib, &i)) return false;
  const Type& u = lib->lib().types[i];
  if (u.kind != TKIND_INTERFACE && u.kind != TKIND_DISPATCH) return false;
  out->kind = Resolved::kInterface;
  out->lib = lib;
  out->iid = u.guid;
  out->dispatch = derivesFromDispatch(frame, lib, i);
  return true;
}

// How a parameter is passed.
struct ParamType {
  // The Ref kinds have one more level of pointer. A long is kValue and long* is kRef; a record is
  // kRecord and a pointer to it kRecordRef; IFoo* is already kInterface, because interfaces are
  // handled through pointers, and IFoo** is kInterfaceRef.
  enum Kind { kBad, kValue, kRecord, kInterface, kRef, kRecordRef, kInterfaceRef } kind = kBad;
  Resolved r;  // kValue, kRef: *r.plain the (pointed-to) type; records and interfaces as resolved
};

ParamType classify(CallFrame& frame, LibImpl* lib, const TSpec& spec) {
  ParamType p;
  Resolved r = resolve(frame, lib, spec);
  if (r.kind == Resolved::kBad) return p;
  p.r = r;
  if (r.kind == Resolved::kRecord) p.kind = ParamType::kRecord;
  else if (r.kind == Resolved::kInterface) p.kind = ParamType::kInterface;
  else if (r.plain->vt != VT_PTR || !r.plain->sub) p.kind = ParamType::kValue;
  else if (interfacePointer(frame, r.lib, *r.plain, &p.r)) p.kind = ParamType::kInterface;
  else {
    // Resolved against r.lib and not lib: an alias may have led into another library, and the
    // pointed-to type's references count there.
    Resolved s = resolve(frame, r.lib, *r.plain->sub);
    p.r = s;
    if (s.kind == Resolved::kRecord) p.kind = ParamType::kRecordRef;
    else if (s.kind == Resolved::kInterface) p.kind = ParamType::kInterfaceRef;
    else if (s.kind == Resolved::kPlain && interfacePointer(frame, s.lib, *s.plain, &p.r))
      p.kind = ParamType::kInterfaceRef;
    else if (s.kind == Resolved::kPlain) p.kind = ParamType::kRef;
  }
  return p;
}

// The VARTYPE a by-reference argument of the pointed-to type carries (with VT_BYREF added).
VARTYPE refType(const TSpec& t) {
  // An array is tagged with its element type, so SAFEARRAY(BSTR) becomes VT_ARRAY | VT_BSTR.
  // Without a written element type, VARIANT is assumed.
  if (t.vt == VT_SAFEARRAY) return VT_ARRAY | (t.sub ? t.sub->vt : VARTYPE{VT_VARIANT});
  return t.vt;
}

// Records of a library for Invoke (defined with IRecordInfo below).
IRecordInfo* recordInfo(LibImpl* lib, size_t index);
bool sameRecord(IRecordInfo* given, LibImpl* lib, size_t index);

// An argument seen through one VT_BYREF | VT_VARIANT.
const VARIANT* throughVariantRef(const VARIANT* a) {
  return a->vt == (VT_BYREF | VT_VARIANT) && a->pvarVal ? a->pvarVal : a;
}

#endif

// Calls a method of instance straight through its vtable. It picks the function by id and flags,
// pairs the arguments with the parameters, converts each into storage owned by a CallFrame, lets
// libffi make the call, and then moves results to the caller. instance must point to the very
// interface this type describes, because the slot number is applied to its vtable without a check.
HRESULT TypeInfoImpl::Invoke(void* instance, MEMBERID memid, WORD flags, DISPPARAMS* params, VARIANT* result,
                             EXCEPINFO* excep, UINT* argErr) {
  if (!instance || !params) return E_INVALIDARG;
  if (params->cArgs && !params->rgvarg) return E_INVALIDARG;
  // Also ensures that cArgs - cNamedArgs below cannot wrap around.
  if (params->cNamedArgs && (!params->rgdispidNamedArgs || params->cNamedArgs > params->cArgs)) return E_INVALIDARG;
  const Type& t = type();
  // A dispatch interface answers through the object's own IDispatch.
  if (t.kind == TKIND_DISPATCH)
    return static_cast<IDispatch*>(instance)->Invoke(memid, GUID_NULL, tInvokeLcid, flags, params, result, excep,
                                                     argErr);
  if (t.kind != TKIND_INTERFACE) return TYPE_E_WRONGTYPEKIND;
#if !VORN_HAVE_FFI
  (void)memid; (void)flags; (void)result; (void)excep; (void)argErr;
  return E_NOTIMPL;
#else
  // A property's get and put functions share a member id, so the flags decide between them. The
  // INVOKE_ and DISPATCH_ bits have the same values, which is why they can be masked together. A
  // caller that passes both the method and the property-get flag accepts either kind.
  const bool put = flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF);
  const Func* f = nullptr;
  size_t fi = 0;
  for (size_t i = 0; i < t.funcs.size() && !f; ++i) {
    const Func& c = t.funcs[i];
    if (c.memid != memid) continue;
    bool match = put ? (c.invkind & flags & (INVOKE_PROPERTYPUT | INVOKE_PROPERTYPUTREF)) != 0
                     : (c.invkind & flags & (INVOKE_FUNC | INVOKE_PROPERTYGET)) != 0;
    if (match) {
      // Taken from the model and not from funcs_, since the vtable call needs the real signature
      // with its HRESULT and [retval] parameter. The index is valid for slots_ as well, because
      // both lists keep the same order.
      f = &c;
      fi = i;
    }
  }
  if (!f) return DISP_E_MEMBERNOTFOUND;
  const auto& P = f->params;
  const bool hasRetval = !P.empty() && (P.back().flags & PARAMFLAG_FRETVAL);
  // The parameters the caller gives: neither the [retval] nor the [lcid] one.
  auto isVisible = [&](size_t i) {
    return !(hasRetval && i + 1 == P.size()) && !(P[i].flags & PARAMFLAG_FLCID);
  };
  size_t visible = 0, lastVisible = 0;
  for (size_t i = 0; i < P.size(); ++i)
    if (isVisible(i)) {
      ++visible;
      lastVisible = i;
    }
  const UINT cArgs = params->cArgs, cNamed = params->cNamedArgs, positional = cArgs - cNamed;
  // A put's value named DISPID_PROPERTYPUT is its last parameter; the positional ones come before it.
  bool namedValue = false;
  for (UINT k = 0; k < cNamed; ++k) namedValue |= put && params->rgdispidNamedArgs[k] == DISPID_PROPERTYPUT;
  // A named put value uses up the last visible parameter, so one fewer is open to positional
  // arguments. This check is also what ends the loop below, which runs until each positional
  // argument has found a visible parameter.
  if (positional > visible - (namedValue && visible ? 1 : 0)) return DISP_E_BADPARAMCOUNT;
  // The rgvarg entry of each parameter (-1: none): positional ones last first, then the named.
  std::vector<long> from(P.size(), -1);
  // rgvarg holds the named arguments first and the positional ones in reverse. For three
  // positional arguments to f(a, b, c), from becomes 2, 1, 0. For an indexed put with the value
  // named, cArgs is 2: the index is entry 1 and the value entry 0.
  for (size_t i = 0, given = 0; given < positional; ++i)
    if (isVisible(i)) from[i] = static_cast<long>(cArgs - 1 - given++);
  for (UINT k = 0; k < cNamed; ++k) {
    DISPID id = params->rgdispidNamedArgs[k];
    long slot = -1;
    if (id == DISPID_PROPERTYPUT && put && visible) slot = static_cast<long>(lastVisible);
    else if (id >= 0 && static_cast<size_t>(id) < P.size() && isVisible(static_cast<size_t>(id))) slot = id;
    // Refuses an unknown id, the id of a hidden parameter, and a parameter that already has an
    // argument. The caller learns the position of the offending argument in rgvarg.
    if (slot < 0 || from[slot] != -1) {
      if (argErr) *argErr = k;
      return DISP_E_PARAMNOTFOUND;
    }
    from[slot] = static_cast<long>(k);
  }

  CallFrame frame;
  frame.types.reserve(P.size() + 1);
  frame.values.reserve(P.size() + 1);
  frame.types.push_back(&ffi_type_pointer);
  // The object pointer is the hidden first argument. What is stored is the address of the local
  // variable, which libffi reads at the time of the call.
  frame.values.push_back(&instance);
  VARIANT* retSlot = nullptr;
  VARTYPE retvalType = VT_EMPTY;
  size_t retRecord = SIZE_MAX;  // the frame's record made for the [retval]
  auto mismatch = [&](UINT at) {
    if (argErr) *argErr = at;
    return DISP_E_TYPEMISMATCH;
  };
  for (size_t i = 0; i < P.size(); ++i) {
    const Param& p = P[i];
    const ParamType pt = classify(frame, lib_, p.type);
    if (pt.kind == ParamType::kBad) return DISP_E_BADVARTYPE;
    if (hasRetval && i + 1 == P.size()) {
      if (pt.kind == ParamType::kRecordRef) {
        IRecordInfo* rec = recordInfo(pt.r.lib, pt.r.index);
        if (!rec) return DISP_E_BADVARTYPE;
        void* data = rec->RecordCreate();
        // Stored in the frame before the null check, so that the IRecordInfo reference is released
        // on the error return too. RecordDestroy() accepts null.
        frame.records.emplace_back(rec, data);
        if (!data) return E_OUTOFMEMORY;
        retRecord = frame.records.size() - 1;
        pushPointer(frame, data);
        continue;
      }
      if (pt.kind == ParamType::kInterfaceRef) {
        retvalType = pt.r.dispatch ? VT_DISPATCH : VT_UNKNOWN;
      } else if (pt.kind == ParamType::kRef) {
        retvalType = refType(*pt.r.plain);
        if (!(retvalType & VT_ARRAY) && (!ffiOf(retvalType) || retvalType == VT_VOID)) return DISP_E_BADVARTYPE;
      } else {
        return DISP_E_BADVARTYPE;
      }
      frame.temps.emplace_back();
      retSlot = &frame.temps.back();
      // The method gets a zeroed place to write to. vt stays VT_EMPTY for now and is set after the
      // call, once the value is known to be there.
      std::memset(retSlot, 0, sizeof *retSlot);
      pushPointer(frame, retvalType & VT_ARRAY ? static_cast<void*>(&retSlot->parray)
                                               : valueAddress(retSlot, retvalType));
      continue;
    }
    if (p.flags & PARAMFLAG_FLCID) {
      if (pt.kind != ParamType::kValue) return DISP_E_BADVARTYPE;
      ffi_type* ft = ffiOf(pt.r.plain->vt);
      // An [lcid] parameter must be a 32-bit integer, as its value is passed as one. It comes from
      // the thread's call locale and not from the caller's arguments.
      if (ft != &ffi_type_sint32 && ft != &ffi_type_uint32) return DISP_E_BADVARTYPE;
      frame.words.push_back(tInvokeLcid);
      frame.types.push_back(&ffi_type_uint32);
      frame.values.push_back(&frame.words.back());
      continue;
    }
    const long at = from[i];
    VARIANT* arg = at >= 0 ? &params->rgvarg[at] : nullptr;
    const UINT errIndex = static_cast<UINT>(at);
    if (!arg || isMissing(*arg)) {
      // Missing: the default, VT_ERROR for an optional VARIANT, else a required argument is absent.
      frame.temps.emplace_back();
      VARIANT& d = frame.temps.back();
      VariantInit(&d);
      if (p.hasDefault) {
        toVariant(p.def, &d);
      } else if ((p.flags & PARAMFLAG_FOPT) && pt.kind == ParamType::kValue && pt.r.plain->vt == VT_VARIANT) {
        d.vt = VT_ERROR;
        d.scode = DISP_E_PARAMNOTFOUND;
      } else {
        return arg ? DISP_E_PARAMNOTOPTIONAL : DISP_E_BADPARAMCOUNT;
      }
      arg = &d;
    }
    switch (pt.kind) {
      case ParamType::kInterface: {
        // The argument's object as the interface the parameter names, held for the call.
        const VARIANT* a = throughVariantRef(arg);
        IUnknown* u = nullptr;
        if (a->vt == VT_UNKNOWN || a->vt == VT_DISPATCH) u = a->punkVal;
        else if ((a->vt == (VT_BYREF | VT_UNKNOWN) || a->vt == (VT_BYREF | VT_DISPATCH)) && a->ppunkVal)
          u = *a->ppunkVal;
        else return mismatch(errIndex);
        // Kept in a list, so the entry's address stays fixed; the by-reference case below passes
        // that address to the method. A null object is passed on as null without a query. After a
        // failed query p is set back to null, so that the frame does not release a pointer it does
        // not own.
        CallFrame::Iface& h = frame.ifaces.emplace_back();
        if (u && FAILED(u->QueryInterface(pt.r.iid, reinterpret_cast<void**>(&h.p)))) {
          h.p = nullptr;
          return mismatch(errIndex);
        }
        pushPointer(frame, h.p);
        continue;
      }
      case ParamType::kInterfaceRef: {
        // The method reads and writes a slot of the frame; an output replaces the caller's.
        IUnknown** slot = nullptr;
        // A slot typed IUnknown takes an output of any interface. A slot typed IDispatch is
        // accepted just for interfaces that derive from IDispatch, because the caller will use the
        // returned pointer as one.
        if (arg->vt == (VT_BYREF | VT_UNKNOWN) || (arg->vt == (VT_BYREF | VT_DISPATCH) && pt.r.dispatch))
          slot = arg->ppunkVal;
        if (!slot) return mismatch(errIndex);
        CallFrame::Iface& h = frame.ifaces.emplace_back();
        // A parameter that is output alone starts from null, and the caller's old pointer is not
        // read. Otherwise the old object is queried for the declared interface first, since the
        // slot's own pointer may be a different interface of the object.
        const bool out = p.flags & PARAMFLAG_FOUT;
        if ((!out || (p.flags & PARAMFLAG_FIN)) && *slot &&
            FAILED((*slot)->QueryInterface(pt.r.iid, reinterpret_cast<void**>(&h.p)))) {
          h.p = nullptr;
          return mismatch(errIndex);
        }
        if (out) h.back = slot;
        pushPointer(frame, &h.p);
        continue;
      }
      case ParamType::kRecord: {
        // By value: a deep copy made by the record's own information, cleared after the call.
        const VARIANT* a = throughVariantRef(arg);
        if ((a->vt & ~VT_BYREF) != VT_RECORD || !a->brecord.pvRecord ||
            !sameRecord(a->brecord.pRecInfo, pt.r.lib, pt.r.index))
          return mismatch(errIndex);
        auto* info = new TypeInfoImpl(pt.r.lib, pt.r.index, false);
        ffi_type* st = recordFfi(frame.recordTypes, info);
        info->Release();
        IRecordInfo* rec = st ? recordInfo(pt.r.lib, pt.r.index) : nullptr;
        if (!rec) return DISP_E_BADVARTYPE;
        void* copy = rec->RecordCreate();
        // Put into the frame before the null check so that rec is released either way. The method
        // works on the copy, so the caller's record and the strings it owns are not touched.
        frame.records.emplace_back(rec, copy);
        if (!copy) return E_OUTOFMEMORY;
        HRESULT hr = rec->RecordCopy(a->brecord.pvRecord, copy);
        if (FAILED(hr)) return hr;
        frame.types.push_back(st);
        frame.values.push_back(copy);
        continue;
      }
      case ParamType::kRecordRef: {
        // By reference: the caller's record itself; an output only through VT_BYREF.
        const bool byref = arg->vt == (VT_BYREF | VT_RECORD);
        if ((!byref && (arg->vt != VT_RECORD || (p.flags & PARAMFLAG_FOUT))) || !arg->brecord.pvRecord ||
            !sameRecord(arg->brecord.pRecInfo, pt.r.lib, pt.r.index))
          return mismatch(errIndex);
        pushPointer(frame, arg->brecord.pvRecord);
        continue;
      }
      case ParamType::kRef: {
        // By reference: only the exact VT_BYREF type is taken; the method writes into it.
        const VARTYPE want = refType(*pt.r.plain);
        // An input VARIANT* accepts an argument of whatever type, because the entry in rgvarg is
        // itself a VARIANT to point at. An output needs VT_BYREF | VT_VARIANT, so that the method
        // does not write into the argument array.
        void* ref = nullptr;
        if (arg->vt == (VT_BYREF | want)) ref = arg->byref;
        else if (!(p.flags & PARAMFLAG_FOUT) && want == VT_VARIANT) ref = arg;
        if (!ref) return mismatch(errIndex);
        pushPointer(frame, ref);
        continue;
      }
      default: break;
    }
    const TSpec& ty = *pt.r.plain;
    if (ty.vt == VT_SAFEARRAY) {
      // The element type must match exactly. The array is neither converted nor copied: the method
      // receives the caller's own SAFEARRAY.
      VARTYPE want = refType(ty);
      SAFEARRAY* sa = nullptr;
      if (arg->vt == want) sa = arg->parray;
      else if (arg->vt == (VT_BYREF | want) && arg->pparray) sa = *arg->pparray;
      else return mismatch(errIndex);
      pushPointer(frame, sa);
      continue;
    }
    ffi_type* ft = ffiOf(ty.vt);
    if (!ft || ty.vt == VT_VOID) return DISP_E_BADVARTYPE;
    frame.temps.emplace_back();
    VARIANT& v = frame.temps.back();
    VariantInit(&v);
    // Plain values are converted to the declared type, so a VT_I2 of 5 arrives as a VT_I4 of 5. A
    // VARIANT parameter keeps the argument's type and just loses one level of reference. Overflow
    // keeps its own error code, and other failures are reported as a type mismatch.
    HRESULT hr = ty.vt == VT_VARIANT ? VariantCopyInd(&v, arg) : VariantChangeType(&v, arg, 0, ty.vt);
    if (FAILED(hr)) {
      if (argErr) *argErr = errIndex;
      return hr == DISP_E_OVERFLOW ? DISP_E_OVERFLOW : DISP_E_TYPEMISMATCH;
    }
    frame.types.push_back(ft);
    frame.values.push_back(valueAddress(&v, ty.vt));
  }

  // The call: the function's slot of the object's vtable, in the running ABI's convention.
  const int slot = slots_[fi] / static_cast<int>(kPtr);
  // An interface pointer points to an object whose first word is the vtable's address. slots_
  // holds byte offsets, so 56 on a 64-bit build is entry 7.
  void** vtbl = *static_cast<void***>(instance);
  const Resolved rr = resolve(frame, lib_, f->ret);
  const VARTYPE retType = rr.kind == Resolved::kPlain       ? rr.plain->vt
                          : rr.kind == Resolved::kInterface ? VARTYPE(rr.dispatch ? VT_DISPATCH : VT_UNKNOWN)
                                                            : VARTYPE(VT_EMPTY);
  ffi_type* rt = ffiOf(retType);
  if (!rt) return DISP_E_BADVARTYPE;
  ffi_cif cif;
#if defined(__i386__)
  // COM methods on 32-bit x86 use stdcall, where the callee removes the arguments. The default
  // convention would leave the stack unbalanced after the call.
  const ffi_abi abi = FFI_STDCALL;
#else
  const ffi_abi abi = FFI_DEFAULT_ABI;
#endif
  // Besides checking the signature, this makes libffi compute the size and alignment of the struct
  // types, which is why sizesMatch() can be asked only afterwards.
  if (ffi_prep_cif(&cif, abi, static_cast<unsigned>(frame.types.size()), rt, frame.types.data()) != FFI_OK)
    return DISP_E_BADCALLEE;
  // A record's libffi struct must take the bytes its layout gives it.
  if (!frame.recordTypes.sizesMatch()) return DISP_E_BADVARTYPE;
  // Large enough for a VARIANT returned by value and for libffi's habit of widening small integer
  // results to a full ffi_arg. A buffer of just the declared size could be overrun.
  alignas(16) uint8_t ret[sizeof(VARIANT) + sizeof(ffi_arg)] = {};
  // Drops an error object left by an earlier call, so that exception() cannot report it as this
  // method's failure.
  SetErrorInfo(0, nullptr);
  ffi_call(&cif, reinterpret_cast<void (*)()>(vtbl[slot]), ret, frame.values.data());
  if (retType == VT_HRESULT) {
    HRESULT hr = static_cast<HRESULT>(*reinterpret_cast<ffi_sarg*>(ret));  // widened to a register
    // Returns before any output is moved. The caller's interface slots and result stay as they
    // were, and the frame frees what the method received.
    if (FAILED(hr)) return exception(hr, excep);
  }
  // Interface outputs replace what the caller's slots held.
  for (auto& h : frame.ifaces)
    if (h.back) {
      if (*h.back) (*h.back)->Release();
      *h.back = h.p;
      // The reference now belongs to the caller's slot. Clearing p keeps the frame's destructor
      // from releasing it as well.
      h.p = nullptr;
    }
  if (retType == VT_HRESULT) {
    if (retSlot) {
      // A VARIANT result already carries the tag the method wrote; other types get theirs here.
      // Once tagged, the slot can be freed correctly, so a caller that passes no result leaks
      // nothing: the frame clears it.
      if (retvalType != VT_VARIANT) retSlot->vt = retvalType;
      if (result) {
        VariantClear(result);
        std::memcpy(result, retSlot, sizeof *retSlot);  // moved out of the frame
        // The bytes were moved, not copied, so the frame's slot must forget them. Without this the
        // caller's string or object would be freed when the frame ends.
        VariantInit(retSlot);
      }
    }
    if (retRecord != SIZE_MAX && result) {
      VariantClear(result);
      result->vt = VT_RECORD;
      result->brecord.pRecInfo = frame.records[retRecord].first;
      result->brecord.pvRecord = frame.records[retRecord].second;
      // Both the record's memory and the IRecordInfo reference pass to the caller's VARIANT, and
      // the empty pair tells the destructor to skip this entry.
      frame.records[retRecord] = {nullptr, nullptr};
    }
    return S_OK;
  }
  if (retType != VT_VOID && result) {
    VariantClear(result);
    if (retType == VT_VARIANT) {
      std::memcpy(result, ret, sizeof(VARIANT));
    } else {
      // An integer narrower than a register comes back widened, so a VT_I2 result on a 64-bit
      // build fills 8 bytes, of which 2 are taken. Floats are stored at their own size and go
      // through the other branch.
      if (rt->size < sizeof(ffi_arg) && rt->type != FFI_TYPE_FLOAT) {
        ffi_arg w = *reinterpret_cast<ffi_arg*>(ret);
        std::memcpy(&result->llVal, &w, rt->size);  // little-endian: the low bytes
      } else {
        std::memcpy(valueAddress(result, retType), ret, rt->size);
      }
      result->vt = retType;
    }
  }
  return S_OK;
#endif
}

HRESULT TypeInfoImpl::GetDocumentation(MEMBERID memid, BSTR* name, BSTR* doc, DWORD* help, BSTR* file) {
  const Type& t = type();
  const std::u16string *n = nullptr, *d = nullptr;
  DWORD h = 0;
  // MEMBERID_NIL asks about the type itself. Otherwise functions are searched before variables; an
  // id that belongs to neither is an error, and inherited members are not looked up.
  if (memid == MEMBERID_NIL) {
    n = &t.name; d = &t.doc; h = t.help;
  } else if (const Func* f = funcByMemid(memid)) {
    n = &f->name; d = &f->doc; h = f->help;
  } else {
    for (const auto& v : t.vars)
      if (v.memid == memid) {
        n = &v.name; d = &v.doc; h = v.help;
        break;
      }
  }
  if (!n) return TYPE_E_ELEMENTNOTFOUND;
  const auto& hf = lib_->lib().helpFile;
  if (name) *name = bstr(*n);
  if (doc) *doc = d->empty() ? nullptr : bstr(*d);
  if (help) *help = h;
  if (file) *file = hf.empty() ? nullptr : bstr(hf);
  return S_OK;
}

HRESULT TypeInfoImpl::GetRefTypeInfo(HREFTYPE ref, ITypeInfo** info) { return lib_->refTypeInfo(ref, info); }

HRESULT TypeInfoImpl::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_INVALIDARG;
  *ppv = nullptr;
  // Just a coclass has a GUID that can be created. The class is created in process, and outer is
  // passed on for aggregation.
  if (kind_ != TKIND_COCLASS) return TYPE_E_WRONGTYPEKIND;
  return CoCreateInstance(type().guid, outer, CLSCTX_INPROC_SERVER, riid, ppv);
}

HRESULT TypeInfoImpl::GetContainingTypeLib(ITypeLib** lib, UINT* index) {
  if (lib) {
    *lib = lib_;
    lib_->AddRef();
  }
  if (index) *index = static_cast<UINT>(index_);
  return S_OK;
}

// ---- records ----

// IRecordInfo of a record of a loaded library: its fields cleared and copied by their types.
class RecordInfoImpl final : public UnknownImpl<RecordInfoImpl, IRecordInfo, IID_IRecordInfo> {
 public:
  RecordInfoImpl(LibImpl* lib, size_t index) : lib_(lib), index_(index) { lib_->AddRef(); }
  ~RecordInfoImpl() { lib_->Release(); }
  HRESULT STDMETHODCALLTYPE RecordInit(void* record) override {
    if (!record) return E_INVALIDARG;
    // All zeros is the empty state of each owned field: a null BSTR, a null interface or array
    // pointer, and a VARIANT of VT_EMPTY. clearRecord() can therefore run on the record at once.
    std::memset(record, 0, size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RecordClear(void* record) override {
    if (!record) return E_INVALIDARG;
    // Frees what the fields own and leaves the plain values and the record's memory in place.
    // Freed fields are emptied, so clearing twice does no harm.
    clearRecord(static_cast<uint8_t*>(record), index_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RecordCopy(void* existing, void* copy) override {
    if (!existing || !copy) return E_INVALIDARG;
    if (existing == copy) return S_OK;
    // The destination must already be a valid record, because its old contents are released here.
    // Copying a record onto itself is caught above; otherwise this would destroy the source.
    clearRecord(static_cast<uint8_t*>(copy), index_);
    std::memset(copy, 0, size());
    HRESULT hr = copyRecord(static_cast<uint8_t*>(copy), static_cast<const uint8_t*>(existing), index_);
    if (FAILED(hr)) clearRecord(static_cast<uint8_t*>(copy), index_);
    return hr;
  }
  HRESULT STDMETHODCALLTYPE GetGuid(GUID* guid) override {
    if (!guid) return E_INVALIDARG;
    *guid = type().guid;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetName(BSTR* name) override {
    if (!name) return E_INVALIDARG;
    *name = bstr(type().name);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSize(ULONG* s) override {
    if (!s) return E_INVALIDARG;
    *s = size();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(ITypeInfo** info) override {
    return lib_->GetTypeInfo(static_cast<UINT>(index_), info);
  }
  HRESULT STDMETHODCALLTYPE GetField(void*, LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetFieldNoCopy(void*, LPCOLESTR, VARIANT*, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PutField(ULONG, void*, LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PutFieldNoCopy(ULONG, void*, LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetFieldNames(ULONG* count, BSTR* names) override {
    if (!count) return E_INVALIDARG;
    const auto& vars = type().vars;
    // Without an array the call just reports how many fields there are. With one, *count is its
    // capacity on entry and the number of names written on return; the caller frees those.
    if (!names) {
      *count = static_cast<ULONG>(vars.size());
      return S_OK;
    }
    ULONG n = 0;
    for (; n < *count && n < vars.size(); ++n) names[n] = bstr(vars[n].name);
    *count = n;
    return S_OK;
  }
  BOOL STDMETHODCALLTYPE IsMatchingType(IRecordInfo* other) override {
    GUID g;
    return other && SUCCEEDED(other->GetGuid(&g)) && g == type().guid ? TRUE : FALSE;
  }
  void* STDMETHODCALLTYPE RecordCreate() override {
    // Comes from the task allocator because RecordDestroy() frees it with CoTaskMemFree(). At
    // least one byte is asked for, so that null means failure alone.
    void* p = CoTaskMemAlloc(size() ? size() : 1);
    if (p) std::memset(p, 0, size());
    return p;
  }
  HRESULT STDMETHODCALLTYPE RecordCreateCopy(void* source, void** copy) override {
    if (!source || !copy) return E_INVALIDARG;
    *copy = RecordCreate();
    if (!*copy) return E_OUTOFMEMORY;
    // The new memory owns nothing yet, so no clearing is needed first. If the copy fails,
    // RecordDestroy() releases what was copied up to then.
    HRESULT hr = copyRecord(static_cast<uint8_t*>(*copy), static_cast<const uint8_t*>(source), index_);
    if (FAILED(hr)) {
      RecordDestroy(*copy);
      *copy = nullptr;
    }
    return hr;
  }
  HRESULT STDMETHODCALLTYPE RecordDestroy(void* record) override {
    if (!record) return S_OK;
    clearRecord(static_cast<uint8_t*>(record), index_);
    CoTaskMemFree(record);
    return S_OK;
  }

  bool describes(const LibImpl* lib, size_t index) const { return lib == lib_ && index == index_; }
  // Whether every field can be cleared and copied (records of this library only).
  bool supported(size_t index, int depth = 0) const {
    if (depth > 16) return false;
    const Type& t = lib_->lib().types[index];
    // Must hold before a record is cleared or copied. Both functions that hand out an IRecordInfo
    // check it first, so the field code can assume types it can resolve. The depth limit ends the
    // search in records that nest without end, and a size of 0 means no layout was possible.
    for (const auto& v : t.vars)
      if (v.varkind == VAR_PERINSTANCE && !supportedSpec(v.type, depth)) return false;
    return lib_->layout(index).size != 0;
  }

 private:
  const Type& type() const { return lib_->lib().types[index_]; }
  ULONG size() const { return lib_->layout(index_).size; }

  // Follows aliases within this library. For a record it sets *record and for other types leaves
  // it alone, so callers preset it to SIZE_MAX. An enumeration comes back as its VT_USERDEFINED
  // spec, which the callers' default branches treat as plain bytes. Null means a type of another
  // library or one that cannot be a field.
  const TSpec* resolve(const TSpec* t, size_t* record) const {
    for (int i = 0; i < 16 && t->vt == VT_USERDEFINED; ++i) {
      if ((t->href & kExternRef) || (t->href >> 2) >= lib_->lib().types.size()) return nullptr;
      const Type& u = lib_->lib().types[t->href >> 2];
      if (u.kind == TKIND_ALIAS) {
        t = &u.alias;
        continue;
      }
      if (u.kind == TKIND_RECORD) *record = t->href >> 2;
      else if (u.kind != TKIND_ENUM) return nullptr;
      return t;
    }
    return t->vt == VT_USERDEFINED ? nullptr : t;
  }
  // Whether a field points to an interface (IFoo*, through aliases): held like IUnknown*.
  bool interfacePointer(const TSpec& t) const {
    if (t.vt != VT_PTR || !t.sub || t.sub->vt != VT_USERDEFINED) return false;
    HREFTYPE href = t.sub->href;
    for (int step = 0; step < 16; ++step) {
      // Types of other libraries are judged by their public attributes. A dual reports itself as
      // TKIND_DISPATCH there, so both kinds count as interfaces.
      if ((href & kExternRef) || href == kIDispatchRef) {
        ITypeInfo* ti = nullptr;
        TYPEATTR* attr = nullptr;
        if (FAILED(lib_->refTypeInfo(href, &ti)) || !ti) return false;
        bool itf = false;
        if (SUCCEEDED(ti->GetTypeAttr(&attr)) && attr) {
          itf = attr->typekind == TKIND_INTERFACE || attr->typekind == TKIND_DISPATCH;
          ti->ReleaseTypeAttr(attr);
        }
        ti->Release();
        return itf;
      }
      if ((href >> 2) >= lib_->lib().types.size()) return false;
      const Type& u = lib_->lib().types[href >> 2];
      if (u.kind != TKIND_ALIAS) return u.kind == TKIND_INTERFACE || u.kind == TKIND_DISPATCH;
      if (u.alias.vt != VT_USERDEFINED) return false;
      href = u.alias.href;
    }
    return false;
  }
  bool supportedSpec(const TSpec& t, int depth) const {
    size_t rec = SIZE_MAX;
    const TSpec* r = resolve(&t, &rec);
    if (!r) return false;
    if (rec != SIZE_MAX) return supported(rec, depth + 1);
    // An array is as good as its elements. Other plain types pass, including raw pointers, which
    // are copied as bits and not owned.
    if (r->vt == VT_CARRAY) return r->sub && supportedSpec(*r->sub, depth + 1);
    return true;
  }
  ULONG sizeOf(const TSpec& t) const {
    ULONG s = 0, a = 1;
    lib_->sizeOf(t, &s, &a);
    return s;
  }
  void clearField(uint8_t* p, const TSpec& t) const {
    size_t rec = SIZE_MAX;
    const TSpec* r = resolve(&t, &rec);
    if (!r) return;
    if (rec != SIZE_MAX) return clearRecord(p, rec);
    // A pointer to an interface is handled as IUnknown*, which is enough for counting because each
    // COM interface starts with the slots of IUnknown.
    switch (interfacePointer(*r) ? VARTYPE(VT_UNKNOWN) : r->vt) {
      case VT_BSTR: {
        BSTR b;
        // The pointer is moved with memcpy because p is a bare byte address. The field is zeroed
        // after the string is freed, so a second clear finds null.
        std::memcpy(&b, p, sizeof b);
        SysFreeString(b);
        std::memset(p, 0, sizeof b);
        break;
      }
      case VT_VARIANT: VariantClear(reinterpret_cast<VARIANT*>(p)); break;
      case VT_UNKNOWN: case VT_DISPATCH: {
        IUnknown* u;
        std::memcpy(&u, p, sizeof u);
        if (u) u->Release();
        std::memset(p, 0, sizeof u);
        break;
      }
      case VT_SAFEARRAY: {
        SAFEARRAY* sa;
        std::memcpy(&sa, p, sizeof sa);
        if (sa) SafeArrayDestroy(sa);
        std::memset(p, 0, sizeof sa);
        break;
      }
      case VT_CARRAY: {
        if (!r->sub) return;
        ULONG es = sizeOf(*r->sub), n = 1;
        // The dimensions are multiplied out and the array is walked as one flat run of elements,
        // so bounds of 2 and 3 give six.
        for (const auto& d : r->dims) n *= d.cElements;
        for (ULONG i = 0; i < n; ++i) clearField(p + static_cast<size_t>(i) * es, *r->sub);
        break;
      }
      default: break;
    }
  }
  void clearRecord(uint8_t* p, size_t index) const {
    const Type& t = lib_->lib().types[index];
    const auto& l = lib_->layout(index);
    for (size_t i = 0; i < t.vars.size() && i < l.varOffsets.size(); ++i)
      if (t.vars[i].varkind == VAR_PERINSTANCE) clearField(p + l.varOffsets[i], t.vars[i].type);
  }
  // Writes an independent copy of one field. The old bits at d are overwritten and not released,
  // because copyRecord() has just filled them with the source's own pointers.
  HRESULT copyField(uint8_t* d, const uint8_t* s, const TSpec& t) const {
    size_t rec = SIZE_MAX;
    const TSpec* r = resolve(&t, &rec);
    if (!r) return E_UNEXPECTED;
    if (rec != SIZE_MAX) return copyRecord(d, s, rec);
    switch (interfacePointer(*r) ? VARTYPE(VT_UNKNOWN) : r->vt) {
      case VT_BSTR: {
        BSTR b, c = nullptr;
        std::memcpy(&b, s, sizeof b);
        // Copies by byte length, so a BSTR that holds binary data of odd length or embedded zeros
        // is kept whole. A null source stays null.
        if (b && !(c = SysAllocStringByteLen(reinterpret_cast<const char*>(b), SysStringByteLen(b))))
          return E_OUTOFMEMORY;
        std::memcpy(d, &c, sizeof c);
        return S_OK;
      }
      case VT_VARIANT:
        // VariantCopy() clears its destination first. The bits at d are still those of the source,
        // so without this reset the source's own string or object would be freed.
        VariantInit(reinterpret_cast<VARIANT*>(d));
        return VariantCopy(reinterpret_cast<VARIANT*>(d), reinterpret_cast<const VARIANT*>(s));
      case VT_UNKNOWN: case VT_DISPATCH: {
        IUnknown* u;
        std::memcpy(&u, s, sizeof u);
        // The object is shared and not cloned; the copy just holds a reference of its own.
        if (u) u->AddRef();
        std::memcpy(d, &u, sizeof u);
        return S_OK;
      }
      case VT_SAFEARRAY: {
        SAFEARRAY *sa, *c = nullptr;
        std::memcpy(&sa, s, sizeof sa);
        if (sa) {
          HRESULT hr = SafeArrayCopy(sa, &c);
          if (FAILED(hr)) return hr;
        }
        std::memcpy(d, &c, sizeof c);
        return S_OK;
      }
      case VT_CARRAY: {
        if (!r->sub) return E_UNEXPECTED;
        ULONG es = sizeOf(*r->sub), n = 1;
        for (const auto& dim : r->dims) n *= dim.cElements;
        for (ULONG i = 0; i < n; ++i) {
          HRESULT hr = copyField(d + static_cast<size_t>(i) * es, s + static_cast<size_t>(i) * es, *r->sub);
          if (FAILED(hr)) return hr;
        }
        return S_OK;
      }
      default:
        std::memcpy(d, s, sizeOf(*r));
        return S_OK;
    }
  }
  // d must own nothing on entry, as its bytes are overwritten. On success it owns its strings,
  // references and arrays. On failure it is left in a state that clearRecord() can process, and
  // both callers rely on that to clean up.
  HRESULT copyRecord(uint8_t* d, const uint8_t* s, size_t index) const {
    const Type& t = lib_->lib().types[index];
    const auto& l = lib_->layout(index);
    std::memcpy(d, s, l.size);  // padding and plain fields; owned ones are replaced below
    for (size_t i = 0; i < t.vars.size() && i < l.varOffsets.size(); ++i) {
      if (t.vars[i].varkind != VAR_PERINSTANCE) continue;
      HRESULT hr = copyField(d + l.varOffsets[i], s + l.varOffsets[i], t.vars[i].type);
      if (FAILED(hr)) {
        // Fields not yet copied still hold the source's owned values: drop them unowned.
        for (size_t k = i; k < t.vars.size() && k < l.varOffsets.size(); ++k)
          if (t.vars[k].varkind == VAR_PERINSTANCE)
            std::memset(d + l.varOffsets[k], 0, sizeOf(t.vars[k].type));
        return hr;
      }
    }
    return S_OK;
  }

  LibImpl* lib_;
  size_t index_;
};

HRESULT recordInfoOf(ITypeInfo* info, IRecordInfo** out) {
  if (!info || !out) return E_INVALIDARG;
  *out = nullptr;
  // Just the type information of this implementation can be used, since the record code reads the
  // library's model directly. Unions are refused, because nothing tells which of their members is
  // live and has to be released.
  auto* ti = dynamic_cast<TypeInfoImpl*>(info);
  if (!ti || ti->kind() != TKIND_RECORD) return E_INVALIDARG;
  ITypeLib* tl = nullptr;
  UINT index = 0;
  ti->GetContainingTypeLib(&tl, &index);
  auto* rec = new RecordInfoImpl(static_cast<LibImpl*>(tl), index);
  // The record object took its own reference in its constructor, so the one from
  // GetContainingTypeLib() is returned here.
  tl->Release();
  if (!rec->supported(index)) {
    rec->Release();
    return TYPE_E_UNSUPFORMAT;
  }
  *out = rec;
  return S_OK;
}

#if VORN_HAVE_FFI

// The IRecordInfo of a record of a library (null: its fields cannot be copied).
IRecordInfo* recordInfo(LibImpl* lib, size_t index) {
  auto* rec = new RecordInfoImpl(lib, index);
  if (!rec->supported(index)) {
    rec->Release();
    return nullptr;
  }
  return rec;
}

// Whether a caller's record is of the record type index of lib: the same GUID and size, or
// for a record without a GUID the same type of the same loaded library.
bool sameRecord(IRecordInfo* given, LibImpl* lib, size_t index) {
  GUID g{};
  ULONG size = 0;
  if (!given || FAILED(given->GetGuid(&g)) || FAILED(given->GetSize(&size)) || size != lib->layout(index).size)
    return false;
  if (!(g == GUID_NULL)) return g == lib->lib().types[index].guid;
  auto* our = dynamic_cast<RecordInfoImpl*>(given);
  return our && our->describes(lib, index);
}

#endif

// ---- creation ----

constexpr IID kCreatorTypeIID = {0x9E3B7A10, 0x1C55, 0x4E27, {0x8A, 0x0D, 0x55, 0x3B, 0x61, 0x2F, 0x7C, 0x01}};

class CreatorLib;

// Edits one type inside the model of its CreatorLib and keeps no data of its own besides owner and
// index. It is one COM object with two faces: the creation interface, and an ITypeInfo that other
// types pass to AddRefTypeInfo(). kCreatorTypeIID is a private identity by which that method
// recognises such an object and learns its owner and index.
class CreatorType final
    : public UnknownImpl<CreatorType, ICreateTypeInfo2, IID_ICreateTypeInfo, IID_ICreateTypeInfo2, kCreatorTypeIID> {
 public:
  CreatorType(CreatorLib* owner, size_t index);
  ~CreatorType();
  // The ITypeInfo face; the rest are the ICreateTypeInfo2 face.
  void* otherInterface(REFIID riid) { return riid == IID_ITypeInfo ? &asTypeInfo_ : nullptr; }
  HRESULT STDMETHODCALLTYPE SetGuid(REFGUID guid) override { t().guid = guid; return S_OK; }
  HRESULT STDMETHODCALLTYPE SetTypeFlags(UINT flags) override {
    // The model stores flags in 16 bits; a larger value is refused here and not cut off.
    if (flags > 0xFFFF) return E_INVALIDARG;
    t().flags = static_cast<WORD>(flags);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetDocString(LPOLESTR doc) override { t().doc = text(doc); return S_OK; }
  HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD c) override { t().help = c; return S_OK; }
  HRESULT STDMETHODCALLTYPE SetVersion(WORD major, WORD minor) override {
    t().major = major;
    t().minor = minor;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddRefTypeInfo(ITypeInfo* info, HREFTYPE* ref) override;
  HRESULT STDMETHODCALLTYPE AddFuncDesc(UINT index, FUNCDESC* desc) override;
  HRESULT STDMETHODCALLTYPE AddImplType(UINT index, HREFTYPE ref) override;
  HRESULT STDMETHODCALLTYPE SetImplTypeFlags(UINT index, INT flags) override {
    if (index >= t().impls.size()) return TYPE_E_ELEMENTNOTFOUND;
    t().impls[index].flags = flags;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAlignment(WORD align) override { t().align = align; return S_OK; }
  HRESULT STDMETHODCALLTYPE SetSchema(LPOLESTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE AddVarDesc(UINT index, VARDESC* desc) override;
  HRESULT STDMETHODCALLTYPE SetFuncAndParamNames(UINT index, LPOLESTR* names, UINT count) override {
    if (!names || !count) return E_INVALIDARG;
    if (index >= t().funcs.size()) return TYPE_E_ELEMENTNOTFOUND;
    Func& f = t().funcs[index];
    if (count > f.params.size() + 1 || !names[0]) return TYPE_E_ELEMENTNOTFOUND;
    // names[0] is the function and names[i] its parameter i - 1. Fewer names than parameters are
    // allowed and leave the remaining ones unchanged, while a null entry empties that parameter's
    // name.
    f.name = names[0];
    for (UINT i = 1; i < count; ++i) f.params[i - 1].name = text(names[i]);
    // Property functions share a name; the others take one each.
    for (size_t k = 0; k < t().funcs.size(); ++k)
      if (k != index && t().funcs[k].name == f.name && t().funcs[k].invkind == f.invkind &&
          t().funcs[k].memid != f.memid)
        return TYPE_E_AMBIGUOUSNAME;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetVarName(UINT index, LPOLESTR name) override {
    if (!name) return E_INVALIDARG;
    if (index >= t().vars.size()) return TYPE_E_ELEMENTNOTFOUND;
    t().vars[index].name = name;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetTypeDescAlias(TYPEDESC* alias) override;
  HRESULT STDMETHODCALLTYPE DefineFuncAsDllEntry(UINT, LPOLESTR, LPOLESTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetFuncDocString(UINT index, LPOLESTR doc) override {
    if (index >= t().funcs.size()) return TYPE_E_ELEMENTNOTFOUND;
    t().funcs[index].doc = text(doc);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetVarDocString(UINT index, LPOLESTR doc) override {
    if (index >= t().vars.size()) return TYPE_E_ELEMENTNOTFOUND;
    t().vars[index].doc = text(doc);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetFuncHelpContext(UINT index, DWORD c) override {
    if (index >= t().funcs.size()) return TYPE_E_ELEMENTNOTFOUND;
    t().funcs[index].help = c;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetVarHelpContext(UINT index, DWORD c) override {
    if (index >= t().vars.size()) return TYPE_E_ELEMENTNOTFOUND;
    t().vars[index].help = c;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetMops(UINT, BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetTypeIdldesc(IDLDESC*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE LayOut() override;
  HRESULT STDMETHODCALLTYPE DeleteFuncDesc(UINT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeleteFuncDescByMemId(MEMBERID, INVOKEKIND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeleteVarDesc(UINT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeleteVarDescByMemId(MEMBERID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeleteImplType(UINT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetCustData(REFGUID, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetFuncCustData(UINT, REFGUID, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetParamCustData(UINT, UINT, REFGUID, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetVarCustData(UINT, REFGUID, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetImplTypeCustData(UINT, REFGUID, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetHelpStringContext(ULONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetFuncHelpStringContext(UINT, ULONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetVarHelpStringContext(UINT, ULONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invalidate() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetName(LPOLESTR name) override {
    if (!name) return E_INVALIDARG;
    t().name = name;
    return S_OK;
  }

  CreatorLib* owner() const { return owner_; }
  size_t index() const { return index_; }

 private:
  Type& t();
  bool spec(const TYPEDESC& in, TSpec* out, int depth = 0);

  // The ITypeInfo face of a type being built: good for AddRefTypeInfo and nothing else.
  struct AsTypeInfo final : ITypeInfo {
    // A plain pointer without a count, because this face is a member of the object it points to.
    // The three IUnknown methods are forwarded, so both faces share one lifetime and one identity.
    CreatorType* self;
    explicit AsTypeInfo(CreatorType* s) : self(s) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override { return self->QueryInterface(riid, ppv); }
    ULONG STDMETHODCALLTYPE AddRef() override { return self->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return self->Release(); }
    HRESULT STDMETHODCALLTYPE GetTypeAttr(TYPEATTR**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetFuncDesc(UINT, FUNCDESC**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetVarDesc(UINT, VARDESC**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetNames(MEMBERID, BSTR*, UINT, UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetRefTypeOfImplType(UINT, HREFTYPE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetImplTypeFlags(UINT, INT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR*, UINT, MEMBERID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(void*, MEMBERID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
      return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID, BSTR*, BSTR*, DWORD*, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDllEntry(MEMBERID, INVOKEKIND, BSTR*, BSTR*, WORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetRefTypeInfo(HREFTYPE, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AddressOfMember(MEMBERID, INVOKEKIND, void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetMops(MEMBERID, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetContainingTypeLib(ITypeLib**, UINT*) override { return E_NOTIMPL; }
    void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR*) override {}
    void STDMETHODCALLTYPE ReleaseFuncDesc(FUNCDESC*) override {}
    void STDMETHODCALLTYPE ReleaseVarDesc(VARDESC*) override {}
  };

  CreatorLib* owner_;
  size_t index_;
  AsTypeInfo asTypeInfo_{this};
};

// Collects the whole library in memory and writes nothing until SaveAllChanges(). Each CreatorType
// holds a reference to this object, which keeps none in return, so the model outlives the types
// being edited and no reference cycle arises.
class CreatorLib final : public UnknownImpl<CreatorLib, ICreateTypeLib2, IID_ICreateTypeLib, IID_ICreateTypeLib2> {
 public:
  CreatorLib(SYSKIND syskind, std::string file) : file_(std::move(file)) {
    lib_.syskind = syskind;
  }
  HRESULT STDMETHODCALLTYPE CreateTypeInfo(LPOLESTR name, TYPEKIND kind, ICreateTypeInfo** info) override {
    if (!info) return E_INVALIDARG;
    *info = nullptr;
    if (!name || !*name || kind < 0 || kind >= TKIND_MAX) return E_INVALIDARG;
    // Type names must be unique without regard to case, since lookups by name ignore it too.
    for (const auto& t : lib_.types)
      if (sameName(t.name, name)) return TYPE_E_NAMECONFLICT;
    Type t;
    t.name = name;
    t.kind = kind;
    // Types are appended and not removed, so the index given to a CreatorType stays right for as
    // long as it lives.
    lib_.types.push_back(std::move(t));
    *info = new CreatorType(this, lib_.types.size() - 1);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetName(LPOLESTR name) override { lib_.name = text(name); return S_OK; }
  HRESULT STDMETHODCALLTYPE SetVersion(WORD major, WORD minor) override {
    lib_.major = major;
    lib_.minor = minor;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetGuid(REFGUID guid) override { lib_.guid = guid; return S_OK; }
  HRESULT STDMETHODCALLTYPE SetDocString(LPOLESTR doc) override { lib_.doc = text(doc); return S_OK; }
  HRESULT STDMETHODCALLTYPE SetHelpFileName(LPOLESTR file) override { lib_.helpFile = text(file); return S_OK; }
  HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD c) override { lib_.help = c; return S_OK; }
  HRESULT STDMETHODCALLTYPE SetLcid(LCID lcid) override { lib_.lcid = lcid; return S_OK; }
  HRESULT STDMETHODCALLTYPE SetLibFlags(UINT flags) override {
    if (flags > 0xFFFF) return E_INVALIDARG;
    lib_.flags = static_cast<WORD>(flags);
    return S_OK;
  }
  // Writes beside the file and renames over it, so a failed save leaves the old file.
  HRESULT STDMETHODCALLTYPE SaveAllChanges() override {
    // The bytes are read back with the normal loader before the disk is touched. A model it would
    // reject, for instance half-built types, gives TYPE_E_INVALIDSTATE and leaves the existing
    // file alone.
    std::vector<uint8_t> bytes = save(lib_);
    Lib check;
    if (FAILED(load(bytes.data(), bytes.size(), &check))) return TYPE_E_INVALIDSTATE;
    // The temporary name is in the target's own directory, so the rename stays on one file system
    // and replaces the file in a single step. The process id keeps two processes from writing the
    // same temporary file.
    std::string tmp = file_ + ".tmp" + std::to_string(getpid());
    FILE* fp = std::fopen(tmp.c_str(), "wb");
    if (!fp) return TYPE_E_IOERROR;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
    // The call stands before "&& ok" here and on the next line, so flushing and closing happen
    // even after a failed write. Reversing the operands would leak the open file on an error.
    ok = std::fflush(fp) == 0 && ok;
    ok = std::fclose(fp) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), file_.c_str()) != 0) {
      std::remove(tmp.c_str());
      return TYPE_E_IOERROR;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DeleteTypeInfo(LPOLESTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetCustData(REFGUID, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetHelpStringContext(ULONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetHelpStringDll(LPOLESTR) override { return E_NOTIMPL; }

  Lib& lib() { return lib_; }

 private:
  Lib lib_;
  std::string file_;
};

CreatorType::CreatorType(CreatorLib* owner, size_t index) : owner_(owner), index_(index) { owner_->AddRef(); }
CreatorType::~CreatorType() { owner_->Release(); }
// Looked up on each use. CreateTypeInfo() may enlarge the vector and move its elements, so a
// stored reference to the type could dangle.
Type& CreatorType::t() { return owner_->lib().types[index_]; }

// Copies a caller's pointer-linked TYPEDESC into a tree that owns its levels, so nothing of the
// caller's memory is kept. It is the counterpart of DescStore::fill(). A missing inner type or an
// array without dimensions fails, and the depth limit stops a description that points back to
// itself.
bool CreatorType::spec(const TYPEDESC& in, TSpec* out, int depth) {
  if (depth > 32) return false;
  out->vt = in.vt;
  if (in.vt == VT_USERDEFINED) {
    out->href = in.hreftype;
  } else if (in.vt == VT_PTR || in.vt == VT_SAFEARRAY) {
    if (!in.lptdesc) return false;
    out->sub = std::make_shared<TSpec>();
    return spec(*in.lptdesc, out->sub.get(), depth + 1);
  } else if (in.vt == VT_CARRAY) {
    if (!in.lpadesc || in.lpadesc->cDims == 0) return false;
    for (USHORT i = 0; i < in.lpadesc->cDims; ++i) out->dims.push_back(in.lpadesc->rgbounds[i]);
    out->sub = std::make_shared<TSpec>();
    return spec(in.lpadesc->tdescElem, out->sub.get(), depth + 1);
  }
  return true;
}

HRESULT CreatorType::AddRefTypeInfo(ITypeInfo* info, HREFTYPE* ref) {
  // The result takes one of three forms. A type being built in this library gives a local
  // reference. A loaded type whose library has this library's GUID is matched by its own GUID and
  // is local as well. Other types get an entry in the externs list.
  if (!info || !ref) return E_INVALIDARG;
  Lib& lib = owner_->lib();
  CreatorType* mine = nullptr;
  if (SUCCEEDED(info->QueryInterface(kCreatorTypeIID, reinterpret_cast<void**>(&mine)))) {
    // Owner and index are read before Release(), which gives up the right to use the pointer. A
    // type still being built in a different library is refused, because it can be referred to only
    // from within its own.
    bool same = mine->owner() == owner_;
    size_t i = mine->index();
    mine->Release();
    if (!same) return TYPE_E_UNDEFINEDTYPE;
    *ref = localRef(i);
    return S_OK;
  }
  ITypeLib* tl = nullptr;
  UINT idx = 0;
  HRESULT hr = info->GetContainingTypeLib(&tl, &idx);
  if (FAILED(hr)) return hr;
  TLIBATTR* la = nullptr;
  TYPEATTR* ta = nullptr;
  hr = tl->GetLibAttr(&la);
  if (SUCCEEDED(hr)) hr = info->GetTypeAttr(&ta);
  if (SUCCEEDED(hr)) {
    Extern e{la->guid, la->wMajorVerNum, la->wMinorVerNum, ta->guid};
    if (e.lib == lib.guid) {
      hr = TYPE_E_UNDEFINEDTYPE;
      for (size_t i = 0; i < lib.types.size(); ++i)
        if (lib.types[i].guid == e.type) {
          *ref = localRef(i);
          hr = S_OK;
        }
    } else {
      // The same type at the same library version is listed once, so repeated calls return the
      // same reference. The index goes in from bit 2 up, as refTypeInfo() expects: the third entry
      // is kExternRef | 8.
      size_t j = 0;
      while (j < lib.externs.size() && !(lib.externs[j].lib == e.lib && lib.externs[j].type == e.type &&
                                         lib.externs[j].major == e.major && lib.externs[j].minor == e.minor))
        ++j;
      if (j == lib.externs.size()) lib.externs.push_back(e);
      *ref = kExternRef | static_cast<HREFTYPE>(j << 2);
    }
  }
  if (ta) info->ReleaseTypeAttr(ta);
  if (la) tl->ReleaseTLibAttr(la);
  tl->Release();
  return hr;
}

HRESULT CreatorType::AddFuncDesc(UINT index, FUNCDESC* d) {
  if (!d || d->cParams < 0 || (d->cParams && !d->lprgelemdescParam)) return E_INVALIDARG;
  Type& ty = t();
  if (ty.kind != TKIND_INTERFACE && ty.kind != TKIND_DISPATCH && ty.kind != TKIND_MODULE) return TYPE_E_WRONGTYPEKIND;
  if (index > ty.funcs.size()) return TYPE_E_ELEMENTNOTFOUND;
  if (d->cParamsOpt < -1 || d->cParamsOpt > d->cParams) return E_INVALIDARG;
  // Built aside and inserted as the last step, so a bad parameter or default value leaves the type
  // unchanged.
  Func f;
  // A function without an id gets one from its count at the time of adding: the first is
  // 0x60000000, the next 0x60000001. AddVarDesc() does the same from 0x40000000, which keeps the
  // two ranges apart.
  f.memid = d->memid == MEMBERID_NIL ? static_cast<MEMBERID>(0x60000000 + ty.funcs.size()) : d->memid;
  f.funckind = ty.kind == TKIND_DISPATCH ? FUNC_DISPATCH : d->funckind;
  f.invkind = d->invkind;
  f.callconv = d->callconv;
  f.flags = d->wFuncFlags;
  f.cParamsOpt = d->cParamsOpt;
  if (f.funckind < 0 || f.funckind > FUNC_DISPATCH || f.callconv < 0 || f.callconv >= CC_MAX) return E_INVALIDARG;
  if (f.invkind != INVOKE_FUNC && f.invkind != INVOKE_PROPERTYGET && f.invkind != INVOKE_PROPERTYPUT &&
      f.invkind != INVOKE_PROPERTYPUTREF)
    return E_INVALIDARG;
  if (!spec(d->elemdescFunc.tdesc, &f.ret)) return E_INVALIDARG;
  for (SHORT i = 0; i < d->cParams; ++i) {
    const ELEMDESC& e = d->lprgelemdescParam[i];
    Param p;
    if (!spec(e.tdesc, &p.type)) return E_INVALIDARG;
    p.flags = e.paramdesc.wParamFlags;
    // A flag without a value behind it is taken off, so the stored flag and hasDefault agree.
    if ((p.flags & PARAMFLAG_FHASDEFAULT) && e.paramdesc.pparamdescex) {
      p.hasDefault = true;
      if (!fromVariant(e.paramdesc.pparamdescex->varDefaultValue, &p.def)) return E_INVALIDARG;
    } else {
      p.flags &= ~PARAMFLAG_FHASDEFAULT;
    }
    f.params.push_back(std::move(p));
  }
  ty.funcs.insert(ty.funcs.begin() + index, std::move(f));
  return S_OK;
}

HRESULT CreatorType::AddImplType(UINT index, HREFTYPE ref) {
  Type& ty = t();
  if (ty.kind != TKIND_INTERFACE && ty.kind != TKIND_DISPATCH && ty.kind != TKIND_COCLASS) return TYPE_E_WRONGTYPEKIND;
  if (index > ty.impls.size() || (ty.kind != TKIND_COCLASS && index > 0)) return TYPE_E_ELEMENTNOTFOUND;
  ty.impls.insert(ty.impls.begin() + index, Impl{ref, 0});
  return S_OK;
}

HRESULT CreatorType::AddVarDesc(UINT index, VARDESC* d) {
  if (!d) return E_INVALIDARG;
  Type& ty = t();
  if (ty.kind != TKIND_RECORD && ty.kind != TKIND_UNION && ty.kind != TKIND_ENUM && ty.kind != TKIND_DISPATCH &&
      ty.kind != TKIND_MODULE)
    return TYPE_E_WRONGTYPEKIND;
  if (index > ty.vars.size() || d->varkind < 0 || d->varkind > VAR_DISPATCH) return TYPE_E_ELEMENTNOTFOUND;
  Var v;
  v.memid = d->memid == MEMBERID_NIL ? static_cast<MEMBERID>(0x40000000 + ty.vars.size()) : d->memid;
  v.varkind = d->varkind;
  v.flags = d->wVarFlags;
  if (!spec(d->elemdescVar.tdesc, &v.type)) return E_INVALIDARG;
  if (d->varkind == VAR_CONST) {
    // A constant needs a value that the model can store; live objects and types without a plain
    // size are refused by fromVariant().
    if (!d->lpvarValue || !fromVariant(*d->lpvarValue, &v.value)) return E_INVALIDARG;
    v.hasValue = true;
  }
  ty.vars.insert(ty.vars.begin() + index, std::move(v));
  return S_OK;
}

HRESULT CreatorType::SetTypeDescAlias(TYPEDESC* alias) {
  if (!alias) return E_INVALIDARG;
  if (t().kind != TKIND_ALIAS) return TYPE_E_WRONGTYPEKIND;
  TSpec s;
  if (!spec(*alias, &s)) return E_INVALIDARG;
  t().alias = std::move(s);
  return S_OK;
}

// Checks what the type refers to; sizes and slots are worked out when a library is loaded.
HRESULT CreatorType::LayOut() {
  const Lib& lib = owner_->lib();
  // The whole library is written to memory and loaded again, not just this type. An unresolved
  // reference in another unfinished type can therefore make this call fail.
  std::vector<uint8_t> bytes = save(lib);
  Lib check;
  return SUCCEEDED(load(bytes.data(), bytes.size(), &check)) ? S_OK : TYPE_E_UNDEFINEDTYPE;
}

// ---- registration ----

std::string hex(unsigned v) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", v);
  return b;
}
std::string libKey(const GUID& g) { return "TypeLib\\" + guidText(g); }
// Registry version keys are written in hexadecimal, so version 2.10 is "2.a". parseVersion() reads
// the same form, and the locale keys use hex() as well: 0x409 is "409".
std::string verText(unsigned major, unsigned minor) { return hex(major) + "." + hex(minor); }
const char* platformKey(int syskind) { return syskind == SYS_WIN64 ? "win64" : "win32"; }
int ownSyskind() { return sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32; }

// Copies the names out before returning, so callers may delete keys while they go through the
// list. A key that is absent or cannot be opened gives an empty list. Registry key names have at
// most 255 characters, which the buffer holds with the terminator.
std::vector<std::string> subkeys(const std::string& key) {
  std::vector<std::string> out;
  HKEY k = 0;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return out;
  for (DWORD i = 0;; ++i) {
    char buf[256];
    DWORD n = sizeof buf;
    if (RegEnumKeyExA(k, i, buf, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    out.emplace_back(buf, n);
  }
  RegCloseKey(k);
  return out;
}

bool parseVersion(const std::string& s, unsigned* major, unsigned* minor) {
  char* end = nullptr;
  unsigned long a = std::strtoul(s.c_str(), &end, 16);
  // Both halves need at least one digit, the text must end right after the second, and each must
  // fit a WORD. "2.a" gives 2 and 10; "2" and "2." are refused.
  if (end == s.c_str() || *end != '.') return false;
  const char* b = end + 1;
  unsigned long c = std::strtoul(b, &end, 16);
  if (end == b || *end || a > 0xFFFF || c > 0xFFFF) return false;
  *major = static_cast<unsigned>(a);
  *minor = static_cast<unsigned>(c);
  return true;
}

// The version key registered for major with the highest minor not below minor ("" when none).
std::string findVersion(const GUID& libid, unsigned major, unsigned minor) {
  std::string best;
  unsigned bestMinor = 0;
  for (const auto& v : subkeys(libKey(libid))) {
    // Compared as numbers, not as text. For a request of 1.2 with 1.1, 1.3, 1.a and 2.0
    // registered, 1.a wins: 1.1 is too old, 2.0 has another major version, and a is 10. The key is
    // returned as it is spelled in the registry.
    unsigned a, b;
    if (!parseVersion(v, &a, &b) || a != major || b < minor) continue;
    if (best.empty() || b > bestMinor) {
      best = v;
      bestMinor = b;
    }
  }
  return best;
}

// Registering and unregistering both use this test, so the keys that are removed are the ones that
// were written.
bool registersInterface(const Type& t) {
  return t.kind == TKIND_INTERFACE && (t.flags & (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION));
}

// The file's bytes are freed on return, so the model must own whatever it keeps. *out is written
// on success alone.
HRESULT loadLibrary(const std::string& path, ITypeLib** out) {
  std::vector<uint8_t> bytes;
  HRESULT hr = fileBytes(path, &bytes);
  if (FAILED(hr)) return hr;
  Lib lib;
  hr = load(bytes.data(), bytes.size(), &lib);
  if (FAILED(hr)) return hr;
  *out = new LibImpl(std::move(lib));
  return S_OK;
}

HRESULT loadMemory(const void* data, size_t size, ITypeLib** out) {
  Lib lib;
  HRESULT hr = load(static_cast<const uint8_t*>(data), size, &lib);
  if (FAILED(hr)) return hr;
  *out = new LibImpl(std::move(lib));
  return S_OK;
}

// The standard library with a reference for the caller.
ITypeLib* stdoleLibrary() {
  stdole()->AddRef();
  return stdole();
}

HRESULT registerLibrary(ITypeLib* tl, const std::string& path, const std::string& helpDir) {
  // The model is read directly, so a library object of another implementation is refused.
  auto* lib = dynamic_cast<LibImpl*>(tl);
  if (!lib) return E_INVALIDARG;
  const Lib& l = lib->lib();
  const std::string key = libKey(l.guid) + "\\" + verText(l.major, l.minor);
  std::string dir = helpDir;
  if (dir.empty()) {
    // Without a help directory the file's own is used: "/opt/a/b.tlb" gives "/opt/a". A path
    // without a slash gives an empty one.
    size_t slash = path.rfind('/');
    dir = slash == std::string::npos ? "" : path.substr(0, slash);
  }
  std::string title = l.doc.empty() ? toU8(l.name.c_str()) : toU8(l.doc.c_str());
  // Writes the description at the version key and the file's path below the locale and platform,
  // where queryPath() looks for it. The chain stops at the first failure, and keys already written
  // stay.
  bool ok = classesWrite(key, "", title) &&
            classesWrite(key + "\\" + hex(l.lcid) + "\\" + platformKey(ownSyskind()), "", path) &&
            classesWrite(key + "\\FLAGS", "", std::to_string(l.flags)) && classesWrite(key + "\\HELPDIR", "", dir);
  // Each dual or automation interface is registered with this one marshaller and a pointer back to
  // the library and version, from which its signature can be found.
  const std::string marshaller = guidText(CLSID_PSOAInterface);
  for (const auto& t : l.types) {
    if (!ok) break;
    if (!registersInterface(t)) continue;
    const std::string ik = "Interface\\" + guidText(t.guid);
    ok = classesWrite(ik, "", toU8(t.name.c_str())) && classesWrite(ik + "\\ProxyStubClsid", "", marshaller) &&
         classesWrite(ik + "\\ProxyStubClsid32", "", marshaller) &&
         classesWrite(ik + "\\TypeLib", "", guidText(l.guid)) &&
         classesWrite(ik + "\\TypeLib", "Version", verText(l.major, l.minor));
  }
  return ok ? S_OK : TYPE_E_REGISTRYACCESS;
}

HRESULT unregisterLibrary(const GUID& libid, WORD major, WORD minor, LCID lcid, SYSKIND syskind) {
  const std::string vkey = libKey(libid) + "\\" + verText(major, minor);
  const std::string pkey = vkey + "\\" + hex(lcid) + "\\" + platformKey(syskind);
  std::string path;
  // Just the exact version, locale and platform count here, without the fallbacks of queryPath().
  // The path has to be read before its key is deleted, since the file tells which interfaces to
  // remove.
  if (!classesRead(pkey, "", &path)) return TYPE_E_LIBNOTREGISTERED;
  // The interfaces of the library, when its file still loads.
  ITypeLib* tl = nullptr;
  if (SUCCEEDED(loadLibrary(path, &tl))) {
    // The cast is valid because loadLibrary() creates nothing but LibImpl objects.
    for (const auto& t : static_cast<LibImpl*>(tl)->lib().types) {
      if (!registersInterface(t)) continue;
      const std::string ik = "Interface\\" + guidText(t.guid);
      std::string owner;
      // An interface that meanwhile names another library as its owner is left alone, since its
      // entry is no longer this library's.
      if (classesRead(ik + "\\TypeLib", "", &owner) && owner == guidText(libid)) classesDeleteTree(ik);
    }
    tl->Release();
  }
  // Works from the inside out: the platform key, then the locale if no platform is left, then the
  // version if just FLAGS and HELPDIR remain, then the library if no version is left.
  // Registrations for other platforms, locales or versions thus survive.
  bool ok = classesDeleteTree(pkey);
  const std::string lkey = vkey + "\\" + hex(lcid);
  if (ok && subkeys(lkey).empty()) ok = classesDeleteTree(lkey);
  bool others = false;
  for (const auto& s : subkeys(vkey))
    if (s != "FLAGS" && s != "HELPDIR") others = true;
  if (ok && !others) ok = classesDeleteTree(vkey);
  if (ok && subkeys(libKey(libid)).empty()) ok = classesDeleteTree(libKey(libid));
  return ok ? S_OK : TYPE_E_REGISTRYACCESS;
}

HRESULT queryPath(const GUID& libid, unsigned major, unsigned minor, LCID lcid, std::string* path) {
  const std::string v = findVersion(libid, major, minor);
  if (v.empty()) return TYPE_E_LIBNOTREGISTERED;
  const std::string vkey = libKey(libid) + "\\" + v;
  // Tries one locale for the platform of this process. A library registered just for the other
  // pointer size is not found.
  auto at = [&](LCID l) { return classesRead(vkey + "\\" + hex(l) + "\\" + platformKey(ownSyskind()), "", path); };
  // The default locales stand for the user's. For 0x409 the order is then "409", the bare language
  // "9", another locale of that language such as "809", and last the neutral "0".
  const LCID want = lcid == LOCALE_USER_DEFAULT || lcid == LOCALE_SYSTEM_DEFAULT ? GetUserDefaultLCID() : lcid;
  if (at(want)) return S_OK;
  const WORD primary = PRIMARYLANGID(LANGIDFROMLCID(want));
  if (primary != LANG_NEUTRAL) {
    const LCID neutral = MAKELCID(MAKELANGID(primary, SUBLANG_NEUTRAL), SORT_DEFAULT);
    if (neutral != want && at(neutral)) return S_OK;
    // Another locale of the same language, the lowest registered one.
    std::vector<LCID> same;
    for (const auto& s : subkeys(vkey)) {
      char* end = nullptr;
      const unsigned long l = std::strtoul(s.c_str(), &end, 16);
      // The locale keys share their parent with FLAGS and HELPDIR. Neither reads as a whole
      // hexadecimal number, so this test skips them.
      if (end == s.c_str() || *end || l > 0xFFFFFFFFul) continue;
      if (PRIMARYLANGID(LANGIDFROMLCID(static_cast<LCID>(l))) == primary) same.push_back(static_cast<LCID>(l));
    }
    // The registry's own order carries no meaning here; sorting by number makes the choice
    // repeatable.
    std::sort(same.begin(), same.end());
    for (LCID l : same)
      if (l != want && l != neutral && at(l)) return S_OK;
  }
  if (want != LOCALE_NEUTRAL && at(LOCALE_NEUTRAL)) return S_OK;
  return TYPE_E_LIBNOTREGISTERED;
}

}  // namespace
}  // namespace vorn::com::tlb

namespace vorn::com {

win::HRESULT invokeTypeInfo(win::ITypeInfo* info, void* instance, win::LCID lcid, win::DISPID id, win::WORD flags,
                            win::DISPPARAMS* params, win::VARIANT* result, win::EXCEPINFO* excep, win::UINT* argErr) {
  if (!info) return win::E_INVALIDARG;
  // ITypeInfo::Invoke has no locale parameter, so the value travels in a thread-local variable.
  // The old value is put back afterwards, because the called method may itself have been reached
  // from an outer call that still needs its own locale.
  const win::LCID saved = tlb::tInvokeLcid;
  tlb::tInvokeLcid = lcid;
  win::HRESULT hr = info->Invoke(instance, id, flags, params, result, excep, argErr);
  tlb::tInvokeLcid = saved;
  return hr;
}

}  // namespace vorn::com

namespace win {
using namespace vorn::com;

HRESULT LoadTypeLibEx(LPCOLESTR file, REGKIND kind, ITypeLib** lib) {
  if (!lib) return E_INVALIDARG;
  *lib = nullptr;
  if (!file || !*file) return E_INVALIDARG;
  std::string path = toU8(file);
  // These two names, written exactly like this and without a directory, give the built-in library.
  // No file is read and nothing is registered, whatever kind says.
  if (path == "stdole2.tlb" || path == "stdole32.tlb") {
    *lib = tlb::stdoleLibrary();
    return S_OK;
  }
  HRESULT hr = tlb::loadLibrary(path, lib);
  // Registration happens for REGKIND_REGISTER alone; the default kind, which LoadTypeLib() passes,
  // just loads.
  if (FAILED(hr) || kind != REGKIND_REGISTER) return hr;
  char full[PATH_MAX];
  // The registry needs an absolute path, as later readers have other working directories. If the
  // path cannot be resolved, the loaded library is still returned with success, but unregistered.
  if (!realpath(path.c_str(), full)) return S_OK;
  hr = tlb::registerLibrary(*lib, full, "");
  // The caller asked for loading and registering together, so a failed registration gives the
  // library back and leaves *lib null.
  if (FAILED(hr)) {
    (*lib)->Release();
    *lib = nullptr;
  }
  return hr;
}

HRESULT LoadTypeLib(LPCOLESTR file, ITypeLib** lib) { return LoadTypeLibEx(file, REGKIND_DEFAULT, lib); }

HRESULT LoadTypeLibFromMemory(const void* data, size_t size, ITypeLib** lib) {
  if (!lib) return E_INVALIDARG;
  *lib = nullptr;
  return tlb::loadMemory(data, size, lib);
}

HRESULT RegisterTypeLib(ITypeLib* lib, LPCOLESTR fullPath, LPCOLESTR helpDir) {
  if (!lib || !fullPath || !*fullPath) return E_INVALIDARG;
  return tlb::registerLibrary(lib, toU8(fullPath), helpDir ? toU8(helpDir) : "");
}

HRESULT UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, SYSKIND syskind) {
  return tlb::unregisterLibrary(libid, major, minor, lcid, syskind);
}

HRESULT QueryPathOfRegTypeLib(REFGUID libid, USHORT major, USHORT minor, LCID lcid, BSTR* path) {
  if (!path) return E_INVALIDARG;
  *path = nullptr;
  std::string p;
  HRESULT hr = tlb::queryPath(libid, major, minor, lcid, &p);
  if (FAILED(hr)) return hr;
  std::u16string w = toU16(p);
  *path = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
  return *path ? S_OK : E_OUTOFMEMORY;
}

// Fixed at 0x409: primary language 9 with sublanguage 1, which goes into bit 10.
LCID GetUserDefaultLCID() { return MAKELCID(MAKELANGID(0x09, 0x01), SORT_DEFAULT); }

HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, ITypeLib** lib) {
  if (!lib) return E_INVALIDARG;
  *lib = nullptr;
  // Version 2 of the standard library is built in, whatever the minor version, and works without a
  // registry entry. Other major versions are looked up like an ordinary library.
  if (libid == LIBID_stdole && major == 2) {
    *lib = tlb::stdoleLibrary();
    return S_OK;
  }
  std::string p;
  HRESULT hr = tlb::queryPath(libid, major, minor, lcid, &p);
  if (FAILED(hr)) return hr;
  return tlb::loadLibrary(p, lib);
}

HRESULT CreateTypeLib2(SYSKIND syskind, LPCOLESTR file, ICreateTypeLib2** lib) {
  if (!lib) return E_INVALIDARG;
  *lib = nullptr;
  // The file is not opened here; its name is kept until SaveAllChanges().
  if (!file || !*file || syskind < SYS_WIN16 || syskind > SYS_WIN64) return E_INVALIDARG;
  *lib = new tlb::CreatorLib(syskind, toU8(file));
  return S_OK;
}

HRESULT CreateTypeLib(SYSKIND syskind, LPCOLESTR file, ICreateTypeLib** lib) {
  if (!lib) return E_INVALIDARG;
  // Starts as null and is left null if CreateTypeLib2() fails, so *lib is set correctly on both
  // paths.
  ICreateTypeLib2* l2 = nullptr;
  HRESULT hr = CreateTypeLib2(syskind, file, &l2);
  *lib = l2;
  return hr;
}

// FNV-1a over the name's UTF-16 units folded to upper case; the low word is the lookup hash.
ULONG LHashValOfNameSys(SYSKIND syskind, LCID lcid, LPCOLESTR name) {
  if (!name) return 0;
  uint32_t h = 2166136261u;
  for (; *name; ++name) {
    // Uses the same folding as sameName(), so two names that compare equal also have the same
    // hash.
    char16_t c = tlb::fold(*name);
    // The low byte goes in before the high one, which makes the hash independent of the machine's
    // byte order.
    h = (h ^ (c & 0xFF)) * 16777619u;
    h = (h ^ (c >> 8)) * 16777619u;
  }
  // Folds the upper half into the lower, so that all 32 bits take part in the 16 that are kept.
  ULONG low = (h ^ (h >> 16)) & 0xFFFF;
  // The high word records the platform and the low byte of the locale: SYS_WIN64, which is 3, with
  // locale 0x409 gives 0x0309 there. Hashes made for different platforms therefore differ even for
  // the same name.
  return low | (static_cast<ULONG>((syskind & 0xFF) << 8 | (lcid & 0xFF)) << 16);
}

HRESULT GetRecordInfoFromTypeInfo(ITypeInfo* info, IRecordInfo** out) { return tlb::recordInfoOf(info, out); }

HRESULT GetRecordInfoFromGuids(REFGUID libid, ULONG major, ULONG minor, LCID lcid, REFGUID type, IRecordInfo** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  // The loader takes 16-bit versions. Without this check the casts below would cut 0x10001 down to
  // 1 and find the wrong library.
  if (major > 0xFFFF || minor > 0xFFFF) return E_INVALIDARG;
  ITypeLib* lib = nullptr;
  HRESULT hr = LoadRegTypeLib(libid, static_cast<WORD>(major), static_cast<WORD>(minor), lcid, &lib);
  if (FAILED(hr)) return hr;
  ITypeInfo* ti = nullptr;
  hr = lib->GetTypeInfoOfGuid(type, &ti);
  // The type information keeps its library alive, so the reference is not needed any longer. The
  // record object made below takes its own reference in turn, which is why ti can be released as
  // well.
  lib->Release();
  if (FAILED(hr)) return hr;
  hr = tlb::recordInfoOf(ti, out);
  ti->Release();
  return hr;
}

ULONG LHashValOfName(LCID lcid, LPCOLESTR name) {
  return LHashValOfNameSys(sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32, lcid, name);
}

}  // namespace win
