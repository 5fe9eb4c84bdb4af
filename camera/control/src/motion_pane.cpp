// The motion pane: the selected motion window's name, sensitivity and percentage, New and Save,
// and the level meter.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "vorn/control/panes.h"

namespace vorn::control {

using namespace win;

namespace {
HWND stat(HWND parent, const char* text, int x, int y, int w, int h) {
  return CreateWindowEx(0, "STATIC", text, WS_CHILD | WS_VISIBLE, x, y, w, h, parent, nullptr, nullptr, nullptr);
}

HWND slider(HWND parent, int x, int y) {
  HWND h = CreateWindowEx(0, "msctls_trackbar32", "slider", WS_CHILD | WS_VISIBLE | WS_TABSTOP | TBS_NOTICKS, x, y, 150,
                          30, parent, nullptr, nullptr, nullptr);
  SendMessage(h, TBM_SETRANGE, TRUE, MAKELPARAM(0, 100));
  return h;
}

void showPercent(HWND label, int v) {
  char t[16];
  std::snprintf(t, sizeof t, "%d%%", v);
  SetWindowText(label, t);
}

HWND button(HWND parent, int id, int x, int y, bool enabled) {
  return CreateWindowEx(0, "BUTTON", "", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON | (enabled ? 0 : WS_DISABLED),
                        x, y, 60, 30, parent, reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr, nullptr);
}
}  // namespace

// LevelMeter ------------------------------------------------------------------------------

LevelMeter::LevelMeter()
    : red_(CreateSolidBrush(RGB(255, 0, 0))),
      green_(CreateSolidBrush(RGB(0, 255, 0))),
      yellow_(CreateSolidBrush(RGB(255, 255, 200))) {}

LevelMeter::~LevelMeter() {
  for (HBRUSH b : {red_, green_, yellow_}) DeleteObject(b);
}

bool LevelMeter::Create(HWND parent, const RECT& r) {
  return CreateObject("levelmeter", nullptr, 0, WS_CHILD | WS_VISIBLE, r, parent, 0);
}

// Handles WM_PAINT only and returns false for the rest. It draws through GetDC, which is not
// clipped to the update region, so the whole meter is redrawn each time.
bool LevelMeter::ProcessMessage(UINT msg, WPARAM w, LPARAM l, LRESULT* result) {
  if (msg != WM_PAINT) return false;
  *result = 0;
  RECT c;
  GetClientRect(hwnd_, &c);
  const int height = c.bottom - c.top;
  HDC dc = GetDC(hwnd_);
  Rectangle(dc, c.left, c.top, c.right, c.bottom);
  RECT inner{c.left + 1, c.top + 1, c.right - 1, c.bottom - 1};
  if (blank) {
    FillRect(dc, &inner, yellow_);
  } else {
    if (level > 0) {
      // In a 70-pixel meter level 50 gives 68 * 50 / 100 = 34 pixels, so the bar runs from 35 to
      // 69; max keeps a level above 100 inside the frame.
      const int top = std::max<int>(inner.bottom - (height - 2) * level / 100, inner.top);
      RECT bar{inner.left, top, inner.right, inner.bottom};
      FillRect(dc, &bar, alert ? red_ : green_);
    }
    // Nine lines make ten bands, with left-over pixels added to the lowest steps: at height 70, q
    // is 5 and r is 9, so each step is 7 pixels and the lines lie at 63, 56 and so on up to 7.
    const int q = (height - 11) / 10, r = (height - 11) % 10;
    int y = c.bottom;
    for (int i = 0; i < 9; ++i) {
      y -= q + 1 + (i < r ? 1 : 0);
      MoveToEx(dc, c.left, y, nullptr);
      LineTo(dc, c.right, y);
    }
  }
  ReleaseDC(hwnd_, dc);
  PAINTSTRUCT ps;  // validates
  // Without this pair the update region would stay invalid and Windows would go on sending
  // WM_PAINT.
  BeginPaint(hwnd_, &ps);
  EndPaint(hwnd_, &ps);
  (void)w;
  (void)l;
  return true;
}

// MotionPaneControls ----------------------------------------------------------------------

MotionPaneControls::~MotionPaneControls() = default;

// Needs the pane's window, so MotionPane::Create calls it last. Save starts disabled until
// UpdateSave finds a change.
bool MotionPaneControls::Create() {
  HWND p = pane_->hwnd();
  sensitivity_ = slider(p, 9, 90);
  percentage_ = slider(p, 9, 150);
  new_ = button(p, MotionPane::kNewId, 69, 230, true);
  save_ = button(p, MotionPane::kSaveId, 139, 230, false);
  return sensitivity_ && percentage_ && new_ && save_ && meter_.Create(p, RECT{9, 190, 59, 260});
}

void MotionPaneControls::SetLevel(int level, bool alert, bool repaint) {
  meter_.level = level;
  meter_.alert = alert;
  if (repaint && meter_.hwnd()) InvalidateRect(meter_.hwnd(), nullptr, TRUE);
}

// While blank, the meter shows a plain fill; a level set here meanwhile is kept and drawn once
// blank is cleared.
void MotionPaneControls::SetBlank(bool blank, bool repaint) {
  meter_.blank = blank;
  if (repaint && meter_.hwnd()) InvalidateRect(meter_.hwnd(), nullptr, TRUE);
}

void MotionPaneControls::SetButtonTexts(const char* newText, const char* saveText) {
  SetWindowText(new_, newText ? newText : "");
  SetWindowText(save_, saveText ? saveText : "");
}

// MotionPane ------------------------------------------------------------------------------

MotionPane::MotionPane() = default;
MotionPane::~MotionPane() = default;

bool MotionPane::Create(HWND parent, int x, int y) {
  if (!PaneWindow::Create(parent, RECT{x, y, x + 218, y + 268}, WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN)) return false;
  SetWindowPos(hwnd_, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  nameCaption_ = stat(hwnd_, "", 9, 20, 180, 20);
  nameBox_ = CreateWindowEx(WS_EX_CLIENTEDGE, "EDIT", "", WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL,
                            9, 40, 180, 25, hwnd_, reinterpret_cast<HMENU>(static_cast<intptr_t>(kNameBoxId)), nullptr,
                            nullptr);
  SendMessage(nameBox_, EM_LIMITTEXT, kNameLimit, 0);
  sensitivityCaption_ = stat(hwnd_, "", 9, 70, 180, 20);
  sensitivityLabel_ = stat(hwnd_, "0%", 168, 90, 50, 30);
  percentageCaption_ = stat(hwnd_, "", 9, 130, 180, 20);
  percentageLabel_ = stat(hwnd_, "0%", 168, 150, 50, 30);
  return nameBox_ && controls_.Create();
}

void MotionPane::SetTexts(const char* name, const char* sensitivity, const char* percentage, const char* newText,
                          const char* saveText) {
  SetWindowText(nameCaption_, name ? name : "");
  SetWindowText(sensitivityCaption_, sensitivity ? sensitivity : "");
  SetWindowText(percentageCaption_, percentage ? percentage : "");
  controls_.SetButtonTexts(newText, saveText);
}

// Keeps the caller's pointers, and later slider moves and typing write through them, so they must
// stay valid until the next Select. name needs room for kNameLimit + 1 bytes. A null pointer
// leaves its control as it is.
void MotionPane::Select(char* name, int* sensitivity, int* percentage, int* changed) {
  name_ = name;
  sensitivity_ = sensitivity;
  percentage_ = percentage;
  changed_ = changed;
  // Set before the name box is filled: SetWindowText makes the box send EN_CHANGE at once, and
  // OnCommand then compares the text with name_ and savedName_. With both already new, no change
  // is reported.
  std::snprintf(savedName_, sizeof savedName_, "%s", name ? name : "");
  controls_.SetLevel(0, false, true);
  if (name) SetWindowText(nameBox_, name);
  if (sensitivity) {
    SendMessage(controls_.SensitivitySlider(), TBM_SETPOS, TRUE, *sensitivity);
    showPercent(sensitivityLabel_, *sensitivity);
  }
  if (percentage) {
    SendMessage(controls_.PercentageSlider(), TBM_SETPOS, TRUE, *percentage);
    showPercent(percentageLabel_, *percentage);
  }
}

void MotionPane::SetWindowCount(int n) { EnableWindow(controls_.NewButton(), n < 3); }

// The meter follows the flag passed in. UpdateSave runs afterwards and may raise the flag again if
// the box differs from the saved name.
void MotionPane::SetModified(bool modified) {
  if (modified != modified_) {
    modified_ = modified;
    controls_.SetBlank(modified, true);
  }
  UpdateSave(nullptr);
}

void MotionPane::UpdateSave(const char* text) {
  char box[kNameLimit + 1];
  if (!text) {
    GetWindowText(nameBox_, box, sizeof box);
    text = box;
  }
  // The flag is only raised here: typing the saved name back does not disable Save; that takes a
  // successful save or SetModified(false).
  if (!modified_) modified_ = std::strcmp(savedName_, text) != 0;
  EnableWindow(controls_.SaveButton(), modified_);
}

void MotionPane::SetLevel(int level, bool alert) {
  // Levels that arrive while changes are unsaved are dropped, not kept for later.
  if (modified_) return;
  controls_.SetLevel(level, alert, true);
}

void MotionPane::SetFont(HFONT font) {
  const WPARAM f = reinterpret_cast<WPARAM>(font);
  for (HWND h : {hwnd_, nameCaption_, nameBox_, sensitivityCaption_, sensitivityLabel_, percentageCaption_,
                 percentageLabel_, controls_.NewButton(), controls_.SaveButton()})
    if (h) SendMessage(h, WM_SETFONT, f, TRUE);
}

// Puts the pane at the right edge, centred in height, and returns the width left beside it: 800 by
// 600 gives x 582 and y 167. Below a height of 268 the pane takes the height given and scrolls.
int MotionPane::Place(int width, int height) {
  const int bar = GetSystemMetrics(SM_CYHSCROLL);
  // The width stays 218: a vertical bar brings the horizontal one.
  const bool vertical = height < 268;
  const bool horizontal = vertical;
  const int paneHeight = std::min(268 + (horizontal ? bar : 0), height);
  ShowScrollBar(hwnd_, SB_VERT, vertical);
  ShowScrollBar(hwnd_, SB_HORZ, horizontal);
  MoveWindow(hwnd_, width - 218, (height - paneHeight) / 2 + 1, 218, paneHeight, TRUE);
  ResetScroll();
  UpdateScrollRanges();
  return width - 218;
}

void MotionPane::OnHScroll(WPARAM w, LPARAM l) {
  const HWND from = reinterpret_cast<HWND>(l);
  // The sliders and the pane's own scroll bar send the same message; the sender's handle tells
  // them apart, and anything but the two sliders goes to PaneWindow.
  const bool sens = from == controls_.SensitivitySlider(), perc = from == controls_.PercentageSlider();
  if (!sens && !perc) {
    PaneWindow::OnHScroll(w, l);
    return;
  }
  const WORD code = LOWORD(w);
  // Only the thumb codes carry the position in the high word; for keys, page clicks and the end of
  // a move the slider is asked.
  const int pos = (code == SB_THUMBTRACK || code == SB_THUMBPOSITION) ? int(HIWORD(w))
                                                                        : int(SendMessage(from, TBM_GETPOS, 0, 0));
  int* value = sens ? sensitivity_ : percentage_;
  // Without a selected value the label still follows the slider, but nothing is stored or marked.
  if (value) {
    if (changed_) *changed_ = 1;
    *value = pos;
    SetModified(true);
    UpdateSave(nullptr);
  }
  showPercent(sens ? sensitivityLabel_ : percentageLabel_, pos);
}

LRESULT MotionPane::OnCommand(WPARAM w, LPARAM l) {
  const HWND from = reinterpret_cast<HWND>(l);
  const WORD code = HIWORD(w);
  HWND parent = GetParent(hwnd_);
  if (from == controls_.NewButton() && code == BN_CLICKED) {
    SendMessage(parent, kMsgMotionNew, 0, 0);
  } else if (from == controls_.SaveButton() && code == BN_CLICKED) {
    // The parent saves during the call and answers 1 on success; on any other answer the changes
    // stay marked and Save stays enabled.
    if (SendMessage(parent, kMsgMotionSave, 0, 0) == 1) {
      if (modified_) {
        modified_ = false;
        controls_.SetBlank(false, true);
      }
      EnableWindow(controls_.SaveButton(), FALSE);
      // The name just saved becomes what UpdateSave compares with; name_ is current because
      // EN_CHANGE copies the box into it.
      std::snprintf(savedName_, sizeof savedName_, "%s", name_ ? name_ : "");
    }
  } else if (from == nameBox_ && code == EN_CHANGE && name_) {
    char text[kNameLimit + 1];
    GetWindowText(nameBox_, text, sizeof text);
    // Compared before name_ is overwritten below. The fill in Select comes through here with equal
    // text and so sends no rename.
    const bool differs = std::strcmp(text, name_) != 0;
    UpdateSave(text);
    std::snprintf(name_, kNameLimit + 1, "%s", text);
    // Sent once name_ holds the new text, so the parent can read it while handling the message.
    if (differs) SendMessage(parent, kMsgMotionRenamed, 0, 0);
  }
  return 0;
}

}  // namespace vorn::control
