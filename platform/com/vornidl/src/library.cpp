// Writes a parsed library through ICreateTypeLib2: the same bytes on every ABI (SYS_WIN32 as written).
#include <deque>
#include <map>

#include "types.h"
#include "vornidl/idl.h"
#include "win/typeinfo.h"

using namespace win;

namespace vorn::idl {
namespace {

// Builds a type library from a parsed Library by driving ICreateTypeLib2. writeLibrary() makes one
// Writer and calls write(), which creates the types empty, fills them, lays them out and then
// saves, so a type can refer to one declared later. fill() passes members to addFunc() and
// addVar(), which describe types through desc() and resolve names through refOf(). Nested
// descriptors live in containers owned by the Writer, and a failed HRESULT given to check()
// becomes an Error at a source line. Text goes from UTF-8 to UTF-16 on the way.
std::u16string u16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    // n is the number of continuation bytes the lead byte announces, and the mask below keeps its
    // payload bits. For C3 A9, n is 1, C3 & 1F gives 3, and 3 << 6 | 29 gives E9.
    int n = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    if (n) cp = c & (0x3F >> n);
    ++i;
    for (int k = 0; k < n && i < s.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    // Code points beyond 16 bits become a surrogate pair: 1F600 less 10000 is F600, which gives
    // D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// Owns one COM reference, received through out(), and releases it on scope exit, also when check()
// throws. out() does not release a pointer already held, so fill a Ref once.
template <class T>
struct Ref {
  T* p = nullptr;
  ~Ref() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

// Good for a single write(): the containers only grow, and lib_out_ is meant to be filled once.
class Writer {
 public:
  explicit Writer(const Library& lib) : lib_(lib) {}
  // Runs also when write() throws. The body comes before the members' own destructors, so the type
  // infos are released ahead of stdole_ and lib_out_.
  ~Writer() {
    for (auto* c : creators_)
      if (c) c->Release();
    for (auto* t : infos_)
      if (t) t->Release();
    for (auto& d : defaults_) VariantClear(&d.varDefaultValue);
  }

  void write(const std::string& path) {
    std::u16string file = u16(path);
    check(CreateTypeLib2(SYS_WIN32, file.c_str(), lib_out_.out()), lib_.line, "cannot create " + path);
    ICreateTypeLib2* tl = lib_out_.p;
    tl->SetGuid(lib_.uuid);
    tl->SetVersion(lib_.major, lib_.minor);
    tl->SetLcid(lib_.lcid);
    setText(lib_.name, [&](LPOLESTR s) { return tl->SetName(s); });
    if (!lib_.help.empty()) setText(lib_.help, [&](LPOLESTR s) { return tl->SetDocString(s); });
    if (lib_.stdole) check(LoadTypeLib(u"stdole2.tlb", stdole_.out()), lib_.line, "stdole2.tlb does not load");
    // Indexed by Decl::Kind, so the order must match that enum.
    static const TYPEKIND kinds[] = {TKIND_INTERFACE, TKIND_DISPATCH, TKIND_COCLASS, TKIND_ENUM, TKIND_RECORD};
    for (const Decl& d : lib_.decls) {
      ICreateTypeInfo* ci = nullptr;
      std::u16string n = u16(d.name);
      check(tl->CreateTypeInfo(const_cast<LPOLESTR>(n.c_str()), kinds[d.kind], &ci), d.line, "cannot create " + d.name);
      // creators_ and infos_ get one entry per declaration, in order, so index k means
      // lib_.decls[k] in both. fill() and localRef() rely on this. Storing ci before the next
      // check lets the destructor release it if that check throws.
      creators_.push_back(ci);
      ITypeInfo* ti = nullptr;
      check(ci->QueryInterface(IID_ITypeInfo, reinterpret_cast<void**>(&ti)), d.line, "no type information");
      infos_.push_back(ti);
    }
    for (size_t i = 0; i < lib_.decls.size(); ++i) fill(i);
    // Layout waits until every type is filled, because the layout of one type can depend on the
    // contents of another.
    for (size_t i = 0; i < lib_.decls.size(); ++i)
      check(creators_[i]->LayOut(), lib_.decls[i].line, lib_.decls[i].name + " does not lay out");
    check(tl->SaveAllChanges(), lib_.line, "cannot write " + path);
  }

 private:
  [[noreturn]] void fail(int line, const std::string& m) const { throw Error(lib_.file, line, m); }
  void check(HRESULT hr, int line, const std::string& m) const {
    if (FAILED(hr)) {
      char code[16];
      std::snprintf(code, sizeof code, "%08X", static_cast<unsigned>(hr));
      fail(line, m + " (" + code + ")");
    }
  }
  // t keeps the UTF-16 buffer alive for the length of the call to f. The const_cast is there
  // because LPOLESTR is not const.
  template <class F>
  void setText(const std::string& s, F f) {
    std::u16string t = u16(s);
    f(const_cast<LPOLESTR>(t.c_str()));
  }

  // Finds the type by comparing names exactly, one index at a time, and skips entries whose
  // documentation cannot be read. stdole_ must be loaded, which write() does only when lib_.stdole
  // is set.
  HREFTYPE stdoleRef(ICreateTypeInfo* ci, const char16_t* name, int line) {
    UINT n = stdole_->GetTypeInfoCount();
    for (UINT k = 0; k < n; ++k) {
      BSTR b = nullptr;
      if (FAILED(stdole_->GetDocumentation(static_cast<INT>(k), &b, nullptr, nullptr, nullptr))) continue;
      bool hit = b && std::u16string(b) == name;
      SysFreeString(b);
      if (!hit) continue;
      Ref<ITypeInfo> ti;
      check(stdole_->GetTypeInfo(k, ti.out()), line, "stdole2.tlb has no type");
      HREFTYPE ref = 0;
      check(ci->AddRefTypeInfo(ti.p, &ref), line, "cannot refer to a stdole2.tlb type");
      return ref;
    }
    fail(line, "stdole2.tlb has no type");
  }
  // The first declaration with the name wins. It may stand later in the library than the type
  // being filled, since infos_ is complete by then.
  HREFTYPE localRef(ICreateTypeInfo* ci, const std::string& name, int line) {
    for (size_t k = 0; k < lib_.decls.size(); ++k)
      if (lib_.decls[k].name == name) {
        HREFTYPE ref = 0;
        check(ci->AddRefTypeInfo(infos_[k], &ref), line, "cannot refer to " + name);
        return ref;
      }
    fail(line, "unknown type '" + name + "'");
  }
  HREFTYPE refOf(ICreateTypeInfo* ci, const std::string& name, int line) {
    // These names are taken from stdole2.tlb before the library's own declarations are searched.
    if (name == "IUnknown" || name == "IDispatch" || name == "GUID" || name == "OLE_COLOR")
      return stdoleRef(ci, u16(name).c_str(), line);
    return localRef(ci, name, line);
  }

  // Pointers returned here stay valid while more nodes are added, because push_back on a deque
  // does not move its elements. A vector would break the lptdesc links.
  TYPEDESC* td(VARTYPE vt) {
    tds_.push_back({});
    tds_.back().vt = vt;
    return &tds_.back();
  }
  // The TYPEDESC of a type as written, fixed array bounds (dims) around it.
  TYPEDESC desc(ICreateTypeInfo* ci, const TypeRef& t, const std::vector<uint32_t>& dims = {}) {
    // Built from the inside out: the named type first, then one VT_PTR per star, then the array. A
    // user type with two stars becomes VT_PTR to VT_PTR to VT_USERDEFINED.
    TYPEDESC* inner = nullptr;
    int pointers = t.pointers;
    if (t.name == "SAFEARRAY") {
      // The element is described by recursion, so t.element must be set for a SAFEARRAY.
      inner = td(VT_SAFEARRAY);
      TYPEDESC* e = td(VT_EMPTY);
      *e = desc(ci, *t.element);
      inner->lptdesc = e;
    } else if (const BaseType* b = baseType(t.name)) {
      inner = td(b->vt);
      // VT_UNKNOWN and VT_DISPATCH already mean an interface pointer, so the first star is part of
      // the type. Two stars leave a single VT_PTR.
      if (b->vt == VT_UNKNOWN || b->vt == VT_DISPATCH) --pointers;
    } else {
      inner = td(VT_USERDEFINED);
      inner->hreftype = refOf(ci, t.name, t.line);
    }
    for (int k = 0; k < pointers; ++k) {
      TYPEDESC* p = td(VT_PTR);
      p->lptdesc = inner;
      inner = p;
    }
    if (!dims.empty()) {
      // ARRAYDESC has room for one bound, so the buffer adds space for the others: three
      // dimensions add two SAFEARRAYBOUNDs.
      arrays_.emplace_back(sizeof(ARRAYDESC) + (dims.size() - 1) * sizeof(SAFEARRAYBOUND));
      auto* a = reinterpret_cast<ARRAYDESC*>(arrays_.back().data());
      a->tdescElem = *inner;
      a->cDims = static_cast<USHORT>(dims.size());
      for (size_t k = 0; k < dims.size(); ++k) a->rgbounds[k] = SAFEARRAYBOUND{dims[k], 0};
      TYPEDESC* c = td(VT_CARRAY);
      c->lpadesc = a;
      inner = c;
    }
    // Only the outermost node is copied; what it points to stays in tds_ and arrays_ until the
    // Writer goes.
    return *inner;
  }

  // The default value of a parameter, converted to the parameter's type when it is not a VARIANT.
  PARAMDESCEX* defaultOf(const Param& p, const TYPEDESC& type) {
    // The entry lives in defaults_ so that its address holds until the Writer clears it. It starts
    // as an empty VARIANT, which can be cleared even if conversion fails.
    defaults_.push_back({});
    PARAMDESCEX& x = defaults_.back();
    x.cBytes = sizeof(PARAMDESCEX);
    VARIANT v;
    VariantInit(&v);
    if (p.defaultValue.kind == Literal::kString) {
      std::u16string s = u16(p.defaultValue.s);
      v.vt = VT_BSTR;
      v.bstrVal = SysAllocString(s.c_str());
    } else if (p.defaultValue.kind == Literal::kFloat) {
      v.vt = VT_R8;
      v.dblVal = p.defaultValue.f;
    } else if (p.defaultValue.i >= INT32_MIN && p.defaultValue.i <= INT32_MAX) {
      v.vt = VT_I4;
      v.lVal = static_cast<LONG>(p.defaultValue.i);
    } else {
      v.vt = VT_I8;
      v.llVal = p.defaultValue.i;
    }
    VARTYPE want = type.vt;
    // These types take the literal as it is. An integer within 32 bits is the only literal a user
    // type accepts, which suits enums.
    if (want == VT_PTR || want == VT_VARIANT || want == VT_USERDEFINED) {
      if (want == VT_USERDEFINED && v.vt != VT_I4) fail(p.line, p.name + ": defaultvalue does not fit the parameter");
      // Ownership of a BSTR passes to x here, so v must not be cleared; the destructor frees it.
      x.varDefaultValue = v;
      return &x;
    }
    VariantInit(&x.varDefaultValue);
    HRESULT hr = VariantChangeType(&x.varDefaultValue, &v, 0, want);
    // The converted value is separate from v, so v is cleared before the result is tested and a
    // string is freed on both paths.
    VariantClear(&v);
    if (FAILED(hr)) fail(p.line, p.name + ": defaultvalue does not fit the parameter");
    return &x;
  }

  void addFunc(ICreateTypeInfo* ci, UINT index, const Method& m, bool dispatch) {
    // Indexed by Method::Kind, so the order must match that enum.
    static const INVOKEKIND kinds[] = {INVOKE_FUNC, INVOKE_PROPERTYGET, INVOKE_PROPERTYPUT, INVOKE_PROPERTYPUTREF};
    std::vector<ELEMDESC> el(m.params.size());
    for (size_t k = 0; k < m.params.size(); ++k) {
      const Param& p = m.params[k];
      el[k] = {};
      el[k].tdesc = desc(ci, p.type);
      USHORT f = 0;
      if (p.in) f |= PARAMFLAG_FIN;
      if (p.out) f |= PARAMFLAG_FOUT;
      if (p.retval) f |= PARAMFLAG_FRETVAL;
      if (p.optional) f |= PARAMFLAG_FOPT;
      if (p.lcid) f |= PARAMFLAG_FLCID;
      if (p.defaultValue.kind != Literal::kNone) {
        // A default also makes the parameter optional, whether or not the source says so.
        f |= PARAMFLAG_FHASDEFAULT | PARAMFLAG_FOPT;
        el[k].paramdesc.pparamdescex = defaultOf(p, el[k].tdesc);
      }
      el[k].paramdesc.wParamFlags = f;
    }
    FUNCDESC fd{};
    // Without an id the member is passed as MEMBERID_NIL.
    fd.memid = m.id ? *m.id : MEMBERID_NIL;
    fd.funckind = dispatch ? FUNC_DISPATCH : FUNC_PUREVIRTUAL;
    fd.invkind = kinds[m.kind];
    fd.callconv = CC_STDCALL;
    fd.cParams = static_cast<SHORT>(m.params.size());
    fd.lprgelemdescParam = el.empty() ? nullptr : el.data();
    fd.elemdescFunc.tdesc = desc(ci, m.result);
    if (m.hidden) fd.wFuncFlags |= FUNCFLAG_FHIDDEN;
    check(ci->AddFuncDesc(index, &fd), m.line, m.name + " is refused");
    // A property put names no value parameter.
    std::vector<std::u16string> names{u16(m.name)};
    // The method's own name comes first, then the parameters without the last one of a put. A put
    // with an index and a value therefore passes two names: its own and the index.
    size_t named = m.params.size() - ((m.kind == Method::kPut || m.kind == Method::kPutRef) ? 1 : 0);
    for (size_t k = 0; k < named; ++k) names.push_back(u16(m.params[k].name));
    std::vector<LPOLESTR> ptrs;
    for (auto& n : names) ptrs.push_back(const_cast<LPOLESTR>(n.c_str()));
    check(ci->SetFuncAndParamNames(index, ptrs.data(), static_cast<UINT>(ptrs.size())), m.line,
          m.name + ": names are refused");
    if (!m.help.empty()) setText(m.help, [&](LPOLESTR s) { return ci->SetFuncDocString(index, s); });
  }

  void addVar(ICreateTypeInfo* ci, UINT index, const Field& f, VARKIND kind, const VARIANT* value) {
    VARDESC vd{};
    vd.memid = f.id ? *f.id : MEMBERID_NIL;
    vd.varkind = kind;
    // Enum items are constants of type VT_I4 and need value; the other kinds take their type from
    // the field and ignore value.
    if (kind == VAR_CONST) {
      vd.lpvarValue = const_cast<VARIANT*>(value);
      vd.elemdescVar.tdesc.vt = VT_I4;
    } else {
      vd.elemdescVar.tdesc = desc(ci, f.type, f.dims);
    }
    check(ci->AddVarDesc(index, &vd), f.line, f.name + " is refused");
    setText(f.name, [&](LPOLESTR s) { return ci->SetVarName(index, s); });
    if (!f.help.empty()) setText(f.help, [&](LPOLESTR s) { return ci->SetVarDocString(index, s); });
  }

  void fill(size_t i) {
    const Decl& d = lib_.decls[i];
    ICreateTypeInfo* ci = creators_[i];
    if (d.uuid) ci->SetGuid(*d.uuid);
    ci->SetVersion(d.major, d.minor);
    if (!d.help.empty()) setText(d.help, [&](LPOLESTR s) { return ci->SetDocString(s); });
    WORD flags = 0;
    if (d.hidden) flags |= TYPEFLAG_FHIDDEN;
    if (d.nonextensible) flags |= TYPEFLAG_FNONEXTENSIBLE;
    if (d.control) flags |= TYPEFLAG_FCONTROL;
    // dual implies oleautomation, so both flags are set even if only dual was written.
    if (d.dual) flags |= TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION;
    if (d.oleautomation) flags |= TYPEFLAG_FOLEAUTOMATION;
    // Coclasses can be created unless marked noncreatable; other kinds never get this flag.
    if (d.kind == Decl::kCoclass && !d.noncreatable) flags |= TYPEFLAG_FCANCREATE;
    ci->SetTypeFlags(flags);
    switch (d.kind) {
      case Decl::kInterface:
        check(ci->AddImplType(0, refOf(ci, d.base, d.baseLine)), d.baseLine, "base " + d.base + " is refused");
        for (size_t k = 0; k < d.methods.size(); ++k) addFunc(ci, static_cast<UINT>(k), d.methods[k], false);
        break;
      case Decl::kDispinterface:
        check(ci->AddImplType(0, refOf(ci, "IDispatch", d.line)), d.line, "IDispatch is refused");
        // Variables and functions are numbered separately, so both loops start at 0.
        for (size_t k = 0; k < d.fields.size(); ++k) addVar(ci, static_cast<UINT>(k), d.fields[k], VAR_DISPATCH, nullptr);
        for (size_t k = 0; k < d.methods.size(); ++k) addFunc(ci, static_cast<UINT>(k), d.methods[k], true);
        break;
      case Decl::kCoclass:
        for (size_t k = 0; k < d.members.size(); ++k) {
          const ClassMember& m = d.members[k];
          check(ci->AddImplType(static_cast<UINT>(k), refOf(ci, m.name, m.line)), m.line, m.name + " is refused");
          int f = (m.isDefault ? IMPLTYPEFLAG_FDEFAULT : 0) | (m.isSource ? IMPLTYPEFLAG_FSOURCE : 0);
          if (f) ci->SetImplTypeFlags(static_cast<UINT>(k), f);
        }
        break;
      case Decl::kEnum:
        for (size_t k = 0; k < d.fields.size(); ++k) {
          VARIANT v;
          v.vt = VT_I4;
          // The value is narrowed to 32 bits as in the C++ header, so both outputs agree. v only
          // has to last until addVar() returns.
          v.lVal = static_cast<LONG>(d.fields[k].value);
          addVar(ci, static_cast<UINT>(k), d.fields[k], VAR_CONST, &v);
        }
        break;
      case Decl::kStruct:
        for (size_t k = 0; k < d.fields.size(); ++k) addVar(ci, static_cast<UINT>(k), d.fields[k], VAR_PERINSTANCE, nullptr);
        break;
    }
  }

  // Held by reference, so the Library must outlive the Writer.
  const Library& lib_;
  Ref<ICreateTypeLib2> lib_out_;
  Ref<ITypeLib> stdole_;
  std::vector<ICreateTypeInfo*> creators_;
  std::vector<ITypeInfo*> infos_;
  std::deque<TYPEDESC> tds_;
  std::deque<std::vector<unsigned char>> arrays_;
  std::deque<PARAMDESCEX> defaults_;
};

}  // namespace

void writeLibrary(const Library& lib, const std::string& path) {
  Writer w(lib);
  w.write(path);
}

}  // namespace vorn::idl
