// Dialogs from templates, their controls as child windows, the modal loop, focus and painting.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "paint_internal.h"
#include "ui_internal.h"
#include "vorn/ui/driver.h"
#include "win/controls.h"
#include "win/dialog.h"
#include "win/user.h"

namespace vorn::ui::detail {

namespace {

// The dialog class has the standard dialog class's name; template controls take the standard
// class names of their kinds.
constexpr const char* kDialogClass = "#32770";
// The class for template controls whose kind has no standard class. It is registered with
// ControlWndProc directly, so a window of this class made outside a template leaves
// tStandaloneClass unset and gets no Control.
constexpr const char* kControlClass = "VornControl";
// Entry i is registered with kKindProcs[i], which reports kKindClasses[i] back as the class name,
// so both arrays must keep the same length and order. classOfKind and standaloneKind compare
// against the same spellings.
const char* const kKindClasses[] = {"STATIC", "BUTTON", "EDIT", "LISTBOX", "COMBOBOX", "msctls_trackbar32"};

// Several kinds share one class (a check box and a group box are both "BUTTON"), so the class does
// not tell the kind back. For a template control the exact kind travels in its Control.
const char* classOfKind(win::ControlKind k) {
  using K = win::ControlKind;
  switch (k) {
    case K::Label: case K::Picture: return "STATIC";
    case K::Button: case K::OptionButton: case K::CheckBox: case K::GroupBox: return "BUTTON";
    case K::TextBox: case K::NumberInput: case K::TextInput: return "EDIT";
    case K::ListBox: return "LISTBOX";
    case K::ComboBox: return "COMBOBOX";
    default: return kControlClass;
  }
}

// Holds a reference to a dialog from WM_NCCREATE to WM_NCDESTROY. Code that may destroy the window
// while using the Dialog must hold its own shared_ptr, as dialogOf returns.
thread_local std::unordered_map<win::HWND, std::shared_ptr<Dialog>> tDialogMap;
// The same dialogs in order of creation, oldest first: topDialog walks it backwards, pendingPaints
// forwards.
thread_local std::vector<std::shared_ptr<Dialog>> tDialogOrder;
// Does not own the controls: those of a template belong to Dialog::controls, the others to
// tStandalone. An entry goes at WM_NCDESTROY, before its Control can be freed there.
thread_local std::unordered_map<win::HWND, Control*> tControls;
// Read it through GetFocus, which drops a handle that is no longer a window.
thread_local win::HWND tFocus = nullptr;
// Arguments of events posted by postAxEvent and not yet handled. A message carries only two
// integers, so it takes a number from tFireSeq and the arguments wait here under it.
thread_local std::map<uint32_t, std::vector<double>> tFired;
thread_local uint32_t tFireSeq = 0;
thread_local win::UINT tMouseKeys = 0;  // MK_SHIFT | MK_CONTROL of the last mouse message
// The dialog and the template control being created (their creation parameters are taken only
// while these point at them).
thread_local const void* tCreatingDialog = nullptr;
thread_local const void* tCreatingControl = nullptr;


// Maps the kind names used in dialog templates. createDialogFrom searches it linearly, and a name
// not found leaves the Control's default kind in place. Slider has no entry, so it comes only from
// CreateWindowEx.
struct KindName {
  const char* name;
  win::ControlKind kind;
};
const KindName kKinds[] = {
    {"label", win::ControlKind::Label},       {"button", win::ControlKind::Button},
    {"option", win::ControlKind::OptionButton}, {"checkbox", win::ControlKind::CheckBox},
    {"textbox", win::ControlKind::TextBox},   {"number", win::ControlKind::NumberInput},
    {"textinput", win::ControlKind::TextInput}, {"spin", win::ControlKind::SpinButton},
    {"grid", win::ControlKind::Grid},         {"panel", win::ControlKind::Panel},
    {"progress", win::ControlKind::ProgressBar}, {"picture", win::ControlKind::Picture},
    {"groupbox", win::ControlKind::GroupBox}, {"listbox", win::ControlKind::ListBox},
    {"combobox", win::ControlKind::ComboBox},
};

// Decides two things: whether a template control is a tab stop by default, and whether a mouse
// press moves the focus to it. Slider is not listed because its own press handling sets the focus.
bool takesTab(win::ControlKind k) {
  using K = win::ControlKind;
  switch (k) {
    case K::Button: case K::OptionButton: case K::CheckBox: case K::TextBox: case K::NumberInput:
    case K::TextInput: case K::SpinButton: case K::Grid: case K::ListBox: case K::ComboBox:
      return true;
    default:
      return false;
  }
}

bool isEdit(win::ControlKind k) {
  return k == win::ControlKind::TextBox || k == win::ControlKind::NumberInput || k == win::ControlKind::TextInput;
}

win::LRESULT DialogWndProc(win::HWND, win::UINT, win::WPARAM, win::LPARAM);
win::LRESULT ControlWndProc(win::HWND, win::UINT, win::WPARAM, win::LPARAM);

// The class a standalone control was created with (set by the class procedures on WM_NCCREATE;
// a superclass reaches them through CallWindowProc).
thread_local const char* tStandaloneClass = nullptr;
// A window procedure is not told which class it serves, so each class gets its own instance of
// this one. It leaves the class name in tStandaloneClass just before ControlWndProc handles the
// same WM_NCCREATE, which reads and clears it.
template <int N>
win::LRESULT KindProc(win::HWND h, win::UINT m, win::WPARAM w, win::LPARAM l) {
  if (m == win::WM_NCCREATE) tStandaloneClass = kKindClasses[N];
  return ControlWndProc(h, m, w, l);
}
const win::WNDPROC kKindProcs[] = {KindProc<0>, KindProc<1>, KindProc<2>, KindProc<3>, KindProc<4>, KindProc<5>};

// A control made by CreateWindowEx outside a template: its kind from the class and style.
win::ControlKind standaloneKind(const char* cls, win::DWORD style) {
  using K = win::ControlKind;
  // The low bits of the style choose among the variants of one class. For "BUTTON", a style whose
  // low four bits are 0x3 gives CheckBox and 0x9 gives OptionButton; 0xB falls to the default,
  // Button, and ControlWndProc marks it owner-drawn separately. An unknown class becomes a Label.
  std::string c = cls ? cls : "";
  if (c == "BUTTON") {
    switch (style & 0xF) {
      case 0x2: case 0x3: case 0x5: case 0x6: return K::CheckBox;
      case 0x4: case 0x9: return K::OptionButton;
      case 0x7: return K::GroupBox;
      default: return K::Button;
    }
  }
  if (c == "STATIC") return (style & 0x1F) == 0xE ? K::Picture : K::Label;
  if (c == "EDIT") return K::TextInput;
  if (c == "LISTBOX") return K::ListBox;
  if (c == "COMBOBOX") return K::ComboBox;
  if (c == "msctls_trackbar32") return K::Slider;
  return K::Label;
}

// Owns the controls made outside templates. Erasing an entry frees the Control, so WM_NCDESTROY
// does that last.
thread_local std::unordered_map<win::HWND, std::unique_ptr<Control>> tStandalone;

// Runs during static initialization and again for each dialog created; the once_flag makes the
// repeated calls harmless.
void registerClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    win::WNDCLASS wc{};
    wc.lpfnWndProc = DialogWndProc;
    // The extra window bytes hold the dialog slots used here: DWLP_DLGPROC, written by
    // createDialogFrom, and DWLP_MSGRESULT, read by DialogWndProc.
    wc.cbWndExtra = win::DLGWINDOWEXTRA;
    wc.lpszClassName = kDialogClass;
    win::RegisterClass(&wc);
    win::WNDCLASS cc{};
    cc.lpfnWndProc = ControlWndProc;
    cc.lpszClassName = kControlClass;
    win::RegisterClass(&cc);
    // Reuses cc, changing only name, procedure and style. A global class is found whatever
    // instance the creating module passes.
    for (size_t i = 0; i < std::size(kKindClasses); ++i) {
      cc.lpszClassName = kKindClasses[i];
      cc.lpfnWndProc = kKindProcs[i];
      cc.style = win::CS_GLOBALCLASS;
      win::RegisterClass(&cc);
    }
  });
}

// A name below 0x10000 is an integer id passed in a pointer, so this must be checked before
// building a string, which would read memory at that address. For example, the pointer value 101
// gives the key of number 101.
std::string keyOf(const char* name) {
  auto v = reinterpret_cast<uintptr_t>(name);
  if (v < 0x10000) return rc::resKey(uint32_t(v));
  return rc::resKey(std::string(name));
}

// True only if the whole string is a number. v is written in either case: "12x" returns false with
// v = 12, and "" returns false with v = 0. Callers that ignore the result therefore take the
// leading number or 0.
bool parseNum(const std::string& s, double& v) {
  char* e = nullptr;
  v = std::strtod(s.c_str(), &e);
  return e && e != s.c_str() && *e == '\0';
}

// Applies the free-form properties of a template control. An unknown key, or a numeric one whose
// value does not parse, is skipped and leaves the field as it was.
void applyProps(Control& c, const rc::ControlTemplate& t) {
  for (auto& [k, v] : t.props) {
    double d = 0;
    bool num = parseNum(v, d);
    // parseNum only checks that the text is numeric; the colour itself is read again with base 0,
    // so a 0x prefix means hexadecimal and a leading 0 octal.
    if (k == "back" && num) c.back = win::COLORREF(std::strtoul(v.c_str(), nullptr, 0));
    else if (k == "fore" && num) c.fore = win::COLORREF(std::strtoul(v.c_str(), nullptr, 0));
    else if (k == "min" && num) c.min = d;
    else if (k == "max" && num) c.max = d;
    else if ((k == "value" || k == "pos") && num) c.value = d;
    else if (k == "rows" && num) c.grid.rows = int(d);
    else if (k == "cols" && num) c.grid.cols = int(d);
    else if (k == "fixedrows" && num) c.grid.fixedRows = int(d);
    else if (k == "fixedcols" && num) c.grid.fixedCols = int(d);
    else if (k == "items") {
      // Splits at '|' and keeps empty parts: "a||b" gives "a", "" and "b", and an empty value
      // gives one empty item. For "a|b", s goes 0, 2, 4 and stops past the size of 3. itemData
      // gets one entry per item, because listMessage indexes both with the same number.
      size_t s = 0;
      while (s <= v.size()) {
        size_t e = v.find('|', s);
        if (e == std::string::npos) e = v.size();
        c.items.push_back(v.substr(s, e - s));
        c.itemData.push_back(0);
        s = e + 1;
      }
    }
  }
  // Done after the loop, because rows, cols and the fixed counts may come in any order and the
  // fixed counts are clamped to the final sizes.
  if (c.kind == win::ControlKind::Grid) c.grid.resize();
  // Comes after the properties, so these kinds have the window background whatever "back" says.
  if (isEdit(c.kind) || c.kind == win::ControlKind::ListBox || c.kind == win::ControlKind::ComboBox)
    c.back = kWindowBack;
}

}  // namespace

// Brings sizes, cells and merges back in line with rows and cols; call it after changing either.
// The counts are made non-negative first, since std::clamp needs its lower bound not above its
// upper one. Cells that remain keep their contents.
void GridData::resize() {
  rows = std::max(rows, 0);
  cols = std::max(cols, 0);
  fixedRows = std::clamp(fixedRows, 0, rows);
  fixedCols = std::clamp(fixedCols, 0, cols);
  colWidth.resize(size_t(cols), kDefaultColWidth);
  rowHeight.resize(size_t(rows), kDefaultRowHeight);
  cells.resize(size_t(rows));
  for (int r = 0; r < rows; ++r) {
    auto& row = cells[size_t(r)];
    row.resize(size_t(cols));
    for (int c = 0; c < cols; ++c) {
      // Only an untouched fixed cell, still with the window background and no text, takes the
      // header colour, so a cell that was coloured or filled keeps its look when the grid is
      // resized.
      if (r < fixedRows || c < fixedCols) {
        if (row[size_t(c)].back == kWindowBack && row[size_t(c)].text.empty()) row[size_t(c)].back = kDefaultBack;
      }
    }
  }
  // A merge maps its first cell (row, column) to its last column. Shrinking to 4 columns turns a
  // merge from column 2 to 6 into 2 to 3 and drops one that starts at column 5.
  for (auto it = merges.begin(); it != merges.end();) {
    if (it->first.first >= rows || it->first.second >= cols) it = merges.erase(it);
    else {
      it->second = std::min(it->second, cols - 1);
      ++it;
    }
  }
}

// Null for a dialog, for a plain window and for a control of another thread, since the map is per
// thread.
Control* controlOf(win::HWND hwnd) {
  auto it = tControls.find(hwnd);
  return it == tControls.end() ? nullptr : it->second;
}

std::shared_ptr<Dialog> dialogOf(win::HWND hwnd) {
  auto it = tDialogMap.find(hwnd);
  return it == tDialogMap.end() ? nullptr : it->second;
}

// Returns a copy, so a caller can walk it while dialogs open or close, and the dialogs in it stay
// alive meanwhile.
std::vector<std::shared_ptr<Dialog>> threadDialogs() { return tDialogOrder; }

// The newest dialog that is still running and visible, or null.
win::HWND topDialog() {
  for (auto it = tDialogOrder.rbegin(); it != tDialogOrder.rend(); ++it) {
    auto& d = *it;
    if (!d->ended && d->hwnd && win::IsWindowVisible(d->hwnd)) return d->hwnd;
  }
  return nullptr;
}

// The one way to report that a window must be drawn again. Controls also go through the drawing
// layer's own list; the backend hears of dialogs too.
void notifyChanged(win::HWND hwnd) {
  if (controlOf(hwnd)) gdi::controlChanged(hwnd);
  CurrentBackend().changed(hwnd);
}

// The event is posted, so the handler runs from the message loop and not inside this call. If
// posting fails, the stored arguments are removed at once, because no message will come to collect
// them.
void postAxEvent(win::HWND ctl, int dispid, const std::vector<double>& args) {
  uint32_t t = ++tFireSeq;
  tFired[t] = args;
  if (!win::PostMessage(ctl, kMsgDriverFire, win::WPARAM(static_cast<intptr_t>(dispid)), win::LPARAM(t)))
    tFired.erase(t);
}

// Tells the owner of a user's action: an event for an ax control, WM_COMMAND with id and code for
// the others. The handler may change or destroy the control, so callers here do it after their own
// updates. A control without a parent tells nobody.
void notifyParent(Control& c, win::WORD code) {
  if (!c.dlg) return;
  if (c.ax) {
    int dispid = code == win::BN_CLICKED ? win::DISPID_CLICK : win::DISPID_CHANGE;
    RaiseAxEvent(c.hwnd, dispid, {});
    return;
  }
  // A control made by CreateWindowEx tells its parent of the moment (it may have moved).
  win::HWND to = c.standalone ? win::GetParent(c.hwnd) : c.dlg;
  win::SendMessage(to, win::WM_COMMAND, win::MAKEWPARAM(win::WORD(c.id), code), reinterpret_cast<win::LPARAM>(c.hwnd));
}

namespace {

// Option buttons form groups: consecutive option buttons in template order, a "group" flag
// starting a new one.
std::vector<Control*> optionGroup(Control& c) {
  // Returns the whole group including c, or an empty list if c is not found among its siblings or
  // its dialog is gone.
  std::vector<Control*> out;
  if (c.standalone) {
    // Option buttons made by CreateWindowEx: the siblings from the last WS_GROUP one on.
    auto kids = vorn::windowChildren(win::GetParent(c.hwnd));
    auto grouped = [](win::HWND h) { return (win::GetWindowLong(h, win::GWL_STYLE) & win::WS_GROUP) != 0; };
    size_t i = 0;
    while (i < kids.size() && kids[i] != c.hwnd) ++i;
    if (i == kids.size()) return out;
    while (i > 0 && !grouped(kids[i])) --i;
    // The test k > i keeps the WS_GROUP of the starting sibling from ending the group at once.
    // Windows of other kinds in between are skipped here, while in a template they end the group.
    for (size_t k = i; k < kids.size(); ++k) {
      if (k > i && grouped(kids[k])) break;
      Control* o = controlOf(kids[k]);
      if (o && o->kind == win::ControlKind::OptionButton) out.push_back(o);
    }
    return out;
  }
  auto d = dialogOf(c.dlg);
  if (!d) return out;
  auto& v = d->controls;
  size_t i = 0;
  while (i < v.size() && v[i].get() != &c) ++i;
  if (i == v.size()) return out;
  // Walks back to the start of the group, then forward to its end. With A (group), B, C, D
  // (group), all option buttons, a call for C goes back to A and collects A, B and C, stopping at
  // D.
  size_t b = i;
  while (b > 0 && !v[b]->group && v[b - 1]->kind == win::ControlKind::OptionButton) --b;
  for (size_t k = b; k < v.size(); ++k) {
    if (v[k]->kind != win::ControlKind::OptionButton || (k > b && v[k]->group)) break;
    out.push_back(v[k].get());
  }
  return out;
}

}  // namespace

// The 2 is the border, one pixel at the top and one at the bottom. At least 1 is returned, so
// paging moves even in a very low list box.
int listRows(const Control& c) { return std::max(1, int((c.rect.bottom - c.rect.top - 2) / kListRowHeight)); }

// Removes the '&' marks and reports the position of the first marked character in the returned
// text. "Save &As" gives "Save As" and 5; "A && B" gives "A & B" and -1, as a doubled mark is a
// literal '&'. A single '&' at the very end is kept.
std::string stripMnemonic(const std::string& text, int* index) {
  std::string out;
  int at = -1;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&' && i + 1 < text.size()) {
      ++i;
      if (text[i] != '&' && at < 0) at = int(out.size());
    }
    out += text[i];
  }
  if (index) *index = at;
  return out;
}

// Checks c and clears the others of its group, redrawing only those that change. It does not tell
// the parent; the caller does.
void selectOption(Control& c) {
  for (Control* o : optionGroup(c)) {
    int want = o == &c ? 1 : 0;
    if (o->check != want) {
      o->check = want;
      o->value = want;
      notifyChanged(o->hwnd);
    }
  }
}

namespace {

// Runs the kind's own reaction to a click; false when the click has no effect.
void clickAction(Control& c) {
  using K = win::ControlKind;
  // value is kept equal to check here as in the other places that set it. The parent is not told;
  // the callers do that afterwards, so that it reads the new state.
  if (c.kind == K::CheckBox) {
    c.check = c.check ? 0 : 1;
    c.value = c.check;
    notifyChanged(c.hwnd);
  } else if (c.kind == K::OptionButton) {
    selectOption(c);
  }
}

// Scrolls a list box so that item i is shown.
void showItem(Control& c, int i) {
  // Moves the view by the least needed. With 4 rows shown from item 5 (5 to 8), asking for item 10
  // sets topIndex to 10 - 4 + 1 = 7. The caller must report the change for drawing.
  if (c.kind != win::ControlKind::ListBox || i < 0) return;
  int rows = listRows(c);
  if (i < c.topIndex) c.topIndex = i;
  else if (i >= c.topIndex + rows) c.topIndex = i - rows + 1;
}

// Moves the view only, not the selection. With 10 items and 4 rows topIndex stays within 0 to 6,
// so the last page is full.
void scrollList(Control& c, int by) {
  int last = std::max(0, int(c.items.size()) - listRows(c));
  int t = std::clamp(c.topIndex + by, 0, last);
  if (t != c.topIndex) {
    c.topIndex = t;
    notifyChanged(c.hwnd);
  }
}

// A person chose item i of a list or combo box.
void pickItem(Control& c, int i) {
  // An index out of range or the item already selected does nothing, so the parent is not told
  // about a choice that changed nothing.
  if (i < 0 || i >= int(c.items.size()) || i == c.sel) return;
  c.sel = i;
  if (c.kind == win::ControlKind::ComboBox) c.text = c.items[size_t(i)];
  showItem(c, i);
  notifyChanged(c.hwnd);
  // Comes last: the parent's handler may read the new selection, refill the list or destroy the
  // control, and c is not used afterwards.
  notifyParent(c, c.kind == win::ControlKind::ComboBox ? win::CBN_SELCHANGE : win::LBN_SELCHANGE);
}

// Serves list boxes and combo boxes together, since the paired messages differ only in their
// numbers. These are changes made by the program: they redraw, but do not tell the parent, which
// only pickItem does. items and itemData must grow and shrink at the same index.
win::LRESULT listMessage(Control& c, win::UINT msg, win::WPARAM w, win::LPARAM l) {
  using namespace win;
  const bool combo = c.kind == ControlKind::ComboBox;
  auto count = LRESULT(c.items.size());
  // The index arrives in an unsigned WPARAM. Casting it to a signed type lets -1 be seen as such:
  // it clears the selection in LB_SETCURSEL and appends in LB_INSERTSTRING.
  auto idx = LRESULT(static_cast<intptr_t>(w));
  auto changed = [&] { notifyChanged(c.hwnd); };
  switch (msg) {
    case LB_ADDSTRING: case CB_ADDSTRING:
      c.items.emplace_back(l ? reinterpret_cast<const char*>(l) : "");
      c.itemData.push_back(0);
      changed();
      // count was taken before the item was added, so it is the new item's index: with 3 items
      // present, the answer is 3.
      return count;
    case LB_INSERTSTRING: case CB_INSERTSTRING: {
      LRESULT at = idx < 0 || idx > count ? count : idx;
      c.items.insert(c.items.begin() + at, l ? reinterpret_cast<const char*>(l) : "");
      c.itemData.insert(c.itemData.begin() + at, 0);
      changed();
      return at;
    }
    case LB_DELETESTRING: case CB_DELETESTRING:
      if (idx < 0 || idx >= count) return LB_ERR;
      c.items.erase(c.items.begin() + idx);
      c.itemData.erase(c.itemData.begin() + idx);
      if (c.sel >= int(c.items.size())) c.sel = -1;
      c.topIndex = std::clamp(c.topIndex, 0, std::max(0, int(c.items.size()) - 1));
      changed();
      return LRESULT(c.items.size());
    case LB_RESETCONTENT: case CB_RESETCONTENT:
      c.items.clear();
      c.itemData.clear();
      c.sel = -1;
      c.topIndex = 0;
      changed();
      return 0;
    case LB_SETCURSEL: case CB_SETCURSEL:
      // Clearing the selection with -1 takes this path as well, so it too returns LB_ERR although
      // it has done its work.
      if (idx < 0 || idx >= count) {
        c.sel = -1;
        changed();
        return LB_ERR;
      }
      c.sel = int(idx);
      if (combo) c.text = c.items[size_t(idx)];
      else showItem(c, c.sel);
      changed();
      return idx;
    case LB_GETCURSEL: case CB_GETCURSEL:
      return c.sel;
    case LB_GETCOUNT: case CB_GETCOUNT:
      return count;
    case LB_GETTEXT: case CB_GETLBTEXT:
      if (idx < 0 || idx >= count) return LB_ERR;
      // The caller's buffer must hold the text and its terminator; LB_GETTEXTLEN gives the length
      // without the terminator.
      if (l) std::strcpy(reinterpret_cast<char*>(l), c.items[size_t(idx)].c_str());
      return LRESULT(c.items[size_t(idx)].size());
    case LB_GETTEXTLEN:
      if (idx < 0 || idx >= count) return LB_ERR;
      return LRESULT(c.items[size_t(idx)].size());
    case LB_GETITEMDATA: case CB_GETITEMDATA:
      if (idx < 0 || idx >= count) return LB_ERR;
      return c.itemData[size_t(idx)];
    case LB_SETITEMDATA: case CB_SETITEMDATA:
      if (idx < 0 || idx >= count) return LB_ERR;
      c.itemData[size_t(idx)] = l;
      return 0;
    case LB_SETTABSTOPS: {
      // No stops: every 32 dialog units; one: every n; more: those, ascending.
      c.tabStops.clear();
      const int* stops = reinterpret_cast<const int*>(l);
      size_t n = size_t(w);
      if (n > 0 && !stops) return FALSE;
      for (size_t i = 0; i < n && i < 256; ++i) {
        // Stops must be positive and strictly ascending: 32, 64 is accepted, 32, 32 is not. A
        // refused list also discards the previous stops, leaving the default spacing.
        if (stops[i] <= 0 || (!c.tabStops.empty() && stops[i] <= c.tabStops.back())) {
          c.tabStops.clear();
          return FALSE;
        }
        c.tabStops.push_back(stops[i]);
      }
      changed();
      return TRUE;
    }
    case LB_GETTOPINDEX:
      return c.topIndex;
    case LB_SETTOPINDEX:
      // The max with 1 lets index 0 be set on an empty list.
      if (idx < 0 || idx >= std::max<LRESULT>(count, 1)) return LB_ERR;
      c.topIndex = int(idx);
      changed();
      return 0;
    default:
      return 0;
  }
}

// Handles a message in stages: creation, an open combo list, destruction, then the slider, the
// standalone buttons and finally the common part. A stage that breaks out of its switch passes the
// message on to the next one, so the order of the stages matters.
win::LRESULT ControlWndProc(win::HWND h, win::UINT msg, win::WPARAM w, win::LPARAM l) {
  using namespace win;
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCT*>(l);
    auto* c = static_cast<Control*>(cs->lpCreateParams);
    // The creation parameter is compared with the pointer set by createDialogFrom before it is
    // used, because another caller of CreateWindowEx may pass anything there.
    if (c && c == tCreatingControl) {
      c->hwnd = h;
      tControls[h] = c;
    } else if (tStandaloneClass) {
      auto own = std::make_unique<Control>();
      own->hwnd = h;
      // For a standalone control this is simply its parent at creation, which need not be a
      // dialog; dialogOf(c->dlg) may then be null.
      own->dlg = cs->hwndParent;
      // For a child window the menu argument carries the control id; for other windows it is a
      // real menu, so the id is 0.
      own->id = (cs->style & WS_CHILD) ? int(reinterpret_cast<intptr_t>(cs->hMenu)) : 0;
      own->kind = standaloneKind(tStandaloneClass, DWORD(cs->style));
      own->ownerDraw = std::string(tStandaloneClass) == "BUTTON" && (cs->style & 0xF) == 0xB;
      own->rect = RECT{cs->x, cs->y, cs->x + cs->cx, cs->y + cs->cy};
      own->text = cs->lpszName ? cs->lpszName : "";
      if (own->kind == ControlKind::ComboBox && takesDropDown(h, DWORD(cs->style))) {
        own->dropHeight = cs->cy;  // the size given is the box's with its list open
        own->rect.bottom = own->rect.top + std::min(cs->cy, kComboHeight);
      }
      own->tabStop = (cs->style & WS_TABSTOP) != 0;
      own->group = (cs->style & WS_GROUP) != 0;
      if (own->kind == ControlKind::ListBox || own->kind == ControlKind::ComboBox || own->kind == ControlKind::TextInput)
        own->back = kWindowBack;
      if (own->kind == ControlKind::Slider) own->max = 100;
      own->standalone = true;
      // Registered before the move, which empties own. The Control itself stays at the same
      // address, so the raw pointer remains good.
      tControls[h] = own.get();
      tStandalone[h] = std::move(own);
      gdi::setGeometry(h, tControls[h]->rect);
      gdi::controlChanged(h);  // drawn at the next flush, also when its parent painted before
    }
    // Cleared on either path, so that a later window whose procedure does not set it is not taken
    // for a standalone control.
    tStandaloneClass = nullptr;
    return DefWindowProc(h, msg, w, l);
  }
  Control* c = controlOf(h);
  if (!c) return DefWindowProc(h, msg, w, l);
  // dropHeight is non-zero only for a combo box that has a drop-down list. Its list handling sees
  // the message first and may answer it entirely.
  if (c->dropHeight) {
    LRESULT r = 0;
    if (comboDropMessage(*c, msg, w, l, &r)) return r;
  }
  // The mouse messages in this range carry the Shift and Ctrl state in wParam. It is kept because
  // GetKeyState answers from it.
  if (msg >= WM_MOUSEMOVE && msg <= WM_RBUTTONUP) tMouseKeys = UINT(w) & (MK_SHIFT | MK_CONTROL);
  // The control leaves the maps and the focus first, so nothing finds it while the window goes.
  // hwnd becomes null because a template control's Control lives on in its dialog and tabOrder
  // tests it. The tStandalone entry goes last, since that frees c.
  if (msg == WM_NCDESTROY) {
    tControls.erase(h);
    gdi::forget(h);
    forgetWindowState(h);
    if (tFocus == h) tFocus = nullptr;
    c->hwnd = nullptr;
    LRESULT r = DefWindowProc(h, msg, w, l);
    tStandalone.erase(h);
    return r;
  }
  if (c->kind == ControlKind::Slider) {
    // The slider: the thumb follows the pointer along the channel while the button is down.
    auto posAt = [c](LPARAM lp) {
      // Signed, because with the mouse captured the pointer may be left of the window; 0xFFFB is
      // then -5 and clamps to the start of the channel.
      int x = int16_t(LOWORD(uintptr_t(lp)));
      // The channel is the width less a margin on both sides, and at least 1 so the division is
      // defined. With a range of 0 to 100, a pointer a quarter of the way along gives 25.
      int w = std::max(1, int(c->rect.right - c->rect.left) - 2 * kSliderMargin);
      double v = c->min + (c->max - c->min) * std::clamp(x - kSliderMargin, 0, w) / double(w);
      return std::lround(v);
    };
    auto notify = [h, c](WORD code) {
      // The message has only 16 bits for the position; a parent that needs the full value asks
      // with TBM_GETPOS.
      SendMessage(GetParent(h), WM_HSCROLL, MAKEWPARAM(code, WORD(std::lround(c->value))), reinterpret_cast<LPARAM>(h));
    };
    switch (msg) {
      case WM_LBUTTONDOWN:
        if (!IsWindowEnabled(h)) return 0;
        SetFocus(h);
        SetCapture(h);
        c->value = double(posAt(l));
        notifyChanged(h);
        notify(SB_THUMBTRACK);
        return 0;
      case WM_MOUSEMOVE:
        // Holding the capture is what marks a drag, so moves without a press on this slider change
        // nothing.
        if (GetCapture() == h) {
          c->value = double(posAt(l));
          notifyChanged(h);
          notify(SB_THUMBTRACK);
        }
        return 0;
      case WM_LBUTTONUP:
        if (GetCapture() != h) return 0;
        ReleaseCapture();
        c->value = double(posAt(l));
        notifyChanged(h);
        // The parent first gets the final position and then the end of the scroll, after the
        // capture is released and the value stored.
        notify(SB_THUMBPOSITION);
        notify(SB_ENDSCROLL);
        return 0;
      case WM_KEYDOWN:
        if (w == 0x25 || w == 0x27) {  // Left, Right
          c->value = std::clamp(c->value + (w == 0x25 ? -1 : 1), c->min, c->max);
          notifyChanged(h);
          notify(w == 0x25 ? SB_LINEUP : SB_LINEDOWN);
          notify(SB_ENDSCROLL);
        }
        return 0;
      case TBM_GETPOS:
        return LRESULT(std::lround(c->value));
      case TBM_GETRANGEMIN:
        return LRESULT(c->min);
      case TBM_GETRANGEMAX:
        return LRESULT(c->max);
      case TBM_SETPOS:
        // The position is signed, so it goes through int to keep a negative value. wParam is not
        // used; the slider is redrawn in any case.
        c->value = std::clamp(double(int(l)), c->min, c->max);
        notifyChanged(h);
        return 0;
      case TBM_SETRANGE:
        // Minimum and maximum come as two signed 16-bit halves of lParam, so -50 to 50 is
        // possible. The value is then pulled into the new range.
        c->min = double(int16_t(LOWORD(uintptr_t(l))));
        c->max = double(int16_t(HIWORD(uintptr_t(l))));
        c->value = std::clamp(c->value, c->min, c->max);
        notifyChanged(h);
        return 0;
      default:
        break;
    }
  }
  if (c->standalone && c->kind != ControlKind::ComboBox && c->kind != ControlKind::ListBox &&
      c->kind != ControlKind::Slider) {
    // A push button, check box or option button made by CreateWindowEx: pushed while the
    // pointer, captured, stays on it; the click comes with the release on it.
    switch (msg) {
      case WM_LBUTTONDOWN:
        if (c->kind == ControlKind::Label || c->kind == ControlKind::Picture || c->kind == ControlKind::GroupBox)
          break;
        // A text field takes the focus and stops here: it has no pushed state and needs no
        // capture.
        if (takesTab(c->kind)) SetFocus(h);
        if (c->kind == ControlKind::TextInput) return 0;
        SetCapture(h);
        SendMessage(h, BM_SETSTATE, TRUE, 0);
        return 0;
      case WM_LBUTTONDBLCLK:
        // An owner-drawn button reports the second click of a double click as BN_DOUBLECLICKED;
        // other buttons take it as a press.
        if (c->ownerDraw) {
          if (IsWindowEnabled(h)) notifyParent(*c, BN_DOUBLECLICKED);
          return 0;
        }
        SendMessage(h, WM_LBUTTONDOWN, w, l);
        return 0;
      case WM_MOUSEMOVE:
        if (GetCapture() == h) {
          POINT p{int16_t(LOWORD(uintptr_t(l))), int16_t(HIWORD(uintptr_t(l)))};
          // Captured moves also arrive from outside the control, with coordinates below zero or
          // beyond its size. BM_SETSTATE is sent only when the pointer crosses the edge, which
          // saves redrawing on each move.
          bool inside = p.x >= 0 && p.y >= 0 && p.x < c->rect.right - c->rect.left && p.y < c->rect.bottom - c->rect.top;
          if (inside != c->pushed) SendMessage(h, BM_SETSTATE, inside, 0);
        }
        return 0;
      case WM_LBUTTONUP: {
        if (GetCapture() != h) return 0;
        // Read before ReleaseCapture, because losing the capture brings WM_CAPTURECHANGED, which
        // clears the pushed state.
        bool click = c->pushed;
        ReleaseCapture();
        SendMessage(h, BM_SETSTATE, FALSE, 0);
        // The control changes its own state first, so a parent handling BN_CLICKED reads the new
        // check mark. c is not used after that call.
        if (click && IsWindowEnabled(h)) {
          clickAction(*c);
          notifyParent(*c, BN_CLICKED);
        }
        return 0;
      }
      // Losing the capture or the focus in the middle of a press cancels it: pushed is cleared, so
      // a later release is no click.
      case WM_CAPTURECHANGED:
      case WM_KILLFOCUS:
        if (c->pushed) SendMessage(h, BM_SETSTATE, FALSE, 0);
        if (msg == WM_KILLFOCUS) notifyChanged(h);
        return 0;
      default:
        break;
    }
  }
  switch (msg) {
    // New text cuts the link to the string resource it came from. Code that sets text from a
    // resource must therefore store stringId after setting the text, as SetWindowTextRes does. A
    // number field's value follows its text.
    case WM_SETTEXT:
      c->text = l ? reinterpret_cast<const char*>(l) : "";
      c->stringId = 0;
      if (c->kind == ControlKind::NumberInput) parseNum(c->text, c->value);
      notifyChanged(h);
      return TRUE;
    case WM_GETTEXT: {
      if (w == 0 || !l) return 0;
      // w counts the terminator: for "Hello" and w = 4 it writes "Hel" and returns 3.
      size_t n = std::min(c->text.size(), size_t(w) - 1);
      std::memcpy(reinterpret_cast<char*>(l), c->text.data(), n);
      reinterpret_cast<char*>(l)[n] = '\0';
      return LRESULT(n);
    }
    case WM_GETTEXTLENGTH:
      return LRESULT(c->text.size());
    case WM_SETFONT:
      c->font = reinterpret_cast<HFONT>(w);
      // The low word of lParam says whether to redraw at once.
      if (LOWORD(uintptr_t(l))) notifyChanged(h);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(c->font);
    case WM_ENABLE:
    case WM_SHOWWINDOW:
      notifyChanged(h);
      return 0;
    case WM_LBUTTONDOWN:
      if (takesTab(c->kind)) SetFocus(h);
      // A press on a list box row chooses that item.
      if (c->kind == ControlKind::ListBox && IsWindowEnabled(h) && IsWindowEnabled(c->dlg)) {
        int y = int(int16_t(HIWORD(uintptr_t(l))));
        // The first pixel row is the border, hence the 1. With topIndex 2, a press in the second
        // row shown gives item 3; a press below the last item is ignored by pickItem.
        if (y >= 1) pickItem(*c, c->topIndex + (y - 1) / kListRowHeight);
      }
      return 0;
    case WM_MOUSEWHEEL:
      // A positive wheel movement, away from the user, shows the 3 rows above.
      if (c->kind == ControlKind::ListBox) scrollList(*c, int16_t(HIWORD(uintptr_t(w))) > 0 ? -3 : 3);
      return 0;
    case WM_LBUTTONUP:
      if (!IsWindowEnabled(h) || !IsWindowEnabled(c->dlg)) return 0;
      // A click on a combo box shows its next item (it has no drop-down list).
      if (c->kind == ControlKind::ComboBox && !c->ax && !c->items.empty()) {
        // With no selection, -1 + 1 gives item 0; with 3 items and the last selected, (2 + 1) % 3
        // returns to item 0. When the only item is already selected, pickItem does nothing.
        pickItem(*c, (c->sel + 1) % int(c->items.size()));
        return 0;
      }
      // For a template control the release alone makes the click; no earlier press is asked for.
      // The state changes before the parent is told.
      clickAction(*c);
      if (c->ax) RaiseAxEvent(h, DISPID_CLICK, {});
      else if (c->kind == ControlKind::Button || c->kind == ControlKind::CheckBox ||
               c->kind == ControlKind::OptionButton)
        notifyParent(*c, BN_CLICKED);
      return 0;
    case WM_LBUTTONDBLCLK:
      if (!IsWindowEnabled(h) || !IsWindowEnabled(c->dlg)) return 0;
      if (c->ax) RaiseAxEvent(h, DISPID_DBLCLICK, {});
      else if (c->kind == ControlKind::ListBox) notifyParent(*c, LBN_DBLCLK);
      return 0;
    case WM_MOUSEMOVE:
      if (c->ax)
        RaiseAxEvent(h, DISPID_MOUSEMOVE,
                     {0, 0, double(LOWORD(uintptr_t(l))), double(HIWORD(uintptr_t(l)))});
      return 0;
    case WM_KEYDOWN:
      if (w == VK_SPACE && (c->kind == ControlKind::Button || c->kind == ControlKind::CheckBox ||
                            c->kind == ControlKind::OptionButton)) {
        SendMessage(h, WM_LBUTTONUP, 0, 0);
      }
      // Arrows, Page Up/Down, Home and End move a list's selection; Up and Down a combo box's.
      if ((c->kind == ControlKind::ListBox || c->kind == ControlKind::ComboBox) && !c->items.empty() &&
          IsWindowEnabled(h) && IsWindowEnabled(c->dlg)) {
        // The new index is worked out freely and clamped at the end: with 10 items, 4 rows and
        // item 8 selected, Page Down gives 12 and then 9. With nothing selected, the arrows and
        // page keys choose item 0. A combo box shows one item, so its page is 1.
        int n = int(c->items.size()), page = c->kind == ControlKind::ListBox ? listRows(*c) : 1, i = c->sel;
        switch (w) {
          case 0x26: i = i < 0 ? 0 : i - 1; break;            // Up
          case 0x28: i = i < 0 ? 0 : i + 1; break;            // Down
          case 0x21: i = i < 0 ? 0 : i - page; break;         // Page Up
          case 0x22: i = i < 0 ? 0 : i + page; break;         // Page Down
          case 0x24: i = 0; break;                            // Home
          case 0x23: i = n - 1; break;                        // End
          default: return 0;
        }
        pickItem(*c, std::clamp(i, 0, n - 1));
      }
      return 0;
    case WM_CHAR:
      if (isEdit(c->kind) && IsWindowEnabled(h)) {
        // There is no caret: typing appends at the end and 8 (Backspace) removes the last
        // character. Other control characters change nothing and send no EN_CHANGE.
        if (w == 8) {
          if (!c->text.empty()) c->text.pop_back();
        } else if (w >= 32) {
          // A limit of 0 means none. It holds for typing only; WM_SETTEXT may set longer text.
          if (c->limit && c->text.size() >= c->limit) return 0;
          c->text += char(w);
        } else {
          return 0;
        }
        c->stringId = 0;
        if (c->kind == ControlKind::NumberInput) parseNum(c->text, c->value);
        notifyChanged(h);
        notifyParent(*c, EN_CHANGE);
      }
      return 0;
    // Reports a change as if a person had made it. Only an option button's group is updated here;
    // for other kinds the message just sends the notification that fits the kind.
    case kMsgDriverChange:
      if (!IsWindowEnabled(h) || !IsWindowEnabled(c->dlg)) return 0;
      if (c->kind == ControlKind::OptionButton) selectOption(*c);
      if (c->ax) RaiseAxEvent(h, DISPID_CHANGE, {});
      else if (isEdit(c->kind)) notifyParent(*c, EN_CHANGE);
      else if (c->kind == ControlKind::ListBox) notifyParent(*c, LBN_SELCHANGE);
      else if (c->kind == ControlKind::ComboBox) notifyParent(*c, CBN_SELCHANGE);
      else if (c->kind == ControlKind::OptionButton || c->kind == ControlKind::CheckBox) notifyParent(*c, BN_CLICKED);
      return 0;
    case kMsgDriverFire: {
      auto it = tFired.find(uint32_t(l));
      if (it == tFired.end()) return 0;
      // The arguments are moved out and the entry erased before the event is raised, because its
      // handler may post more events and so alter tFired. They are dropped as well when the
      // control or its dialog is disabled.
      std::vector<double> args = std::move(it->second);
      tFired.erase(it);
      if (IsWindowEnabled(h) && IsWindowEnabled(c->dlg)) RaiseAxEvent(h, int(static_cast<intptr_t>(w)), args);
      return 0;
    }
    case BM_GETCHECK:
      return c->check;
    case EM_LIMITTEXT:
      c->limit = size_t(w);
      return 0;
    case BM_GETSTATE:
      // Joins the check state, the pushed bit and the bit for having the focus into one answer.
      return c->check | (c->pushed ? BST_PUSHED : 0) | (GetFocus() == h ? 0x8 : 0);
    case BM_SETSTATE:
      if (c->pushed != (w != 0)) {
        c->pushed = w != 0;
        notifyChanged(h);
      }
      return 0;
    // Sets just this control: the rest of an option group stays as it is and the parent is not
    // told.
    case BM_SETCHECK:
      c->check = int(w);
      c->value = c->check;
      notifyChanged(h);
      return 0;
    // Sends press and release, because a standalone button clicks only if the press captured the
    // mouse and pushed it. The point 0, 0 lies inside the control.
    case BM_CLICK:
      SendMessage(h, WM_LBUTTONDOWN, 0, 0);
      SendMessage(h, WM_LBUTTONUP, 0, 0);
      return 0;
    case BM_SETIMAGE:
    case STM_SETIMAGE: {
      c->picture = BitmapName(reinterpret_cast<HBITMAP>(l));
      notifyChanged(h);
      return 0;
    }
    // The two limits are unsigned 16-bit halves of lParam; a range with negative or larger limits
    // needs PBM_SETRANGE32. The position is not adjusted here, only by the next message that sets
    // it.
    case PBM_SETRANGE:
      c->min = LOWORD(uintptr_t(l));
      c->max = HIWORD(uintptr_t(l));
      notifyChanged(h);
      return 0;
    case PBM_SETRANGE32:
      c->min = double(static_cast<int>(w));
      c->max = double(static_cast<int>(l));
      notifyChanged(h);
      return 0;
    case PBM_SETPOS: {
      LRESULT old = LRESULT(c->value);
      c->value = std::clamp(double(static_cast<int>(w)), c->min, c->max);
      notifyChanged(h);
      return old;
    }
    case PBM_DELTAPOS: {
      // The answer is the position before the change. From 95 with a maximum of 100, a step of 10
      // stops at 100 and returns 95.
      LRESULT old = LRESULT(c->value);
      c->value = std::clamp(c->value + double(static_cast<int>(w)), c->min, c->max);
      notifyChanged(h);
      return old;
    }
    case PBM_GETPOS:
      return LRESULT(c->value);
    default:
      break;
  }
  // Ids in these ranges that listMessage does not know are answered with 0 and do not reach
  // DefWindowProc.
  if ((msg >= LB_ADDSTRING && msg <= 0x01A0) || (msg >= CB_ADDSTRING && msg <= 0x0160))
    return listMessage(*c, msg, w, l);
  return DefWindowProc(h, msg, w, l);
}

win::LRESULT DialogWndProc(win::HWND h, win::UINT msg, win::WPARAM w, win::LPARAM l) {
  using namespace win;
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCT*>(l);
    auto* raw = static_cast<std::shared_ptr<Dialog>*>(cs->lpCreateParams);
    // The parameter points to a shared_ptr on createDialogFrom's stack, valid only during
    // CreateWindowEx. The address is compared before it is read, and the maps take copies that
    // share ownership.
    if (raw && raw == tCreatingDialog) {
      (*raw)->hwnd = h;
      tDialogMap[h] = *raw;
      tDialogOrder.push_back(*raw);
    }
    return DefWindowProc(h, msg, w, l);
  }
  // This reference keeps the Dialog alive for the rest of the call, also while WM_NCDESTROY
  // removes it from both containers or the dialog procedure destroys the window.
  auto d = dialogOf(h);
  if (!d) return DefWindowProc(h, msg, w, l);
  if (msg == WM_NCDESTROY) {
    tDialogMap.erase(h);
    tDialogOrder.erase(std::remove(tDialogOrder.begin(), tDialogOrder.end(), d), tDialogOrder.end());
    // A window destroyed without EndDialog counts as ended with -1. modalLoop watches this flag
    // and would otherwise go on running.
    if (!d->ended) {
      d->ended = true;
      d->result = -1;
    }
    d->hwnd = nullptr;
    CurrentBackend().dialogHidden(h);
    gdi::forget(h);
    return DefWindowProc(h, msg, w, l);
  }
  // The dialog procedure sees the message first. If it returns non-zero the message is done, and
  // the answer for the sender is what it stored in DWLP_MSGRESULT; with 0 the message goes on to
  // DefDlgProc.
  if (d->proc) {
    INT_PTR r = d->proc(h, msg, w, l);
    // WM_INITDIALOG's answer is the procedure's own: FALSE keeps the focus it set.
    if (msg == WM_INITDIALOG) return r;
    if (r) {
      return GetWindowLongPtr(h, DWLP_MSGRESULT);
    }
  }
  return DefDlgProc(h, msg, w, l);
}

}  // namespace

// The top-level window of h (a control's dialog, a child window's top), or null.
win::HWND topLevelOf(win::HWND h) {
  // Climbs until a window without WS_CHILD. The limit of 64 steps ends the walk even if the parent
  // chain were to loop.
  for (int guard = 0; h && guard < 64; ++guard) {
    if (!(win::DWORD(win::GetWindowLong(h, win::GWL_STYLE)) & win::WS_CHILD)) return h;
    h = win::GetParent(h);
  }
  return nullptr;
}

namespace {

// A dialog opens centred on its owner's window (kept on the screen's positive side); without an
// owner, where its template puts it.
win::RECT placeOnOwner(win::RECT r, win::HWND owner) {
  win::HWND top = topLevelOf(owner);
  win::RECT o{};
  if (!top || !win::GetWindowRect(top, &o)) return r;
  // An owner from x = 100 to 500 and a dialog 200 wide give 100 + (400 - 200) / 2 = 200. For an
  // owner from 50 to 150 and a width of 400 the result would be -100, which becomes 0. Only the
  // left and top edges are kept on the screen.
  int w = r.right - r.left, h = r.bottom - r.top;
  int x = std::max<int>(0, o.left + ((o.right - o.left) - w) / 2);
  int y = std::max<int>(0, o.top + ((o.bottom - o.top) - h) / 2);
  return win::RECT{x, y, x + w, y + h};
}

}  // namespace

// Builds the dialog window, then its controls, then sends WM_INITDIALOG, and shows the window
// last, so it appears filled in. Returns null if a window cannot be created or the handler
// destroys the dialog. A dialog ended inside WM_INITDIALOG is returned but not shown, and still
// carries its result.
std::shared_ptr<Dialog> createDialogFrom(const rc::DialogTemplate& t, win::HINSTANCE inst, win::HWND owner,
                                         win::DLGPROC proc, win::LPARAM param, bool modal) {
  using namespace win;
  registerClasses();
  auto d = std::make_shared<Dialog>();
  d->owner = owner;
  d->instance = inst;
  d->key = t.key;
  // A key of digits only is a numeric id, so "101" gives 101; a named template, and an empty key,
  // give 0.
  d->templateId = std::all_of(t.key.begin(), t.key.end(), ::isdigit) ? std::atoi(t.key.c_str()) : 0;
  d->proc = proc;
  d->param = param;
  d->modal = modal;
  d->menu = t.menu;
  d->caption = t.caption;
  // captionStringId records that the caption comes from the string table; WM_SETTEXT on the dialog
  // clears it again.
  if (t.captionStringId) {
    findString(inst, t.captionStringId, d->caption);
    d->captionStringId = t.captionStringId;
  }
  d->rect = placeOnOwner(RECT{t.x, t.y, t.x + t.w, t.y + t.h}, owner);
  // Both maps copy this pointer during WM_NCCREATE. tCreatingDialog points at it only for the one
  // CreateWindowEx call, so windows created later do not match.
  std::shared_ptr<Dialog> holder = d;
  tCreatingDialog = &holder;
  HWND h = CreateWindowEx(0, kDialogClass, d->caption.c_str(), WS_POPUP | WS_CAPTION | WS_SYSMENU, d->rect.left,
                          d->rect.top, t.w, t.h, owner, nullptr, inst, &holder);
  tCreatingDialog = nullptr;
  if (!h) return nullptr;
  gdi::setGeometry(h, d->rect);
  SetWindowLongPtr(h, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(proc));
  // Controls in template order (the tab order).
  bool prevOption = false;
  for (auto& ct : t.controls) {
    auto c = std::make_unique<Control>();
    c->dlg = h;
    c->id = ct.id;
    for (auto& k : kKinds)
      if (ct.kind == k.name) c->kind = k.kind;
    c->ax = ct.flags & rc::kFlagAx;
    c->rect = RECT{ct.x, ct.y, ct.x + ct.w, ct.y + ct.h};
    c->text = ct.text;
    if (ct.stringId) {
      findString(inst, ct.stringId, c->text);
      c->stringId = ct.stringId;
    }
    if (!ct.bitmap.empty()) c->picture = ct.bitmap;
    c->isDefault = ct.flags & rc::kFlagDefault;
    // If several controls carry the flag, the last one's id becomes the dialog's default.
    if (c->isDefault) d->defId = ct.id;
    c->check = (ct.flags & rc::kFlagChecked) ? 1 : 0;
    // Kinds that take the focus are tab stops unless the template says no; kFlagTab makes a
    // control of any kind one and wins over kFlagNoTab.
    c->tabStop = (takesTab(c->kind) && !(ct.flags & rc::kFlagNoTab)) || (ct.flags & rc::kFlagTab);
    // The first option button after a control of another kind starts a group even without the
    // flag.
    c->group = (ct.flags & rc::kFlagGroup) || (c->kind == ControlKind::OptionButton && !prevOption);
    prevOption = c->kind == ControlKind::OptionButton;
    applyProps(*c, ct);
    // After the properties, so that a "value" given in the template cannot disagree with the check
    // mark.
    if (c->kind == ControlKind::OptionButton || c->kind == ControlKind::CheckBox) c->value = c->check;
    // Text, when there is some, decides a number field's value over a "value" property; without
    // text the property stands.
    if (c->kind == ControlKind::NumberInput && !c->text.empty()) parseNum(c->text, c->value);
    // Stays valid after the move below and when the vector grows, since the Control is on the heap
    // and only its owner moves. tControls keeps this same pointer.
    Control* raw = c.get();
    d->controls.push_back(std::move(c));
    DWORD style = WS_CHILD | (raw->tabStop ? WS_TABSTOP : 0);
    tCreatingControl = raw;
    HWND ch = CreateWindowEx(0, classOfKind(raw->kind), raw->text.c_str(), style, ct.x, ct.y, ct.w, ct.h, h,
                             reinterpret_cast<HMENU>(static_cast<intptr_t>(ct.id)), inst, raw);
    tCreatingControl = nullptr;
    if (!ch) {
      // Sends the dialog through WM_NCDESTROY, which takes it out of the maps; the local d frees
      // it on return.
      DestroyWindow(h);
      return nullptr;
    }
    gdi::setGeometry(ch, raw->rect);
    ShowWindow(ch, (ct.flags & rc::kFlagHidden) ? SW_HIDE : SW_SHOW);
    EnableWindow(ch, (ct.flags & rc::kFlagDisabled) ? FALSE : TRUE);
  }
  // WM_INITDIALOG; TRUE puts the focus on the first tab stop.
  HWND first = nullptr;
  // Searched after the loop, when the controls exist and have their final hidden and disabled
  // state.
  for (auto& c : d->controls)
    if (c->tabStop && IsWindowEnabled(c->hwnd) && IsWindowVisible(c->hwnd)) {
      first = c->hwnd;
      break;
    }
  LRESULT r = SendMessage(h, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param);
  // The handler may have destroyed the dialog, so the handle is checked before the window is used
  // again.
  if (!IsWindow(h)) return nullptr;
  // A FALSE answer means the handler has placed the focus itself, so it is left alone.
  if (r && first && IsWindow(first) && !d->ended) SetFocus(first);
  if (!d->ended) {
    ShowWindow(h, SW_SHOW);
    CurrentBackend().dialogShown(h);
  }
  return d;
}

namespace {

std::shared_ptr<Dialog> createDialog(win::HINSTANCE inst, const char* name, win::HWND owner, win::DLGPROC proc,
                                     win::LPARAM param, bool modal) {
  rc::DialogTemplate t;
  // The null test comes first, because keyOf would take a null name for the number 0.
  if (!name || !findDialog(inst, keyOf(name), t)) {
    win::SetLastError(1814);  // resource name not found
    return nullptr;
  }
  return createDialogFrom(t, inst, owner, proc, param, modal);
}

// The source of WM_PAINT for GetMessage and PeekMessage: invalid visible dialogs of the
// thread, oldest first, then its other windows waiting for a paint.
void pendingPaints(std::vector<win::HWND>& out) {
  for (auto& d : threadDialogs())
    if (d->hwnd && d->invalid && !d->ended && win::IsWindowVisible(d->hwnd)) out.push_back(d->hwnd);
  gdi::pendingWindows(out);
}

void paintTaken(win::HWND h) {
  if (auto d = dialogOf(h)) {
    d->invalid = false;
    ++d->paints;
  }
  // A dialog owned by another one is also among its owner's child windows, which the owner's
  // paint marks invalid: its WM_PAINT validates that mark too, or it would come again forever.
  gdi::validate(h);
}

const vorn::PaintSource kPaintSource{pendingPaints, paintTaken};
[[maybe_unused]] const bool kPaintSourceSet = (vorn::setPaintSource(&kPaintSource), true);

// Windows other than the layer's own dialogs and template controls are placed when created
// with a size.
void onCreate(win::HWND h, const win::CREATESTRUCT* cs) {
  // Done for each new window, before the tests below, so that it does not start with state still
  // kept under its handle.
  forgetWindowState(h);
  // createDialogFrom gives its own windows their geometry after creating them.
  if (tCreatingDialog || tCreatingControl || !cs) return;
  if (cs->cx <= 0 || cs->cy <= 0 || cs->x == win::CW_USEDEFAULT || cs->cx == win::CW_USEDEFAULT) return;
  gdi::setGeometry(h, win::RECT{cs->x, cs->y, cs->x + cs->cx, cs->y + cs->cy});
  gdi::invalidateWindow(h);
}
// The initializer runs for its effects before main: it installs the observer and registers the
// classes, so CreateWindowEx knows the control classes before a first dialog. The constant itself
// is not read.
[[maybe_unused]] const bool kCreateObserverSet = (vorn::setCreateObserver(onCreate), registerClasses(), true);

// Sends one WM_PAINT of the calling thread at once; false when none waits.
bool paintOne() {
  std::vector<win::HWND> waiting;
  pendingPaints(waiting);
  if (waiting.empty()) return false;
  // Marked as taken before the message is sent, so whatever the handler invalidates while painting
  // counts as a new paint and is not lost.
  paintTaken(waiting.front());
  win::SendMessage(waiting.front(), win::WM_PAINT, 0, 0);
  return true;
}

// True means the message is used up and must not be dispatched. The dialog is found from the
// window or from the control's dlg; the dialog's own hook comes first and can keep a message from
// the keyboard handling in IsDialogMessage.
bool preTranslate(win::MSG& m) {
  using namespace win;
  if (!m.hwnd) return false;
  std::shared_ptr<Dialog> d = dialogOf(m.hwnd);
  if (!d) {
    if (Control* c = controlOf(m.hwnd)) d = dialogOf(c->dlg);
  }
  if (!d || !d->hwnd) return false;
  if (d->preTranslate && d->preTranslate(&m)) return true;
  return IsDialogMessage(d->hwnd, &m);
}

// Runs until *ended is set (true) or the thread is quitting (false). The caller must keep alive
// whatever holds the flag, also when the window is destroyed meanwhile.
bool modalLoop(const std::shared_ptr<Dialog>& keep, const bool* ended) {
  (void)keep;
  while (!*ended) {
    if (vorn::quitPending()) return false;
    win::MSG m;
    if (win::PeekMessage(&m, nullptr, 0, 0, win::PM_REMOVE)) {
      if (m.message == win::WM_QUIT) {
        // Posted again, because this loop has removed the quit message and the loops around it
        // must end too.
        win::PostQuitMessage(int(m.wParam));
        return false;
      }
      if (!preTranslate(m)) {
        win::TranslateMessage(&m);
        win::DispatchMessage(&m);
      }
      // Back to the queue first: drawing starts only when no message waits, and after each single
      // paint the queue is looked at again, so input is not held up by painting.
      continue;
    }
    // Changed controls are drawn; a hidden one leaves its dialog to paint again first.
    gdi::flushThread();
    if (paintOne()) continue;
    // Reached only when there is neither a message nor a paint to handle.
    CurrentBackend().idle();
  }
  return true;
}

// Built anew for each Tab, so controls hidden, disabled or destroyed since the last one are left
// out. The order is that of the template.
std::vector<Control*> tabOrder(Dialog& d) {
  std::vector<Control*> v;
  for (auto& c : d.controls)
    if (c->hwnd && c->tabStop && win::IsWindowVisible(c->hwnd) && win::IsWindowEnabled(c->hwnd)) v.push_back(c.get());
  return v;
}

}  // namespace
}  // namespace vorn::ui::detail

using namespace vorn::ui::detail;

namespace win {

LRESULT DefDlgProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  auto d = dialogOf(h);
  if (!d) return DefWindowProc(h, msg, w, l);
  switch (msg) {
    case WM_CLOSE:
      // Closing is only a request: it becomes the Cancel command, and the dialog stays open unless
      // its procedure reacts, for example with EndDialog.
      SendMessage(h, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(h, IDCANCEL)));
      return 0;
    case DM_GETDEFID:
      // Without a default set, the answer is IDOK. The high word marks that an id is given, so a
      // caller must take only the low word.
      return MAKELONG(WORD(d->defId ? d->defId : IDOK), 0x534B);
    case DM_SETDEFID:
      d->defId = int(w);
      for (auto& c : d->controls) {
        // Only push buttons carry the default mark. The id is stored even if no such button
        // exists, and only buttons whose mark changes are redrawn.
        bool want = c->id == d->defId && c->kind == ControlKind::Button;
        if (c->isDefault != want) {
          c->isDefault = want;
          notifyChanged(c->hwnd);
        }
      }
      return TRUE;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      BeginPaint(h, &ps);
      EndPaint(h, &ps);
      return 0;
    }
    case WM_SETTEXT:
      d->caption = l ? reinterpret_cast<const char*>(l) : "";
      d->captionStringId = 0;
      notifyChanged(h);
      return TRUE;
    case WM_GETTEXT: {
      if (w == 0 || !l) return 0;
      size_t n = std::min(d->caption.size(), size_t(w) - 1);
      std::memcpy(reinterpret_cast<char*>(l), d->caption.data(), n);
      reinterpret_cast<char*>(l)[n] = '\0';
      return LRESULT(n);
    }
    case WM_GETTEXTLENGTH:
      return LRESULT(d->caption.size());
    case WM_INITDIALOG:
      // DialogWndProc returns a procedure's own answer to WM_INITDIALOG, so this one applies to a
      // dialog without a procedure or one whose procedure calls here. It puts the focus on the
      // first tab stop.
      return TRUE;
    case WM_COMMAND:
    case WM_TIMER:
    case WM_AXEVENT:
      return 0;
    default:
      return DefWindowProc(h, msg, w, l);
  }
}

INT_PTR DialogBoxParam(HINSTANCE inst, const char* name, HWND owner, DLGPROC proc, LPARAM param) {
  // The dialog is created, and its WM_INITDIALOG handled, before runModal disables the owner.
  return runModal(createDialog(inst, name, owner, proc, param, true), owner);
}

}  // namespace win

namespace vorn::ui::detail {

// Takes the shared_ptr by value: the loop reads d->ended, which must outlive the window if a
// handler destroys it.
win::INT_PTR runModal(std::shared_ptr<Dialog> d, win::HWND owner) {
  using namespace win;
  if (!d) return -1;
  HWND h = d->hwnd;
  // Remembers whether this call disabled the owner. An owner already disabled, for instance by an
  // outer modal dialog, must stay so afterwards.
  bool reenable = false;
  if (owner && IsWindow(owner) && IsWindowEnabled(owner)) {
    EnableWindow(owner, FALSE);
    reenable = true;
  }
  HWND focusBefore = nullptr;
  if (auto od = dialogOf(owner)) focusBefore = od->lastFocus;
  // A dialog that ended in its WM_INITDIALOG skips the loop and returns its result directly.
  if (!d->ended) modalLoop(d, &d->ended);
  // The loop also stops when the thread quits; the dialog has then not ended and the answer is -1.
  INT_PTR result = d->ended ? d->result : -1;
  // The owner is enabled again before the dialog window is destroyed, so that it can be active
  // when the dialog goes. The focus is set back only after that, on the control that last had it
  // in the owner dialog.
  if (reenable && IsWindow(owner)) EnableWindow(owner, TRUE);
  if (h && IsWindow(h)) DestroyWindow(h);
  if (focusBefore && IsWindow(focusBefore)) SetFocus(focusBefore);
  return result;
}

}  // namespace vorn::ui::detail

namespace win {

HWND CreateDialogParam(HINSTANCE inst, const char* name, HWND owner, DLGPROC proc, LPARAM param) {
  auto d = createDialog(inst, name, owner, proc, param, false);
  return d ? d->hwnd : nullptr;
}

// Only marks the dialog as ended, keeps the result and hides it; runModal destroys the window once
// its loop has seen the flag. A modeless dialog must be destroyed by its user. A second call
// returns TRUE but leaves the first result.
BOOL EndDialog(HWND h, INT_PTR result) {
  auto d = dialogOf(h);
  if (!d) return FALSE;
  if (!d->ended) {
    d->ended = true;
    d->result = result;
    ShowWindow(h, SW_HIDE);
    vorn::ui::CurrentBackend().dialogHidden(h);
  }
  return TRUE;
}

namespace {

// root counts as its own descendant. The climb stops at the first window without WS_CHILD, so a
// popup owned by a window of the tree does not belong to it.
bool isDescendant(HWND root, HWND h) {
  for (int guard = 0; h && guard < 64; ++guard) {
    if (h == root) return true;
    if (!(DWORD(GetWindowLong(h, GWL_STYLE)) & WS_CHILD)) return false;
    h = GetParent(h);
  }
  return false;
}

// Lists a window before its children. A hidden window leaves out its whole subtree, while a
// disabled one is only left out itself.
void tabStops(HWND h, std::vector<HWND>& out) {
  for (HWND c : vorn::windowChildren(h)) {
    DWORD st = DWORD(GetWindowLong(c, GWL_STYLE));
    if (!(st & WS_CHILD) || !IsWindowVisible(c)) continue;
    if ((st & WS_TABSTOP) && IsWindowEnabled(c)) out.push_back(c);
    tabStops(c, out);
  }
}

// IsDialogMessage on a window that is no dialog (a pane): Tab moves the focus along its
// descendants with WS_TABSTOP, Enter and Escape become IDOK and IDCANCEL; every other message
// of its tree is translated and dispatched here.
BOOL windowDialogMessage(HWND h, MSG* m) {
  // FALSE leaves a message for a window outside this tree to the caller's own dispatch.
  if (!IsWindow(h) || !m->hwnd || !isDescendant(h, m->hwnd)) return FALSE;
  if (m->message == WM_KEYDOWN && (m->wParam == VK_TAB || m->wParam == VK_RETURN || m->wParam == VK_ESCAPE)) {
    if (m->wParam == VK_TAB) {
      std::vector<HWND> order;
      tabStops(h, order);
      if (order.empty()) return TRUE;
      HWND f = GetFocus();
      size_t i = 0;
      while (i < order.size() && order[i] != f) ++i;
      // With 3 stops and the focus on the last, (2 + 1) % 3 goes back to the first; if the focus
      // is elsewhere, the first stop gets it.
      SetFocus(order[i == order.size() ? 0 : (i + 1) % order.size()]);
      return TRUE;
    }
    int id = m->wParam == VK_RETURN ? IDOK : IDCANCEL;
    SendMessage(h, WM_COMMAND, MAKEWPARAM(WORD(id), BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(h, id)));
    return TRUE;
  }
  // The characters belonging to Tab, Enter and Escape are swallowed, since their key presses have
  // been handled above.
  if (m->message == WM_CHAR && (m->wParam == 9 || m->wParam == 13 || m->wParam == 27)) return TRUE;
  TranslateMessage(m);
  DispatchMessage(m);
  return TRUE;
}

}  // namespace

// For a dialog, FALSE means the caller must still translate and dispatch the message; only handled
// keys give TRUE. For another window, windowDialogMessage dispatches by itself.
BOOL IsDialogMessage(HWND h, MSG* m) {
  if (!m) return FALSE;
  auto d = dialogOf(h);
  if (!d) return windowDialogMessage(h, m);
  if (m->hwnd != h && !(controlOf(m->hwnd) && controlOf(m->hwnd)->dlg == h)) return FALSE;
  if (m->message == WM_CHAR || m->message == WM_SYSCHAR) {
    // Mnemonics ("&Yes"): a letter or digit clicks its button, check box or option button;
    // while a text field has the focus only with Alt (WM_SYSCHAR).
    auto ch = static_cast<unsigned char>(m->wParam);
    if (!std::isalnum(ch)) return FALSE;
    Control* f = controlOf(GetFocus());
    if (m->message == WM_CHAR && f && f->dlg == h && isEdit(f->kind)) return FALSE;
    for (auto& c : d->controls) {
      if (!c->hwnd || c->ax || !IsWindowVisible(c->hwnd) || !IsWindowEnabled(c->hwnd)) continue;
      if (c->kind != ControlKind::Button && c->kind != ControlKind::CheckBox && c->kind != ControlKind::OptionButton)
        continue;
      int at = -1;
      // "&Yes" gives "Yes" with at = 0, so y and Y both match. The first fitting control in
      // template order is clicked.
      std::string shown = stripMnemonic(c->text, &at);
      if (at < 0 || std::tolower(static_cast<unsigned char>(shown[size_t(at)])) != std::tolower(ch)) continue;
      SendMessage(c->hwnd, BM_CLICK, 0, 0);
      return TRUE;
    }
    // Alt with a letter that fits nothing is used up here; a plain letter goes on to the focused
    // control.
    return m->message == WM_SYSCHAR;
  }
  if (m->message != WM_KEYDOWN) return FALSE;
  switch (m->wParam) {
    case VK_RETURN: {
      int id = 0;
      Control* f = controlOf(GetFocus());
      // Enter presses the button that has the focus, otherwise the default one. That is asked by
      // message, so a dialog procedure can answer differently. If the button is disabled, the key
      // is used up without effect.
      if (f && f->dlg == h && f->kind == ControlKind::Button) id = f->id;
      else id = LOWORD(uintptr_t(SendMessage(h, DM_GETDEFID, 0, 0)));
      HWND ctl = GetDlgItem(h, id);
      if (ctl && !IsWindowEnabled(ctl)) return TRUE;
      SendMessage(h, WM_COMMAND, MAKEWPARAM(WORD(id), BN_CLICKED), reinterpret_cast<LPARAM>(ctl));
      return TRUE;
    }
    case VK_ESCAPE:
      SendMessage(h, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(h, IDCANCEL)));
      return TRUE;
    case VK_TAB: {
      auto order = tabOrder(*d);
      if (order.empty()) return TRUE;
      HWND f = GetFocus();
      size_t i = 0;
      while (i < order.size() && order[i]->hwnd != f) ++i;
      // Wraps from the last control to the first, and starts at the first when the focus is on
      // none of them.
      size_t next = i == order.size() ? 0 : (i + 1) % order.size();
      SetFocus(order[next]->hwnd);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

BOOL SetDlgItemText(HWND dlg, int id, const char* text) {
  HWND c = GetDlgItem(dlg, id);
  return c ? SetWindowText(c, text ? text : "") : FALSE;
}

UINT GetDlgItemText(HWND dlg, int id, char* buf, int max) {
  HWND c = GetDlgItem(dlg, id);
  if (!c || !buf || max <= 0) {
    // Leaves an empty string in a usable buffer, so the caller need not check the result before
    // reading it.
    if (buf && max > 0) buf[0] = '\0';
    return 0;
  }
  return UINT(GetWindowText(c, buf, max));
}

BOOL SetDlgItemInt(HWND dlg, int id, UINT v, BOOL isSigned) {
  // The same bits read either way: 0xFFFFFFFF is written as -1 when signed and as 4294967295 when
  // not.
  std::string s = isSigned ? std::to_string(static_cast<int>(v)) : std::to_string(v);
  return SetDlgItemText(dlg, id, s.c_str());
}

UINT GetDlgItemInt(HWND dlg, int id, BOOL* ok, BOOL isSigned) {
  // Set to FALSE first, so each early return reports failure. Through ok the caller tells a real 0
  // from an error.
  if (ok) *ok = FALSE;
  char buf[64];
  HWND c = GetDlgItem(dlg, id);
  if (!c) return 0;
  int n = GetWindowTextLength(c);
  // Text that does not fit is refused, since a shortened number would be a different one.
  if (n >= int(sizeof buf)) return 0;
  GetWindowText(c, buf, sizeof buf);
  const char* p = buf;
  while (*p == ' ' || *p == '\t') ++p;
  if (!*p) return 0;
  char* e = nullptr;
  errno = 0;
  long long v = std::strtoll(p, &e, 10);
  while (e && (*e == ' ' || *e == '\t')) ++e;
  // Blanks around the number are allowed: " 12 " is read, "12a" is not. e == p means there were no
  // digits, and errno, cleared before, shows an overflow of long long.
  if (errno || !e || *e || e == p) return 0;
  // long long holds both 32-bit ranges, so the limits are checked before narrowing. A signed -5 is
  // returned as 0xFFFFFFFB, which the caller casts back.
  if (isSigned ? (v < INT32_MIN || v > INT32_MAX) : (v < 0 || v > UINT32_MAX)) return 0;
  if (ok) *ok = TRUE;
  return UINT(static_cast<uint32_t>(v));
}

LRESULT SendDlgItemMessage(HWND dlg, int id, UINT msg, WPARAM w, LPARAM l) {
  HWND c = GetDlgItem(dlg, id);
  return c ? SendMessage(c, msg, w, l) : 0;
}

BOOL CheckDlgButton(HWND dlg, int id, UINT check) {
  HWND c = GetDlgItem(dlg, id);
  if (!c) return FALSE;
  SendMessage(c, BM_SETCHECK, check, 0);
  return TRUE;
}

UINT IsDlgButtonChecked(HWND dlg, int id) {
  HWND c = GetDlgItem(dlg, id);
  return c ? UINT(SendMessage(c, BM_GETCHECK, 0, 0)) : 0;
}

BOOL CheckRadioButton(HWND dlg, int first, int last, int check) {
  auto d = dialogOf(dlg);
  if (!d) return FALSE;
  // Goes by the id range, not by the option groups, and clears each control in the range except
  // the one with the id check. If no id equals check, all of them are cleared.
  for (auto& c : d->controls)
    if (c->id >= first && c->id <= last) SendMessage(c->hwnd, BM_SETCHECK, c->id == check ? 1 : 0, 0);
  return TRUE;
}

int16_t GetKeyState(int vk) {
  // Knows only Shift and Ctrl, as they were at the thread's last mouse message to a control; other
  // keys read as up. A key that is down gives the high bit, so the result is negative.
  const UINT bit = vk == int(VK_SHIFT) ? MK_SHIFT : vk == int(VK_CONTROL) ? MK_CONTROL : 0;
  return (tMouseKeys & bit) ? int16_t(0x8000) : int16_t(0);
}

// Returns the previous focus. WM_KILLFOCUS is sent while the old window still has the focus, and
// tFocus changes before WM_SETFOCUS, so that handler already finds itself focused. Both windows
// are then redrawn to show the change.
HWND SetFocus(HWND h) {
  HWND old = GetFocus();
  if (h == old) return old;
  if (h && !IsWindow(h)) return nullptr;
  if (old) SendMessage(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(h), 0);
  tFocus = h;
  if (Control* c = controlOf(h)) {
    // Remembered per dialog, so that runModal can put the focus back after a modal dialog over it
    // closes.
    if (auto d = dialogOf(c->dlg)) d->lastFocus = h;
  }
  if (h) SendMessage(h, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
  if (old) notifyChanged(old);
  if (h) notifyChanged(h);
  return old;
}

HWND GetFocus() {
  if (tFocus && !IsWindow(tFocus)) tFocus = nullptr;
  return tFocus;
}

HWND GetActiveWindow() { return topDialog(); }

BOOL MoveWindow(HWND h, int x, int y, int w, int hgt, BOOL) {
  if (Control* c = controlOf(h)) {
    // The height passed is that of the box with its list open. It is stored as dropHeight, and the
    // rect keeps only the closed part, as at creation.
    if (c->dropHeight) {  // a combo box's height open
      c->dropHeight = hgt;
      hgt = std::min(hgt, kComboHeight);
    }
    c->rect = RECT{x, y, x + w, y + hgt};
    vorn::ui::gdi::setGeometry(h, c->rect);
    if (auto d = dialogOf(c->dlg)) d->invalid = true;  // the old place shows the dialog again
    notifyChanged(h);
    return TRUE;
  }
  if (auto d = dialogOf(h)) {
    d->rect = RECT{x, y, x + w, y + hgt};
    vorn::ui::gdi::setGeometry(h, d->rect);
    d->invalid = true;
    notifyChanged(h);
    return TRUE;
  }
  // Windows that are neither controls nor dialogs are the only ones told of their new size here,
  // with WM_SIZE.
  if (!IsWindow(h) || w < 0 || hgt < 0) return FALSE;
  vorn::ui::gdi::setGeometry(h, RECT{x, y, x + w, y + hgt});
  vorn::ui::gdi::invalidateWindow(h);
  SendMessage(h, WM_SIZE, 0, MAKELPARAM(WORD(w), WORD(hgt)));
  return TRUE;
}

// Controls and dialogs answer from the rect they were created or last moved with; other windows
// from the geometry kept by the drawing layer, and FALSE if none is known.
BOOL GetWindowRect(HWND h, RECT* r) {
  if (!r) return FALSE;
  if (h == GetDesktopWindow()) {
    *r = RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    return TRUE;
  }
  if (Control* c = controlOf(h)) {
    *r = c->rect;
    return TRUE;
  }
  if (auto d = dialogOf(h)) {
    *r = d->rect;
    return TRUE;
  }
  return vorn::ui::gdi::getGeometry(h, *r) ? TRUE : FALSE;
}

BOOL GetClientRect(HWND h, RECT* r) {
  RECT w;
  if (!r || !GetWindowRect(h, &w)) return FALSE;
  int barW, barH;
  // Scroll bars take their space from the right and the bottom, so the client area still starts at
  // 0, 0; it never becomes negative.
  scrollInset(h, barW, barH);
  *r = RECT{0, 0, std::max(0, int(w.right - w.left) - barW), std::max(0, int(w.bottom - w.top) - barH)};
  return TRUE;
}



}  // namespace win

namespace vorn::ui {

bool SetWindowTextRes(win::HWND h, unsigned id) {
  std::string s;
  if (!detail::findString(nullptr, id, s)) return false;
  win::SetWindowText(h, s.c_str());
  // After SetWindowText, whose WM_SETTEXT clears the id. For a window that is neither control nor
  // dialog the text has been sent, but there is no place for the id, so the answer is false.
  if (Control* c = controlOf(h)) c->stringId = id;
  else if (auto d = dialogOf(h)) d->captionStringId = id;
  else return false;
  return true;
}

bool SetDlgItemTextRes(win::HWND dlg, int id, unsigned stringId) {
  win::HWND c = win::GetDlgItem(dlg, id);
  return c && SetWindowTextRes(c, stringId);
}

bool SetDlgItemTextResF(win::HWND dlg, int id, unsigned stringId, const char* expected, ...) {
  std::string fmt;
  win::HWND h = win::GetDlgItem(dlg, id);
  Control* c = controlOf(h);
  // The format comes from a string resource, so its conversions are compared with the expected
  // ones before the arguments are read; a mismatch would read them with wrong types. The text then
  // stays as it was.
  if (!c || !detail::findString(nullptr, stringId, fmt) || !FormatMatches(fmt.c_str(), expected)) return false;
  va_list ap;
  va_start(ap, expected);
  char buf[2048];
  // Longer results are cut to 2047 characters and the terminator.
  std::vsnprintf(buf, sizeof buf, fmt.c_str(), ap);
  va_end(ap);
  win::SetWindowText(h, buf);
  c->stringId = stringId;
  return true;
}

int DialogTemplateId(win::HWND dlg) {
  auto d = dialogOf(dlg);
  return d ? d->templateId : 0;
}

// Runs the modal loop on the caller's own flag, which must stay valid until this returns. True
// means the flag was set, false that the thread is quitting or ended was null.
bool RunModalLoop(win::HWND dlg, const bool* ended) {
  if (!ended) return false;
  return modalLoop(dialogOf(dlg), ended);
}

}  // namespace vorn::ui
