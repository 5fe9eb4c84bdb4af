// Type libraries: a library written through ICreateTypeLib2, saved, loaded, read back and
// registered; lookup by version; damaged files; the name hash.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "win/registry.h"
#include "win/typeinfo.h"

using namespace win;

namespace {

// The five GUIDs differ in their last byte alone. RegistrationKeysAndVersionLookup spells the
// library, IShape and IPlain ones out again as registry key text, and the committed file holds
// them as bytes, so a change here has to be carried to both.
constexpr GUID kLib = {0x51D0A3E0, 0x7B21, 0x4C8E, {0x90, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x01}};
constexpr GUID kIShape = {0x51D0A3E0, 0x7B21, 0x4C8E, {0x90, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x02}};
constexpr GUID kPoint = {0x51D0A3E0, 0x7B21, 0x4C8E, {0x90, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x03}};
constexpr GUID kShape = {0x51D0A3E0, 0x7B21, 0x4C8E, {0x90, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x04}};
constexpr GUID kIPlain = {0x51D0A3E0, 0x7B21, 0x4C8E, {0x90, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x05}};

// The record the library describes, as C++ lays it out on this ABI.
struct Point {
  // Field order and types must match the fields table in writeLibrary, since
  // WrittenLibraryReadsBack compares the loaded offsets with offsetof on this struct. The mix of
  // sizes forces padding: with 8-byte pointers tag sits at 8 and name at 16, with six unused bytes
  // between them.
  double x;
  int16_t tag;
  BSTR name;
  VARIANT v;
  uint8_t bytes[3];
  IUnknown* unk;
};

// Owns one BSTR that an API fills through &s. The destructor frees it, so an object must not be
// copied, nor handed to a second out parameter while it still holds a string.
struct Bstr {
  BSTR s = nullptr;
  ~Bstr() { SysFreeString(s); }
  // A null string becomes the text <null>, so a missing result fails a comparison legibly instead
  // of building a string from a null pointer. The length comes from SysStringLen and so does not
  // stop at an embedded zero.
  std::u16string str() const { return s ? std::u16string(s, SysStringLen(s)) : u"<null>"; }
};

// Gives each test a new directory and points VORN_WINDIR at it before the test body runs. The
// tests count on starting with nothing registered: OtherMajorIsNotRegistered and
// RecordsCopyDeepAndClearBack leave kLib registered, while RegistrationKeysAndVersionLookup begins
// by expecting it to be absent.
class TypeLibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/typelib-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("VORN_WINDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Widens char by char, which is correct for ASCII alone. The directory template and the file
  // names used here are ASCII.
  std::u16string path16(const std::string& name) const {
    std::string p = dir_ + "/" + name;
    return std::u16string(p.begin(), p.end());
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Reads the raw bytes through stream buffer iterators, so whitespace is kept. A file that cannot
  // be opened gives an empty vector, which is why callers check the size or emptiness before they
  // rely on the content.
  static std::vector<char> bytes(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  // Reads a string value below HKEY_CLASSES_ROOT; a null value name reads the key's default value.
  // It returns false and leaves out untouched when the key or the value is missing, so the same
  // helper also proves that unregistering removed a key.
  static bool keyValue(const std::string& key, const char* value, std::string* out) {
    HKEY k = 0;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    char buf[1024];
    DWORD type = 0, size = sizeof buf;
    bool ok = RegQueryValueExA(k, value, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) == ERROR_SUCCESS;
    RegCloseKey(k);
    // The size reported for a string may include its terminator, so one trailing zero is dropped:
    // "1.2" stored in 4 bytes gives 3 characters. The test of size comes first because buf[size -
    // 1] would read before the buffer at size 0.
    if (ok) *out = std::string(buf, size && buf[size - 1] == 0 ? size - 1 : size);
    return ok;
  }

  // Writes the test library through the creation interfaces' vtables, as a foreign caller would.
  void writeLibrary(const std::u16string& file, WORD major, WORD minor, LCID lcid = 0) {
    ICreateTypeLib2* lib = nullptr;
    // SYS_WIN32 is passed on 64-bit hosts too, because BytesEqualTheCommittedFile wants the same
    // bytes from every ABI. The host's pointer size matters again when the library is read back
    // and its offsets are compared with Point. An ASSERT that fails in this helper ends the
    // helper, not the test that called it.
    ASSERT_EQ(CreateTypeLib2(SYS_WIN32, file.c_str(), &lib), S_OK);
    ASSERT_EQ(lib->SetGuid(kLib), S_OK);
    // The creation interfaces take non-const LPOLESTR, hence the casts on literals here and below.
    // They hold as long as the callee does not write through the pointer; IsName, which does
    // write, is given a real array in WrittenLibraryReadsBack.
    ASSERT_EQ(lib->SetName(const_cast<LPOLESTR>(u"ShapeLib")), S_OK);
    ASSERT_EQ(lib->SetVersion(major, minor), S_OK);
    ASSERT_EQ(lib->SetDocString(const_cast<LPOLESTR>(u"Shape library")), S_OK);
    ASSERT_EQ(lib->SetLcid(lcid), S_OK);

    // IDispatch comes from the standard library, so the base of IShape is a reference to another
    // library, in contrast to the base of IPlain, which lies in this one.
    ITypeLib* stdole = nullptr;
    ASSERT_EQ(LoadTypeLib(u"stdole2.tlb", &stdole), S_OK);
    ITypeInfo* dispatch = nullptr;
    ASSERT_EQ(stdole->GetTypeInfoOfGuid(IID_IDispatch, &dispatch), S_OK);

    // A record with every kind of field the layout has to place.
    ICreateTypeInfo* rec = nullptr;
    ASSERT_EQ(lib->CreateTypeInfo(const_cast<LPOLESTR>(u"Point"), TKIND_RECORD, &rec), S_OK);
    rec->SetGuid(kPoint);
    struct Field {
      const char16_t* name;
      VARTYPE vt;
    } fields[] = {{u"x", VT_R8}, {u"tag", VT_I2}, {u"name", VT_BSTR}, {u"v", VT_VARIANT}, {u"bytes", VT_CARRAY},
                  {u"unk", VT_UNKNOWN}};
    // A fixed array needs its own descriptor: element type, number of dimensions, and one bound
    // for each dimension.
    TYPEDESC ui1{};
    ui1.vt = VT_UI1;
    // ARRAYDESC is declared with room for one bound, so sizeof is enough for the single dimension
    // here; a second would need a larger buffer. alignas makes the char storage fit for the cast.
    alignas(ARRAYDESC) char arrayMem[sizeof(ARRAYDESC)] = {};
    auto* ad = reinterpret_cast<ARRAYDESC*>(arrayMem);
    ad->tdescElem = ui1;
    ad->cDims = 1;
    // Three elements with lower bound 0, which is uint8_t bytes[3] in Point.
    ad->rgbounds[0] = {3, 0};
    // The variable has to be added before it can be named, and i serves as both index and position
    // in the table. The member ids run from 0x40000000 to 0x40000005.
    for (UINT i = 0; i < 6; ++i) {
      VARDESC vd{};
      vd.memid = static_cast<MEMBERID>(0x40000000 + i);
      vd.varkind = VAR_PERINSTANCE;
      vd.elemdescVar.tdesc.vt = fields[i].vt;
      // For VT_CARRAY the union in TYPEDESC holds a pointer to the array descriptor; the other
      // five types are complete with vt alone.
      if (fields[i].vt == VT_CARRAY) vd.elemdescVar.tdesc.lpadesc = ad;
      ASSERT_EQ(rec->AddVarDesc(i, &vd), S_OK);
      ASSERT_EQ(rec->SetVarName(i, const_cast<LPOLESTR>(fields[i].name)), S_OK);
    }
    ASSERT_EQ(rec->LayOut(), S_OK);

    // A dual interface: [propget] Radius, [propput] Radius, Scale(f, [optional, defaultvalue(2)] n, [out,retval] text).
    ICreateTypeInfo* itf = nullptr;
    ASSERT_EQ(lib->CreateTypeInfo(const_cast<LPOLESTR>(u"IShape"), TKIND_INTERFACE, &itf), S_OK);
    itf->SetGuid(kIShape);
    // TYPEFLAG_FDUAL is what makes the loaded library show IShape as a dispatch interface first,
    // although it is created as TKIND_INTERFACE.
    itf->SetTypeFlags(TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION);
    itf->SetDocString(const_cast<LPOLESTR>(u"A shape"));
    // A base is named by a handle, not by a pointer: AddRefTypeInfo turns the type info into an
    // HREFTYPE, and AddImplType then uses that as base number 0.
    HREFTYPE dispRef = 0;
    ASSERT_EQ(itf->AddRefTypeInfo(dispatch, &dispRef), S_OK);
    ASSERT_EQ(itf->AddImplType(0, dispRef), S_OK);

    // Pointer types are chained by address: pr8 points to r8, and pbstr to bstrT. The ELEMDESC
    // copies made below keep those addresses, so these locals have to outlive the AddFuncDesc
    // calls.
    TYPEDESC r8{}, pr8{}, bstrT{}, pbstr{}, i4{};
    r8.vt = VT_R8;
    pr8.vt = VT_PTR;
    pr8.lptdesc = &r8;
    bstrT.vt = VT_BSTR;
    pbstr.vt = VT_PTR;
    pbstr.lptdesc = &bstrT;
    i4.vt = VT_I4;
    // Adds one method and then its names; the function must exist at that index first. names holds
    // the method name followed by the parameter names. An ASSERT that fails in here ends the
    // lambda alone, and writeLibrary goes on.
    auto addFunc = [&](UINT index, MEMBERID id, INVOKEKIND kind, std::vector<ELEMDESC> params, SHORT opt,
                       std::vector<const char16_t*> names) {
      FUNCDESC fd{};
      fd.memid = id;
      fd.funckind = FUNC_PUREVIRTUAL;
      fd.invkind = kind;
      fd.callconv = CC_STDCALL;
      fd.cParams = static_cast<SHORT>(params.size());
      fd.cParamsOpt = opt;
      fd.lprgelemdescParam = params.data();
      // The methods return HRESULT and pass their real result through a last [out, retval]
      // pointer. The dispatch view read back later turns that parameter into the return type.
      fd.elemdescFunc.tdesc.vt = VT_HRESULT;
      ASSERT_EQ(itf->AddFuncDesc(index, &fd), S_OK);
      ASSERT_EQ(itf->SetFuncAndParamNames(index, const_cast<LPOLESTR*>(names.data()), static_cast<UINT>(names.size())),
                S_OK);
    };
    ELEMDESC outR8{};
    outR8.tdesc = pr8;
    outR8.paramdesc.wParamFlags = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
    // The getter and the setter share member id 1 and the name Radius and are told apart by their
    // INVOKEKIND. The setter's value parameter is left unnamed, so its names list has a single
    // entry.
    addFunc(0, 1, INVOKE_PROPERTYGET, {outR8}, 0, {u"Radius", u"value"});
    ELEMDESC inR8{};
    inR8.tdesc = r8;
    inR8.paramdesc.wParamFlags = PARAMFLAG_FIN;
    addFunc(1, 1, INVOKE_PROPERTYPUT, {inR8}, 0, {u"Radius"});
    // A default value lives in a separate PARAMDESCEX that the parameter points to. cBytes states
    // its size, and def has to stay alive until AddFuncDesc has run.
    PARAMDESCEX def{};
    def.cBytes = sizeof def;
    def.varDefaultValue.vt = VT_I4;
    def.varDefaultValue.lVal = 2;
    ELEMDESC optI4{};
    optI4.tdesc = i4;
    // The optional parameter is expressed through these flags; the count of optional parameters
    // passed to addFunc stays 0.
    optI4.paramdesc.wParamFlags = PARAMFLAG_FIN | PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT;
    optI4.paramdesc.pparamdescex = &def;
    ELEMDESC outText{};
    outText.tdesc = pbstr;
    outText.paramdesc.wParamFlags = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
    // IDispatch takes vtable slots 0 to 6, so the two Radius methods get 7 and 8 and Scale gets 9.
    // The reading test checks that slot and the total of ten.
    addFunc(2, 2, INVOKE_FUNC, {inR8, optI4, outText}, 0, {u"Scale", u"factor", u"times", u"text"});
    ASSERT_EQ(itf->LayOut(), S_OK);

    // A plain oleautomation interface deriving from IShape (a reference inside the library).
    ICreateTypeInfo* plain = nullptr;
    ASSERT_EQ(lib->CreateTypeInfo(const_cast<LPOLESTR>(u"IPlain"), TKIND_INTERFACE, &plain), S_OK);
    plain->SetGuid(kIPlain);
    plain->SetTypeFlags(TYPEFLAG_FOLEAUTOMATION);
    ITypeInfo* shapeAsInfo = nullptr;
    // The interface still under construction also answers as ITypeInfo, which lets IPlain refer to
    // it before anything is saved.
    ASSERT_EQ(itf->QueryInterface(IID_ITypeInfo, reinterpret_cast<void**>(&shapeAsInfo)), S_OK);
    HREFTYPE shapeRef = 0;
    ASSERT_EQ(plain->AddRefTypeInfo(shapeAsInfo, &shapeRef), S_OK);
    ASSERT_EQ(plain->AddImplType(0, shapeRef), S_OK);
    FUNCDESC fd{};
    // The id differs from the inherited 1 and 2, so a lookup through IPlain can tell its own
    // member from those of IShape.
    fd.memid = 9;
    fd.funckind = FUNC_PUREVIRTUAL;
    fd.invkind = INVOKE_FUNC;
    fd.callconv = CC_STDCALL;
    fd.elemdescFunc.tdesc.vt = VT_HRESULT;
    // LayOut is not called for IPlain, yet the reading test expects Reset in slot 10, so saving or
    // loading has to work the slot out.
    ASSERT_EQ(plain->AddFuncDesc(0, &fd), S_OK);
    LPOLESTR nm[] = {const_cast<LPOLESTR>(u"Reset")};
    ASSERT_EQ(plain->SetFuncAndParamNames(0, nm, 1), S_OK);

    ICreateTypeInfo* cls = nullptr;
    ASSERT_EQ(lib->CreateTypeInfo(const_cast<LPOLESTR>(u"Shape"), TKIND_COCLASS, &cls), S_OK);
    cls->SetGuid(kShape);
    cls->SetTypeFlags(TYPEFLAG_FCANCREATE);
    // Reuses the handle that IPlain obtained, so a handle must be valid across the types of one
    // library under construction. The class names IShape as its default interface.
    ASSERT_EQ(cls->AddImplType(0, shapeRef), S_OK);
    ASSERT_EQ(cls->SetImplTypeFlags(0, IMPLTYPEFLAG_FDEFAULT), S_OK);
    ICreateTypeInfo* dup = nullptr;
    // Type names are compared without case and across kinds: "ishape" as a record collides with
    // the interface IShape. The refused type must not be added, since the reading test counts
    // four.
    ASSERT_EQ(lib->CreateTypeInfo(const_cast<LPOLESTR>(u"ishape"), TKIND_RECORD, &dup), TYPE_E_NAMECONFLICT);
    EXPECT_EQ(dup, nullptr);

    ASSERT_EQ(lib->SaveAllChanges(), S_OK);
    // The types are released before the library that holds them. The casts give the list one
    // element type.
    for (IUnknown* u : {static_cast<IUnknown*>(cls), static_cast<IUnknown*>(plain), static_cast<IUnknown*>(shapeAsInfo),
                        static_cast<IUnknown*>(itf), static_cast<IUnknown*>(rec), static_cast<IUnknown*>(dispatch),
                        static_cast<IUnknown*>(stdole), static_cast<IUnknown*>(lib)})
      if (u) u->Release();
  }

  std::string dir_;
};

TEST_F(TypeLibTest, WrittenLibraryReadsBack) {
  writeLibrary(path16("shape.tlb"), 1, 2);
  ITypeLib* lib = nullptr;
  ASSERT_EQ(LoadTypeLib(path16("shape.tlb").c_str(), &lib), S_OK);
  // The indexes follow the order of creation: 0 Point, 1 IShape, 2 IPlain, 3 Shape. Later checks
  // in this test rely on 1, 2 and 3.
  ASSERT_EQ(lib->GetTypeInfoCount(), 4u);
  TLIBATTR* la = nullptr;
  ASSERT_EQ(lib->GetLibAttr(&la), S_OK);
  EXPECT_TRUE(la->guid == kLib);
  EXPECT_EQ(la->wMajorVerNum, 1);
  EXPECT_EQ(la->wMinorVerNum, 2);
  // Attribute and descriptor structures belong to the object that handed them out and go back
  // through its matching Release call, not through a general free.
  lib->ReleaseTLibAttr(la);
  Bstr name, doc;
  // Index -1 asks for the name and description of the library itself instead of one of its types.
  ASSERT_EQ(lib->GetDocumentation(-1, &name.s, &doc.s, nullptr, nullptr), S_OK);
  EXPECT_EQ(name.str(), u"ShapeLib");
  EXPECT_EQ(doc.str(), u"Shape library");

  // The record: cbSizeInstance and every oInst as this compiler lays Point out.
  ITypeInfo* rec = nullptr;
  ASSERT_EQ(lib->GetTypeInfoOfGuid(kPoint, &rec), S_OK);
  TYPEATTR* ta = nullptr;
  ASSERT_EQ(rec->GetTypeAttr(&ta), S_OK);
  EXPECT_EQ(ta->typekind, TKIND_RECORD);
  EXPECT_EQ(ta->cbSizeInstance, sizeof(Point));
  EXPECT_EQ(ta->cbAlignment, alignof(Point));
  EXPECT_EQ(ta->cVars, 6);
  rec->ReleaseTypeAttr(ta);
  const ULONG offsets[] = {offsetof(Point, x), offsetof(Point, tag), offsetof(Point, name),
                           offsetof(Point, v), offsetof(Point, bytes), offsetof(Point, unk)};
  for (UINT i = 0; i < 6; ++i) {
    VARDESC* vd = nullptr;
    ASSERT_EQ(rec->GetVarDesc(i, &vd), S_OK);
    EXPECT_EQ(vd->oInst, offsets[i]) << i;
    EXPECT_EQ(vd->varkind, VAR_PERINSTANCE);
    // Index 4 is bytes, the one field whose type needs more than vt to describe it.
    if (i == 4) {
      ASSERT_EQ(vd->elemdescVar.tdesc.vt, VT_CARRAY);
      EXPECT_EQ(vd->elemdescVar.tdesc.lpadesc->cDims, 1);
      EXPECT_EQ(vd->elemdescVar.tdesc.lpadesc->rgbounds[0].cElements, 3u);
      EXPECT_EQ(vd->elemdescVar.tdesc.lpadesc->tdescElem.vt, VT_UI1);
    }
    rec->ReleaseVarDesc(vd);
  }
  rec->Release();

  // The dual: the library gives its dispatch view; -1 leads to the interface view.
  ITypeInfo* disp = nullptr;
  ASSERT_EQ(lib->GetTypeInfoOfGuid(kIShape, &disp), S_OK);
  TYPEKIND kind;
  ASSERT_EQ(lib->GetTypeInfoType(1, &kind), S_OK);
  EXPECT_EQ(kind, TKIND_DISPATCH);
  ASSERT_EQ(disp->GetTypeAttr(&ta), S_OK);
  EXPECT_EQ(ta->typekind, TKIND_DISPATCH);
  EXPECT_EQ(ta->cFuncs, 3);
  // The dispatch view counts just the seven slots of IDispatch: three from IUnknown and four of
  // its own. The interface view further down gives 7 + 3 = 10.
  EXPECT_EQ(ta->cbSizeVft, 7 * sizeof(void*));
  EXPECT_TRUE(ta->wTypeFlags & TYPEFLAG_FDUAL);
  disp->ReleaseTypeAttr(ta);
  FUNCDESC* fd = nullptr;
  ASSERT_EQ(disp->GetFuncDesc(2, &fd), S_OK);  // Scale in the dispatch view: the retval is the result
  EXPECT_EQ(fd->memid, 2);
  EXPECT_EQ(fd->funckind, FUNC_DISPATCH);
  // Scale was written with three parameters. The retval is taken out, leaving two, and the BSTR it
  // points to becomes the function's type.
  EXPECT_EQ(fd->cParams, 2);
  EXPECT_EQ(fd->elemdescFunc.tdesc.vt, VT_BSTR);
  // Even in the dispatch view the offset is that of the real vtable slot: seven from IDispatch
  // plus two Radius methods gives slot 9, or byte 72 with 8-byte pointers.
  EXPECT_EQ(fd->oVft, static_cast<SHORT>(9 * sizeof(void*)));
  ASSERT_NE(fd->lprgelemdescParam[1].paramdesc.pparamdescex, nullptr);
  EXPECT_EQ(fd->lprgelemdescParam[1].paramdesc.pparamdescex->varDefaultValue.vt, VT_I4);
  EXPECT_EQ(fd->lprgelemdescParam[1].paramdesc.pparamdescex->varDefaultValue.lVal, 2);
  EXPECT_EQ(fd->lprgelemdescParam[1].paramdesc.wParamFlags, PARAMFLAG_FIN | PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT);
  disp->ReleaseFuncDesc(fd);

  HREFTYPE ref = 0;
  ASSERT_EQ(disp->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref), S_OK);
  ITypeInfo* vtbl = nullptr;
  // The handle is resolved through the same type info that issued it.
  ASSERT_EQ(disp->GetRefTypeInfo(ref, &vtbl), S_OK);
  ASSERT_EQ(vtbl->GetTypeAttr(&ta), S_OK);
  EXPECT_EQ(ta->typekind, TKIND_INTERFACE);
  EXPECT_EQ(ta->cbSizeVft, 10 * sizeof(void*));
  vtbl->ReleaseTypeAttr(ta);
  // The same method in its raw form: HRESULT as return type and the text as a third parameter, a
  // pointer to BSTR.
  ASSERT_EQ(vtbl->GetFuncDesc(2, &fd), S_OK);
  EXPECT_EQ(fd->funckind, FUNC_PUREVIRTUAL);
  EXPECT_EQ(fd->cParams, 3);
  EXPECT_EQ(fd->elemdescFunc.tdesc.vt, VT_HRESULT);
  EXPECT_EQ(fd->lprgelemdescParam[2].tdesc.vt, VT_PTR);
  EXPECT_EQ(fd->lprgelemdescParam[2].tdesc.lptdesc->vt, VT_BSTR);
  vtbl->ReleaseFuncDesc(fd);
  // Its base is the standard IDispatch.
  ASSERT_EQ(vtbl->GetRefTypeOfImplType(0, &ref), S_OK);
  ITypeInfo* base = nullptr;
  ASSERT_EQ(vtbl->GetRefTypeInfo(ref, &base), S_OK);
  ASSERT_EQ(base->GetTypeAttr(&ta), S_OK);
  EXPECT_TRUE(ta->guid == IID_IDispatch);
  base->ReleaseTypeAttr(ta);
  base->Release();
  vtbl->Release();

  // Names without case; an unknown one is DISPID_UNKNOWN.
  LPOLESTR names[] = {const_cast<LPOLESTR>(u"sCALE"), const_cast<LPOLESTR>(u"TIMES"), const_cast<LPOLESTR>(u"nope")};
  // The first name is the method and gives its member id; the names after it are parameters and
  // give their zero-based positions. So sCALE yields 2, and TIMES, the second parameter, yields 1.
  MEMBERID ids[3];
  EXPECT_EQ(disp->GetIDsOfNames(names, 2, ids), S_OK);
  EXPECT_EQ(ids[0], 2);
  EXPECT_EQ(ids[1], 1);
  // One unknown name fails the whole call, and its own slot is set to DISPID_UNKNOWN. The next
  // call covers the case where the unknown name is the method itself.
  EXPECT_EQ(disp->GetIDsOfNames(names, 3, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[2], DISPID_UNKNOWN);
  EXPECT_EQ(disp->GetIDsOfNames(names + 2, 1, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], DISPID_UNKNOWN);
  BSTR got[4] = {};
  UINT n = 0;
  ASSERT_EQ(disp->GetNames(2, got, 4, &n), S_OK);
  ASSERT_EQ(n, 3u);  // the dispatch view has no retval parameter
  EXPECT_EQ(std::u16string(got[0]), u"Scale");
  EXPECT_EQ(std::u16string(got[2]), u"times");
  for (UINT i = 0; i < n; ++i) SysFreeString(got[i]);
  disp->Release();

  // The derived interface's slots follow the dual's ten.
  ITypeInfo* plain = nullptr;
  ASSERT_EQ(lib->GetTypeInfoOfGuid(kIPlain, &plain), S_OK);
  ASSERT_EQ(plain->GetFuncDesc(0, &fd), S_OK);
  // IShape fills slots 0 to 9, seven from IDispatch and three of its own, so Reset takes slot 10.
  EXPECT_EQ(fd->oVft, static_cast<SHORT>(10 * sizeof(void*)));
  plain->ReleaseFuncDesc(fd);
  LPOLESTR inherited[] = {const_cast<LPOLESTR>(u"radius")};
  // IPlain has no member called radius, so the lookup has to go on into its base and return the id
  // from there.
  EXPECT_EQ(plain->GetIDsOfNames(inherited, 1, ids), S_OK);
  EXPECT_EQ(ids[0], 1);
  UINT index = 0;
  ITypeLib* owner = nullptr;
  ASSERT_EQ(plain->GetContainingTypeLib(&owner, &index), S_OK);
  // The containing library must be the very object that was loaded, not a second instance. The
  // call hands out a reference of its own, released below.
  EXPECT_EQ(owner, lib);
  EXPECT_EQ(index, 2u);
  owner->Release();
  plain->Release();

  ITypeInfo* cls = nullptr;
  ASSERT_EQ(lib->GetTypeInfo(3, &cls), S_OK);
  INT flags = 0;
  ASSERT_EQ(cls->GetImplTypeFlags(0, &flags), S_OK);
  EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT);
  cls->Release();

  // IsName replaces the text with the library's own spelling, so the probe is a writable array.
  OLECHAR probe[] = u"ishape";
  BOOL found = FALSE;
  ASSERT_EQ(lib->IsName(probe, 0, &found), S_OK);
  EXPECT_TRUE(found);
  EXPECT_EQ(std::u16string(probe), u"IShape");
  // The count must reach zero here, which shows that the type infos and the owner pointer above
  // were all given back.
  EXPECT_EQ(lib->Release(), 0u);
}

TEST_F(TypeLibTest, SameBytesEveryWrite) {
  // The two files differ in name and moment of writing, so nothing of that kind may reach the
  // bytes.
  writeLibrary(path16("a.tlb"), 1, 0);
  writeLibrary(path16("b.tlb"), 1, 0);
  EXPECT_EQ(bytes(path("a.tlb")), bytes(path("b.tlb")));
}

// The bytes do not depend on the ABI: both trees write the committed file.
TEST_F(TypeLibTest, BytesEqualTheCommittedFile) {
  writeLibrary(path16("shape.tlb"), 1, 2);
  std::vector<char> golden = bytes(std::string(VORN_COM_TEST_DATA) + "/shape-1.2.tlb");
  // A missing data file reads as empty; this check reports that case apart from a real difference
  // in bytes.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(bytes(path("shape.tlb")), golden);
}

TEST_F(TypeLibTest, RegistrationKeysAndVersionLookup) {
  writeLibrary(path16("shape.tlb"), 1, 2);
  ITypeLib* lib = nullptr;
  // REGKIND_NONE loads without touching the registry, so the query below must still fail.
  ASSERT_EQ(LoadTypeLibEx(path16("shape.tlb").c_str(), REGKIND_NONE, &lib), S_OK);
  BSTR found = nullptr;
  EXPECT_EQ(QueryPathOfRegTypeLib(kLib, 1, 0, 0, &found), TYPE_E_LIBNOTREGISTERED);
  lib->Release();

  ASSERT_EQ(LoadTypeLibEx(path16("shape.tlb").c_str(), REGKIND_REGISTER, &lib), S_OK);
  lib->Release();
  // The platform subkey follows the pointer size of the running process, although the library was
  // written with SYS_WIN32.
  const std::string plat = sizeof(void*) == 8 ? "win64" : "win32";
  std::string v;
  const std::string key = "TypeLib\\{51D0A3E0-7B21-4C8E-9011-223344556601}\\1.2";
  ASSERT_TRUE(keyValue(key, nullptr, &v));
  EXPECT_EQ(v, "Shape library");
  ASSERT_TRUE(keyValue(key + "\\0\\" + plat, nullptr, &v));
  // The registered path is the resolved one, so the expected value has to go through canonical as
  // well in case the temporary directory is reached by a symbolic link.
  EXPECT_EQ(v, std::filesystem::canonical(path("shape.tlb")).string());
  ASSERT_TRUE(keyValue(key + "\\FLAGS", nullptr, &v));
  EXPECT_EQ(v, "0");
  const std::string ik = "Interface\\{51D0A3E0-7B21-4C8E-9011-223344556602}";
  ASSERT_TRUE(keyValue(ik, nullptr, &v));
  EXPECT_EQ(v, "IShape");
  ASSERT_TRUE(keyValue(ik + "\\ProxyStubClsid32", nullptr, &v));
  EXPECT_EQ(v, "{00020424-0000-0000-C000-000000000046}");
  ASSERT_TRUE(keyValue(ik + "\\TypeLib", nullptr, &v));
  EXPECT_EQ(v, "{51D0A3E0-7B21-4C8E-9011-223344556601}");
  ASSERT_TRUE(keyValue(ik + "\\TypeLib", "Version", &v));
  EXPECT_EQ(v, "1.2");
  EXPECT_TRUE(keyValue("Interface\\{51D0A3E0-7B21-4C8E-9011-223344556605}", nullptr, &v));

  // With 1.2 registered, an equal or lower minor of the same major is satisfied: 1.0 finds 1.2. A
  // higher minor (1.3) or another major (2.0, 0.0) is not. Locale 0x409 finds the neutral
  // registration.
  struct Case {
    USHORT major, minor;
    LCID lcid;
    HRESULT hr;
  } cases[] = {{1, 0, 0, S_OK}, {1, 2, 0, S_OK}, {1, 2, 0x409, S_OK}, {1, 3, 0, TYPE_E_LIBNOTREGISTERED},
               {2, 0, 0, TYPE_E_LIBNOTREGISTERED}, {0, 0, 0, TYPE_E_LIBNOTREGISTERED}};
  for (const auto& c : cases) {
    EXPECT_EQ(QueryPathOfRegTypeLib(kLib, c.major, c.minor, c.lcid, &found), c.hr) << c.major << "." << c.minor;
    // A path is expected to end in the b of shape.tlb. found is freed and set back to null after
    // every case, so a refused lookup cannot show the previous path.
    if (found) {
      EXPECT_EQ(std::u16string(found).back(), u'b');
    }
    SysFreeString(found);
    found = nullptr;
  }
  ASSERT_EQ(LoadRegTypeLib(kLib, 1, 1, 0, &lib), S_OK);
  lib->Release();

  // Unregistering names the exact version, locale and platform. The interface key has to go
  // together with the library's own key.
  ASSERT_EQ(UnRegisterTypeLib(kLib, 1, 2, 0, sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32), S_OK);
  EXPECT_FALSE(keyValue(key, nullptr, &v));
  EXPECT_FALSE(keyValue(ik, nullptr, &v));
  EXPECT_EQ(QueryPathOfRegTypeLib(kLib, 1, 0, 0, &found), TYPE_E_LIBNOTREGISTERED);
}

// With only 2.0 registered, asking for 1.0 is not registered (the caller then falls back).
TEST_F(TypeLibTest, OtherMajorIsNotRegistered) {
  writeLibrary(path16("two.tlb"), 2, 0);
  ITypeLib* lib = nullptr;
  ASSERT_EQ(LoadTypeLibEx(path16("two.tlb").c_str(), REGKIND_REGISTER, &lib), S_OK);
  lib->Release();
  BSTR found = nullptr;
  EXPECT_EQ(QueryPathOfRegTypeLib(kLib, 1, 0, 0, &found), TYPE_E_LIBNOTREGISTERED);
  EXPECT_EQ(LoadRegTypeLib(kLib, 1, 0, 0, &lib), TYPE_E_LIBNOTREGISTERED);
  EXPECT_EQ(QueryPathOfRegTypeLib(kLib, 2, 0, 0, &found), S_OK);
  SysFreeString(found);
}

// A locale finds the library of its own locale, else of its language, else the neutral one.
TEST_F(TypeLibTest, LookupFallsBackToTheLanguageThenToNeutral) {
  // The expected result is listed twice, for a library registered under 0x0409 and for one under
  // 0. The low ten bits of a locale are its language: 0x0409 and 0x0809 both give 0x009, while
  // 0x0407 gives 0x007 and so finds only the neutral library.
  struct Case {
    LCID asked;
    HRESULT under409, under0;
  } cases[] = {{0x0409, S_OK, S_OK},
               {0x0809, S_OK, S_OK},
               {0x0009, S_OK, S_OK},
               {LOCALE_USER_DEFAULT, S_OK, S_OK},
               {LOCALE_SYSTEM_DEFAULT, S_OK, S_OK},
               {0x0407, TYPE_E_LIBNOTREGISTERED, S_OK},
               {0, TYPE_E_LIBNOTREGISTERED, S_OK}};
  for (LCID registered : {LCID{0x0409}, LCID{0}}) {
    writeLibrary(path16("loc.tlb"), 1, 0, registered);
    ITypeLib* lib = nullptr;
    ASSERT_EQ(LoadTypeLibEx(path16("loc.tlb").c_str(), REGKIND_REGISTER, &lib), S_OK);
    lib->Release();
    for (const auto& c : cases) {
      const HRESULT want = registered ? c.under409 : c.under0;
      // Reset so that the checks below run just for a load that filled it in.
      lib = nullptr;
      EXPECT_EQ(LoadRegTypeLib(kLib, 1, 0, c.asked, &lib), want) << std::hex << registered << " " << c.asked;
      if (lib) {
        TLIBATTR* attr = nullptr;
        ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
        // The locale stored in the loaded library tells which registration answered, not merely
        // that one did.
        EXPECT_EQ(attr->lcid, registered);
        lib->ReleaseTLibAttr(attr);
        lib->Release();
      }
    }
    // Removed before the next round; otherwise the 0x0409 library would still be found while the
    // neutral one is tested.
    ASSERT_EQ(UnRegisterTypeLib(kLib, 1, 0, registered, sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32), S_OK);
  }
  // A library of the language's neutral sublanguage comes before another of its locales.
  writeLibrary(path16("en.tlb"), 1, 0, 0x0809);
  ITypeLib* lib = nullptr;
  ASSERT_EQ(LoadTypeLibEx(path16("en.tlb").c_str(), REGKIND_REGISTER, &lib), S_OK);
  lib->Release();
  // 0x0009 is the bare language with sublanguage 0. Neither registration equals the requested
  // 0x0409, so the choice falls between two relatives, and the one registered first, 0x0809, must
  // not win.
  writeLibrary(path16("neutral.tlb"), 1, 0, 0x0009);
  ASSERT_EQ(LoadTypeLibEx(path16("neutral.tlb").c_str(), REGKIND_REGISTER, &lib), S_OK);
  lib->Release();
  BSTR found = nullptr;
  ASSERT_EQ(QueryPathOfRegTypeLib(kLib, 1, 0, 0x0409, &found), S_OK);
  EXPECT_EQ(std::u16string(found), std::filesystem::canonical(path("neutral.tlb")).u16string());
  SysFreeString(found);
}

TEST_F(TypeLibTest, DamagedFilesAreRefused) {
  writeLibrary(path16("shape.tlb"), 1, 0);
  std::vector<char> good = bytes(path("shape.tlb"));
  ASSERT_GT(good.size(), 100u);
  ITypeLib* lib = nullptr;
  // Every truncation, a few damaged bytes, and trailing data.
  for (size_t n = 0; n < good.size(); ++n) {
    // Starts with no data at all and stops one byte short of the full file. Either error is
    // accepted, as the test does not fix which cut gives which code.
    HRESULT hr = LoadTypeLibFromMemory(good.data(), n, &lib);
    EXPECT_TRUE(hr == TYPE_E_INVDATAREAD || hr == TYPE_E_CANTLOADLIBRARY) << n;
    EXPECT_EQ(lib, nullptr);
  }
  std::vector<char> longer = good;
  longer.push_back(0);
  EXPECT_EQ(LoadTypeLibFromMemory(longer.data(), longer.size(), &lib), TYPE_E_INVDATAREAD);
  // Inverts every bit of one byte at offsets 12, 19, 26 and so on, working on a fresh copy so that
  // damage does not add up.
  for (size_t at = 12; at < good.size(); at += 7) {
    std::vector<char> bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0xFF);
    // A changed byte may still leave a readable library, for instance inside a name, so success is
    // allowed. What is then required is that the type infos can be fetched and give their
    // attributes.
    if (SUCCEEDED(LoadTypeLibFromMemory(bad.data(), bad.size(), &lib))) {
      // What loads answers its queries.
      for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
        ITypeInfo* ti = nullptr;
        ASSERT_EQ(lib->GetTypeInfo(i, &ti), S_OK);
        TYPEATTR* ta = nullptr;
        ASSERT_EQ(ti->GetTypeAttr(&ta), S_OK);
        ti->ReleaseTypeAttr(ta);
        ti->Release();
      }
      lib->Release();
      lib = nullptr;
    }
  }
  // Data with another header is reported as not loadable instead of damaged, and a missing file
  // gives the same code.
  const char foreign[] = "MSFT\x02\x00\x01\x00 not ours at all";
  EXPECT_EQ(LoadTypeLibFromMemory(foreign, sizeof foreign, &lib), TYPE_E_CANTLOADLIBRARY);
  EXPECT_EQ(LoadTypeLib(path16("missing.tlb").c_str(), &lib), TYPE_E_CANTLOADLIBRARY);
}

// A module carries its library in a section that is read as data.
TEST_F(TypeLibTest, LibraryInElfSection) {
  writeLibrary(path16("shape.tlb"), 1, 0);
  char self[4096];
  // readlink does not terminate its result, so one byte is held back for the zero written below.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  std::string mod = path("module.so");
  // Makes a copy of the running test program with the library added as section .vorn_typelib, so
  // objcopy must be on the path. The unmodified program serves at the end as a module without a
  // library.
  std::string cmd = "objcopy --add-section .vorn_typelib='" + path("shape.tlb") + "' '" + self + "' '" + mod + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::u16string m(mod.begin(), mod.end());
  ITypeLib* lib = nullptr;
  ASSERT_EQ(LoadTypeLib(m.c_str(), &lib), S_OK);
  EXPECT_EQ(lib->GetTypeInfoCount(), 4u);
  lib->Release();
  std::string self16(self);
  EXPECT_EQ(LoadTypeLib(std::u16string(self16.begin(), self16.end()).c_str(), &lib), TYPE_E_CANTLOADLIBRARY);
}

// One interface deriving from base, in library libid 1.0 saved to file and registered.
void writeDerived(const std::u16string& file, const GUID& libid, const GUID& iid, ITypeInfo* base) {
  ICreateTypeLib2* lib = nullptr;
  ASSERT_EQ(CreateTypeLib2(SYS_WIN32, file.c_str(), &lib), S_OK);
  lib->SetGuid(libid);
  lib->SetVersion(1, 0);
  ICreateTypeInfo* ti = nullptr;
  ASSERT_EQ(lib->CreateTypeInfo(const_cast<LPOLESTR>(u"IStep"), TKIND_INTERFACE, &ti), S_OK);
  ti->SetGuid(iid);
  HREFTYPE ref = 0;
  ASSERT_EQ(ti->AddRefTypeInfo(base, &ref), S_OK);
  ASSERT_EQ(ti->AddImplType(0, ref), S_OK);
  ASSERT_EQ(lib->SaveAllChanges(), S_OK);
  ti->Release();
  lib->Release();
  ITypeLib* loaded = nullptr;
  // Registration lets another library that refers to this one by GUID find it.
  ASSERT_EQ(LoadTypeLibEx(file.c_str(), REGKIND_REGISTER, &loaded), S_OK);
  loaded->Release();
}

// Two registered libraries whose interfaces derive from each other load, and the loop is cut.
TEST_F(TypeLibTest, LibrariesReferringToEachOtherLoad) {
  constexpr GUID libA = {0x51D0A3E0, 0x7B21, 0x4C8E, {0x90, 0x11, 0x22, 0x33, 0x44, 0x55, 0x99, 0x01}};
  constexpr GUID libB = {0x51D0A3E0, 0x7B21, 0x4C8E, {0x90, 0x11, 0x22, 0x33, 0x44, 0x55, 0x99, 0x02}};
  constexpr GUID iidA = {0x51D0A3E0, 0x7B21, 0x4C8E, {0x90, 0x11, 0x22, 0x33, 0x44, 0x55, 0x99, 0x03}};
  constexpr GUID iidB = {0x51D0A3E0, 0x7B21, 0x4C8E, {0x90, 0x11, 0x22, 0x33, 0x44, 0x55, 0x99, 0x04}};
  ITypeLib* stdole = nullptr;
  ASSERT_EQ(LoadTypeLib(u"stdole2.tlb", &stdole), S_OK);
  ITypeInfo* unk = nullptr;
  ASSERT_EQ(stdole->GetTypeInfoOfGuid(IID_IUnknown, &unk), S_OK);
  // A loop cannot be written in one go, because each library needs a type info of the other as its
  // base. So A is first based on IUnknown, B is then based on A, and finally A is written again on
  // top of B.
  writeDerived(path16("a.tlb"), libA, iidA, unk);
  ITypeLib* a = nullptr;
  ITypeInfo* ia = nullptr;
  ASSERT_EQ(LoadTypeLib(path16("a.tlb").c_str(), &a), S_OK);
  ASSERT_EQ(a->GetTypeInfoOfGuid(iidA, &ia), S_OK);
  writeDerived(path16("b.tlb"), libB, iidB, ia);
  ITypeLib* b = nullptr;
  ITypeInfo* ib = nullptr;
  ASSERT_EQ(LoadTypeLib(path16("b.tlb").c_str(), &b), S_OK);
  ASSERT_EQ(b->GetTypeInfoOfGuid(iidB, &ib), S_OK);
  writeDerived(path16("a.tlb"), libA, iidA, ib);  // A now derives from B, which derives from A
  // The test gives up all its references before reloading, so it does not itself keep the first
  // version of A alive.
  for (IUnknown* u : {static_cast<IUnknown*>(ib), static_cast<IUnknown*>(b), static_cast<IUnknown*>(ia),
                      static_cast<IUnknown*>(a), static_cast<IUnknown*>(unk), static_cast<IUnknown*>(stdole)})
    u->Release();
  ASSERT_EQ(LoadTypeLib(path16("a.tlb").c_str(), &a), S_OK);
  ASSERT_EQ(a->GetTypeInfoOfGuid(iidA, &ia), S_OK);
  TYPEATTR* ta = nullptr;
  // The attributes include the size of the vtable, which depends on the chain of bases. That chain
  // now leads back to its start, so this call must still come to an end.
  ASSERT_EQ(ia->GetTypeAttr(&ta), S_OK);
  EXPECT_EQ(ta->typekind, TKIND_INTERFACE);
  ia->ReleaseTypeAttr(ta);
  ia->Release();
  a->Release();
}

// An object that counts its references.
struct Counted final : IUnknown {
  // Starts at 1 for the test's own reference. Release does not delete, so the object can live on
  // the stack and its count can be read at any point.
  ULONG refs = 1;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
};

TEST_F(TypeLibTest, RecordsCopyDeepAndClearBack) {
  writeLibrary(path16("shape.tlb"), 1, 0);
  ITypeLib* lib = nullptr;
  // GetRecordInfoFromGuids is given just GUIDs and a version, so the library has to be registered
  // for it to be found.
  ASSERT_EQ(LoadTypeLibEx(path16("shape.tlb").c_str(), REGKIND_REGISTER, &lib), S_OK);
  lib->Release();
  IRecordInfo* ri = nullptr;
  ASSERT_EQ(GetRecordInfoFromGuids(kLib, 1, 0, 0, kPoint, &ri), S_OK);
  ULONG size = 0;
  ASSERT_EQ(ri->GetSize(&size), S_OK);
  EXPECT_EQ(size, sizeof(Point));
  Bstr name;
  ASSERT_EQ(ri->GetName(&name.s), S_OK);
  EXPECT_EQ(name.str(), u"Point");
  ULONG count = 0;
  // A null array asks for the number of fields alone.
  ASSERT_EQ(ri->GetFieldNames(&count, nullptr), S_OK);
  EXPECT_EQ(count, 6u);
  IRecordInfo* none = nullptr;
  // The GUID exists in the library but names an interface, not a record.
  EXPECT_EQ(GetRecordInfoFromGuids(kLib, 1, 0, 0, kIShape, &none), E_INVALIDARG);

  Counted unk;
  // The fields are assigned directly without freeing what was there, which relies on RecordCreate
  // handing out a cleared record.
  auto* p = static_cast<Point*>(ri->RecordCreate());
  ASSERT_NE(p, nullptr);
  p->x = 2.5;
  p->tag = 7;
  p->name = SysAllocString(u"alpha");
  p->v.vt = VT_BSTR;
  p->v.bstrVal = SysAllocString(u"inner");
  p->bytes[2] = 9;
  p->unk = &unk;
  // The record owns the pointer stored in it and will release it when cleared, so it needs its own
  // reference: 1 for the test plus 1 for p makes 2.
  unk.AddRef();

  void* raw = nullptr;
  ASSERT_EQ(ri->RecordCreateCopy(p, &raw), S_OK);
  auto* q = static_cast<Point*>(raw);
  EXPECT_EQ(q->x, 2.5);
  EXPECT_EQ(q->tag, 7);
  EXPECT_NE(q->name, p->name);
  EXPECT_EQ(std::u16string(q->name), u"alpha");
  EXPECT_NE(q->v.bstrVal, p->v.bstrVal);
  EXPECT_EQ(std::u16string(q->v.bstrVal), u"inner");
  EXPECT_EQ(q->bytes[2], 9);
  // The test, p and q now hold one reference each.
  EXPECT_EQ(unk.refs, 3u);

  // VT_RECORD in VariantCopy and VariantClear goes through the record information.
  VARIANT v, w;
  VariantInit(&v);
  VariantInit(&w);
  v.vt = VT_RECORD;
  // From here v owns q as well as one reference to ri, which is why ri is given an extra AddRef:
  // VariantClear destroys the record and releases the record information.
  v.brecord.pvRecord = q;
  v.brecord.pRecInfo = ri;
  ri->AddRef();
  ASSERT_EQ(VariantCopy(&w, &v), S_OK);
  EXPECT_NE(w.brecord.pvRecord, q);
  // The copied variant has a record of its own, hence a fourth reference. Clearing w and then v
  // brings the count from 4 to 2, leaving the test and p.
  EXPECT_EQ(unk.refs, 4u);
  EXPECT_EQ(VariantClear(&w), S_OK);
  EXPECT_EQ(VariantClear(&v), S_OK);  // destroys q
  EXPECT_EQ(unk.refs, 2u);
  // RecordClear releases the contents but keeps the memory, so the fields of p can still be read
  // below; RecordDestroy then frees the record itself.
  ASSERT_EQ(ri->RecordClear(p), S_OK);
  EXPECT_EQ(p->name, nullptr);
  EXPECT_EQ(p->v.vt, VT_EMPTY);
  EXPECT_EQ(unk.refs, 1u);
  ASSERT_EQ(ri->RecordDestroy(p), S_OK);
  EXPECT_EQ(ri->Release(), 0u);
}

TEST(NameHash, EqualAcrossCase) {
  EXPECT_EQ(LHashValOfNameSys(SYS_WIN32, 0, u"Radius"), LHashValOfNameSys(SYS_WIN32, 0, u"rADIUS"));
  // Case folding must reach beyond ASCII: the accented letters are given in lower and upper case.
  EXPECT_EQ(LHashValOfNameSys(SYS_WIN32, 0, u"\u00e9t\u00e9"), LHashValOfNameSys(SYS_WIN32, 0, u"\u00c9T\u00c9"));
  // The hash of the name is in the low 16 bits, so the comparison is limited to the part that has
  // to tell the two names apart.
  EXPECT_NE(LHashValOfNameSys(SYS_WIN32, 0, u"Radius") & 0xFFFF, LHashValOfNameSys(SYS_WIN32, 0, u"Radios") & 0xFFFF);
}

}  // namespace
