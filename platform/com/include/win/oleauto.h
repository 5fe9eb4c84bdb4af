// OLE Automation: BSTR, VARIANT with its coercions, DECIMAL, CY, SAFEARRAY, IDispatch, error
// objects, records and connection points.
#pragma once
#include "win/com.h"

namespace win {

using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
using DATE = double;
using DISPID = LONG;
using MEMBERID = DISPID;
// All 16 bits set, so a bitwise NOT turns true into false and back. A BOOL of 1 stored unconverted
// is non-zero yet unequal to VARIANT_TRUE.
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// The low 12 bits give the base type and the high bits modify it: an array of VT_I4 is 0x2000 + 3
// = 0x2003, and masking with VT_TYPEMASK gives 3 again. Comparing an unmasked vt with a base type
// therefore misses arrays and by-reference values.
enum : VARTYPE {
  VT_EMPTY = 0, VT_NULL = 1, VT_I2 = 2, VT_I4 = 3, VT_R4 = 4, VT_R8 = 5, VT_CY = 6, VT_DATE = 7,
  VT_BSTR = 8, VT_DISPATCH = 9, VT_ERROR = 10, VT_BOOL = 11, VT_VARIANT = 12, VT_UNKNOWN = 13,
  VT_DECIMAL = 14, VT_I1 = 16, VT_UI1 = 17, VT_UI2 = 18, VT_UI4 = 19, VT_I8 = 20, VT_UI8 = 21,
  VT_INT = 22, VT_UINT = 23, VT_VOID = 24, VT_HRESULT = 25, VT_PTR = 26, VT_SAFEARRAY = 27,
  VT_CARRAY = 28, VT_USERDEFINED = 29, VT_LPSTR = 30, VT_LPWSTR = 31, VT_RECORD = 36, VT_CLSID = 72,
  VT_VECTOR = 0x1000, VT_ARRAY = 0x2000, VT_BYREF = 0x4000, VT_RESERVED = 0x8000,
  VT_TYPEMASK = 0x0FFF
};

// Flags of VariantChangeType(Ex).
inline constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
// Turns a boolean into the words for true and false when the target is text, instead of its
// number.
inline constexpr USHORT VARIANT_ALPHABOOL = 0x02;

// Codes of OLE Automation.
inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = static_cast<HRESULT>(0x80020001);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003);
// Also used as a value: a VT_ERROR argument with this scode stands for an optional argument the
// caller left out.
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = static_cast<HRESULT>(0x80020004);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006);
inline constexpr HRESULT DISP_E_NONAMEDARGS = static_cast<HRESULT>(0x80020007);
inline constexpr HRESULT DISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008);
// The failure was raised by the called member itself; its details are in the EXCEPINFO passed to
// Invoke.
inline constexpr HRESULT DISP_E_EXCEPTION = static_cast<HRESULT>(0x80020009);
inline constexpr HRESULT DISP_E_OVERFLOW = static_cast<HRESULT>(0x8002000A);
inline constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000B);
inline constexpr HRESULT DISP_E_UNKNOWNLCID = static_cast<HRESULT>(0x8002000C);
inline constexpr HRESULT DISP_E_ARRAYISLOCKED = static_cast<HRESULT>(0x8002000D);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000E);
inline constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = static_cast<HRESULT>(0x8002000F);
inline constexpr HRESULT DISP_E_BADCALLEE = static_cast<HRESULT>(0x80020010);
inline constexpr HRESULT DISP_E_NOTACOLLECTION = static_cast<HRESULT>(0x80020011);
inline constexpr HRESULT DISP_E_DIVBYZERO = static_cast<HRESULT>(0x80020012);
// Same value as SELFREG_E_TYPELIB, and the next one equals SELFREG_E_CLASS. Codes of the interface
// facility (0x8004) have a meaning only together with the method that returned them, so do not map
// them to text by value alone.
inline constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200);
inline constexpr HRESULT CONNECT_E_ADVISELIMIT = static_cast<HRESULT>(0x80040201);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = static_cast<HRESULT>(0x80040202);
inline constexpr HRESULT CONNECT_E_OVERRIDDEN = static_cast<HRESULT>(0x80040203);

inline constexpr DISPID DISPID_VALUE = 0;
inline constexpr DISPID DISPID_UNKNOWN = -1;
// Not a member but the name of an argument: a property put passes its new value as a named
// argument with this id.
inline constexpr DISPID DISPID_PROPERTYPUT = -3;
// These four are bits and can be combined: 1 + 2 = 3 lets a member answer as a method or as a
// property read.
inline constexpr WORD DISPATCH_METHOD = 1;
inline constexpr WORD DISPATCH_PROPERTYGET = 2;
inline constexpr WORD DISPATCH_PROPERTYPUT = 4;
inline constexpr WORD DISPATCH_PROPERTYPUTREF = 8;

inline constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IErrorInfo = {0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
inline constexpr IID IID_ICreateErrorInfo = {0x22F03340, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
inline constexpr IID IID_ISupportErrorInfo = {0xDF0B3D60, 0x548F, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
inline constexpr IID IID_IConnectionPointContainer = {0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IEnumConnectionPoints = {0xB196B285, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IConnectionPoint = {0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IEnumConnections = {0xB196B287, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IRecordInfo = {0x0000002F, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Currency: a 64-bit integer scaled by 10000.
union CY {
  // Low half first, which matches int64 on a little-endian machine only. An amount of 1.5 is
  // 15000, so Lo is 15000 and Hi 0; -1 is -10000, so Lo is 0xFFFFD8F0 and Hi -1.
  struct {
    uint32_t Lo;
    int32_t Hi;
  } s;
  int64_t int64;
};

// 96-bit unsigned mantissa, a power-of-ten scale (0-28) and a sign byte (0x80 negative).
struct DECIMAL {
  // Shares its two bytes with vt when the DECIMAL lies in a VARIANT. Storing a whole DECIMAL
  // through V_DECIMAL overwrites vt, so VT_DECIMAL has to be set afterwards.
  USHORT wReserved;
  // The value is the mantissa divided by ten to this power: 12.34 is mantissa 1234 with scale 2.
  // Equal values can have different bytes, as 1230 with scale 2 equals 123 with scale 1.
  BYTE scale;
  BYTE sign;
  // The top 32 bits come before the lower 64 in memory, so the mantissa cannot be read as one
  // 12-byte integer; it is Hi32 * 2^64 + Lo64.
  ULONG Hi32;
  union {
    struct {
      ULONG Lo32;
      ULONG Mid32;
    } s;
    uint64_t Lo64;
  } u;
};
inline constexpr BYTE DECIMAL_NEG = 0x80;

// The upper bound is derived as lLbound + cElements - 1: five elements from 1 end at 5, and an
// empty dimension from 0 has upper bound -1.
struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

// The bounds run from the last dimension to the first (rgsabound[cDims - 1] is dimension 1).
struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  // Count of outstanding locks, not a flag. While it is above zero pvData must stay where it is,
  // and destroying the array is refused with DISP_E_ARRAYISLOCKED.
  ULONG cLocks;
  void* pvData;
  // Declared with one entry but followed in memory by cDims of them. On i386 a three-dimensional
  // descriptor takes 16 + 3 * 8 = 40 bytes while sizeof gives 24, so copying the struct by value
  // loses bounds.
  SAFEARRAYBOUND rgsabound[1];
};
// Bits that say how the memory was obtained and what the elements are. The BSTR, UNKNOWN,
// DISPATCH, VARIANT and RECORD ones matter at destruction, as such elements own something that
// must be released before the data is freed.
inline constexpr USHORT FADF_AUTO = 0x1, FADF_STATIC = 0x2, FADF_EMBEDDED = 0x4, FADF_FIXEDSIZE = 0x10,
                        FADF_RECORD = 0x20, FADF_HAVEIID = 0x40, FADF_HAVEVARTYPE = 0x80, FADF_BSTR = 0x100,
                        FADF_UNKNOWN = 0x200, FADF_DISPATCH = 0x400, FADF_VARIANT = 0x800;

// Declared ahead because VARIANT holds pointers to the first two before their definitions;
// ITypeInfo is used in this header through pointers alone.
struct IDispatch;
struct IRecordInfo;
struct ITypeInfo;

// vt tells which union member is live; reading another one reinterprets its bytes. The union
// starts after an 8-byte header, which gives 16 bytes on i386, but 24 on amd64, where the two
// pointers of brecord need 16.
struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    int64_t llVal;
    uint64_t ullVal;
    LONG lVal;
    BYTE bVal;
    int16_t iVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    CY cyVal;
    DATE date;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SAFEARRAY* parray;
    // From here the pointers to values serve VT_BYREF: they refer to storage that belongs to
    // someone else, so clearing the variant does not free what they point at.
    BYTE* pbVal;
    int16_t* piVal;
    LONG* plVal;
    int64_t* pllVal;
    float* pfltVal;
    double* pdblVal;
    VARIANT_BOOL* pboolVal;
    SCODE* pscode;
    CY* pcyVal;
    DATE* pdate;
    BSTR* pbstrVal;
    IUnknown** ppunkVal;
    IDispatch** ppdispVal;
    SAFEARRAY** pparray;
    // For VT_BYREF with VT_VARIANT (0x400C). A variant is not nested by value, as the struct
    // cannot contain itself.
    VARIANT* pvarVal;
    void* byref;
    char cVal;
    USHORT uiVal;
    ULONG ulVal;
    int intVal;
    unsigned int uintVal;
    // By-reference form only: a 16-byte DECIMAL does not fit the union on i386, so the by-value
    // form goes through V_DECIMAL.
    DECIMAL* pdecVal;
    char* pcVal;
    USHORT* puiVal;
    ULONG* pulVal;
    uint64_t* pullVal;
    int* pintVal;
    unsigned int* puintVal;
    // For VT_RECORD: raw record memory together with the IRecordInfo that knows its layout;
    // without pRecInfo the record can be neither copied nor cleared.
    struct {
      void* pvRecord;
      IRecordInfo* pRecInfo;
    } brecord;
  };
};
using VARIANTARG = VARIANT;
// The DECIMAL of a VT_DECIMAL variant covers the whole 16 bytes (its wReserved is the vt).
inline DECIMAL& V_DECIMAL(VARIANT* v) { return *reinterpret_cast<DECIMAL*>(v); }

// Positional argument p, counted from 0, is at rgvarg[cArgs - 1 - p]: of three arguments the first
// is rgvarg[2]. Named arguments come at the front of rgvarg, and rgdispidNamedArgs[i] names
// rgvarg[i].
struct DISPPARAMS {
  VARIANTARG* rgvarg;  // in reverse order: the last argument first
  DISPID* rgdispidNamedArgs;
  // Includes the named ones: a simple property put has cArgs 1 and cNamedArgs 1.
  UINT cArgs;
  UINT cNamedArgs;
};

// Meaningful after Invoke returns DISP_E_EXCEPTION. The three strings then belong to the caller,
// who frees them with SysFreeString; the error is given in either wCode or scode, with the other
// zero.
struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  void* pvReserved;
  // If not null, the caller must call it before reading the strings, as the callee has put off
  // filling them in.
  HRESULT(STDMETHODCALLTYPE* pfnDeferredFillIn)(EXCEPINFO*);
  SCODE scode;
};

// What IEnumConnections::Next hands out: pUnk is a counted reference the receiver releases, and
// dwCookie is the value Unadvise takes.
struct CONNECTDATA {
  IUnknown* pUnk;
  DWORD dwCookie;
};

// Outside the i386 guard since neither type contains a pointer, so their layout is the same on
// both targets.
static_assert(sizeof(DECIMAL) == 16 && sizeof(CY) == 8 && offsetof(DECIMAL, u) == 8);
static_assert(offsetof(DECIMAL, scale) == 2 && offsetof(DECIMAL, sign) == 3 && offsetof(DECIMAL, Hi32) == 4);
#if defined(__i386__)
static_assert(sizeof(VARIANT) == 16 && offsetof(VARIANT, lVal) == 8);
static_assert(sizeof(EXCEPINFO) == 32 && offsetof(EXCEPINFO, dwHelpContext) == 16 && offsetof(EXCEPINFO, scode) == 28);
static_assert(sizeof(DISPPARAMS) == 16 && offsetof(DISPPARAMS, cNamedArgs) == 12);
static_assert(sizeof(SAFEARRAY) == 24 && offsetof(SAFEARRAY, pvData) == 12 && offsetof(SAFEARRAY, rgsabound) == 16);
static_assert(sizeof(SAFEARRAYBOUND) == 8 && sizeof(CONNECTDATA) == 8 && offsetof(CONNECTDATA, dwCookie) == 4);
static_assert(offsetof(SAFEARRAY, cbElements) == 4 && offsetof(SAFEARRAY, cLocks) == 8);
static_assert(offsetof(EXCEPINFO, bstrSource) == 4 && offsetof(EXCEPINFO, pfnDeferredFillIn) == 24);
static_assert(offsetof(VARIANT, brecord.pRecInfo) == 12);
#endif

struct IDispatch : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) = 0;
  // names[0] is the member and the rest are names of its arguments, each answered in the same
  // place of ids. On DISP_E_UNKNOWNNAME the names not found get DISPID_UNKNOWN while the others
  // may still be valid.
  virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                                                  DISPID* ids) = 0;
  // argErr receives an index into rgvarg, thus in reversed order: with three arguments, 0 means
  // the last one. It applies to DISP_E_TYPEMISMATCH and DISP_E_PARAMNOTFOUND.
  virtual HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                                           VARIANT* result, EXCEPINFO* excep, UINT* argErr) = 0;
};

struct IErrorInfo : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetGUID(GUID* guid) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetSource(BSTR* source) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDescription(BSTR* description) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* helpFile) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* context) = 0;
};

// The writing side of an error object. The usual path is CreateErrorInfo, these setters,
// QueryInterface for IErrorInfo, then SetErrorInfo to place it in the thread's slot, and finally
// returning the failure code.
struct ICreateErrorInfo : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetGUID(REFGUID guid) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR source) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR description) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR helpFile) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD context) = 0;
};

struct ISupportErrorInfo : IUnknown {
  // Answers S_OK for yes and S_FALSE for no. Both count as success, so compare with S_OK; only
  // after a yes does the thread's error object describe a failure of that interface.
  virtual HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) = 0;
};

// Stands in for a record's type at run time, so that code without its declaration can create, copy
// and clear it. Memory from RecordCreate or RecordCreateCopy goes back through RecordDestroy,
// while RecordClear releases what the fields own and keeps the memory.
struct IRecordInfo : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE RecordInit(void* record) = 0;
  virtual HRESULT STDMETHODCALLTYPE RecordClear(void* record) = 0;
  virtual HRESULT STDMETHODCALLTYPE RecordCopy(void* existing, void* copy) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetGuid(GUID* guid) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetName(BSTR* name) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetSize(ULONG* size) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(ITypeInfo** info) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetField(void* data, LPCOLESTR name, VARIANT* field) = 0;
  // Unlike GetField, gives a reference into the record itself, so the result is valid only while
  // the record lives.
  virtual HRESULT STDMETHODCALLTYPE GetFieldNoCopy(void* data, LPCOLESTR name, VARIANT* field, void** dataCArray) = 0;
  virtual HRESULT STDMETHODCALLTYPE PutField(ULONG flags, void* data, LPCOLESTR name, VARIANT* field) = 0;
  virtual HRESULT STDMETHODCALLTYPE PutFieldNoCopy(ULONG flags, void* data, LPCOLESTR name, VARIANT* field) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFieldNames(ULONG* count, BSTR* names) = 0;
  virtual BOOL STDMETHODCALLTYPE IsMatchingType(IRecordInfo* other) = 0;
  virtual void* STDMETHODCALLTYPE RecordCreate() = 0;
  virtual HRESULT STDMETHODCALLTYPE RecordCreateCopy(void* source, void** copy) = 0;
  virtual HRESULT STDMETHODCALLTYPE RecordDestroy(void* record) = 0;
};

struct IConnectionPointContainer;
struct IEnumConnections;

struct IConnectionPoint : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
  // Keeps a reference to the sink until Unadvise gets the same cookie. If the sink in turn holds
  // the source, neither is freed until that call breaks the cycle.
  virtual HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** connections) = 0;
};

struct IEnumConnectionPoints : IUnknown {
  // Returns S_FALSE when fewer than `count` entries were left, so `fetched` tells how many are
  // valid; each carries a reference to release.
  virtual HRESULT STDMETHODCALLTYPE Next(ULONG count, IConnectionPoint** points, ULONG* fetched) = 0;
  virtual HRESULT STDMETHODCALLTYPE Skip(ULONG count) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IEnumConnectionPoints** copy) = 0;
};

struct IEnumConnections : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Next(ULONG count, CONNECTDATA* data, ULONG* fetched) = 0;
  virtual HRESULT STDMETHODCALLTYPE Skip(ULONG count) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IEnumConnections** copy) = 0;
};

struct IConnectionPointContainer : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** points) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** point) = 0;
};

// BSTR: a 32-bit byte count before the text, a NUL after it; embedded NULs kept.
BSTR SysAllocString(LPCOLESTR text);
// `length` counts characters, where SysAllocStringByteLen counts bytes. "abc" stores 6 as its
// prefix and takes 4 + 6 + 2 = 12 bytes; the BSTR points at the text, past the prefix, so it must
// not go to another allocator's free.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
BSTR SysAllocStringByteLen(const char* bytes, UINT length);
int SysReAllocString(BSTR* target, LPCOLESTR text);
void SysFreeString(BSTR text);
// Half the stored byte count, so embedded NULs are included; a null BSTR is an empty string and
// gives 0.
UINT SysStringLen(BSTR text);
UINT SysStringByteLen(BSTR text);

// VARIANT.
void VariantInit(VARIANTARG* v);
// Releases what vt says the variant owns, so a fresh one must pass VariantInit first, or a random
// vt makes it free a random pointer.
HRESULT VariantClear(VARIANTARG* v);
HRESULT VariantCopy(VARIANTARG* dest, const VARIANTARG* source);
// Follows VT_BYREF and copies the value behind it, where VariantCopy copies the reference and
// still depends on the original storage.
HRESULT VariantCopyInd(VARIANT* dest, const VARIANTARG* source);
HRESULT VariantChangeType(VARIANTARG* dest, const VARIANTARG* source, USHORT flags, VARTYPE vt);
HRESULT VariantChangeTypeEx(VARIANTARG* dest, const VARIANTARG* source, LCID lcid, USHORT flags, VARTYPE vt);

// SAFEARRAY. Indices and bounds run from dimension 1 (rgIndices[0], the fastest) upwards.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds);
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lbound, ULONG elements);
HRESULT SafeArrayDestroy(SAFEARRAY* psa);
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** out);
HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt);
UINT SafeArrayGetDim(SAFEARRAY* psa);
UINT SafeArrayGetElemsize(SAFEARRAY* psa);
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT dim, LONG* bound);
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT dim, LONG* bound);
// Takes a lock along with the pointer, so each success needs one SafeArrayUnaccessData, and the
// pointer must not be used after it.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
HRESULT SafeArrayLock(SAFEARRAY* psa);
HRESULT SafeArrayUnlock(SAFEARRAY* psa);
// Lower bounds are subtracted first, then dimension 1 varies fastest: in a 3 by 4 array based at
// 0, indices {1, 2} give element 1 + 2 * 3 = 7. The caller should hold a lock while using the
// address.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* indices, void** element);
// Stores a copy of the value. For BSTR and interface elements `value` is the BSTR or interface
// pointer itself, not its address; SafeArrayGetElement takes an address for those too.
HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* indices, void* value);
HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* indices, void* value);
HRESULT VectorFromBstr(BSTR text, SAFEARRAY** out);
HRESULT BstrFromVector(SAFEARRAY* psa, BSTR* out);

// Error objects, one slot per thread.
HRESULT CreateErrorInfo(ICreateErrorInfo** out);
HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info);
// Takes the object out of the slot and passes its reference to the caller, so a second call finds
// none.
HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info);  // S_FALSE and null when none

}  // namespace win
