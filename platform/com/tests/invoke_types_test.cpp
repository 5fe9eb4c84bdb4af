// ITypeInfo::Invoke with records by value and by reference, typed interface parameters and
// [lcid] parameters, on an object whose dual interface a library built here describes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "vorn/comtk.h"
#include "win/typeinfo.h"

using namespace win;

namespace {

constexpr GUID kLib = {0x51D0A3E0, 0x7B21, 0x4C8E, {0x90, 0x11, 0x22, 0x33, 0x44, 0x55, 0x78, 0x01}};
constexpr GUID kITypes = {0x51D0A3E0, 0x7B21, 0x4C8E, {0x90, 0x11, 0x22, 0x33, 0x44, 0x55, 0x78, 0x02}};
constexpr GUID kIThing = {0x51D0A3E0, 0x7B21, 0x4C8E, {0x90, 0x11, 0x22, 0x33, 0x44, 0x55, 0x78, 0x03}};
constexpr GUID kInner = {0x51D0A3E0, 0x7B21, 0x4C8E, {0x90, 0x11, 0x22, 0x33, 0x44, 0x55, 0x78, 0x04}};
constexpr GUID kOuter = {0x51D0A3E0, 0x7B21, 0x4C8E, {0x90, 0x11, 0x22, 0x33, 0x44, 0x55, 0x78, 0x05}};
constexpr GUID kPair = {0x51D0A3E0, 0x7B21, 0x4C8E, {0x90, 0x11, 0x22, 0x33, 0x44, 0x55, 0x78, 0x06}};
constexpr GUID kExtLib = {0x51D0A3E0, 0x7B21, 0x4C8E, {0x90, 0x11, 0x22, 0x33, 0x44, 0x55, 0x78, 0x08}};
constexpr GUID kExt = {0x51D0A3E0, 0x7B21, 0x4C8E, {0x90, 0x11, 0x22, 0x33, 0x44, 0x55, 0x78, 0x09}};
constexpr IID kIOther = {0x51D0A3E0, 0x7B21, 0x4C8E, {0x90, 0x11, 0x22, 0x33, 0x44, 0x55, 0x78, 0x07}};

// The records as C++ lays them out; the library's layout must agree.
struct Pt {  // no GUID in the library
  float x, y;
};
// Mixes a floating-point and an integer field, so its parts may travel differently from those of
// Pt in a by-value call.
struct Pair {
  double x;
  LONG n;
};
// The double may need padding after the LONG, which the library's layout has to reproduce.
struct Inner {
  LONG a;
  double b;
};
struct Outer {
  // The short in front of a nested record forces padding, and name, v and obj own what they refer
  // to. Copying or clearing this record therefore takes more than moving bytes.
  SHORT tag;
  Inner in;
  SHORT arr[3];
  BSTR name;
  VARIANT v;
  IUnknown* obj;
  float f;
  Pt pts[2];
};
struct Ext {  // a record of another library
  LONG a;
  BSTR s;
};

// Id takes the first slot after IUnknown's three, the same slot and signature as IOther::Other. A
// call on the wrong pointer thus returns -1000 instead of crashing.
struct IThing : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Id(LONG* r) = 0;
};
struct IOther : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Other(LONG* r) = 0;
};

// An object whose IUnknown is not its IThing: a call through an unconverted pointer lands in
// IOther::Other.
class Thing final : public IOther, public IThing {
 public:
  // Counts the living objects; TearDown expects the count to be back at 0, so each test must give
  // up its references.
  explicit Thing(LONG id) : id_(id) { ++live; }
  ~Thing() { --live; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    // Identity goes through the IOther base, so the IUnknown pointer differs from the IThing
    // pointer and must be converted by a query.
    if (riid == IID_IUnknown || riid == kIOther) *ppv = static_cast<IOther*>(this);
    else if (riid == kIThing && id_ >= 0) *ppv = static_cast<IThing*>(this);
    else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is saved first, because refs no longer exists once the object has deleted itself.
    ULONG n = --refs;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE Id(LONG* r) override {
    *r = id_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Other(LONG* r) override {
    *r = -1000;
    return S_OK;
  }
  // Returns a borrowed pointer without adding a reference.
  IUnknown* unknown() { return static_cast<IOther*>(this); }
  ULONG refs = 1;
  static inline int live = 0;

 private:
  LONG id_;  // negative: no IThing
};

// Reads an object's id by querying for IThing and balances its own reference. The result -1 stands
// for null and for an object without IThing.
LONG idOf(IUnknown* u) {
  IThing* t = nullptr;
  if (!u || FAILED(u->QueryInterface(kIThing, reinterpret_cast<void**>(&t)))) return -1;
  LONG id = 0;
  t->Id(&id);
  t->Release();
  return id;
}

// The order fixes the vtable slots and must match both the add calls in SetUp and the DISPID
// enumerators: Norm is slot 7 and member 1, Outside is slot 19 and member 13.
struct ITypes : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE Norm(Pt p, double* r) = 0;
  virtual HRESULT STDMETHODCALLTYPE Take(Outer o, BSTR* r) = 0;
  virtual HRESULT STDMETHODCALLTYPE Grow(Outer* o) = 0;
  virtual HRESULT STDMETHODCALLTYPE Make(LONG n, Outer* r) = 0;
  virtual HRESULT STDMETHODCALLTYPE Mix(Pair p, Pt q, LONG k, double* r) = 0;
  virtual HRESULT STDMETHODCALLTYPE Use(IThing* t, LONG* r) = 0;
  virtual HRESULT STDMETHODCALLTYPE Swap(IThing** t) = 0;
  virtual HRESULT STDMETHODCALLTYPE Get(IThing** t) = 0;
  virtual HRESULT STDMETHODCALLTYPE Locale(LONG a, LCID lcid, LONG* r) = 0;
  virtual HRESULT STDMETHODCALLTYPE Find(IThing** r) = 0;
  virtual HRESULT STDMETHODCALLTYPE Peer(ITypes* t, ITypes** r) = 0;
  virtual HRESULT STDMETHODCALLTYPE Hold(IUnknown* u, IDispatch** d) = 0;
  virtual HRESULT STDMETHODCALLTYPE Outside(Ext e, LONG* r) = 0;
};

class Types final : public vorn::com::DualDispatch<ITypes, &kITypes> {
 public:
  explicit Types(ITypeLib* lib) : cache_(lib) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == kITypes) {
      *ppv = static_cast<ITypes*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // Does not delete at zero, since the fixture owns the object. refs() lets the tests check that a
  // call leaves the count balanced.
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }
  ULONG refs() const { return refs_; }
  // The weight of 10 makes swapped fields visible: {1.5, 2.25} gives 17.25, the reverse 24.
  HRESULT STDMETHODCALLTYPE Norm(Pt p, double* r) override {
    *r = p.x * 10 + p.y;
    return S_OK;
  }
  // Prints fields from all parts of the record, so a wrong offset changes the text. A null name
  // prints "-", and a variant that is not VT_I4 prints -1.
  HRESULT STDMETHODCALLTYPE Take(Outer o, BSTR* r) override {
    char buf[200];
    std::snprintf(buf, sizeof buf, "%d %d %.1f %d %d %d %s %d %.2f %d %.1f/%.1f", o.tag, o.in.a, o.in.b, o.arr[0],
                  o.arr[1], o.arr[2], o.name ? std::string(o.name, o.name + SysStringLen(o.name)).c_str() : "-",
                  o.v.vt == VT_I4 ? static_cast<int>(o.v.lVal) : -1, static_cast<double>(o.f),
                  static_cast<int>(idOf(o.obj)), static_cast<double>(o.pts[0].x), static_cast<double>(o.pts[1].y));
    std::string s(buf);
    *r = SysAllocString(std::u16string(s.begin(), s.end()).c_str());
    // Kept only to compare addresses later; the string belongs to the record copy and must not be
    // read after the call.
    takenName = o.name;
    // The cast back is valid because obj comes from Thing::unknown(), which returns the IOther
    // base.
    takenRefs = o.obj ? static_cast<Thing*>(static_cast<IOther*>(o.obj))->refs : 0;
    return S_OK;
  }
  // Changes the record in place and, since it replaces name, frees the old string first.
  HRESULT STDMETHODCALLTYPE Grow(Outer* o) override {
    o->in.a += 1;
    o->arr[2] = 9;
    SysFreeString(o->name);
    o->name = SysAllocString(u"grown");
    return S_OK;
  }
  // Stores name, v and obj without freeing earlier contents, so the record must arrive empty. The
  // new Thing's first reference passes to the record.
  HRESULT STDMETHODCALLTYPE Make(LONG n, Outer* r) override {
    r->tag = 1;
    r->in.a = n;
    r->in.b = 0.5;
    r->name = SysAllocString(u"made");
    r->v.vt = VT_BSTR;
    r->v.bstrVal = SysAllocString(u"inside");
    r->obj = (new Thing(n))->unknown();
    return S_OK;
  }
  // Each field is scaled into its own decimal range, so the sum tells which argument went astray.
  HRESULT STDMETHODCALLTYPE Mix(Pair p, Pt q, LONG k, double* r) override {
    *r = p.x + p.n * 100 + q.x * 10000 + q.y * 100000 + k * 1000000.0;
    return S_OK;
  }
  // Sets -1 first, so a null interface succeeds and can be told from a real id.
  HRESULT STDMETHODCALLTYPE Use(IThing* t, LONG* r) override {
    *r = -1;
    return t ? t->Id(r) : S_OK;
  }
  // Follows the in/out rule for interfaces: the method releases the reference it was given and
  // hands back a new one, with the id one higher.
  HRESULT STDMETHODCALLTYPE Swap(IThing** t) override {
    LONG id = 0;
    if (!*t) return E_POINTER;
    (*t)->Id(&id);
    (*t)->Release();
    Thing* n = new Thing(id + 1);
    *t = n;
    return S_OK;
  }
  // Overwrites *t without reading it, as an out-only parameter allows; the caller has to deal with
  // any older reference.
  HRESULT STDMETHODCALLTYPE Get(IThing** t) override {
    *t = new Thing(99);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Locale(LONG a, LCID lcid, LONG* r) override {
    lcid_ = lcid;
    *r = a;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Find(IThing** r) override {
    *r = new Thing(7);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Peer(ITypes* t, ITypes** r) override {
    if (t) t->AddRef();
    *r = t;
    return S_OK;
  }
  // The output is written and referenced even when the id is 0 and the call fails. This lets a
  // test check that Invoke releases outputs of a failed call.
  HRESULT STDMETHODCALLTYPE Hold(IUnknown* u, IDispatch** d) override {
    heldId = idOf(u);
    *d = this;
    AddRef();
    return heldId == 0 ? E_FAIL : S_OK;  // 0: fails after writing its output
  }
  HRESULT STDMETHODCALLTYPE Outside(Ext e, LONG* r) override {
    *r = e.a * 100 + static_cast<LONG>(SysStringLen(e.s));
    return S_OK;
  }
  LONG heldId = 0;
  BSTR takenName = nullptr;
  ULONG takenRefs = 0;
  LCID lcid_ = 0;

 private:
  vorn::com::TypeInfoCache& typeInfoCache() override { return cache_; }
  vorn::com::TypeInfoCache cache_;
  ULONG refs_ = 1;
};

// Builds the library through ICreateTypeLib2: the records, IThing and the dual ITypes.
class InvokeTypesTest : public ::testing::Test {
 protected:
  // Builds two libraries, one with the record Ext and one with everything else, where ITypes
  // refers to types in both. Only the saved and reloaded form of the main library is used by the
  // tests.
  void SetUp() override {
    char tmpl[] = "/tmp/invoke-types-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("VORN_WINDIR", dir_.c_str(), 1);  // the registry of this test
    // Another library, whose record ITypes takes by value (registered where a test needs it).
    {
      std::string extFile = dir_ + "/ext.tlb";
      std::u16string extFile16(extFile.begin(), extFile.end());
      ICreateTypeLib2* ext = nullptr;
      ASSERT_EQ(CreateTypeLib2(SYS_WIN32, extFile16.c_str(), &ext), S_OK);
      ext->SetGuid(kExtLib);
      ext->SetVersion(1, 0);
      ICreateTypeInfo* c = nullptr;
      ASSERT_EQ(ext->CreateTypeInfo(const_cast<LPOLESTR>(u"Ext"), TKIND_RECORD, &c), S_OK);
      c->SetGuid(kExt);
      VARTYPE types[] = {VT_I4, VT_BSTR};
      for (UINT i = 0; i < 2; ++i) {
        VARDESC vd{};
        vd.memid = MEMBERID_NIL;
        vd.varkind = VAR_PERINSTANCE;
        vd.elemdescVar.tdesc.vt = types[i];
        ASSERT_EQ(c->AddVarDesc(i, &vd), S_OK);
      }
      c->Release();
      ASSERT_EQ(ext->SaveAllChanges(), S_OK);
      ext->Release();
      // REGKIND_NONE loads the file without registering it, so RecordOfAnotherLibrary can first
      // see the reference fail to resolve.
      ASSERT_EQ(LoadTypeLibEx(extFile16.c_str(), REGKIND_NONE, &extLib_), S_OK);
    }
    ITypeInfo* extInfo = nullptr;
    ASSERT_EQ(extLib_->GetTypeInfoOfGuid(kExt, &extInfo), S_OK);
    std::string file = dir_ + "/types.tlb";
    std::u16string file16(file.begin(), file.end());
    ICreateTypeLib2* lib = nullptr;
    ASSERT_EQ(CreateTypeLib2(SYS_WIN32, file16.c_str(), &lib), S_OK);
    lib->SetGuid(kLib);
    lib->SetVersion(1, 0);
    ITypeLib* stdole = nullptr;
    ASSERT_EQ(LoadTypeLib(u"stdole2.tlb", &stdole), S_OK);

    // Both deques own storage that the descriptions point into, and growing them at the end does
    // not move what is already there.
    std::deque<TYPEDESC> tds;
    std::deque<std::vector<uint8_t>> arrays;
    auto base = [&](VARTYPE vt) {
      tds.push_back({});
      tds.back().vt = vt;
      return &tds.back();
    };
    auto ptr = [&](TYPEDESC* to) {
      TYPEDESC* p = base(VT_PTR);
      p->lptdesc = to;
      return p;
    };
    // A reference handle is valid only in the type information that issued it. Outer and ITypes
    // therefore each ask for their own handle to Pt.
    auto user = [&](HREFTYPE ref) {
      TYPEDESC* p = base(VT_USERDEFINED);
      p->hreftype = ref;
      return p;
    };
    // Builds the description of a fixed one-dimensional array in a raw buffer. ARRAYDESC already
    // has room for one bound, here n elements from index 0.
    auto carray = [&](TYPEDESC* elem, ULONG n) {
      arrays.emplace_back(sizeof(ARRAYDESC));
      auto* a = reinterpret_cast<ARRAYDESC*>(arrays.back().data());
      a->tdescElem = *elem;
      a->cDims = 1;
      a->rgbounds[0] = {n, 0};
      TYPEDESC* p = base(VT_CARRAY);
      p->lpadesc = a;
      return p;
    };
    // Returns a new reference, which the caller must release.
    auto typeInfo = [](ICreateTypeInfo* c) {
      ITypeInfo* t = nullptr;
      c->QueryInterface(IID_ITypeInfo, reinterpret_cast<void**>(&t));
      return t;
    };
    // Keeps the creators alive until all types that refer to them are complete; they are released
    // together before the save.
    std::vector<ICreateTypeInfo*> made;
    auto makeRecord = [&](const char16_t* name, const GUID* guid, std::vector<std::pair<const char16_t*, TYPEDESC*>> fs,
                      ICreateTypeInfo** out) {
      ICreateTypeInfo* c = nullptr;
      ASSERT_EQ(lib->CreateTypeInfo(const_cast<LPOLESTR>(name), TKIND_RECORD, &c), S_OK);
      // Pt passes no GUID, which is why the tests find records by name.
      if (guid) c->SetGuid(*guid);
      for (UINT i = 0; i < fs.size(); ++i) {
        VARDESC vd{};
        vd.memid = MEMBERID_NIL;
        vd.varkind = VAR_PERINSTANCE;
        vd.elemdescVar.tdesc = *fs[i].second;
        ASSERT_EQ(c->AddVarDesc(i, &vd), S_OK);
        c->SetVarName(i, const_cast<LPOLESTR>(fs[i].first));
      }
      made.push_back(c);
      *out = c;
    };
    ICreateTypeInfo *ptC = nullptr, *pairC = nullptr, *innerC = nullptr, *outerC = nullptr;
    makeRecord(u"Pt", nullptr, {{u"x", base(VT_R4)}, {u"y", base(VT_R4)}}, &ptC);
    makeRecord(u"Pair", &kPair, {{u"x", base(VT_R8)}, {u"n", base(VT_I4)}}, &pairC);
    makeRecord(u"Inner", &kInner, {{u"a", base(VT_I4)}, {u"b", base(VT_R8)}}, &innerC);
    // An ASSERT inside a lambda leaves only the lambda, so SetUp has to check for failures itself
    // before going on.
    ASSERT_FALSE(HasFatalFailure());
    // Outer holds an Inner, a fixed array and fields that own what they point to.
    ASSERT_EQ(lib->CreateTypeInfo(const_cast<LPOLESTR>(u"Outer"), TKIND_RECORD, &outerC), S_OK);
    made.push_back(outerC);
    outerC->SetGuid(kOuter);
    ITypeInfo* innerTi = typeInfo(innerC);
    ITypeInfo* ptTi = typeInfo(ptC);
    HREFTYPE innerRef = 0, ptRef = 0;
    ASSERT_EQ(outerC->AddRefTypeInfo(innerTi, &innerRef), S_OK);
    ASSERT_EQ(outerC->AddRefTypeInfo(ptTi, &ptRef), S_OK);
    innerTi->Release();
    ptTi->Release();
    // Same order as the members of the C++ struct Outer; the size check at the end of SetUp
    // compares the resulting layouts.
    std::vector<TYPEDESC*> outerFields = {base(VT_I2),      user(innerRef),   carray(base(VT_I2), 3),
                                          base(VT_BSTR),    base(VT_VARIANT), base(VT_UNKNOWN),
                                          base(VT_R4),      carray(user(ptRef), 2)};
    for (UINT i = 0; i < outerFields.size(); ++i) {
      VARDESC vd{};
      vd.memid = MEMBERID_NIL;
      vd.varkind = VAR_PERINSTANCE;
      vd.elemdescVar.tdesc = *outerFields[i];
      ASSERT_EQ(outerC->AddVarDesc(i, &vd), S_OK);
    }

    // IThing gets a GUID and a base but no functions. The calls on ITypes need it only as a
    // parameter type, whose GUID the argument is queried for.
    ICreateTypeInfo* thingC = nullptr;
    ASSERT_EQ(lib->CreateTypeInfo(const_cast<LPOLESTR>(u"IThing"), TKIND_INTERFACE, &thingC), S_OK);
    thingC->SetGuid(kIThing);
    ITypeInfo* unk = nullptr;
    stdole->GetTypeInfoOfGuid(IID_IUnknown, &unk);
    HREFTYPE ref = 0;
    ASSERT_EQ(thingC->AddRefTypeInfo(unk, &ref), S_OK);
    thingC->AddImplType(0, ref);
    unk->Release();
    made.push_back(thingC);

    ICreateTypeInfo* ci = nullptr;
    ASSERT_EQ(lib->CreateTypeInfo(const_cast<LPOLESTR>(u"ITypes"), TKIND_INTERFACE, &ci), S_OK);
    ci->SetGuid(kITypes);
    ci->SetTypeFlags(TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION);
    ITypeInfo* disp = nullptr;
    stdole->GetTypeInfoOfGuid(IID_IDispatch, &disp);
    ASSERT_EQ(ci->AddRefTypeInfo(disp, &ref), S_OK);
    ci->AddImplType(0, ref);
    disp->Release();
    stdole->Release();
    made.push_back(ci);
    // Issues a handle within ITypes to another type of this library and releases the temporary
    // type information.
    auto refOf = [&](ICreateTypeInfo* c) {
      ITypeInfo* t = typeInfo(c);
      HREFTYPE r = 0;
      EXPECT_EQ(ci->AddRefTypeInfo(t, &r), S_OK);
      t->Release();
      return r;
    };
    TYPEDESC* pt = user(refOf(ptC));
    TYPEDESC* pair = user(refOf(pairC));
    TYPEDESC* outer = user(refOf(outerC));
    TYPEDESC* thing = user(refOf(thingC));

    struct P {
      const char16_t* name;
      TYPEDESC* type;
      USHORT flags;
    };
    // An lcid parameter is an input that the caller does not supply; Invoke fills it from the
    // locale it was given.
    const USHORT in = PARAMFLAG_FIN, out = PARAMFLAG_FOUT, io = PARAMFLAG_FIN | PARAMFLAG_FOUT,
                 ret = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL, lcid = PARAMFLAG_FIN | PARAMFLAG_FLCID;
    UINT index = 0;
    // Adds one function and its names, in vtable order.
    auto add = [&](const char16_t* name, std::vector<P> ps) {
      std::vector<ELEMDESC> el(ps.size());
      std::vector<const char16_t*> names{name};
      for (size_t i = 0; i < ps.size(); ++i) {
        el[i].tdesc = *ps[i].type;
        el[i].paramdesc.wParamFlags = ps[i].flags;
        names.push_back(ps[i].name);
      }
      FUNCDESC fd{};
      // Ids follow the position: index 0 becomes member 1, which keeps them in step with the
      // enumerators from kNorm on.
      fd.memid = static_cast<MEMBERID>(index + 1);
      fd.funckind = FUNC_PUREVIRTUAL;
      fd.invkind = INVOKE_FUNC;
      fd.callconv = CC_STDCALL;
      fd.cParams = static_cast<SHORT>(ps.size());
      fd.lprgelemdescParam = el.data();
      fd.elemdescFunc.tdesc.vt = VT_HRESULT;
      ASSERT_EQ(ci->AddFuncDesc(index, &fd), S_OK);
      ASSERT_EQ(ci->SetFuncAndParamNames(index, const_cast<LPOLESTR*>(names.data()), static_cast<UINT>(names.size())),
                S_OK);
      ++index;
    };
    add(u"Norm", {{u"p", pt, in}, {u"r", ptr(base(VT_R8)), ret}});
    add(u"Take", {{u"o", outer, in}, {u"r", ptr(base(VT_BSTR)), ret}});
    add(u"Grow", {{u"o", ptr(outer), io}});
    add(u"Make", {{u"n", base(VT_I4), in}, {u"r", ptr(outer), ret}});
    add(u"Mix", {{u"p", pair, in}, {u"q", pt, in}, {u"k", base(VT_I4), in}, {u"r", ptr(base(VT_R8)), ret}});
    add(u"Use", {{u"t", ptr(thing), in}, {u"r", ptr(base(VT_I4)), ret}});
    // ptr(thing) describes IThing*, so the in/out parameter IThing** needs a second pointer level.
    add(u"Swap", {{u"t", ptr(ptr(thing)), io}});
    add(u"Get", {{u"t", ptr(ptr(thing)), out}});
    add(u"Locale", {{u"a", base(VT_I4), in}, {u"lcid", base(VT_I4), lcid}, {u"r", ptr(base(VT_I4)), ret}});
    add(u"Find", {{u"r", ptr(ptr(thing)), ret}});
    // Peer takes and returns ITypes itself, so the interface needs a handle to its own description
    // while still being built.
    HREFTYPE self = 0;
    ITypeInfo* selfInfo = typeInfo(ci);
    ASSERT_EQ(ci->AddRefTypeInfo(selfInfo, &self), S_OK);
    selfInfo->Release();
    // The second parameter is in/out and not a retval, so the caller passes a slot for it and the
    // result variant stays unused.
    add(u"Peer", {{u"t", ptr(user(self)), in}, {u"r", ptr(ptr(user(self))), io}});
    add(u"Hold", {{u"u", base(VT_UNKNOWN), in}, {u"d", ptr(base(VT_DISPATCH)), out}});
    HREFTYPE extRef = 0;
    // This reference leads out of the library, and the other library has to be found again when
    // Outside is called.
    ASSERT_EQ(ci->AddRefTypeInfo(extInfo, &extRef), S_OK);
    add(u"Outside", {{u"e", user(extRef), in}, {u"r", ptr(base(VT_I4)), ret}});
    ASSERT_FALSE(HasFatalFailure());
    for (auto* c : made) c->Release();
    extInfo->Release();
    ASSERT_EQ(lib->SaveAllChanges(), S_OK);
    lib->Release();

    ASSERT_EQ(LoadTypeLib(file16.c_str(), &lib_), S_OK);
    ASSERT_EQ(lib_->GetTypeInfoOfGuid(kITypes, &ti_), S_OK);
    obj_ = new Types(lib_);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // Probes with Norm and no arguments. Where Invoke is built, the missing argument stops the
    // call before it reaches the object.
    if (ti_->Invoke(static_cast<ITypes*>(obj_), 1, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr) == E_NOTIMPL)
      GTEST_SKIP() << "ITypeInfo::Invoke is not built (no libffi for this ABI)";
    // The library lays the records out as C++ does.
    struct Size {
      const char16_t* name;
      ULONG size;
    };
    for (Size s : {Size{u"Pt", sizeof(Pt)}, Size{u"Pair", sizeof(Pair)}, Size{u"Outer", sizeof(Outer)}}) {
      // record hands over a reference, released at the end of each round. Comparing the sizes
      // catches padding that differs from the compiler's.
      IRecordInfo* r = record(s.name);
      ULONG size = 0;
      r->GetSize(&size);
      EXPECT_EQ(size, s.size) << std::string(s.name, s.name + 5);
      r->Release();
    }
  }
  void TearDown() override {
    // The object goes before the type information and libraries it was built on.
    delete obj_;
    if (ti_) ti_->Release();
    if (lib_) lib_->Release();
    if (extLib_) extLib_->Release();
    // A count other than 0 means that the test, or a call it made, lost or kept a reference to
    // some Thing.
    EXPECT_EQ(Thing::live, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Searches by name because Pt has no GUID to look up. The caller owns the returned reference; a
  // missing name fails the test and yields null.
  IRecordInfo* record(const char16_t* name) {
    UINT count = lib_->GetTypeInfoCount();
    for (UINT i = 0; i < count; ++i) {
      BSTR n = nullptr;
      lib_->GetDocumentation(static_cast<INT>(i), &n, nullptr, nullptr, nullptr);
      bool hit = n && std::u16string(n) == name;
      SysFreeString(n);
      if (!hit) continue;
      ITypeInfo* t = nullptr;
      lib_->GetTypeInfo(i, &t);
      IRecordInfo* r = nullptr;
      EXPECT_EQ(GetRecordInfoFromTypeInfo(t, &r), S_OK);
      t->Release();
      return r;
    }
    ADD_FAILURE() << "no record";
    return nullptr;
  }
  // Calls through the object's IDispatch; args in call order (reversed here as Invoke wants).
  HRESULT call(DISPID id, std::vector<VARIANT> args, VARIANT* result, UINT* argErr = nullptr, LCID lcid = 0) {
    // The last argument ends up at rgvarg[0], so of three arguments the first is reported as
    // argErr 2.
    std::vector<VARIANT> rev(args.rbegin(), args.rend());
    DISPPARAMS p{rev.data(), nullptr, static_cast<UINT>(rev.size()), 0};
    return obj_->Invoke(id, GUID_NULL, lcid, DISPATCH_METHOD, &p, result, nullptr, argErr);
  }
  // Borrows both the data and the record info without adding a reference, so these variants must
  // not be cleared. The byref form lets the method change the caller's record.
  static VARIANT rec(void* data, IRecordInfo* info, bool byref = false) {
    VARIANT v;
    v.vt = byref ? VT_BYREF | VT_RECORD : VT_RECORD;
    v.brecord.pvRecord = data;
    v.brecord.pRecInfo = info;
    return v;
  }
  static VARIANT i4(LONG n) {
    VARIANT v;
    v.vt = VT_I4;
    v.lVal = n;
    return v;
  }
  // Borrows the pointer. The vt can be set to VT_DISPATCH for an object without IDispatch, which
  // one test does on purpose.
  static VARIANT unknown(IUnknown* u, VARTYPE vt = VT_UNKNOWN) {
    VARIANT v;
    v.vt = vt;
    v.punkVal = u;
    return v;
  }
  // Wraps the address of the caller's slot, through which Invoke reads the old pointer and stores
  // the new one.
  static VARIANT unknownRef(IUnknown** u, VARTYPE vt = VT_UNKNOWN) {
    VARIANT v;
    v.vt = VT_BYREF | vt;
    v.ppunkVal = u;
    return v;
  }
  std::string dir_;
  ITypeLib* lib_ = nullptr;
  ITypeLib* extLib_ = nullptr;
  ITypeInfo* ti_ = nullptr;
  Types* obj_ = nullptr;
};

// Starts at 1 and follows the order of the add calls in SetUp, so each name equals the member id
// assigned there.
enum : DISPID { kNorm = 1, kTake, kGrow, kMake, kMix, kUse, kSwap, kGet, kLocale, kFind, kPeer, kHold, kOutside };

TEST_F(InvokeTypesTest, SmallRecordsByValueInRegistersOrOnTheStack) {
  IRecordInfo* ptInfo = record(u"Pt");
  IRecordInfo* pairInfo = record(u"Pair");
  Pt p{1.5f, 2.25f};
  Pair q{0.5, 3};
  VARIANT r;
  VariantInit(&r);
  ASSERT_EQ(call(kNorm, {rec(&p, ptInfo)}, &r), S_OK);
  ASSERT_EQ(r.vt, VT_R8);
  // 1.5 * 10 + 2.25 = 17.25.
  EXPECT_DOUBLE_EQ(r.dblVal, 17.25);
  ASSERT_EQ(call(kMix, {rec(&q, pairInfo), rec(&p, ptInfo), i4(4)}, &r), S_OK);
  EXPECT_DOUBLE_EQ(r.dblVal, 0.5 + 300 + 15000 + 225000 + 4000000);
  // A record of another type, a record without data, or no record at all is refused.
  UINT err = 99;
  // A Pt is offered where Pair is expected. It is the first of three arguments, hence index 2.
  EXPECT_EQ(call(kMix, {rec(&p, ptInfo), rec(&p, ptInfo), i4(4)}, &r, &err), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(err, 2u);
  // A record type without a data pointer has nothing to copy, so it counts as a mismatch too.
  EXPECT_EQ(call(kNorm, {rec(nullptr, ptInfo)}, &r, &err), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(call(kNorm, {i4(1)}, &r, &err), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(err, 0u);
  ptInfo->Release();
  pairInfo->Release();
}

TEST_F(InvokeTypesTest, RecordWithOwnedFieldsIsCopiedForTheCall) {
  IRecordInfo* info = record(u"Outer");
  Thing* thing = new Thing(12);
  Outer o{};
  o.tag = -2;
  o.in = {40, 2.5};
  o.arr[0] = 1;
  o.arr[1] = 2;
  o.arr[2] = 3;
  o.name = SysAllocString(u"rec");
  o.v.vt = VT_I4;
  o.v.lVal = 77;
  // The record takes over the Thing's only reference, so the test does not release thing itself;
  // RecordClear does so at the end.
  o.obj = thing->unknown();
  o.f = 0.75f;
  o.pts[0] = {1.5f, 2};
  o.pts[1] = {3, 4};
  VARIANT r;
  VariantInit(&r);
  ASSERT_EQ(call(kTake, {rec(&o, info)}, &r), S_OK);
  ASSERT_EQ(r.vt, VT_BSTR);
  // The 12 is the id read through obj, and 1.5/4.0 are pts[0].x and pts[1].y, the two ends of the
  // array.
  EXPECT_EQ(std::u16string(r.bstrVal), u"-2 40 2.5 1 2 3 rec 77 0.75 12 1.5/4.0");
  VariantClear(&r);
  // The method saw a copy (its own string, one more reference), gone after the call.
  EXPECT_NE(obj_->takenName, o.name);
  // One reference belongs to the caller's record and one to the copy made for the call; afterwards
  // only the first remains.
  EXPECT_EQ(obj_->takenRefs, 2u);
  EXPECT_EQ(thing->refs, 1u);
  // Through a VT_BYREF | VT_VARIANT as well.
  VARIANT inner = rec(&o, info);
  // The record sits one variant deeper, so Invoke has to follow the reference before it checks the
  // type.
  VARIANT outerRef;
  outerRef.vt = VT_BYREF | VT_VARIANT;
  outerRef.pvarVal = &inner;
  ASSERT_EQ(call(kTake, {outerRef}, &r), S_OK);
  VariantClear(&r);
  EXPECT_EQ(thing->refs, 1u);

  // By reference: the caller's record is changed in place; a by-value VT_RECORD is refused.
  UINT err = 99;
  EXPECT_EQ(call(kGrow, {rec(&o, info)}, nullptr, &err), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(err, 0u);
  // Still 40, so the refused call did not reach Grow, which would have made it 41.
  EXPECT_EQ(o.in.a, 40);
  ASSERT_EQ(call(kGrow, {rec(&o, info, true)}, nullptr), S_OK);
  EXPECT_EQ(o.in.a, 41);
  EXPECT_EQ(o.arr[2], 9);
  EXPECT_EQ(std::u16string(o.name), u"grown");
  // Frees the string from Grow and drops the last reference to the Thing, so the live count falls
  // to 0.
  info->RecordClear(&o);
  EXPECT_EQ(Thing::live, 0);
  info->Release();
}

TEST_F(InvokeTypesTest, RecordOfAnotherLibrary) {
  std::string extFile = dir_ + "/ext.tlb";
  std::u16string extFile16(extFile.begin(), extFile.end());
  // While the type cannot be resolved, the argument's own type makes no difference; the error
  // concerns the parameter.
  Thing* thing = new Thing(1);  // not a record
  Ext e{7, SysAllocString(u"abc")};
  VARIANT r;
  VariantInit(&r);
  UINT err = 99;
  // Its library unregistered, the parameter's type cannot be found.
  EXPECT_EQ(call(kOutside, {unknown(thing->unknown())}, &r, &err), DISP_E_BADVARTYPE);
  thing->Release();
  // The same object and type information work after the registration, so the earlier failure must
  // not be remembered.
  ASSERT_EQ(RegisterTypeLib(extLib_, const_cast<LPOLESTR>(extFile16.c_str()), nullptr), S_OK);
  ITypeInfo* t = nullptr;
  ASSERT_EQ(extLib_->GetTypeInfoOfGuid(kExt, &t), S_OK);
  IRecordInfo* info = nullptr;
  ASSERT_EQ(GetRecordInfoFromTypeInfo(t, &info), S_OK);
  t->Release();
  ASSERT_EQ(call(kOutside, {rec(&e, info)}, &r), S_OK);
  // 7 * 100 plus the length 3 of "abc".
  EXPECT_EQ(r.lVal, 703);
  IRecordInfo* pt = record(u"Pt");
  // The data really is an Ext, but its record info says Pt. The check goes by the info, as the
  // data carries no type of its own.
  EXPECT_EQ(call(kOutside, {rec(&e, pt)}, &r, &err), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(err, 0u);
  pt->Release();
  // The call used a copy, so the caller's string is still there to be freed.
  info->RecordClear(&e);
  info->Release();
}

// A retval record needs memory that the caller does not provide. The result variant brings it
// along, and VariantClear must free the record with all it owns.
TEST_F(InvokeTypesTest, RecordResultComesBackAsVtRecord) {
  VARIANT r;
  VariantInit(&r);
  ASSERT_EQ(call(kMake, {i4(5)}, &r), S_OK);
  ASSERT_EQ(r.vt, VT_RECORD);
  GUID g{};
  r.brecord.pRecInfo->GetGuid(&g);
  EXPECT_TRUE(g == kOuter);
  const auto* o = static_cast<const Outer*>(r.brecord.pvRecord);
  EXPECT_EQ(o->in.a, 5);
  EXPECT_EQ(std::u16string(o->name), u"made");
  EXPECT_EQ(idOf(o->obj), 5);
  // The one Thing is the one Make created, held by the record's obj field.
  EXPECT_EQ(Thing::live, 1);
  // A copy is deep; clearing each gives everything back.
  VARIANT c;
  VariantInit(&c);
  ASSERT_EQ(VariantCopy(&c, &r), S_OK);
  VariantClear(&r);
  // The copied record holds its own reference to the same Thing, so the count stays 1 after the
  // first clear and drops to 0 with the second.
  EXPECT_EQ(Thing::live, 1);
  VariantClear(&c);
  EXPECT_EQ(Thing::live, 0);
  // Without a result slot the made record is destroyed.
  ASSERT_EQ(call(kMake, {i4(6)}, nullptr), S_OK);
  EXPECT_EQ(Thing::live, 0);
}

// Checks that an argument is converted with QueryInterface to the interface the parameter names.
// Without it, Use would land in IOther::Other and report -1000.
TEST_F(InvokeTypesTest, InterfaceArgumentsAreQueriedForTheParameterInterface) {
  Thing* thing = new Thing(31);
  Thing* plain = new Thing(-1);  // no IThing
  VARIANT r;
  VariantInit(&r);
  struct Case {
    VARIANT arg;
    HRESULT hr;
    LONG id;
  };
  // A borrowed pointer in a local slot for the by-reference case; no reference is added.
  IUnknown* held = thing->unknown();
  std::vector<Case> cases = {
      {unknown(thing->unknown()), S_OK, 31},
      {unknown(thing->unknown(), VT_DISPATCH), S_OK, 31},  // the slot's type is not trusted either
      {unknownRef(&held), S_OK, 31},
      {unknown(nullptr), S_OK, -1},
      {unknown(plain->unknown()), DISP_E_TYPEMISMATCH, 0},
      {i4(3), DISP_E_TYPEMISMATCH, 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    UINT err = 99;
    VariantInit(&r);
    EXPECT_EQ(call(kUse, {cases[i].arg}, &r, &err), cases[i].hr) << i;
    // The null interface passes as null, for which Use returns -1.
    if (cases[i].hr == S_OK) EXPECT_EQ(r.lVal, cases[i].id) << i;
    else EXPECT_EQ(err, 0u) << i;
    // The reference gained by the query must be given back after the call, whether it succeeded or
    // was refused.
    EXPECT_EQ(thing->refs, 1u) << i;
    EXPECT_EQ(plain->refs, 1u) << i;
  }
  thing->Release();
  plain->Release();
}

TEST_F(InvokeTypesTest, InterfaceOutputsReplaceTheCallersReference) {
  Thing* a = new Thing(5);
  IUnknown* slot = a->unknown();
  // In and out: the method gets IThing (not the IUnknown given), releases it, returns another.
  ASSERT_EQ(call(kSwap, {unknownRef(&slot)}, nullptr), S_OK);
  // Swap saw id 5 and returned a new object with id 6.
  EXPECT_EQ(idOf(slot), 6);
  EXPECT_EQ(Thing::live, 1);  // a went with the reference the caller's slot held
  // Out only: the old reference in the slot is released and replaced.
  a = new Thing(8);
  // The extra reference keeps the object alive for the check below: two references before the
  // call, and one after the slot's is released.
  a->AddRef();
  IUnknown* other = a->unknown();
  ASSERT_EQ(call(kGet, {unknownRef(&other)}, nullptr), S_OK);
  EXPECT_EQ(idOf(other), 99);
  EXPECT_EQ(a->refs, 1u);
  // Refused, left alone: a slot of another type, a dispatch slot for an interface that is none.
  UINT err = 99;
  LONG n = 4;
  VARIANT wrong;
  wrong.vt = VT_BYREF | VT_I4;
  wrong.plVal = &n;
  EXPECT_EQ(call(kSwap, {wrong}, nullptr, &err), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(err, 0u);
  // A VT_DISPATCH slot promises an IDispatch, which IThing does not derive from, so storing it
  // there would mislabel the pointer.
  EXPECT_EQ(call(kGet, {unknownRef(&other, VT_DISPATCH)}, nullptr, &err), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(idOf(other), 99);
  // A [retval] interface is the result.
  VARIANT r;
  VariantInit(&r);
  ASSERT_EQ(call(kFind, {}, &r), S_OK);
  ASSERT_EQ(r.vt, VT_UNKNOWN);
  EXPECT_EQ(idOf(r.punkVal), 7);
  VariantClear(&r);
  // The slots own the objects with ids 6 and 99, and a still holds the extra reference. All three
  // must go for the live count to reach 0.
  slot->Release();
  other->Release();
  a->Release();
}

// ITypes is dual and so derives from IDispatch, which is why its pointers may pass through
// VT_DISPATCH variants and slots in both directions.
TEST_F(InvokeTypesTest, DualInterfaceArgumentsGoThroughDispatchSlots) {
  IDispatch* self = obj_;
  IDispatch* out = nullptr;
  VARIANT r;
  VariantInit(&r);
  ASSERT_EQ(call(kPeer, {unknown(self, VT_DISPATCH), unknownRef(reinterpret_cast<IUnknown**>(&out), VT_DISPATCH)}, &r),
            S_OK);
  EXPECT_EQ(out, self);
  EXPECT_EQ(obj_->refs(), 2u);  // the output's reference; the call's own is given back
  out->Release();
  out = nullptr;
  Thing* thing = new Thing(1);
  UINT err = 99;
  EXPECT_EQ(call(kPeer, {unknown(thing->unknown()), unknownRef(reinterpret_cast<IUnknown**>(&out), VT_DISPATCH)}, &r,
                 &err),
            DISP_E_TYPEMISMATCH);
  // The Thing offers no ITypes. It is the first of two arguments and so sits at index 1.
  EXPECT_EQ(err, 1u);
  EXPECT_EQ(out, nullptr);
  thing->Release();
  // Back at the single reference the fixture holds, so the refused call left none behind.
  EXPECT_EQ(obj_->refs(), 1u);
}

TEST_F(InvokeTypesTest, UnknownAndDispatchPointers) {
  Thing* thing = new Thing(3);
  IUnknown* slot = nullptr;
  // IUnknown* in; IDispatch** out into an IUnknown slot or a dispatch slot.
  ASSERT_EQ(call(kHold, {unknown(thing->unknown()), unknownRef(&slot)}, nullptr), S_OK);
  // Hold found the id through the IUnknown it received, so the pointer arrived intact.
  EXPECT_EQ(obj_->heldId, 3);
  EXPECT_EQ(slot, static_cast<IDispatch*>(obj_));
  EXPECT_EQ(thing->refs, 1u);
  ASSERT_EQ(call(kHold, {unknown(thing->unknown()), unknownRef(&slot, VT_DISPATCH)}, nullptr), S_OK);
  EXPECT_EQ(obj_->refs(), 2u);  // the first output released when the second replaced it
  // A failed call writes nothing back; what the method wrote is released, not handed on.
  Thing* zero = new Thing(0);
  // Id 0 makes Hold return E_FAIL after it has stored and referenced its output.
  EXPECT_EQ(call(kHold, {unknown(zero->unknown()), unknownRef(&slot)}, nullptr), DISP_E_EXCEPTION);
  EXPECT_EQ(slot, static_cast<IDispatch*>(obj_));
  // One reference for the fixture and one for slot; a third would mean that the output of the
  // failed call had leaked.
  EXPECT_EQ(obj_->refs(), 2u);
  EXPECT_EQ(zero->refs, 1u);
  slot->Release();
  zero->Release();
  thing->Release();
}

// Locale has two inputs in C++ but only one for the caller, since the lcid comes from the locale
// passed to IDispatch::Invoke.
TEST_F(InvokeTypesTest, LcidParameterTakesTheCallersLocale) {
  VARIANT r;
  VariantInit(&r);
  ASSERT_EQ(call(kLocale, {i4(3)}, &r, nullptr, 0x0407), S_OK);
  EXPECT_EQ(r.lVal, 3);
  EXPECT_EQ(obj_->lcid_, 0x0407u);
  // Not among the caller's arguments, nor reachable by name.
  EXPECT_EQ(call(kLocale, {i4(3), i4(0x0409)}, &r), DISP_E_BADPARAMCOUNT);
  VARIANT arg = i4(4);
  // Counting the declared parameters from 0, position 1 is the lcid; naming it must fail as if it
  // did not exist.
  DISPID named = 1;
  DISPPARAMS p{&arg, &named, 1, 1};
  UINT err = 99;
  EXPECT_EQ(obj_->Invoke(kLocale, GUID_NULL, 0x0407, DISPATCH_METHOD, &p, &r, nullptr, &err), DISP_E_PARAMNOTFOUND);
  EXPECT_EQ(err, 0u);
  // Position 0 is a, so the same DISPPARAMS now describe a valid call.
  named = 0;
  ASSERT_EQ(obj_->Invoke(kLocale, GUID_NULL, 0x0C07, DISPATCH_METHOD, &p, &r, nullptr, &err), S_OK);
  EXPECT_EQ(r.lVal, 4);
  EXPECT_EQ(obj_->lcid_, 0x0C07u);
  // Straight through ITypeInfo::Invoke, which has no locale: the user default.
  ASSERT_EQ(ti_->Invoke(static_cast<ITypes*>(obj_), kLocale, DISPATCH_METHOD, &p, &r, nullptr, nullptr), S_OK);
  EXPECT_EQ(obj_->lcid_, 0x0400u);
}

}  // namespace
