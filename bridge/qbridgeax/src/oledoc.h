// COleDoc: the container of one OLE document in a foreign window, living on the host thread.
#pragma once
#include "qbridgeax.h"
#include "qbridgeax/sta.h"
#include "win/gdi.h"
#include "win/ole.h"
#include "win/storage.h"

#include <string>

namespace qbridgeax {

// The container's own message: raises OnActivate (lParam > 0: the right button).
inline constexpr win::UINT kOleDocActivateMessage = win::WM_USER + 1;

// Makes a COleDoc placed in `parent` at `rect` (right and bottom are corners). On the host
// thread; the object comes back as IOleDoc with one reference.
win::HRESULT CreateOleDoc(win::HWND parent, const win::RECT& rect, IOleDoc** out);

// Help text of a Custom_Errors_IOleDoc member from the library's type information, or the
// "See ... enum" text when no member has that value.
std::u16string OleDocErrorText(win::HRESULT hr);

}  // namespace qbridgeax
