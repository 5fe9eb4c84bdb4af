// The control host window: the window class "AtlAxWinLic71", which creates the control its
// window name gives (a ProgID or a class id string) or the one asked for through
// IAxWinHostWindowLic (with a licence key), is its control's client and in-place site, gives
// ambient properties (IAxWinAmbientDispatch, and by DISPID through the site's IDispatch) and
// turns WM_FORWARDMSG into the control's TranslateAccelerator. Needs the dialog and drawing layers.
#pragma once
#include "win/ole.h"

namespace vorn::ole {

inline constexpr char kHostWindowClass[] = "AtlAxWinLic71";

// Registers the class (once per process; again after nothing): true when it is registered.
bool registerHostWindowClass();
// The control hosted in a host window (IUnknown, with a reference), S_FALSE and null without
// one; E_INVALIDARG for a window that is no host window.
win::HRESULT hostedControl(win::HWND host, win::IUnknown** control);
// The host object of a host window (its site, IAxWinHostWindowLic and ambient properties).
win::HRESULT hostObject(win::HWND host, win::IUnknown** object);

}  // namespace vorn::ole
