// The camera's web side on its own: CGI log, replies with and without Content-Length, POST
// bodies, held and streamed replies, and the proxy form of the request line.
#include "simcamera/web.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "loopback.h"

namespace vorn::simcamera {
namespace {

using loopback::exchange;

// Drives the web side through whole HTTP/1.0 exchanges and compares replies, the recorded requests
// and the stored motion windows. Each test attaches a WebSide to its own Camera before starting
// it, then sends requests that carry this header unless a refusal is wanted. Settings made on the
// WebSide last for the rest of the test, so the order of the steps matters: once lengths are
// switched off, the later replies lack them too.
const std::string kAuth = "Authorization: Basic YWRtaW46YWRtaW4=\r\n";

TEST(WebSide, CgiLogBodiesAndLengths) {
  WebSide web;
  Camera cam;
  web.attach(cam);
  ASSERT_TRUE(cam.start());
  // The length of 4 counts "OK" with its line end.
  EXPECT_EQ(exchange(cam.port(), "GET /cgi-bin/camctrl.cgi?move=left HTTP/1.0\r\n" + kAuth + "\r\n"),
            "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nOK\r\n");
  // Still in force for the POST below, whose reply has no length either; the end of such a reply
  // is the closing of the connection.
  web.setContentLength(false);
  EXPECT_EQ(exchange(cam.port(), "GET /cgi-bin/camctrl.cgi?x=10&y=20 HTTP/1.0\r\n" + kAuth + "\r\n"),
            "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nOK\r\n");
  EXPECT_EQ(exchange(cam.port(), "POST /cgi-bin/admin/setmd.cgi HTTP/1.0\r\n" + kAuth + "Content-Length: 5\r\n\r\ni1=on"),
            "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nSet Motion OK\r\n");
  // Wrong credentials never reach the web side.
  EXPECT_EQ(exchange(cam.port(), "GET /cgi-bin/camctrl.cgi?move=up HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 401", 0), 0u);
  // Through a proxy: the absolute URL is served as its path.
  EXPECT_NE(exchange(cam.port(), "GET http://cam:81/cgi-bin/camctrl.cgi?speedpan=3 HTTP/1.0\r\n" + kAuth + "\r\n")
                .find("OK\r\n"),
            std::string::npos);
  // Only the camctrl.cgi queries count as commands: the POST to setmd.cgi and the unauthorised
  // "move=up" are absent.
  EXPECT_EQ(web.commands(), (std::vector<std::string>{"move=left", "x=10&y=20", "speedpan=3"}));
  const auto reqs = web.requests();
  // Five requests were sent and the one answered 401 is not among them, so the POST is at index 2
  // and the proxied GET at index 3.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[2].method, "POST");
  EXPECT_EQ(reqs[2].body, "i1=on");
  // The recorded target keeps the absolute URL, although the command above was taken from its
  // query alone.
  EXPECT_EQ(reqs[3].target, "http://cam:81/cgi-bin/camctrl.cgi?speedpan=3");
  const auto log = cam.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "proxied http://cam:81/cgi-bin/camctrl.cgi?speedpan=3"), log.end());
}

TEST(WebSide, HeldStreamedAndStatusReplies) {
  WebSide web;
  Camera cam;
  web.attach(cam);
  ASSERT_TRUE(cam.start());
  Bytes picture(50001, 0x5A);
  web.setPicture(picture);
  web.hold("/cgi-bin/video.jpg");
  std::string got;
  // The exchange blocks until the held reply is released, so it needs a thread of its own.
  std::thread t([&] { got = exchange(cam.port(), "GET /cgi-bin/video.jpg HTTP/1.0\r\n" + kAuth + "\r\n"); });
  // Waits up to about 0.3 s (300 steps of 1 ms) for the request to be held; releasing earlier
  // could come before there is anything to release.
  for (int i = 0; i < 300 && web.heldNow() == 0; ++i) ::usleep(1000);
  EXPECT_EQ(web.heldNow(), 1u);
  web.release();
  // The thread writes got, so it must be joined before got is read.
  t.join();
  EXPECT_EQ(got.substr(got.size() - picture.size()), std::string(picture.begin(), picture.end()));
  EXPECT_NE(got.find("Content-Length: 50001\r\n"), std::string::npos);

  web.setStreamed("/s");
  // The pieces and the end of the stream are queued before the request, so one blocking exchange
  // receives the complete body: "12" and "3" arrive as "123".
  web.push(Bytes{'1', '2'});
  web.push(Bytes{'3'});
  web.endStream();
  EXPECT_EQ(exchange(cam.port(), "GET /s HTTP/1.0\r\n" + kAuth + "\r\n"),
            "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n123");
  web.setStatus(404);
  EXPECT_EQ(exchange(cam.port(), "GET /cgi-bin/admin/getmd.cgi HTTP/1.0\r\n" + kAuth + "\r\n"),
            "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
}

TEST(WebSide, MotionCgiStoresSavesAndReportsThem) {
  WebSide web;
  Camera cam;
  web.attach(cam);
  ASSERT_TRUE(cam.start());
  // The index counts from 0 and the CGI names from 1, so window 1 is reported as i2, n2 and so on.
  web.setMotionWindow(1, MotionSetting{true, "Door", 10, 20, 100, 80, 30, 70});
  auto get = [&](const std::string& target) {
    const std::string r = exchange(cam.port(), "GET " + target + " HTTP/1.0\r\n" + kAuth + "\r\n");
    return r.substr(r.find("\r\n\r\n") + 4);
  };
  EXPECT_EQ(get("/cgi-bin/admin/getmd.cgi"), "MotionData\r\ni2=1\nn2=Door\nx2=10\ny2=20\nw2=100\nh2=80\np2=30\nt2=70\n");
  // Window 1 named (escapes decoded), window 2 emptied, window 3 left out of the save.
  EXPECT_EQ(get("/cgi-bin/admin/setmd.cgi?i1=0&n1=A%20b%26&x1=1&y1=2&w1=3&h1=4&p1=5&t1=6&"
                "i2=1&n2=&x2=0&y2=0&w2=0&h2=0&p2=0&t2=0"),
            "Set Motion OK\r\n");
  // The name is decoded after the query is split; otherwise the escaped "&" would have cut it
  // short.
  EXPECT_EQ(web.motionWindow(0).name, "A b&");
  EXPECT_EQ(web.motionWindow(0).sensitivity, 6);
  // Sent as i2=1, yet with an empty name and all zeros, which removes the window; the listing
  // below then has no i2 lines.
  EXPECT_FALSE(web.motionWindow(1).present);
  EXPECT_EQ(get("/cgi-bin/admin/getmd.cgi"), "MotionData\r\ni1=0\nn1=A b&\nx1=1\ny1=2\nw1=3\nh1=4\np1=5\nt1=6\n");
  // A refused save stores nothing; a scripted reply replaces the windows.
  web.setMotionSaveReply("Error\r\n");
  EXPECT_EQ(get("/cgi-bin/admin/setmd.cgi?i1=0&n1=&x1=0&y1=0&w1=0&h1=0&p1=0&t1=0"), "Error\r\n");
  // The refused save held an empty window 1, which would have removed it had it been stored.
  EXPECT_TRUE(web.motionWindow(0).present);
  web.setMotionData("MotionDat");
  EXPECT_EQ(get("/cgi-bin/admin/getmd.cgi"), "MotionDat");
  // The accepted and the refused save are both recorded.
  EXPECT_EQ(web.motionSaves().size(), 2u);
}

}  // namespace
}  // namespace vorn::simcamera
