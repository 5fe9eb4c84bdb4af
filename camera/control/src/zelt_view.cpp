// The viewer control's overlay drawing: frame bars, date-time, connecting and status texts.
#include "zelt_view.h"

#include <langinfo.h>
#include <locale.h>

#include <cstdio>
#include <cstring>

namespace vorn::control {

namespace {

// The user's LC_TIME (from the environment), made once.
locale_t overlayTimeLocale() {
  // The static is initialised once even when threads race here, and the locale is kept for the
  // life of the process. An environment that names an unknown locale falls back to "C".
  static locale_t l = [] {
    locale_t made = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
    return made ? made : newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
  }();
  return l;
}

std::string formatOverlayTime(const char* f, const std::tm& t) {
  char out[128];
  // strftime_l returns 0 when the text doesn't fit, leaving out undefined. Building the string
  // from n gives an empty text then.
  size_t n = strftime_l(out, sizeof out, f, &t, overlayTimeLocale());
  return std::string(out, n);
}

// A format without its "%p" marker and the blanks around it.
std::string withoutTimeMarker(std::string f) {
  // "%I:%M:%S %p" becomes "%I:%M:%S " here, and the trimming below takes the last blank.
  for (size_t at; (at = f.find("%p")) != std::string::npos;) f.erase(at, 2);
  while (!f.empty() && f.back() == ' ') f.pop_back();
  while (!f.empty() && f.front() == ' ') f.erase(0, 1);
  return f;
}

}  // namespace

void OsdAnimation::step(const win::RECT& p, int w, int h, uint32_t counter) {
  if (!started) {
    started = true;
    x = p.left + 5;
    y = p.top + 25;
    lastCounter = counter;
    return;
  }
  // A repaint at the same counter doesn't move the text. The 64-bit field lets -1 differ from
  // every 32-bit counter.
  if (static_cast<int64_t>(counter) == lastCounter) return;
  lastCounter = counter;
  int nx = x + dx;
  // The text moves vertically only when it meets a side edge. In a picture from 0 to 320 with a
  // text 100 wide, x = 209 would become 226, so it stops at 215, dx turns to -17 and y moves by
  // 13.
  if (nx + w > p.right - 5 || nx < p.left + 5) {
    nx = dx > 0 ? p.right - 5 - w : p.left + 5;
    dx = -dx;
    int ny = y + dy;
    if (ny + h > p.bottom - 5 || ny < p.top + 25) {
      ny = dy > 0 ? p.bottom - 5 - h : p.top + 25;
      dy = -dy;
    }
    y = ny;
  }
  x = nx;
}

std::string DateTimeText(const std::tm& t, bool userDate, int timeFormat) {
  std::string date;
  if (userDate) {
    date = formatOverlayTime("%x", t);
  } else {
    char d[32];
    std::snprintf(d, sizeof d, "%d/%02d/%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    date = d;
  }
  std::string time;
  if (timeFormat == 1) {
    const std::string clock = nl_langinfo_l(T_FMT, overlayTimeLocale());
    const bool twelve = clock.find("%I") != std::string::npos || clock.find("%l") != std::string::npos ||
                        clock.find("%r") != std::string::npos;
    if (twelve) {
      std::string ampm = nl_langinfo_l(T_FMT_AMPM, overlayTimeLocale());
      // The locale's own marker is removed and a fixed one added, so the text has exactly one.
      // Hour 0 gives AM and hour 12 gives PM.
      time = formatOverlayTime(withoutTimeMarker(ampm.empty() ? "%I:%M:%S" : ampm).c_str(), t) + (t.tm_hour > 11 ? " PM" : " AM");
    } else {
      time = formatOverlayTime(withoutTimeMarker(clock).c_str(), t);
    }
  } else if (timeFormat == 2) {
    time = formatOverlayTime("%X", t);
  } else {
    char s[32];
    std::snprintf(s, sizeof s, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
    time = s;
  }
  return date + " " + time;
}

std::string FillText(const char* fmt, const char* arg) {
  const std::string f = fmt ? fmt : "";
  size_t conversions = 0, at = std::string::npos;
  bool other = false;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    if (i + 1 < f.size() && f[i + 1] == '%') {
      ++i;
      continue;
    }
    // Only the first "%s" may be filled. A second one, another conversion or a lone "%" at the end
    // makes the whole format come back unchanged, "%%" included.
    if (i + 1 < f.size() && f[i + 1] == 's' && conversions == 0) at = i;
    else other = true;
    ++conversions;
    ++i;
  }
  if (other) return f;
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    // The argument is copied in without being scanned, so a "%" in it stays as it is. "To %s,
    // 100%%" with "cam" gives "To cam, 100%".
    if (i == at) {
      out += arg ? arg : "";
      ++i;
    } else if (f[i] == '%' && i + 1 < f.size() && f[i + 1] == '%') {
      out += '%';
      ++i;
    } else {
      out += f[i];
    }
  }
  return out;
}

std::string ConnectingText(const char* fmt, const char* host, uint32_t counter) {
  const std::string h = host ? std::string(host).substr(0, 64) : std::string();
  std::string out = FillText(fmt, h.c_str());
  // Counters 0 to 6 give one to seven dots, and 7 starts again at one.
  out.append(counter % 7 + 1, '.');
  return out;
}

std::string StatusLine(int protocolOpt, int mediaMode, bool noSoundCard, int talkState, const char* noneText) {
  std::string s = protocolOpt == 1 ? "UDP" : "HTTP";
  s += "   ";
  std::string media;
  bool known = true;
  switch (mediaMode) {
    case 3: media = noSoundCard ? "V" : "AV"; break;
    case 1: media = "V"; break;
    // Sound only without a sound card is a known mode with no letters, so noneText is not shown
    // for it.
    case 2: media = noSoundCard ? "" : "A"; break;
    default: known = false;
  }
  // While talking, an unknown mode adds only "T" and noneText is left out.
  if (talkState == 2) return s + media + "T";
  return s + (known ? media : std::string(noneText ? noneText : ""));
}

void DrawFrameBars(win::HDC dc, int w, int h) {
  win::HBRUSH b = win::CreateSolidBrush(kFrameColour);
  // The bars are top, bottom, left and right. For an area of 320 x 240 they leave 5 to 325 across
  // and 25 to 265 down free for the picture.
  const win::RECT bars[4] = {{0, 20, w + 10, 25}, {0, h + 25, w + 10, h + 30}, {0, 25, 5, h + 25},
                             {w + 5, 20, w + 10, h + 25}};
  for (const win::RECT& r : bars) win::FillRect(dc, &r, b);
  win::DeleteObject(b);
}

}  // namespace vorn::control
