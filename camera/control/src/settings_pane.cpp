// The settings panes: the five streaming options, their texts and values asked from the control
// (4125, 4127 to 4129), Save reported with 4126.
#include <algorithm>

#include "vorn/control/panes.h"

namespace vorn::control {

using namespace win;

namespace {

// A child with the parent's text `number` (-1: none).
HWND make(HWND pane, HWND parent, const char* cls, DWORD style, int x, int y, int w, int h, int id, int number,
          DWORD ex = 0) {
  // The buffer starts empty, so a child made with -1, or one whose text the parent leaves
  // unanswered, gets no caption. The message carries no buffer size, so the parent's text has to
  // fit 260 bytes with its terminator.
  char text[260] = "";
  if (number >= 0) SendMessage(parent, kMsgGetText, WPARAM(number), reinterpret_cast<LPARAM>(text));
  return CreateWindowEx(ex, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, pane,
                        reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr, nullptr);
}

constexpr DWORD kRadio = BS_AUTORADIOBUTTON, kDropList = 0x0003 /* CBS_DROPDOWNLIST */;

// Every call here has a lowest value of 1, so a parent that does not handle the message and
// returns 0 gives the fallback. For example, 0 or 4 for option 1 becomes 3.
int ask(HWND parent, int which, int* place, int lo, int hi, int fallback) {
  const int v = int(SendMessage(parent, kMsgGetOption, WPARAM(which), reinterpret_cast<LPARAM>(place)));
  return v < lo || v > hi ? fallback : v;
}

bool checked(HWND pane, int id) { return IsDlgButtonChecked(pane, id) == BST_CHECKED; }
// BM_SETCHECK does not clear the other radio buttons of the group as a click does, so this suits a
// new pane where none is checked yet. Use it once for each group.
void check(HWND pane, int id) { SendDlgItemMessage(pane, id, BM_SETCHECK, BST_CHECKED, 0); }

}  // namespace

// SettingsPane ----------------------------------------------------------------------------

bool SettingsPane::Create(HWND parent, int x, int y) {
  if (!PaneWindow::Create(parent, RECT{x, y, x + 420, y + 335}, WS_CHILD | WS_CLIPSIBLINGS)) return false;
  SetWindowPos(hwnd_, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  HWND p = hwnd_;
  make(p, parent, "BUTTON", BS_GROUPBOX, 1, 20, 400, 60, kMediaGroup, 0);
  // WS_GROUP starts a radio group that runs, in creation order, up to the next child with
  // WS_GROUP. Moving a child or dropping the style would let a click in one group clear a choice
  // in another.
  HWND first = make(p, parent, "BUTTON", kRadio | WS_GROUP, 10, 45, 135, 20, kVideoAudio, 1);
  make(p, parent, "BUTTON", kRadio | WS_TABSTOP, 150, 45, 120, 20, kVideoOnly, 2);
  make(p, parent, "BUTTON", kRadio | WS_TABSTOP, 275, 45, 120, 20, kAudioOnly, 3);
  make(p, parent, "BUTTON", BS_GROUPBOX, 1, 85, 400, 60, kProtocolGroup, 8);
  make(p, parent, "BUTTON", kRadio | WS_GROUP | WS_TABSTOP, 10, 110, 130, 20, kUdp, 9);
  make(p, parent, "BUTTON", kRadio, 210, 110, 130, 20, kHttp, 10);
  make(p, parent, "BUTTON", BS_GROUPBOX, 1, 150, 400, 80, kStreamGroup, 4);
  make(p, parent, "BUTTON", kRadio | WS_GROUP | WS_TABSTOP, 10, 170, 160, 20, kStreaming, 5);
  make(p, parent, "BUTTON", kRadio, 10, 195, 120, 20, kSingleJpeg, 6);
  HWND seconds = make(p, parent, "COMBOBOX", kDropList | WS_BORDER | WS_TABSTOP, 150, 195, 45, 200, kSeconds, -1,
                      WS_EX_CLIENTEDGE);
  // The list has to be filled before CB_SETCURSEL below, which fails on an index the list does not
  // have.
  SendMessage(parent, kMsgFillSeconds, reinterpret_cast<WPARAM>(seconds), 0);
  make(p, parent, "STATIC", 0, 200, 195, 160, 20, kSecondsCaption, 7);
  make(p, parent, "BUTTON", BS_GROUPBOX, 1, 235, 400, 60, kTalkGroup, 11);
  make(p, parent, "BUTTON", kRadio | WS_GROUP | WS_TABSTOP, 10, 260, 125, 20, kToggle, 12);
  make(p, parent, "BUTTON", kRadio, 210, 260, 125, 20, kPush, 13);
  make(p, parent, "BUTTON", BS_PUSHBUTTON | WS_TABSTOP | WS_GROUP, 340, 300, 60, 30, kSave, 14);
  // The current values.
  const int media = ask(parent, 1, nullptr, 1, 3, 3);
  check(p, media == 1 ? kAudioOnly : media == 2 ? kVideoOnly : kVideoAudio);
  check(p, ask(parent, 2, nullptr, 1, 2, 2) == 1 ? kUdp : kHttp);
  // Stays 0, the first entry of the list, when the parent writes nothing here. The number is used
  // as a list index, not as a count of seconds.
  int secPerFrame = 0;
  const int streaming = ask(parent, 3, &secPerFrame, 1, 2, 1);
  check(p, streaming == 2 ? kSingleJpeg : kStreaming);
  SendMessage(seconds, CB_SETCURSEL, WPARAM(secPerFrame), 0);
  EnableSeconds(streaming == 2);
  check(p, ask(parent, 4, nullptr, 1, 2, 1) == 2 ? kPush : kToggle);
  SetFocus(first);
  return true;
}

// Disabling leaves the selection in place, so GetChoices still reads the index while streaming is
// chosen, and a switch back to single JPEG finds the earlier choice.
void SettingsPane::EnableSeconds(bool on) {
  EnableWindow(GetDlgItem(hwnd_, kSeconds), on);
  EnableWindow(GetDlgItem(hwnd_, kSecondsCaption), on);
}

LRESULT SettingsPane::OnCommand(WPARAM w, LPARAM) {
  // Notices of the combo box arrive here too, with other codes. They can be dropped because the
  // selection is only read when GetChoices is called.
  if (HIWORD(w) != BN_CLICKED) return 0;
  switch (LOWORD(w)) {
    // The message carries no values: the choices stay in the controls until GetChoices reads them.
    // The first parameter tells the panes apart, 0 here and 1 from the download pane.
    case kSave: SendMessage(GetParent(hwnd_), kMsgSaveSettings, 0, 0); break;
    case kStreaming: EnableSeconds(false); break;
    case kSingleJpeg: EnableSeconds(true); break;
    default: break;
  }
  return 0;
}

void SettingsPane::GetChoices(PaneChoices* out) {
  if (!out) return;
  out->mediaOption = checked(hwnd_, kVideoOnly) ? 2 : checked(hwnd_, kAudioOnly) ? 1 : 3;
  out->protocolOpt = checked(hwnd_, kUdp) ? 1 : 2;
  out->streamingOpt = checked(hwnd_, kSingleJpeg) ? 2 : 1;
  // With nothing selected this is CB_ERR, -1, and it is passed on as it is.
  out->secPerJpegFrame = int(SendDlgItemMessage(hwnd_, kSeconds, CB_GETCURSEL, 0, 0));
  out->talkButtonStyle = checked(hwnd_, kPush) ? 2 : 1;
}

int SettingsPane::Place(int width, int height) {
  width = std::max(width, 100);
  const int vbar = GetSystemMetrics(SM_CXVSCROLL), hbar = GetSystemMetrics(SM_CYHSCROLL);
  bool vertical = height < 335, horizontal = width < 420;
  // One scroll bar takes room from the other direction and can make the second one necessary. With
  // bars of 17, a height of 340 and a width of 400, the horizontal bar is needed, 340 is below
  // 352, and so the vertical one appears too.
  if (!vertical && horizontal && height < 335 + hbar) vertical = true;
  if (!horizontal && vertical && width < 420 + vbar) horizontal = true;
  const int w = std::min(420 + (vertical ? vbar : 0), width), h = std::min(335 + (horizontal ? hbar : 0), height);
  ShowScrollBar(hwnd_, SB_VERT, vertical);
  ShowScrollBar(hwnd_, SB_HORZ, horizontal);
  const int x = (width - w) / 2;
  MoveWindow(hwnd_, x, (height - h) / 2 + 1, w, h, TRUE);
  // The window size and the bars have just changed, so the old position and ranges no longer fit.
  // Before scrollReady_ is set the pane is only moved.
  if (scrollReady_) {
    ResetScroll();
    UpdateScrollRanges();
  }
  return x;
}

// DownloadSettingsPane --------------------------------------------------------------------

bool DownloadSettingsPane::Create(HWND parent, int x, int y) {
  if (!PaneWindow::Create(parent, RECT{x, y, x + 550, y + 280}, WS_CHILD | WS_CLIPSIBLINGS)) return false;
  SetWindowPos(hwnd_, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  HWND p = hwnd_;
  make(p, parent, "BUTTON", BS_GROUPBOX, 1, 20, 550, 90, kMediaGroup, 43);
  HWND first = make(p, parent, "BUTTON", BS_AUTOCHECKBOX | WS_GROUP, 10, 45, 135, 20, kDisableAudio, 44);
  make(p, parent, "STATIC", 0, 10, 70, 220, 20, kTalkCaption, 45);
  HWND list = make(p, parent, "COMBOBOX", kDropList | WS_BORDER | WS_TABSTOP, 235, 70, 100, 200, kTalkList, -1,
                   WS_EX_CLIENTEDGE);
  SendMessage(parent, kMsgFillTalkStyles, reinterpret_cast<WPARAM>(list), 0);
  make(p, parent, "BUTTON", BS_GROUPBOX, 1, 120, 550, 120, kProtocolGroup, 8);
  make(p, parent, "STATIC", 0, 10, 150, 530, 20, kOrderNote, 46);
  make(p, parent, "STATIC", 0, 10, 180, 530, 20, kDefaultNote, 47);
  make(p, parent, "BUTTON", kRadio | WS_GROUP | WS_TABSTOP, 30, 210, 130, 20, kUdp, 9);
  make(p, parent, "BUTTON", kRadio, 210, 210, 130, 20, kHttp, 10);
  make(p, parent, "BUTTON", BS_PUSHBUTTON | WS_TABSTOP | WS_GROUP, 1, 245, 60, 30, kSave, 14);
  // The box has the opposite sense of the option: checked means video only (2). A stored 1 leaves
  // it unchecked, and GetChoices then gives 3.
  if (ask(parent, 1, nullptr, 1, 3, 3) == 2) check(p, kDisableAudio);
  // The styles count from 1 and the list from 0, so style 2 selects entry 1. GetChoices maps back
  // by testing for a nonzero index.
  SendMessage(list, CB_SETCURSEL, WPARAM(ask(parent, 4, nullptr, 1, 2, 1) - 1), 0);
  check(p, ask(parent, 2, nullptr, 1, 2, 2) == 1 ? kUdp : kHttp);
  SetFocus(first);
  return true;
}

LRESULT DownloadSettingsPane::OnCommand(WPARAM w, LPARAM) {
  if (HIWORD(w) == BN_CLICKED && LOWORD(w) == kSave) SendMessage(GetParent(hwnd_), kMsgSaveSettings, 1, 0);
  return 0;
}

void DownloadSettingsPane::GetChoices(PaneChoices* out) {
  if (!out) return;
  out->mediaOption = checked(hwnd_, kDisableAudio) ? 2 : 3;
  out->protocolOpt = checked(hwnd_, kUdp) ? 1 : 2;
  // This pane offers no JPEG mode, so streaming is fixed at 1 and secPerJpegFrame is not written:
  // the caller's value stays.
  out->streamingOpt = 1;
  out->talkButtonStyle = SendDlgItemMessage(hwnd_, kTalkList, CB_GETCURSEL, 0, 0) != 0 ? 2 : 1;
}

}  // namespace vorn::control
