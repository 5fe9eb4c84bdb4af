// The viewer control's own user interface: the window objects it draws inside its window
// (panes, bitmap buttons), keyboard navigation inside panes, and the messages the panes send.
#pragma once
#include <cstdint>

#include "win/gdi.h"
#include "win/hresult.h"
#include "win/mixer.h"
#include "win/user.h"

namespace vorn::control {

// Messages between the panes, the frame windows and the control.
enum : win::UINT {
  kMsgGetText = 4125,          // wParam text number, lParam buffer of 260 bytes
  kMsgSaveSettings = 4126,     // wParam 0 settings pane, 1 download-settings pane
  kMsgFillSeconds = 4127,      // wParam combo box
  kMsgGetOption = 4128,        // wParam 1..4, lParam null or (3) where SecPerJpegFrame goes
  kMsgFillTalkStyles = 4129,   // wParam combo box
  kMsgMute = 4225,             // wParam 1 speaker, 2 microphone; lParam 1 muted
  kMsgTalk = 4226,             // wParam 1 start, 0 stop
  kMsgSpeakerVolume = 4227,    // wParam 1, lParam 0..100
  kMsgMotionNew = 4025,
  kMsgMotionSave = 4026,
  kMsgMotionRenamed = 4027,
  kMsgFrameActivated = 5025,   // wParam frame index
  kMsgFrameDestroyed = 5026,
  kMsgFrameMoving = 5027,      // lParam rectangle on the screen
  kMsgPaintNavigator = 1801,
  kMsgZoomFrameMoved = 1802,   // lParam rectangle in navigator client coordinates
  kMsgZoomDisabled = 7125,     // lParam 1 disabled
  kMsgZoomFactor = 7126,       // lParam 100..400
  kMsgZoomOrigin = 7127,       // wParam x, lParam y in video pixels
  kMsgZoomPopped = 7128,
  kMsgPushButton = 4325,       // wParam the button, lParam 1 pressed, 2 released
};
// A notification that carries a child window comes back to that child as number + kReflect.
constexpr win::UINT kReflect = 8192;

// A window object: its handle, the procedure it replaced (a superclass's base, else
// DefWindowProc) and its own message handling.
class WindowObject {
 public:
  WindowObject() = default;
  virtual ~WindowObject();
  WindowObject(const WindowObject&) = delete;
  WindowObject& operator=(const WindowObject&) = delete;
  win::HWND hwnd() const { return hwnd_; }

 protected:
  // Returns true when it handled the message (with *result).
  virtual bool ProcessMessage(win::UINT msg, win::WPARAM w, win::LPARAM l, win::LRESULT* result);
  // After WM_NCDESTROY, when the window is gone.
  virtual void FinalMessage() {}
  win::LRESULT CallDefault(win::UINT msg, win::WPARAM w, win::LPARAM l);
  // Creates the window of a class registered once per kind under a name made at run time;
  // with `base` the class is a superclass of it.
  bool CreateObject(const char* kind, const char* base, win::DWORD exStyle, win::DWORD style, const win::RECT& r,
                    win::HWND parent, int id);
  static win::LRESULT Procedure(win::HWND h, win::UINT msg, win::WPARAM w, win::LPARAM l);

  win::HWND hwnd_ = nullptr;
  win::WNDPROC previous_ = win::DefWindowProc;
};

// The base of every pane: white, scrolls contents larger than itself, registered for keyboard
// navigation while it exists, reflects its children's notifications.
class PaneWindow : public WindowObject {
 public:
  static constexpr win::DWORD kDefaultStyle =
      win::WS_CHILD | win::WS_VISIBLE | win::WS_CLIPSIBLINGS | win::WS_CLIPCHILDREN;
  PaneWindow();
  ~PaneWindow() override;
  bool Create(win::HWND parent, const win::RECT& bounds, win::DWORD style = kDefaultStyle, win::DWORD exStyle = 0);
  // Scrolls the contents back to the origin.
  void ResetScroll();
  // Ranges and positions from the designed size and the client area.
  void UpdateScrollRanges();

  int hScrollPos() const { return hPos_; }
  int vScrollPos() const { return vPos_; }
  int hScrollRange() const { return hRange_; }
  int vScrollRange() const { return vRange_; }

 protected:
  bool ProcessMessage(win::UINT msg, win::WPARAM w, win::LPARAM l, win::LRESULT* result) override;
  virtual void OnHScroll(win::WPARAM w, win::LPARAM l);
  virtual win::HBRUSH StaticColour(win::HDC dc, win::HWND child);
  virtual win::LRESULT OnCommand(win::WPARAM w, win::LPARAM l);
  void OnVScroll(win::WPARAM w);

  win::HBRUSH background_ = nullptr;
  win::RECT full_{};  // the designed size: the client area at creation
  int hPos_ = 0, hRange_ = 0;  // units of 8 pixels
  int vPos_ = 0, vRange_ = 0;  // units of 4 pixels
  int vPage_ = 0;
  bool scrollReady_ = false;
};

// An owner-drawn push button painted from four bitmaps (normal, pressed, hover, disabled).
class BitmapButton : public WindowObject {
 public:
  static constexpr win::DWORD kDefaultStyle = win::WS_CHILD | win::WS_VISIBLE | win::BS_OWNERDRAW;
  BitmapButton() = default;
  ~BitmapButton() override;
  bool Create(win::HWND parent, const win::RECT& bounds, int id = 0, win::DWORD style = kDefaultStyle);
  // Bitmap numbers (0: none); the old bitmaps are deleted first.
  void SetBitmaps(int normal, int pressed, int hover, int disabled);
  bool latched = false;    // draws the pressed image while up
  bool pushMode = false;   // confines the cursor while pressed and reports press and release
  bool hovering() const { return hover_; }
  bool tracking() const { return pressed_; }

 protected:
  bool ProcessMessage(win::UINT msg, win::WPARAM w, win::LPARAM l, win::LRESULT* result) override;

 private:
  bool PointerInside();
  void Draw(const win::DRAWITEMSTRUCT& di);
  win::HBITMAP bitmaps_[4] = {};
  bool pressed_ = false;
  bool hover_ = false;
};

// A hollow rectangle over the video: a 4-pixel border (and maybe a small caption with a close
// box) around a hole cut by its window region. Dragged by its border, sized by its edges, kept
// inside `bounds` (parent client coordinates); reports to its parent (5025, 5026, 5027).
class FrameWindow : public WindowObject {
 public:
  explicit FrameWindow(bool hasCaption);
  ~FrameWindow() override;
  bool Create(win::HWND parent, const win::RECT& r, const char* text);
  // Small caption height + 4 with a caption, 4 without.
  int InnerTop() const;
  // Draws the caption again (after the owner changed text, selection or font).
  void DrawCaption();

  // Set by the owner.
  int index = -1;
  const char* text = nullptr;  // the owner's text; the first 16 characters show
  bool selected = false;
  win::RECT bounds{};
  win::HFONT font = nullptr;
  bool movable = true;
  bool hasCaption() const { return hasCaption_; }

 protected:
  bool ProcessMessage(win::UINT msg, win::WPARAM w, win::LPARAM l, win::LRESULT* result) override;

 private:
  void Clamp(win::RECT* screen, bool keepSize);
  bool hasCaption_;
};

// A pane that pops out of the bottom pane: docks back on deactivation, close, Escape and a click
// outside it (passed on to the window under the pointer); while out, timer 501 captures the
// pointer whenever it leaves the pane.
class PopOutPane : public PaneWindow {
 public:
  virtual void DockBack() = 0;
  bool poppedOut() const { return popped_; }

 protected:
  bool ProcessMessage(win::UINT msg, win::WPARAM w, win::LPARAM l, win::LRESULT* result) override;
  bool popped_ = false;
  win::RECT docked_{};  // in bottom-pane coordinates
  win::HWND savedParent_ = nullptr;
};

// A speaker (kind 1) or microphone (kind 2) volume pane: docked, its button and "Mute" check box
// sit in the bottom pane; popped out, a floating pane with them, the scale and a slider.
class VolumePane : public PopOutPane {
 public:
  // Control ids of the docked children in the bottom pane.
  static constexpr int kButtonId = 1001, kMuteId = 1002;  // + 2 for the microphone
  explicit VolumePane(int kind) : kind_(kind) {}
  ~VolumePane() override;
  bool Create(win::HWND control, win::HWND bottom, int x, int y);
  // Width and height (-1: 135 and 100); a second call while popped out docks back.
  void PopOut(int width, int height);
  void DockBack() override;
  bool muted() const { return muted_; }
  void SetState(int volume, bool muted);
  int volume() const { return volume_; }
  win::HWND button() const { return button_.hwnd(); }
  win::HWND muteBox() const { return mute_; }
  win::HWND slider() const { return slider_; }

 protected:
  bool ProcessMessage(win::UINT msg, win::WPARAM w, win::LPARAM l, win::LRESULT* result) override;
  win::LRESULT OnCommand(win::WPARAM w, win::LPARAM l) override;
  void OnHScroll(win::WPARAM w, win::LPARAM l) override;

 private:
  void SetButtonBitmaps();
  // The microphone's mixer: open it and find the volume control; read it into the slider.
  void StartMixer();
  void ReadMixer();
  int kind_;
  bool muted_ = false;
  int volume_ = 0;
  win::UINT mixerDevices_ = 0;
  win::HMIXER mixer_ = nullptr;
  win::MIXERCAPS caps_{};
  win::DWORD controlId_ = 0, minimum_ = 0, maximum_ = 0, channels_ = 0, lastValue_ = 0;
  bool haveControl_ = false;
  int x_ = 0, y_ = 0;
  win::HWND bottom_ = nullptr, control_ = nullptr;
  BitmapButton button_;
  win::HWND mute_ = nullptr, scale_ = nullptr, slider_ = nullptr;
  win::HBITMAP scaleBitmap_ = nullptr;
};

// The thumbnail of the whole picture with the zoom frame on it.
class ZoomNavigator : public WindowObject {
 public:
  ZoomNavigator() : frame_(false) {}
  bool Create(win::HWND pane, win::HWND owner, const win::RECT& r);
  // The frame for a thumbnail of w x h at `factor` percent, centred where it was.
  void SetFrame(int w, int h, int factor);
  // Proposes a screen rectangle to the frame (which clamps it), then moves the frame there.
  void MoveFrameTo(const win::RECT& screen);
  void SetLocked(bool locked);
  bool locked() const { return locked_; }
  FrameWindow& frame() { return frame_; }

 protected:
  bool ProcessMessage(win::UINT msg, win::WPARAM w, win::LPARAM l, win::LRESULT* result) override;

 private:
  win::RECT FrameRect();  // in navigator coordinates
  FrameWindow frame_;
  win::HWND pane_ = nullptr, owner_ = nullptr;
  bool locked_ = false;
};

// The digital zoom pane: docked a button, popped out the "Disable" box, the factor slider and
// the navigator. Reports 7125 to 7128 to the owner (the control).
class ZoomPane : public PopOutPane {
 public:
  static constexpr int kButtonId = 1007, kCheckId = 1008;
  ZoomPane();
  ~ZoomPane() override;
  bool Create(win::HWND owner, win::HWND bottom, int x, int y, bool popped, int buttonWidth, int buttonHeight);
  void SetVideoSize(int width, int height);
  void SetZoom(int factor, bool disabled);
  void EnableZoomControls(bool disabled, bool updateCheckBox);
  void PopOut(int width, int height);  // -1: 400 and 198
  void DockBack() override;
  // The titles docked and popped out, the check box text and the factor caption (cut to 259).
  void SetTexts(const char* dockedTitle, const char* poppedTitle, const char* checkText, const char* caption);
  // WM_SETFONT to the pane, its title, check box, factor caption and labels.
  void SetFont(win::HFONT font);
  int factor() const { return factor_; }
  int thumbWidth() const { return thumbW_; }
  int thumbHeight() const { return thumbH_; }
  bool showCheckBox = true;
  win::HWND button() const { return button_.hwnd(); }
  win::HWND checkBox() const { return check_; }
  win::HWND slider() const { return slider_; }
  win::HWND title() const { return title_; }
  ZoomNavigator& navigator() { return navigator_; }

 protected:
  bool ProcessMessage(win::UINT msg, win::WPARAM w, win::LPARAM l, win::LRESULT* result) override;
  win::LRESULT OnCommand(win::WPARAM w, win::LPARAM l) override;
  void OnHScroll(win::WPARAM w, win::LPARAM l) override;

 private:
  void Place(bool popped, int dy);
  void SetTitleAlignment(win::DWORD align);  // SS_LEFT or SS_RIGHT
  win::HWND owner_ = nullptr, bottom_ = nullptr;
  BitmapButton button_;
  int buttonW_ = 24, buttonH_ = 24;
  win::HWND title_ = nullptr, check_ = nullptr, caption_ = nullptr, current_ = nullptr, slider_ = nullptr,
            low_ = nullptr, high_ = nullptr;
  ZoomNavigator navigator_;
  int factor_ = 100;
  bool disabled_ = false;
  int videoW_ = 352, videoH_ = 288, thumbW_ = 176, thumbH_ = 144, offX_ = 0, offY_ = 0;
  char dockedTitle_[260] = {}, poppedTitle_[260] = {}, checkText_[260] = {}, captionText_[260] = {};
};

// The strip along the bottom of the video: talk buttons and the two volume panes.
class BottomPane : public PaneWindow {
 public:
  static constexpr int kToggleTalkId = 1005, kPushTalkId = 1006;
  BottomPane();
  ~BottomPane() override;
  bool Create(win::HWND control, int x, int y);
  void SetTalkStyle(int style);  // 2: push to talk, else toggle
  void SetZoomVisible(bool visible);
  // The height left for the video.
  int Place(int clientWidth, int clientHeight);
  bool GetSize(int* width, int* height);
  void Show(int command);
  void EnableAudio(bool talk, bool listen);
  void SetAudioState(int volume, bool speakerMuted, bool microphoneMuted);
  void ResetTalk();
  void SetZoomTexts(const char* dockedTitle, const char* poppedTitle, const char* checkText, const char* caption) {
    zoom_.SetTexts(dockedTitle, poppedTitle, checkText, caption);
  }
  // The zoom pane's font; WM_SETFONT also to the bottom pane and both "Mute" check boxes.
  void SetFont(win::HFONT font);
  VolumePane& speaker() { return speaker_; }
  ZoomPane& zoom() { return zoom_; }
  VolumePane& microphone() { return microphone_; }
  win::HWND toggleTalk() const { return toggleTalk_.hwnd(); }
  win::HWND pushTalk() const { return pushTalk_.hwnd(); }

 protected:
  bool ProcessMessage(win::UINT msg, win::WPARAM w, win::LPARAM l, win::LRESULT* result) override;
  win::LRESULT OnCommand(win::WPARAM w, win::LPARAM l) override;

 private:
  win::HWND control_ = nullptr;
  ZoomPane zoom_;
  VolumePane speaker_{1}, microphone_{2};
  BitmapButton toggleTalk_, pushTalk_;
  bool toggleStyle_ = true;
  bool wantedVisible_ = true;
  bool zoomVisible_ = true;
  int talkX_ = 27;
  int speakerX_ = 50;
};

// The selected motion window's current level as a bar: green, red on alert, blank (light
// yellow) while the window is being edited; nine lines divide it into tenths.
class LevelMeter : public WindowObject {
 public:
  LevelMeter();
  ~LevelMeter() override;
  bool Create(win::HWND parent, const win::RECT& r);
  bool blank = false;
  int level = 0;  // percent
  bool alert = false;

 protected:
  bool ProcessMessage(win::UINT msg, win::WPARAM w, win::LPARAM l, win::LRESULT* result) override;

 private:
  win::HBRUSH red_, green_, yellow_;
};

class MotionPane;

// The motion pane's sliders, buttons and meter.
class MotionPaneControls {
 public:
  explicit MotionPaneControls(MotionPane* pane) : pane_(pane) {}
  virtual ~MotionPaneControls();
  virtual bool Create();
  virtual void SetLevel(int level, bool alert, bool repaint);
  virtual void SetBlank(bool blank, bool repaint);
  virtual void SetButtonTexts(const char* newText, const char* saveText);
  virtual win::HWND NewButton() const { return new_; }
  virtual win::HWND SaveButton() const { return save_; }
  virtual win::HWND SensitivitySlider() const { return sensitivity_; }
  virtual win::HWND PercentageSlider() const { return percentage_; }
  virtual win::HBRUSH StaticColour() { return nullptr; }
  LevelMeter& meter() { return meter_; }

 private:
  MotionPane* pane_;
  LevelMeter meter_;
  win::HWND sensitivity_ = nullptr, percentage_ = nullptr, new_ = nullptr, save_ = nullptr;
};

// The editor of the selected motion-detection window: name, sensitivity, percentage, New and
// Save, and the level meter. Edits go straight into the control's record of the window.
class MotionPane : public PaneWindow {
 public:
  static constexpr int kNameLimit = 14;
  static constexpr int kNameBoxId = 1101, kNewId = 1102, kSaveId = 1103;
  MotionPane();
  ~MotionPane() override;
  bool Create(win::HWND parent, int x, int y);
  void SetTexts(const char* name, const char* sensitivity, const char* percentage, const char* newText,
                const char* saveText);
  // Pointers into the selected record (name of at least 15 bytes), or nulls.
  void Select(char* name, int* sensitivity, int* percentage, int* changed);
  void SetWindowCount(int n);
  void SetModified(bool modified);
  void SetLevel(int level, bool alert);
  // WM_SETFONT to the pane, the name box, its five captions and labels, and both buttons.
  void SetFont(win::HFONT font);
  int Place(int clientWidth, int clientHeight);
  bool modified() const { return modified_; }
  MotionPaneControls& controls() { return controls_; }
  win::HWND nameBox() const { return nameBox_; }
  win::HWND sensitivityLabel() const { return sensitivityLabel_; }
  win::HWND percentageLabel() const { return percentageLabel_; }

 protected:
  void OnHScroll(win::WPARAM w, win::LPARAM l) override;
  win::LRESULT OnCommand(win::WPARAM w, win::LPARAM l) override;

 private:
  void UpdateSave(const char* text);
  win::HWND nameCaption_ = nullptr, nameBox_ = nullptr, sensitivityCaption_ = nullptr, sensitivityLabel_ = nullptr,
            percentageCaption_ = nullptr, percentageLabel_ = nullptr;
  char* name_ = nullptr;
  int* sensitivity_ = nullptr;
  int* percentage_ = nullptr;
  int* changed_ = nullptr;
  bool modified_ = false;
  char savedName_[kNameLimit + 1] = {};
  MotionPaneControls controls_{this};
};

// The five streaming options of the control's settings, in the encodings of ControlSettings.
struct PaneChoices {
  int mediaOption = 3, protocolOpt = 2, streamingOpt = 1, secPerJpegFrame = 0, talkButtonStyle = 1;
};

// All five options: media, protocol, streaming or single JPEG with its interval, talk style.
class SettingsPane : public PaneWindow {
 public:
  enum : int {
    kMediaGroup = 1201, kVideoAudio, kVideoOnly, kAudioOnly, kProtocolGroup, kUdp, kHttp, kStreamGroup, kStreaming,
    kSingleJpeg, kSeconds, kSecondsCaption, kTalkGroup, kToggle, kPush, kSave
  };
  bool Create(win::HWND parent, int x, int y);
  // Fills everything but secPerJpegFrame's "left as it was" (see DownloadSettingsPane).
  void GetChoices(PaneChoices* out);
  int Place(int clientWidth, int clientHeight);

 protected:
  win::LRESULT OnCommand(win::WPARAM w, win::LPARAM l) override;

 private:
  void EnableSeconds(bool on);
};

// The shorter form: audio on or off, the talk style as a list, the protocol.
class DownloadSettingsPane : public PaneWindow {
 public:
  enum : int {
    kMediaGroup = 1301, kDisableAudio, kTalkCaption, kTalkList, kProtocolGroup, kOrderNote, kDefaultNote, kUdp, kHttp,
    kSave
  };
  bool Create(win::HWND parent, int x, int y);
  // secPerJpegFrame is left as it was.
  void GetChoices(PaneChoices* out);

 protected:
  win::LRESULT OnCommand(win::WPARAM w, win::LPARAM l) override;
};

// The control's bitmaps, drawn here: 24 x 24 pictures of 16 colours (101, 202 to 229) and the
// volume scale strip (230, 112 x 12). Null for another number. The caller deletes it.
win::HBITMAP LoadPaneBitmap(int number);

// Keyboard navigation: a message hook of the calling thread exists while a pane is registered.
win::HRESULT RegisterPaneWindow(win::HWND hwnd);
win::HRESULT UnregisterPaneWindow(win::HWND hwnd);
bool PaneHookInstalled();

}  // namespace vorn::control
