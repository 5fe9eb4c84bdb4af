// Identities of the control test servers: comsrv_ctl (on the control base) and its interface.
#pragma once
#include "win/oleauto.h"

namespace comsrv {

inline constexpr win::CLSID CLSID_Ctl = {0x6A1C0E20, 0x53B7, 0x4E0A, {0x9C, 0x41, 0x1B, 0x2D, 0x60, 0x00, 0x00, 0x20}};
// The same control registered without verbs.
inline constexpr win::CLSID CLSID_CtlNoVerbs = {0x6A1C0E20, 0x53B7, 0x4E0A, {0x9C, 0x41, 0x1B, 0x2D, 0x60, 0x00, 0x00, 0x21}};
inline constexpr win::IID IID_ICtl = {0x6A1C0E20, 0x53B7, 0x4E0A, {0x9C, 0x41, 0x1B, 0x2D, 0x60, 0x00, 0x01, 0x20}};
inline constexpr char kCtlProgId[] = "Comsrv.Ctl.1";
inline constexpr char16_t kCtlLicenseKey[] = u"comsrv-control-5C21";
inline constexpr unsigned kCtlMiscStatus = 131473;
// The accelerator the controls consume: Home (a WM_KEYDOWN), a key the X11 display delivers.
inline constexpr win::WPARAM kCtlAcceleratorKey = 0x24;
// The pattern: four vertical stripes of the bounds, left to right (COLORREF).
inline constexpr win::COLORREF kCtlStripes[4] = {0x0000FF, 0x00FF00, 0xFF0000, 0xFFFFFF};

// The control's own interface: its log (what it was given, in order), taken and emptied.
struct ICtl : win::IDispatch {
  virtual win::HRESULT STDMETHODCALLTYPE TakeLog(win::BSTR* log) = 0;
};

}  // namespace comsrv

namespace comsrv {

// comsrv_rawctl: a control written without the control base (the host window's peer), licensed
// with kCtlLicenseKey. CLSID_RawCtl's MiscStatus asks for the site first (131473); CLSID_RawCtlLate's
// does not (0).
inline constexpr win::CLSID CLSID_RawCtl = {0x6A1C0E20, 0x53B7, 0x4E0A, {0x9C, 0x41, 0x1B, 0x2D, 0x60, 0x00, 0x00, 0x30}};
inline constexpr win::CLSID CLSID_RawCtlLate = {0x6A1C0E20, 0x53B7, 0x4E0A, {0x9C, 0x41, 0x1B, 0x2D, 0x60, 0x00, 0x00, 0x31}};
inline constexpr char kRawCtlProgId[] = "Comsrv.RawCtl.1";
inline constexpr char kRawCtlLateProgId[] = "Comsrv.RawCtlLate.1";
// comsrv_rawctl's call log ("comsrv_rawctl_log_take"), taken and emptied.
using RawLogTakeFn = char* (*)();

}  // namespace comsrv
