// The camera connection's HTTP request: its thread and request loop, the target setters, the
// request pool with its proxy decision, the raw connect step, the WinINet streamed GET and
// credential probe, Basic encoding and the camera's reply header.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vorn/control/http.h"
#include "vorn/control/transport.h"
#include "win/clock.h"
#include "win/wininet.h"
#include "win/winsock_select.h"

namespace vorn::control {

namespace {
// Fetches camera replies over HTTP/1.0, each request on a worker thread that sleeps in requestLoop
// until HttpRequest_Start wakes it. runRequest then copies the target and talks on a raw socket
// or, in mode 1 with the pool's WinINet flag set, leaves the work to Http_StreamGet. Mode 1
// delivers the body in buffers borrowed through callbacks; mode 0 reads the reply header and hands
// the open socket over. Setters and thread share the target under targetLock, while atomics carry
// abort and busy. Locks nest in the order tableLock, targetLock, settingsLock.
constexpr const char* kAgent = "Mozilla/3.0 (compatible)";
constexpr uint32_t kMaxBypass = 10;
constexpr uint32_t kFirstBlockSize = 4096;  // mode 0 reads the reply header into a block of its own
}  // namespace

// Shared by its requests. The table has a fixed number of slots, null marking a free one, and used
// counts the taken ones. settingsLock guards the proxy texts and the bypass list, sessionLock the
// WinINet session, which is opened on first use.
struct HttpRequestPool {
  win::HINTERNET session = nullptr;
  std::mutex sessionLock;
  std::vector<HttpRequest*> table;
  uint32_t used = 0;
  std::mutex tableLock;
  std::mutex settingsLock;
  char proxyHost[128] = {};
  char proxyPort[16] = {};
  std::atomic<int32_t> useProxy{0};
  std::atomic<int32_t> winInet{0};
  int32_t useBypass = 0;
  uint32_t bypassCount = 0;
  char bypass[kMaxBypass][128] = {};
};

// busy marks a request as taken: HttpRequest_Start sets it and the thread clears it when the work
// ends. The texts are fixed arrays, so setTarget checks lengths before it copies.
struct HttpRequest {
  std::mutex targetLock;  // the texts, between the setters and the thread
  char url[kHttpUrlSize] = {};
  char host[kHttpHostSize] = {};
  uint16_t port = 80;
  char user[kHttpUserSize] = {};
  char password[kHttpPasswordSize] = {};
  char path[kHttpPathSize] = {};
  char extra[kHttpExtraSize] = {};
  std::atomic<int64_t> startTime{0};
  std::atomic<win::SOCKET> socket{0};
  HttpDeliverFn deliver = nullptr;
  void* deliverUser = nullptr;
  HttpEventFn event = nullptr;
  void* eventUser = nullptr;
  HttpGetBufferFn getBuffer = nullptr;
  void* getBufferUser = nullptr;
  HttpHandOverFn handOver = nullptr;
  void* handOverUser = nullptr;
  HttpReplyInfoFn replyInfo = nullptr;
  void* replyInfoUser = nullptr;
  WorkerThread* thread = nullptr;
  std::atomic<bool> abort{false}, busy{false}, quit{false}, useProxy{false};
  // Connect tries last one second and receive steps 200 ms, so the defaults allow about 5 s for
  // each.
  std::atomic<uint32_t> connectTries{5}, receiveSteps{25};
  std::atomic<int32_t> mode{0};
  HttpRequestPool* pool = nullptr;
  TransportEvent* startEvent = nullptr;
  TransportEvent* doneEvent = nullptr;
  TransportLock* lock = nullptr;
  uint64_t bytes = 0;
  std::atomic<win::HINTERNET> connection{nullptr};
};

namespace {

void raise(HttpRequest* r, int32_t code) {
  if (r->event) r->event(r->eventUser, code);
}

void addBytes(HttpRequest* r, uint32_t n) {
  Lock_Enter(r->lock);
  r->bytes += n;
  Lock_Leave(r->lock);
}

// Hosts, paths and extra texts go into the request line and "Host:" as they are: no control
// characters and no blanks.
bool safeText(const char* s) {
  for (; *s; ++s) {
    const auto c = static_cast<unsigned char>(*s);
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool fits(const char* s, uint32_t size) { return std::strlen(s) < size; }

// The proxy decision for the request's host (settings of the pool).
void decideProxy(HttpRequest* r) {
  HttpRequestPool* p = r->pool;
  bool use = p->useProxy.load() != 0;
  if (use) {
    std::lock_guard<std::mutex> g(p->settingsLock);
    // Entries match as prefixes, so "cam" sends the host "cam12" directly, and one hit is enough.
    // The host is read without a lock here: the caller holds targetLock or, as in NewRequest, has
    // the request to itself.
    if (p->useBypass)
      for (uint32_t i = 0; i < p->bypassCount && i < kMaxBypass; ++i)
        if (std::strncmp(r->host, p->bypass[i], std::strlen(p->bypass[i])) == 0) {
          use = false;
          break;
        }
  }
  r->useProxy = use;
}

// All or nothing: the texts are picked, checked and built into a URL before the first field
// changes, so -1 leaves the old target whole. A null text keeps the stored one with keepNull and
// becomes empty without it. Port 0 keeps the stored port in both cases.
int32_t setTarget(HttpRequest* r, bool keepNull, const char* host, uint16_t port, const char* user,
                  const char* password, const char* path, const char* extra) {
  if (!r) return -1;
  std::lock_guard<std::mutex> g(r->targetLock);
  auto pick = [keepNull](const char* given, const char* stored) { return given ? given : keepNull ? stored : ""; };
  // Copied first, since a caller may pass pointers from HttpRequest_User or HttpRequest_Password,
  // which lead into the fields overwritten below.
  const std::string h = pick(host, r->host), u = pick(user, r->user), pw = pick(password, r->password),
                    pa = pick(path, r->path), ex = pick(extra, r->extra);
  if (!fits(h.c_str(), kHttpHostSize) || !fits(u.c_str(), kHttpUserSize) || !fits(pw.c_str(), kHttpPasswordSize) ||
      !fits(pa.c_str(), kHttpPathSize) || !fits(ex.c_str(), kHttpExtraSize))
    return -1;
  if (!safeText(h.c_str()) || !safeText(pa.c_str()) || !safeText(ex.c_str())) return -1;
  const uint16_t po = port ? port : r->port;
  // The URL never carries the user name or password: it goes to a proxy as the request line.
  char url[kHttpUrlSize];
  if (!h.empty()) {
    win::URL_COMPONENTSA c{};
    c.dwStructSize = sizeof c;
    c.nScheme = win::INTERNET_SCHEME_HTTP;
    c.lpszHostName = const_cast<char*>(h.c_str());
    c.nPort = po;
    c.lpszUrlPath = const_cast<char*>(pa.c_str());
    c.lpszExtraInfo = const_cast<char*>(ex.c_str());
    win::DWORD len = sizeof url;
    // The escaped form serves as a proxy's request line; a direct request sends path and extra as
    // stored.
    if (!win::InternetCreateUrlA(&c, win::ICU_ESCAPE, url, &len)) return -1;
  } else {
    url[0] = 0;
  }
  std::strcpy(r->host, h.c_str());
  std::strcpy(r->user, u.c_str());
  std::strcpy(r->password, pw.c_str());
  std::strcpy(r->path, pa.c_str());
  std::strcpy(r->extra, ex.c_str());
  std::strcpy(r->url, url);
  r->port = po;
  decideProxy(r);
  return 0;
}

// Waits until the socket is ready, on the platform clock: 1 ready, 0 time-out, -1 failed (for a
// connect: refused), -2 aborted (request abort or worker stop).
int waitSocket(HttpRequest* r, win::SOCKET s, bool write, uint32_t ms) {
  const uint64_t deadline = vorn::clock::nowMs() + ms;
  for (;;) {
    win::fd_set set, err;
    win::FD_ZERO(&set);
    win::FD_SET(s, &set);
    win::FD_ZERO(&err);
    win::FD_SET(s, &err);
    // A zero time-out makes select a mere poll, so an abort and the platform clock are looked at
    // between the short sleeps.
    const win::timeval now{0, 0};
    const int n = win::select(0, write ? nullptr : &set, write ? &set : nullptr, &err, &now);
    if (n < 0) return -1;
    if (n > 0) {
      if (write) {
        // A failed connect also wakes select, through the error set; SO_ERROR tells it from one
        // that succeeded. For reads the following recv finds the error.
        int e = 0, len = sizeof e;
        if (win::getsockopt(s, win::SOL_SOCKET, win::SO_ERROR, reinterpret_cast<char*>(&e), &len) != 0 || e != 0)
          return -1;
      }
      return 1;
    }
    if (r->abort.load() || WorkerThread_StopRequested()) return -2;
    const uint64_t t = vorn::clock::nowMs();
    if (t >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(vorn::clock::isVirtual() ? 1 : std::min<uint64_t>(10, deadline - t)));
  }
}

// A send may take only part: if 60 of 100 bytes go out, the loop continues at offset 60. A full
// send buffer is waited out for up to 5 s each time, and an abort during that wait gives false
// too.
bool sendText(HttpRequest* r, win::SOCKET s, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const int n = win::send(s, text.data() + sent, static_cast<int>(text.size() - sent), 0);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (win::WSAGetLastError() != win::WSAEWOULDBLOCK || waitSocket(r, s, true, 5000) != 1) return false;
  }
  return true;
}

// Where the body begins after the reply header ends: LF LF or CR LF CR LF, whichever comes first.
// `tail` carries the last header bytes of the previous block. -1 while the header goes on.
int64_t bodyStart(const uint8_t* p, uint32_t n, std::string& tail) {
  // Three old bytes are enough, one less than the longer terminator. With CR LF CR in tail and a
  // block that starts with LF, the match ends at 4; minus the 3 tail bytes, the body begins at
  // offset 1 of the block.
  std::string s = tail + std::string(reinterpret_cast<const char*>(p), n);
  const size_t lf = s.find("\n\n"), crlf = s.find("\r\n\r\n");
  size_t at = std::string::npos;
  if (lf != std::string::npos && (crlf == std::string::npos || lf + 1 < crlf + 3)) at = lf + 2;
  else if (crlf != std::string::npos) at = crlf + 4;
  if (at == std::string::npos) {
    tail = s.size() > 3 ? s.substr(s.size() - 3) : s;
    return -1;
  }
  return static_cast<int64_t>(at) - static_cast<int64_t>(tail.size());
}

// A private copy lets the thread connect and send without holding targetLock; a setter called
// meanwhile affects the next request.
struct Target {
  std::string host, user, password, path, extra, url;
  uint16_t port;
  bool proxied;
};

Target snapshot(HttpRequest* r) {
  std::lock_guard<std::mutex> g(r->targetLock);
  return Target{r->host, r->user, r->password, r->path, r->extra, r->url, r->port, r->useProxy.load()};
}

void finish(HttpRequest* r) {
  r->abort = false;
  r->socket = 0;
  // busy falls before the event is raised, so a handler of kHttpFinished can already start the
  // next request; the loop picks it up at its next wait.
  r->busy = false;
  r->startTime = 0;
  raise(r, kHttpFinished);
}

// Runs one request on its thread, with kHttpFinished as the last event on every way out. The
// socket is closed here unless mode 0 hands it over.
void runRequest(HttpRequest* r) {
  const int32_t mode = r->mode.load();
  HttpRequestPool* pool = r->pool;
  if (pool->winInet.load()) {
    if (mode == 1) {
      Http_StreamGet(r);
      return;
    }
    // The probe may replace the stored user and password, so it has to run before the snapshot
    // below.
    if (Http_ProbeCredentials(r) != 0) {
      r->abort = false;
      r->busy = false;
      raise(r, kHttpFinished);
      return;
    }
  }
  const Target t = snapshot(r);
  std::string targetHost, portText;
  if (t.proxied) {
    std::lock_guard<std::mutex> g(pool->settingsLock);
    targetHost = pool->proxyHost;
    portText = pool->proxyPort;
  } else {
    targetHost = t.host;
    portText = std::to_string(t.port);
  }
  const win::SOCKET s = Http_ConnectTcp(targetHost.c_str(), portText.c_str());
  if (s == win::INVALID_SOCKET) {
    r->abort = false;
    r->busy = false;
    raise(r, kHttpNoConnection);
    raise(r, kHttpFinished);
    return;
  }
  r->socket = s;
  int w = 0;
  // Each try waits one more second for the same pending connect and opens no new one. A refusal or
  // an abort ends the loop early.
  for (uint32_t i = 0; i < r->connectTries.load() && !r->abort.load(); ++i) {
    w = waitSocket(r, s, true, 1000);
    if (w != 0) break;
  }
  if (w != 1 || r->abort.load()) {
    win::closesocket(s);
    r->abort = false;
    r->socket = 0;
    r->busy = false;
    raise(r, kHttpNoConnection);
    raise(r, kHttpFinished);
    return;
  }
  r->startTime = static_cast<int64_t>(win::time(nullptr));
  std::vector<std::string> lines;
  // Through a proxy the whole URL, which never holds the user name or password.
  lines.push_back(t.proxied ? "GET " + t.url + " HTTP/1.0\r\n" : "GET " + t.path + t.extra + " HTTP/1.0\r\n");
  lines.push_back(std::string("User-Agent: ") + kAgent + "\r\n");
  lines.push_back("Accept: */*\r\n");
  lines.push_back("Host: " + t.host + "\r\n");
  if (!t.user.empty()) {
    const std::string pair = t.user + ":" + t.password;
    // Four characters for each full group of three bytes, plus 8 for a padded last group and the
    // zero: a pair of 5 bytes gets 12 and uses 9.
    std::vector<char> b64(pair.size() / 3 * 4 + 8);
    lines.push_back(std::string("Authorization: Basic ") + Base64_Encode(pair.c_str(), b64.data()) + "\r\n");
  }
  lines.push_back("\r\n\r\n");
  for (const std::string& line : lines)
    if (!sendText(r, s, line)) {
      win::closesocket(s);
      r->abort = false;
      r->socket = 0;
      r->busy = false;
      r->startTime = 0;
      raise(r, kHttpSendFailed);
      raise(r, kHttpFinished);
      return;
    }

  // open tells whether the socket is still owned here, first marks the block with the status line,
  // and inHeader stays set in mode 1 until the body is found.
  bool open = true, first = true, ok = false, inHeader = mode == 1;
  std::string tail, firstBlock;
  size_t statusEnd = 0;
  uint32_t empty = 0;
  std::vector<uint8_t> own(kFirstBlockSize + 1);
  MediaBuffer ownBuffer{own.data(), own.data(), nullptr, kFirstBlockSize, 0};
  MediaBuffer* held = nullptr;
  // A borrowed buffer goes back through deliver with length 0, so the receiver must take such a
  // block as a return and not as data.
  auto giveBack = [&](MediaBuffer* b) {
    if (b == &ownBuffer || !b) return;
    b->data = b->start;
    b->length = 0;
    if (r->deliver) r->deliver(r->deliverUser, b);
  };
  while (!r->abort.load()) {
    const int ready = waitSocket(r, s, false, 200);
    if (ready == -2) break;
    if (ready == 0) {
      // Counts silent waits of 200 ms in a row: with 25 steps the 24th raises the time-out, after
      // about 4.8 s. Received data sets the count back to zero.
      if (++empty >= r->receiveSteps.load() - 1) {
        raise(r, kHttpTimedOut);
        break;
      }
      continue;
    }
    if (ready < 0) {
      raise(r, kHttpFailed);
      break;
    }
    MediaBuffer* b = held;
    held = nullptr;
    if (!b) b = mode == 0 ? &ownBuffer : (r->getBuffer ? r->getBuffer(r->getBufferUser) : nullptr);
    // Without a buffer the data stays in the socket and the loop asks again after 1 ms, still
    // watching for an abort.
    if (!b) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // The first block leaves one byte free for the zero written behind its text.
    const uint32_t room = first ? b->capacity - 1 : b->capacity;
    const int n = win::recv(s, reinterpret_cast<char*>(b->start), static_cast<int>(room), 0);
    if (n < 0 && win::WSAGetLastError() == win::WSAEWOULDBLOCK) {
      // Kept for the next turn, so a read that found nothing does not borrow a second buffer.
      held = b;
      continue;
    }
    if (n < 0) {
      raise(r, kHttpFailed);
      giveBack(b);
      break;
    }
    if (n == 0) {
      giveBack(b);
      raise(r, kHttpEnded);
      break;
    }
    empty = 0;
    b->data = b->start;
    uint32_t len = static_cast<uint32_t>(n);
    if (first) {
      first = false;
      b->start[len] = 0;
      const char* text = reinterpret_cast<const char*>(b->start);
      const char* at = static_cast<const char*>(memmem(text, len, "HTTP/1.", 7));
      // The status line need not open the block. With "HTTP/1.0 200 OK" at 0, the code sits at 9
      // to 11 and statusEnd becomes 12, where the header parse later begins.
      const size_t pos = at ? static_cast<size_t>(at - text) : 0;
      // The status is the three characters 9 places on; a shorter block has none.
      if (!at || pos + 12 > len) {
        raise(r, kHttpFailed);
        giveBack(b);
        break;
      }
      const std::string code(text + pos + 9, 3);
      statusEnd = pos + 12;
      firstBlock.assign(text, len);
      ok = code == "200";
      raise(r, ok ? kHttpOk : code == "401" ? kHttpRefused : code == "503" ? kHttpUnavailable : kHttpFailed);
      // A refused or failed reply carries no stream: its body is not delivered.
      if (mode == 0 || !ok) {
        giveBack(b);
        break;
      }
    }
    if (inHeader) {
      // The header may span blocks. One that holds nothing else is returned empty; in the one
      // where it ends, data moves to the body while start stays: 1000 bytes with the body at 300
      // deliver 700.
      const int64_t at = bodyStart(b->data, len, tail);
      if (at < 0) {
        giveBack(b);
        continue;
      }
      inHeader = false;
      b->data += at;
      len -= static_cast<uint32_t>(at);
    }
    addBytes(r, len);
    b->length = len;
    if (r->deliver) r->deliver(r->deliverUser, b);
  }
  if (held) giveBack(held);
  if (open && mode == 0 && ok && r->handOver && !r->abort.load()) {
    HttpHandOver record{};
    char language[8];
    CameraReply_Parse(firstBlock.c_str() + statusEnd, &record, language);
    record.socket = s;
    // The language is reported first, so it is known by the time the socket arrives.
    if (r->replyInfo) r->replyInfo(r->replyInfoUser, language);
    r->handOver(&record, r->handOverUser);  // the socket belongs to the receiver now
    open = false;
  }
  if (open) win::closesocket(s);
  finish(r);
}

// destroyRequest sets quit and then the start event, so quit is tested again after each wake-up.
// Setting doneEvent is the loop's last use of the request, which may be deleted afterwards.
int32_t requestLoop(void* user) {
  auto* r = static_cast<HttpRequest*>(user);
  while (!r->quit.load()) {
    if (Event_Wait(r->startEvent, -1) != 0) {
      if (WorkerThread_StopRequested()) break;
      continue;
    }
    if (r->quit.load()) break;
    r->busy = true;
    runRequest(r);
  }
  Event_Set(r->doneEvent);
  return 0;
}

win::HINTERNET poolSession(HttpRequestPool* p) {
  std::lock_guard<std::mutex> g(p->sessionLock);
  if (!p->session) {
    // A null handle sets these limits for the whole process. WinINet's own default allows only a
    // few connections per server, which would hold up further streams from the same host.
    const win::DWORD limit = 100;
    win::InternetSetOptionA(nullptr, win::INTERNET_OPTION_MAX_CONNS_PER_SERVER, &limit, sizeof limit);
    win::InternetSetOptionA(nullptr, win::INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER, &limit, sizeof limit);
    p->session = win::InternetOpenA(kAgent, win::INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  }
  return p->session;
}

// The exchange gives the handle to just one caller, be it the aborting thread or the request's
// own. Closing it makes a WinINet call blocked on it return, which lets an abort through.
void closeConnection(HttpRequest* r) {
  if (win::HINTERNET c = r->connection.exchange(nullptr)) win::InternetCloseHandle(c);
}

// The order is fixed: end the running request, let the loop see quit, wait for doneEvent, and only
// then free the thread and the events and lock it uses. It must not run on the request's own
// thread, which would wait for itself.
void destroyRequest(HttpRequest* r) {
  HttpRequest_AbortWait(r);
  r->quit = true;
  Event_Set(r->startEvent);
  if (r->thread) {
    Event_Wait(r->doneEvent, -1);
    WorkerThread_Destroy(&r->thread);
  }
  Event_Close(r->startEvent);
  Event_Close(r->doneEvent);
  Lock_Delete(&r->lock);
  delete r;
}

}  // namespace

int32_t HttpRequest_Start(HttpRequest* r, int32_t mode) {
  if (!r) return -1;
  bool idle = false;
  // Turns idle into busy in one step, so of two callers at once one gets -1. As busy is set before
  // the thread wakes, an HttpRequest_AbortWait right after this really waits.
  if (!r->busy.compare_exchange_strong(idle, true)) return -1;
  r->abort = false;
  r->mode = mode;
  Event_Set(r->startEvent);
  return 0;
}

void HttpRequest_Abort(HttpRequest* r) {
  if (!r || !r->busy.load()) return;
  r->abort = true;
  closeConnection(r);
}

// Unlike HttpRequest_Abort, this returns only once the thread has cleared busy. Called from a
// callback that runs while busy is set, it would never return.
void HttpRequest_AbortWait(HttpRequest* r) {
  if (!r) return;
  if (r->busy.load()) {
    r->abort = true;
    closeConnection(r);
    // A poll of the flag, not a time-out: real 1 ms slices whatever the clock.
    while (r->busy.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  r->socket = 0;
  r->startTime = 0;
  r->abort = false;
}

// connectTries counts seconds, and idleSeconds becomes steps of 200 ms: 5 gives 25. The raw loops
// read both while they run, so a change can take hold in the middle of a request.
void HttpRequest_SetTimes(HttpRequest* r, uint32_t priority, uint32_t connectTries, uint32_t idleSeconds) {
  if (!r) return;
  if (r->thread) WorkerThread_SetPriority(r->thread, priority);
  r->connectTries = connectTries;
  r->receiveSteps = idleSeconds * 1000 / 200;
}

int32_t HttpRequest_SetTarget(HttpRequest* r, const char* host, uint16_t port, const char* user, const char* password,
                              const char* path, const char* extra) {
  return setTarget(r, true, host, port, user, password, path, extra);
}

int32_t HttpRequest_SetAll(HttpRequest* r, const char* host, uint16_t port, const char* user, const char* password,
                           const char* path, const char* extra) {
  return setTarget(r, false, host, port, user, password, path, extra);
}

// The callbacks run on the request's thread and are stored without a lock, function and user
// pointer one after the other, so set them while no request runs.
void HttpRequest_SetDeliver(HttpRequest* r, HttpDeliverFn fn, void* user) {
  r->deliver = fn;
  r->deliverUser = user;
}
void HttpRequest_SetEvent(HttpRequest* r, HttpEventFn fn, void* user) {
  r->event = fn;
  r->eventUser = user;
}
void HttpRequest_SetGetBuffer(HttpRequest* r, HttpGetBufferFn fn, void* user) {
  r->getBuffer = fn;
  r->getBufferUser = user;
}
void HttpRequest_SetHandOver(HttpRequest* r, HttpHandOverFn fn, void* user) {
  r->handOver = fn;
  r->handOverUser = user;
}
void HttpRequest_SetReplyInfo(HttpRequest* r, HttpReplyInfoFn fn, void* user) {
  r->replyInfo = fn;
  r->replyInfoUser = user;
}

const char* HttpRequest_Url(const HttpRequest* r) { return r->url; }
bool HttpRequest_Busy(const HttpRequest* r) { return r->busy.load(); }
uint64_t HttpRequest_Bytes(HttpRequest* r) {
  Lock_Enter(r->lock);
  const uint64_t n = r->bytes;
  Lock_Leave(r->lock);
  return n;
}
bool HttpRequest_UsesProxy(const HttpRequest* r) { return r->useProxy.load(); }
const char* HttpRequest_User(const HttpRequest* r) { return r->user; }
const char* HttpRequest_Password(const HttpRequest* r) { return r->password; }

int32_t HttpRequestPool_Create(HttpRequestPool** out, uint32_t slots) {
  if (!out) return -1;
  *out = nullptr;
  auto* p = new (std::nothrow) HttpRequestPool;
  if (!p) return -1;
  p->table.assign(slots, nullptr);
  if (win::InternetAttemptConnect(0) != win::ERROR_SUCCESS || Net_CheckWinSock() != 0) {
    delete p;
    return -1;
  }
  *out = p;
  return 0;
}

int32_t HttpRequestPool_Destroy(HttpRequestPool** pool) {
  if (!pool || !*pool) return -1;
  HttpRequestPool* p = *pool;
  // Requests go first, because their threads use the pool's session and settings until they end.
  for (HttpRequest*& r : p->table)
    if (r) {
      destroyRequest(r);
      r = nullptr;
    }
  HttpPool_SetWinInet(p, 0);
  delete p;
  *pool = nullptr;
  win::WSACleanup();
  return 0;
}

// tableLock is held from finding the slot to filling it, so two callers cannot take the same one.
// A full table gives -1.
int32_t HttpRequestPool_NewRequest(HttpRequestPool* p, HttpRequest** out) {
  if (!p || !out) return -1;
  std::lock_guard<std::mutex> g(p->tableLock);
  const auto slot = std::find(p->table.begin(), p->table.end(), nullptr);
  if (slot == p->table.end()) return -1;
  auto* r = new (std::nothrow) HttpRequest;
  if (!r) return -1;
  r->pool = p;
  decideProxy(r);
  if (Event_Create(&r->startEvent, 0) != 0 || Event_Create(&r->doneEvent, 0) != 0 || Lock_Create(&r->lock) != 0) {
    Event_Close(r->startEvent);
    Event_Close(r->doneEvent);
    delete r;
    return -1;
  }
  const WorkerThreadDesc d{1u << 20, r, 100, requestLoop};
  if (WorkerThread_Create(&r->thread, &d) != 0 || WorkerThread_Start(r->thread) != 0) {
    // A thread that never ran the loop does not signal doneEvent, so it is destroyed directly;
    // destroyRequest would wait for that event without end.
    WorkerThread_Destroy(&r->thread);
    Event_Close(r->startEvent);
    Event_Close(r->doneEvent);
    Lock_Delete(&r->lock);
    delete r;
    return -1;
  }
  *slot = r;
  ++p->used;
  *out = r;
  return 0;
}

int32_t HttpRequestPool_ReleaseRequest(HttpRequestPool* p, HttpRequest** request) {
  if (!p || !request || !*request) return -1;
  HttpRequest* r = *request;
  {
    std::lock_guard<std::mutex> g(p->tableLock);
    const auto slot = std::find(p->table.begin(), p->table.end(), r);
    if (slot == p->table.end()) return -1;
    *slot = nullptr;
    --p->used;
  }
  // Done outside tableLock: this waits for the thread, whose callbacks may need the pool's table
  // meanwhile.
  destroyRequest(r);
  *request = nullptr;
  return 0;
}

int32_t HttpRequestPool_SetProxy(HttpRequestPool* p, int32_t useProxy, const char* proxyHost, uint16_t proxyPort,
                                 int32_t useBypass, uint32_t bypassCount, const char (*bypass)[128]) {
  if (!p) return -1;
  {
    std::lock_guard<std::mutex> g(p->settingsLock);
    if (useProxy == 1) {
      if (!proxyHost || std::strlen(proxyHost) > 127 || !safeText(proxyHost)) return -1;
      std::strcpy(p->proxyHost, proxyHost);
      std::snprintf(p->proxyPort, sizeof p->proxyPort, "%u", static_cast<unsigned>(proxyPort));
    }
    p->useBypass = useBypass;
    // A count of zero or a null list leaves the stored entries in place. A count of 12 is cut to
    // 10, and each entry is ended at its last byte.
    if (bypassCount != 0 && bypass) {
      p->bypassCount = std::min(bypassCount, kMaxBypass);
      for (uint32_t i = 0; i < p->bypassCount; ++i) {
        std::memcpy(p->bypass[i], bypass[i], 128);
        p->bypass[i][127] = 0;
      }
    }
  }
  p->useProxy = useProxy;
  // Running decisions are renewed for every request in the table. settingsLock has to be free by
  // now: decideProxy takes it again, and NewRequest takes it while holding tableLock.
  std::lock_guard<std::mutex> g(p->tableLock);
  for (HttpRequest* r : p->table)
    if (r) {
      std::lock_guard<std::mutex> t(r->targetLock);
      decideProxy(r);
    }
  return 0;
}

// Switching off also closes the shared session; switching on opens nothing, as poolSession does
// that on first use.
void HttpPool_SetWinInet(HttpRequestPool* p, int32_t flag) {
  if (!p) return;
  p->winInet = flag;
  if (flag == 0) {
    std::lock_guard<std::mutex> g(p->sessionLock);
    if (p->session) win::InternetCloseHandle(p->session);
    p->session = nullptr;
  }
}

// The connect may still be under way on return: would-block counts as success, and the caller
// waits until the socket is writable. The port may be a service name or a number, so "http" and
// "80" both give 80; text that yields 0 gives INVALID_SOCKET.
win::SOCKET Http_ConnectTcp(const char* host, const char* portText) {
  if (!host || !portText) return win::INVALID_SOCKET;
  uint16_t port = 0;
  if (const win::servent* se = win::getservbyname(portText, "tcp"))
    port = win::ntohs(static_cast<uint16_t>(se->s_port));
  else
    port = static_cast<uint16_t>(std::atoi(portText));
  if (port == 0) return win::INVALID_SOCKET;
  const win::protoent* pe = win::getprotobyname("tcp");
  const int proto = pe ? pe->p_proto : win::IPPROTO_TCP;
  const bool udp = pe && pe->p_name && std::strcmp(pe->p_name, "udp") == 0;
  const win::SOCKET s = win::socket(win::AF_INET, udp ? win::SOCK_DGRAM : win::SOCK_STREAM, proto);
  if (s == win::INVALID_SOCKET) return s;
  win::in_addr addr{win::INADDR_NONE};
  // A leading digit is taken as a dotted address and skips the name lookup, which can block.
  if (*host >= '0' && *host <= '9') {
    addr.s_addr = win::inet_addr(host);
  } else if (const win::hostent* he = win::gethostbyname(host); he && he->h_addr_list && he->h_addr_list[0]) {
    std::memcpy(&addr.s_addr, he->h_addr_list[0], 4);
  } else {
    addr.s_addr = win::inet_addr(host);
  }
  if (addr.s_addr == win::INADDR_NONE) {
    win::closesocket(s);
    return win::INVALID_SOCKET;
  }
  const int one = 1;
  // The request goes out in several small sends, and Nagle's algorithm could hold the later ones
  // back.
  win::setsockopt(s, win::IPPROTO_TCP, win::TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  win::sockaddr_in to{};
  to.sin_family = win::AF_INET;
  to.sin_port = win::htons(port);
  to.sin_addr = addr;
  if (win::connect(s, reinterpret_cast<const win::sockaddr*>(&to), sizeof to) != 0 &&
      win::WSAGetLastError() != win::WSAEWOULDBLOCK) {
    win::closesocket(s);
    return win::INVALID_SOCKET;
  }
  return s;
}

void Http_StreamGet(HttpRequest* r) {
  const Target t = snapshot(r);
  win::HINTERNET session = poolSession(r->pool);
  win::HINTERNET conn = nullptr, req = nullptr;
  bool opened = false;
  if (session) {
    conn = win::InternetConnectA(session, t.host.c_str(), t.port, t.user.c_str(), t.password.c_str(),
                                 win::INTERNET_SERVICE_HTTP, 0, 0);
    // Stored before the abort flag is read: an earlier abort is caught by the test below, a later
    // one finds the handle and closes it.
    r->connection = conn;
  }
  if (conn && !r->abort.load()) {
    const std::string object = t.path + t.extra;
    req = win::HttpOpenRequestA(conn, "GET", object.c_str(), nullptr, nullptr, nullptr,
                                win::INTERNET_FLAG_NO_CACHE_WRITE | win::INTERNET_FLAG_PRAGMA_NOCACHE, 0);
    const win::DWORD ms = r->receiveSteps.load() * 200;
    win::InternetSetOptionA(conn, win::INTERNET_OPTION_CONTROL_RECEIVE_TIMEOUT, &ms, sizeof ms);
    if (req) {
      win::InternetSetOptionA(req, win::INTERNET_OPTION_CONTROL_RECEIVE_TIMEOUT, &ms, sizeof ms);
      opened = win::HttpSendRequestA(req, nullptr, 0, nullptr, 0) != 0;
    }
  }
  if (!opened) {
    r->abort = false;
    r->busy = false;
    raise(r, kHttpNoConnection);
  } else {
    r->startTime = static_cast<int64_t>(win::time(nullptr));
    win::DWORD status = 0, len = sizeof status;
    const bool known =
        win::HttpQueryInfoA(req, win::HTTP_QUERY_STATUS_CODE | win::HTTP_QUERY_FLAG_NUMBER, &status, &len, nullptr) != 0;
    if (known && status == 200) {
      raise(r, kHttpOk);
      int failedQueries = 0;
      MediaBuffer* b = nullptr;
      // Passing the buffer on clears b, so the line after the loop gives back only one that is
      // still held. Length 0 returns it unused.
      auto hand = [&](uint32_t n) {
        b->length = n;
        if (r->deliver) r->deliver(r->deliverUser, b);
        b = nullptr;
      };
      while (!r->abort.load()) {
        if (!b) b = r->getBuffer ? r->getBuffer(r->getBufferUser) : nullptr;
        if (!b) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        b->data = b->start;
        win::DWORD avail = 0;
        // One failed query is tried again with the same buffer; a second in a row ends the stream
        // as a time-out. A failure during an abort raises neither event.
        if (!win::InternetQueryDataAvailable(req, &avail, 0, 0)) {
          if (r->abort.load()) break;
          if (++failedQueries >= 2) {
            hand(0);
            raise(r, kHttpTimedOut);
            break;
          }
          continue;
        }
        failedQueries = 0;
        win::DWORD got = 0;
        if (!win::InternetReadFile(req, b->start, b->capacity, &got)) {
          if (r->abort.load()) break;
          hand(0);
          raise(r, kHttpFailed);
          break;
        }
        // A successful read of zero bytes is how WinINet reports the end of the reply.
        if (got == 0) {
          hand(0);
          raise(r, kHttpEnded);
          break;
        }
        addBytes(r, got);
        hand(got);
      }
      if (b) hand(0);
    } else if (known && (status == 401 || status == 503)) {
      raise(r, kHttpRefused);
    } else {
      raise(r, kHttpFailed);
    }
  }
  if (req) win::InternetCloseHandle(req);
  closeConnection(r);
  r->abort = false;
  r->busy = false;
  r->startTime = 0;
  raise(r, kHttpFinished);
}

// Sends a GET for "/" through WinINet and then asks which user and password it holds for that
// request. They become the stored ones, which runRequest puts into its Basic header. On -1 the
// caller still has to raise kHttpFinished.
int32_t Http_ProbeCredentials(HttpRequest* r) {
  auto fail = [r](win::HINTERNET conn, win::HINTERNET req) {
    if (req) win::InternetCloseHandle(req);
    if (conn) closeConnection(r);
    r->abort = false;
    r->busy = false;
    raise(r, kHttpNoConnection);
    return -1;
  };
  win::HINTERNET session = poolSession(r->pool);
  if (!session) return fail(nullptr, nullptr);
  const win::DWORD connectMs = r->connectTries.load() * 1000;
  win::InternetSetOptionA(session, win::INTERNET_OPTION_CONNECT_TIMEOUT, &connectMs, sizeof connectMs);
  const Target t = snapshot(r);
  win::HINTERNET conn = win::InternetConnectA(session, t.host.c_str(), t.port, t.user.c_str(), t.password.c_str(),
                                              win::INTERNET_SERVICE_HTTP, 0, 0);
  if (!conn) return fail(nullptr, nullptr);
  r->connection = conn;
  win::HINTERNET req = win::HttpOpenRequestA(
      conn, "GET", "/", nullptr, nullptr, nullptr,
      win::INTERNET_FLAG_RELOAD | win::INTERNET_FLAG_NO_CACHE_WRITE | win::INTERNET_FLAG_PRAGMA_NOCACHE, 0);
  if (!req) return fail(conn, nullptr);
  const win::DWORD ms = r->receiveSteps.load() * 200;
  win::InternetSetOptionA(conn, win::INTERNET_OPTION_CONTROL_RECEIVE_TIMEOUT, &ms, sizeof ms);
  win::InternetSetOptionA(req, win::INTERNET_OPTION_CONTROL_RECEIVE_TIMEOUT, &ms, sizeof ms);
  if (!win::HttpSendRequestA(req, nullptr, 0, nullptr, 0)) return fail(conn, req);
  char user[kHttpUserSize] = {}, password[kHttpPasswordSize] = {};
  win::DWORD ul = sizeof user, pl = sizeof password;
  const bool ok = win::InternetQueryOptionA(req, win::INTERNET_OPTION_USERNAME, user, &ul) &&
                  win::InternetQueryOptionA(req, win::INTERNET_OPTION_PASSWORD, password, &pl);
  win::InternetCloseHandle(req);
  closeConnection(r);
  if (!ok) return -1;
  // Locked only now, so the network calls above do not hold up the setters. The URL needs no
  // rebuilding, as it carries no user or password.
  std::lock_guard<std::mutex> g(r->targetLock);
  std::strcpy(r->user, user);
  std::strcpy(r->password, password);
  return 0;
}

// out needs four characters for each started group of three bytes, plus the zero. Each group
// becomes a 24-bit value cut into four 6-bit indexes: "a:b" gives "YTpi".
char* Base64_Encode(const char* text, char* out) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  const size_t n = std::strlen(text);
  char* o = out;
  size_t i = 0;
  for (; i + 2 < n; i += 3) {
    const uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    *o++ = k[v >> 18];
    *o++ = k[(v >> 12) & 63];
    *o++ = k[(v >> 6) & 63];
    *o++ = k[v & 63];
  }
  if (i < n) {
    // One or two bytes are left; missing ones count as zero and '=' fills their places, so "a"
    // gives "YQ==" and "ab" gives "YWI=".
    const uint32_t v = (p[i] << 16) | (i + 1 < n ? p[i + 1] << 8 : 0);
    *o++ = k[v >> 18];
    *o++ = k[(v >> 12) & 63];
    *o++ = i + 1 < n ? k[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  *o = 0;
  return out;
}

namespace {
// The text after a header name, optional white space and a colon; null without the header.
const char* headerValue(const char* reply, const char* name) {
  const size_t n = std::strlen(name);
  // A hit with no colon behind it may be the start of a longer name, so the search goes on: for
  // "SID" it passes over "SIDE: 3" and takes "SID : 12". Case has to match.
  for (const char* p = std::strstr(reply, name); p; p = std::strstr(p + 1, name)) {
    const char* q = p + n;
    while (*q == ' ' || *q == '\t') ++q;
    if (*q != ':') continue;
    ++q;
    while (*q == ' ' || *q == '\t') ++q;
    return q;
  }
  return nullptr;
}
}  // namespace

void CameraReply_Parse(const char* reply, HttpHandOver* record, char language[8]) {
  // Defaults come first, so a null reply or a missing header leaves sid at -1, the other two at 0
  // and the language empty. The socket field is left to the caller.
  record->sid = -1;
  record->audioMode = 0;
  record->privilege = 0;
  std::memset(language, 0, 8);
  if (!reply) return;
  if (const char* v = headerValue(reply, "Audio Mode")) {
    static const char* modes[] = {"Full Duplex", "Half Duplex", "Talk Only", "Listen Only", "None"};
    // The mode is the place in the list plus one: "Half Duplex" gives 2, and an unknown text stays
    // 0.
    for (int i = 0; i < 5; ++i)
      if (std::strncmp(v, modes[i], std::strlen(modes[i])) == 0) {
        record->audioMode = i + 1;
        break;
      }
  }
  if (const char* v = headerValue(reply, "SID")) record->sid = static_cast<int32_t>(std::strtol(v, nullptr, 10));
  if (const char* v = headerValue(reply, "Privilege"))
    record->privilege = static_cast<int32_t>(std::strtol(v, nullptr, 10));
  if (const char* v = headerValue(reply, "Content-Language")) {
    // Takes at most 7 characters, so the eighth byte stays zero: "en-US, de" gives "en-US".
    for (int i = 0; i < 7 && v[i] && !std::strchr(" \t\r\n,;", v[i]); ++i) language[i] = v[i];
  }
}

}  // namespace vorn::control
