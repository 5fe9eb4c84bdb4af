// Controls of a dialog and their properties. Each control is a window (child of its dialog,
// with its id); standard controls notify with WM_COMMAND, outside controls ("ax" in the
// template) raise events by dispatch id through WM_AXEVENT. Colours are COLORREF 0x00BBGGRR.
#pragma once
#include <string>
#include <vector>

#include "win/dialog.h"

namespace win {

enum class ControlKind {
  Label,         // "label"
  Button,        // "button": push button with caption or bitmap
  OptionButton,  // "option"
  CheckBox,      // "checkbox"
  TextBox,       // "textbox"
  NumberInput,   // "number": numeric input field
  TextInput,     // "textinput": text input field
  SpinButton,    // "spin"
  Grid,          // "grid"
  Panel,         // "panel"
  ProgressBar,   // "progress"
  Picture,       // "picture"
  GroupBox,      // "groupbox"
  ListBox,       // "listbox"
  ComboBox,      // "combobox"
  Slider,        // "msctls_trackbar32" by CreateWindowEx
};

// Dispatch ids of the outside controls' events.
constexpr int DISPID_CLICK = -600;
constexpr int DISPID_DBLCLICK = -601;
constexpr int DISPID_KEYDOWN = -602;
constexpr int DISPID_MOUSEDOWN = -605;
constexpr int DISPID_MOUSEMOVE = -606;
constexpr int DISPID_MOUSEUP = -607;
constexpr int DISPID_CHANGE = -610;

// One event of an outside control (lParam of WM_AXEVENT). Mouse events carry
// {button, shift, x, y}; other events the arguments their raiser gives.
struct AxEvent {
  int controlId;
  int dispid;
  std::vector<double> args;
};

// Messages of standard controls (SendDlgItemMessage / SendMessage to the control).
constexpr UINT BM_GETCHECK = 0x00F0;
constexpr UINT BM_SETCHECK = 0x00F1;
constexpr UINT BM_CLICK = 0x00F5;
constexpr UINT BM_SETIMAGE = 0x00F7;  // lParam = HBITMAP
constexpr UINT STM_SETIMAGE = 0x0172;  // lParam = HBITMAP
constexpr UINT PBM_SETRANGE = WM_USER + 1;  // lParam = MAKELPARAM(min, max)
constexpr UINT PBM_SETPOS = WM_USER + 2;
constexpr UINT PBM_DELTAPOS = WM_USER + 3;
constexpr UINT PBM_SETSTEP = WM_USER + 4;
constexpr UINT PBM_STEPIT = WM_USER + 5;
constexpr UINT PBM_SETRANGE32 = WM_USER + 6;  // wParam = min, lParam = max
constexpr UINT PBM_GETPOS = WM_USER + 8;
constexpr UINT LB_ADDSTRING = 0x0180;
constexpr UINT LB_INSERTSTRING = 0x0181;
constexpr UINT LB_DELETESTRING = 0x0182;
constexpr UINT LB_RESETCONTENT = 0x0184;
constexpr UINT LB_SETCURSEL = 0x0186;
constexpr UINT LB_GETCURSEL = 0x0188;
constexpr UINT LB_GETTEXT = 0x0189;
constexpr UINT LB_GETTEXTLEN = 0x018A;
constexpr UINT LB_GETTOPINDEX = 0x018E;
constexpr UINT LB_SETTOPINDEX = 0x0197;
constexpr UINT LB_GETCOUNT = 0x018B;
constexpr UINT LB_SETTABSTOPS = 0x0192;
constexpr UINT LB_GETITEMDATA = 0x0199;
constexpr UINT LB_SETITEMDATA = 0x019A;
constexpr UINT CB_ADDSTRING = 0x0143;
constexpr UINT CB_DELETESTRING = 0x0144;
constexpr UINT CB_GETCOUNT = 0x0146;
constexpr UINT CB_GETCURSEL = 0x0147;
constexpr UINT CB_GETLBTEXT = 0x0148;
constexpr UINT CB_INSERTSTRING = 0x014A;
constexpr UINT CB_RESETCONTENT = 0x014B;
constexpr UINT CB_SETCURSEL = 0x014E;
constexpr UINT CB_GETITEMDATA = 0x0150;
// Combo boxes with a drop-down list (CBS_DROPDOWN, CBS_DROPDOWNLIST made by CreateWindowEx): a
// press opens the list (CBN_DROPDOWN); a click on an item picks it (CBN_SELCHANGE when it
// changed, CBN_SELENDOK, CBN_CLOSEUP); a click elsewhere, F4 or Escape closes it (CBN_SELENDCANCEL,
// CBN_CLOSEUP).
constexpr UINT CB_SHOWDROPDOWN = 0x014F;    // wparam TRUE opens, FALSE closes
constexpr UINT CB_GETDROPPEDSTATE = 0x0157;
constexpr WORD CBN_DROPDOWN = 7, CBN_CLOSEUP = 8, CBN_SELENDOK = 9, CBN_SELENDCANCEL = 10;
constexpr UINT CB_SETITEMDATA = 0x0151;
constexpr LRESULT LB_ERR = -1;
constexpr LRESULT CB_ERR = -1;

// Colour from red, green, blue.
inline constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b) {
  return COLORREF(r) | (COLORREF(g) << 8) | (COLORREF(b) << 16);
}

// Property access to one control by its window (or by dialog and id). Every setter tells the
// display backend; reading back gives what was set. Calls on a window that is no control
// are ignored and read as empty / 0.
class CAxControl {
 public:
  CAxControl() = default;
  explicit CAxControl(HWND ctl) : hwnd_(ctl) {}
  CAxControl(HWND dlg, int id) : hwnd_(GetDlgItem(dlg, id)) {}
  HWND hwnd() const { return hwnd_; }
  bool valid() const;

  // Caption / text.
  void SetCaption(const std::string& text);
  void SetCaptionRes(unsigned stringId);  // remembers the id
  std::string GetCaption() const;
  void SetText(const std::string& text) { SetCaption(text); }
  std::string GetText() const { return GetCaption(); }
  // Colours.
  void SetBackColor(COLORREF c);
  COLORREF GetBackColor() const;
  void SetForeColor(COLORREF c);
  COLORREF GetForeColor() const;
  // State.
  void SetEnabled(bool on);
  bool GetEnabled() const;
  void SetVisible(bool on);
  bool GetVisible() const;
  void SetFocus();
  void SetDefault(bool on);  // default push button of its dialog
  bool GetDefault() const;
  // Picture from a bitmap of the resource handle (0 clears it).
  void SetPicture(unsigned bitmapId);
  void SetPicture(HBITMAP bmp);
  std::string GetPicture() const;  // bitmap name ("139"), "" for none
  // Value: option button and check box 0/1 (check box also 2), spin and progress position,
  // number input value.
  void SetValue(double v);
  double GetValue() const;
  void SetRange(double min, double max);
  double GetMin() const;
  double GetMax() const;
  // Rectangle in the dialog's coordinates.
  void Move(int x, int y, int width, int height);
  RECT GetRect() const;

 protected:
  HWND hwnd_ = nullptr;
};

// A grid with fixed rows and columns; widths and heights in twips; cells with text and colours;
// caption rows across several columns.
class CAxGrid : public CAxControl {
 public:
  using CAxControl::CAxControl;
  void SetRows(int rows);
  int GetRows() const;
  void SetCols(int cols);
  int GetCols() const;
  void SetFixedRows(int n);
  int GetFixedRows() const;
  void SetFixedCols(int n);
  int GetFixedCols() const;
  void SetColWidth(int col, int twips);
  int GetColWidth(int col) const;
  void SetRowHeight(int row, int twips);
  int GetRowHeight(int row) const;
  void SetTextMatrix(int row, int col, const std::string& text);
  std::string GetTextMatrix(int row, int col) const;
  void SetCellBackColor(int row, int col, COLORREF c);
  COLORREF GetCellBackColor(int row, int col) const;
  void SetCellForeColor(int row, int col, COLORREF c);
  COLORREF GetCellForeColor(int row, int col) const;
  // One caption across columns col0..col1 of a row (the text goes into col0's cell).
  void MergeRow(int row, int col0, int col1, const std::string& text);
  // The merged span that starts at (row, col): its last column, or -1 for none.
  int GetMergeEnd(int row, int col) const;
  void Clear();  // all cell texts empty
};

}  // namespace win

namespace vorn::ui {

// Colour a control or dialog starts with.
constexpr win::COLORREF kDefaultBack = 0x00F0F0F0;
constexpr win::COLORREF kDefaultFore = 0x00000000;
constexpr win::COLORREF kWindowBack = 0x00FFFFFF;  // text boxes, grids' cells
constexpr int kDefaultColWidth = 960;             // twips
constexpr int kDefaultRowHeight = 240;            // twips

// Raises an event of an outside control to its dialog (the driver and controls use it).
void RaiseAxEvent(win::HWND ctl, int dispid, const std::vector<double>& args = {});

win::ControlKind ControlKindOf(win::HWND ctl);
bool IsAxControl(win::HWND ctl);
// The string id last shown by a control or dialog caption (0 after a literal text).
unsigned LastStringId(win::HWND hwnd);

}  // namespace vorn::ui
