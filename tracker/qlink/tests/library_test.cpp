// The library's preparation and release (qlinkvbInit, qlinkvbTerm) and the texts of its codes.
#include "session_support.h"

namespace sessiontest {
namespace {

const char* const kClasses[] = {"XPRTCMD", "FILEXFER", "MESSPORT"};

win::LRESULT probeProc(win::HWND h, win::UINT m, win::WPARAM w, win::LPARAM l) {
  return win::DefWindowProc(h, m, w, l);
}

// True when a window class of the name is registered (a registration of our own is refused).
bool classRegistered(const char* name) {
  win::WNDCLASS wc{};
  wc.lpfnWndProc = probeProc;
  wc.lpszClassName = name;
  if (win::RegisterClassA(&wc) == 0) return true;
  win::UnregisterClassA(name, nullptr);
  return false;
}

TEST(Library, InitRegistersAndTermUnregistersEveryClass) {
  qlinkvbTerm();  // a known state whatever ran before in this process
  for (const char* c : kClasses) EXPECT_FALSE(classRegistered(c)) << c;
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(qlinkvbInit(), 1);
    ASSERT_EQ(qlinkvbInit(), 1);  // a second init changes nothing
    for (const char* c : kClasses) EXPECT_TRUE(classRegistered(c)) << c << " round " << round;
    EXPECT_EQ(qlinkvbTerm(), 0);
    for (const char* c : kClasses) EXPECT_FALSE(classRegistered(c)) << c << " round " << round;
    EXPECT_EQ(qlinkvbTerm(), 0);  // a second term changes nothing
  }
}

// After init, term and init again a session logs in (the message port included) and measures.
TEST_F(SessionTest, InitTermInitWorks) {
  EXPECT_EQ(qlinkvbTerm(), 0);
  ASSERT_EQ(qlinkvbInit(), 1);
  for (const char* c : kClasses) EXPECT_TRUE(classRegistered(c)) << c;
  script->measureData = record(QLINK_OBS_RAW, 0.5, 1.0, 3.0);
  const int h = loggedIn();
  EXPECT_EQ(seen("statconn"), 1);
  ASSERT_EQ(measure(h, 1, QLINK_LEVEL_RAW), 0);
  EXPECT_EQ(qlinkDataCount(h), 1);
}

TEST(Library, ErrorTexts) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "success"},
      {QLINK_ERR_NAME, "name not in its list"},
      {QLINK_ERR_NO_CONFIG, "no usable configuration file for this tracker (see section TRACKER of qlink.ini)"},
      {1000, "not connected"},
      {QLINK_ERR_BAD_SESSION, "no session"},
      {1015, "controller busy or command not sent"},
      {1016, "already connected"},
      {QLINK_ERR_TIMEOUT, "no answer from the controller (time-out)"},
      {10061, "connection refused (nothing listens there)"},
      {11001, "host not found"},
      {999 + 8001, "controller error 8001"},
      {1001, "controller error 2"},
      {QLINK_ERR_BUSY, "error"},
      {-1, "error"},
  };
  for (const auto& c : cases) EXPECT_EQ(qlink::errorText(c.code), c.text) << c.code;
}

}  // namespace
}  // namespace sessiontest
