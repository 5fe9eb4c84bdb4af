// COM core: GUIDs, the calling convention, IUnknown and the class factories, apartments,
// activation from the registry, task memory, ProgIDs and the published codes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "win/hresult.h"
#include "win/types.h"

// Interface methods are stdcall on i386 (callee pops), the one convention on amd64.
#if defined(__i386__)
#define STDMETHODCALLTYPE __attribute__((stdcall))
#else
#define STDMETHODCALLTYPE
#endif

namespace win {

using ULONG = uint32_t;
using USHORT = uint16_t;
using LCID = DWORD;
using OLECHAR = char16_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;

// The fields add up to 4 + 2 + 2 + 8 = 16 bytes without padding. On x86 the first three are stored
// low byte first while Data4 keeps the order of its text, so the raw bytes do not run in the order
// of the printed form.
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using CATID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

// Comparing raw bytes is right only because GUID has no padding, whose content could differ
// between equal values; the size assertion further down guards that.
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// Published interface identifiers.
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IClassFactory2 = {0xB196B28F, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_ICatRegister = {0x0002E012, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr CLSID CLSID_StdComponentCategoriesMgr = {0x0002E005, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Codes of the COM runtime.
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
// The literals exceed the largest signed 32-bit value, hence the casts; as HRESULTs they are
// negative, which is what marks them as failures.
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);
inline constexpr HRESULT CLASS_E_NOTLICENSED = static_cast<HRESULT>(0x80040112);
inline constexpr HRESULT REGDB_E_READREGDB = static_cast<HRESULT>(0x80040150);
inline constexpr HRESULT REGDB_E_WRITEREGDB = static_cast<HRESULT>(0x80040151);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
inline constexpr HRESULT SELFREG_E_TYPELIB = static_cast<HRESULT>(0x80040200);
inline constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201);
inline constexpr HRESULT MK_E_UNAVAILABLE = static_cast<HRESULT>(0x800401E3);
inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
inline constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3);
inline constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x800401F8);
inline constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9);
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
inline constexpr HRESULT RPC_E_TOO_LATE = static_cast<HRESULT>(0x80010119);
// A plain Win32 error number, hence DWORD: 1722 is 0x6BA, and the failure bit with facility 7 puts
// 0x8007 in front. Returned unconverted as an HRESULT it would be positive and count as success.
inline constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;  // as an HRESULT: 0x800706BA

// Class contexts and apartment kinds.
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_INPROC = 0x3;
// Union of the four single bits: 0x1 + 0x2 + 0x4 + 0x10 = 0x17. CLSCTX_SERVER leaves out the
// handler bit 0x2 and so is 0x15.
inline constexpr DWORD CLSCTX_ALL = 0x17;
inline constexpr DWORD CLSCTX_SERVER = 0x15;
// Zero, so a bit test cannot find it: the multithreaded kind is the absence of
// COINIT_APARTMENTTHREADED.
inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

// Declaration order is vtable order and so the binary contract with callers: these methods take
// slots 0 to 2 in every derived interface. A virtual destructor would add slots and break that;
// objects end through Release instead, when their count reaches zero.
struct IUnknown {
  // By COM's rules a pointer handed out through ppv carries its own reference, which the caller
  // gives back with Release.
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;
};

struct IClassFactory : IUnknown {
  // A non-null `outer` asks for aggregation; a class that does not support it answers
  // CLASS_E_NOAGGREGATION.
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;
  virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;
};

struct LICINFO {
  LONG cbLicInfo;
  BOOL fRuntimeKeyAvail;
  BOOL fLicVerified;
};

using BSTR = OLECHAR*;

struct IClassFactory2 : IClassFactory {
  // Slot 5, after three methods of IUnknown and two of IClassFactory; a method added to either
  // base would shift the licence methods.
  virtual HRESULT STDMETHODCALLTYPE GetLicInfo(LICINFO* info) = 0;
  virtual HRESULT STDMETHODCALLTYPE RequestLicKey(DWORD reserved, BSTR* key) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateInstanceLic(IUnknown* outer, IUnknown* reserved, REFIID riid,
                                                      BSTR key, void** ppv) = 0;
};

struct CATEGORYINFO {
  CATID catid;
  LCID lcid;
  // Held inline, 128 UTF-16 units or 256 bytes with the terminator, which leaves 127 units for the
  // text.
  OLECHAR szDescription[128];
};

struct ICatRegister : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE RegisterCategories(ULONG count, CATEGORYINFO* infos) = 0;
  virtual HRESULT STDMETHODCALLTYPE UnRegisterCategories(ULONG count, CATID* ids) = 0;
  // Implemented categories state what a class offers, required ones what it needs from its
  // container; the two lists are kept apart, so an entry must be removed with the method matching
  // the one that added it.
  virtual HRESULT STDMETHODCALLTYPE RegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID* ids) = 0;
  virtual HRESULT STDMETHODCALLTYPE UnRegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID* ids) = 0;
  virtual HRESULT STDMETHODCALLTYPE RegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID* ids) = 0;
  virtual HRESULT STDMETHODCALLTYPE UnRegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID* ids) = 0;
};

struct COAUTHINFO;
struct COSERVERINFO {
  DWORD dwReserved1;
  OLECHAR* pwszName;
  COAUTHINFO* pAuthInfo;
  DWORD dwReserved2;
};

// One query of CoCreateInstanceEx: the caller sets pIID, the call fills in pItf and hr, so entries
// can succeed or fail one by one. Each non-null pItf is a reference to release.
struct MULTI_QI {
  const IID* pIID;
  IUnknown* pItf;
  HRESULT hr;
};

#if defined(__i386__)
// These sizes hold with 4-byte pointers only: MULTI_QI is 4 + 4 + 4 = 12 bytes here, but 24 with
// 8-byte pointers and tail padding, hence the i386 guard.
static_assert(sizeof(GUID) == 16 && sizeof(LICINFO) == 12 && sizeof(COSERVERINFO) == 16 && sizeof(MULTI_QI) == 12);
static_assert(offsetof(MULTI_QI, hr) == 8 && offsetof(COSERVERINFO, dwReserved2) == 12);
static_assert(offsetof(LICINFO, fLicVerified) == 8 && sizeof(CATEGORYINFO) == 16 + 4 + 256);
#endif
static_assert(sizeof(GUID) == 16);

// Apartments: counted per thread; the first kind a thread takes holds until it leaves.
HRESULT CoInitialize(void* reserved);
HRESULT CoInitializeEx(void* reserved, DWORD coinit);
void CoUninitialize();
HRESULT CoInitializeSecurity(void* sd, LONG authCount, void* authServices, void* reserved1, DWORD authnLevel,
                             DWORD impLevel, void* authList, DWORD capabilities, void* reserved3);

// Activation: in-process servers only, from HKCR\CLSID\{...}\InprocServer32 (an absolute path).
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, COSERVERINFO* server, REFIID riid, void** ppv);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** ppv);
HRESULT CoCreateInstanceEx(REFCLSID clsid, IUnknown* outer, DWORD context, COSERVERINFO* server, DWORD count,
                           MULTI_QI* results);
// Gives the loaded modules whose DllCanUnloadNow says S_OK back.
void CoFreeUnusedLibraries();
// No running-object table: MK_E_UNAVAILABLE.
HRESULT GetActiveObject(REFCLSID clsid, void* reserved, IUnknown** unk);

// Task memory.
void* CoTaskMemAlloc(size_t size);
void* CoTaskMemRealloc(void* p, size_t size);
void CoTaskMemFree(void* p);

// GUID text "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" and ProgIDs.
HRESULT CoCreateGuid(GUID* guid);
int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int size);
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);  // CoTaskMem text
HRESULT StringFromIID(REFIID iid, LPOLESTR* text);
HRESULT IIDFromString(LPCOLESTR text, IID* iid);
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid);  // GUID text or ProgID
HRESULT CLSIDFromProgID(LPCOLESTR progid, CLSID* clsid);
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progid);  // CoTaskMem text

}  // namespace win

namespace vorn::com {
// GUID text parsing and formatting in 8-bit characters (the registry's key names).
bool parseGuid(const char* text, win::GUID* guid);
// Two braces, four hyphens and 32 hex digits make 38 characters, plus the terminator. The array
// parameter is really a pointer, so the compiler does not hold callers to 39 bytes.
void formatGuid(const win::GUID& guid, char out[39]);
}  // namespace vorn::com
