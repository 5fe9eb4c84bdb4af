// Window painting shared by the dialog layer and the display backends.
#pragma once
#include <memory>
#include <vector>

#include "gdi_internal.h"

namespace vorn::ui::gdi {

// Geometry of a window in its parent's client coordinates (a top-level window: on the screen).
void setGeometry(win::HWND h, const win::RECT& r);
bool getGeometry(win::HWND h, win::RECT& r);
void forget(win::HWND h);
// A control's look changed: it is drawn again at the next flush.
void controlChanged(win::HWND h);
// Windows other than dialogs and controls waiting for WM_PAINT.
void invalidateWindow(win::HWND h);
// Appends the calling thread's visible windows of that kind waiting for WM_PAINT.
void pendingWindows(std::vector<win::HWND>& out);
void validate(win::HWND h);  // no WM_PAINT waits for h any more
// Draws the changed controls of the calling thread's dialogs.
void flushThread();
// After a dialog's WM_PAINT: its controls on top, its other child windows invalidated.
void paintDialogControls(win::HWND dlg);
// The backing image of a top-level window and its change count.
std::shared_ptr<Surface> surfaceOf(win::HWND top, uint64_t* version);

}  // namespace vorn::ui::gdi
