// The timed message box on the virtual clock, the credential token (against an encoder of the
// same scheme) and SecondsBetween (against a days-from-civil count).
#include "vorn/control/control_utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "vorn/ui/driver.h"
#include "win/msgbox.h"

namespace {

// Inverse of the decoder's first-character substitution for the values 0..15: lower-case
// letters 'a'..'p'; second character 'A' + low nibble.
std::string encodeByte(unsigned char b) {
  std::string s;
  // For example, 0x5A gives 'f' ('a' + 5) and then 'K' ('A' + 10).
  s += static_cast<char>('a' + (b >> 4));
  s += static_cast<char>('A' + (b & 15));
  return s;
}

// The key's own pair leads the token, so the text counts from j = 1. Each character is shifted by
// key + j * j, and the cast keeps the sum modulo 256. With key 0x5A the text "a" becomes 0x61 +
// 0x5A + 1 = 0xBC, so the token is "fKlM".
std::string encode(const std::string& text, unsigned char key) {
  std::string out = encodeByte(key);
  for (size_t j = 1; j <= text.size(); ++j)
    out += encodeByte(static_cast<unsigned char>(static_cast<unsigned char>(text[j - 1]) + key + j * j));
  return out;
}

struct Decoded {
  std::string user, password;
};

// The arrays are 8 bytes larger than the room a field may use, and the 'x' fill contains no zero
// byte. A terminator that strlen finds inside them was therefore written by DecodeRemoteId, and
// one placed slightly too far fails the length check instead of overwriting the stack.
Decoded decode(const char* token) {
  char user[kRemoteIdFieldRoom + 8], password[kRemoteIdFieldRoom + 8];
  std::memset(user, 'x', sizeof user);
  std::memset(password, 'x', sizeof password);
  DecodeRemoteId(token, user, password);
  // EXPECT is needed here: the ASSERT macros return without a value, so they don't compile in a
  // function that returns a Decoded.
  EXPECT_LT(std::strlen(user), size_t(kRemoteIdFieldRoom));
  EXPECT_LT(std::strlen(password), size_t(kRemoteIdFieldRoom));
  return {user, password};
}

TEST(RemoteId, RoundTrips) {
  // The first colon separates the fields and later ones belong to the password; without a colon
  // everything is the user. Each field keeps at most 64 characters, and cutting the user doesn't
  // disturb the password behind it.
  struct Case {
    std::string text;
    unsigned char key;
    std::string user, password;
  } cases[] = {
      {"admin:secret", 0x5A, "admin", "secret"},
      {"root:", 0, "root", ""},
      {":only", 255, "", "only"},
      {"a:b:c", 17, "a", "b:c"},
      {"nocolon", 99, "nocolon", ""},
      {std::string(70, 'u') + ":pw", 3, std::string(64, 'u'), "pw"},
      {"me:" + std::string(70, 'p'), 200, "me", std::string(64, 'p')},
  };
  for (const auto& c : cases) {
    const Decoded d = decode(encode(c.text, c.key).c_str());
    EXPECT_EQ(d.user, c.user) << c.text;
    EXPECT_EQ(d.password, c.password) << c.text;
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    std::string u, p;
    // The characters run from ' ' (0x20) to '9' (0x39), one below ':' (0x3A), so the colon added
    // below is the first one in the text.
    for (int k = rng() % 20; k > 0; --k) u += static_cast<char>(' ' + rng() % 26);  // no ':'
    // This range, '0' to 'k', includes ':', so some passwords contain colons that must survive.
    // Lengths stay below 20, clear of the field limit.
    for (int k = rng() % 20; k > 0; --k) p += static_cast<char>('0' + rng() % 60);
    const Decoded d = decode(encode(u + ":" + p, static_cast<unsigned char>(rng())).c_str());
    EXPECT_EQ(d.user, u);
    EXPECT_EQ(d.password, p);
  }
}

TEST(RemoteId, EmptyShortAndOverlongTokens) {
  EXPECT_EQ(decode("").user, "");
  EXPECT_EQ(decode(nullptr).password, "");
  // This token is the key pair alone, "aJ", with no text behind it.
  EXPECT_EQ(decode(encode("", 9).c_str()).user, "");
  // An odd token ends with its last whole pair.
  std::string odd = encode("ab:cd", 4) + "q";
  const Decoded d = decode(odd.c_str());
  EXPECT_EQ(d.user, "ab");
  EXPECT_EQ(d.password, "cd");
  // 130 pairs at most: the key and 129 characters.
  const Decoded longOne = decode(encode(std::string(60, 'u') + ":" + std::string(100, 'p'), 1).c_str());
  // The text has 161 characters. The first 129 are 60 of the user, the colon and 68 of the
  // password, so the password is then cut by its own limit of 64.
  EXPECT_EQ(longOne.user, std::string(60, 'u'));
  EXPECT_EQ(longOne.password, std::string(64, 'p'));
}

// Days since 1970-01-01 (proleptic Gregorian), by the era-based civil count.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end of the year; January and
  // February belong to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are moved down by 399 first to get the
  // floor.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the year is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

win::SYSTEMTIME at(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  win::SYSTEMTIME t{};
  t.wYear = static_cast<win::WORD>(y);
  t.wMonth = static_cast<win::WORD>(mo);
  t.wDay = static_cast<win::WORD>(d);
  t.wHour = static_cast<win::WORD>(h);
  t.wMinute = static_cast<win::WORD>(mi);
  t.wSecond = static_cast<win::WORD>(s);
  t.wMilliseconds = static_cast<win::WORD>(ms);
  return t;
}

TEST(SecondsBetween, WorkedExamples) {
  // Milliseconds don't count: 19.002 seconds really pass, but the whole-second fields differ by
  // 20.
  win::SYSTEMTIME a = at(2006, 12, 31, 23, 59, 50, 999), b = at(2007, 1, 1, 0, 0, 10, 1);
  EXPECT_EQ(SecondsBetween(&a, &b), 20);
  // 2004 has a 29 February between these dates; 2003 below has none, hence one day less.
  a = at(2004, 2, 28, 12, 0, 0);
  b = at(2004, 3, 1, 12, 0, 0);
  EXPECT_EQ(SecondsBetween(&a, &b), 2 * 86400);
  a = at(2003, 2, 28, 12, 0, 0);
  b = at(2003, 3, 1, 12, 0, 0);
  EXPECT_EQ(SecondsBetween(&a, &b), 86400);
}

TEST(SecondsBetween, CapAt24854Days) {
  win::SYSTEMTIME a = at(1601, 1, 1, 0, 0, 0), b = at(2400, 12, 31, 23, 59, 59);
  // This is 2147471999, still within a signed 32-bit integer. One more day with the same time of
  // day would exceed 2147483647.
  EXPECT_EQ(SecondsBetween(&a, &b), 24854 * 86400 + 86399);
  const int64_t d = 24854;
  // The date 24854 days on, and one day further: the same result.
  win::SYSTEMTIME c = at(1669, 1, 18, 1, 0, 0);  // 24854 days after 1601-01-01
  ASSERT_EQ(daysFromCivil(1669, 1, 18) - daysFromCivil(1601, 1, 1), d);
  EXPECT_EQ(SecondsBetween(&a, &c), 2147385600 + 3600);
  win::SYSTEMTIME e = at(1669, 1, 19, 1, 0, 0);
  // Only the day count is capped. The hour of the time of day is still added, so both dates give
  // the same sum.
  EXPECT_EQ(SecondsBetween(&a, &e), 2147385600 + 3600);
}

TEST(SecondsBetween, RandomDatesMatchCivilCount) {
  std::mt19937 rng(65);
  auto randomTime = [&] {
    const int y = 1601 + static_cast<int>(rng() % 800);
    const int m = 1 + static_cast<int>(rng() % 12);
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    const int dim = kDays[m - 1] + (m == 2 && leap);
    // C++ leaves the order of evaluating arguments open, so the same seed may yield other dates
    // with another compiler; each is still a valid date.
    return at(y, m, 1 + static_cast<int>(rng() % dim), rng() % 24, rng() % 60, rng() % 60, rng() % 1000);
  };
  for (int i = 0; i < 5000; ++i) {
    win::SYSTEMTIME a = randomTime(), b = randomTime();
    // Only the days are compared, so two times on one day may stay in reverse order, and the
    // expected value is then negative.
    if (daysFromCivil(b.wYear, b.wMonth, b.wDay) < daysFromCivil(a.wYear, a.wMonth, a.wDay)) std::swap(a, b);
    int64_t days = daysFromCivil(b.wYear, b.wMonth, b.wDay) - daysFromCivil(a.wYear, a.wMonth, a.wDay);
    if (days > 24854) days = 24854;
    // The time-of-day part may be negative: from 23:00 to 01:00 the next day it is 86400 - 22 *
    // 3600 = 7200. It is added after the cap.
    const int64_t want = days * 86400 + (int(b.wHour) - a.wHour) * 3600 + (int(b.wMinute) - a.wMinute) * 60 +
                         (int(b.wSecond) - a.wSecond);
    ASSERT_EQ(SecondsBetween(&a, &b), want) << a.wYear << "-" << a.wMonth << "-" << a.wDay << " to " << b.wYear
                                            << "-" << b.wMonth << "-" << b.wDay;
  }
}

}  // namespace

namespace {

using win::HWND;

// The text of the open box's STATIC child, read by a timer of the test.
std::string boxText() {
  HWND box = nullptr;
  win::EnumThreadWindows(
      win::GetCurrentThreadId(),
      [](HWND h, win::LPARAM l) -> win::BOOL {
        char cls[16];
        win::GetClassName(h, cls, sizeof cls);
        // "#32770" is the window class of dialogs, message boxes included. Returning TRUE
        // continues the enumeration, and FALSE stops it at the first match.
        if (std::strcmp(cls, "#32770")) return TRUE;
        *reinterpret_cast<HWND*>(l) = h;
        return FALSE;
      },
      reinterpret_cast<win::LPARAM>(&box));
  std::string text;
  // With no box open the result is an empty string.
  if (box)
    win::EnumChildWindows(
        box,
        [](HWND h, win::LPARAM l) -> win::BOOL {
          char cls[16], t[600];
          win::GetClassName(h, cls, sizeof cls);
          if (std::strcmp(cls, "STATIC")) return TRUE;
          win::GetWindowText(h, t, sizeof t);
          *reinterpret_cast<std::string*>(l) = t;
          return FALSE;
        },
        reinterpret_cast<win::LPARAM>(&text));
  return text;
}

// A timer callback takes no user pointer, so readText reaches its results and start time through
// these globals; a test sets both before starting its timers.
std::vector<std::pair<uint64_t, std::string>> gTexts;
uint64_t gStart = 0;

void readText(HWND, win::UINT, win::UINT_PTR, win::DWORD) {
  gTexts.emplace_back(win::GetTickCount64() - gStart, boxText());
}

class TimedBox : public ::testing::Test {
 protected:
  void SetUp() override { drv.keepBoxesOpen(); }
  uint64_t elapsed() const { return win::GetTickCount64() - start; }
  vorn::ui::Driver drv;
  // Members are initialized in declaration order, so drv exists before the clock is read here.
  uint64_t start = win::GetTickCount64();
};

TEST_F(TimedBox, UnansweredBoxPressesItsDefaultButtonAtTheTimeOut) {
  // Starting at -1 shows that the function really wrote the 0.
  int byUser = -1;
  EXPECT_EQ(ShowTimedMessageBox(win::MB_OK, "Connection lost.", "Viewer", 20000, win::IDOK, nullptr, nullptr, &byUser),
            win::IDOK);
  EXPECT_EQ(byUser, 0);
  EXPECT_EQ(elapsed(), 20000u);
  ASSERT_EQ(drv.boxes().size(), 1u);
  EXPECT_EQ(drv.boxes()[0].request.text, "Connection lost.");
  EXPECT_TRUE(drv.ok()) << drv.report();
}

TEST_F(TimedBox, CountdownStepsEachSecond) {
  gTexts.clear();
  gStart = start;
  // Read half-way between the box's ticks.
  win::SetTimer(nullptr, 0, 500, [](HWND, win::UINT, win::UINT_PTR id, win::DWORD) {
    // The first timer fires once at 500 ms, then gives way to one with a 1000 ms period, so the
    // reads fall at 500, 1500, 2500 and so on.
    win::KillTimer(nullptr, id);
    readText(nullptr, 0, 0, 0);
    win::SetTimer(nullptr, 0, 1000, readText);
  });
  int byUser = -1;
  EXPECT_EQ(ShowTimedMessageBox(win::MB_OKCANCEL, "Closing", nullptr, 5000, win::IDCANCEL, nullptr, " in %d s", &byUser),
            win::IDCANCEL);
  EXPECT_EQ(byUser, 0);
  EXPECT_EQ(elapsed(), 5000u);
  // The countdown shows the remaining seconds rounded up: at 500 ms there are 4.5 s left and it
  // reads 5. The box closes at 5000 ms, before a sixth read.
  EXPECT_EQ(gTexts, (std::vector<std::pair<uint64_t, std::string>>{
                        {500, "Closing in 5 s"}, {1500, "Closing in 4 s"}, {2500, "Closing in 3 s"},
                        {3500, "Closing in 2 s"}, {4500, "Closing in 1 s"}}));
  ASSERT_EQ(drv.boxes().size(), 1u);
  EXPECT_EQ(drv.boxes()[0].request.caption, "Error");  // a null caption, as MessageBox shows it
}

TEST_F(TimedBox, PersonAnswersBeforeTheTimeOut) {
  drv.onWhen(0, [this](vorn::ui::DialogView&) { return elapsed() >= 3000; },
             [](vorn::ui::DialogView& d) { d.click(win::IDNO); });
  int byUser = -1;
  // The default is IDYES, so IDNO can only come from the click.
  EXPECT_EQ(ShowTimedMessageBox(win::MB_YESNO, "Keep?", "Q", 20000, win::IDYES, nullptr, nullptr, &byUser), win::IDNO);
  EXPECT_EQ(byUser, 1);
  EXPECT_EQ(elapsed(), 3000u);
  EXPECT_TRUE(drv.ok()) << drv.report();
}

TEST_F(TimedBox, BoxesInTurnHaveTheirOwnTimers) {
  int first = -1, second = -1;
  // The first presses No; the second's default (99) is no button of it: its first button.
  EXPECT_EQ(ShowTimedMessageBox(win::MB_YESNO, "One", "A", 3000, win::IDNO, nullptr, nullptr, &first), win::IDNO);
  EXPECT_EQ(elapsed(), 3000u);
  EXPECT_EQ(ShowTimedMessageBox(win::MB_OKCANCEL, "Two", "B", 5000, 99, nullptr, nullptr, &second), win::IDOK);
  // The clock runs on from the first box: 3000 + 5000. The second box gets its full time.
  EXPECT_EQ(elapsed(), 8000u);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(drv.boxes().size(), 2u);
}

TEST_F(TimedBox, LongTextsAreCutAndOddFormatsShowNoCountdown) {
  const std::string text(700, 't'), caption(200, 'c');
  struct Case {
    const char* format;
    std::string shown;
  } cases[] = {
      {nullptr, std::string(511, 't')},
      {" %d", std::string(511, 't')},  // text and countdown together within the field
      {"%s", std::string(511, 't')},   // not an int place: no countdown
  };
  for (auto& c : cases) {
    EXPECT_EQ(ShowTimedMessageBox(win::MB_OK, text.c_str(), caption.c_str(), 1000, win::IDOK, nullptr, c.format, nullptr),
              win::IDOK);
    // An assertion is needed because back() on an empty list is undefined.
    ASSERT_FALSE(drv.boxes().empty());
    EXPECT_EQ(drv.boxes().back().request.text, c.shown);
    EXPECT_EQ(drv.boxes().back().request.caption, std::string(127, 'c'));
  }
  // The long text is cut at 511 characters either way, which would hide an added countdown; a
  // short one shows whether anything was appended.
  EXPECT_EQ(ShowTimedMessageBox(win::MB_OK, "short", "c", 3000, win::IDOK, nullptr, "%s", nullptr), win::IDOK);
  EXPECT_EQ(drv.boxes().back().request.text, "short");
  EXPECT_EQ(ShowTimedMessageBox(win::MB_OK, "short", "c", 3000, win::IDOK, nullptr, " %d", nullptr), win::IDOK);
  EXPECT_EQ(drv.boxes().back().request.text, "short 3");
}

}  // namespace
