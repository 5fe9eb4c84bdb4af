// The test COM servers' identities, their custom interfaces and the probe log they keep.
#pragma once
#include "win/oleauto.h"

namespace comsrv {

// comsrv_auto: "Comsrv.Auto.1" / "Comsrv.Auto".
inline constexpr win::CLSID CLSID_Auto = {0x6A1C0E20, 0x53B7, 0x4E0A, {0x9C, 0x41, 0x1B, 0x2D, 0x60, 0x00, 0x00, 0x01}};
// comsrv_lic: "Comsrv.Lic.1" / "Comsrv.Lic", licensed and aggregatable.
inline constexpr win::CLSID CLSID_Lic = {0x6A1C0E20, 0x53B7, 0x4E0A, {0x9C, 0x41, 0x1B, 0x2D, 0x60, 0x00, 0x00, 0x02}};
// comsrv_bad: registered by hand only (its own registration fails).
inline constexpr win::CLSID CLSID_Bad = {0x6A1C0E20, 0x53B7, 0x4E0A, {0x9C, 0x41, 0x1B, 0x2D, 0x60, 0x00, 0x00, 0x03}};
// comsrv_dual: "Comsrv.Dual.1" / "Comsrv.Dual", comsrv_auto's members on a typed dual interface.
inline constexpr win::CLSID CLSID_Dual = {0x6A1C0E20, 0x53B7, 0x4E0A, {0x9C, 0x41, 0x1B, 0x2D, 0x60, 0x00, 0x00, 0x04}};
inline constexpr win::GUID LIBID_Comsrv = {0x6A1C0E20, 0x53B7, 0x4E0A, {0x9C, 0x41, 0x1B, 0x2D, 0x60, 0x00, 0x00, 0x10}};
inline constexpr win::CATID CATID_Comsrv = {0x6A1C0E20, 0x53B7, 0x4E0A, {0x9C, 0x41, 0x1B, 0x2D, 0x60, 0x00, 0x00, 0x20}};
// The events of comsrv_auto (a dispatch interface: Tick(I4 n), DISPID 1).
inline constexpr win::IID DIID_AutoEvents = {0x6A1C0E20, 0x53B7, 0x4E0A, {0x9C, 0x41, 0x1B, 0x2D, 0x60, 0x00, 0x00, 0x30}};
inline constexpr win::IID IID_IProbe = {0x6A1C0E20, 0x53B7, 0x4E0A, {0x9C, 0x41, 0x1B, 0x2D, 0x60, 0x00, 0x00, 0x31}};
inline constexpr win::IID IID_ICounter = {0x6A1C0E20, 0x53B7, 0x4E0A, {0x9C, 0x41, 0x1B, 0x2D, 0x60, 0x00, 0x00, 0x32}};
inline constexpr win::IID IID_IAutoDual = {0x6A1C0E20, 0x53B7, 0x4E0A, {0x9C, 0x41, 0x1B, 0x2D, 0x60, 0x00, 0x00, 0x33}};

// The licence key of comsrv_lic; the machine holds the licence when COMSRV_LICENSED=1.
inline constexpr char16_t kLicenseKey[] = u"comsrv-licence-7F3A";

// A custom interface of comsrv_auto whose one method logs the bytes of its stack frame.
struct IProbe : win::IUnknown {
  virtual win::HRESULT STDMETHODCALLTYPE Frame(int16_t i2, double r8, win::CY cy, win::VARIANT v, win::DECIMAL d,
                                               win::GUID g) = 0;
};

// comsrv_lic's interface: a counter.
struct ICounter : win::IUnknown {
  virtual win::HRESULT STDMETHODCALLTYPE Add(win::LONG n) = 0;
  virtual win::HRESULT STDMETHODCALLTYPE Get(win::LONG* n) = 0;
};

// comsrv_dual's dual interface (library LIBID_Comsrv 1.0, written at registration as
// "comsrv_dual.tlb" in the Windows folder); DISPIDs as AutoDispid.
struct IAutoDual : win::IDispatch {
  virtual win::HRESULT STDMETHODCALLTYPE get_Value(win::LONG* v) = 0;                 // [propget, id(0)]
  virtual win::HRESULT STDMETHODCALLTYPE put_Value(win::LONG v) = 0;                  // [propput, id(0)]
  virtual win::HRESULT STDMETHODCALLTYPE Echo(win::VARIANT v, win::VARIANT* r) = 0;   // ([in, optional] v, [out, retval] r)
  virtual win::HRESULT STDMETHODCALLTYPE Twice(win::VARIANT* a) = 0;                  // ([in] VARIANT* a)
  virtual win::HRESULT STDMETHODCALLTYPE Fail() = 0;
  virtual win::HRESULT STDMETHODCALLTYPE FailPlain() = 0;
  virtual win::HRESULT STDMETHODCALLTYPE SumArray(win::SAFEARRAY* a, double* r) = 0;  // SAFEARRAY(long)
  virtual win::HRESULT STDMETHODCALLTYPE MakeArray(win::LONG n, win::SAFEARRAY** r) = 0;  // [retval] SAFEARRAY(BSTR)*
};

// Dispatch members of comsrv_auto.
enum AutoDispid : win::DISPID {
  kValue = 0,        // property: I4
  kEcho = 1,         // Echo(any) -> its by-value copy
  kTwice = 2,        // Twice(byref...) doubles numbers, appends "!" to strings, in place
  kFail = 3,         // DISP_E_EXCEPTION with EXCEPINFO and an error object
  kFailPlain = 4,    // E_ACCESSDENIED with an error object only
  kSumArray = 5,     // SumArray(SAFEARRAY of I4 or R8) -> R8 sum
  kMakeArray = 6,    // MakeArray(n) -> VT_ARRAY|VT_BSTR "0".."n-1", lower bound 1
  kFire = 7,         // Fire(n): the server's own thread fires Tick(1..n)
  kProbe = 8,        // Probe(args...): logs each argument's VARIANT bytes
  kThreadId = 9,     // ThreadId -> I8: the id of the server's event thread
};

// The probe log of comsrv_auto (exported C function "comsrv_log_take"): lines
// "<method>|<thread>|<hex bytes>\n" since the last take, in a malloc'd string the caller frees.
using LogTakeFn = char* (*)();

}  // namespace comsrv
