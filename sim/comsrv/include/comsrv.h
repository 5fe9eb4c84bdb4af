// The test COM servers' identities, their custom interfaces and the probe log they keep; the
// library's (IAutoDual, IProbe, the classes, the events, Sample) are vornidl's from comsrv_lib.idl.
#pragma once
#include "comsrv_lib.h"
#include "win/oleauto.h"

namespace comsrv {

// comsrv_lic: "Comsrv.Lic.1" / "Comsrv.Lic", licensed and aggregatable.
inline constexpr win::CLSID CLSID_Lic = {0x6A1C0E20, 0x53B7, 0x4E0A, {0x9C, 0x41, 0x1B, 0x2D, 0x60, 0x00, 0x00, 0x02}};
// comsrv_bad: registered by hand only (its own registration fails).
inline constexpr win::CLSID CLSID_Bad = {0x6A1C0E20, 0x53B7, 0x4E0A, {0x9C, 0x41, 0x1B, 0x2D, 0x60, 0x00, 0x00, 0x03}};
inline constexpr win::CATID CATID_Comsrv = {0x6A1C0E20, 0x53B7, 0x4E0A, {0x9C, 0x41, 0x1B, 0x2D, 0x60, 0x00, 0x00, 0x20}};
inline constexpr win::IID IID_ICounter = {0x6A1C0E20, 0x53B7, 0x4E0A, {0x9C, 0x41, 0x1B, 0x2D, 0x60, 0x00, 0x00, 0x32}};

// The licence key of comsrv_lic; the machine holds the licence when COMSRV_LICENSED=1.
inline constexpr char16_t kLicenseKey[] = u"comsrv-licence-7F3A";

// comsrv_lic's interface: a counter.
struct ICounter : win::IUnknown {
  virtual win::HRESULT STDMETHODCALLTYPE Add(win::LONG n) = 0;
  virtual win::HRESULT STDMETHODCALLTYPE Get(win::LONG* n) = 0;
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
  kMakeSample = 10,  // MakeSample(name) -> VT_RECORD Sample
  kSampleText = 11,  // SampleText(Sample by value) -> BSTR of its fields
  kTwiceSample = 12, // TwiceSample(Sample by reference): Twice on its fields, in place
};

// The probe log of comsrv_auto (exported C function "comsrv_log_take"): lines
// "<method>|<thread>|<hex bytes>\n" since the last take, in a malloc'd string the caller frees.
using LogTakeFn = char* (*)();

}  // namespace comsrv
