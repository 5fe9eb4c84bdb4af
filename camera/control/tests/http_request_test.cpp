// The camera connection's HTTP request against the simulated camera and scripted servers, on
// virtual time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "http_fixture.h"
#include "simcamera/camera.h"
#include "simcamera/web.h"
#include "vorn/control/http.h"
#include "vorn/control/transport.h"
#include "vorn_testing/clock_pump.h"
#include "win/clock.h"

namespace vorn::control {
namespace {

using testing::RawServer;
using testing::Recorder;
using vorn::testing::advanceUntil;
using vorn::testing::ClockPump;
using vorn::testing::waitReal;

// Gives each test a pool of four slots, one request taken from it and a recorder attached to that
// request. Tests that need a clean record per case attach their own Recorder and put rec back at
// the end, because TearDown still releases the request.
class HttpRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(HttpRequestPool_Create(&pool, 4), 0);
    ASSERT_EQ(HttpRequestPool_NewRequest(pool, &request), 0);
    // The last value is the receive time in seconds: the timeout tests reckon with 25 steps of 200
    // ms for the 5 given here, and 10 steps for a 2.
    HttpRequest_SetTimes(request, 128, 5, 5);
    rec.attach(request);
  }
  void TearDown() override {
    // Still null when SetUp stopped at one of its assertions.
    if (request) {
      EXPECT_EQ(HttpRequestPool_ReleaseRequest(pool, &request), 0);
    }
    EXPECT_EQ(HttpRequestPool_Destroy(&pool), 0);
  }
  // Starts the request and moves the virtual clock on until rec has seen kHttpFinished; a refused
  // start gives false at once. It watches rec alone, so a test with another recorder attached has
  // to do its own waiting.
  bool runToEnd(int32_t mode) {
    if (HttpRequest_Start(request, mode) != 0) return false;
    return advanceUntil([&] { return rec.finished(); }, 10, 60000);
  }

  // Declared first, so virtual time is in place before SetUp makes the request and lasts until
  // after rec is destroyed.
  vorn::clock::VirtualClock clock;
  HttpRequestPool* pool = nullptr;
  HttpRequest* request = nullptr;
  Recorder rec;
};

// The inputs cover each remainder of length by three: "f" gives two padding signs, "fo" one and
// "foo" none. "u:" is what a user with an empty password becomes: its 16 bits split into 29, 19
// and 40, which are d, T and o, and one padding sign fills the group.
TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"}, {"u:", "dTo="}};
  for (const auto& [in, out] : cases) {
    char buf[32];
    EXPECT_STREQ(Base64_Encode(in, buf), out) << in;
  }
}

TEST(CameraReply, HeadersAsTheCameraSendsThem) {
  // A field the reply lacks has a set value: -1 for sid, 0 for mode and privilege, and an empty
  // language.
  struct Case {
    const char* text;
    int32_t sid, mode, privilege;
    const char* language;
  };
  // The modes number 1 to 5 in the order of the first five rows, and an unknown word such as
  // Stereo gives 0. Blanks before the colon, or none after it, make no difference. The language
  // ends at a comma or after seven characters, so "de-DE-1996x" becomes "de-DE-1".
  const Case cases[] = {
      {"SID: 77\r\nAudio Mode: Full Duplex\r\nPrivilege: 7\r\nContent-Language: en\r\n", 77, 1, 7, "en"},
      {"Audio Mode : Half Duplex\r\n", -1, 2, 0, ""},
      {"Audio Mode: Talk Only\r\nContent-Language: zh-TW,en;q=0.5\r\n", -1, 3, 0, "zh-TW"},
      {"Audio Mode:Listen Only\r\nContent-Language: de-DE-1996x\r\n", -1, 4, 0, "de-DE-1"},
      {"Audio Mode: None\r\nSID:-5\r\n", -5, 5, 0, ""},
      {"Audio Mode: Stereo\r\nPrivilege: 3\r\n", -1, 0, 3, ""},
      {"", -1, 0, 0, ""},
  };
  for (const Case& c : cases) {
    // Starts at zero, so the -1 expected for a missing SID has to be written by the parser and
    // cannot be left over.
    HttpHandOver r{};
    char lang[8];
    // Filled with a letter, so a language that is not written or not terminated shows up in the
    // comparison.
    std::memset(lang, 'x', 8);
    CameraReply_Parse(c.text, &r, lang);
    EXPECT_EQ(r.sid, c.sid) << c.text;
    EXPECT_EQ(r.audioMode, c.mode) << c.text;
    EXPECT_EQ(r.privilege, c.privilege) << c.text;
    EXPECT_STREQ(lang, c.language) << c.text;
    // The last byte must be zero for short languages too, as receivers such as Recorder::onInfo
    // copy all eight bytes.
    EXPECT_EQ(lang[7], 0);
  }
}

// Follows one request through: the head as sent, the reply's fields as handed over, and then
// traffic on the same socket after the request itself has finished.
TEST_F(HttpRequestTest, ModeZeroSendsTheRequestAndHandsTheSocketOver) {
  simcamera::CameraOptions o;
  o.language = "zh-TW, en";
  o.sid = 4321;
  o.audioMode = "Talk Only";
  o.privilege = 6;
  simcamera::Camera cam(o);
  // Guards head and afterHead, which the camera's handler writes and the test body reads.
  std::mutex m;
  std::string head, afterHead;
  cam.setControlHandler([&](int fd, const simcamera::HttpRequest& r) {
    {
      std::lock_guard<std::mutex> g(m);
      head = r.head;
    }
    // The client's extra blank line, then one line to answer on the handed-over socket.
    std::string got;
    // Reads one byte at a time and stops at "ping" or when the read fails, so nothing beyond the
    // word is taken from the socket.
    char c;
    while (got.find("ping") == std::string::npos && ::read(fd, &c, 1) == 1) got.push_back(c);
    {
      std::lock_guard<std::mutex> g(m);
      afterHead = got;
    }
    EXPECT_EQ(::write(fd, "pong", 4), 4);
    ::close(fd);
  });
  ASSERT_TRUE(cam.start());
  // Path and query are given apart and joined as they stand; the "?" belongs to the query text.
  ASSERT_EQ(HttpRequest_SetAll(request, "127.0.0.1", cam.port(), "admin", "admin", "/cgi-bin/control.cgi", "?x=1"), 0);
  ASSERT_TRUE(runToEnd(0));
  EXPECT_EQ(rec.got(), (std::vector<int32_t>{kHttpOk, kHttpFinished}));
  ASSERT_TRUE(rec.handedOver);
  EXPECT_EQ(rec.record.sid, 4321);
  // The camera's "Talk Only" is mode 3, as in the parser's table above.
  EXPECT_EQ(rec.record.audioMode, 3);
  EXPECT_EQ(rec.record.privilege, 6);
  // The option "zh-TW, en" is cut at its comma.
  EXPECT_STREQ(rec.language, "zh-TW");
  // The socket now belongs to the receiver and still carries data both ways.
  const win::SOCKET s = rec.record.socket;
  ASSERT_EQ(win::send(s, "ping", 4, 0), 4);
  std::string answer;
  // Waits in real time, because the answer depends on the camera's handler and not on the virtual
  // clock. The text may come in pieces, and a receive with nothing to read is simply tried again.
  ASSERT_TRUE(waitReal([&] {
    char buf[8];
    const int n = win::recv(s, buf, sizeof buf, 0);
    if (n > 0) answer.append(buf, static_cast<size_t>(n));
    return answer == "pong";
  }));
  std::lock_guard<std::mutex> g(m);
  // The whole head is compared, so the order of the header lines is fixed as well. The
  // Authorization value is the user, a colon and the password in Base64.
  EXPECT_EQ(head,
            "GET /cgi-bin/control.cgi?x=1 HTTP/1.0\r\nUser-Agent: Mozilla/3.0 (compatible)\r\nAccept: */*\r\n"
            "Host: 127.0.0.1\r\nAuthorization: Basic YWRtaW46YWRtaW4=\r\n\r\n");
  // The head ends at its blank line, so the extra line break the client sends arrives separately,
  // ahead of "ping".
  EXPECT_EQ(afterHead, "\r\nping");
  // The request counts as idle although the socket it handed over is still open.
  EXPECT_FALSE(HttpRequest_Busy(request));
}

// Runs one request object through several targets in turn, so it also shows that SetAll leaves no
// credentials behind from the row before.
TEST_F(HttpRequestTest, CredentialsAndTheReplyHeaderAsTable) {
  struct Case {
    const char* user;
    const char* password;
    const char* authorization;  // null: none sent
    std::string reply;
    int32_t sid, mode;
    const char* language;
  };
  // A user with an empty password still sends credentials, while an empty user and password send
  // no Authorization line at all. "toolonglang" is cut to the seven characters that fit before the
  // terminator.
  const Case cases[] = {
      {"u", "", "Authorization: Basic dTo=\r\n",
       "HTTP/1.0 200 OK\r\nAudio Mode: Full Duplex\r\nContent-Language: en\r\n\r\n", -1, 1, "en"},
      {"", "", nullptr, "HTTP/1.0 200 OK\r\nSID: 9\r\nAudio Mode: Half Duplex\r\n\r\n", 9, 2, ""},
      {"a", "b", "Authorization: Basic YTpi\r\n",
       "HTTP/1.0 200 OK\r\nAudio Mode: Listen Only\r\nContent-Language: toolonglang\r\n\r\n", -1, 4, "toolong"},
      {"a", "b", "Authorization: Basic YTpi\r\n", "HTTP/1.0 200 OK\r\nAudio Mode: None\r\n\r\n", -1, 5, ""},
  };
  for (const Case& c : cases) {
    // The server keeps the connection open after its reply, so it also records the extra blank
    // line that follows the head.
    RawServer server(c.reply, false);
    // A new recorder for each row, so the events and the hand-over checked belong to that row
    // alone.
    Recorder r;
    r.attach(request);
    ASSERT_EQ(HttpRequest_SetAll(request, "127.0.0.1", server.port(), c.user, c.password, "/p", nullptr), 0);
    ASSERT_EQ(HttpRequest_Start(request, 0), 0);
    ASSERT_TRUE(advanceUntil([&] { return r.finished(); }));
    EXPECT_EQ(r.got(), (std::vector<int32_t>{kHttpOk, kHttpFinished}));
    ASSERT_TRUE(r.handedOver);
    EXPECT_EQ(r.record.sid, c.sid);
    EXPECT_EQ(r.record.audioMode, c.mode);
    EXPECT_STREQ(r.language, c.language);
    // The server's thread may record the last bytes after the request has finished, hence a wait
    // in real time. The head's closing "\r\n\r\n" and the extra "\r\n" make the six characters
    // looked for.
    ASSERT_TRUE(waitReal([&] { return server.received().find("\r\n\r\n\r\n") != std::string::npos; }));
    const std::string sent = server.received();
    if (c.authorization)
      EXPECT_NE(sent.find(c.authorization), std::string::npos) << sent;
    else
      EXPECT_EQ(sent.find("Authorization"), std::string::npos) << sent;
    // Nothing may follow the extra blank line as long as the receiver has sent nothing itself.
    EXPECT_EQ(sent.substr(sent.size() - 6), "\r\n\r\n\r\n");
  }
  // The last row's recorder is gone, so the request must point at rec again before TearDown
  // releases it.
  rec.attach(request);
}

TEST_F(HttpRequestTest, EventsAsTable) {
  struct Case {
    std::string reply;
    int32_t mode;
    std::vector<int32_t> events;
  };
  // The statuses 200, 401 and 503 have events of their own; other codes, a cut status line and a
  // reply without one give kHttpFailed. In each row one result event comes first and kHttpFinished
  // last.
  const Case cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\n", 0, {kHttpOk, kHttpFinished}},
      {"HTTP/1.0 401 Unauthorized\r\n\r\n", 0, {kHttpRefused, kHttpFinished}},
      {"HTTP/1.0 404 Not Found\r\n\r\n", 0, {kHttpFailed, kHttpFinished}},
      {"HTTP/1.0 503 Service Unavailable\r\n\r\n", 0, {kHttpUnavailable, kHttpFinished}},
      {"HTTP/1.0 302 Found\r\n\r\n", 0, {kHttpFailed, kHttpFinished}},
      {"HTTP/1.0 20", 0, {kHttpFailed, kHttpFinished}},      // a short status line
      {"<html>no status</html>", 0, {kHttpFailed, kHttpFinished}},
      {"HTTP/1.0 401 Unauthorized\r\n\r\nbody", 1, {kHttpRefused, kHttpFinished}},
  };
  for (const Case& c : cases) {
    // Closing after the reply matters for the short status line: the client learns from the close
    // that no more will come.
    RawServer server(c.reply, true);
    Recorder r;
    r.attach(request);
    ASSERT_EQ(HttpRequest_SetAll(request, "127.0.0.1", server.port(), "admin", "admin", "/p", nullptr), 0);
    ASSERT_EQ(HttpRequest_Start(request, c.mode), 0);
    ASSERT_TRUE(advanceUntil([&] { return r.finished(); })) << c.reply;
    // The whole list is compared, so a second result event or a repeated kHttpFinished would fail
    // the row.
    EXPECT_EQ(r.got(), c.events) << c.reply;
    // Only a 200 reply hands its socket over.
    EXPECT_EQ(r.handedOver, c.events.front() == kHttpOk) << c.reply;
    // In the last row the server does send "body" after its 401, and in mode 1 that text must
    // still not be delivered.
    EXPECT_EQ(r.body(), "") << c.reply;
  }
  rec.attach(request);
}

TEST_F(HttpRequestTest, RefusedPortGivesNoConnection) {
  // A null user and password are accepted and mean no credentials.
  ASSERT_EQ(HttpRequest_SetAll(request, "127.0.0.1", testing::refusedPort(), nullptr, nullptr, "/", nullptr), 0);
  ASSERT_TRUE(runToEnd(0));
  // A failed connect ends with kHttpFinished like any other request, so waiting for that one event
  // is enough in each case.
  EXPECT_EQ(rec.got(), (std::vector<int32_t>{kHttpNoConnection, kHttpFinished}));
  EXPECT_FALSE(HttpRequest_Busy(request));
}

TEST_F(HttpRequestTest, SilentCameraTimesOutAfterTheTwentyFourthEmptyWait) {
  // With an empty reply the server accepts and reads but never answers, and it does not close, so
  // the time limit is what has to end the request.
  RawServer server("", false);
  ASSERT_EQ(HttpRequest_SetAll(request, "127.0.0.1", server.port(), nullptr, nullptr, "/", nullptr), 0);
  const uint64_t t0 = vorn::clock::nowMs();
  const auto realStart = std::chrono::steady_clock::now();
  ASSERT_EQ(HttpRequest_Start(request, 0), 0);
  // The pump moves the virtual clock in the background while the test thread polls in real time.
  ClockPump pump(10, 1);
  ASSERT_TRUE(waitReal([&] { return rec.finished(); }, 20000));
  // Stopped before the clock is read, or the time after the event would count as part of the wait.
  pump.stop();
  const uint64_t elapsed = vorn::clock::nowMs() - t0;
  EXPECT_EQ(rec.got(), (std::vector<int32_t>{kHttpTimedOut, kHttpFinished}));
  // 24 waits of 200 ms (receive steps 25).
  EXPECT_GE(elapsed, 24u * 200u);
  // The base of the upper bound is 25 × 200 + 200 = 5200 ms. pumpedBound also takes the pump's
  // step and the real start time, since the clock runs on between the event and the stop.
  EXPECT_LT(elapsed, vorn::testing::pumpedBound(25 * 200 + 200, 10, realStart));
}

TEST_F(HttpRequestTest, ModeOneDeliversTheBodyAfterAnLfLfHeader) {
  // The header lines end in a bare LF, so the body must be found after "\n\n" and not just after
  // "\r\n\r\n".
  RawServer server("HTTP/1.0 200 OK\nContent-Type: x\n\nBODY-BYTES", true);
  ASSERT_EQ(HttpRequest_SetAll(request, "127.0.0.1", server.port(), nullptr, nullptr, "/s", nullptr), 0);
  ASSERT_TRUE(runToEnd(1));
  // Once the server closes, mode 1 reports kHttpEnded between the status event and kHttpFinished.
  EXPECT_EQ(rec.got(), (std::vector<int32_t>{kHttpOk, kHttpEnded, kHttpFinished}));
  EXPECT_EQ(rec.body(), "BODY-BYTES");
  // Counts the body alone: "BODY-BYTES" is 10 bytes, and the header lines are not included.
  EXPECT_EQ(HttpRequest_Bytes(request), 10u);
}

TEST_F(HttpRequestTest, ModeOneStreamsThroughTheCameraAtTheTestsPace) {
  // Declared before the camera it is attached to, so it is destroyed after it.
  simcamera::WebSide web;
  simcamera::Camera cam;
  web.attach(cam);
  web.setStreamed("/cgi-bin/stream.cgi");
  ASSERT_TRUE(cam.start());
  ASSERT_EQ(HttpRequest_SetAll(request, "127.0.0.1", cam.port(), "admin", "admin", "/cgi-bin/stream.cgi", nullptr), 0);
  ASSERT_EQ(HttpRequest_Start(request, 1), 0);
  // The refused start must leave the running transfer as it is; the single run of events at the
  // end shows that it did.
  EXPECT_EQ(HttpRequest_Start(request, 1), -1);  // busy
  std::string want;
  for (int i = 0; i < 5; ++i) {
    // Each piece is larger than one buffer of 1460 bytes, so it takes several deliveries. The five
    // add up to 15010 bytes, more than the recorder's eight buffers hold together (11680), so
    // buffers have to come back and be used again. A letter and a length per piece make lost or
    // reordered data visible.
    const std::string piece(3000 + i, static_cast<char>('a' + i));
    want += piece;
    web.push(simcamera::Bytes(piece.begin(), piece.end()));
  }
  // The data has to arrive without the test moving the virtual clock.
  ASSERT_TRUE(waitReal([&] { return rec.body().size() == want.size(); }, 5000));
  // All the bytes are there, but the stream is still open, so the request is not done.
  EXPECT_TRUE(HttpRequest_Busy(request));
  web.endStream();
  ASSERT_TRUE(advanceUntil([&] { return rec.finished(); }));
  EXPECT_EQ(rec.body(), want);
  EXPECT_EQ(rec.got(), (std::vector<int32_t>{kHttpOk, kHttpEnded, kHttpFinished}));
}

// Covers the two places where a request can be waiting: first a connect that does not complete,
// then a read from a server that says nothing.
TEST_F(HttpRequestTest, AbortWaitEndsAConnectAndAReadPromptly) {
  // A listener whose accept queue is full drops further connects: the connect stays in progress
  // on the standing clock until AbortWait.
  win::SOCKET listener = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
  win::sockaddr_in a = {};
  a.sin_family = win::AF_INET;
  a.sin_addr.s_addr = win::htonl(win::INADDR_LOOPBACK);
  ASSERT_EQ(win::bind(listener, reinterpret_cast<win::sockaddr*>(&a), sizeof a), 0);
  // The smallest backlog, so that a few connections are enough to fill the queue.
  ASSERT_EQ(win::listen(listener, 0), 0);
  int len = sizeof a;
  win::getsockname(listener, reinterpret_cast<win::sockaddr*>(&a), &len);
  std::vector<win::SOCKET> fillers;
  for (int i = 0; i < 3; ++i) {
    fillers.push_back(win::socket(win::AF_INET, win::SOCK_STREAM, 0));
    // The result is not checked, because a connect may still be in progress or be one of those
    // that are dropped.
    win::connect(fillers.back(), reinterpret_cast<win::sockaddr*>(&a), sizeof a);
  }
  // Real time for the filling connects to settle before the request tries its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(HttpRequest_SetAll(request, "127.0.0.1", win::ntohs(a.sin_port), nullptr, nullptr, "/", nullptr), 0);
  ASSERT_EQ(HttpRequest_Start(request, 0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(HttpRequest_Busy(request));
  // No event yet shows that the connect is neither made nor given up at this point.
  EXPECT_TRUE(rec.got().empty());
  // The checks follow directly, without a wait: when AbortWait returns the request must be idle
  // and its last event recorded.
  HttpRequest_AbortWait(request);
  EXPECT_FALSE(HttpRequest_Busy(request));
  // A connect that is broken off is reported like one that failed.
  EXPECT_EQ(rec.got(), (std::vector<int32_t>{kHttpNoConnection, kHttpFinished}));
  for (win::SOCKET f : fillers) win::closesocket(f);
  win::closesocket(listener);

  RawServer server("", false);
  Recorder r;
  r.attach(request);
  ASSERT_EQ(HttpRequest_SetAll(request, "127.0.0.1", server.port(), nullptr, nullptr, "/", nullptr), 0);
  ASSERT_EQ(HttpRequest_Start(request, 0), 0);
  // Bytes at the server prove that the connect is over and the request sent, so the abort now
  // meets the read.
  ASSERT_TRUE(waitReal([&] { return server.received().size() > 0; }));
  HttpRequest_AbortWait(request);
  EXPECT_FALSE(HttpRequest_Busy(request));
  // An aborted read gives neither a result nor a timeout event, just the end.
  EXPECT_EQ(r.got(), (std::vector<int32_t>{kHttpFinished}));
  rec.attach(request);
}

TEST_F(HttpRequestTest, TargetsWithControlCharactersOrBlanksAreRefused) {
  // A valid target comes first, so there is something for the refused calls below to leave
  // unchanged.
  ASSERT_EQ(HttpRequest_SetAll(request, "cam", 8080, "u", "p", "/a", "?b=1"), 0);
  const std::string url = HttpRequest_Url(request);
  EXPECT_EQ(url, "http://cam:8080/a?b=1");  // never the user name or password
  // Host, path and query go into the text of the request, where a blank or a line break ends a
  // field. Each row puts one such character, a tab or the 0x7F control character into one of the
  // three parts.
  const char* bad[][3] = {{"cam\r\nX: y", "/a", ""}, {"cam x", "/a", ""}, {"cam", "/a b", ""}, {"cam", "/a\n", ""},
                          {"cam", "/a", "?q=\r\nInjected: 1"}, {"cam", "/a", "?q= 1"}, {"cam\t", "/a", ""},
                          {"cam", "/a\x7f", ""}};
  for (const auto& b : bad) {
    EXPECT_EQ(HttpRequest_SetTarget(request, b[0], 0, nullptr, nullptr, b[1], b[2]), -1) << b[0] << b[1] << b[2];
    EXPECT_EQ(HttpRequest_SetAll(request, b[0], 0, nullptr, nullptr, b[1], b[2]), -1);
    // A refused call changes nothing, not even the parts that were valid in themselves.
    EXPECT_EQ(HttpRequest_Url(request), url);
  }
  // A host name of 128 characters is too long and is refused like a bad character.
  const std::string longHost(128, 'h');
  EXPECT_EQ(HttpRequest_SetTarget(request, longHost.c_str(), 0, nullptr, nullptr, nullptr, nullptr), -1);
  // SetTarget keeps what a null text leaves; SetAll empties it.
  ASSERT_EQ(HttpRequest_SetTarget(request, nullptr, 0, nullptr, nullptr, "/c", nullptr), 0);
  // The port 0 given here keeps the 8080 set before, just as the null texts keep host and query.
  EXPECT_EQ(std::string(HttpRequest_Url(request)), "http://cam:8080/c?b=1");
  EXPECT_STREQ(HttpRequest_User(request), "u");
  // For SetAll, too, port 0 keeps 8080, while the null query and user are emptied.
  ASSERT_EQ(HttpRequest_SetAll(request, "cam", 0, nullptr, nullptr, "/c", nullptr), 0);
  EXPECT_EQ(std::string(HttpRequest_Url(request)), "http://cam:8080/c");
  EXPECT_STREQ(HttpRequest_User(request), "");
  // High bytes and a lone "%" are escaped in the URL.
  ASSERT_EQ(HttpRequest_SetAll(request, "cam", 80, nullptr, nullptr, "/\xe4%", "?%41"), 0);
  EXPECT_EQ(std::string(HttpRequest_Url(request)), "http://cam/%E4%25?%41");
}

TEST_F(HttpRequestTest, ProxyDecisionAndTheProxiedRequestLineWithoutCredentials) {
  simcamera::Camera proxy;  // serves an absolute URL as the path it names
  ASSERT_TRUE(proxy.start());
  const char bypass[2][128] = {"10.1.", "cam-local"};
  ASSERT_EQ(HttpRequestPool_SetProxy(pool, 1, "127.0.0.1", proxy.port(), 1, 2, bypass), 0);
  struct Case {
    const char* host;
    bool proxied;
  };
  for (const Case& c : {Case{"10.1.2.3", false}, Case{"cam-local.lan", false}, Case{"cam.example", true},
                        Case{"10.2.0.1", true}}) {
    ASSERT_EQ(HttpRequest_SetAll(request, c.host, 8080, "admin", "admin", "/cgi-bin/control.cgi", nullptr), 0);
    // This asks for the decision alone; no request is started for these hosts.
    EXPECT_EQ(HttpRequest_UsesProxy(request), c.proxied) << c.host;
  }
  // The host needs no address of its own here, because the connection goes to the proxy on
  // loopback.
  ASSERT_EQ(HttpRequest_SetAll(request, "cam.example", 8080, "admin", "admin", "/cgi-bin/control.cgi", "?a=1"), 0);
  ASSERT_TRUE(runToEnd(0));
  EXPECT_EQ(rec.got(), (std::vector<int32_t>{kHttpOk, kHttpFinished}));
  const auto log = proxy.log();
  ASSERT_FALSE(log.empty());
  // A proxied request names the full URL, host and port included, where a direct one gives just
  // the path.
  EXPECT_EQ(log.front(), "proxied http://cam.example:8080/cgi-bin/control.cgi?a=1");
  // Both the user and the password are "admin", so one search finds either of them in a logged
  // line.
  for (const std::string& line : log) EXPECT_EQ(line.find("admin"), std::string::npos) << line;
  // The proxy decision follows the pool: off again, no request uses it.
  ASSERT_EQ(HttpRequestPool_SetProxy(pool, 0, nullptr, 0, 0, 0, nullptr), 0);
  // The target was not set again, so the answer has to come from the pool's present setting and
  // not from one stored with the target.
  EXPECT_FALSE(HttpRequest_UsesProxy(request));
}

TEST(HttpConnectTcp, PortsAndHosts) {
  // This test has no pool, so it starts the sockets itself and pairs that with the WSACleanup at
  // the end.
  ASSERT_EQ(Net_CheckWinSock(), 0);
  simcamera::Camera cam;
  ASSERT_TRUE(cam.start());
  const std::string port = std::to_string(cam.port());
  // An address in digits and a name that has to be looked up take different ways to the same
  // camera.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    const win::SOCKET s = Http_ConnectTcp(host, port.c_str());
    ASSERT_NE(s, win::INVALID_SOCKET) << host;
    win::fd_set w;
    win::FD_ZERO(&w);
    win::FD_SET(s, &w);
    const win::timeval tv{5, 0};
    // The connect may still be in progress when the socket is returned. It becomes writable once
    // connected, and the limit of five seconds keeps a failure from hanging the test.
    EXPECT_EQ(win::select(0, nullptr, &w, nullptr, &tv), 1);
    win::sockaddr_in peer{};
    int len = sizeof peer;
    ASSERT_EQ(win::getpeername(s, reinterpret_cast<win::sockaddr*>(&peer), &len), 0);
    // The peer's port shows that the port text was converted to the right number.
    EXPECT_EQ(win::ntohs(peer.sin_port), cam.port());
    win::closesocket(s);
  }
  // Port 0 and an unknown service name are turned down by the call itself, with no socket to
  // close.
  EXPECT_EQ(Http_ConnectTcp("127.0.0.1", "0"), win::INVALID_SOCKET);
  EXPECT_EQ(Http_ConnectTcp("127.0.0.1", "nosuchservice"), win::INVALID_SOCKET);
  // The ending .invalid is reserved and never resolves, so the lookup fails on any network.
  EXPECT_EQ(Http_ConnectTcp("no-such-host.invalid", port.c_str()), win::INVALID_SOCKET);
  // A host that begins with a digit is read as a dotted address, never looked up.
  EXPECT_EQ(Http_ConnectTcp("1.2.3", port.c_str()), win::INVALID_SOCKET);
  EXPECT_EQ(Http_ConnectTcp("127.0.0.1.example", port.c_str()), win::INVALID_SOCKET);
  // "http" is the service table's port 80.
  const win::SOCKET s = Http_ConnectTcp("127.0.0.1", "http");
  ASSERT_NE(s, win::INVALID_SOCKET);
  win::fd_set w;
  win::FD_ZERO(&w);
  win::FD_SET(s, &w);
  const win::timeval tv{5, 0};
  // The result is not checked, because it is not given that something listens on port 80 of this
  // machine.
  win::select(0, nullptr, &w, nullptr, &tv);
  win::sockaddr_in peer{};
  int len = sizeof peer;
  // Without a connection there is no peer to ask, so the port is compared just when one was made.
  if (win::getpeername(s, reinterpret_cast<win::sockaddr*>(&peer), &len) == 0) {
    EXPECT_EQ(win::ntohs(peer.sin_port), 80);
  }
  win::closesocket(s);
  win::WSACleanup();
}

TEST_F(HttpRequestTest, WinInetProbePrecedesTheRawRequest) {
  simcamera::Camera cam;
  ASSERT_TRUE(cam.start());
  HttpPool_SetWinInet(pool, 1);
  ASSERT_EQ(HttpRequest_SetAll(request, "127.0.0.1", cam.port(), "admin", "admin", "/cgi-bin/control.cgi", nullptr), 0);
  ASSERT_TRUE(runToEnd(0));
  EXPECT_EQ(rec.got(), (std::vector<int32_t>{kHttpOk, kHttpFinished}));
  const auto log = cam.log();
  // Asserted, since the next two lines read the first two entries.
  ASSERT_GE(log.size(), 2u);
  // The probe asks for the root page, and the real request follows as the second entry.
  EXPECT_EQ(log[0], "GET /");
  EXPECT_EQ(log[1], "GET /cgi-bin/control.cgi");
  // The probe must leave the stored credentials as they were.
  EXPECT_STREQ(HttpRequest_User(request), "admin");
  EXPECT_STREQ(HttpRequest_Password(request), "admin");

  // A probe that cannot connect skips the request: events 4 and 8.
  Recorder r;
  r.attach(request);
  ASSERT_EQ(HttpRequest_SetAll(request, "127.0.0.1", testing::refusedPort(), "admin", "admin", "/", nullptr), 0);
  ASSERT_EQ(HttpRequest_Start(request, 0), 0);
  ASSERT_TRUE(advanceUntil([&] { return r.finished(); }));
  EXPECT_EQ(r.got(), (std::vector<int32_t>{kHttpNoConnection, kHttpFinished}));
  // The setting belongs to the pool and would hold for any later request from it.
  HttpPool_SetWinInet(pool, 0);
  rec.attach(request);
}

TEST_F(HttpRequestTest, WinInetStreamedGet) {
  simcamera::WebSide web;
  simcamera::Camera cam;
  web.attach(cam);
  web.setStreamed("/cgi-bin/stream.cgi");
  ASSERT_TRUE(cam.start());
  HttpPool_SetWinInet(pool, 1);
  ASSERT_EQ(HttpRequest_SetAll(request, "127.0.0.1", cam.port(), "admin", "admin", "/cgi-bin/stream.cgi", nullptr), 0);
  ASSERT_EQ(HttpRequest_Start(request, 1), 0);
  std::string want;
  for (int i = 0; i < 4; ++i) {
    // Pieces of 2000, 2007, 2014 and 2021 bytes make 8042 in all, each with its own letter.
    const std::string piece(2000 + 7 * i, static_cast<char>('k' + i));
    want += piece;
    web.push(simcamera::Bytes(piece.begin(), piece.end()));
  }
  ASSERT_TRUE(waitReal([&] { return rec.body().size() == want.size(); }));
  web.endStream();
  ASSERT_TRUE(advanceUntil([&] { return rec.finished(); }));
  EXPECT_EQ(rec.body(), want);
  EXPECT_EQ(rec.got(), (std::vector<int32_t>{kHttpOk, kHttpEnded, kHttpFinished}));
  {
    // bodies is read directly here, since body() joins the deliveries and cannot show an empty
    // one; so the lock is taken by hand.
    std::lock_guard<std::mutex> g(rec.m);
    ASSERT_FALSE(rec.bodies.empty());
    EXPECT_EQ(rec.bodies.back(), "");  // the end: one empty buffer
  }
  // The closing empty buffer adds nothing to the count, which stays at 8042.
  EXPECT_EQ(HttpRequest_Bytes(request), want.size());

  // Wrong credentials: 401 gives event 2.
  Recorder r;
  r.attach(request);
  // The same camera and path with another password, so the refusal can come from the credentials
  // alone.
  ASSERT_EQ(HttpRequest_SetAll(request, "127.0.0.1", cam.port(), "admin", "wrong", "/cgi-bin/stream.cgi", nullptr), 0);
  ASSERT_EQ(HttpRequest_Start(request, 1), 0);
  ASSERT_TRUE(advanceUntil([&] { return r.finished(); }));
  EXPECT_EQ(r.got(), (std::vector<int32_t>{kHttpRefused, kHttpFinished}));
  rec.attach(request);
}

TEST_F(HttpRequestTest, WinInetStreamedGetTimesOutAndAborts) {
  simcamera::WebSide web;
  simcamera::Camera cam;
  web.attach(cam);
  web.setStreamed("/cgi-bin/stream.cgi");
  ASSERT_TRUE(cam.start());
  HttpPool_SetWinInet(pool, 1);
  HttpRequest_SetTimes(request, 128, 5, 2);  // 10 receive steps: 2 s a query
  // The stream's path is served, but the test pushes no data to it.
  ASSERT_EQ(HttpRequest_SetAll(request, "127.0.0.1", cam.port(), "admin", "admin", "/cgi-bin/stream.cgi", nullptr), 0);
  // Nothing comes: two failed queries in a row give an empty buffer and event 9.
  const uint64_t t0 = vorn::clock::nowMs();
  ASSERT_EQ(HttpRequest_Start(request, 1), 0);
  {
    // The pump goes with this block, so the abort below is waited for without it.
    ClockPump pump(10, 1);
    ASSERT_TRUE(waitReal([&] { return rec.finished(); }, 20000));
  }
  // kHttpOk comes first, because the reply's header did arrive and just the body stayed away.
  EXPECT_EQ(rec.got(), (std::vector<int32_t>{kHttpOk, kHttpTimedOut, kHttpFinished}));
  // Two queries of 2 s each make the least time of 4000 ms.
  EXPECT_GE(vorn::clock::nowMs() - t0, 4000u);
  EXPECT_EQ(rec.body(), "");

  // HttpRequest_Abort closes the WinINet connection: the transfer ends with event 8 alone.
  Recorder r;
  r.attach(request);
  // Started without a new SetAll: the target stays set after a finished request.
  ASSERT_EQ(HttpRequest_Start(request, 1), 0);
  // One event, the kHttpOk, means that the transfer is open and waiting for data when it is
  // aborted.
  ASSERT_TRUE(waitReal([&] { return r.got().size() == 1; }));
  HttpRequest_Abort(request);
  // The end is waited for here, where the test of AbortWait checks it at once.
  ASSERT_TRUE(waitReal([&] { return r.finished(); }));
  EXPECT_EQ(r.got(), (std::vector<int32_t>{kHttpOk, kHttpFinished}));
  EXPECT_FALSE(HttpRequest_Busy(request));
  HttpPool_SetWinInet(pool, 0);
  rec.attach(request);
}

TEST(HttpPool, SlotsAndRelease) {
  HttpRequestPool* pool = nullptr;
  ASSERT_EQ(HttpRequestPool_Create(&pool, 2), 0);
  HttpRequest *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(HttpRequestPool_NewRequest(pool, &a), 0);
  ASSERT_EQ(HttpRequestPool_NewRequest(pool, &b), 0);
  // Both slots are taken, so a third request is refused and c stays null.
  EXPECT_EQ(HttpRequestPool_NewRequest(pool, &c), -1);
  HttpRequestPool* other = nullptr;
  ASSERT_EQ(HttpRequestPool_Create(&other, 1), 0);
  // A request can go back just to the pool it came from. The refusal leaves a as it was, so the
  // next line can still release it.
  EXPECT_EQ(HttpRequestPool_ReleaseRequest(other, &a), -1);
  EXPECT_EQ(HttpRequestPool_ReleaseRequest(pool, &a), 0);
  EXPECT_EQ(a, nullptr);
  // The slot released a moment ago is free for use again.
  ASSERT_EQ(HttpRequestPool_NewRequest(pool, &c), 0);
  EXPECT_EQ(HttpRequestPool_Destroy(&other), 0);
  EXPECT_EQ(HttpRequestPool_Destroy(&pool), 0);  // b and c go with the pool
  EXPECT_EQ(pool, nullptr);
}

}  // namespace
}  // namespace vorn::control
