// The library vornidl writes from comsrv_lib.idl against a table written from the IDL, its records
// against the generated header's layout, its bytes against the committed copy, and what
// comsrv_auto hands out of it (type and class information, the Sample record).
#include <cstddef>
#include <fstream>
#include <iterator>
#include <vector>

#include "fixture.h"
#include "win/typeinfo.h"

using namespace win;

namespace {

// Widens each char to one UTF-16 unit without decoding it, so the paths passed in must be plain
// ASCII.
std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// Takes the length from the BSTR itself, so embedded zero characters survive. A null BSTR gives an
// empty string, which means null and empty compare equal here. The BSTR is not freed; that stays
// with the caller.
std::u16string str(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }
// Binary mode keeps every byte as it is on disk. A file that cannot be opened gives an empty
// vector instead of an error, so a caller must check for emptiness itself.
std::vector<char> bytesOf(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// The base registry is set up first, then COM, then the library, and TearDown undoes them in the
// opposite order. Googletest runs TearDown even after a fatal failure in SetUp, which is why lib
// starts as null and is tested before its release.
class Library : public comsrv_test::Registry {
 protected:
  void SetUp() override {
    Registry::SetUp();
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ASSERT_EQ(LoadTypeLib(u16(COMSRV_TLB).c_str(), &lib), S_OK);
  }
  void TearDown() override {
    // The library has to go while COM is still initialised, so this comes before CoUninitialize.
    if (lib) lib->Release();
    CoUninitialize();
    Registry::TearDown();
  }
  // Hands the caller a reference to release. When the GUID is not in the library the failure is
  // recorded but the test goes on with a null pointer, so callers assert on the result before
  // using it.
  ITypeInfo* info(const GUID& g) {
    ITypeInfo* ti = nullptr;
    EXPECT_EQ(lib->GetTypeInfoOfGuid(g, &ti), S_OK);
    return ti;
  }
  // With the default id it gives the name of the type itself, otherwise that of the member. A
  // failed lookup gives "?", which shows up as an ordinary mismatch in the comparison. The BSTR
  // handed out is copied and freed here.
  static std::u16string nameOf(ITypeInfo* ti, MEMBERID id = MEMBERID_NIL) {
    BSTR n = nullptr;
    if (FAILED(ti->GetDocumentation(id, &n, nullptr, nullptr, nullptr))) return u"?";
    std::u16string s = str(n);
    SysFreeString(n);
    return s;
  }
  ITypeLib* lib = nullptr;
};

// Both trees write these bytes: each compares its own build with the committed copy.
TEST_F(Library, SameBytesAsTheCommittedCopy) {
  std::vector<char> built = bytesOf(COMSRV_TLB), copy = bytesOf(COMSRV_TLB_COPY);
  // Two files that both failed to open would give equal empty vectors, so an empty build result
  // has to stop the test before the comparison.
  ASSERT_FALSE(built.empty());
  EXPECT_EQ(built, copy);
  // The modules carry the same library.
  for (const char* module : {COMSRV_AUTO, COMSRV_DUAL}) {
    // LoadTypeLib given the path of a module reads the library embedded in it. Only the number of
    // types is compared for these, not their content.
    ITypeLib* carried = nullptr;
    ASSERT_EQ(LoadTypeLib(u16(module).c_str(), &carried), S_OK) << module;
    EXPECT_EQ(carried->GetTypeInfoCount(), lib->GetTypeInfoCount());
    carried->Release();
  }
}

// Works from the outside in: the library's own attributes, then one row per type in index order,
// then the interfaces each class lists with their flags.
TEST_F(Library, LibraryAndTypesAsDeclared) {
  TLIBATTR* la = nullptr;
  ASSERT_EQ(lib->GetLibAttr(&la), S_OK);
  EXPECT_TRUE(la->guid == comsrv::LIBID_Comsrv);
  EXPECT_EQ(la->wMajorVerNum, 1);
  EXPECT_EQ(la->wMinorVerNum, 0);
  EXPECT_EQ(la->lcid, 0u);
  EXPECT_EQ(la->syskind, SYS_WIN32);  // as written, on every ABI
  lib->ReleaseTLibAttr(la);
  BSTR name = nullptr, doc = nullptr;
  // Index -1 asks for the documentation of the library as a whole instead of one of its types.
  ASSERT_EQ(lib->GetDocumentation(-1, &name, &doc, nullptr, nullptr), S_OK);
  EXPECT_EQ(str(name), u"Comsrv");
  EXPECT_EQ(str(doc), u"Comsrv test components");
  SysFreeString(name);
  SysFreeString(doc);

  const WORD disp = TYPEFLAG_FDISPATCHABLE;
  // Vtable sizes are counted in bytes, so the expected values scale with the pointer: 7 slots are
  // 56 bytes with 8-byte pointers and 28 with 4-byte ones.
  const WORD ptr = sizeof(void*);
  // One type as the library should report it. A dispatch interface counts the 7 slots of IDispatch
  // as its vtable (3 from IUnknown and 4 of its own), even for the dual, whose 11 further slots
  // appear in the vtable view alone. IProbe has 4 slots: the 3 of IUnknown and its one method.
  struct Row {
    const char16_t* name;
    GUID guid;
    TYPEKIND kind;
    WORD funcs, vars, impls, flags, vft;
    const char16_t* doc;
  } rows[] = {
      {u"Shade", comsrv::GUID_Shade, TKIND_ENUM, 0, 3, 0, 0, 0, u"How dark a sample is"},
      {u"Sample", comsrv::GUID_Sample, TKIND_RECORD, 0, 10, 0, 0, 0, u"What MakeSample(name) hands out"},
      {u"IAutoDual", comsrv::IID_IAutoDual, TKIND_DISPATCH, 11, 0, 1,
       TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FNONEXTENSIBLE | disp, static_cast<WORD>(7 * ptr),
       u"comsrv_auto's members on a typed dual interface"},
      {u"IProbe", comsrv::IID_IProbe, TKIND_INTERFACE, 1, 0, 1, 0, static_cast<WORD>(4 * ptr),
       u"Logs the bytes of its stack frame"},
      {u"DAuto", comsrv::DIID_DAuto, TKIND_DISPATCH, 12, 1, 1, disp, static_cast<WORD>(7 * ptr),
       u"comsrv_auto's dispatch members"},
      {u"AutoEvents", comsrv::DIID_AutoEvents, TKIND_DISPATCH, 1, 0, 1, disp, static_cast<WORD>(7 * ptr),
       u"comsrv_auto's events"},
      {u"Auto", comsrv::CLSID_Auto, TKIND_COCLASS, 0, 0, 3, TYPEFLAG_FCANCREATE, 0, u"Comsrv automation test object"},
      {u"Dual", comsrv::CLSID_Dual, TKIND_COCLASS, 0, 0, 1, TYPEFLAG_FCANCREATE, 0,
       u"Comsrv dual automation test object"},
  };
  // Rows are matched to types by index, so the count must agree before the loop. A type added to
  // the IDL needs a row at the same position here.
  ASSERT_EQ(lib->GetTypeInfoCount(), std::size(rows));
  for (UINT i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    // Puts the type's name into the message of a failure inside the loop; the cast to char is
    // enough because the names are ASCII.
    SCOPED_TRACE(std::string(r.name, r.name + std::char_traits<char16_t>::length(r.name)));
    ITypeInfo* ti = nullptr;
    ASSERT_EQ(lib->GetTypeInfo(i, &ti), S_OK);
    BSTR n = nullptr, d = nullptr;
    ASSERT_EQ(ti->GetDocumentation(MEMBERID_NIL, &n, &d, nullptr, nullptr), S_OK);
    EXPECT_EQ(str(n), r.name);
    EXPECT_EQ(str(d), r.doc);
    SysFreeString(n);
    SysFreeString(d);
    TYPEATTR* ta = nullptr;
    ASSERT_EQ(ti->GetTypeAttr(&ta), S_OK);
    EXPECT_TRUE(ta->guid == r.guid);
    EXPECT_EQ(ta->typekind, r.kind);
    EXPECT_EQ(ta->cFuncs, r.funcs);
    EXPECT_EQ(ta->cVars, r.vars);
    EXPECT_EQ(ta->cImplTypes, r.impls);
    EXPECT_EQ(ta->wTypeFlags, r.flags);
    EXPECT_EQ(ta->cbSizeVft, r.vft);
    // The types carry version 0.0 of their own, apart from the library's 1.0 checked above.
    EXPECT_EQ(ta->wMajorVerNum, 0);
    EXPECT_EQ(ta->wMinorVerNum, 0);
    ti->ReleaseTypeAttr(ta);
    ti->Release();
  }

  // The classes' interfaces and their flags.
  struct Impl {
    // One entry of a class's interface list, at the position the class declares it. For events the
    // default flag is combined with the source flag, so a class can have a default incoming and a
    // default outgoing interface.
    GUID cls;
    UINT index;
    const char16_t* name;
    INT flags;
  } impls[] = {{comsrv::CLSID_Auto, 0, u"DAuto", IMPLTYPEFLAG_FDEFAULT},
               {comsrv::CLSID_Auto, 1, u"IProbe", 0},
               {comsrv::CLSID_Auto, 2, u"AutoEvents", IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE},
               {comsrv::CLSID_Dual, 0, u"IAutoDual", IMPLTYPEFLAG_FDEFAULT}};
  for (const Impl& m : impls) {
    ITypeInfo* cls = info(m.cls);
    ASSERT_NE(cls, nullptr);
    HREFTYPE ref = 0;
    // Starts at a value no row expects. Were it 0, a call that left it untouched would pass for
    // IProbe, whose flags are 0.
    INT flags = -1;
    ITypeInfo* it = nullptr;
    ASSERT_EQ(cls->GetRefTypeOfImplType(m.index, &ref), S_OK);
    ASSERT_EQ(cls->GetImplTypeFlags(m.index, &flags), S_OK);
    // The handle from GetRefTypeOfImplType has meaning only within the type information that gave
    // it, so cls itself must resolve it.
    ASSERT_EQ(cls->GetRefTypeInfo(ref, &it), S_OK);
    EXPECT_EQ(nameOf(it), m.name);
    EXPECT_EQ(flags, m.flags);
    it->Release();
    cls->Release();
  }
}

// IAutoDual's vtable view, function by function as the IDL declares it.
TEST_F(Library, DualFunctionsAsDeclared) {
  // Looking up a dual interface by its GUID gives the dispatch view. The special index -1 below
  // leads from there to the vtable view of the same interface, which is what the table describes.
  ITypeInfo* dispView = info(comsrv::IID_IAutoDual);
  ASSERT_NE(dispView, nullptr);
  HREFTYPE ref = 0;
  ITypeInfo* ti = nullptr;
  ASSERT_EQ(dispView->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref), S_OK);
  ASSERT_EQ(dispView->GetRefTypeInfo(ref, &ti), S_OK);
  TYPEATTR* ta = nullptr;
  ASSERT_EQ(ti->GetTypeAttr(&ta), S_OK);
  EXPECT_EQ(ta->typekind, TKIND_INTERFACE);
  EXPECT_EQ(ta->cFuncs, 11);
  // 7 inherited IDispatch slots and 11 functions make 18, or 144 bytes with 8-byte pointers.
  EXPECT_EQ(ta->cbSizeVft, 18 * sizeof(void*));
  ti->ReleaseTypeAttr(ta);

  const USHORT in = PARAMFLAG_FIN, inOut = PARAMFLAG_FIN | PARAMFLAG_FOUT, opt = PARAMFLAG_FIN | PARAMFLAG_FOPT, ret = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
  // A parameter's type down to three levels, with 0 for a level that is not there. The result of
  // MakeArray uses all three: a pointer to a SAFEARRAY of BSTR.
  struct P {
    VARTYPE vt, sub, subsub;
    USHORT flags;
  };
  struct Row {
    const char16_t* name;
    MEMBERID id;
    INVOKEKIND kind;
    std::vector<P> params;
    std::vector<std::u16string> names;  // GetNames of the memid (the first function with it)
  } rows[] = {
      {u"Value", 0, INVOKE_PROPERTYGET, {{VT_PTR, VT_I4, 0, ret}}, {u"Value", u"v"}},
      {u"Value", 0, INVOKE_PROPERTYPUT, {{VT_I4, 0, 0, in}}, {}},
      {u"Echo", 1, INVOKE_FUNC, {{VT_VARIANT, 0, 0, opt}, {VT_PTR, VT_VARIANT, 0, ret}}, {u"Echo", u"v", u"r"}},
      {u"Twice", 2, INVOKE_FUNC, {{VT_PTR, VT_VARIANT, 0, in}}, {u"Twice", u"a"}},
      {u"Fail", 3, INVOKE_FUNC, {}, {u"Fail"}},
      {u"FailPlain", 4, INVOKE_FUNC, {}, {u"FailPlain"}},
      {u"SumArray", 5, INVOKE_FUNC, {{VT_SAFEARRAY, VT_I4, 0, in}, {VT_PTR, VT_R8, 0, ret}}, {u"SumArray", u"a", u"r"}},
      {u"MakeArray", 6, INVOKE_FUNC, {{VT_I4, 0, 0, in}, {VT_PTR, VT_SAFEARRAY, VT_BSTR, ret}},
       {u"MakeArray", u"n", u"r"}},
      {u"MakeSample", 10, INVOKE_FUNC, {{VT_BSTR, 0, 0, in}, {VT_PTR, VT_USERDEFINED, 0, ret}},
       {u"MakeSample", u"name", u"r"}},
      {u"SampleText", 11, INVOKE_FUNC, {{VT_USERDEFINED, 0, 0, in}, {VT_PTR, VT_BSTR, 0, ret}},
       {u"SampleText", u"s", u"r"}},
      {u"TwiceSample", 12, INVOKE_FUNC, {{VT_PTR, VT_USERDEFINED, 0, inOut}}, {u"TwiceSample", u"s"}},
  };
  for (UINT i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(i);
    FUNCDESC* fd = nullptr;
    ASSERT_EQ(ti->GetFuncDesc(i, &fd), S_OK);
    EXPECT_EQ(nameOf(ti, fd->memid), r.name);
    EXPECT_EQ(fd->memid, r.id);
    EXPECT_EQ(fd->invkind, r.kind);
    EXPECT_EQ(fd->funckind, FUNC_PUREVIRTUAL);
    EXPECT_EQ(fd->callconv, CC_STDCALL);
    // The functions follow the 7 inherited slots in table order. With 8-byte pointers the getter
    // of Value sits at 56 and TwiceSample, at index 10, at 136.
    EXPECT_EQ(fd->oVft, static_cast<SHORT>((7 + i) * sizeof(void*)));
    EXPECT_EQ(fd->elemdescFunc.tdesc.vt, VT_HRESULT);
    // Stays 0 even for Echo, whose first parameter is optional; that shows in the parameter's own
    // flags, checked below.
    EXPECT_EQ(fd->cParamsOpt, 0);
    // Has to be fatal, since the loop indexes the description's parameter array by the size of the
    // row.
    ASSERT_EQ(fd->cParams, static_cast<SHORT>(r.params.size()));
    for (size_t k = 0; k < r.params.size(); ++k) {
      const TYPEDESC& t = fd->lprgelemdescParam[k].tdesc;
      EXPECT_EQ(t.vt, r.params[k].vt);
      // The nested description shares a union with the type reference, so it may be followed only
      // for pointers and SAFEARRAYs. Rows with VT_USERDEFINED at the top have 0 here and are not
      // followed.
      if (r.params[k].sub) {
        EXPECT_EQ(t.lptdesc->vt, r.params[k].sub);
        if (r.params[k].subsub) {
          EXPECT_EQ(t.lptdesc->lptdesc->vt, r.params[k].subsub);
        }
      }
      EXPECT_EQ(fd->lprgelemdescParam[k].paramdesc.wParamFlags, r.params[k].flags);
    }
    if (!r.names.empty()) {
      // Room for 4 names is enough: the longest answer is the function and two parameters.
      // GetNames reports how many it filled in, and each of those BSTRs is the caller's to free.
      BSTR names[4] = {};
      UINT count = 0;
      ASSERT_EQ(ti->GetNames(r.id, names, 4, &count), S_OK);
      std::vector<std::u16string> got;
      // The comma keeps the order: the text is copied before its BSTR is freed.
      for (UINT k = 0; k < count; ++k) got.push_back(str(names[k])), SysFreeString(names[k]);
      EXPECT_EQ(got, r.names);
    }
    ti->ReleaseFuncDesc(fd);
  }
  ti->Release();

  // The dispatch view: the [retval] is the result.
  FUNCDESC* fd = nullptr;
  // Index 2 is Echo, as in the table. Its two vtable parameters become one here, because the
  // VARIANT* marked as return value turns into a result of type VARIANT.
  ASSERT_EQ(dispView->GetFuncDesc(2, &fd), S_OK);
  EXPECT_EQ(fd->funckind, FUNC_DISPATCH);
  EXPECT_EQ(fd->elemdescFunc.tdesc.vt, VT_VARIANT);
  EXPECT_EQ(fd->cParams, 1);
  dispView->ReleaseFuncDesc(fd);
  dispView->Release();
}

// IProbe's one method: every argument by value, GUID from stdole2.tlb.
TEST_F(Library, ProbeAsDeclared) {
  ITypeInfo* ti = info(comsrv::IID_IProbe);
  ASSERT_NE(ti, nullptr);
  FUNCDESC* fd = nullptr;
  ASSERT_EQ(ti->GetFuncDesc(0, &fd), S_OK);
  EXPECT_EQ(nameOf(ti, fd->memid), u"Frame");
  // The first slot after the three of IUnknown.
  EXPECT_EQ(fd->oVft, static_cast<SHORT>(3 * sizeof(void*)));
  EXPECT_EQ(fd->funckind, FUNC_PUREVIRTUAL);
  const VARTYPE vts[] = {VT_I2, VT_R8, VT_CY, VT_VARIANT, VT_DECIMAL, VT_USERDEFINED};
  ASSERT_EQ(fd->cParams, 6);
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(fd->lprgelemdescParam[k].tdesc.vt, vts[k]) << k;
    EXPECT_EQ(fd->lprgelemdescParam[k].paramdesc.wParamFlags, PARAMFLAG_FIN) << k;
  }
  ITypeInfo* guid = nullptr;
  // The sixth parameter is a type reference. The count of 6 asserted above makes index 5 valid,
  // and the handle is resolved by the type information it came from.
  ASSERT_EQ(ti->GetRefTypeInfo(fd->lprgelemdescParam[5].tdesc.hreftype, &guid), S_OK);
  EXPECT_EQ(nameOf(guid), u"GUID");
  TYPEATTR* ta = nullptr;
  ASSERT_EQ(guid->GetTypeAttr(&ta), S_OK);
  EXPECT_EQ(ta->cbSizeInstance, sizeof(GUID));
  guid->ReleaseTypeAttr(ta);
  guid->Release();
  ti->ReleaseFuncDesc(fd);
  ti->Release();
}

// In DAuto, Value is a dispatch property, described as a variable and not as a get and put pair.
// That is why it is read with GetVarDesc and the function table starts at Echo.
TEST_F(Library, DispatchMembersAsDeclared) {
  ITypeInfo* ti = info(comsrv::DIID_DAuto);
  ASSERT_NE(ti, nullptr);
  VARDESC* vd = nullptr;
  ASSERT_EQ(ti->GetVarDesc(0, &vd), S_OK);
  EXPECT_EQ(vd->memid, 0);
  EXPECT_EQ(vd->varkind, VAR_DISPATCH);
  EXPECT_EQ(vd->elemdescVar.tdesc.vt, VT_I4);
  EXPECT_EQ(nameOf(ti, 0), u"Value");
  ti->ReleaseVarDesc(vd);
  // Each method has at most one parameter, so a single type is enough. Results stand as return
  // types here, with no trailing pointer as in the dual; SumArray takes a VARIANT where the dual
  // takes a SAFEARRAY.
  struct Row {
    const char16_t* name;
    MEMBERID id;
    VARTYPE result;
    VARTYPE param;  // VT_EMPTY: none
  } rows[] = {{u"Echo", 1, VT_VARIANT, VT_VARIANT},   {u"Twice", 2, VT_VOID, VT_PTR},
              {u"Fail", 3, VT_VOID, VT_EMPTY},        {u"FailPlain", 4, VT_VOID, VT_EMPTY},
              {u"SumArray", 5, VT_R8, VT_VARIANT},    {u"MakeArray", 6, VT_SAFEARRAY, VT_I4},
              {u"Fire", 7, VT_VOID, VT_I4},           {u"Probe", 8, VT_I4, VT_VARIANT},
              {u"ThreadId", 9, VT_I8, VT_EMPTY},      {u"MakeSample", 10, VT_USERDEFINED, VT_BSTR},
              {u"SampleText", 11, VT_BSTR, VT_USERDEFINED}, {u"TwiceSample", 12, VT_VOID, VT_PTR}};
  for (UINT i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    FUNCDESC* fd = nullptr;
    ASSERT_EQ(ti->GetFuncDesc(i, &fd), S_OK);
    EXPECT_EQ(nameOf(ti, fd->memid), rows[i].name);
    EXPECT_EQ(fd->memid, rows[i].id);
    EXPECT_EQ(fd->funckind, FUNC_DISPATCH);
    EXPECT_EQ(fd->invkind, INVOKE_FUNC);
    EXPECT_EQ(fd->elemdescFunc.tdesc.vt, rows[i].result);
    EXPECT_EQ(fd->cParams, rows[i].param == VT_EMPTY ? 0 : 1);
    if (fd->cParams) {
      EXPECT_EQ(fd->lprgelemdescParam[0].tdesc.vt, rows[i].param);
    }
    // The type alone says only that some described type is returned. The reference is followed to
    // make sure that it is the record.
    if (rows[i].result == VT_USERDEFINED) {
      ITypeInfo* rec = nullptr;
      ASSERT_EQ(ti->GetRefTypeInfo(fd->elemdescFunc.tdesc.hreftype, &rec), S_OK);
      EXPECT_EQ(nameOf(rec), u"Sample");
      rec->Release();
    }
    ti->ReleaseFuncDesc(fd);
  }
  ti->Release();
}

// Sample's fields: the library's offsets are the generated header's, on this ABI.
TEST_F(Library, RecordLayoutIsTheHeaders) {
  ITypeInfo* ti = info(comsrv::GUID_Sample);
  ASSERT_NE(ti, nullptr);
  TYPEATTR* ta = nullptr;
  ASSERT_EQ(ti->GetTypeAttr(&ta), S_OK);
  EXPECT_EQ(ta->cbSizeInstance, sizeof(comsrv::Sample));
  EXPECT_EQ(ta->cbAlignment, alignof(comsrv::Sample));
  ti->ReleaseTypeAttr(ta);
  // Offsets come from offsetof on the header's struct, so the same table holds for 32-bit and
  // 64-bit layouts without numbers written out.
  struct Row {
    const char16_t* name;
    size_t offset;
    VARTYPE vt, sub;
  } rows[] = {
      {u"flags", offsetof(comsrv::Sample, flags), VT_I2, 0},
      {u"name", offsetof(comsrv::Sample, name), VT_BSTR, 0},
      {u"value", offsetof(comsrv::Sample, value), VT_VARIANT, 0},
      {u"object", offsetof(comsrv::Sample, object), VT_UNKNOWN, 0},
      {u"dual", offsetof(comsrv::Sample, dual), VT_PTR, VT_USERDEFINED},
      {u"weight", offsetof(comsrv::Sample, weight), VT_R8, 0},
      {u"tag", offsetof(comsrv::Sample, tag), VT_I1, 0},
      {u"price", offsetof(comsrv::Sample, price), VT_CY, 0},
      {u"counts", offsetof(comsrv::Sample, counts), VT_CARRAY, 0},
      {u"shade", offsetof(comsrv::Sample, shade), VT_USERDEFINED, 0},
  };
  for (UINT i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    VARDESC* vd = nullptr;
    ASSERT_EQ(ti->GetVarDesc(i, &vd), S_OK);
    EXPECT_EQ(nameOf(ti, vd->memid), rows[i].name);
    EXPECT_EQ(vd->varkind, VAR_PERINSTANCE);
    EXPECT_EQ(vd->oInst, rows[i].offset);
    EXPECT_EQ(vd->elemdescVar.tdesc.vt, rows[i].vt);
    if (rows[i].sub) {
      EXPECT_EQ(vd->elemdescVar.tdesc.lptdesc->vt, rows[i].sub);
    }
    if (rows[i].vt == VT_CARRAY) {
      // A fixed array keeps its element type and bounds in a separate ARRAYDESC. Here that is one
      // dimension of 3 LONGs counted from 0.
      const ARRAYDESC* a = vd->elemdescVar.tdesc.lpadesc;
      EXPECT_EQ(a->tdescElem.vt, VT_I4);
      ASSERT_EQ(a->cDims, 1);
      EXPECT_EQ(a->rgbounds[0].cElements, 3u);
      EXPECT_EQ(a->rgbounds[0].lLbound, 0);
    }
    ti->ReleaseVarDesc(vd);
  }
  ti->Release();

  ITypeInfo* shade = info(comsrv::GUID_Shade);
  ASSERT_NE(shade, nullptr);
  ASSERT_EQ(shade->GetTypeAttr(&ta), S_OK);
  EXPECT_EQ(ta->cbSizeInstance, sizeof(comsrv::Shade));
  shade->ReleaseTypeAttr(ta);
  // ShadeDark is written as the literal -2, so its negative value is checked against the library
  // without going through the header's constant.
  struct Item {
    const char16_t* name;
    LONG value;
  } items[] = {{u"ShadeNone", comsrv::ShadeNone}, {u"ShadeLight", comsrv::ShadeLight}, {u"ShadeDark", -2}};
  for (UINT i = 0; i < std::size(items); ++i) {
    VARDESC* vd = nullptr;
    ASSERT_EQ(shade->GetVarDesc(i, &vd), S_OK);
    EXPECT_EQ(nameOf(shade, vd->memid), items[i].name);
    EXPECT_EQ(vd->varkind, VAR_CONST);
    // Enum members are constants: their value is in a VARIANT owned by the description, so it must
    // be read before ReleaseVarDesc.
    EXPECT_EQ(vd->lpvarValue->vt, VT_I4);
    EXPECT_EQ(vd->lpvarValue->lVal, items[i].value);
    shade->ReleaseVarDesc(vd);
  }
  shade->Release();
}

// comsrv_auto: its class from the library its module carries, and a record.
TEST_F(Library, AutoHandsOutTheLibrarysInformationAndARecord) {
  // CoCreateInstance finds the class through the registry, so registration has to come first.
  registerAll();
  IDispatch* d = nullptr;
  ASSERT_EQ(CoCreateInstance(comsrv::CLSID_Auto, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                             reinterpret_cast<void**>(&d)),
            S_OK);
  // Its class from the library, the dispatch interface DAuto its default; IDispatch gives none.
  ITypeInfo* ti = nullptr;
  EXPECT_EQ(d->GetTypeInfo(0, 0, &ti), DISP_E_BADINDEX);
  IProvideClassInfo2* pci = nullptr;
  ASSERT_EQ(d->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void**>(&pci)), S_OK);
  ASSERT_EQ(pci->GetClassInfo(&ti), S_OK);
  EXPECT_EQ(nameOf(ti), u"Auto");
  HREFTYPE ref = 0;
  ITypeInfo* deflt = nullptr;
  ASSERT_EQ(ti->GetRefTypeOfImplType(0, &ref), S_OK);
  ASSERT_EQ(ti->GetRefTypeInfo(ref, &deflt), S_OK);
  EXPECT_EQ(nameOf(deflt), u"DAuto");
  deflt->Release();
  ti->Release();
  // The default source interface must agree with the flags checked for index 2 of the class in
  // LibraryAndTypesAsDeclared.
  GUID source{};
  EXPECT_EQ(pci->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source), S_OK);
  EXPECT_TRUE(source == comsrv::DIID_AutoEvents);
  pci->Release();

  // The argument is complete once its type and string are set, while the result must be
  // initialised because Invoke fills it in. The caller keeps ownership of its arguments and clears
  // arg after the call.
  VARIANT arg, result;
  arg.vt = VT_BSTR;
  arg.bstrVal = SysAllocString(u"probe");
  VariantInit(&result);
  DISPPARAMS params = {&arg, nullptr, 1, 0};
  ASSERT_EQ(d->Invoke(comsrv::kMakeSample, GUID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr), S_OK);
  VariantClear(&arg);
  ASSERT_EQ(result.vt, VT_RECORD);
  IRecordInfo* ri = result.brecord.pRecInfo;
  ULONG size = 0;
  ASSERT_EQ(ri->GetSize(&size), S_OK);
  EXPECT_EQ(size, sizeof(comsrv::Sample));
  BSTR rn = nullptr;
  ASSERT_EQ(ri->GetName(&rn), S_OK);
  EXPECT_EQ(str(rn), u"Sample");
  SysFreeString(rn);
  // The record belongs to the VARIANT, so this pointer is good until result is cleared.
  const auto* s = static_cast<const comsrv::Sample*>(result.brecord.pvRecord);
  EXPECT_EQ(s->flags, 7);
  EXPECT_EQ(str(s->name), u"probe");
  EXPECT_EQ(s->value.vt, VT_I4);
  EXPECT_EQ(s->value.lVal, 5);
  // The record holds a reference to the object that made it. The final Release can therefore reach
  // 0 only after both records have been cleared.
  EXPECT_EQ(s->object, static_cast<IUnknown*>(d));
  EXPECT_EQ(s->dual, nullptr);
  EXPECT_EQ(s->weight, 2.5);
  EXPECT_EQ(s->tag, 'S');
  EXPECT_EQ(s->price.int64, 12345);
  // Packs three elements into one number so that their order counts: 1, 2, 3 gives 1 + 20 + 300 =
  // 321.
  EXPECT_EQ(s->counts[0] + s->counts[1] * 10 + s->counts[2] * 100, 321);
  EXPECT_EQ(s->shade, comsrv::ShadeDark);
  // A copy owns its own text and holds the object.
  VARIANT copy;
  VariantInit(&copy);
  ASSERT_EQ(VariantCopy(&copy, &result), S_OK);
  const auto* c = static_cast<const comsrv::Sample*>(copy.brecord.pvRecord);
  // Different pointers with equal text show that the string was duplicated; a shared one would be
  // freed twice by the two clears below.
  EXPECT_NE(c->name, s->name);
  EXPECT_EQ(str(c->name), u"probe");
  EXPECT_EQ(c->object, s->object);
  EXPECT_EQ(VariantClear(&copy), S_OK);
  EXPECT_EQ(VariantClear(&result), S_OK);
  // The records gave back their references: the object goes with the last one.
  EXPECT_EQ(d->Release(), 0u);
}

}  // namespace
