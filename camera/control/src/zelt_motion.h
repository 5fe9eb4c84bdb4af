// The viewer control's motion-detection windows: three records loaded from the camera, shown as
// frame windows over the video, edited through the motion pane and saved back.
#pragma once
#include <cstdint>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "vorn/control/lang_res.h"
#include "vorn/control/panes.h"
#include "zelt_requests.h"

namespace vorn::control {

// Posted to the control window when a load filled the records.
constexpr win::UINT kMsgMotionLoaded = 5525;
// Posted to the control window when the player reported motion levels (from its own thread).
constexpr win::UINT kMsgMotionLevels = 5526;

struct MotionRecord {
  int active = 0;
  int modified = 0;
  int loaded = 0;
  char name[MotionPane::kNameLimit + 1] = {};
  int sensitivity = 0;  // the camera's "t"
  int percentage = 0;   // the camera's "p"
  int x = 0, y = 0, w = 0, h = 0;  // control coordinates (the camera's + border and title)
  int index = 0;        // -1 after deletion
};

// The name in a query: letters, digits, "-" and "_" as they are; a byte with the high bit set
// together with the trail byte after it; every other byte, and a lead byte without a trail byte,
// as "%" and two lower-case hexadecimal digits.
std::string MotionName_Encode(const char* name);

// One window's part of the save query ("i1=0&n1=...&t1=5"); j is 1 to 3.
std::string MotionQuery_Part(int j, const MotionRecord* active, int x, int y, int w, int h);

// Reads a "get" reply into the records: -9 when it does not start with "MotionData" (nothing
// changed), else 0 with the loaded flags set for the windows it names.
int32_t MotionReply_Parse(const char* reply, MotionRecord records[3]);

// What the motion windows need of the control.
struct MotionLink {
  win::HWND control = nullptr;       // parent of the frame windows; gets 5525
  win::HWND boxOwner = nullptr;      // owner of the message boxes (null: the control window)
  MotionPane* pane = nullptr;        // may be null (no window yet)
  LangRes* texts = nullptr;          // texts 25 to 28
  CameraRequests* requests = nullptr;
  std::function<CameraTarget()> target;    // the control's camera now
  std::function<std::string()> setPath;    // SetMDParmUrl now
};

class MotionWindows {
 public:
  MotionWindows();
  ~MotionWindows();
  MotionWindows(const MotionWindows&) = delete;
  MotionWindows& operator=(const MotionWindows&) = delete;

  void attach(const MotionLink& link) { link_ = link; }
  MotionLink& link() { return link_; }
  // The picture area's size (drag limits of the frames).
  void setPictureArea(int width, int height);
  void setFont(win::HFONT font);

  // Fetches `getPath` and parses it: 0; -1 (no client or slot, or not sent); -2 (the start
  // failed); -9 (not "MotionData"). Posts 5525 to the control window after a parse.
  int32_t load(const std::string& getPath);
  // Every record zeroed and its frame destroyed; the pane's modified flag cleared.
  void clear();
  // The messages 5525, 5526, 4025, 4026, 4027, 5025, 5026 and 5027: true when handled (result
  // set; 4026 answers 1 after a save the camera confirmed).
  bool handleMessage(win::UINT msg, win::WPARAM w, win::LPARAM l, win::LRESULT* result);
  // The player's motion values (alert flags and levels by window), from any thread: while the
  // control shows motion windows they go to the meter on the control's thread (5526) when the
  // selected window is active and unchanged.
  void onLevels(bool motionMode, const uint8_t alerts[3], const uint8_t levels[3]);

  const MotionRecord& record(int i) const { return records_[i]; }
  int count() const { return count_; }
  int selected() const { return selected_; }
  FrameWindow& frame(int i) { return *frames_[i]; }

 private:
  void windowsLoaded();
  void applyLevels();
  void newWindow();
  void selectWindow(int i);
  void windowClosed(int i);
  void windowChanged(int i);
  int save();
  bool createFrame(int i, const win::RECT& r);
  void showInPane(int i);
  void box(int textNumber);
  const char* text(int number) const;

  MotionLink link_;
  MotionRecord records_[3];
  std::unique_ptr<FrameWindow> frames_[3];
  int count_ = 0;
  int selected_ = -1;
  int areaW_ = 352, areaH_ = 288;
  win::HFONT font_ = nullptr;
  bool clearing_ = false;
  std::mutex levelsLock_;
  uint8_t alerts_[3] = {}, levels_[3] = {};
  std::atomic<bool> levelsPosted_{false};
};

}  // namespace vorn::control
