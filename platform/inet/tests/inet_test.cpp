// The WinINet subset against small scripted servers on loopback, on virtual time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vorn_testing/clock_pump.h"
#include "win/clock.h"
#include "win/wininet.h"
#include "win/winsock_select.h"

namespace {

using vorn::testing::waitReal;

// Accepts connections one after the other; answers each request head with the next reply (the
// last one repeats); an empty reply keeps the connection silent until the client closes it.
class Server {
 public:
  explicit Server(std::vector<std::string> replies) : replies_(std::move(replies)) {
    win::WSADATA d;
    win::WSAStartup(win::MAKEWORD(2, 0), &d);
    listen_ = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
    win::sockaddr_in a{};
    a.sin_family = win::AF_INET;
    a.sin_addr.s_addr = win::htonl(win::INADDR_LOOPBACK);
    win::bind(listen_, reinterpret_cast<win::sockaddr*>(&a), sizeof a);
    win::listen(listen_, 8);
    int len = sizeof a;
    win::getsockname(listen_, reinterpret_cast<win::sockaddr*>(&a), &len);
    port_ = win::ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Server() {
    stop_ = true;
    thread_.join();
    win::closesocket(listen_);
  }
  uint16_t port() const { return port_; }
  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> g(m_);
    return heads_;
  }

 private:
  void run() {
    size_t next = 0;
    while (!stop_) {
      const win::SOCKET c = win::accept(listen_, nullptr, nullptr);
      if (c == win::INVALID_SOCKET) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      std::string got;
      const std::string reply = replies_[std::min(next++, replies_.size() - 1)];
      bool answered = false;
      while (!stop_) {
        char buf[2048];
        const int n = win::recv(c, buf, sizeof buf, 0);
        if (n == 0) break;
        if (n < 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        got.append(buf, static_cast<size_t>(n));
        const size_t end = got.find("\r\n\r\n");
        if (end == std::string::npos || answered) continue;
        // A POST body follows the head: wait for its length.
        const size_t cl = got.find("Content-Length: ");
        if (cl != std::string::npos && got.size() < end + 4 + std::stoul(got.substr(cl + 16))) continue;
        {
          std::lock_guard<std::mutex> g(m_);
          heads_.push_back(got);
        }
        answered = true;
        if (reply.empty()) continue;
        win::send(c, reply.data(), static_cast<int>(reply.size()), 0);
        break;
      }
      win::closesocket(c);
    }
  }
  std::vector<std::string> replies_;
  win::SOCKET listen_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

std::string readBody(win::HINTERNET req, bool* failed = nullptr) {
  std::string body;
  char buf[7];
  for (;;) {
    win::DWORD n = 0;
    if (!win::InternetReadFile(req, buf, sizeof buf, &n)) {
      if (failed) *failed = true;
      break;
    }
    if (n == 0) break;
    body.append(buf, n);
  }
  return body;
}

TEST(InternetCreateUrl, EscapesAndUserInformation) {
  struct Case {
    const char* host;
    uint16_t port;
    const char* user;
    const char* password;
    const char* path;
    const char* extra;
    win::DWORD flags;
    const char* url;
  };
  const Case cases[] = {
      {"cam", 80, "", "", "/a b", "?x=1 2", win::ICU_ESCAPE, "http://cam/a%20b?x=1%202"},
      {"cam", 8080, "", "", "/100%", "?p=%41%4", win::ICU_ESCAPE, "http://cam:8080/100%25?p=%41%254"},
      {"cam", 80, "", "", "/\xc3\xa9t\xe9", "", win::ICU_ESCAPE, "http://cam/%C3%A9t%E9"},
      {"cam", 81, "u", "p w", "/x", "", win::ICU_ESCAPE | win::ICU_USERNAME, "http://u:p%20w@cam:81/x"},
      {"cam", 80, "u", "", "x", "", win::ICU_USERNAME, "http://u@cam/x"},
      {"cam", 80, "u", "p", "/x", "", win::ICU_ESCAPE, "http://cam/x"},
  };
  for (const Case& c : cases) {
    win::URL_COMPONENTSA u{};
    u.dwStructSize = sizeof u;
    u.nScheme = win::INTERNET_SCHEME_HTTP;
    u.lpszHostName = const_cast<char*>(c.host);
    u.nPort = c.port;
    u.lpszUserName = const_cast<char*>(c.user);
    u.lpszPassword = const_cast<char*>(c.password);
    u.lpszUrlPath = const_cast<char*>(c.path);
    u.lpszExtraInfo = const_cast<char*>(c.extra);
    char url[128];
    win::DWORD len = sizeof url;
    ASSERT_TRUE(win::InternetCreateUrlA(&u, c.flags, url, &len)) << c.path;
    EXPECT_STREQ(url, c.url);
    EXPECT_EQ(len, std::strlen(c.url));
    len = 5;
    EXPECT_FALSE(win::InternetCreateUrlA(&u, c.flags, url, &len));
    EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(len, std::strlen(c.url) + 1);
  }
  // A host with a blank or a line break never makes a URL; nor unescaped control characters.
  win::URL_COMPONENTSA u{};
  u.dwStructSize = sizeof u;
  u.nScheme = win::INTERNET_SCHEME_HTTP;
  u.lpszHostName = const_cast<char*>("cam\r\nX: 1");
  char url[128];
  win::DWORD len = sizeof url;
  EXPECT_FALSE(win::InternetCreateUrlA(&u, win::ICU_ESCAPE, url, &len));
  u.lpszHostName = const_cast<char*>("cam");
  u.lpszUrlPath = const_cast<char*>("/a\r\nb");
  EXPECT_FALSE(win::InternetCreateUrlA(&u, 0, url, &len));
}

class InetTest : public ::testing::Test {
 protected:
  vorn::clock::VirtualClock clock;
};

TEST_F(InetTest, BodiesEndAtContentLengthOrClose) {
  Server server({"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", "HTTP/1.0 404 Not Found\r\n\r\nuntil close",
                 "HTTP/1.1 200 OK\nX: y\n\nlf-only"});
  win::HINTERNET s = win::InternetOpenA("agent/1", win::INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  ASSERT_NE(s, nullptr);
  win::HINTERNET c = win::InternetConnectA(s, "127.0.0.1", server.port(), "user", "pw", win::INTERNET_SERVICE_HTTP, 0, 0);
  ASSERT_NE(c, nullptr);
  const std::pair<win::DWORD, std::string> want[] = {{200, "hello"}, {404, "until close"}, {200, "lf-only"}};
  for (const auto& [status, body] : want) {
    win::HINTERNET r = win::HttpOpenRequestA(c, "GET", "/p?q=1", nullptr, nullptr, nullptr,
                                             win::INTERNET_FLAG_RELOAD | win::INTERNET_FLAG_PRAGMA_NOCACHE, 0);
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(win::HttpSendRequestA(r, nullptr, 0, nullptr, 0)) << win::GetLastError();
    win::DWORD code = 0, len = sizeof code;
    ASSERT_TRUE(win::HttpQueryInfoA(r, win::HTTP_QUERY_STATUS_CODE | win::HTTP_QUERY_FLAG_NUMBER, &code, &len, nullptr));
    EXPECT_EQ(code, status);
    char text[8];
    len = sizeof text;
    ASSERT_TRUE(win::HttpQueryInfoA(r, win::HTTP_QUERY_STATUS_CODE, text, &len, nullptr));
    EXPECT_EQ(std::string(text), std::to_string(status));
    EXPECT_EQ(readBody(r), body);
    win::InternetCloseHandle(r);
  }
  const auto heads = server.heads();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_EQ(heads[0],
            "GET /p?q=1 HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nUser-Agent: agent/1\r\nAccept: */*\r\nPragma: no-cache\r\nAuthorization: Basic dXNlcjpwdw==\r\n\r\n");
  char user[8];
  win::DWORD ul = sizeof user;
  ASSERT_TRUE(win::InternetQueryOptionA(c, win::INTERNET_OPTION_USERNAME, user, &ul));
  EXPECT_STREQ(user, "user");
  win::InternetCloseHandle(c);
  win::InternetCloseHandle(s);
}

TEST_F(InetTest, ProxyRequestLineCarriesNoCredentialsAndBypassGoesDirect) {
  Server proxy({"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"});
  Server origin({"HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\norigin"});
  const std::string p = "127.0.0.1:" + std::to_string(proxy.port());
  win::HINTERNET s = win::InternetOpenA("a", win::INTERNET_OPEN_TYPE_PROXY, p.c_str(), "127.;<local>", 0);
  ASSERT_NE(s, nullptr);
  win::HINTERNET c = win::InternetConnectA(s, "cam.example", 8080, "admin", "secret", win::INTERNET_SERVICE_HTTP, 0, 0);
  win::HINTERNET r = win::HttpOpenRequestA(c, "GET", "/cgi-bin/x.cgi", nullptr, nullptr, nullptr, 0, 0);
  ASSERT_TRUE(win::HttpSendRequestA(r, nullptr, 0, nullptr, 0));
  EXPECT_EQ(readBody(r), "ok");
  ASSERT_EQ(proxy.heads().size(), 1u);
  const std::string head = proxy.heads()[0];
  EXPECT_EQ(head.rfind("GET http://cam.example:8080/cgi-bin/x.cgi HTTP/1.0\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Authorization: Basic YWRtaW46c2VjcmV0\r\n"), std::string::npos);
  EXPECT_EQ(head.find("admin"), std::string::npos);
  win::InternetCloseHandle(c);
  // A bypassed host goes straight to the origin.
  c = win::InternetConnectA(s, "127.0.0.1", origin.port(), nullptr, nullptr, win::INTERNET_SERVICE_HTTP, 0, 0);
  r = win::HttpOpenRequestA(c, nullptr, "/o", nullptr, nullptr, nullptr, 0, 0);
  ASSERT_TRUE(win::HttpSendRequestA(r, nullptr, 0, nullptr, 0));
  EXPECT_EQ(readBody(r), "origin");
  ASSERT_EQ(origin.heads().size(), 1u);
  EXPECT_EQ(origin.heads()[0].rfind("GET /o HTTP/1.0\r\n", 0), 0u);
  win::InternetCloseHandle(s);  // closes its children too
  EXPECT_FALSE(win::InternetCloseHandle(r));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
}

TEST_F(InetTest, UnsafeServersAndObjectsAreRefused) {
  win::HINTERNET s = win::InternetOpenA("a", win::INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  EXPECT_EQ(win::InternetConnectA(s, "cam\r\nX: 1", 80, nullptr, nullptr, win::INTERNET_SERVICE_HTTP, 0, 0), nullptr);
  EXPECT_EQ(win::InternetConnectA(s, "cam x", 80, nullptr, nullptr, win::INTERNET_SERVICE_HTTP, 0, 0), nullptr);
  win::HINTERNET c = win::InternetConnectA(s, "cam", 80, nullptr, nullptr, win::INTERNET_SERVICE_HTTP, 0, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(win::HttpOpenRequestA(c, "GET", "/a b", nullptr, nullptr, nullptr, 0, 0), nullptr);
  EXPECT_EQ(win::HttpOpenRequestA(c, "GET", "/a\nb", nullptr, nullptr, nullptr, 0, 0), nullptr);
  EXPECT_EQ(win::HttpOpenRequestA(c, "DELETE", "/a", nullptr, nullptr, nullptr, 0, 0), nullptr);
  win::InternetCloseHandle(s);
}

struct Seen {
  std::mutex m;
  std::vector<std::pair<win::DWORD, win::DWORD>> calls;  // (status, error)
  std::thread::id thread;
  bool oneThread = true;
};

void onStatus(win::HINTERNET, win::DWORD_PTR context, win::DWORD status, void* info, win::DWORD) {
  auto* seen = reinterpret_cast<Seen*>(context);
  std::lock_guard<std::mutex> g(seen->m);
  if (seen->thread == std::thread::id()) seen->thread = std::this_thread::get_id();
  seen->oneThread = seen->oneThread && seen->thread == std::this_thread::get_id();
  const win::DWORD error = status == win::INTERNET_STATUS_REQUEST_COMPLETE
                               ? static_cast<const win::INTERNET_ASYNC_RESULT*>(info)->dwError
                               : 0;
  seen->calls.emplace_back(status, error);
}

TEST_F(InetTest, AsynchronousSessionReportsOnOneWorkerAndCloseCancels) {
  Server server({"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc", ""});
  Seen seen;
  win::HINTERNET s = win::InternetOpenA("asynchttp", win::INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr,
                                        win::INTERNET_FLAG_ASYNC);
  win::InternetSetStatusCallback(s, onStatus);
  const auto ctx = reinterpret_cast<win::DWORD_PTR>(&seen);
  win::HINTERNET c = win::InternetConnectA(s, "127.0.0.1", server.port(), nullptr, nullptr, win::INTERNET_SERVICE_HTTP, 0, ctx);
  win::HINTERNET r = win::HttpOpenRequestA(c, "POST", "/post", nullptr, nullptr, nullptr, 0, ctx);
  ASSERT_FALSE(win::HttpSendRequestA(r, nullptr, 0, "k=v", 3));
  ASSERT_EQ(win::GetLastError(), win::ERROR_IO_PENDING);
  auto completes = [&] {
    std::lock_guard<std::mutex> g(seen.m);
    return std::count_if(seen.calls.begin(), seen.calls.end(),
                         [](auto& x) { return x.first == win::INTERNET_STATUS_REQUEST_COMPLETE; });
  };
  ASSERT_TRUE(waitReal([&] { return completes() == 1; }));
  char buf[16];
  win::INTERNET_BUFFERSA b{};
  b.dwStructSize = sizeof b;
  b.lpvBuffer = buf;
  b.dwBufferLength = sizeof buf;
  ASSERT_TRUE(win::InternetReadFileExA(r, &b, win::IRF_ASYNC, ctx));  // buffered: at once
  EXPECT_EQ(std::string(buf, b.dwBufferLength), "abc");
  EXPECT_NE(server.heads()[0].find("Content-Length: 3\r\n\r\nk=v"), std::string::npos);
  win::InternetCloseHandle(r);

  // A silent server: closing the request ends its operation with 12017, then the closing.
  r = win::HttpOpenRequestA(c, "GET", "/silent", nullptr, nullptr, nullptr, 0, ctx);
  ASSERT_FALSE(win::HttpSendRequestA(r, nullptr, 0, nullptr, 0));
  ASSERT_TRUE(waitReal([&] { return server.heads().size() == 2; }));
  win::InternetCloseHandle(r);
  ASSERT_TRUE(waitReal([&] { return completes() == 2; }));
  win::InternetSetStatusCallback(s, nullptr);
  win::InternetCloseHandle(s);
  std::lock_guard<std::mutex> g(seen.m);
  EXPECT_TRUE(seen.oneThread);
  std::vector<std::pair<win::DWORD, win::DWORD>> tail(seen.calls.end() - 2, seen.calls.end());
  EXPECT_EQ(tail[0], std::make_pair(win::INTERNET_STATUS_REQUEST_COMPLETE, win::ERROR_INTERNET_OPERATION_CANCELLED));
  EXPECT_EQ(tail[1].first, win::INTERNET_STATUS_HANDLE_CLOSING);
  EXPECT_EQ(seen.calls.front().first, win::INTERNET_STATUS_HANDLE_CREATED);
}

TEST_F(InetTest, ReceiveTimeOutOnTheVirtualClock) {
  Server server({""});
  win::HINTERNET s = win::InternetOpenA("a", win::INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  win::HINTERNET c = win::InternetConnectA(s, "127.0.0.1", server.port(), nullptr, nullptr, win::INTERNET_SERVICE_HTTP, 0, 0);
  win::HINTERNET r = win::HttpOpenRequestA(c, "GET", "/", nullptr, nullptr, nullptr, 0, 0);
  const win::DWORD ms = 7000;
  ASSERT_TRUE(win::InternetSetOptionA(r, win::INTERNET_OPTION_CONTROL_RECEIVE_TIMEOUT, &ms, sizeof ms));
  const uint64_t t0 = vorn::clock::nowMs();
  std::atomic<bool> done{false};
  win::BOOL ok = TRUE;
  win::DWORD error = 0;
  std::thread t([&] {
    ok = win::HttpSendRequestA(r, nullptr, 0, nullptr, 0);
    error = win::GetLastError();
    done = true;
  });
  {
    vorn::testing::ClockPump pump(20, 1);
    ASSERT_TRUE(waitReal([&] { return done.load(); }, 20000));
  }
  t.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, win::ERROR_INTERNET_TIMEOUT);
  EXPECT_GE(vorn::clock::nowMs() - t0, 7000u);
  win::InternetCloseHandle(s);
}

}  // namespace
