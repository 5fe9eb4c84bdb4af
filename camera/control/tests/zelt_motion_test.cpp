// The control's motion-detection windows against the simulated camera's motion CGI: loads and
// their failures, the frames over the video, new, closed and moved windows, saves and what the
// camera stored, the name encoding, and the level meter following the levels the camera streams.
#include "zelt_motion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client_fixture.h"
#include "simcamera/camera.h"
#include "simcamera/web.h"
#include "vorn/control/media_frame_header.h"
#include "vorn/ui/driver.h"

using namespace win;
using namespace vorn::control;
namespace simcamera = vorn::simcamera;

namespace {

MotionWindows* gMotion = nullptr;  // the control stand-in's motion windows

// The control's stand-in: hands the motion messages to the motion windows.
LRESULT hostProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  LRESULT r = 0;
  if (gMotion && gMotion->handleMessage(msg, w, l, &r)) return r;
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    BeginPaint(h, &ps);
    EndPaint(h, &ps);
    return 0;
  }
  return DefWindowProc(h, msg, w, l);
}

std::string str(const RECT& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom);
}

RECT rectOf(HWND h) {
  RECT r{};
  GetWindowRect(h, &r);  // a child's in its parent's coordinates
  return r;
}

// The control window, its motion pane and motion windows, the camera with its web side.
class ZeltMotion : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(LangRes_Create(nullptr, &texts), 0);
    LangRes_SelectLanguage(nullptr, texts, "EN");
    WNDCLASS wc{};
    wc.lpfnWndProc = hostProc;
    wc.lpszClassName = "MotionTestHost";
    RegisterClass(&wc);
    host = CreateWindowEx(0, "MotionTestHost", "", WS_POPUP | WS_VISIBLE, 100, 100, 640, 340, nullptr, nullptr, nullptr,
                          nullptr);
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(pane.Create(host, 420, 30));
    ShowWindow(pane.hwnd(), SW_SHOW);
    web.attach(cam);
    ASSERT_TRUE(cam.start());
    own = {"127.0.0.1", "admin", "admin", cam.port()};
    MotionLink link;
    link.control = host;
    link.pane = &pane;
    link.texts = texts;
    link.requests = &requests;
    link.target = [this] { return own; };
    link.setPath = [] { return std::string("/cgi-bin/admin/setmd.cgi"); };
    motion.attach(link);
    motion.setPictureArea(352, 288);
    gMotion = &motion;
  }
  void TearDown() override {
    gMotion = nullptr;
    motion.clear();
    DestroyWindow(host);
    UnregisterClass("MotionTestHost", nullptr);
    LangRes_Release(&texts);
    cam.stop();
  }
  void pump() {
    MSG m;
    for (int i = 0; i < 1000 && PeekMessage(&m, nullptr, 0, 0, PM_REMOVE); ++i) {
      TranslateMessage(&m);
      DispatchMessage(&m);
    }
  }
  // Loads and lets the control handle 5525.
  int32_t load() {
    const int32_t r = motion.load("/cgi-bin/admin/getmd.cgi");
    pump();
    return r;
  }
  LRESULT send(UINT msg, WPARAM w = 0) { return SendMessage(host, msg, w, 0); }
  std::vector<std::string> boxTexts() {
    std::vector<std::string> out;
    for (const auto& b : drv.boxes()) out.push_back(b.request.caption + ": " + b.request.text);
    return out;
  }
  static simcamera::MotionSetting window(const char* name, int x, int y, int w, int h, int p, int t) {
    return simcamera::MotionSetting{true, name, x, y, w, h, p, t};
  }
  std::string nameBox() {
    char t[64];
    GetWindowText(pane.nameBox(), t, sizeof t);
    return t;
  }

  vorn::ui::Driver drv;
  LangRes* texts = nullptr;
  HWND host = nullptr;
  simcamera::WebSide web;
  simcamera::Camera cam;
  CameraTarget own;
  CameraRequests requests;
  MotionPane pane;
  MotionWindows motion;
};

TEST(MotionName, Encoding) {
  const struct {
    const char* name;
    const char* query;
  } cases[] = {
      {"Door_2-A", "Door_2-A"},
      {"a b&c=d.e~", "a%20b%26c%3dd%2ee%7e"},
      {"\x82\xa0\x93\xfc", "\x82\xa0\x93\xfc"},  // double-byte characters as they are
      {"ab\x82", "ab%82"},                       // a lead byte at the end stands alone
      {"\x82&x1=9", "%82%26x1%3d9"},             // nor takes a byte of the query's syntax along
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MotionName_Encode(c.name), c.query) << c.name;
}

TEST(MotionQuery, ActiveAndEmptyParts) {
  MotionRecord r;
  std::strcpy(r.name, "Door");
  r.percentage = 30;
  r.sensitivity = 70;
  EXPECT_EQ(MotionQuery_Part(2, &r, 10, 20, 100, 80), "i2=1&n2=Door&x2=10&y2=20&w2=100&h2=80&p2=30&t2=70");
  EXPECT_EQ(MotionQuery_Part(3, nullptr, 1, 2, 3, 4), "i3=2&n3=&x3=0&y3=0&w3=0&h3=0&p3=0&t3=0");
}

TEST(MotionReply, ValuesAfterTheFirstEqualsSignGroupedByEight) {
  MotionRecord r[3];
  const char* reply =
      "MotionData\r\n"
      "i=2\nno equals sign\nn=Ga=te\nx=1\ny=2\nw=3\nh=4\np=5\nt=6\n"
      "i=7\nn=Far\nx=1\ny=1\nw=1\nh=1\np=1\nt=1\n"  // no such window
      "i=0\nn=Last\nx=9\ny=8\nw=7\nh=6\np=5\nt=4";     // no line feed at the end
  ASSERT_EQ(MotionReply_Parse(reply, r), 0);
  EXPECT_STREQ(r[2].name, "Gate");
  EXPECT_EQ(r[2].x, 6);
  EXPECT_EQ(r[2].y, 27);
  EXPECT_EQ(r[2].w, 3);
  EXPECT_EQ(r[2].h, 4);
  EXPECT_EQ(r[2].percentage, 5);
  EXPECT_EQ(r[2].sensitivity, 6);
  EXPECT_EQ(r[2].loaded, 1);
  EXPECT_EQ(r[1].loaded, 0);
  EXPECT_STREQ(r[0].name, "Last");
  EXPECT_EQ(r[0].sensitivity, 4);
}

TEST_F(ZeltMotion, FailedLoadsGiveTheirCodesAndChangeNothing) {
  web.setMotionWindow(0, window("Door", 10, 20, 100, 80, 30, 70));
  ASSERT_EQ(load(), 0);
  const MotionRecord before = motion.record(0);
  ASSERT_EQ(before.loaded, 1);
  const struct {
    const char* reply;
    const char* password;
    const char* host;
    int32_t code;
  } cases[] = {
      {"MotionDat\r\ni=0\nn=Other\nx=0\ny=0\nw=1\nh=1\np=1\nt=1\n", "admin", "127.0.0.1", -9},  // bad prefix
      {"Error\r\n", "admin", "127.0.0.1", -9},
      {nullptr, "wrong", "127.0.0.1", -2},  // the camera refuses the credentials
      {nullptr, "admin", "", -1},           // no host
  };
  for (const auto& c : cases) {
    if (c.reply) web.setMotionData(c.reply);
    own.password = c.password;
    own.host = c.host;
    EXPECT_EQ(load(), c.code) << (c.reply ? c.reply : c.password);
    EXPECT_STREQ(motion.record(0).name, "Door");
    EXPECT_EQ(motion.record(0).loaded, 1);
    EXPECT_EQ(motion.record(1).loaded, 0);
    EXPECT_EQ(motion.count(), 1);
  }
}

TEST_F(ZeltMotion, OnlyTheFirst501BytesOfAReplyCount) {
  const std::string head = "MotionData\r\n", window = "i=0\nn=Door\nx=1\ny=2\nw=3\nh=4\np=5\nt=6\n";
  const struct {
    size_t total;  // bytes of the reply; the window's lines end it
    int loaded, sensitivity;
  } cases[] = {
      {501, 1, 6},
      {503, 1, 0},                       // "6\n" cut off: an empty value
      {501 + window.size() + 1, 0, 0},   // every line of the window past byte 501
  };
  for (const auto& c : cases) {
    motion.clear();
    const size_t pad = c.total - head.size() - window.size();
    web.setMotionData(head + std::string(pad - 1, '#') + "\n" + window);
    EXPECT_EQ(load(), 0) << c.total;
    EXPECT_EQ(motion.record(0).loaded, c.loaded) << c.total;
    EXPECT_EQ(motion.record(0).sensitivity, c.sensitivity) << c.total;
  }
}

TEST_F(ZeltMotion, LoadedWindowsBecomeFramesAndATwentyCharacterNameKeepsFourteen) {
  web.setMotionWindow(1, window("ABCDEFGHIJKLMNOPQRST", 10, 20, 100, 80, 30, 70));
  web.setMotionWindow(2, window("Gate", 0, 0, 352, 288, 5, 6));
  ASSERT_EQ(load(), 0);
  EXPECT_STREQ(motion.record(1).name, "ABCDEFGHIJKLMN");
  EXPECT_EQ(motion.count(), 2);
  EXPECT_EQ(motion.selected(), 1);  // the first loaded one
  EXPECT_EQ(nameBox(), "ABCDEFGHIJKLMN");
  EXPECT_TRUE(motion.frame(1).selected);
  EXPECT_FALSE(motion.frame(2).selected);
  const int cap = GetSystemMetrics(SM_CYSMCAPTION);
  EXPECT_EQ(str(rectOf(motion.frame(1).hwnd())), str(RECT{15 - 4, 45 - cap, 15 + 100 + 4, 45 + 80 + 4}));
  EXPECT_EQ(str(motion.frame(2).bounds), "5,25,357,313");  // the picture area
  EXPECT_TRUE(IsWindowEnabled(pane.controls().NewButton()));
  // Selecting the other shows its values.
  send(kMsgFrameActivated, 2);
  EXPECT_EQ(motion.selected(), 2);
  EXPECT_FALSE(motion.frame(1).selected);
  EXPECT_EQ(nameBox(), "Gate");
  // The request carried our credentials to our camera.
  const auto reqs = web.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().path, "/cgi-bin/admin/getmd.cgi");
  EXPECT_EQ(reqs.back().authorization, "Basic YWRtaW46YWRtaW4=");
}

TEST_F(ZeltMotion, UnchangedSaveSendsTheSameRectangles) {
  const simcamera::MotionSetting door = window("Door", 10, 20, 100, 80, 30, 70),
                                 gate = window("Gate", 0, 0, 352, 288, 5, 6);
  web.setMotionWindow(0, door);
  web.setMotionWindow(2, gate);
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(send(kMsgMotionSave), 1);
  ASSERT_EQ(web.motionSaves(),
            (std::vector<std::string>{"i1=0&n1=Door&x1=10&y1=20&w1=100&h1=80&p1=30&t1=70&"
                                      "i2=1&n2=&x2=0&y2=0&w2=0&h2=0&p2=0&t2=0&"
                                      "i3=2&n3=Gate&x3=0&y3=0&w3=352&h3=288&p3=5&t3=6"}));
  // What the camera stored is what it had.
  for (int i : {0, 2}) {
    const simcamera::MotionSetting got = web.motionWindow(i), want = i == 0 ? door : gate;
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(std::vector<int>({got.x, got.y, got.w, got.h, got.percentage, got.sensitivity}),
              std::vector<int>({want.x, want.y, want.w, want.h, want.percentage, want.sensitivity}));
  }
  EXPECT_FALSE(web.motionWindow(1).present);
  EXPECT_EQ(boxTexts(), (std::vector<std::string>{"Motion Detection: Save window completed"}));
  // Loading again gives the same windows.
  motion.clear();
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(send(kMsgMotionSave), 1);
  ASSERT_EQ(web.motionSaves().size(), 2u);
  EXPECT_EQ(web.motionSaves()[1], web.motionSaves()[0]);
}

TEST_F(ZeltMotion, MovedWindowIsModifiedUntilASaveSucceeds) {
  web.setMotionWindow(0, window("Door", 10, 20, 100, 80, 30, 70));
  ASSERT_EQ(load(), 0);
  HWND f = motion.frame(0).hwnd();
  const RECT r = rectOf(f);
  MoveWindow(f, r.left + 30, r.top + 40, r.right - r.left + 10, r.bottom - r.top, TRUE);
  send(kMsgFrameMoving, 0);  // what the frame reports while it moves
  EXPECT_EQ(motion.record(0).modified, 1);
  EXPECT_TRUE(pane.modified());
  EXPECT_TRUE(pane.controls().meter().blank);
  web.setMotionSaveReply("Error\r\n");
  EXPECT_EQ(send(kMsgMotionSave), 0);
  EXPECT_EQ(motion.record(0).modified, 1);
  web.setMotionSaveReply("Set Motion OK\r\n");
  EXPECT_EQ(send(kMsgMotionSave), 1);
  EXPECT_EQ(motion.record(0).modified, 0);
  ASSERT_EQ(web.motionSaves().size(), 2u);
  EXPECT_EQ(web.motionSaves()[1].substr(0, 50), "i1=0&n1=Door&x1=40&y1=60&w1=110&h1=80&p1=30&t1=70&");
  EXPECT_EQ(web.motionWindow(0).x, 40);
  EXPECT_EQ(boxTexts(), (std::vector<std::string>{"Motion Detection: Save window failed",
                                                  "Motion Detection: Save window completed"}));
}

TEST_F(ZeltMotion, NoFourthWindow) {
  web.setMotionWindow(1, window("Door", 10, 20, 100, 80, 30, 70));
  ASSERT_EQ(load(), 0);
  send(kMsgMotionNew);
  EXPECT_EQ(motion.count(), 2);
  EXPECT_EQ(motion.selected(), 0);  // the first free record
  EXPECT_EQ(str(rectOf(motion.frame(0).hwnd())), "35,35,135,135");
  EXPECT_FALSE(motion.frame(1).selected);
  EXPECT_EQ(nameBox(), "");
  send(kMsgMotionNew);
  EXPECT_EQ(motion.count(), 3);
  EXPECT_EQ(str(rectOf(motion.frame(2).hwnd())), "55,55,155,155");
  EXPECT_FALSE(IsWindowEnabled(pane.controls().NewButton()));
  const HWND frames[3] = {motion.frame(0).hwnd(), motion.frame(1).hwnd(), motion.frame(2).hwnd()};
  send(kMsgMotionNew);
  EXPECT_EQ(motion.count(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(motion.frame(i).hwnd(), frames[i]);
  // A closed window frees its record; the first loaded one is selected.
  DestroyWindow(frames[0]);
  EXPECT_EQ(motion.count(), 2);
  EXPECT_EQ(motion.record(0).index, -1);
  EXPECT_EQ(motion.record(0).active, 0);
  EXPECT_EQ(motion.selected(), 1);
  EXPECT_EQ(nameBox(), "Door");
  EXPECT_TRUE(IsWindowEnabled(pane.controls().NewButton()));
}

TEST_F(ZeltMotion, AnUnnamedWindowStopsTheSave) {
  web.setMotionWindow(0, window("Door", 10, 20, 100, 80, 30, 70));
  ASSERT_EQ(load(), 0);
  send(kMsgMotionNew);
  const size_t before = web.requests().size();
  EXPECT_EQ(send(kMsgMotionSave), 0);
  EXPECT_EQ(web.requests().size(), before);  // nothing sent
  EXPECT_TRUE(web.motionSaves().empty());
  EXPECT_EQ(boxTexts(), (std::vector<std::string>{"Motion Detection: Please insert window names on all windows"}));
  EXPECT_EQ(GetFocus(), pane.nameBox());
}

TEST_F(ZeltMotion, ClearRemovesEveryFrame) {
  web.setMotionWindow(0, window("Door", 10, 20, 100, 80, 30, 70));
  web.setMotionWindow(1, window("Gate", 30, 20, 100, 80, 30, 70));
  ASSERT_EQ(load(), 0);
  const HWND f = motion.frame(1).hwnd();
  send(kMsgFrameMoving, 1);
  motion.clear();
  EXPECT_FALSE(IsWindow(f));
  EXPECT_EQ(motion.count(), 0);
  EXPECT_FALSE(pane.modified());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(motion.record(i).active, 0);
}

// The stream client fixture: the simulated camera's video with a level script, on virtual time,
// and its web side for the load.
class ZeltMotionLevels : public vorn::control::testing::ClientTest {
 protected:
  vorn::ui::Driver drv{false};
};

TEST_F(ZeltMotionLevels, TheMeterFollowsTheCamerasLevels) {
  // Window 1's level and alert change from picture to picture; window 2 stays alerted at 99.
  std::vector<std::array<simcamera::MotionWindow, 3>> script;
  const int levels[] = {10, 55, 90, 0, 35, 70};
  for (int level : levels) {
    std::array<simcamera::MotionWindow, 3> w{};
    w[1] = simcamera::MotionWindow{true, level > 60, static_cast<uint8_t>(level), {10, 20, 100, 80}};
    w[2] = simcamera::MotionWindow{true, true, 99, {0, 0, 352, 288}};
    script.push_back(w);
  }
  camera.setWindowScript(script);
  camera.setVideo(simcamera::makeMjpegClip(dir.path().string(), 2, 352, 288));
  simcamera::WebSide web;
  web.attach(camera);
  web.setMotionWindow(1, simcamera::MotionSetting{true, "Door", 10, 20, 100, 80, 30, 70});
  dialogue.setStream(6, 0, 40);
  start(0, 2);
  ASSERT_TRUE(viewer.waitReport(2));
  ASSERT_TRUE(camera.waitStreamed(20000));
  ASSERT_TRUE(vorn::testing::waitReal([&] { return viewer.got(0x7).size() == 6; }, 20000));

  WNDCLASS wc{};
  wc.lpfnWndProc = hostProc;
  wc.lpszClassName = "MotionLevelHost";
  RegisterClass(&wc);
  HWND host = CreateWindowEx(0, "MotionLevelHost", "", WS_POPUP | WS_VISIBLE, 0, 0, 640, 340, nullptr, nullptr, nullptr,
                             nullptr);
  ASSERT_NE(host, nullptr);
  {
    MotionPane pane;
    ASSERT_TRUE(pane.Create(host, 420, 30));
    CameraRequests requests;
    MotionWindows motion;
    MotionLink link;
    link.control = host;
    link.pane = &pane;
    link.requests = &requests;
    link.target = [this] { return CameraTarget{"127.0.0.1", "admin", "admin", camera.port()}; };
    motion.attach(link);
    gMotion = &motion;
    ASSERT_EQ(motion.load("/cgi-bin/admin/getmd.cgi"), 0);
    auto dispatch = [] {
      MSG m;
      while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    };
    dispatch();
    ASSERT_EQ(motion.selected(), 1);

    // Each picture's values as the stream client delivered them, given as the player would.
    const std::vector<vorn::control::testing::Frame> frames = viewer.got(0x7);
    for (size_t k = 0; k < frames.size(); ++k) {
      std::vector<uint8_t> bytes = frames[k].bytes;
      MediaFrameInfo info{};
      info.data = bytes.data();
      ASSERT_EQ(MediaFrame_ParseHeader(&info), 0);
      uint8_t alerts[3], values[3];
      for (int i = 0; i < 3; ++i) {
        alerts[i] = info.windowTriggered[i] ? 1 : 0;
        values[i] = info.windowLevel[i];
      }
      motion.onLevels(true, alerts, values);
      dispatch();
      EXPECT_EQ(pane.controls().meter().level, levels[k]) << k;
      EXPECT_EQ(pane.controls().meter().alert, levels[k] > 60) << k;
    }
    // From the player's own thread: applied on the control's.
    const uint8_t quiet[3] = {0, 0, 0}, some[3] = {5, 42, 5}, values[3] = {5, 5, 5};
    std::thread([&] { motion.onLevels(true, quiet, some); }).join();
    EXPECT_EQ(pane.controls().meter().level, 70);
    dispatch();
    EXPECT_EQ(pane.controls().meter().level, 42);
    // Not while another control type shows, nor once the window changed.
    motion.onLevels(false, quiet, values);
    dispatch();
    EXPECT_EQ(pane.controls().meter().level, 42);
    SendMessage(host, kMsgFrameMoving, 1, 0);
    motion.onLevels(true, quiet, values);
    dispatch();
    EXPECT_EQ(pane.controls().meter().level, 42);
    EXPECT_TRUE(pane.controls().meter().blank);
    gMotion = nullptr;
  }
  DestroyWindow(host);
  UnregisterClass("MotionLevelHost", nullptr);
}

}  // namespace
