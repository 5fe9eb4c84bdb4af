// The viewer control's overlay drawing: the frame bars, the title and date-time texts, the
// connecting and no-picture messages, and the status text under the video.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

#include "win/gdi.h"

namespace vorn::control {

inline constexpr win::COLORREF kFrameColour = 0x828282;
inline constexpr int kTitleHeight = 20;
inline constexpr int kBorderWidth = 5;

// The moving no-picture message: steps of 17 and 13 pixels, reflected at the picture's edges.
struct OsdAnimation {
  bool started = false;
  int x = 0, y = 0, dx = 17, dy = 13;
  int64_t lastCounter = -1;
  void reset() {
    started = false;
    dx = 17;
    dy = 13;
    lastCounter = -1;
  }
  // The position for a text of size w x h in the picture (left, top, right, bottom) at counter.
  void step(const win::RECT& picture, int w, int h, uint32_t counter);
};

// "%d/%02d/%02d" (or the locale's short date with userDate) and the time by format (0 normal
// "%02d:%02d:%02d", 1 twelve-hour with " AM"/" PM" when the locale's clock has 12 hours, 2 the
// locale's time), joined by one blank.
std::string DateTimeText(const std::tm& t, bool userDate, int timeFormat);
// The format's one "%s" filled with arg ("%%" kept as "%"); a format with any other
// conversion is given as it stands.
std::string FillText(const char* format, const char* arg);
// The connecting text: the format's one "%s" filled with the host (cut to 64 characters), then
// (counter mod 7) + 1 dots. A format with any other conversion is shown as it stands.
std::string ConnectingText(const char* format, const char* host, uint32_t counter);
// The first status line: "UDP" or "HTTP", three blanks, the media letters ("T" added while
// talking); noneText for no media.
std::string StatusLine(int protocolOpt, int mediaMode, bool noSoundCard, int talkState, const char* noneText);
// The four bars around a picture area of areaW x areaH at (5, 25).
void DrawFrameBars(win::HDC dc, int areaW, int areaH);

}  // namespace vorn::control
