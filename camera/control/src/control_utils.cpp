// The self-closing message box, the credential token decoder and the seconds between two local
// date-times.
#include "vorn/control/control_utils.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <strings.h>

#include "win/msgbox.h"
#include "win/resources.h"

namespace {

// Holds three independent helpers: a message box that answers itself, a token decoder and a date
// difference. ShowTimedMessageBox keeps its record on the stack, registers it under its timer's id
// and blocks in MessageBox, whose message loop delivers tick on the same thread about once a
// second. The tick finds the box's windows, rewrites the countdown and at the end posts the
// default button's command, which makes MessageBox return. The record must leave the map before
// the call returns.
constexpr int kMaxPairs = 130;
constexpr int kFieldMax = kRemoteIdFieldRoom - 1;

// The substitution of a pair's first character.
unsigned substitute(unsigned char c) {
  // 'a' gives 0, 'Z' gives 26 and 'A' gives 51. The decoder multiplies by 16 and cuts to a byte,
  // so only the low four bits count: 'b' (1) and 'r' (17) act alike.
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return 'Z' - c + 26;
  return c ^ 0x35u;
}

// Days from 1 January of year 1 (proleptic Gregorian) to the date; months outside 1..12 count as
// the nearest month.
int64_t ordinal(const win::SYSTEMTIME& t) {
  static const int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const int64_t y = t.wYear;
  int month = t.wMonth < 1 ? 1 : (t.wMonth > 12 ? 12 : t.wMonth);
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const int64_t py = y - 1;
  int64_t days = py * 365 + py / 4 - py / 100 + py / 400;
  // The leap day counts from March on: 1 March 2024 is 59 + 1 + 1 = day 61 of its year. 1 January
  // of year 1 yields 1, an offset that cancels when two ordinals are subtracted.
  days += kBefore[month - 1] + (leap && month > 2 ? 1 : 0);
  return days + t.wDay;
}

// One shown timed box; lives on the stack of ShowTimedMessageBox.
struct TimedBox {
  win::HWND owner = nullptr;
  win::HWND box = nullptr;
  win::HWND textWindow = nullptr;
  win::HWND button = nullptr;
  char text[kTimedBoxTextRoom] = {};
  char format[kTimedBoxFormatRoom] = {};
  char caption[kTimedBoxCaptionRoom] = {};
  // The text as first shown; scanChild recognises the text control by it, so later countdown texts
  // are not stored here.
  char display[kTimedBoxTextRoom] = {};
  win::UINT type = 0;
  win::DWORD timeout = 0;  // the time-out - 1
  win::DWORD start = 0;
  win::UINT_PTR timer = 0;
  bool active = false;
  bool timedOut = false;
  int defaultButton = 0;
};

// Guards the map, not the boxes: tick uses its box after releasing the lock, which works because
// the timer runs on the thread that is blocked in that box's call.
std::mutex gBoxesLock;
std::map<win::UINT_PTR, TimedBox*> gBoxes;  // timer -> its box

void copyCut(char* dst, size_t room, const char* src) {
  std::snprintf(dst, room, "%s", src ? src : "");
}

// text followed by the countdown (when there is a format) of `seconds`.
void compose(const TimedBox& b, long seconds, char* out, size_t room) {
  if (!b.format[0]) {
    copyCut(out, room, b.text);
    return;
  }
  char count[kTimedBoxFormatRoom + 16];
  // Both are cut to their room on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-truncation"
  std::snprintf(count, sizeof count, b.format, static_cast<int>(seconds));
  // A text that fills the room pushes the countdown out, since the cut falls at the end.
  std::snprintf(out, room, "%s%s", b.text, count);
#pragma GCC diagnostic pop
}

win::BOOL takeBox(win::HWND h, win::LPARAM l) {
  char cls[16];
  if (win::GetClassName(h, cls, sizeof cls) && std::strcmp(cls, "#32770") == 0) {
    *reinterpret_cast<win::HWND*>(l) = h;
    // FALSE ends the walk at the thread's first window of the dialog class.
    return FALSE;
  }
  return TRUE;
}

struct ChildScan {
  TimedBox* b;
  win::HWND buttons[100];
  int count;
};

win::BOOL scanChild(win::HWND h, win::LPARAM l) {
  auto* s = reinterpret_cast<ChildScan*>(l);
  if (win::GetDlgCtrlID(h) < 10) {
    if (s->count < 100) s->buttons[s->count++] = h;
    return TRUE;
  }
  char cls[16], text[kTimedBoxTextRoom];
  win::GetClassName(h, cls, sizeof cls);
  win::GetWindowText(h, text, sizeof text);
  // The buttons may follow the text: the walk goes on to remember them.
  if (!s->b->textWindow && strcasecmp(cls, "STATIC") == 0 && strcasecmp(text, s->b->display) == 0)
    s->b->textWindow = h;
  return TRUE;
}

void tick(win::HWND, win::UINT, win::UINT_PTR id, win::DWORD) {
  TimedBox* b = nullptr;
  {
    std::lock_guard<std::mutex> g(gBoxesLock);
    auto it = gBoxes.find(id);
    if (it != gBoxes.end()) b = it->second;
  }
  if (!b || !b->active) return;
  // The box does not exist until MessageBox has created it, so its handles are looked up here and
  // kept for later ticks.
  if (!b->box) win::EnumThreadWindows(win::GetCurrentThreadId(), takeBox, reinterpret_cast<win::LPARAM>(&b->box));
  ChildScan scan{b, {}, 0};
  if (b->box && !b->textWindow) win::EnumChildWindows(b->box, scanChild, reinterpret_cast<win::LPARAM>(&scan));
  if (b->box && !b->button) {
    b->button = win::GetDlgItem(b->box, b->defaultButton);
    // No control has the requested id: the first button found takes over, and its id replaces
    // defaultButton because the posted command carries that id.
    if (!b->button && scan.count > 0) {
      b->button = scan.buttons[0];
      b->defaultButton = win::GetDlgCtrlID(b->button);
    }
  }
  // Without the text control the box neither counts down nor times out; the next tick searches
  // again.
  if (!b->box || !b->textWindow) return;
  // Unsigned subtraction stays right when the tick count wraps past zero.
  const win::DWORD elapsed = win::GetTickCount() - b->start;
  if (elapsed < b->timeout) {
    char now[kTimedBoxTextRoom];
    // The 100 ms allowance absorbs late ticks: with a time-out of 5000, a tick at 1099 ms gives
    // (4999 - 1099 + 100) / 1000 = 4, not 3.
    compose(*b, (static_cast<long>(b->timeout) - static_cast<long>(elapsed) + 100) / 1000, now, sizeof now);
    win::SetWindowText(b->textWindow, now);
  } else {
    b->timedOut = true;
    // Imitates a click on the button, so MessageBox returns its id as for a user's choice.
    win::PostMessage(b->box, win::WM_COMMAND, win::WPARAM(b->defaultButton), reinterpret_cast<win::LPARAM>(b->button));
  }
}

}  // namespace

extern "C" {

int ShowTimedMessageBox(win::UINT type, const char* text, const char* caption, win::DWORD timeoutMs,
                        int defaultButton, win::HWND owner, const char* countdownFormat, int* closedByUser) {
  TimedBox b;
  b.owner = owner;
  copyCut(b.text, sizeof b.text, text);
  // The format reaches snprintf with a single int, so one that does not match is dropped and the
  // box shows no countdown.
  if (countdownFormat && vorn::ui::FormatMatches(countdownFormat, "%d"))
    copyCut(b.format, sizeof b.format, countdownFormat);
  copyCut(b.caption, sizeof b.caption, caption);
  b.type = type;
  // One less, so a tick arriving 1 ms early still closes the box.
  b.timeout = timeoutMs - 1;
  b.defaultButton = defaultButton;
  {
    std::lock_guard<std::mutex> g(gBoxesLock);
    b.timer = win::SetTimer(nullptr, 0, 1000, tick);
    // Without a timer the box still appears, but it waits for the user.
    if (b.timer) gBoxes[b.timer] = &b;
  }
  b.active = true;
  b.start = win::GetTickCount();
  compose(b, static_cast<long>(timeoutMs / 1000), b.display, sizeof b.display);
  const int result = win::MessageBox(owner, b.display, caption ? b.caption : nullptr, type);
  // A timer message may still be queued after KillTimer; with the entry erased, tick finds nothing
  // and never touches the finished record.
  b.active = false;
  {
    std::lock_guard<std::mutex> g(gBoxesLock);
    if (b.timer) {
      win::KillTimer(nullptr, b.timer);
      gBoxes.erase(b.timer);
    }
  }
  if (closedByUser) *closedByUser = b.timedOut ? 0 : 1;
  return result;
}

// Each character pair makes one byte: "fF" gives 5 * 16 + ('F' - 'A') = 85. The first byte is the
// key for the rest, and the decoded text is split at its first colon. Outputs are emptied first,
// so an early return leaves empty strings.
void DecodeRemoteId(const char* token, char* user, char* password) {
  if (user) user[0] = '\0';
  if (password) password[0] = '\0';
  if (!token || !user || !password) return;
  unsigned char bytes[kMaxPairs + 1];
  int n = 0;
  // A pair whose first or second character is the terminator ends the token (an odd token
  // never reads past its end).
  for (const char* p = token; n < kMaxPairs && p[0] && p[1]; p += 2)
    bytes[n++] = static_cast<unsigned char>(substitute(static_cast<unsigned char>(p[0])) * 16u +
                                            static_cast<unsigned char>(p[1]) - 'A');
  if (n == 0) return;
  const unsigned char key = bytes[0];
  int end = 1;
  for (; end < n; ++end) {
    // Byte 3 with key 5 loses 5 + 9 = 14, modulo 256. A decoded zero ends the text early.
    bytes[end] = static_cast<unsigned char>(bytes[end] - (key + end * end));
    if (bytes[end] == 0) break;
  }
  const unsigned char* text = bytes + 1;
  const int len = end - 1;
  const void* colon = std::memchr(text, ':', static_cast<size_t>(len));
  // Without a colon the whole text is the user and the password stays empty; further colons belong
  // to the password.
  const int userLen = colon ? static_cast<int>(static_cast<const unsigned char*>(colon) - text) : len;
  const int u = userLen < kFieldMax ? userLen : kFieldMax;
  std::memcpy(user, text, static_cast<size_t>(u));
  user[u] = '\0';
  if (colon) {
    const int passLen = len - userLen - 1;
    const int w = passLen < kFieldMax ? passLen : kFieldMax;
    std::memcpy(password, text + userLen + 1, static_cast<size_t>(w));
    password[w] = '\0';
  }
}

int32_t SecondsBetween(const win::SYSTEMTIME* start, const win::SYSTEMTIME* end) {
  if (!start || !end) return 0;
  // Keeps the result within 32 bits: 24854 days plus 86399 seconds make 2147471999, and one more
  // day would overflow.
  constexpr int64_t kCap = 24854;
  int64_t days = ordinal(*end) - ordinal(*start);
  if (days > kCap) days = kCap;
  if (days < -kCap) days = -kCap;
  const int64_t s = days * 86400 + (int64_t(end->wHour) - start->wHour) * 3600 +
                    (int64_t(end->wMinute) - start->wMinute) * 60 + (int64_t(end->wSecond) - start->wSecond);
  return static_cast<int32_t>(s);
}

}  // extern "C"
