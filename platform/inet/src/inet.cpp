// The WinINet subset on the platform's sockets: handles, the HTTP/1.0 exchange, the session's
// worker for asynchronous operations, and the URL builder.
#include "win/wininet.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win/clock.h"
#include "win/winsock_select.h"

namespace win {

namespace {

// Speaks HTTP/1.0 over non-blocking sockets behind WinINet-style calls. A caller's handle is a
// number looked up in a table; sessions, connections and requests share one record type, linked
// upwards, and look up the chain for time-outs, callbacks and closing. A request is opened on a
// connection, sent, and then read: exchange stores the status and the first body bytes, fill tops
// up the pending bytes, and take hands them out. In an asynchronous session the blocking part runs
// on a thread per operation, and its reports are queued to the session's worker thread. A
// request's mutex is released during network waits, so that closing can interrupt them.
constexpr DWORD kDefaultConnectMs = 60000;
constexpr DWORD kDefaultReceiveMs = 30000;
// Limit for a reply head whose end has not been found. It is tested after a read, so the text may
// pass it by up to one read buffer before the reply is refused.
constexpr size_t kMaxHead = 16384;
constexpr size_t kReadChunk = 16384;

enum class Kind { Session, Connection, Request };

// The worker of an asynchronous session: runs jobs in order on its own thread.
struct Worker {
  // Guards jobs and quit. The operation threads have a lock of their own, opsLock, so starting one
  // does not hold up the queue.
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool quit = false;
  std::thread thread;
  // Kept apart from thread because a detached std::thread no longer gives its id, while onWorker
  // must still recognise the worker as it empties its queue.
  std::thread::id id;
  std::mutex opsLock;
  // One entry per operation thread, with a flag that turns true when its function has returned, so
  // that spawn can join it with next to no wait.
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> ops;

  // The thread keeps the worker alive until it ends (it may be detached, see finish).
  static std::shared_ptr<Worker> start() {
    auto w = std::make_shared<Worker>();
    // Held while the thread is created: run() takes the same lock first, so no job can see thread
    // or id before both are stored.
    std::lock_guard<std::mutex> g(w->m);
    w->thread = std::thread([w] { w->run(); });
    w->id = w->thread.get_id();
    return w;
  }
  void run() {
    { std::lock_guard<std::mutex> g(m); }  // start() has stored the thread
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> g(m);
        // The predicate is tested before sleeping, so a job posted or a quit set before the worker
        // gets here is not missed.
        cv.wait(g, [this] { return quit || !jobs.empty(); });
        // Reached with an empty queue only when quit is set. Jobs still queued at that time run
        // first, so reports already posted are delivered.
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      // Runs without the lock, so that a job, and a user callback inside it, can post further jobs
      // without deadlock.
      job();
    }
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> g(m);
      jobs.push_back(std::move(job));
    }
    cv.notify_one();
  }
  // Runs the blocking part of an operation on a thread of its own; what it reports goes
  // through the queue. Threads that have ended are joined on the way.
  void spawn(std::function<void()> fn) {
    std::lock_guard<std::mutex> g(opsLock);
    // Without this sweep the ended threads of a long-lived session would pile up until finish. A
    // thread still running is passed over, so spawn does not wait for a slow operation.
    for (auto it = ops.begin(); it != ops.end();) {
      if (it->second->load()) {
        it->first.join();
        it = ops.erase(it);
      } else {
        ++it;
      }
    }
    // Shared by the entry and the thread, so the flag stays valid for whichever of them lets go
    // last.
    auto done = std::make_shared<std::atomic<bool>>(false);
    ops.emplace_back(std::thread([fn = std::move(fn), done] {
                       fn();
                       *done = true;
                     }),
                     done);
  }
  // Ends the operations (their handles are closed by then), then the thread once the queue is
  // done; joins it unless called on the worker itself.
  void finish() {
    // The entries are moved out under the lock and joined after it is released, so the joins do
    // not keep opsLock held.
    std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> running;
    {
      std::lock_guard<std::mutex> g(opsLock);
      running.swap(ops);
    }
    // Must come before quit is set: an operation posts its completion from its own thread, and the
    // worker could otherwise find an empty queue and end before that report arrives.
    for (auto& op : running) op.first.join();
    {
      std::lock_guard<std::mutex> g(m);
      quit = true;
    }
    cv.notify_one();
    // A thread cannot join itself. When a callback closes the session, the worker is detached
    // instead; run goes on after the callback returns, empties the queue and ends, kept alive by
    // the pointer its thread holds.
    if (std::this_thread::get_id() == id)
      thread.detach();
    else if (thread.joinable())
      thread.join();
  }
};

// One record for the three kinds; kind tells which group of fields counts. The table and running
// operations hold it by shared_ptr, so a closed handle lives on until its last operation and
// queued report are done.
struct Handle {
  Kind kind;
  uintptr_t id = 0;
  DWORD_PTR context = 0;
  // Request to connection to session; null for a session. The strong reference keeps the parents,
  // and the session's worker object, alive as long as a child is.
  std::shared_ptr<Handle> parent;
  // Atomic because waiting threads test it without a lock. It goes from false to true once and is
  // not reset.
  std::atomic<bool> closed{false};
  std::atomic<INTERNET_STATUS_CALLBACK> callback{nullptr};
  // -1 means not set here, so look at the parent. The 64-bit type keeps this apart from a DWORD of
  // 0xFFFFFFFF, which is stored as 4294967295.
  std::atomic<int64_t> connectMs{-1}, receiveMs{-1};

  // Session.
  std::string agent;
  bool useProxy = false;
  std::string proxyHost;
  uint16_t proxyPort = 80;
  std::vector<std::string> bypass;
  bool async = false;
  std::shared_ptr<Worker> worker;

  // Connection.
  std::string server, user, password;
  uint16_t port = 80;

  // Request.
  std::string verb, object;
  DWORD flags = 0;
  std::mutex m;  // guards what follows
  SOCKET sock = INVALID_SOCKET;
  bool busy = false;  // an operation owns the socket
  bool closingPending = false;  // closed while busy: reported when the operation ends
  bool received = false;
  DWORD status = 0;
  // fill adds to it only when it is empty, so it holds the bytes that came with the head or one
  // later chunk, less what take has removed.
  std::string pending;  // body bytes read but not yet taken
  // No further bytes will be read from the socket. Bytes may still be pending, so the reader has
  // reached the end only when pending is empty too.
  bool ended = false;
  int64_t remaining = -1;  // body bytes still to come (-1: until close)

  Handle* session() {
    Handle* h = this;
    while (h->parent) h = h->parent.get();
    return h;
  }
  Handle* connection() {
    if (kind == Kind::Connection) return this;
    // The parent of a request is a connection because HttpOpenRequestA accepts no other kind;
    // exchange uses the result without a null test for that reason.
    if (kind == Kind::Request) return parent.get();
    return nullptr;
  }
  // True as well when a parent is closed, which is how closing a connection or session stops the
  // waits of its requests.
  bool closedChain() const {
    for (const Handle* h = this; h; h = h->parent.get())
      if (h->closed.load()) return true;
    return false;
  }
  // Takes the nearest value set on the way up. With 5000 on the session and nothing on the
  // connection or request, a request gets 5000; with nothing set at all it gets the fallback.
  int64_t option(std::atomic<int64_t> Handle::*field, int64_t fallback) {
    for (Handle* h = this; h; h = h->parent.get()) {
      const int64_t v = (h->*field).load();
      if (v >= 0) return v;
    }
    return fallback;
  }
};

// Guards the table and gNextId. It is released before any callback or request lock is taken.
std::mutex gTableLock;
std::map<uintptr_t, std::shared_ptr<Handle>>& table() {
  static std::map<uintptr_t, std::shared_ptr<Handle>> t;
  return t;
}
// Ids rise by 4 (0x1000, 0x1004, ...) and closing does not give one back, so a stale handle finds
// no entry instead of reaching a newer object.
uintptr_t gNextId = 0x1000;

HINTERNET registerHandle(const std::shared_ptr<Handle>& h) {
  std::lock_guard<std::mutex> g(gTableLock);
  h->id = gNextId;
  gNextId += 4;
  table()[h->id] = h;
  return reinterpret_cast<HINTERNET>(h->id);
}

// Returns a counted reference, so the object stays valid for the caller even if another thread
// closes the handle directly afterwards.
std::shared_ptr<Handle> find(HINTERNET h) {
  std::lock_guard<std::mutex> g(gTableLock);
  const auto it = table().find(reinterpret_cast<uintptr_t>(h));
  return it == table().end() ? nullptr : it->second;
}

BOOL failWith(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// False for a blank or control character, which would split a request line or start a new header
// line. Bytes from 0x80 pass, and so does an empty text; callers that need a text test for that
// themselves.
bool safeText(const std::string& s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Three bytes make four 6-bit digits: "a:b" is 0x613A62, giving 24, 19, 41, 34 and so "YTpi". One
// byte left over gives two digits and "==", two bytes give three digits and "=".
std::string base64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(k[(v >> s) & 63]);
  }
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out.push_back(k[(v >> 18) & 63]);
    out.push_back(k[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? k[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Calls the status callback of the handle's chain (the first one set).
void notify(Handle& h, DWORD status, void* info, DWORD length) {
  INTERNET_STATUS_CALLBACK cb = nullptr;
  // The nearest callback wins. INTERNET_INVALID_STATUS_CALLBACK is not null, so it ends the search
  // as well, and then nothing is called: it silences a handle below a session that has a callback.
  for (Handle* x = &h; x && !cb; x = x->parent.get()) cb = x->callback.load();
  if (!cb || cb == INTERNET_INVALID_STATUS_CALLBACK) return;
  cb(reinterpret_cast<HINTERNET>(h.id), h.context, status, info, length);
}

bool onWorker(Handle& h) {
  Handle* s = h.session();
  return s->worker && std::this_thread::get_id() == s->worker->id;
}

// A status report: at once on the worker (or in a synchronous session), else queued to it.
void report(const std::shared_ptr<Handle>& h, DWORD status, DWORD_PTR result, DWORD error) {
  Handle* s = h->session();
  if (s->async && s->worker && !onWorker(*h)) {
    // The job holds the handle, so a callback can still be given for a handle that has been closed
    // meanwhile. The result is copied and rebuilt in the job, so the info pointer is valid only
    // during the callback.
    s->worker->post([h, status, result, error] {
      INTERNET_ASYNC_RESULT r{result, error};
      notify(*h, status, &r, sizeof r);
    });
    return;
  }
  INTERNET_ASYNC_RESULT r{result, error};
  notify(*h, status, &r, sizeof r);
}

// Waits until the socket is ready (reading or writing), on the platform clock. 0, or the error.
DWORD waitReady(Handle& h, SOCKET s, bool write, uint64_t ms) {
  // The time-out covers this one wait, not the whole exchange; each call starts a new deadline.
  const uint64_t deadline = vorn::clock::nowMs() + ms;
  for (;;) {
    // Rebuilt on each pass because select leaves only the ready sockets in the set, which is none
    // after a pass without success.
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    // A zero time-out makes select a mere test. The waiting is done by the sleep below, so that a
    // closed handle or the abort test is noticed between passes.
    const timeval now{0, 0};
    const int r = select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &now);
    if (r > 0) return 0;
    if (r < 0) return ERROR_INTERNET_CONNECTION_ABORTED;
    if (h.closedChain() || vorn::waitAborted()) return ERROR_INTERNET_OPERATION_CANCELLED;
    const uint64_t t = vorn::clock::nowMs();
    if (t >= deadline) return ERROR_INTERNET_TIMEOUT;
    // On the real clock at most 10 ms, and less near the deadline: with 4 ms left it sleeps 4. On
    // the virtual clock the time left says nothing about real time, so it looks again after 1 ms.
    const uint64_t slice = vorn::clock::isVirtual() ? 1 : std::min<uint64_t>(10, deadline - t);
    std::this_thread::sleep_for(std::chrono::milliseconds(slice));
  }
}

// Entries are already in lower case from splitList. "<local>" takes hosts without a dot;
// ".example.org" and "*.example.org" take cam.example.org but not example.org itself; other
// entries are prefixes, so "192.168." takes 192.168.1.5.
bool bypassed(const Handle& s, const std::string& host) {
  const std::string h = lower(host);
  for (const std::string& e : s.bypass) {
    if (e.empty()) continue;
    if (e == "<local>") {
      if (h.find('.') == std::string::npos) return true;
      continue;
    }
    if (e[0] == '.' || e.rfind("*.", 0) == 0) {
      const std::string tail = e[0] == '.' ? e : e.substr(1);
      if (h.size() >= tail.size() && h.compare(h.size() - tail.size(), tail.size(), tail) == 0) return true;
      continue;
    }
    if (h.rfind(e, 0) == 0) return true;
  }
  return false;
}

bool resolve(const std::string& host, in_addr& out) {
  const uint32_t a = inet_addr(host.c_str());
  // INADDR_NONE stands for a text that is not a dotted address, which is then looked up as a name.
  // The result is in network byte order on both ways, so it is stored without conversion.
  if (a != INADDR_NONE) {
    out.s_addr = a;
    return true;
  }
  hostent* he = gethostbyname(host.c_str());
  if (!he || !he->h_addr_list || !he->h_addr_list[0]) return false;
  std::memcpy(&out.s_addr, he->h_addr_list[0], 4);
  return true;
}

// The caller holds r.m. Resetting the field makes a second call harmless, which matters because
// both endOperation and InternetCloseHandle may get here for one request.
void closeSocket(Handle& r) {
  if (r.sock != INVALID_SOCKET) closesocket(r.sock);
  r.sock = INVALID_SOCKET;
}

// Reads more body bytes into pending (waiting up to the receive time-out). 0, or the error.
DWORD fill(Handle& r) {
  SOCKET s;
  {
    std::lock_guard<std::mutex> g(r.m);
    // Nothing is read while bytes are waiting, so a caller that takes small pieces is served from
    // memory and pending does not grow without limit.
    if (!r.pending.empty() || r.ended) return 0;
    if (r.sock == INVALID_SOCKET) return ERROR_INTERNET_CONNECTION_ABORTED;
    s = r.sock;
  }
  // The lock is not held here: InternetCloseHandle needs it to see that the request is busy, and
  // would otherwise be stuck for the whole time-out.
  const DWORD e = waitReady(r, s, false, static_cast<uint64_t>(r.option(&Handle::receiveMs, kDefaultReceiveMs)));
  if (e) return e;
  std::string chunk(kReadChunk, '\0');
  size_t want = chunk.size();
  {
    std::lock_guard<std::mutex> g(r.m);
    // Does not read past the announced body: with 100 bytes to come it asks for 100, and with an
    // unknown length (-1) for the full chunk.
    if (r.remaining >= 0) want = std::min<size_t>(want, static_cast<size_t>(r.remaining));
  }
  const int n = recv(s, chunk.data(), static_cast<int>(want), 0);
  std::lock_guard<std::mutex> g(r.m);
  if (n < 0) {
    if (WSAGetLastError() == WSAEWOULDBLOCK) return 0;
    return ERROR_INTERNET_CONNECTION_ABORTED;
  }
  // The server closed. This is the regular end when no length was given; with bytes still owed the
  // body was cut short, which is an error.
  if (n == 0) {
    r.ended = true;
    return r.remaining > 0 ? ERROR_INTERNET_CONNECTION_ABORTED : 0;
  }
  r.pending.append(chunk.data(), static_cast<size_t>(n));
  if (r.remaining >= 0) {
    r.remaining -= n;
    if (r.remaining == 0) r.ended = true;
  }
  return 0;
}

// Connects, sends the request and reads the reply head. 0, or the error.
DWORD exchange(const std::shared_ptr<Handle>& rq, const std::string& extraHeaders, const std::string& body) {
  Handle& r = *rq;
  Handle& c = *r.connection();
  Handle& s = *r.session();
  const bool proxied = s.useProxy && !bypassed(s, c.server);
  // Port 80 is left out: "cam" for port 80, "cam:8080" for 8080. The same text serves the Host
  // line and the absolute URL for a proxy.
  const std::string hostPort = c.server + (c.port != 80 ? ":" + std::to_string(c.port) : "");
  std::string req = r.verb + " " + (proxied ? "http://" + hostPort : "") + r.object + " HTTP/1.0\r\n";
  req += "Host: " + hostPort + "\r\n";
  req += "User-Agent: " + s.agent + "\r\n";
  req += "Accept: */*\r\n";
  if (r.flags & INTERNET_FLAG_PRAGMA_NOCACHE) req += "Pragma: no-cache\r\n";
  if (!c.user.empty()) req += "Authorization: Basic " + base64(c.user + ":" + c.password) + "\r\n";
  // A POST without a body still sends "Content-Length: 0", so the server need not guess whether a
  // body follows.
  if (!body.empty() || r.verb == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += extraHeaders;
  req += "\r\n";
  req += body;

  in_addr addr{};
  if (!resolve(proxied ? s.proxyHost : c.server, addr)) return ERROR_INTERNET_NAME_NOT_RESOLVED;
  const SOCKET sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (sock == INVALID_SOCKET) return ERROR_INTERNET_CANNOT_CONNECT;
  {
    // From here on the request owns the socket, so the error returns below do not close it. That
    // is left to HttpSendRequestA, endOperation or InternetCloseHandle.
    std::lock_guard<std::mutex> g(r.m);
    r.sock = sock;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(proxied ? s.proxyPort : c.port);
  to.sin_addr = addr;
  // WSAEWOULDBLOCK is the usual answer of a non-blocking socket: the connect is under way, and the
  // wait for writing below sees its end.
  if (connect(sock, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && WSAGetLastError() != WSAEWOULDBLOCK)
    return ERROR_INTERNET_CANNOT_CONNECT;
  DWORD e = waitReady(r, sock, true, static_cast<uint64_t>(r.option(&Handle::connectMs, kDefaultConnectMs)));
  // A time-out in this phase means that no connection came about, and is reported as such. A
  // cancellation keeps its own error number.
  if (e) return e == ERROR_INTERNET_TIMEOUT ? ERROR_INTERNET_CANNOT_CONNECT : e;
  int soErr = 0, len = sizeof soErr;
  // A socket also turns writable when its connect failed, so the outcome has to be read from
  // SO_ERROR.
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len) != 0 || soErr != 0)
    return ERROR_INTERNET_CANNOT_CONNECT;
  const int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);

  const uint64_t receiveMs = static_cast<uint64_t>(r.option(&Handle::receiveMs, kDefaultReceiveMs));
  size_t sent = 0;
  while (sent < req.size()) {
    // send may take only part of the text. sent marks where to go on, and a full send buffer leads
    // to a wait, not to a failure.
    const int n = send(sock, req.data() + sent, static_cast<int>(req.size() - sent), 0);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (WSAGetLastError() != WSAEWOULDBLOCK) return ERROR_INTERNET_CONNECTION_ABORTED;
    if ((e = waitReady(r, sock, true, receiveMs))) return e;
  }

  report(rq, INTERNET_STATUS_RECEIVING_RESPONSE, 0, 0);
  std::string head;
  size_t end = std::string::npos, bodyAt = 0;
  while (end == std::string::npos) {
    if ((e = waitReady(r, sock, false, receiveMs))) return e;
    char buf[4096];
    const int n = recv(sock, buf, sizeof buf, 0);
    if (n < 0) {
      if (WSAGetLastError() == WSAEWOULDBLOCK) continue;
      return ERROR_INTERNET_CONNECTION_ABORTED;
    }
    if (n == 0) return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    head.append(buf, static_cast<size_t>(n));
    // Searches all the text so far, because the blank line may be split between two reads. Lines
    // ending in a bare line feed are accepted too, and the earlier of the two forms ends the head.
    const size_t crlf = head.find("\r\n\r\n"), lf = head.find("\n\n");
    // Example: in "HTTP/1.0 200 OK", CR LF, CR LF, the blank line is found at 15, so the head ends
    // at 15 and the body starts at 19.
    if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) {
      end = crlf;
      bodyAt = crlf + 4;
    } else if (lf != std::string::npos) {
      end = lf;
      bodyAt = lf + 2;
    } else if (head.size() > kMaxHead) {
      return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    }
  }
  report(rq, INTERNET_STATUS_RESPONSE_RECEIVED, 0, 0);
  // The status digits have fixed places: "HTTP/1." fills 0 to 6, then come the minor version and a
  // blank, and the code is at 9 to 11. The size test comes before the indexing.
  if (head.compare(0, 7, "HTTP/1.") != 0 || head.size() < 12 || !std::isdigit(uint8_t(head[9])) ||
      !std::isdigit(uint8_t(head[10])) || !std::isdigit(uint8_t(head[11])))
    return ERROR_HTTP_INVALID_SERVER_RESPONSE;
  int64_t contentLength = -1;
  const std::string lowHead = lower(head.substr(0, end));
  // The leading line feed lets the name match only at the start of a line, and the search stops at
  // the end of the head, so body text cannot be taken for a length. The 16 added below is the
  // length of this pattern.
  const size_t cl = lowHead.find("\ncontent-length:");
  if (cl != std::string::npos) contentLength = std::strtoll(lowHead.c_str() + cl + 16, nullptr, 10);
  std::lock_guard<std::mutex> g(r.m);
  r.status = static_cast<DWORD>(std::atoi(head.substr(9, 3).c_str()));
  r.received = true;
  // The last read may have gone past the head. With a length of 1000 and 300 bytes already here,
  // remaining becomes 700; surplus bytes are cut off, and a length of 0 ends the body at once.
  r.pending = head.substr(bodyAt);
  r.remaining = contentLength;
  if (contentLength >= 0) {
    if (static_cast<int64_t>(r.pending.size()) > contentLength) r.pending.resize(static_cast<size_t>(contentLength));
    r.remaining = contentLength - static_cast<int64_t>(r.pending.size());
    r.ended = r.remaining == 0;
  }
  return 0;
}

// Marks the request's operation ended; a request closed meanwhile gives its socket up. True
// when the closing of the handle is still to be reported (after the operation's completion).
bool endOperation(Handle& r) {
  std::lock_guard<std::mutex> g(r.m);
  r.busy = false;
  // InternetCloseHandle leaves the socket of a busy request alone, so it is closed here once the
  // operation no longer uses it.
  if (r.closedChain()) closeSocket(r);
  const bool closing = r.closingPending;
  r.closingPending = false;
  return closing;
}

void reportClosing(const std::shared_ptr<Handle>& h) {
  report(h, INTERNET_STATUS_HANDLE_CLOSING, static_cast<DWORD_PTR>(h->id), 0);
}

// Admits one operation at a time per request; a true result must be followed by endOperation, or
// the request stays busy for good.
bool beginOperation(Handle& r) {
  std::lock_guard<std::mutex> g(r.m);
  if (r.busy) return false;
  r.busy = true;
  return true;
}

std::shared_ptr<Handle> findKind(HINTERNET h, Kind kind) {
  auto x = find(h);
  if (!x) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (x->kind != kind) {
    SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  return x;
}

// The loop handles the terminating zero like a separator, so the last entry is stored too. Runs of
// separators give no empty entries, and a null text adds nothing.
void splitList(const char* text, std::vector<std::string>& out) {
  if (!text) return;
  std::string cur;
  for (const char* p = text;; ++p) {
    if (!*p || *p == ';' || *p == ',' || *p == ' ' || *p == '\t') {
      if (!cur.empty()) out.push_back(lower(cur));
      cur.clear();
      if (!*p) break;
    } else {
      cur.push_back(*p);
    }
  }
}

bool parseProxy(std::string text, std::string& host, uint16_t& port) {
  if (text.rfind("http://", 0) == 0) text = text.substr(7);
  const size_t slash = text.find('/');
  if (slash != std::string::npos) text.resize(slash);
  const size_t at = text.rfind('@');
  if (at != std::string::npos) text = text.substr(at + 1);
  const size_t colon = text.rfind(':');
  port = 80;
  if (colon != std::string::npos) {
    const long p = std::strtol(text.c_str() + colon + 1, nullptr, 10);
    if (p <= 0 || p > 65535) return false;
    port = static_cast<uint16_t>(p);
    text.resize(colon);
  }
  host = text;
  return !host.empty() && safeText(host);
}

void escapeInto(std::string& out, const char* text, DWORD length, bool escape) {
  if (!text) return;
  // Length 0 means a zero-terminated text, as in part.
  const size_t n = length ? length : std::strlen(text);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    // A "%" followed by two hex digits counts as escaped already and stays: "%41" is kept, "50%"
    // becomes "50%25", and "a b" becomes "a%20b".
    const bool escapedAlready =
        c == '%' && i + 2 < n && std::isxdigit(uint8_t(text[i + 1])) && std::isxdigit(uint8_t(text[i + 2]));
    if (escape && (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || (c == '%' && !escapedAlready))) {
      static const char* hex = "0123456789ABCDEF";
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

std::string part(const char* text, DWORD length) {
  if (!text) return {};
  return length ? std::string(text, length) : std::string(text);
}

}  // namespace

HINTERNET InternetOpenA(const char* agent, DWORD accessType, const char* proxy, const char* bypass, DWORD flags) {
  auto s = std::make_shared<Handle>();
  s->kind = Kind::Session;
  s->agent = agent ? agent : "";
  if (accessType == INTERNET_OPEN_TYPE_PROXY) {
    if (!proxy || !parseProxy(proxy, s->proxyHost, s->proxyPort)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    s->useProxy = true;
    splitList(bypass, s->bypass);
  } else if (accessType == INTERNET_OPEN_TYPE_PRECONFIG) {
    const char* env = std::getenv("http_proxy");
    if (!env) env = std::getenv("HTTP_PROXY");
    // Unlike an explicit proxy, an unusable environment value is no error: useProxy stays false
    // and the session connects directly. The upper-case name is read only when the lower-case one
    // is not set at all.
    if (env && *env && parseProxy(env, s->proxyHost, s->proxyPort)) s->useProxy = true;
    const char* no = std::getenv("no_proxy");
    if (!no) no = std::getenv("NO_PROXY");
    splitList(no, s->bypass);
  } else if (accessType != INTERNET_OPEN_TYPE_DIRECT) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  s->async = (flags & INTERNET_FLAG_ASYNC) != 0;
  // Started before the handle is registered, so no other thread can find an asynchronous session
  // without its worker.
  if (s->async) s->worker = Worker::start();
  return registerHandle(s);
}

namespace {
std::atomic<DWORD> gMaxConns{2}, gMaxConns10{4};
}

BOOL InternetSetOptionA(HINTERNET h, DWORD option, const void* buffer, DWORD length) {
  if (!buffer || length < sizeof(DWORD)) return failWith(ERROR_INVALID_PARAMETER);
  DWORD v;
  std::memcpy(&v, buffer, sizeof v);
  if (!h) {
    if (option == INTERNET_OPTION_MAX_CONNS_PER_SERVER) gMaxConns = v;
    else if (option == INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER) gMaxConns10 = v;
    else return failWith(ERROR_INTERNET_INVALID_OPTION);
    return TRUE;
  }
  auto x = find(h);
  if (!x) return failWith(ERROR_INVALID_HANDLE);
  // Stored on this handle alone; children without a value of their own find it through option at
  // their next wait.
  if (option == INTERNET_OPTION_CONNECT_TIMEOUT) x->connectMs = v;
  else if (option == INTERNET_OPTION_CONTROL_RECEIVE_TIMEOUT) x->receiveMs = v;
  else return failWith(ERROR_INTERNET_INVALID_OPTION);
  return TRUE;
}

BOOL InternetQueryOptionA(HINTERNET h, DWORD option, void* buffer, DWORD* length) {
  auto x = find(h);
  if (!x) return failWith(ERROR_INVALID_HANDLE);
  if (!length) return failWith(ERROR_INVALID_PARAMETER);
  if (option == INTERNET_OPTION_USERNAME || option == INTERNET_OPTION_PASSWORD) {
    // A request answers with the values of its connection; a session has no user name or password
    // to give.
    Handle* c = x->connection();
    if (!c) return failWith(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    const std::string& v = option == INTERNET_OPTION_USERNAME ? c->user : c->password;
    // *length counts the terminating zero when it states the room needed, but not on success:
    // "admin" needs 6 and reports 5.
    if (!buffer || *length < v.size() + 1) {
      *length = static_cast<DWORD>(v.size() + 1);
      return failWith(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, v.c_str(), v.size() + 1);
    *length = static_cast<DWORD>(v.size());
    return TRUE;
  }
  if (option == INTERNET_OPTION_CONNECT_TIMEOUT || option == INTERNET_OPTION_CONTROL_RECEIVE_TIMEOUT) {
    if (!buffer || *length < sizeof(DWORD)) {
      *length = sizeof(DWORD);
      return failWith(ERROR_INSUFFICIENT_BUFFER);
    }
    // Gives the value in force, which may come from a parent or be the default, not just what was
    // set on this handle.
    const DWORD v = static_cast<DWORD>(option == INTERNET_OPTION_CONNECT_TIMEOUT
                                           ? x->option(&Handle::connectMs, kDefaultConnectMs)
                                           : x->option(&Handle::receiveMs, kDefaultReceiveMs));
    std::memcpy(buffer, &v, sizeof v);
    *length = sizeof v;
    return TRUE;
  }
  return failWith(ERROR_INTERNET_INVALID_OPTION);
}

HINTERNET InternetConnectA(HINTERNET session, const char* server, INTERNET_PORT port, const char* user,
                           const char* password, DWORD service, DWORD, DWORD_PTR context) {
  auto s = findKind(session, Kind::Session);
  if (!s) return nullptr;
  // No network access happens here, so a host that does not exist shows up only when a request is
  // sent.
  if (service != INTERNET_SERVICE_HTTP || !server || !*server || !safeText(server)) {
    SetLastError(ERROR_INTERNET_INVALID_URL);
    return nullptr;
  }
  auto c = std::make_shared<Handle>();
  c->kind = Kind::Connection;
  c->parent = s;
  c->context = context;
  c->server = server;
  c->port = port ? port : INTERNET_DEFAULT_HTTP_PORT;
  c->user = user ? user : "";
  c->password = password ? password : "";
  HINTERNET id = registerHandle(c);
  // In a synchronous session the callback runs before this function returns. In an asynchronous
  // one it is queued, and may run before the caller has stored the returned handle.
  report(c, INTERNET_STATUS_HANDLE_CREATED, reinterpret_cast<DWORD_PTR>(id), 0);
  return id;
}

HINTERNET HttpOpenRequestA(HINTERNET connection, const char* verb, const char* object, const char*, const char*,
                           const char**, DWORD flags, DWORD_PTR context) {
  auto c = findKind(connection, Kind::Connection);
  if (!c) return nullptr;
  std::string v = verb && *verb ? verb : "GET";
  std::string o = object && *object ? object : "/";
  if (o[0] != '/') o = "/" + o;
  // Verbs are compared with regard to case, so "get" is refused. The path must already be escaped:
  // a blank in it would break the request line.
  if ((v != "GET" && v != "POST") || !safeText(o)) {
    SetLastError(ERROR_INTERNET_INVALID_URL);
    return nullptr;
  }
  auto r = std::make_shared<Handle>();
  r->kind = Kind::Request;
  r->parent = c;
  r->context = context;
  r->verb = v;
  r->object = o;
  r->flags = flags;
  HINTERNET id = registerHandle(r);
  report(r, INTERNET_STATUS_HANDLE_CREATED, reinterpret_cast<DWORD_PTR>(id), 0);
  return id;
}

BOOL HttpSendRequestA(HINTERNET request, const char* headers, DWORD headersLength, const void* body,
                      DWORD bodyLength) {
  auto r = findKind(request, Kind::Request);
  if (!r) return FALSE;
  // A length of 0 or -1 means that the headers are zero-terminated.
  std::string extra = headers ? (headersLength == static_cast<DWORD>(-1) || headersLength == 0
                                     ? std::string(headers)
                                     : std::string(headers, headersLength))
                              : std::string();
  for (unsigned char ch : extra)
    if (ch < 0x20 && ch != '\r' && ch != '\n' && ch != '\t') return failWith(ERROR_INVALID_PARAMETER);
  // Adds the line end that the last header lacks; without it the empty line written by exchange
  // would merely end that header and not the head.
  if (!extra.empty() && extra.size() >= 2 && extra.compare(extra.size() - 2, 2, "\r\n") != 0) extra += "\r\n";
  // A copy, so the caller may free its body buffer as soon as the call returns, even while the
  // operation is still running.
  const std::string data = body ? std::string(static_cast<const char*>(body), bodyLength) : std::string();
  if (!beginOperation(*r)) return failWith(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  {
    std::lock_guard<std::mutex> g(r->m);
    // A request can be sent again. The former connection and reply are dropped first, so that the
    // old status or body cannot be read as the new one.
    closeSocket(*r);
    r->received = false;
    r->status = 0;
    r->pending.clear();
    r->ended = false;
    r->remaining = -1;
  }
  Handle* s = r->session();
  if (s->async) {
    s->worker->spawn([r, extra, data] {
      const DWORD e = exchange(r, extra, data);
      // Comes before the completion report so that the callback can start the next operation on
      // this request; while busy it would be refused.
      const bool closing = endOperation(*r);
      report(r, INTERNET_STATUS_REQUEST_COMPLETE, e ? 0u : 1u, e);
      if (closing) reportClosing(r);
    });
    // This is the normal outcome in an asynchronous session. The operation may already have
    // finished by the time the caller sees it.
    return failWith(ERROR_IO_PENDING);
  }
  const DWORD e = exchange(r, extra, data);
  if (endOperation(*r)) reportClosing(r);
  if (e) {
    std::lock_guard<std::mutex> g(r->m);
    closeSocket(*r);
    return failWith(e);
  }
  return TRUE;
}

BOOL HttpQueryInfoA(HINTERNET request, DWORD infoLevel, void* buffer, DWORD* length, DWORD*) {
  auto r = findKind(request, Kind::Request);
  if (!r) return FALSE;
  if (!length) return failWith(ERROR_INVALID_PARAMETER);
  // The low 16 bits choose the item and the high bits change its form: 0x20000013 is item 19 with
  // the result as a number.
  if ((infoLevel & 0xFFFF) != HTTP_QUERY_STATUS_CODE) return failWith(ERROR_HTTP_HEADER_NOT_FOUND);
  DWORD status;
  {
    std::lock_guard<std::mutex> g(r->m);
    if (!r->received) return failWith(ERROR_HTTP_HEADER_NOT_FOUND);
    status = r->status;
  }
  if (infoLevel & HTTP_QUERY_FLAG_NUMBER) {
    if (!buffer || *length < sizeof(DWORD)) {
      *length = sizeof(DWORD);
      return failWith(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, &status, sizeof status);
    *length = sizeof status;
    return TRUE;
  }
  const std::string text = std::to_string(status);
  // The code 200 as text needs room for 4 characters and reports a length of 3.
  if (!buffer || *length < text.size() + 1) {
    *length = static_cast<DWORD>(text.size() + 1);
    return failWith(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  *length = static_cast<DWORD>(text.size());
  return TRUE;
}

BOOL InternetQueryDataAvailable(HINTERNET request, DWORD* bytes, DWORD, DWORD_PTR) {
  auto r = findKind(request, Kind::Request);
  if (!r) return FALSE;
  if (!bytes) return failWith(ERROR_INVALID_PARAMETER);
  {
    std::lock_guard<std::mutex> g(r->m);
    if (!r->received) return failWith(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  }
  // Called without the lock, as fill takes the same mutex, which is not recursive. It returns at
  // once when bytes are pending.
  const DWORD e = fill(*r);
  if (e) return failWith(e);
  std::lock_guard<std::mutex> g(r->m);
  *bytes = static_cast<DWORD>(r->pending.size());
  return TRUE;
}

namespace {
// Takes up to `room` pending bytes; 0, or the error. Waits when `wait` and nothing is pending.
DWORD take(Handle& r, void* buffer, DWORD room, DWORD* got, bool wait) {
  *got = 0;
  {
    std::lock_guard<std::mutex> g(r.m);
    if (!r.received) return ERROR_INTERNET_INCORRECT_HANDLE_TYPE;
  }
  if (wait) {
    const DWORD e = fill(r);
    if (e) return e;
  }
  std::lock_guard<std::mutex> g(r.m);
  // What does not fit stays for the next call: with 500 bytes pending and room for 200, 300 are
  // left and are given next without touching the network.
  const size_t n = std::min<size_t>(room, r.pending.size());
  std::memcpy(buffer, r.pending.data(), n);
  r.pending.erase(0, n);
  *got = static_cast<DWORD>(n);
  return 0;
}
}  // namespace

BOOL InternetReadFile(HINTERNET request, void* buffer, DWORD toRead, DWORD* read) {
  auto r = findKind(request, Kind::Request);
  if (!r) return FALSE;
  if (!read || (!buffer && toRead)) return failWith(ERROR_INVALID_PARAMETER);
  // Success with *read at 0 marks the end of the body; a shorter count than asked is normal and
  // does not.
  const DWORD e = take(*r, buffer, toRead, read, true);
  return e ? failWith(e) : TRUE;
}

BOOL InternetReadFileExA(HINTERNET request, INTERNET_BUFFERSA* buffers, DWORD flags, DWORD_PTR) {
  auto r = findKind(request, Kind::Request);
  if (!r) return FALSE;
  if (!buffers || (!buffers->lpvBuffer && buffers->dwBufferLength)) return failWith(ERROR_INVALID_PARAMETER);
  Handle* s = r->session();
  bool now;
  {
    std::lock_guard<std::mutex> g(r->m);
    if (!r->received) return failWith(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    // Answers directly when there is something to give, when the body has ended, or when the
    // caller wants a blocking read. Only an asynchronous read with nothing pending goes to a
    // thread.
    now = !r->pending.empty() || r->ended || !s->async || !(flags & IRF_ASYNC);
  }
  if (now) {
    DWORD got = 0;
    // The last argument makes take wait only for a blocking read; otherwise data or the end of the
    // body was seen above.
    const DWORD e = take(*r, buffers->lpvBuffer, buffers->dwBufferLength, &got, !s->async || !(flags & IRF_ASYNC));
    if (e) return failWith(e);
    buffers->dwBufferLength = got;
    return TRUE;
  }
  if (!beginOperation(*r)) return failWith(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  // buffers is kept as a pointer, not copied: the structure and its memory must stay valid until
  // the completion report.
  s->worker->spawn([r, buffers] {
    report(r, INTERNET_STATUS_RECEIVING_RESPONSE, 0, 0);
    DWORD got = 0;
    const DWORD e = r->closedChain() ? ERROR_INTERNET_OPERATION_CANCELLED
                                     : take(*r, buffers->lpvBuffer, buffers->dwBufferLength, &got, true);
    // Replaces the room by the count of bytes read, so the caller must set the room again before
    // the next read. It is written before the completion report, for the callback to use.
    if (!e) buffers->dwBufferLength = got;
    report(r, INTERNET_STATUS_RESPONSE_RECEIVED, 0, 0);
    const bool closing = endOperation(*r);
    report(r, INTERNET_STATUS_REQUEST_COMPLETE, e ? 0u : 1u, e);
    if (closing) reportClosing(r);
  });
  return failWith(ERROR_IO_PENDING);
}

BOOL InternetCloseHandle(HINTERNET h) {
  std::shared_ptr<Handle> x;
  std::vector<std::shared_ptr<Handle>> children;
  {
    // The handle and all below it leave the table in one step, so no later call can find a child
    // of a closed parent. The references taken here keep the objects alive for the reports.
    std::lock_guard<std::mutex> g(gTableLock);
    const auto it = table().find(reinterpret_cast<uintptr_t>(h));
    if (it == table().end()) return failWith(ERROR_INVALID_HANDLE);
    x = it->second;
    table().erase(it);
    // Children of a closed connection or session go with it.
    for (auto c = table().begin(); c != table().end();) {
      bool under = false;
      for (Handle* p = c->second->parent.get(); p; p = p->parent.get()) under = under || p == x.get();
      if (under) {
        children.push_back(c->second);
        c = table().erase(c);
      } else {
        ++c;
      }
    }
  }
  // Set before busy is examined. An operation ending at the same moment either sees the flag and
  // gives up its socket, or has already cleared busy, and then the socket is closed below.
  x->closed = true;
  for (auto& c : children) c->closed = true;
  // A request whose operation runs reports its closing after the operation's completion.
  auto close = [](const std::shared_ptr<Handle>& h) {
    if (h->kind == Kind::Request) {
      std::lock_guard<std::mutex> g(h->m);
      if (h->busy) {
        h->closingPending = true;
        return;
      }
      closeSocket(*h);
    }
    // Runs after the request's lock is released, because the callback may be called right here and
    // may use handles itself.
    reportClosing(h);
  };
  for (auto& c : children) close(c);
  close(x);
  // Last, so that the closing reports queued above still run before the worker ends. The running
  // operations stop soon, as their waits test the closed flag.
  if (x->kind == Kind::Session && x->worker) x->worker->finish();
  return TRUE;
}

INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET h, INTERNET_STATUS_CALLBACK callback) {
  auto x = find(h);
  if (!x) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INTERNET_INVALID_STATUS_CALLBACK;
  }
  // Returns the handle's own former callback, null if it had none, even when one was inherited
  // from a parent.
  return x->callback.exchange(callback);
}

BOOL InternetCreateUrlA(const URL_COMPONENTSA* p, DWORD flags, char* url, DWORD* length) {
  if (!p || !length || p->dwStructSize < sizeof(URL_COMPONENTSA)) return failWith(ERROR_INVALID_PARAMETER);
  if (p->nScheme != INTERNET_SCHEME_HTTP && p->nScheme != INTERNET_SCHEME_DEFAULT)
    return failWith(ERROR_INTERNET_INVALID_URL);
  const std::string host = part(p->lpszHostName, p->dwHostNameLength);
  if (host.empty() || !safeText(host)) return failWith(ERROR_INTERNET_INVALID_URL);
  std::string out = "http://";
  const std::string user = part(p->lpszUserName, p->dwUserNameLength);
  if ((flags & ICU_USERNAME) && !user.empty()) {
    // The user name and password are escaped whatever the flags say; ICU_ESCAPE governs only the
    // path and the extra part.
    escapeInto(out, user.c_str(), 0, true);
    const std::string pw = part(p->lpszPassword, p->dwPasswordLength);
    if (!pw.empty()) {
      out.push_back(':');
      escapeInto(out, pw.c_str(), 0, true);
    }
    out.push_back('@');
  }
  out += host;
  if (p->nPort && p->nPort != INTERNET_DEFAULT_HTTP_PORT) out += ":" + std::to_string(p->nPort);
  const bool esc = (flags & ICU_ESCAPE) != 0;
  const std::string path = part(p->lpszUrlPath, p->dwUrlPathLength);
  // Host and path need a slash between them: "img" becomes "/img", and an empty path becomes "/".
  if (path.empty() || path[0] != '/') out.push_back('/');
  escapeInto(out, path.c_str(), static_cast<DWORD>(path.size()), esc);
  const std::string extra = part(p->lpszExtraInfo, p->dwExtraInfoLength);
  escapeInto(out, extra.c_str(), static_cast<DWORD>(extra.size()), esc);
  // Without escaping, control characters would reach the URL unchanged, so they make the call
  // fail; blanks are let through.
  if (!esc)
    for (unsigned char c : out)
      if (c < 0x20 || c == 0x7F) return failWith(ERROR_INTERNET_INVALID_URL);
  if (!url || *length < out.size() + 1) {
    *length = static_cast<DWORD>(out.size() + 1);
    return failWith(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(url, out.c_str(), out.size() + 1);
  *length = static_cast<DWORD>(out.size());
  return TRUE;
}

DWORD InternetAttemptConnect(DWORD) { return ERROR_SUCCESS; }

}  // namespace win
