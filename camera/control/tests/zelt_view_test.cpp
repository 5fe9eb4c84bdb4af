// The viewer control's overlay texts and the no-picture message's path: date and time forms,
// the connecting text with its dots and bounded host, the status line, the animation's steps.
#include "zelt_view.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vorn::control {
namespace {

std::tm at(int year, int month, int day, int h, int m, int s) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  return t;
}

// LC_TIME is the POSIX locale here (the test sets it before the first use).
TEST(ZeltView, DateAndTimeForms) {
  struct Case {
    std::tm t;
    bool userDate;
    int format;
    const char* want;
  } cases[] = {
      {at(2024, 3, 5, 9, 5, 3), false, 0, "2024/03/05 09:05:03"},
      {at(2024, 12, 31, 23, 59, 59), false, 0, "2024/12/31 23:59:59"},
      {at(2024, 3, 5, 21, 5, 3), false, 1, "2024/03/05 21:05:03"},  // a 24-hour clock: no marker
      {at(2024, 3, 5, 9, 5, 3), false, 2, "2024/03/05 09:05:03"},
      {at(2024, 3, 5, 9, 5, 3), true, 0, "03/05/24 09:05:03"},
  };
  for (const Case& c : cases) EXPECT_EQ(DateTimeText(c.t, c.userDate, c.format), c.want);
}

TEST(ZeltView, ConnectingTextGrowsOneToSevenDots) {
  std::vector<std::string> got;
  for (uint32_t counter = 0; counter < 9; ++counter) got.push_back(ConnectingText("Connecting to %s", "cam", counter));
  EXPECT_EQ(got, (std::vector<std::string>{"Connecting to cam.", "Connecting to cam..", "Connecting to cam...",
                                           "Connecting to cam....", "Connecting to cam.....",
                                           "Connecting to cam......", "Connecting to cam.......",
                                           "Connecting to cam.", "Connecting to cam.."}));
}

// The host is cut to 64 characters; a format with other conversions is shown as it stands.
TEST(ZeltView, ConnectingTextIsBounded) {
  const std::string host(5000, 'h');
  EXPECT_EQ(ConnectingText("Connecting to %s", host.c_str(), 0), "Connecting to " + std::string(64, 'h') + ".");
  EXPECT_EQ(ConnectingText("%s %s %n", "x", 1), "%s %s %n..");
  EXPECT_EQ(ConnectingText(nullptr, "x", 2), "...");
  EXPECT_EQ(FillText("100%% %s", "up"), "100% up");
  EXPECT_EQ(FillText("%d of %s", "up"), "%d of %s");
  EXPECT_EQ(FillText("trailing %", "up"), "trailing %");
}

TEST(ZeltView, StatusLine) {
  struct Case {
    int protocol, mode;
    bool noSound;
    int talk;
    const char* want;
  } cases[] = {
      {1, 3, false, 2, "UDP   AVT"}, {2, 3, false, 0, "HTTP   AV"}, {1, 3, true, 0, "UDP   V"},
      {1, 1, false, 0, "UDP   V"},   {0, 2, false, 0, "HTTP   A"},  {1, 2, true, 0, "UDP   "},
      {1, 0, false, 0, "UDP   None"}, {1, 0, false, 2, "UDP   T"},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusLine(c.protocol, c.mode, c.noSound, c.talk, "None"), c.want);
}

// Steps of 17 across, reflected at the right edge with a step of 13 down; a repeated counter
// does not move the text.
TEST(ZeltView, NoPictureMessageMovesAndReflects) {
  OsdAnimation a;
  const win::RECT picture{0, 0, 100, 100};
  std::vector<std::pair<int, int>> got;
  for (uint32_t counter : {1u, 1u, 2u, 3u, 4u, 5u, 6u, 7u}) {
    a.step(picture, 40, 10, counter);
    got.emplace_back(a.x, a.y);
  }
  // x: 5, 22, 39, 55 (reflected at 95 - 40), then back by 17; y steps once per reflection.
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{
                     {5, 25}, {5, 25}, {22, 25}, {39, 25}, {55, 38}, {38, 38}, {21, 38}, {5, 51}}));
  a.reset();
  a.step(picture, 40, 10, 9);
  EXPECT_EQ(a.x, 5);
  EXPECT_EQ(a.y, 25);
}

}  // namespace
}  // namespace vorn::control

// The POSIX time forms whatever the host's environment says.
static const bool posixTime = [] {
  setenv("LC_ALL", "C", 1);
  return true;
}();
