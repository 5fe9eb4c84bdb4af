// Internals shared by the dialog layer's sources.
#pragma once
#include <functional>
#include <string>

#include "rc_model.h"
#include "win/resources.h"

namespace vorn::ui::detail {

bool findString(win::HINSTANCE h, unsigned id, std::string& out);
bool findDialog(win::HINSTANCE h, const std::string& key, rc::DialogTemplate& out);
win::HBITMAP findBitmap(win::HINSTANCE h, const std::string& key, bool icon);

}  // namespace vorn::ui::detail

#include <map>
#include <memory>
#include <vector>

#include "vorn/ui/backend.h"
#include "win/controls.h"
#include "win/gdi.h"

namespace vorn::ui::detail {

struct GridCell {
  std::string text;
  win::COLORREF back = kWindowBack;
  win::COLORREF fore = kDefaultFore;
};

struct GridData {
  int rows = 2, cols = 2, fixedRows = 1, fixedCols = 1;
  std::vector<int> colWidth, rowHeight;
  std::vector<std::vector<GridCell>> cells;
  std::map<std::pair<int, int>, int> merges;  // (row, col0) -> col1
  void resize();
  GridCell* cell(int r, int c) {
    return r >= 0 && c >= 0 && r < rows && c < cols ? &cells[size_t(r)][size_t(c)] : nullptr;
  }
};

struct Control {
  win::HWND hwnd = nullptr;
  win::HWND dlg = nullptr;
  int id = 0;
  win::ControlKind kind = win::ControlKind::Label;
  bool ax = false;
  win::RECT rect{};
  std::string text;
  unsigned stringId = 0;
  win::COLORREF back = kDefaultBack;
  win::COLORREF fore = kDefaultFore;
  int check = 0;
  bool isDefault = false;
  std::string picture;
  double min = 0, max = 100, value = 0;
  GridData grid;
  std::vector<std::string> items;
  std::vector<win::LRESULT> itemData;
  int sel = -1;
  int topIndex = 0;            // first list item shown
  std::vector<int> tabStops;   // list box tab stops in dialog units (LB_SETTABSTOPS); empty: every 32
  bool tabStop = false;
  bool group = false;
  // Made by CreateWindowEx outside a template: dlg is the parent window, which may be no dialog.
  bool standalone = false;
  bool ownerDraw = false;  // BS_OWNERDRAW: WM_DRAWITEM to the parent paints it
  bool pushed = false;     // BM_SETSTATE
  size_t limit = 0;        // EM_LIMITTEXT, 0 for none
  win::HFONT font = nullptr;  // WM_SETFONT; null: the dialog font
  int dropHeight = 0;          // a combo box with a drop-down list: its height open (0: none)
  win::HWND dropList = nullptr;  // the open list
  int dropHot = -1;            // the list's row under the pointer
};

struct Dialog {
  win::HWND hwnd = nullptr;
  win::HWND owner = nullptr;
  win::HINSTANCE instance = nullptr;
  std::string key;
  int templateId = 0;
  win::DLGPROC proc = nullptr;
  win::LPARAM param = 0;
  bool modal = false;
  bool ended = false;
  win::INT_PTR result = 0;
  std::vector<std::unique_ptr<Control>> controls;
  int defId = 0;
  std::vector<rc::MenuItem> menu;
  std::string caption;
  unsigned captionStringId = 0;
  win::RECT rect{};
  win::COLORREF back = kDefaultBack;
  bool invalid = true;
  int paints = 0;
  win::HWND lastFocus = nullptr;
  std::function<win::BOOL(win::MSG*)> preTranslate;  // set by CDialog
};

Control* controlOf(win::HWND hwnd);
std::shared_ptr<Dialog> dialogOf(win::HWND hwnd);
// Dialogs of the calling thread, oldest first.
std::vector<std::shared_ptr<Dialog>> threadDialogs();
// The dialog on top: the newest visible one that has not ended.
win::HWND topDialog();
void notifyChanged(win::HWND hwnd);
// Private messages of the driver to a control: a value change to notify (posted after the
// driver set the value), and an event of an outside control with stored arguments.
constexpr win::UINT kMsgDriverChange = 0x07F0;
constexpr win::UINT kMsgDriverFire = 0x07F1;  // wParam = dispid, lParam = ticket of the arguments
void postAxEvent(win::HWND ctl, int dispid, const std::vector<double>& args);

// A dialog from a template in memory (the layer's own boxes and file dialogs); shown unless
// WM_INITDIALOG ended it. runModal disables the owner, runs the dialog's loop and destroys it;
// its result is EndDialog's, -1 when a quit ended the loop.
std::shared_ptr<Dialog> createDialogFrom(const rc::DialogTemplate& t, win::HINSTANCE inst, win::HWND owner,
                                         win::DLGPROC proc, win::LPARAM param, bool modal);
win::INT_PTR runModal(std::shared_ptr<Dialog> d, win::HWND owner);
win::HWND topLevelOf(win::HWND h);

// The message box and the open/save dialogs as windows of the layer (for a real display).
int RunMessageBoxDialog(const MessageBoxRequest& req);
bool IsMessageBoxDialog(win::HWND hwnd);
bool RunFileDialog(const FileDialogRequest& req, std::string& path);
// The screen the display shows (ownerless layer dialogs open centred on it).
void setScreenSize(int width, int height);

// Sliders: the channel runs kSliderMargin pixels in from each end.
constexpr int kSliderMargin = 8;

// List boxes: rows of kListRowHeight pixels below a 1-pixel border.
constexpr int kListRowHeight = 16;
int listRows(const Control& c);
// A button's text without its mnemonic marks ("&&" is an ampersand) and the mnemonic's index in
// it (-1 for none).
std::string stripMnemonic(const std::string& text, int* index);

// Windows outside dialogs (user.cpp): a window's origin on the screen, the room its scroll bars
// take off the client area, drawing them, its pointer state forgotten, the pointer now over
// `under` (posts a tracked window's WM_MOUSELEAVE).
bool screenOrigin(win::HWND h, win::POINT& o);
void scrollInset(win::HWND h, int& right, int& bottom);
void drawScrollBars(win::HWND h);
void forgetWindowState(win::HWND h);
void pointerAt(win::HWND under);
bool framedWindow(win::HWND h);  // a child window outside dialogs with a frame style
// Foreign windows (x11_foreign.cpp): whether h stands for another X client's window (a child
// of it is a top-level window of ours for painting), the region of a window changed, and the
// image or place of `top` (a top-level window for painting) changed: when it lies under a
// foreign window and the calling thread is not the display's, that thread's loop is woken.
__attribute__((visibility("hidden"))) bool isForeign(win::HWND h);
__attribute__((visibility("hidden"))) void regionChanged(win::HWND h, win::HRGN rgn);
__attribute__((visibility("hidden"))) void foreignChildChanged(win::HWND top);

// Combo boxes with a drop-down list (combo.cpp): the closed height of one created or moved with
// `requested` as its open height; its messages while it has a list (true: handled).
constexpr int kComboHeight = 22;
bool takesDropDown(win::HWND h, win::DWORD style);
bool comboDropMessage(Control& c, win::UINT msg, win::WPARAM w, win::LPARAM l, win::LRESULT* result);

// Checks an option button and clears the others of its group.
void selectOption(Control& c);
// Sends WM_COMMAND (standard control) or raises the event (outside control).
void notifyParent(Control& c, win::WORD code);

}  // namespace vorn::ui::detail
