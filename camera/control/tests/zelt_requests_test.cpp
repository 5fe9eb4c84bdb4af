// The control's camera requests: the address split and the encoding as tables, then requests
// against the simulated camera's web side (the CGI log, credentials per host, pictures and
// their limit, refused requests giving their slots back, an abort of a held picture).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "simcamera/camera.h"
#include "simcamera/web.h"
#include "win/clock.h"
#include "zelt_requests.h"

using namespace vorn::control;
namespace simcamera = vorn::simcamera;

namespace {

TEST(CameraRequestSplit, Table) {
  CameraTarget own{"cam", "u", "p", 80};
  struct Case {
    const char* text;
    const char *host, *user, *password, *path;
    uint16_t port;
  } cases[] = {
      {"/cgi-bin/camctrl.cgi", "cam", "u", "p", "/cgi-bin/camctrl.cgi", 80},
      {"http://cam:8080/ptz?a=1", "cam", "u", "p", "/ptz?a=1", 8080},
      {"http://CAM/ptz", "CAM", "u", "p", "/ptz", 80},
      {"http://other:81/ptz", "other", "", "", "/ptz", 81},  // our credentials stay with our camera
      {"http://a:b@other:81/ptz", "other", "a", "b", "/ptz", 81},
      {"http://a:b@cam/ptz", "cam", "a", "b", "/ptz", 80},
      {"http://x@cam/p", "cam", "u", "p", "/p", 80},  // "@" without ":" only drops the part
      {"http://us%40er:p%3aw%zz@cam/", "cam", "us@er", "p:w%zz", "/", 80},
      {"http://:0/p", "cam", "u", "p", "/p", 80},
      {"http://other", "other", "", "", "", 80},
      {"ftp://other/x", "cam", "u", "p", "ftp://other/x", 80},
  };
  for (const Case& c : cases) {
    CameraAddress a = CameraRequest_Split(own, c.text);
    EXPECT_EQ(a.host, c.host) << c.text;
    EXPECT_EQ(a.user, c.user) << c.text;
    EXPECT_EQ(a.password, c.password) << c.text;
    EXPECT_EQ(a.path, c.path) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
  }
}

TEST(CameraRequestEncode, Table) {
  EXPECT_EQ(CameraRequest_Encode("up"), "up");
  EXPECT_EQ(CameraRequest_Encode("a-b.c_d~9"), "a-b.c_d~9");
  EXPECT_EQ(CameraRequest_Encode("up left#x\r\nHost: e&y=1"), "up%20left%23x%0D%0AHost%3A%20e%26y%3D1");
  EXPECT_EQ(CameraRequest_Encode("\xff/"), "%FF%2F");
}

class CameraRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    web.attach(cam);
    ASSERT_TRUE(cam.start());
    own = {"127.0.0.1", "admin", "admin", cam.port()};
  }
  // Waits (real time) until no fire-and-forget request is running.
  bool settle(CameraRequests& r) {
    for (int i = 0; i < 5000; ++i) {
      if (r.pending() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  vorn::clock::VirtualClock clock;
  simcamera::WebSide web;
  simcamera::Camera cam;
  CameraTarget own;
};

TEST_F(CameraRequestsTest, CommandsReachTheCgiLogWithOurCredentials) {
  CameraRequests r;
  ASSERT_TRUE(r.send(own, "/cgi-bin/camctrl.cgi?move=up"));
  ASSERT_TRUE(web.waitRequests(1));
  EXPECT_TRUE(settle(r));
  EXPECT_EQ(web.commands(), std::vector<std::string>{"move=up"});
  EXPECT_EQ(web.requests()[0].authorization, "Basic YWRtaW46YWRtaW4=");
  EXPECT_FALSE(r.send(CameraTarget{"", "admin", "admin", cam.port()}, "/cgi-bin/camctrl.cgi?move=up"));  // no host
}

// A full address to a second camera: its own credentials when it names them, ours never.
TEST_F(CameraRequestsTest, AnotherHostNeverGetsOurCredentials) {
  simcamera::CameraOptions open;
  open.user = "";  // asks for none, so the web side logs what came
  simcamera::WebSide web2;
  simcamera::Camera cam2(open);
  web2.attach(cam2);
  ASSERT_TRUE(cam2.start());
  CameraTarget mine{"localhost", "admin", "secret", cam.port()};
  CameraRequests r;
  std::string base = "http://127.0.0.1:" + std::to_string(cam2.port()) + "/cgi-bin/camctrl.cgi?move=";
  ASSERT_TRUE(r.send(mine, base + "left"));
  ASSERT_TRUE(web2.waitRequests(1));
  ASSERT_TRUE(settle(r));
  std::string withOwn = "http://viewer:pw@127.0.0.1:" + std::to_string(cam2.port()) + "/cgi-bin/camctrl.cgi?move=right";
  ASSERT_TRUE(r.send(mine, withOwn));
  ASSERT_TRUE(web2.waitRequests(2));
  ASSERT_TRUE(settle(r));
  auto reqs = web2.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].authorization, "");
  EXPECT_EQ(reqs[1].authorization, "Basic dmlld2VyOnB3");  // viewer:pw
  EXPECT_EQ(web.requests().size(), 0u);
}

// Refused requests give their slots back: more requests than slots all go out.
TEST_F(CameraRequestsTest, RefusedRequestsReleaseTheirSlots) {
  CameraRequests r;
  web.setStatus(404);
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(r.send(own, "/cgi-bin/camctrl.cgi?move=up")) << i;
    ASSERT_TRUE(web.waitRequests(i + 1)) << i;
    ASSERT_TRUE(settle(r)) << i;
  }
  CameraTarget wrong = own;
  wrong.password = "wrong";  // 401
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(r.send(wrong, "/cgi-bin/camctrl.cgi?move=down")) << i;
    ASSERT_TRUE(settle(r)) << i;
  }
  web.setStatus(200);
  ASSERT_TRUE(r.send(own, "/cgi-bin/camctrl.cgi?move=home"));
  ASSERT_TRUE(web.waitRequests(13));
  EXPECT_EQ(web.commands().back(), "move=home");
}

TEST_F(CameraRequestsTest, PicturesUpToTheLimitAndNoFurther) {
  CameraRequests r;
  std::vector<char> buf(50001);
  for (size_t n : {size_t(1000), size_t(50000), size_t(50001), size_t(120000)}) {
    simcamera::Bytes jpeg(n);
    for (size_t i = 0; i < n; ++i) jpeg[i] = static_cast<uint8_t>(i * 7 + n);
    web.setPicture(jpeg);
    int32_t got = r.get(own, "/cgi-bin/video.jpg", buf.data(), static_cast<uint32_t>(buf.size()));
    if (n <= 50000) {
      ASSERT_EQ(got, static_cast<int32_t>(n));
      EXPECT_TRUE(std::equal(jpeg.begin(), jpeg.end(), reinterpret_cast<const uint8_t*>(buf.data())));
    } else {
      EXPECT_EQ(got, -6) << n;  // dropped whole, never cut
    }
  }
  EXPECT_EQ(r.get(CameraTarget{}, "/cgi-bin/video.jpg", buf.data(), 100), -3);
  web.setStatus(404);
  EXPECT_EQ(r.get(own, "/cgi-bin/video.jpg", buf.data(), 100), -5);
}

TEST_F(CameraRequestsTest, AbortEndsAHeldPicture) {
  CameraRequests r;
  web.hold("/cgi-bin/video.jpg");
  std::atomic<int32_t> got{1};
  std::thread t([&] {
    char buf[100];
    got = r.get(own, "/cgi-bin/video.jpg", buf, sizeof buf);
  });
  for (int i = 0; i < 5000 && web.heldNow() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(web.heldNow(), 1u);
  r.cancelGets(true);
  t.join();
  EXPECT_EQ(got.load(), -5);
  char buf[100];
  EXPECT_EQ(r.get(own, "/cgi-bin/video.jpg", buf, sizeof buf), -7);
  r.cancelGets(false);
  web.release();
}
// Destruction ends the requests in flight first (no wait for the camera, no late callback).
TEST_F(CameraRequestsTest, DestructionEndsHeldRequests) {
  auto r = std::make_unique<CameraRequests>();
  web.hold("/cgi-bin/camctrl.cgi");
  ASSERT_TRUE(r->send(own, "/cgi-bin/camctrl.cgi?move=up"));
  ASSERT_TRUE(r->send(own, "/cgi-bin/camctrl.cgi?move=down"));
  for (int i = 0; i < 5000 && web.heldNow() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(web.heldNow(), 2u);
  EXPECT_EQ(r->pending(), 2);
  r.reset();  // on a standing clock: nothing waits out a time-out
  web.release();
}

}  // namespace
