// Windows outside dialogs: the standard control classes by CreateWindowEx ("BUTTON", "STATIC",
// "EDIT", "LISTBOX", "COMBOBOX"; superclassable through GetClassInfo), owner drawing, the
// pointer (capture, cursor position and confinement, leave tracking, the window under a point),
// screen coordinates and scroll bars. A window created with a size is placed at once (GetDC,
// WM_PAINT and GetClientRect work for it); the screen is 1024 x 768 unless a test sets it.
#pragma once
#include "win/controls.h"
#include "win/gdi.h"

namespace win {

// Button styles (the low four bits choose the kind).
constexpr DWORD BS_PUSHBUTTON = 0x0;
constexpr DWORD BS_DEFPUSHBUTTON = 0x1;
constexpr DWORD BS_CHECKBOX = 0x2;
constexpr DWORD BS_AUTOCHECKBOX = 0x3;
constexpr DWORD BS_RADIOBUTTON = 0x4;
constexpr DWORD BS_GROUPBOX = 0x7;
constexpr DWORD BS_AUTORADIOBUTTON = 0x9;
constexpr DWORD BS_OWNERDRAW = 0xB;
constexpr DWORD BS_TYPEMASK = 0xF;
// Static styles.
constexpr DWORD SS_LEFT = 0x0;
constexpr DWORD SS_CENTER = 0x1;
constexpr DWORD SS_RIGHT = 0x2;
constexpr DWORD SS_WHITEFRAME = 0x9;
constexpr DWORD SS_BITMAP = 0xE;
constexpr DWORD SS_TYPEMASK = 0x1F;
constexpr DWORD CBS_DROPDOWN = 0x2, CBS_DROPDOWNLIST = 0x3;

// Edit styles and messages: a typed character past the limit is refused.
constexpr DWORD ES_AUTOHSCROLL = 0x0080;
constexpr DWORD WS_EX_CLIENTEDGE = 0x00000200;
constexpr UINT EM_LIMITTEXT = 0x00C5;  // wParam the most characters, 0 none

constexpr UINT BM_GETSTATE = 0x00F2;
constexpr UINT BM_SETSTATE = 0x00F3;  // wParam TRUE: pushed
constexpr UINT BST_PUSHED = 0x0004;

// Messages.
constexpr UINT WM_MOUSEACTIVATE = 0x0021;
constexpr UINT WM_SETFONT = 0x0030;  // wparam the font (null: the dialog font), LOWORD(lparam) redraw
constexpr UINT WM_GETFONT = 0x0031;
constexpr UINT WM_DRAWITEM = 0x002B;
constexpr UINT WM_MEASUREITEM = 0x002C;
constexpr UINT WM_DELETEITEM = 0x002D;
constexpr UINT WM_VKEYTOITEM = 0x002E;
constexpr UINT WM_CHARTOITEM = 0x002F;
constexpr UINT WM_COMPAREITEM = 0x0039;
constexpr UINT WM_NOTIFY = 0x004E;
constexpr UINT WM_NCPAINT = 0x0085;
constexpr UINT WM_CTLCOLORMSGBOX = 0x0132;
constexpr UINT WM_CTLCOLOREDIT = 0x0133;
constexpr UINT WM_CTLCOLORLISTBOX = 0x0134;
constexpr UINT WM_CTLCOLORBTN = 0x0135;
constexpr UINT WM_CTLCOLORDLG = 0x0136;
constexpr UINT WM_CTLCOLORSCROLLBAR = 0x0137;
constexpr UINT WM_CTLCOLORSTATIC = 0x0138;
constexpr UINT WM_PARENTNOTIFY = 0x0210;
constexpr UINT WM_SIZING = 0x0214;
constexpr UINT WM_CAPTURECHANGED = 0x0215;
constexpr UINT WM_MOVING = 0x0216;
constexpr UINT WM_MOUSELEAVE = 0x02A3;

// The slider class "msctls_trackbar32": a press or drag on it moves the thumb (WM_HSCROLL to the
// parent: SB_THUMBTRACK with the position while dragging, SB_THUMBPOSITION then SB_ENDSCROLL at
// the release; lParam the slider), as do the arrow keys (SB_LINEUP / SB_LINEDOWN).
constexpr UINT TBM_GETPOS = WM_USER;
constexpr UINT TBM_GETRANGEMIN = WM_USER + 1;
constexpr UINT TBM_GETRANGEMAX = WM_USER + 2;
constexpr UINT TBM_SETPOS = WM_USER + 5;     // wParam redraw, lParam position
constexpr UINT TBM_SETRANGE = WM_USER + 6;   // lParam MAKELONG(min, max)
constexpr DWORD TBS_NOTICKS = 0x0010;
constexpr DWORD TBS_BOTH = 0x0008;

// Owner drawing (lParam of WM_DRAWITEM).
constexpr UINT ODT_BUTTON = 4;
constexpr UINT ODA_DRAWENTIRE = 0x1;
constexpr UINT ODS_SELECTED = 0x0001;
constexpr UINT ODS_DISABLED = 0x0004;
constexpr UINT ODS_FOCUS = 0x0010;
struct DRAWITEMSTRUCT {
  UINT CtlType;
  UINT CtlID;
  UINT itemID;
  UINT itemAction;
  UINT itemState;
  HWND hwndItem;
  HDC hDC;
  RECT rcItem;
  uintptr_t itemData;
};

// Capture: the window that gets the pointer's messages wherever the pointer is.
HWND SetCapture(HWND hwnd);  // previous capture; the old one gets WM_CAPTURECHANGED
BOOL ReleaseCapture();
HWND GetCapture();

// The pointer on the screen; ClipCursor confines it (null frees it), GetClipCursor gives the
// confinement or the whole screen.
BOOL GetCursorPos(POINT* pt);
BOOL SetCursorPos(int x, int y);
BOOL ClipCursor(const RECT* rect);
BOOL GetClipCursor(RECT* rect);
BOOL ClientToScreen(HWND hwnd, POINT* pt);
BOOL ScreenToClient(HWND hwnd, POINT* pt);
// The deepest visible window under a screen point (newest on top), null for none.
HWND WindowFromPoint(POINT pt);

// Mouse-leave tracking: WM_MOUSELEAVE is posted once the pointer leaves the window.
constexpr DWORD TME_LEAVE = 0x00000002;
constexpr DWORD TME_CANCEL = 0x80000000;
struct TRACKMOUSEEVENT {
  DWORD cbSize;
  DWORD dwFlags;
  HWND hwndTrack;
  DWORD dwHoverTime;
};
BOOL TrackMouseEvent(TRACKMOUSEEVENT* tme);

// Scroll bars of a window: a bar shows once its range is not empty (or by ShowScrollBar) and
// takes kScrollBarSize pixels off the client area.
constexpr int SB_HORZ = 0;
constexpr int SB_VERT = 1;
constexpr int SB_BOTH = 3;
constexpr WORD SB_LINEUP = 0;
constexpr WORD SB_LINELEFT = 0;
constexpr WORD SB_LINEDOWN = 1;
constexpr WORD SB_LINERIGHT = 1;
constexpr WORD SB_PAGEUP = 2;
constexpr WORD SB_PAGELEFT = 2;
constexpr WORD SB_PAGEDOWN = 3;
constexpr WORD SB_PAGERIGHT = 3;
constexpr WORD SB_THUMBPOSITION = 4;
constexpr WORD SB_THUMBTRACK = 5;
constexpr WORD SB_TOP = 6;
constexpr WORD SB_LEFT = 6;
constexpr WORD SB_BOTTOM = 7;
constexpr WORD SB_RIGHT = 7;
constexpr WORD SB_ENDSCROLL = 8;
constexpr UINT SIF_RANGE = 0x1;
constexpr UINT SIF_PAGE = 0x2;
constexpr UINT SIF_POS = 0x4;
constexpr UINT SIF_TRACKPOS = 0x10;
constexpr UINT SIF_ALL = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_TRACKPOS;
struct SCROLLINFO {
  UINT cbSize;
  UINT fMask;
  int nMin;
  int nMax;
  UINT nPage;
  int nPos;
  int nTrackPos;
};
int SetScrollInfo(HWND hwnd, int bar, const SCROLLINFO* si, BOOL redraw);  // the new position
BOOL GetScrollInfo(HWND hwnd, int bar, SCROLLINFO* si);
BOOL SetScrollRange(HWND hwnd, int bar, int min, int max, BOOL redraw);
int SetScrollPos(HWND hwnd, int bar, int pos, BOOL redraw);  // the previous position
int GetScrollPos(HWND hwnd, int bar);
BOOL ShowScrollBar(HWND hwnd, int bar, BOOL show);
// Moves the window's children by (dx, dy) and invalidates it.
BOOL ScrollWindow(HWND hwnd, int dx, int dy, const RECT* scroll, const RECT* clip);

constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;
constexpr int SM_CXVSCROLL = 2;
constexpr int SM_CYHSCROLL = 3;
constexpr int SM_CYSMCAPTION = 51;
constexpr int SM_CXSMSIZE = 52;
constexpr int SM_CYSMSIZE = 53;
int GetSystemMetrics(int index);

// The window's region: outside it the window neither draws nor takes the pointer (the window
// owns the region after the call; null removes it). GetWindowRgn copies it into `rgn`.
int SetWindowRgn(HWND hwnd, HRGN rgn, BOOL redraw);
int GetWindowRgn(HWND hwnd, HRGN rgn);

// Z-order and placement. The z-order handles only HWND_TOP and HWND_TOPMOST (the window goes
// over its siblings for WindowFromPoint).
inline HWND const HWND_TOP = nullptr;
inline HWND const HWND_TOPMOST = reinterpret_cast<HWND>(-1);
constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_NOZORDER = 0x0004;
constexpr UINT SWP_NOACTIVATE = 0x0010;
constexpr UINT SWP_SHOWWINDOW = 0x0040;
constexpr UINT SWP_HIDEWINDOW = 0x0080;
BOOL SetWindowPos(HWND hwnd, HWND after, int x, int y, int cx, int cy, UINT flags);

// The desktop: a stand-in handle whose rectangle is the screen.
HWND GetDesktopWindow();
constexpr UINT SPI_GETWORKAREA = 0x0030;
BOOL SystemParametersInfo(UINT action, UINT param, void* out, UINT winIni);

// The taskbar: the top-level window of class "Shell_TrayWnd" (FindWindow).
struct APPBARDATA {
  DWORD cbSize;
  HWND hWnd;
  UINT uCallbackMessage;
  UINT uEdge;
  RECT rc;
  LPARAM lParam;
};
constexpr DWORD ABM_GETSTATE = 0x4, ABM_GETTASKBARPOS = 0x5;
constexpr UINT ABS_AUTOHIDE = 0x1, ABS_ALWAYSONTOP = 0x2;
constexpr UINT ABE_LEFT = 0, ABE_TOP = 1, ABE_RIGHT = 2, ABE_BOTTOM = 3;
// ABM_GETSTATE: 0 without a taskbar, else ABS_ALWAYSONTOP and ABS_AUTOHIDE while it auto-hides;
// ABM_GETTASKBARPOS: TRUE with its screen rectangle and the screen edge it lies along (a bar
// wider than tall: the top or bottom edge, whichever is nearer; else the left or right).
UINT_PTR SHAppBarMessage(DWORD message, APPBARDATA* data);

// The whole window's context (the same origin as GetDC here: windows outside dialogs draw their
// frames themselves).
HDC GetWindowDC(HWND hwnd);

// A caption's close box.
constexpr UINT DFC_CAPTION = 1;
constexpr UINT DFCS_CAPTIONCLOSE = 0x0000;
BOOL DrawFrameControl(HDC hdc, RECT* rect, UINT type, UINT state);

// The move and size loops: DefWindowProc runs them for WM_NCLBUTTONDOWN on the caption
// (HTCAPTION) or an edge (HTLEFT .. HTBOTTOMRIGHT) and for WM_SYSCOMMAND SC_MOVE / SC_SIZE + WMSZ_
// edge (lParam the pointer on the screen, 0: where it is). While the left button stays down
// every pointer move proposes the new rectangle on the screen through WM_MOVING or WM_SIZING
// (wParam the edge), which may change it, and places the window there; the release ends the
// loop, Escape puts the window back. An idle loop lets the display backend act (the driver).
constexpr UINT WM_NCLBUTTONDOWN = 0x00A1;
constexpr WPARAM HTCAPTION = 2;
constexpr WPARAM HTLEFT = 10;
constexpr WPARAM HTBOTTOMRIGHT = 17;
constexpr WPARAM SC_SIZE = 0xF000;
constexpr WPARAM SC_MOVE = 0xF010;
constexpr WPARAM WMSZ_LEFT = 1;
constexpr WPARAM WMSZ_RIGHT = 2;
constexpr WPARAM WMSZ_TOP = 3;
constexpr WPARAM WMSZ_BOTTOM = 6;
constexpr WPARAM WMSZ_BOTTOMRIGHT = 8;
constexpr LRESULT MA_ACTIVATE = 1;

}  // namespace win

namespace vorn::ui {

constexpr int kScrollBarSize = 17;
// The work area that SystemParametersInfo(SPI_GETWORKAREA) reports (tests set it; default the
// whole screen).
void SetWorkArea(const win::RECT& area);
// Whether a scroll bar of the window shows (tests).
bool ScrollBarShown(win::HWND hwnd, int bar);
// Whether the taskbar auto-hides (tests set it; default no).
void SetTaskbarAutoHide(bool autoHide);

}  // namespace vorn::ui
