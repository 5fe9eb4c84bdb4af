// The asynchronous HTTP client against the simulated camera's web side, on virtual time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_fixture.h"
#include "simcamera/camera.h"
#include "simcamera/web.h"
#include "vorn/control/async_http.h"
#include "vorn_testing/clock_pump.h"
#include "win/clock.h"

namespace vorn::control {
namespace {

using vorn::testing::ClockPump;
using vorn::testing::waitReal;

// Callbacks come on other threads while the test polls, so `codes` is read and written under `m`.
// Once a test sets closedDown, each further callback also counts in `late`.
struct Calls {
  std::mutex m;
  std::vector<int32_t> codes;
  std::atomic<bool> closedDown{false};
  std::atomic<int> late{0};
  void add(int32_t code) {
    if (closedDown.load()) ++late;
    std::lock_guard<std::mutex> g(m);
    codes.push_back(code);
  }
  std::vector<int32_t> got() {
    std::lock_guard<std::mutex> g(m);
    return codes;
  }
  bool has(int32_t code) {
    std::lock_guard<std::mutex> g(m);
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  }
};

void onCall(AsyncHttpSlot*, int32_t code, void* user) { static_cast<Calls*>(user)->add(code); }

class AsyncHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    web.attach(cam);
    ASSERT_TRUE(cam.start());
    ASSERT_EQ(AsyncHttp_Create(&client, kAsyncHttpVersion), 0);
    ASSERT_EQ(AsyncHttp_TakeSlot(client, &slot), 0);
  }
  // A test that destroys the client itself leaves a null pointer, and this step is skipped.
  // Otherwise the codes that come in during the destroy are printed, which helps to see what was
  // still open.
  void TearDown() override {
    if (client) {
      const size_t before = calls.got().size();
      EXPECT_EQ(AsyncHttp_Destroy(&client), 0);
      for (size_t i = before; i < calls.got().size(); ++i) fprintf(stderr, "during destroy: %d\n", calls.got()[i]);
    }
  }
  // The text fields are fixed arrays filled by strcpy, so each string must fit with its
  // terminator. What is not set stays zero: an empty body, defaultPassword off. Without `calls`
  // the request has no callback.
  AsyncHttpRequest get(const std::string& path, const char* password = "admin", Calls* calls = nullptr,
                       uint32_t timeoutMs = 5000) {
    AsyncHttpRequest r{};
    r.operation = kAsyncHttpGet;
    r.port = cam.port();
    r.timeoutMs = timeoutMs;
    std::strcpy(r.server, "127.0.0.1");
    std::strcpy(r.user, "admin");
    std::strcpy(r.password, password);
    std::strcpy(r.path, path.c_str());
    r.user_value = calls;
    r.callback = calls ? onCall : nullptr;
    return r;
  }
  // Reads the whole body with buffers of `size`; the codes seen on the way.
  std::string readAll(uint32_t size, std::vector<int32_t>* codes = nullptr) {
    std::string body;
    std::vector<char> buf(size);
    for (int i = 0; i < 100000; ++i) {
      uint32_t n = 0;
      int32_t code = 0;
      EXPECT_EQ(AsyncHttp_Read(slot, buf.data(), size, &n, &code), 0);
      // Runs of the same code are kept once, so the list does not depend on how often the loop
      // polled.
      if (codes && (codes->empty() || codes->back() != code)) codes->push_back(code);
      if (code == kAsyncReadData) {
        // A read fills at most size - 1 bytes: 63 for a buffer of 64.
        EXPECT_LE(n, size - 1);
        body.append(buf.data(), n);
      } else if (code == kAsyncReadPending || code == kAsyncReadNoData) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } else {
        break;
      }
    }
    return body;
  }

  // Members are destroyed in reverse order: the camera first, then the web side attached to it,
  // and the clock last, after everything that may still read it.
  vorn::clock::VirtualClock clock;
  Calls calls;  // outlives the client: callbacks may come until AsyncHttp_Destroy returns
  simcamera::WebSide web;
  simcamera::Camera cam;
  AsyncHttp* client = nullptr;
  AsyncHttpSlot* slot = nullptr;
};

TEST(AsyncHttpCreate, VersionAndSlots) {
  AsyncHttp* c = nullptr;
  EXPECT_EQ(AsyncHttp_Create(&c, 4), kAsyncVersion);
  EXPECT_EQ(c, nullptr);
  ASSERT_EQ(AsyncHttp_Create(&c, kAsyncHttpVersion), 0);
  // Ten slots are all there are. Once slot 3 is given back it is the only free one, so the next
  // take must return that very pointer. Giving it back twice is refused.
  std::vector<AsyncHttpSlot*> slots(10);
  for (auto& s : slots) ASSERT_EQ(AsyncHttp_TakeSlot(c, &s), 0);
  AsyncHttpSlot* eleventh = nullptr;
  EXPECT_EQ(AsyncHttp_TakeSlot(c, &eleventh), kAsyncNoSlot);
  EXPECT_EQ(AsyncHttp_TakeSlot(nullptr, &eleventh), kAsyncNullHandle);
  EXPECT_EQ(AsyncHttp_ReleaseSlot(slots[3]), 0);
  EXPECT_EQ(AsyncHttp_ReleaseSlot(slots[3]), kAsyncNullHandle);
  EXPECT_EQ(AsyncHttp_TakeSlot(c, &eleventh), 0);
  EXPECT_EQ(eleventh, slots[3]);
  EXPECT_EQ(AsyncHttp_Destroy(&c), 0);
  EXPECT_EQ(c, nullptr);
}

TEST_F(AsyncHttpTest, SynchronousGetsAndTheirReadCodes) {
  // A body with Content-Length, one ending at the close, and a picture of over 50,000 bytes.
  simcamera::Bytes picture(60001);
  // The pattern runs through all 256 byte values; at i = 219 it gives 1536, which the cast turns
  // into 0. A body cut at a zero byte would fail the comparison, so reading has to go by the
  // length.
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(i * 7 + 3);
  web.setPicture(picture);
  for (bool withLength : {true, false}) {
    web.setContentLength(withLength);
    AsyncHttpRequest r = get("/cgi-bin/camctrl.cgi?move=left");
    ASSERT_EQ(AsyncHttp_SetRequest(slot, &r), 0);
    ASSERT_EQ(AsyncHttp_Start(slot, 1), 0);
    std::vector<int32_t> codes;
    EXPECT_EQ(readAll(64, &codes), "OK\r\n");
    EXPECT_EQ(codes.back(), kAsyncReadEnd);

    // No stop in between: once its body is read to the end, the slot takes the next request.
    r = get("/cgi-bin/video.jpg");
    ASSERT_EQ(AsyncHttp_SetRequest(slot, &r), 0);
    ASSERT_EQ(AsyncHttp_Start(slot, 1), 0);
    const std::string got = readAll(4096);
    EXPECT_EQ(got, std::string(picture.begin(), picture.end())) << withLength;
    ASSERT_EQ(AsyncHttp_Stop(slot), 0);
    uint32_t n;
    int32_t code;
    char buf[8];
    EXPECT_EQ(AsyncHttp_Read(slot, buf, sizeof buf, &n, &code), kAsyncNullHandle);  // no operation
    EXPECT_EQ(code, kAsyncNullHandle);
  }
  EXPECT_EQ(web.commands(), (std::vector<std::string>{"move=left", "move=left"}));
}

TEST_F(AsyncHttpTest, StatusesOfASynchronousStart) {
  AsyncHttpRequest r = get("/cgi-bin/camctrl.cgi", "wrong");
  ASSERT_EQ(AsyncHttp_SetRequest(slot, &r), 0);
  EXPECT_EQ(AsyncHttp_Start(slot, 1), kAsyncUnauthorised);
  // 404 has a result of its own, 500 and 503 share one. The last round, 200, shows that the slot
  // still works after the refused password and three failed statuses.
  for (const auto& [status, result] : {std::pair{404, kAsyncNotFound}, std::pair{503, kAsyncOtherStatus},
                                       std::pair{500, kAsyncOtherStatus}, std::pair{200, 0}}) {
    web.setStatus(status);
    r = get("/cgi-bin/camctrl.cgi?zoom=tele");
    ASSERT_EQ(AsyncHttp_SetRequest(slot, &r), 0);
    EXPECT_EQ(AsyncHttp_Start(slot, 1), result) << status;
  }
}

TEST_F(AsyncHttpTest, SilentServerTimesOutAfterThirtySecondsForTimeOutZero) {
  web.hold("*");
  AsyncHttpRequest r = get("/cgi-bin/video.jpg", "admin", nullptr, 0);
  ASSERT_EQ(AsyncHttp_SetRequest(slot, &r), 0);
  // 1 stands for still running; the result the test waits for differs from it.
  std::atomic<int32_t> result{1};
  std::atomic<uint64_t> endedAt{0};
  const uint64_t t0 = vorn::clock::nowMs();
  const auto realStart = std::chrono::steady_clock::now();
  // A synchronous start blocks until it has a result, so it runs on its own thread while this one
  // moves the clock.
  std::thread t([&] {
    result = AsyncHttp_Start(slot, 1);
    endedAt = vorn::clock::nowMs();
  });
  // The clock may move only once the request is held at the server; otherwise part of the 30
  // seconds could pass before the client began to wait for the answer.
  ASSERT_TRUE(waitReal([&] { return web.heldNow() == 1; }));
  {
    ClockPump pump(50, 1);
    ASSERT_TRUE(waitReal([&] { return result.load() != 1; }, 20000));
  }
  // The thread stores `result` before `endedAt`, so the end time is settled only after the join.
  t.join();
  EXPECT_EQ(result.load(), kAsyncTimeOut);
  EXPECT_GE(endedAt.load() - t0, 30000u);
  // The clock may be pumped on while the woken thread is held up, so the upper bound takes the
  // real time spent into account.
  EXPECT_LT(endedAt.load() - t0, vorn::testing::pumpedBound(30000 + 1000, 50, realStart));
}

TEST_F(AsyncHttpTest, CallbacksOfAsynchronousRequests) {
  // 107 with a 200, then a read that waits for the streamed body: 103 and 111.
  web.setStreamed("/cgi-bin/stream.cgi");
  AsyncHttpRequest r = get("/cgi-bin/stream.cgi", "admin", &calls);
  ASSERT_EQ(AsyncHttp_SetRequest(slot, &r), 0);
  ASSERT_EQ(AsyncHttp_Start(slot, 0), 0);
  ASSERT_TRUE(waitReal([&] { return calls.has(kAsyncStatusOk); }));
  char buf[256];
  uint32_t n = 0;
  int32_t code = 0;
  // Nothing has been pushed yet, so this read only starts the wait. kAsyncReadDone then tells that
  // the wait is over, and a second read has to fetch the bytes.
  ASSERT_EQ(AsyncHttp_Read(slot, buf, sizeof buf, &n, &code), 0);
  EXPECT_EQ(code, kAsyncReadPending);
  web.push(simcamera::Bytes{'a', 'b', 'c'});
  ASSERT_TRUE(waitReal([&] { return calls.has(kAsyncReadDone); }));
  ASSERT_EQ(AsyncHttp_Read(slot, buf, sizeof buf, &n, &code), 0);
  EXPECT_EQ(code, kAsyncReadData);
  EXPECT_EQ(std::string(buf, n), "abc");
  web.endStream();
  EXPECT_EQ(readAll(64), "");
  EXPECT_EQ(AsyncHttp_Stop(slot), 0);

  // 109 with a 401, 108 with a 404.
  r = get("/cgi-bin/camctrl.cgi", "wrong", &calls);
  ASSERT_EQ(AsyncHttp_SetRequest(slot, &r), 0);
  ASSERT_EQ(AsyncHttp_Start(slot, 0), 0);
  ASSERT_TRUE(waitReal([&] { return calls.has(kAsyncStatusRefused); }));
  web.setStatus(404);
  r = get("/cgi-bin/camctrl.cgi", "admin", &calls);
  ASSERT_EQ(AsyncHttp_SetRequest(slot, &r), 0);
  ASSERT_EQ(AsyncHttp_Start(slot, 0), 0);
  ASSERT_TRUE(waitReal([&] { return calls.has(kAsyncStatusOther); }));
  // The second kAsyncReadDone comes with the end of the stream. The 401 and the 404 do not show in
  // the result of an asynchronous start, which is 0; the callback alone tells them.
  EXPECT_EQ(calls.got(), (std::vector<int32_t>{kAsyncStatusOk, kAsyncReadDone, kAsyncReadDone, kAsyncStatusRefused,
                                               kAsyncStatusOther}));
}

TEST_F(AsyncHttpTest, AbortCancelsAndRefusesStartsUntilStop) {
  web.hold("/cgi-bin/video.jpg");
  AsyncHttpRequest r = get("/cgi-bin/video.jpg", "admin", &calls);
  ASSERT_EQ(AsyncHttp_SetRequest(slot, &r), 0);
  ASSERT_EQ(AsyncHttp_Start(slot, 0), 0);
  ASSERT_TRUE(waitReal([&] { return web.heldNow() == 1; }));
  ASSERT_EQ(AsyncHttp_Abort(slot), 0);
  ASSERT_TRUE(waitReal([&] { return calls.has(kAsyncCancelled); }));
  EXPECT_EQ(calls.got(), (std::vector<int32_t>{kAsyncCancelled}));
  char buf[16];
  uint32_t n;
  int32_t code;
  ASSERT_EQ(AsyncHttp_Read(slot, buf, sizeof buf, &n, &code), 0);
  EXPECT_EQ(code, kAsyncReadClosed);
  EXPECT_EQ(AsyncHttp_Start(slot, 0), kAsyncCancelledSlot);
  EXPECT_EQ(AsyncHttp_Start(slot, 1), kAsyncCancelledSlot);
  ASSERT_EQ(AsyncHttp_Stop(slot), 0);
  // The hold has to end first: the synchronous start would wait for an answer while nobody moves
  // the clock.
  web.release();
  // No new SetRequest: the slot kept its request through the abort and the stop.
  EXPECT_EQ(AsyncHttp_Start(slot, 1), 0);
}

TEST_F(AsyncHttpTest, PostBodyArrives) {
  AsyncHttpRequest r = get("/cgi-bin/admin/setmd.cgi");
  r.operation = kAsyncHttpPost;
  std::strcpy(r.body, "i1=1&n1=Door&x1=10&y1=20");
  ASSERT_EQ(AsyncHttp_SetRequest(slot, &r), 0);
  ASSERT_EQ(AsyncHttp_Start(slot, 1), 0);
  EXPECT_EQ(readAll(64), "Set Motion OK\r\n");
  const auto reqs = web.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "i1=1&n1=Door&x1=10&y1=20");
  // The motion data of the camera's script.
  web.setMotionData("MotionData\n1 Door 10 20 30 40 50 60\n");
  r = get("/cgi-bin/admin/getmd.cgi");
  ASSERT_EQ(AsyncHttp_SetRequest(slot, &r), 0);
  ASSERT_EQ(AsyncHttp_Start(slot, 1), 0);
  EXPECT_EQ(readAll(501), "MotionData\n1 Door 10 20 30 40 50 60\n");
}

TEST_F(AsyncHttpTest, NoBuiltInDefaultPasswordAndUnsafeRequestsRefused) {
  testing::RawServer server("HTTP/1.0 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
  AsyncHttpRequest r = get("/cgi-bin/camctrl.cgi?move=up", "");
  r.port = server.port();
  // The flag is set and the password empty, and still the header must hold the user name with
  // nothing after the colon.
  r.defaultPassword = 1;
  ASSERT_EQ(AsyncHttp_SetRequest(slot, &r), 0);
  EXPECT_EQ(AsyncHttp_Start(slot, 1), kAsyncUnauthorised);
  const std::string head = server.received();
  EXPECT_NE(head.find("\r\nAuthorization: Basic YWRtaW46\r\n"), std::string::npos) << head;  // "admin:"
  // rfind from position 0 can only match at the start, so this checks the first line of the
  // request.
  EXPECT_EQ(head.rfind("GET /cgi-bin/camctrl.cgi?move=up HTTP/1.0\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nUser-Agent: asynchttp\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nPragma: no-cache\r\n"), std::string::npos) << head;

  // A line break would end the request line and add a header; a space or tab would split the path.
  // SetRequest refuses them, before any start could send them.
  for (const char* path : {"/cgi-bin/camctrl.cgi?move=up\r\nX: 1", "/a b", "/a\tb"}) {
    r = get(path);
    EXPECT_EQ(AsyncHttp_SetRequest(slot, &r), kAsyncBadArgument) << path;
  }
  r = get("/ok");
  std::strcpy(r.server, "cam\r\nHost: evil");
  EXPECT_EQ(AsyncHttp_SetRequest(slot, &r), kAsyncBadArgument);
  // The whole field is filled, so the search for its end has to stop at the field's size.
  std::memset(r.server, 'a', sizeof r.server);  // no terminator
  EXPECT_EQ(AsyncHttp_SetRequest(slot, &r), kAsyncBadArgument);
}

TEST_F(AsyncHttpTest, DestroyWithRequestsInFlightLeavesNoLateCallback) {
  web.hold("*");
  std::vector<AsyncHttpSlot*> slots{slot};
  for (int i = 0; i < 4; ++i) {
    AsyncHttpSlot* s = nullptr;
    ASSERT_EQ(AsyncHttp_TakeSlot(client, &s), 0);
    slots.push_back(s);
  }
  for (AsyncHttpSlot* s : slots) {
    AsyncHttpRequest r = get("/cgi-bin/video.jpg", "admin", &calls);
    ASSERT_EQ(AsyncHttp_SetRequest(s, &r), 0);
    ASSERT_EQ(AsyncHttp_Start(s, 0), 0);
  }
  ASSERT_TRUE(waitReal([&] { return web.heldNow() == slots.size(); }));
  ASSERT_EQ(AsyncHttp_Destroy(&client), 0);
  // Destroy has to be done with callbacks when it returns. The flag is set right after it, so
  // whatever comes later counts as late, and the release then lets the held requests go on, which
  // is when a stray callback could come.
  calls.closedDown = true;
  web.release();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls.late.load(), 0);
  for (int32_t code : calls.got()) EXPECT_EQ(code, kAsyncCancelled);
}

// A stop while a read runs: the wait for the request's closing passes on the clock. Should the
// reading thread be held up past it (a loaded host), the read ends into the stopped operation's
// buffers, which stay until it has (the sanitizer trees see a write into freed memory otherwise).
// The slot serves again, and nothing is left at the end (the leak check).
TEST_F(AsyncHttpTest, StopWhileAReadRunsKeepsItsBuffersUntilItEnds) {
  // The answer has no Content-Length, so its body ends only when the connection closes. Holding
  // the server by pointer lets the test choose that moment.
  auto server = std::make_unique<testing::RawServer>("HTTP/1.0 200 OK\r\n\r\nab", false);
  AsyncHttpRequest r = get("/held");
  r.port = server->port();
  ASSERT_EQ(AsyncHttp_SetRequest(slot, &r), 0);
  ASSERT_EQ(AsyncHttp_Start(slot, 1), 0);
  std::string body;
  std::vector<char> buf(64);
  int32_t code = 0;
  // Having `ab` is not enough: the loop goes on until a further read is pending, since the stop
  // has to meet a read in flight. The two bytes may also come in two parts.
  for (int i = 0; i < 10000 && !(body == "ab" && code == kAsyncReadPending); ++i) {
    uint32_t n = 0;
    ASSERT_EQ(AsyncHttp_Read(slot, buf.data(), static_cast<uint32_t>(buf.size()), &n, &code), 0);
    if (code == kAsyncReadData) body.append(buf.data(), n);
    if (code != kAsyncReadData && code != kAsyncReadPending && code != kAsyncReadNoData) break;
    if (code != kAsyncReadData) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(body, "ab");
  ASSERT_EQ(code, kAsyncReadPending);
  {
    ClockPump pump(100, 1);
    ASSERT_EQ(AsyncHttp_Stop(slot), 0);
  }
  server.reset();  // the connection closes: the read in flight ends now
  // Real time for the reading thread to finish with the old buffers before the slot gets its next
  // request.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  web.setPicture(simcamera::Bytes(10, 0x42));
  r = get("/cgi-bin/video.jpg");
  ASSERT_EQ(AsyncHttp_SetRequest(slot, &r), 0);
  ASSERT_EQ(AsyncHttp_Start(slot, 1), 0);
  EXPECT_EQ(readAll(64), std::string(10, 0x42));
  EXPECT_EQ(AsyncHttp_Stop(slot), 0);
}

}  // namespace
}  // namespace vorn::control
