// Type information: the descriptor records, ITypeLib, ITypeInfo, the creation interfaces, and
// the library calls (loading, registration, lookup by LIBID and version, the name hash).
#pragma once
#include "win/oleauto.h"

namespace win {

using HREFTYPE = DWORD;
using INT = int;
using SHORT = int16_t;
using ULONG_PTR = uintptr_t;

// The fixed int base keeps the field 4 bytes wide in TYPEATTR. TKIND_MAX is a bound for range
// checks, not a kind.
enum TYPEKIND : int {
  TKIND_ENUM = 0, TKIND_RECORD = 1, TKIND_MODULE = 2, TKIND_INTERFACE = 3, TKIND_DISPATCH = 4,
  TKIND_COCLASS = 5, TKIND_ALIAS = 6, TKIND_UNION = 7, TKIND_MAX = 8
};
enum FUNCKIND : int { FUNC_VIRTUAL = 0, FUNC_PUREVIRTUAL = 1, FUNC_NONVIRTUAL = 2, FUNC_STATIC = 3, FUNC_DISPATCH = 4 };
// Single bits, not a sequence, so that they can be joined in a mask: a call that accepts either
// kind of property put passes 4 | 8 = 12.
enum INVOKEKIND : int { INVOKE_FUNC = 1, INVOKE_PROPERTYGET = 2, INVOKE_PROPERTYPUT = 4, INVOKE_PROPERTYPUTREF = 8 };
// CC_MSCPASCAL and CC_PASCAL are two names of the value 2, so a switch may list just one of them.
enum CALLCONV : int { CC_FASTCALL = 0, CC_CDECL = 1, CC_MSCPASCAL = 2, CC_PASCAL = 2, CC_MACPASCAL = 3, CC_STDCALL = 4,
                      CC_FPFASTCALL = 5, CC_SYSCALL = 6, CC_MPWCDECL = 7, CC_MPWPASCAL = 8, CC_MAX = 9 };
// Tells which union member of VARDESC holds data: VAR_CONST goes with lpvarValue, VAR_PERINSTANCE
// with oInst.
enum VARKIND : int { VAR_PERINSTANCE = 0, VAR_STATIC = 1, VAR_CONST = 2, VAR_DISPATCH = 3 };
enum SYSKIND : int { SYS_WIN16 = 0, SYS_WIN32 = 1, SYS_MAC = 2, SYS_WIN64 = 3 };
enum REGKIND : int { REGKIND_DEFAULT = 0, REGKIND_REGISTER = 1, REGKIND_NONE = 2 };
enum DESCKIND : int { DESCKIND_NONE = 0, DESCKIND_FUNCDESC = 1, DESCKIND_VARDESC = 2, DESCKIND_TYPECOMP = 3,
                      DESCKIND_IMPLICITAPPOBJ = 4 };

// Bits that combine: an [in, out] parameter has 0x3, an [out, retval] one 0xA, and an optional one
// with a default value 0x30.
inline constexpr USHORT PARAMFLAG_NONE = 0, PARAMFLAG_FIN = 0x1, PARAMFLAG_FOUT = 0x2, PARAMFLAG_FLCID = 0x4,
                        PARAMFLAG_FRETVAL = 0x8, PARAMFLAG_FOPT = 0x10, PARAMFLAG_FHASDEFAULT = 0x20,
                        PARAMFLAG_FHASCUSTDATA = 0x40;
// A type marked FDUAL, FOLEAUTOMATION and FDISPATCHABLE together carries 0x40 + 0x100 + 0x1000 =
// 0x1140. The highest bit here, 0x4000, still fits the 16-bit wTypeFlags.
inline constexpr WORD TYPEFLAG_FAPPOBJECT = 0x1, TYPEFLAG_FCANCREATE = 0x2, TYPEFLAG_FLICENSED = 0x4,
                      TYPEFLAG_FPREDECLID = 0x8, TYPEFLAG_FHIDDEN = 0x10, TYPEFLAG_FCONTROL = 0x20,
                      TYPEFLAG_FDUAL = 0x40, TYPEFLAG_FNONEXTENSIBLE = 0x80, TYPEFLAG_FOLEAUTOMATION = 0x100,
                      TYPEFLAG_FRESTRICTED = 0x200, TYPEFLAG_FAGGREGATABLE = 0x400, TYPEFLAG_FREPLACEABLE = 0x800,
                      TYPEFLAG_FDISPATCHABLE = 0x1000, TYPEFLAG_FREVERSEBIND = 0x2000, TYPEFLAG_FPROXY = 0x4000;
// The flag sets are not interchangeable: hidden is 0x40 for functions and variables, but 0x10 for
// a type and 0x4 for a library.
inline constexpr WORD FUNCFLAG_FRESTRICTED = 0x1, FUNCFLAG_FSOURCE = 0x2, FUNCFLAG_FBINDABLE = 0x4,
                      FUNCFLAG_FREQUESTEDIT = 0x8, FUNCFLAG_FDISPLAYBIND = 0x10, FUNCFLAG_FDEFAULTBIND = 0x20,
                      FUNCFLAG_FHIDDEN = 0x40;
inline constexpr WORD VARFLAG_FREADONLY = 0x1, VARFLAG_FSOURCE = 0x2, VARFLAG_FHIDDEN = 0x40;
// These are int, not WORD, to match the INT of GetImplTypeFlags and SetImplTypeFlags. The default
// event interface of a coclass has both FDEFAULT and FSOURCE, 0x3.
inline constexpr int IMPLTYPEFLAG_FDEFAULT = 0x1, IMPLTYPEFLAG_FSOURCE = 0x2, IMPLTYPEFLAG_FRESTRICTED = 0x4,
                     IMPLTYPEFLAG_FDEFAULTVTABLE = 0x8;
inline constexpr WORD LIBFLAG_FRESTRICTED = 0x1, LIBFLAG_FCONTROL = 0x2, LIBFLAG_FHIDDEN = 0x4,
                      LIBFLAG_FHASDISKIMAGE = 0x8;
// Stands for no member; passed to ITypeInfo::GetDocumentation it asks for the name and help of the
// type itself.
inline constexpr MEMBERID MEMBERID_NIL = -1;

// Codes of type information.
inline constexpr HRESULT TYPE_E_IOERROR = static_cast<HRESULT>(0x80028CA2);
inline constexpr HRESULT TYPE_E_INVDATAREAD = static_cast<HRESULT>(0x80028018);
inline constexpr HRESULT TYPE_E_UNSUPFORMAT = static_cast<HRESULT>(0x80028019);
inline constexpr HRESULT TYPE_E_REGISTRYACCESS = static_cast<HRESULT>(0x8002801C);
inline constexpr HRESULT TYPE_E_LIBNOTREGISTERED = static_cast<HRESULT>(0x8002801D);
inline constexpr HRESULT TYPE_E_UNDEFINEDTYPE = static_cast<HRESULT>(0x80028027);
inline constexpr HRESULT TYPE_E_INVALIDSTATE = static_cast<HRESULT>(0x80028029);
inline constexpr HRESULT TYPE_E_WRONGTYPEKIND = static_cast<HRESULT>(0x8002802A);
// What name and member lookups conventionally return when nothing matches, as opposed to a library
// that could not be read.
inline constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = static_cast<HRESULT>(0x8002802B);
inline constexpr HRESULT TYPE_E_AMBIGUOUSNAME = static_cast<HRESULT>(0x8002802C);
inline constexpr HRESULT TYPE_E_NAMECONFLICT = static_cast<HRESULT>(0x8002802D);
inline constexpr HRESULT TYPE_E_CANTLOADLIBRARY = static_cast<HRESULT>(0x80029C4A);

struct ARRAYDESC;
// A tagged union, with vt as the tag: VT_PTR and VT_SAFEARRAY use lptdesc, VT_CARRAY uses lpadesc,
// VT_USERDEFINED uses hreftype, and simple types use none. Descriptions nest, so a pointer to a
// long is VT_PTR whose lptdesc has VT_I4. Check vt before reading a member.
struct TYPEDESC {
  union {
    TYPEDESC* lptdesc;
    ARRAYDESC* lpadesc;
    // Has meaning just for the type information it came from; GetRefTypeInfo of that same object
    // turns it into an ITypeInfo.
    HREFTYPE hreftype;
  };
  VARTYPE vt;
};
struct ARRAYDESC {
  TYPEDESC tdescElem;
  USHORT cDims;
  // Declared with one element but runs on for cDims of them, so the record must be allocated
  // longer for more dimensions: on i386 three dimensions take 20 + 2 * 8 = 36 bytes. Copying by
  // sizeof keeps just the first bound.
  SAFEARRAYBOUND rgbounds[1];
};
// Laid out like PARAMDESC, with which it shares the union in ELEMDESC: a pointer-sized field and
// then 16 bits of flags. wIDLFlags and wParamFlags therefore fall on the same bytes.
struct IDLDESC {
  ULONG_PTR dwReserved;
  USHORT wIDLFlags;
};
// The default VARIANT sits on 8 bytes as on Windows (i386 aligns 64-bit members to 4 otherwise).
struct PARAMDESCEX {
  // The size of this structure, 24 on i386: 4 bytes here, 4 of padding, then the 16 of the
  // VARIANT.
  ULONG cBytes;
  alignas(8) VARIANTARG varDefaultValue;
};
struct PARAMDESC {
  // Points to a default value just when wParamFlags has PARAMFLAG_FHASDEFAULT; test the flag
  // before following it.
  PARAMDESCEX* pparamdescex;
  USHORT wParamFlags;
};
// One typed element: a parameter, a function's result or a variable. tdesc gives its type and the
// union its passing flags.
struct ELEMDESC {
  TYPEDESC tdesc;
  union {
    IDLDESC idldesc;
    PARAMDESC paramdesc;
  };
};
// Obtained from GetTypeAttr and handed back to ReleaseTypeAttr of the same object; callers neither
// free it nor keep pointers into it afterwards.
struct TYPEATTR {
  GUID guid;
  LCID lcid;
  DWORD dwReserved;
  MEMBERID memidConstructor;
  MEMBERID memidDestructor;
  LPOLESTR lpstrSchema;
  ULONG cbSizeInstance;
  TYPEKIND typekind;
  // The three counts bound the indexes of GetFuncDesc, GetVarDesc and GetRefTypeOfImplType: with
  // cFuncs 3 the valid function indexes are 0 to 2.
  WORD cFuncs;
  WORD cVars;
  WORD cImplTypes;
  // In bytes, not slots: the seven methods of IDispatch make 28 with 4-byte pointers.
  WORD cbSizeVft;
  WORD cbAlignment;
  WORD wTypeFlags;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  // Holds the aliased type when typekind is TKIND_ALIAS; for other kinds it carries nothing to
  // rely on.
  TYPEDESC tdescAlias;
  IDLDESC idldescType;
};
// Identity of a library. The GUID, version and locale here are the same parts by which the
// registration calls below find it.
struct TLIBATTR {
  GUID guid;
  LCID lcid;
  SYSKIND syskind;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  WORD wLibFlags;
};
struct FUNCDESC {
  // Not unique within a type: the get and put functions of one property share it and differ in
  // invkind, so a lookup needs both.
  MEMBERID memid;
  SCODE* lprgscode;
  // An array of cParams elements, in declaration order; the result type is apart, in elemdescFunc.
  ELEMDESC* lprgelemdescParam;
  FUNCKIND funckind;
  INVOKEKIND invkind;
  CALLCONV callconv;
  SHORT cParams;
  // Counts trailing optional parameters of type VARIANT; -1 marks a function whose last parameter
  // is a SAFEARRAY that takes a variable number of arguments.
  SHORT cParamsOpt;
  // A byte offset in the vtable, not a slot number: with 4-byte pointers the first method after
  // IUnknown is at 3 * 4 = 12.
  SHORT oVft;
  SHORT cScodes;
  ELEMDESC elemdescFunc;
  WORD wFuncFlags;
};
struct VARDESC {
  MEMBERID memid;
  LPOLESTR lpstrSchema;
  union {
    // Offset of the field in an instance, valid for VAR_PERINSTANCE. It overlays lpvarValue, so
    // reading the wrong one for varkind yields a bogus pointer or offset.
    ULONG oInst;
    VARIANT* lpvarValue;
  };
  ELEMDESC elemdescVar;
  WORD wVarFlags;
  VARKIND varkind;
};

#if defined(__i386__)
// These records cross module borders as raw memory, so their sizes are part of the contract.
// FUNCDESC ends its flags at 50 and VARDESC has a gap after its flags at 30; both are rounded up
// to 4-byte alignment, giving 52 and 36.
static_assert(sizeof(TYPEATTR) == 76 && sizeof(TLIBATTR) == 32 && sizeof(FUNCDESC) == 52 && sizeof(VARDESC) == 36);
static_assert(sizeof(ELEMDESC) == 16 && sizeof(TYPEDESC) == 8 && sizeof(ARRAYDESC) == 20 && offsetof(ARRAYDESC, cDims) == 8);
static_assert(sizeof(PARAMDESC) == 8 && sizeof(PARAMDESCEX) == 24 && sizeof(IDLDESC) == 8);
// The fields before typekind add up to 16 + 6 * 4 = 40; typekind and eight WORDs then bring
// tdescAlias to 40 + 4 + 16 = 60.
static_assert(offsetof(TYPEATTR, typekind) == 40 && offsetof(TYPEATTR, tdescAlias) == 60 && offsetof(TYPEATTR, idldescType) == 68);
// Three 4-byte fields and three enums take 24 bytes, and two SHORTs put oVft at 28. An enum of
// another width would shift everything after it.
static_assert(offsetof(FUNCDESC, oVft) == 28 && offsetof(FUNCDESC, elemdescFunc) == 32 && offsetof(FUNCDESC, wFuncFlags) == 48);
static_assert(offsetof(VARDESC, oInst) == 8 && offsetof(VARDESC, elemdescVar) == 12 && offsetof(VARDESC, varkind) == 32);
static_assert(offsetof(TLIBATTR, wLibFlags) == 28 && offsetof(PARAMDESCEX, varDefaultValue) == 8);
#endif

// The identifiers of this group share their tail and differ in the first field alone, so a slip in
// one digit names a different interface.
inline constexpr IID IID_ITypeInfo = {0x00020401, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_ITypeLib = {0x00020402, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_ITypeComp = {0x00020403, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_ICreateTypeInfo = {0x00020405, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_ICreateTypeLib = {0x00020406, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_ICreateTypeInfo2 = {0x0002040E, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_ICreateTypeLib2 = {0x0002040F, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_ITypeInfo2 = {0x00020412, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// The marshaller of dual and oleautomation interfaces (ProxyStubClsid32).
inline constexpr CLSID CLSID_PSOAInterface = {0x00020424, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// The standard OLE library ("stdole2.tlb"), 2.0.
inline constexpr GUID LIBID_stdole = {0x00020430, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

struct ITypeLib;
struct ITypeComp;

// Describes one type. Indexes select functions, variables and implemented types; a MEMBERID
// selects a member by identity. The method order is the vtable layout and must not change.
struct ITypeInfo : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetTypeAttr(TYPEATTR** attr) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp** comp) = 0;
  // Takes a position below cFuncs, not a MEMBERID; each description obtained goes back through
  // ReleaseFuncDesc. GetVarDesc pairs with ReleaseVarDesc in the same way.
  virtual HRESULT STDMETHODCALLTYPE GetFuncDesc(UINT index, FUNCDESC** desc) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetVarDesc(UINT index, VARDESC** desc) = 0;
  // The first name is the member's own and its parameters follow; count receives how many were
  // stored. The caller frees each BSTR.
  virtual HRESULT STDMETHODCALLTYPE GetNames(MEMBERID memid, BSTR* names, UINT maxNames, UINT* count) = 0;
  // The first half of a two-step walk to a base or implemented interface: the handle returned here
  // goes to GetRefTypeInfo.
  virtual HRESULT STDMETHODCALLTYPE GetRefTypeOfImplType(UINT index, HREFTYPE* ref) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetImplTypeFlags(UINT index, INT* flags) = 0;
  // names[0] is the member and the rest are its parameters, so a call with several names asks
  // about one member, not several.
  virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) = 0;
  virtual HRESULT STDMETHODCALLTYPE Invoke(void* instance, MEMBERID memid, WORD flags, DISPPARAMS* params,
                                           VARIANT* result, EXCEPINFO* excep, UINT* argErr) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID memid, BSTR* name, BSTR* doc, DWORD* helpContext,
                                                     BSTR* helpFile) = 0;
  // kind is needed beside memid because the accessors of a property share one identifier.
  // AddressOfMember takes it for the same reason.
  virtual HRESULT STDMETHODCALLTYPE GetDllEntry(MEMBERID memid, INVOKEKIND kind, BSTR* dll, BSTR* name,
                                                WORD* ordinal) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRefTypeInfo(HREFTYPE ref, ITypeInfo** info) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddressOfMember(MEMBERID memid, INVOKEKIND kind, void** address) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMops(MEMBERID memid, BSTR* mops) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetContainingTypeLib(ITypeLib** lib, UINT* index) = 0;
  virtual void STDMETHODCALLTYPE ReleaseTypeAttr(TYPEATTR* attr) = 0;
  virtual void STDMETHODCALLTYPE ReleaseFuncDesc(FUNCDESC* desc) = 0;
  virtual void STDMETHODCALLTYPE ReleaseVarDesc(VARDESC* desc) = 0;
};

struct ITypeLib : IUnknown {
  // Returns the count itself rather than an HRESULT, so it must not be tested with FAILED.
  virtual UINT STDMETHODCALLTYPE GetTypeInfoCount() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, ITypeInfo** info) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfoType(UINT index, TYPEKIND* kind) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR** attr) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeComp(ITypeComp** comp) = 0;
  // An index of -1 asks about the library itself instead of one of its types, which is why it is
  // signed here and unsigned in GetTypeInfo.
  virtual HRESULT STDMETHODCALLTYPE GetDocumentation(INT index, BSTR* name, BSTR* doc, DWORD* helpContext,
                                                     BSTR* helpFile) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsName(LPOLESTR name, ULONG hash, BOOL* found) = 0;
  // found works both ways: on entry the room in infos and ids, on return the number of matches
  // stored. Each ITypeInfo returned carries a reference to release.
  virtual HRESULT STDMETHODCALLTYPE FindName(LPOLESTR name, ULONG hash, ITypeInfo** infos, MEMBERID* ids,
                                             USHORT* found) = 0;
  virtual void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR* attr) = 0;
};

// Builds one type. A description is added at an index first, and the setters that take an index
// then refer to it; LayOut comes after the members are in place.
struct ICreateTypeInfo : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetGuid(REFGUID guid) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetTypeFlags(UINT flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetDocString(LPOLESTR doc) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD context) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetVersion(WORD major, WORD minor) = 0;
  // Yields the handle that AddImplType and a VT_USERDEFINED TYPEDESC need, so it comes before
  // either can name another type.
  virtual HRESULT STDMETHODCALLTYPE AddRefTypeInfo(ITypeInfo* info, HREFTYPE* ref) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddFuncDesc(UINT index, FUNCDESC* desc) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddImplType(UINT index, HREFTYPE ref) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetImplTypeFlags(UINT index, INT flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetAlignment(WORD align) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetSchema(LPOLESTR schema) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddVarDesc(UINT index, VARDESC* desc) = 0;
  // names[0] is the function and the others its parameters in order, the same arrangement that
  // GetNames gives back.
  virtual HRESULT STDMETHODCALLTYPE SetFuncAndParamNames(UINT index, LPOLESTR* names, UINT count) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetVarName(UINT index, LPOLESTR name) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetTypeDescAlias(TYPEDESC* alias) = 0;
  virtual HRESULT STDMETHODCALLTYPE DefineFuncAsDllEntry(UINT index, LPOLESTR dll, LPOLESTR proc) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetFuncDocString(UINT index, LPOLESTR doc) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetVarDocString(UINT index, LPOLESTR doc) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetFuncHelpContext(UINT index, DWORD context) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetVarHelpContext(UINT index, DWORD context) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetMops(UINT index, BSTR mops) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetTypeIdldesc(IDLDESC* desc) = 0;
  // Works out what depends on all members together, such as vtable offsets and the instance size.
  virtual HRESULT STDMETHODCALLTYPE LayOut() = 0;
};

// Adds its methods after those of ICreateTypeInfo, so a pointer to it serves wherever the base is
// expected.
struct ICreateTypeInfo2 : ICreateTypeInfo {
  virtual HRESULT STDMETHODCALLTYPE DeleteFuncDesc(UINT index) = 0;
  // A MEMBERID alone could mean either accessor of a property; kind picks the one to delete.
  virtual HRESULT STDMETHODCALLTYPE DeleteFuncDescByMemId(MEMBERID memid, INVOKEKIND kind) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteVarDesc(UINT index) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteVarDescByMemId(MEMBERID memid) = 0;
  virtual HRESULT STDMETHODCALLTYPE DeleteImplType(UINT index) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetCustData(REFGUID guid, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetFuncCustData(UINT index, REFGUID guid, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetParamCustData(UINT func, UINT param, REFGUID guid, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetVarCustData(UINT index, REFGUID guid, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetImplTypeCustData(UINT index, REFGUID guid, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetHelpStringContext(ULONG context) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetFuncHelpStringContext(UINT index, ULONG context) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetVarHelpStringContext(UINT index, ULONG context) = 0;
  virtual HRESULT STDMETHODCALLTYPE Invalidate() = 0;
  virtual HRESULT STDMETHODCALLTYPE SetName(LPOLESTR name) = 0;
};

struct ICreateTypeLib : IUnknown {
  // The name and kind are fixed at creation, and the type's contents are then filled in through
  // the returned interface.
  virtual HRESULT STDMETHODCALLTYPE CreateTypeInfo(LPOLESTR name, TYPEKIND kind, ICreateTypeInfo** info) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetName(LPOLESTR name) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetVersion(WORD major, WORD minor) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetGuid(REFGUID guid) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetDocString(LPOLESTR doc) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetHelpFileName(LPOLESTR file) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD context) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetLcid(LCID lcid) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetLibFlags(UINT flags) = 0;
  // Writes the library to the file named when it was created; until then its types exist in memory
  // only.
  virtual HRESULT STDMETHODCALLTYPE SaveAllChanges() = 0;
};

struct ICreateTypeLib2 : ICreateTypeLib {
  virtual HRESULT STDMETHODCALLTYPE DeleteTypeInfo(LPOLESTR name) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetCustData(REFGUID guid, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetHelpStringContext(ULONG context) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetHelpStringDll(LPOLESTR dll) = 0;
};

inline constexpr IID IID_IProvideClassInfo = {0xB196B283, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IProvideClassInfo2 = {0xA6BC3AC0, 0xDBAA, 0x11CE, {0x9D, 0xE3, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
// The kind to pass to IProvideClassInfo2::GetGUID for the IID of the object's default event
// interface.
inline constexpr DWORD GUIDKIND_DEFAULT_SOURCE_DISP_IID = 1;

struct IProvideClassInfo : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetClassInfo(ITypeInfo** info) = 0;
};
struct IProvideClassInfo2 : IProvideClassInfo {
  virtual HRESULT STDMETHODCALLTYPE GetGUID(DWORD kind, GUID* guid) = 0;
};

// Loading: our own library format, as a file or as the section ".vorn_typelib" of an ELF module
// (read as data). REGKIND_DEFAULT registers nothing either: only REGKIND_REGISTER does.
HRESULT LoadTypeLib(LPCOLESTR file, ITypeLib** lib);
HRESULT LoadTypeLibEx(LPCOLESTR file, REGKIND kind, ITypeLib** lib);
// A library from memory (the bytes are copied).
HRESULT LoadTypeLibFromMemory(const void* data, size_t size, ITypeLib** lib);
// HKCR\TypeLib\{libid}\{major.minor} and Interface\{iid} of its dual and oleautomation interfaces.
HRESULT RegisterTypeLib(ITypeLib* lib, LPCOLESTR fullPath, LPCOLESTR helpDir);
HRESULT UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, SYSKIND syskind);
// Locale identifiers: language (primary and sublanguage) in the low word, sort order above it.
constexpr WORD LANG_NEUTRAL = 0x00;
constexpr WORD SUBLANG_NEUTRAL = 0x00;
constexpr WORD SORT_DEFAULT = 0x0;
// The primary language takes the low 10 bits and the sublanguage the 6 above: primary 0x09 with
// sublanguage 0x01 gives 0x0400 | 0x09 = 0x0409.
constexpr WORD MAKELANGID(WORD primary, WORD sub) { return static_cast<WORD>(sub << 10 | primary); }
constexpr WORD PRIMARYLANGID(WORD langid) { return static_cast<WORD>(langid & 0x3FF); }
// The narrowing cast drops the sort order: 0x00010407 becomes 0x0407.
constexpr WORD LANGIDFROMLCID(LCID lcid) { return static_cast<WORD>(lcid); }
// The sort order is widened before the shift, since the result needs more than 16 bits: language
// 0x0407 with sort 1 gives 0x00010407.
constexpr LCID MAKELCID(WORD langid, WORD sort) { return static_cast<LCID>(sort) << 16 | langid; }
constexpr LCID LOCALE_NEUTRAL = 0x0000;
// Neutral language with sublanguage 1, and 2 for the system default below: placeholders to
// resolve, not locales to compare with.
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
// The user's locale: US English (0x0409).
LCID GetUserDefaultLCID();

// The registered path: the same major version and the highest minor not below minor; the LCID
// exactly (LOCALE_USER_DEFAULT and LOCALE_SYSTEM_DEFAULT stand for GetUserDefaultLCID()), else
// the neutral sublanguage of its primary language, else another locale of that language (the
// lowest), else the neutral locale 0.
HRESULT QueryPathOfRegTypeLib(REFGUID libid, USHORT major, USHORT minor, LCID lcid, BSTR* path);
HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, ITypeLib** lib);
HRESULT CreateTypeLib2(SYSKIND syskind, LPCOLESTR file, ICreateTypeLib2** lib);
HRESULT CreateTypeLib(SYSKIND syskind, LPCOLESTR file, ICreateTypeLib** lib);
// IRecordInfo of a record (TKIND_RECORD) of one of our libraries; TYPE_E_UNSUPFORMAT when a
// field is a type of another library.
HRESULT GetRecordInfoFromTypeInfo(ITypeInfo* info, IRecordInfo** out);
HRESULT GetRecordInfoFromGuids(REFGUID libid, ULONG major, ULONG minor, LCID lcid, REFGUID type, IRecordInfo** out);
// Our own case-insensitive hash of a name; lookups compare its low word.
ULONG LHashValOfNameSys(SYSKIND syskind, LCID lcid, LPCOLESTR name);
ULONG LHashValOfName(LCID lcid, LPCOLESTR name);

}  // namespace win
