// The bottom pane (talk buttons, the volume panes' buttons and "Mute" boxes) and the volume panes
// that pop out of it.
#include <algorithm>

#include "vorn/control/panes.h"

namespace vorn::control {

using namespace win;

namespace {
// Runs a 40-pixel strip at the bottom of the control window and the volume panes that pop out of
// it. While a volume pane is docked, its button and mute box are children of the strip, so
// BottomPane::OnCommand gets their clicks. PopOut moves them into the pane, where
// VolumePane::OnCommand gets them until DockBack returns them. PopOutPane decides from a timer,
// mouse capture, keys and activation when to dock again. User changes go to the control window as
// messages, except the microphone level, which is written to the Windows mixer.
constexpr UINT_PTR kPopTimer = 501;
// The style has no WS_VISIBLE: PopOut shows the pane and DockBack hides it again.
constexpr DWORD kPaneStyle = WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_DLGFRAME;
// Docked and popped-out bitmaps (normal, pressed, hover, disabled) by kind.
constexpr int kDocked[3][4] = {{0, 0, 0, 0}, {206, 209, 208, 207}, {210, 213, 212, 211}};
// Row 0 is a filler, so that kind_ (1 or 2) can index both tables directly.
constexpr int kPopped[3][4] = {{0, 0, 0, 0}, {217, 214, 215, 216}, {221, 218, 219, 220}};

// Goes through screen coordinates as the common space, so it does not matter how the two windows
// are nested.
RECT rectIn(HWND h, HWND in) {
  RECT r;
  GetWindowRect(h, &r);
  POINT a{0, 0};
  ClientToScreen(h, &a);
  ScreenToClient(in, &a);
  return RECT{a.x, a.y, a.x + (r.right - r.left), a.y + (r.bottom - r.top)};
}

// The position is relative to the new parent, so the parent has to change first; moved earlier,
// the child would be placed by the old parent's client area.
void moveInto(HWND child, HWND parent, int x, int y, int w, int h) {
  SetParent(child, parent);
  MoveWindow(child, x, y, w, h, TRUE);
}
}  // namespace

// VolumePane ------------------------------------------------------------------------------

VolumePane::~VolumePane() {
  // WM_DESTROY may have closed the mixer already; it clears mixer_, so the handle is not closed
  // twice.
  if (mixer_) mixerClose(mixer_);
  if (scaleBitmap_) DeleteObject(scaleBitmap_);
}

// The button and the mute box are created as children of the bottom pane, so they stay visible
// while this pane is hidden. The scale and the slider belong to the pane itself. Values given to
// SetState beforehand are picked up here.
bool VolumePane::Create(HWND control, HWND bottom, int x, int y) {
  control_ = control;
  bottom_ = bottom;
  x_ = x;
  y_ = y;
  if (!PaneWindow::Create(bottom, RECT{x, y, x + 135, y + 40}, kPaneStyle)) return false;
  // Both volume panes put their controls under the same parent. The shift of 2 for kind 2 keeps
  // the control ids apart.
  const int idShift = kind_ == 2 ? 2 : 0;
  if (!button_.Create(bottom, RECT{x + 2, y + 8, x + 26, y + 32}, kButtonId + idShift)) return false;
  SetButtonBitmaps();
  // Starts as an empty string, so the box simply has no label if the control window writes nothing
  // into it.
  char text[260] = "";
  SendMessage(control, kMsgGetText, 24, reinterpret_cast<LPARAM>(text));
  mute_ = CreateWindowEx(0, "BUTTON", text, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, x + 28, y + 13, 60, 20,
                         bottom, reinterpret_cast<HMENU>(static_cast<intptr_t>(kMuteId + idShift)), nullptr, nullptr);
  SendMessage(mute_, BM_SETCHECK, muted_ ? BST_CHECKED : BST_UNCHECKED, 0);
  EnableWindow(button_.hwnd(), !muted_);
  scale_ = CreateWindowEx(0, "STATIC", "", WS_CHILD | WS_VISIBLE | SS_BITMAP, 14, 40, 112, 12, hwnd_, nullptr, nullptr,
                          nullptr);
  scaleBitmap_ = LoadPaneBitmap(230);
  SendMessage(scale_, STM_SETIMAGE, 0, reinterpret_cast<LPARAM>(scaleBitmap_));
  slider_ = CreateWindowEx(0, "msctls_trackbar32", "slider", WS_CHILD | WS_TABSTOP | TBS_NOTICKS | TBS_BOTH, 5, 60, 130,
                           30, hwnd_, nullptr, nullptr, nullptr);
  SendMessage(slider_, TBM_SETRANGE, TRUE, MAKELPARAM(0, 100));
  SendMessage(slider_, TBM_SETPOS, TRUE, volume_);
  // Comes last because ReadMixer writes to the slider and the mute box, and the mixer needs hwnd_
  // for its notifications. A successful read replaces the volume_ set above.
  if (kind_ == 2) StartMixer();
  return mute_ && scale_ && slider_;
}

// Walks from mixer device 0 to its recording destination, then through the sources of that
// destination to the first microphone line, and keeps the id and bounds of its volume control. Any
// failure on the way leaves haveControl_ false, which turns ReadMixer and the mixer part of
// OnHScroll into no-ops.
void VolumePane::StartMixer() {
  mixerDevices_ = mixerGetNumDevs();
  if (mixerDevices_ < 1) return;
  // CALLBACK_WINDOW makes Windows send MM_MIXM_CONTROL_CHANGE to this pane, so changes made by
  // other programs reach ProcessMessage.
  if (mixerOpen(&mixer_, 0, reinterpret_cast<uintptr_t>(hwnd_), 0, CALLBACK_WINDOW) != MMSYSERR_NOERROR) {
    mixer_ = nullptr;
    return;
  }
  if (mixerGetDevCaps(reinterpret_cast<uintptr_t>(mixer_), &caps_, sizeof caps_) != MMSYSERR_NOERROR) return;
  auto obj = reinterpret_cast<HMIXEROBJ>(mixer_);
  MIXERLINE dst{};
  dst.cbStruct = sizeof dst;
  dst.dwComponentType = MIXERLINE_COMPONENTTYPE_DST_WAVEIN;
  if (mixerGetLineInfo(obj, &dst, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_COMPONENTTYPE) != MMSYSERR_NOERROR) return;
  for (DWORD i = 0; i < dst.cConnections; ++i) {
    MIXERLINE src{};
    src.cbStruct = sizeof src;
    src.dwDestination = dst.dwDestination;
    src.dwSource = i;
    // One source that cannot be queried does not end the search.
    if (mixerGetLineInfo(obj, &src, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_SOURCE) != MMSYSERR_NOERROR) continue;
    if (src.dwComponentType != MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE) continue;
    channels_ = src.cChannels;
    MIXERCONTROL control{};
    MIXERLINECONTROLS lc{};
    lc.cbStruct = sizeof lc;
    lc.dwLineID = src.dwLineID;
    lc.dwControlType = MIXERCONTROL_CONTROLTYPE_VOLUME;
    lc.cControls = 1;
    lc.cbmxctrl = sizeof control;
    lc.pamxctrl = &control;
    if (mixerGetLineControls(obj, &lc, MIXER_OBJECTF_HMIXER | MIXER_GETLINECONTROLSF_ONEBYTYPE) == MMSYSERR_NOERROR) {
      controlId_ = control.dwControlID;
      minimum_ = control.Bounds.dwMinimum;
      maximum_ = control.Bounds.dwMaximum;
      haveControl_ = true;
    }
    // The search ends at the first microphone line, whether or not a volume control was found on
    // it.
    break;
  }
  ReadMixer();
}

// Runs once at start and again on each change notice for our control. Setting the slider by
// TBM_SETPOS sends no WM_HSCROLL, so a reading is not written back to the mixer.
void VolumePane::ReadMixer() {
  if (!mixer_ || !haveControl_) return;
  MIXERCONTROLDETAILS_UNSIGNED value{};
  MIXERCONTROLDETAILS d{};
  d.cbStruct = sizeof d;
  d.dwControlID = controlId_;
  d.cChannels = 1;
  d.cbDetails = sizeof value;
  d.paDetails = &value;
  if (mixerGetControlDetails(reinterpret_cast<HMIXEROBJ>(mixer_), &d, MIXER_OBJECTF_HMIXER | MIXER_GETCONTROLDETAILSF_VALUE) !=
      MMSYSERR_NOERROR)
    return;
  lastValue_ = value.dwValue;
  const DWORD span = maximum_ - minimum_;
  // The product is taken in 64 bits because value times 100 can pass 32 bits. With bounds 0 and
  // 65535, a reading of 32768 gives 50. Equal bounds give 0 instead of a division by zero.
  volume_ = span == 0 ? 0 : int(uint64_t(value.dwValue) * 100 / span);
  SendMessage(slider_, TBM_SETPOS, TRUE, volume_);
  SendMessage(mute_, BM_SETCHECK, muted_ ? BST_CHECKED : BST_UNCHECKED, 0);
}

void VolumePane::SetButtonBitmaps() {
  const int* b = popped_ ? kPopped[kind_] : kDocked[kind_];
  button_.SetBitmaps(b[0], b[1], b[2], b[3]);
}

// Stores the state and shows it without telling the control window or the mixer. The handle checks
// let it run before Create, which then reads volume_ and muted_. An input of 130 is kept as 100.
void VolumePane::SetState(int volume, bool muted) {
  volume_ = std::clamp(volume, 0, 100);
  muted_ = muted;
  if (slider_) SendMessage(slider_, TBM_SETPOS, TRUE, volume_);
  if (mute_) SendMessage(mute_, BM_SETCHECK, muted_ ? BST_CHECKED : BST_UNCHECKED, 0);
  if (button_.hwnd()) EnableWindow(button_.hwnd(), !muted_);
}

// Works as a toggle: a second call docks the pane. A size of -1 selects the default, 135 by 100.
// The pane opens right and down from its docked place, or left and up where the work area would be
// exceeded, and the button keeps its place on the screen.
void VolumePane::PopOut(int width, int height) {
  if (popped_) {
    DockBack();
    return;
  }
  if (width == -1) width = 135;
  if (height == -1) height = 100;
  RECT desk;
  SystemParametersInfo(SPI_GETWORKAREA, 0, &desk, 0);
  // Kept for DockBack, which restores the pane and places the button and the mute box from this
  // rectangle.
  docked_ = rectIn(hwnd_, bottom_);
  RECT screen;  // the pane's place on the screen
  {
    POINT o{0, 0};
    ClientToScreen(hwnd_, &o);
    screen = RECT{o.x, o.y, o.x + (docked_.right - docked_.left), o.y + (docked_.bottom - docked_.top)};
  }
  POINT buttonAt{0, 0}, muteAt{0, 0};  // on the screen
  ClientToScreen(button_.hwnd(), &buttonAt);
  ClientToScreen(mute_, &muteAt);
  // Has to be read while the pane is still a child, since SetParent below detaches it.
  savedParent_ = GetParent(hwnd_);
  // As a pop-up the pane is no longer clipped to the 40-pixel strip.
  SetWindowLong(hwnd_, GWL_STYLE, LONG((DWORD(GetWindowLong(hwnd_, GWL_STYLE)) & ~WS_CHILD) | WS_POPUP));
  SetParent(hwnd_, nullptr);
  int dx = 0, dy = 0, checkShift = 0, scaleDx = 0, scaleDy = 0;
  // Example: width 150, screen.left 1200, work area ending at 1280. 1350 is too far, so dx is -122
  // and the pane spans 1078 to 1228, just past the button. The mute box moves from offset 28 to
  // -60; being 60 wide, it then ends left of the button at offset 2.
  if (desk.right < screen.left + width) {
    dx = 28 - width;
    checkShift = -88;
    scaleDx = width - 140;
  }
  // With height 100, dy is -60, so the button row lands near the bottom of the pane. scaleDy is
  // -30, which puts the scale at y 10 and the slider at y 30, above that row.
  if (desk.bottom < screen.top + height) {
    dy = 40 - height;
    scaleDy = height - 130;
  }
  const int left = screen.left + dx, top = screen.top + dy;
  MoveWindow(hwnd_, left, top, width, height, TRUE);
  ShowWindow(hwnd_, SW_SHOW);
  // The saved screen position minus the pane's new corner gives the place inside the pane, so the
  // button does not jump under the mouse.
  moveInto(button_.hwnd(), hwnd_, buttonAt.x - left, buttonAt.y - top, 24, 24);
  moveInto(mute_, hwnd_, muteAt.x - left + checkShift, muteAt.y - top, 60, 20);
  MoveWindow(scale_, 14 + scaleDx, 40 + scaleDy, 112, 12, TRUE);
  MoveWindow(slider_, 5 + scaleDx, 60 + scaleDy, 130, 30, TRUE);
  ShowWindow(slider_, SW_SHOW);
  popped_ = true;
  SetButtonBitmaps();
  // Every 100 ms the timer lets PopOutPane::ProcessMessage compare the cursor with the pane and
  // take or release the mouse capture.
  SetTimer(hwnd_, kPopTimer, 100, nullptr);
  InvalidateRect(bottom_, nullptr, TRUE);
}

// Undoes PopOut step by step and does nothing when the pane is docked, so the several triggers
// that call it need no check of their own.
void VolumePane::DockBack() {
  if (!popped_) return;
  ShowWindow(hwnd_, SW_HIDE);
  KillTimer(hwnd_, kPopTimer);
  // The timer may have taken the capture while the cursor was outside; kept, it would go on
  // sending mouse input to a hidden pane.
  if (GetCapture() == hwnd_) ReleaseCapture();
  SetParent(hwnd_, savedParent_);
  SetWindowLong(hwnd_, GWL_STYLE, LONG((DWORD(GetWindowLong(hwnd_, GWL_STYLE)) & ~WS_POPUP) | WS_CHILD));
  MoveWindow(hwnd_, docked_.left, docked_.top, docked_.right - docked_.left, docked_.bottom - docked_.top, TRUE);
  // These offsets, and those of the scale and slider below, repeat the layout in Create. A change
  // there has to be made here too.
  moveInto(button_.hwnd(), bottom_, docked_.left + 2, docked_.top + 8, 24, 24);
  moveInto(mute_, bottom_, docked_.left + 28, docked_.top + 13, 60, 20);
  MoveWindow(scale_, 14, 40, 112, 12, TRUE);
  MoveWindow(slider_, 5, 60, 130, 30, TRUE);
  ShowWindow(slider_, SW_HIDE);
  popped_ = false;
  SetButtonBitmaps();
  InvalidateRect(bottom_, nullptr, TRUE);
}

// Gets these clicks while the pane is popped out, when the button and the mute box are its
// children. BottomPane::OnCommand handles the same controls in the docked state.
LRESULT VolumePane::OnCommand(WPARAM w, LPARAM l) {
  const HWND from = reinterpret_cast<HWND>(l);
  if (from == mute_ && HIWORD(w) == BN_CLICKED) {
    const bool checked = SendMessage(mute_, BM_GETCHECK, 0, 0) == BST_CHECKED;
    EnableWindow(button_.hwnd(), !checked);
    // Muting disables the button, so the pane is docked at once.
    if (checked) DockBack();
    muted_ = checked;
    SendMessage(control_, kMsgMute, WPARAM(kind_), checked ? 1 : 0);
  } else if (from == button_.hwnd()) {
    DockBack();
  }
  return 0;
}

void VolumePane::OnHScroll(WPARAM w, LPARAM l) {
  if (reinterpret_cast<HWND>(l) != slider_ || !slider_) return;
  const WORD code = LOWORD(w);
  // Only the two thumb codes carry the position in the high word. For keys and page clicks it has
  // to be asked from the trackbar.
  const int pos = (code == SB_THUMBTRACK || code == SB_THUMBPOSITION) ? int(HIWORD(w))
                                                                        : int(SendMessage(slider_, TBM_GETPOS, 0, 0));
  volume_ = pos;
  // Kind 1 reports the speaker level to the control window. The other kind writes the mixer
  // control found by StartMixer and sends no message.
  if (kind_ == 1) {
    SendMessage(control_, kMsgSpeakerVolume, 1, pos);
  } else if (mixer_ && haveControl_) {
    // One value for all channels.
    MIXERCONTROLDETAILS_UNSIGNED value{DWORD(uint64_t(maximum_ - minimum_) * DWORD(pos) / 100)};
    MIXERCONTROLDETAILS d{};
    d.cbStruct = sizeof d;
    d.dwControlID = controlId_;
    d.cChannels = 1;
    d.cbDetails = sizeof value;
    d.paDetails = &value;
    mixerSetControlDetails(reinterpret_cast<HMIXEROBJ>(mixer_), &d, MIXER_OBJECTF_HMIXER | MIXER_SETCONTROLDETAILSF_VALUE);
  }
}

bool VolumePane::ProcessMessage(UINT msg, WPARAM w, LPARAM l, LRESULT* result) {
  if (msg == MM_MIXM_CONTROL_CHANGE) {
    // The notice carries the mixer handle in w and the control id in l. Changes to other controls
    // on the same mixer are ignored.
    if (mixer_ && reinterpret_cast<HMIXER>(w) == mixer_ && haveControl_ && DWORD(l) == controlId_) ReadMixer();
    *result = 0;
    return true;
  }
  // Falls through to the base handling on purpose; clearing mixer_ keeps the destructor from
  // closing it again.
  if (msg == WM_DESTROY && mixer_) {
    mixerClose(mixer_);
    mixer_ = nullptr;
  }
  return PopOutPane::ProcessMessage(msg, w, l, result);
}

// PopOutPane ------------------------------------------------------------------------------

bool PopOutPane::ProcessMessage(UINT msg, WPARAM w, LPARAM l, LRESULT* result) {
  *result = 0;
  switch (msg) {
    case WM_ACTIVATE:
      // A low word of 0 means that the window is losing activation, as when the user switches to
      // another window.
      if (LOWORD(w) == 0) DockBack();
      return true;
    case WM_CLOSE:
      DockBack();
      return true;
    case WM_KEYDOWN:
      if (w == VK_ESCAPE) {
        DockBack();
        return true;
      }
      break;
    case WM_TIMER:
      if (w == kPopTimer) {
        POINT p;
        GetCursorPos(&p);
        RECT r;
        GetWindowRect(hwnd_, &r);  // a pop-up: on the screen
        const bool inside = p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
        if (inside && GetCapture() == hwnd_) ReleaseCapture();
        // With the cursor outside, the capture routes the next click to this pane, which is how a
        // click elsewhere closes it. Inside, the capture is released so that the slider and the
        // buttons get their own mouse input.
        if (!inside && GetCapture() != hwnd_) SetCapture(hwnd_);
        return true;
      }
      break;
    case WM_LBUTTONDOWN: {
      // Under capture a click left of or above the pane has negative coordinates. The cast to
      // int16_t keeps the sign; without it, -5 would read as 65531.
      POINT p{int16_t(LOWORD(uintptr_t(l))), int16_t(HIWORD(uintptr_t(l)))};
      RECT c;
      GetClientRect(hwnd_, &c);
      if (p.x < c.left || p.y < c.top || p.x >= c.right || p.y >= c.bottom) {
        if (GetCapture() == hwnd_) ReleaseCapture();
        DockBack();
      }
      POINT s = p;
      ClientToScreen(hwnd_, &s);
      HWND under = WindowFromPoint(s);
      if (under && under != hwnd_) {
        ScreenToClient(under, &s);
        PostMessage(under, WM_LBUTTONDOWN, w, MAKELPARAM(WORD(s.x), WORD(s.y)));
      }
      return true;
    }
    default:
      break;
  }
  return PaneWindow::ProcessMessage(msg, w, l, result);
}

// BottomPane ------------------------------------------------------------------------------

BottomPane::BottomPane() = default;
BottomPane::~BottomPane() = default;

bool BottomPane::Create(HWND control, int x, int y) {
  control_ = control;
  if (!PaneWindow::Create(control, RECT{x, y, x + 220, y + 40}, WS_CHILD | WS_CLIPSIBLINGS)) return false;
  // Both talk buttons share one place and start hidden. Just one is shown at a time, chosen by
  // toggleStyle_.
  for (BitmapButton* b : {&toggleTalk_, &pushTalk_}) {
    const int id = b == &toggleTalk_ ? kToggleTalkId : kPushTalkId;
    if (!b->Create(hwnd_, RECT{talkX_, 8, talkX_ + 24, 32}, id, WS_CHILD | BS_OWNERDRAW)) return false;
    b->SetBitmaps(202, 203, 204, 205);
  }
  pushTalk_.pushMode = true;
  ShowWindow(toggleStyle_ ? toggleTalk_.hwnd() : pushTalk_.hwnd(), SW_SHOW);
  // Stops at the first pane that fails. With speakerX_ at 50 the speaker button covers 52 to 76
  // and its mute box 78 to 138, where the microphone pane begins.
  return zoom_.Create(control, hwnd_, 0, 2, false, 24, 24) && speaker_.Create(control, hwnd_, speakerX_, 0) &&
         microphone_.Create(control, hwnd_, 138, 0);
}

// Style 2 selects the push button; every other value selects the toggle button.
void BottomPane::SetTalkStyle(int style) {
  toggleStyle_ = style != 2;
  ShowWindow(toggleTalk_.hwnd(), toggleStyle_ ? SW_SHOW : SW_HIDE);
  ShowWindow(pushTalk_.hwnd(), toggleStyle_ ? SW_HIDE : SW_SHOW);
}

void BottomPane::SetZoomVisible(bool visible) {
  zoomVisible_ = visible;
  ShowWindow(zoom_.button(), visible ? SW_SHOW : SW_HIDE);
  // The zoom button is 24 wide at the left edge, so the talk button starts at 27 beside it, or at
  // 10 without it.
  talkX_ = visible ? 27 : 10;
  speakerX_ = visible ? 50 : 45;
  MoveWindow(toggleTalk_.hwnd(), talkX_, 8, 24, 24, TRUE);
  MoveWindow(pushTalk_.hwnd(), talkX_, 8, 24, 24, TRUE);
}

// Returns the height left above the strip: a height of 300 puts the strip at 260 and returns 260.
// Below 320 by 90 the strip is hidden and gives back the full height, but wantedVisible_ is kept,
// so it reappears when the window grows.
int BottomPane::Place(int width, int height) {
  if (width < 320 || height < 90) {
    ShowWindow(hwnd_, SW_HIDE);
    return height;
  }
  MoveWindow(hwnd_, 0, height - 40, 220, 40, TRUE);
  if (wantedVisible_) ShowWindow(hwnd_, SW_SHOW);
  return height - 40;
}

// Either pointer may be null. A hidden pane reports width 0 but still height 40.
bool BottomPane::GetSize(int* width, int* height) {
  const bool visible = IsWindowVisible(hwnd_) != FALSE;
  if (height) *height = 40;
  if (width) *width = visible ? 220 : 0;
  return visible;
}

void BottomPane::Show(int command) {
  ShowWindow(hwnd_, command);
  // Remembered for Place, which may hide the strip for lack of room and must know whether to show
  // it again.
  wantedVisible_ = command == SW_SHOW || command == SW_SHOWNORMAL;
}

// A volume button needs both the permission and an unmuted pane. The mute flags are those stored
// by SetState, so call SetAudioState first when both change.
void BottomPane::EnableAudio(bool talk, bool listen) {
  EnableWindow(toggleTalk_.hwnd(), talk);
  EnableWindow(pushTalk_.hwnd(), talk);
  EnableWindow(microphone_.muteBox(), talk);
  EnableWindow(microphone_.button(), talk && !microphone_.muted());
  EnableWindow(speaker_.muteBox(), listen);
  EnableWindow(speaker_.button(), listen && !speaker_.muted());
}

void BottomPane::SetAudioState(int volume, bool speakerMuted, bool microphoneMuted) {
  speaker_.SetState(volume, speakerMuted);
  // The microphone's own volume is passed back in, so only its mute flag changes; its level comes
  // from the mixer.
  microphone_.SetState(microphone_.volume(), microphoneMuted);
}

// Clears the latch without sending kMsgTalk, so the control window is not told to stop talking.
void BottomPane::ResetTalk() {
  toggleTalk_.latched = false;
  InvalidateRect(toggleTalk_.hwnd(), nullptr, FALSE);
}

void BottomPane::SetFont(HFONT font) {
  zoom_.SetFont(font);
  const WPARAM f = reinterpret_cast<WPARAM>(font);
  for (HWND h : {hwnd_, speaker_.muteBox(), microphone_.muteBox()})
    if (h) SendMessage(h, WM_SETFONT, f, TRUE);
}

LRESULT BottomPane::OnCommand(WPARAM w, LPARAM l) {
  const WORD code = HIWORD(w);
  // A quick second click on an owner-drawn button arrives as BN_DOUBLECLICKED. Without it, fast
  // toggling would lose every other click.
  if (code != BN_CLICKED && code != BN_DOUBLECLICKED) return 0;
  const HWND from = reinterpret_cast<HWND>(l);
  if (from == zoom_.button()) {
    zoom_.PopOut(-1, -1);
  } else if (from == speaker_.button()) {
    speaker_.PopOut(150, -1);
  } else if (from == microphone_.button()) {
    microphone_.PopOut(150, -1);
  } else if (from == toggleTalk_.hwnd()) {
    toggleTalk_.latched = !toggleTalk_.latched;
    InvalidateRect(toggleTalk_.hwnd(), nullptr, FALSE);
    SendMessage(control_, kMsgTalk, toggleTalk_.latched ? 1 : 0, 0);
  } else if (from == speaker_.muteBox() || from == microphone_.muteBox()) {
    VolumePane& pane = from == speaker_.muteBox() ? speaker_ : microphone_;
    const bool checked = SendMessage(from, BM_GETCHECK, 0, 0) == BST_CHECKED;
    pane.SetState(pane.volume(), checked);
    // 1 stands for the speaker and 2 for the microphone, the same numbers that VolumePane sends as
    // its kind_.
    SendMessage(control_, kMsgMute, &pane == &speaker_ ? 1 : 2, checked ? 1 : 0);
  }
  return 0;
}

bool BottomPane::ProcessMessage(UINT msg, WPARAM w, LPARAM l, LRESULT* result) {
  // The push button has no branch in OnCommand: it reports press and release by this message, and
  // an l of 1 starts talk while any other value ends it.
  if (msg == kMsgPushButton && reinterpret_cast<HWND>(w) == pushTalk_.hwnd()) {
    SendMessage(control_, kMsgTalk, l == 1 ? 1 : 0, 0);
    *result = 0;
    return true;
  }
  return PaneWindow::ProcessMessage(msg, w, l, result);
}

}  // namespace vorn::control
