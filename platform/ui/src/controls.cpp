// Property access to controls and the events of outside controls.
#include <algorithm>

#include "ui_internal.h"
#include "win/controls.h"

using vorn::ui::detail::Control;
using vorn::ui::detail::controlOf;
using vorn::ui::detail::notifyChanged;

namespace win {

namespace {
// Gives property access to the controls behind window handles and passes their events to the
// dialog. The property methods look up the Control anew on each call instead of keeping a pointer;
// when there is none, setters change nothing and getters return a neutral value. Grid methods go
// through gridOf, which also demands the right kind of control, and grid changes pass through one
// macro that resizes the tables and reports the change. Events run the other way, as a WM_AXEVENT
// message sent to the control's dialog.
Control* ctl(HWND h) { return controlOf(h); }
}  // namespace

bool CAxControl::valid() const { return ctl(hwnd_) != nullptr; }

void CAxControl::SetCaption(const std::string& t) {
  if (ctl(hwnd_)) win::SetWindowText(hwnd_, t.c_str());
}
void CAxControl::SetCaptionRes(unsigned id) { vorn::ui::SetWindowTextRes(hwnd_, id); }
std::string CAxControl::GetCaption() const {
  Control* c = ctl(hwnd_);
  return c ? c->text : std::string();
}

// The value expression is evaluated only when the control exists. The change is reported even if
// the new value equals the old one.
#define VORN_SETTER(field, value) \
  if (Control* c = ctl(hwnd_)) {  \
    c->field = value;             \
    notifyChanged(hwnd_);         \
  }

void CAxControl::SetBackColor(COLORREF v) { VORN_SETTER(back, v) }
COLORREF CAxControl::GetBackColor() const {
  Control* c = ctl(hwnd_);
  return c ? c->back : 0;
}
void CAxControl::SetForeColor(COLORREF v) { VORN_SETTER(fore, v) }
COLORREF CAxControl::GetForeColor() const {
  Control* c = ctl(hwnd_);
  return c ? c->fore : 0;
}
void CAxControl::SetEnabled(bool on) {
  if (ctl(hwnd_)) win::EnableWindow(hwnd_, on ? TRUE : FALSE);
}
bool CAxControl::GetEnabled() const { return ctl(hwnd_) && win::IsWindowEnabled(hwnd_); }
void CAxControl::SetVisible(bool on) {
  if (ctl(hwnd_)) win::ShowWindow(hwnd_, on ? SW_SHOW : SW_HIDE);
}
bool CAxControl::GetVisible() const { return ctl(hwnd_) && win::IsWindowVisible(hwnd_); }
void CAxControl::SetFocus() {
  if (ctl(hwnd_)) win::SetFocus(hwnd_);
}
void CAxControl::SetDefault(bool on) {
  Control* c = ctl(hwnd_);
  if (!c) return;
  if (on) win::SendMessage(c->dlg, DM_SETDEFID, WPARAM(c->id), 0);
  else if (c->isDefault) win::SendMessage(c->dlg, DM_SETDEFID, 0, 0);
}
bool CAxControl::GetDefault() const {
  Control* c = ctl(hwnd_);
  return c && c->isDefault;
}
void CAxControl::SetPicture(unsigned bitmapId) {
  Control* c = ctl(hwnd_);
  if (!c) return;
  // An id of 0 removes the picture. The control keeps the bitmap's name and not its handle.
  c->picture = bitmapId ? vorn::ui::BitmapName(LoadBitmap(nullptr, bitmapId)) : std::string();
  notifyChanged(hwnd_);
}
void CAxControl::SetPicture(HBITMAP bmp) { VORN_SETTER(picture, vorn::ui::BitmapName(bmp)) }
std::string CAxControl::GetPicture() const {
  Control* c = ctl(hwnd_);
  return c ? c->picture : std::string();
}
void CAxControl::SetValue(double v) {
  Control* c = ctl(hwnd_);
  if (!c) return;
  if (c->kind == ControlKind::OptionButton) {
    if (v != 0) {
      // Switching on goes through selectOption, while switching off touches just this button's own
      // fields.
      vorn::ui::detail::selectOption(*c);
    } else {
      c->check = 0;
      c->value = 0;
    }
  } else if (c->kind == ControlKind::CheckBox) {
    c->check = int(v);
    c->value = v;
  } else if (c->kind == ControlKind::ProgressBar || c->kind == ControlKind::SpinButton) {
    // SetRange stores its bounds unsorted and std::clamp needs the lower one first. With a range
    // from 100 to 0, a value of 120 becomes 100.
    c->value = std::clamp(v, std::min(c->min, c->max), std::max(c->min, c->max));
  } else {
    c->value = v;
    if (c->kind == ControlKind::NumberInput) {
      char buf[64];
      // The text has six significant digits while value keeps full precision: 0.12345678 shows as
      // "0.123457".
      std::snprintf(buf, sizeof buf, "%g", v);
      c->text = buf;
      // The text no longer comes from a string resource, so LastStringId must not report the old
      // id.
      c->stringId = 0;
    }
  }
  notifyChanged(hwnd_);
}
double CAxControl::GetValue() const {
  Control* c = ctl(hwnd_);
  return c ? c->value : 0;
}
// The current value is not clamped to the new range; that happens at the next SetValue on a
// progress bar or spin button.
void CAxControl::SetRange(double mn, double mx) {
  Control* c = ctl(hwnd_);
  if (!c) return;
  c->min = mn;
  c->max = mx;
  notifyChanged(hwnd_);
}
double CAxControl::GetMin() const {
  Control* c = ctl(hwnd_);
  return c ? c->min : 0;
}
double CAxControl::GetMax() const {
  Control* c = ctl(hwnd_);
  return c ? c->max : 0;
}
void CAxControl::Move(int x, int y, int w, int h) { win::MoveWindow(hwnd_, x, y, w, h, TRUE); }
RECT CAxControl::GetRect() const {
  RECT r{};
  win::GetWindowRect(hwnd_, &r);
  return r;
}

// Grid.
namespace {
// Null for a control of another kind too, so grid calls on it do nothing.
vorn::ui::detail::GridData* gridOf(HWND h) {
  Control* c = ctl(h);
  return c && c->kind == ControlKind::Grid ? &c->grid : nullptr;
}
}  // namespace

// Variadic because a statement may hold commas outside parentheses, as in merges[{row, col0}],
// which would split a plain macro argument. The resize after each change keeps the tables in step
// with the counts, on which the index checks in the width and height methods rely. The change is
// reported even when an index was out of range and nothing was written.
#define VORN_GRID_SET(...)                      \
  if (auto* g = gridOf(hwnd_)) {                \
    __VA_ARGS__;                                \
    g->resize();                                \
    notifyChanged(hwnd_);                       \
  }

void CAxGrid::SetRows(int n) { VORN_GRID_SET(g->rows = n) }
int CAxGrid::GetRows() const { auto* g = gridOf(hwnd_); return g ? g->rows : 0; }
void CAxGrid::SetCols(int n) { VORN_GRID_SET(g->cols = n) }
int CAxGrid::GetCols() const { auto* g = gridOf(hwnd_); return g ? g->cols : 0; }
void CAxGrid::SetFixedRows(int n) { VORN_GRID_SET(g->fixedRows = n) }
int CAxGrid::GetFixedRows() const { auto* g = gridOf(hwnd_); return g ? g->fixedRows : 0; }
void CAxGrid::SetFixedCols(int n) { VORN_GRID_SET(g->fixedCols = n) }
int CAxGrid::GetFixedCols() const { auto* g = gridOf(hwnd_); return g ? g->fixedCols : 0; }
void CAxGrid::SetColWidth(int col, int twips) {
  VORN_GRID_SET(if (col >= 0 && col < g->cols) g->colWidth[size_t(col)] = twips)
}
int CAxGrid::GetColWidth(int col) const {
  auto* g = gridOf(hwnd_);
  return g && col >= 0 && col < g->cols ? g->colWidth[size_t(col)] : 0;
}
void CAxGrid::SetRowHeight(int row, int twips) {
  VORN_GRID_SET(if (row >= 0 && row < g->rows) g->rowHeight[size_t(row)] = twips)
}
int CAxGrid::GetRowHeight(int row) const {
  auto* g = gridOf(hwnd_);
  return g && row >= 0 && row < g->rows ? g->rowHeight[size_t(row)] : 0;
}
void CAxGrid::SetTextMatrix(int row, int col, const std::string& t) {
  VORN_GRID_SET(if (auto* cell = g->cell(row, col)) cell->text = t)
}
std::string CAxGrid::GetTextMatrix(int row, int col) const {
  auto* g = gridOf(hwnd_);
  auto* cell = g ? g->cell(row, col) : nullptr;
  return cell ? cell->text : std::string();
}
void CAxGrid::SetCellBackColor(int row, int col, COLORREF v) {
  VORN_GRID_SET(if (auto* cell = g->cell(row, col)) cell->back = v)
}
COLORREF CAxGrid::GetCellBackColor(int row, int col) const {
  auto* g = gridOf(hwnd_);
  auto* cell = g ? g->cell(row, col) : nullptr;
  return cell ? cell->back : 0;
}
void CAxGrid::SetCellForeColor(int row, int col, COLORREF v) {
  VORN_GRID_SET(if (auto* cell = g->cell(row, col)) cell->fore = v)
}
COLORREF CAxGrid::GetCellForeColor(int row, int col) const {
  auto* g = gridOf(hwnd_);
  auto* cell = g ? g->cell(row, col) : nullptr;
  return cell ? cell->fore : 0;
}
void CAxGrid::MergeRow(int row, int col0, int col1, const std::string& text) {
  VORN_GRID_SET(if (g->cell(row, col0) && col1 >= col0) {
    // The end is cut to the last column: in a grid of 5 columns, merging 3 to 9 stores 4. The text
    // goes to the first cell only.
    g->merges[{row, col0}] = std::min(col1, g->cols - 1);
    g->cell(row, col0)->text = text;
  })
}
// Answers only for the cell where a merge starts; a cell covered by it gives -1, like an unmerged
// one.
int CAxGrid::GetMergeEnd(int row, int col) const {
  auto* g = gridOf(hwnd_);
  if (!g) return -1;
  auto it = g->merges.find({row, col});
  return it == g->merges.end() ? -1 : it->second;
}
void CAxGrid::Clear() {
  // Only the texts go; colours, sizes, counts and merges stay.
  VORN_GRID_SET(for (auto& r : g->cells) for (auto& c : r) c.text.clear())
}

}  // namespace win

namespace vorn::ui {

void RaiseAxEvent(win::HWND h, int dispid, const std::vector<double>& args) {
  Control* c = controlOf(h);
  if (!c || !c->dlg) return;
  // The event lives on this stack frame. SendMessage returns after the handler has run, so the
  // pointer holds during the call, but a handler must copy what it wants to keep.
  win::AxEvent ev{c->id, dispid, args};
  win::SendMessage(c->dlg, win::WM_AXEVENT, win::WPARAM(c->id), reinterpret_cast<win::LPARAM>(&ev));
}

win::ControlKind ControlKindOf(win::HWND h) {
  Control* c = controlOf(h);
  // Label is also the answer for a window that is no control, so the kind alone does not prove
  // that there is one.
  return c ? c->kind : win::ControlKind::Label;
}

bool IsAxControl(win::HWND h) {
  Control* c = controlOf(h);
  return c && c->ax;
}

unsigned LastStringId(win::HWND h) {
  // A control is tried first, then a dialog's caption; 0 means that no string id is known.
  if (Control* c = controlOf(h)) return c->stringId;
  if (auto d = detail::dialogOf(h)) return d->captionStringId;
  return 0;
}

}  // namespace vorn::ui
