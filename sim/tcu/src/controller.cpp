// The simulated controller's thread: command dialogue, data connections and message port.
#include "simtcu/controller.h"

#include "vorn/simnet/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>

namespace vorn::simtcu {

namespace {

using namespace vorn::simnet;

std::string hex4(uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", v);
  return b;
}

// Kept in lower case because handleLine lowers the verb before it looks here. These verbs get a
// plain "200 Command ok" when neither a hook nor a knob answers them.
const char* const kCommandVerbs[] = {"calibrate", "time",  "servo",  "slew",   "hilightbeam", "admop", "savecfg",
                                     "shutter",   "pinhole", "rtrace", "laser", "level",       "moveto", "backsight",
                                     "fr",        "home",  "sd",     "target", "wakeup"};

bool isCommandVerb(const std::string& v) {
  return std::any_of(std::begin(kCommandVerbs), std::end(kCommandVerbs), [&](const char* k) { return v == k; });
}

}  // namespace

// One thread runs the whole dialogue: run accepts a client, serve reads its lines and handleLine
// answers them, doing transfers inline. Test code talks to it through knobs and state guarded by
// m, through msgFd guarded by msgMutex, and through atomic request flags followed by poke. The two
// mutexes are not held together here, and m is released before socket sends, pauses and hook
// calls.
struct Controller::Impl {
  Controller& self;
  Options opt;

  mutable std::mutex m;
  mutable std::condition_variable cv;

  // knobs (under m)
  std::map<std::string, Reply> replies;
  bool greeting = true;
  std::chrono::milliseconds greetingDelay{0};
  std::string greetingLine = "210 Controller ready";
  bool split = false;
  std::chrono::milliseconds splitGap{60};
  DataConnect dataConnect = DataConnect::AfterReply;
  bool finalBeforeClose = false;
  // Zero sends the content in one piece.
  size_t chunk = 0;
  std::chrono::milliseconds chunkGap{0};
  std::string abortReply;
  uint16_t status = 0;
  std::string loginReply;
  std::shared_ptr<Hooks> hooks;

  // state (under m)
  std::map<std::string, std::string> files;
  std::map<uint32_t, Param> params;
  std::vector<uint32_t> requested;  // ids of the last "\data\params.arg"
  int refusedLines = 0;
  std::vector<std::string> log;
  std::string raw;
  // Byte counts of the single reads of the last completed store. They show how the data arrived,
  // which need not match how the client wrote it.
  std::vector<size_t> storePieces;
  int sessions = 0;
  bool loggedIn = false;
  std::string error;

  // sockets
  int listenFd = -1;
  // A pipe that wakes the thread out of poll: poke writes to [1], the thread watches [0].
  int wake[2] = {-1, -1};
  int cmdFd = -1;  // owned by the thread
  std::mutex msgMutex;
  int msgFd = -1;  // under msgMutex
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<bool> releaseRequest{false};
  std::atomic<int> closeRequest{0};  // 1 orderly, 2 reset

  // per-session state (thread only)
  std::string inbuf;
  // Lines read while a retrieve was running, already logged by abortSeen; serve handles them
  // afterwards without recording them again.
  std::deque<std::string> deferred;
  bool haveDataPort = false;
  uint32_t dataAddr = 0;
  uint16_t dataPort = 0;
  bool userOk = false;
  // The answer a Hold knob kept back. It goes out on releaseHeld or "abor" and is dropped when the
  // next session starts.
  std::optional<std::string> heldLine;

  explicit Impl(Controller& c, Options o) : self(c), opt(std::move(o)) { status = opt.status; }

  void notify() { cv.notify_all(); }

  // The write result can be ignored: the pipe is non-blocking, and if it is full, unread bytes are
  // already there to wake the thread.
  void poke() {
    const char b = 1;
    if (wake[1] >= 0) (void)!::write(wake[1], &b, 1);
  }

  // Relies on the read end being non-blocking, as start sets it. With a blocking pipe the read
  // after the last byte would hang the thread.
  void drainWake() {
    char b[64];
    while (::read(wake[0], b, sizeof b) > 0) {
    }
  }

  // Sleeps for d unless stopping; false when stopping.
  bool pause(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (!stopping) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      pollfd p{wake[0], POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
      // Draining a poke here loses no request, since the request itself stays in its atomic flag
      // until serve looks at it. Without the drain the next poll would return at once and the loop
      // would spin until the time is up.
      if (p.revents & POLLIN) drainWake();
    }
    return false;
  }

  // Copies the settings under m and then lets go of it, so that accessors are not blocked during
  // the gap or the send. Called on the controller's thread, which owns cmdFd.
  bool sendLine(const std::string& line) {
    if (cmdFd < 0) return false;
    const std::string bytes = line + "\r\n";
    bool doSplit;
    std::chrono::milliseconds gap;
    {
      std::lock_guard<std::mutex> g(m);
      doSplit = split;
      gap = splitGap;
    }
    if (doSplit && bytes.size() > 3) {
      // Cuts inside the text, so the client gets the line end only with the second part: "200
      // Command ok" goes out as "200 Com", then "mand ok" with CR LF. The size test above ensures
      // that the first half is not empty.
      const size_t half = line.size() / 2;
      if (!sendAll(cmdFd, bytes.data(), half)) return false;
      pause(gap);
      return sendAll(cmdFd, bytes.data() + half, bytes.size() - half);
    }
    return sendAll(cmdFd, bytes.data(), bytes.size());
  }

  // Looks up a knob and counts its use. With uses = 2 the first call leaves 1 and the second
  // removes the entry, so the third gets a default Reply. Zero or a negative count is not
  // decremented, and the knob stays until it is replaced or cleared. The copy is taken first
  // because erase destroys the entry.
  Reply replyFor(const std::string& verb) {
    std::lock_guard<std::mutex> g(m);
    auto it = replies.find(upper(verb));
    if (it == replies.end()) return Reply{};
    Reply r = it->second;
    if (it->second.uses > 0 && --it->second.uses == 0) replies.erase(it);
    return r;
  }

  // Answers by a knob that is not Ok; true when it answered (or closed), false for Ok.
  // okLine is what an Ok answer would be (used by Hold when nothing else was given).
  bool applyKnob(const Reply& r, bool& endSession) {
    switch (r.kind) {
      case ReplyKind::Ok: return false;
      case ReplyKind::Words: {
        char b[64];
        // The words go out as four lower-case hex digits: code 200 with words 0x1A and 0 gives
        // "200 001a 0000".
        std::snprintf(b, sizeof b, "%d %04x %04x", r.code, r.word1, r.word2);
        sendLine(b);
        return true;
      }
      case ReplyKind::Refuse: sendLine("550 Refused"); return true;
      case ReplyKind::Custom: sendLine(r.line); return true;
      case ReplyKind::Silent: return true;
      // Nothing is sent now. A second Hold before the release replaces the line kept by the first.
      case ReplyKind::Hold: heldLine = r.held; return true;
      case ReplyKind::Close:
        ::shutdown(cmdFd, SHUT_RDWR);
        closeFd(cmdFd);
        endSession = true;
        return true;
      case ReplyKind::Reset:
        resetFd(cmdFd);
        endSession = true;
        return true;
    }
    return false;
  }

  std::string loginLine() {
    std::lock_guard<std::mutex> g(m);
    if (!loginReply.empty()) return loginReply;
    // Reads the status member directly because m is already held; Controller::status() would lock
    // the same non-recursive mutex again.
    return "230 User logged in " + opt.model + " " + opt.serial + " " + hex4(status);
  }

  // Takes complete lines from inbuf (line ends CR, LF; empty lines dropped).
  bool takeLine(std::string& line) {
    for (;;) {
      const size_t e = inbuf.find_first_of("\r\n");
      if (e == std::string::npos) return false;
      line = inbuf.substr(0, e);
      // Only the one end character is removed. After "USER x" with CR LF, the LF stays in inbuf
      // and forms an empty line, which the next call drops. This also works when CR and LF arrive
      // in separate reads.
      inbuf.erase(0, e + 1);
      if (!trim(line).empty()) return true;
    }
  }

  // Reads what is waiting on the command socket into inbuf; false on close or error.
  bool readCommand() {
    char buf[4096];
    const ssize_t n = ::recv(cmdFd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    inbuf.append(buf, static_cast<size_t>(n));
    std::lock_guard<std::mutex> g(m);
    // raw keeps the bytes as they came, line ends and blank lines included, while log gets only
    // the complete lines that takeLine returns.
    raw.append(buf, static_cast<size_t>(n));
    return true;
  }

  void record(const std::string& line) {
    std::lock_guard<std::mutex> g(m);
    log.push_back(line);
    notify();
  }

  // --- transfers ---

  // Between pieces of a retrieve: reads command lines; "abor" stops the transfer, others wait.
  // Lines that came in the same read as the transfer's command count too.
  bool abortSeen() {
    bool abort = false;
    const auto take = [&] {
      std::string line;
      while (takeLine(line)) {
        record(line);
        if (lower(trim(line)) == "abor") abort = true;
        else deferred.push_back(line);
      }
    };
    // Has to come before the poll: lines already moved into inbuf no longer make the socket
    // readable, so an "abor" among them would go unnoticed.
    take();
    pollfd p{cmdFd, POLLIN, 0};
    // The zero timeout only looks whether input is waiting, so the check does not hold up the
    // transfer.
    if (::poll(&p, 1, 0) != 1 || !(p.revents & (POLLIN | POLLHUP))) return abort;
    if (!readCommand()) return true;  // the workstation went away: stop too
    take();
    return abort;
  }

  // Asks the hook first and falls back to the built-in content when it returns nothing. The hook
  // runs without m because it is given the Controller, whose accessors lock m themselves. The
  // shared_ptr copy keeps the object alive if setHooks replaces it during the call.
  std::optional<std::string> contentFor(const std::string& path) {
    std::shared_ptr<Hooks> h;
    {
      std::lock_guard<std::mutex> g(m);
      h = hooks;
    }
    if (h) {
      if (auto c = h->retrieve(self, path)) return c;
    }
    std::lock_guard<std::mutex> g(m);
    // Built afresh from the ids of the last stored PARAMS.ARG, in their order and with repeats.
    // Unknown ids are left out without an error. A file stored under this path is not what a
    // retrieve returns.
    if (path == "\\DATA\\PARAMS.DAT") {
      std::string out;
      for (uint32_t id : requested) {
        auto it = params.find(id);
        if (it == params.end()) continue;
        Param p = it->second;
        if (p.type == 7) p.type = 4;  // an enumeration goes as its index
        // An enumeration is formatted as type 4 but labelled 5 at the end of its line; other types
        // carry their own number.
        const uint32_t lineType = it->second.type == 7 ? 5u : p.type;
        out += std::to_string(id) + "=" + formatValue(p) + "=" + std::to_string(lineType) + "\r\n";
      }
      return out;
    }
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }

  // Sends the preliminary reply, with the data connection opened before or after it as set;
  // -1 when there is none to use (a 425 went out, or the connection is never made: the
  // workstation waits and "abor" or QUIT end it).
  int openDataConnection(DataConnect when) {
    // With BeforeReply a failed connection gives 425 alone. Otherwise 150 has already gone out
    // when the connection is tried, so a failure sends 425 after it.
    int fd = -1;
    if (when == DataConnect::BeforeReply) {
      fd = connectTo(dataAddr, dataPort);
      if (fd < 0) {
        sendLine("425 Cannot open data connection");
        return -1;
      }
    }
    sendLine("150 Opening data connection");
    if (when == DataConnect::Never) return -1;
    if (fd < 0) {
      fd = connectTo(dataAddr, dataPort);
      if (fd < 0) sendLine("425 Cannot open data connection");
    }
    return fd;
  }

  void handleRetrieve(const std::string& arg, bool& endSession) {
    const std::string path = normalisePath(arg);
    // The checks run in a fixed order: knob, content, data port. A missing file is therefore
    // reported as 550 even when no PORT was given, and a knob use is spent whatever follows.
    if (applyKnob(replyFor("RETR"), endSession)) return;
    auto content = contentFor(path);
    if (!content) {
      sendLine("550 File not found");
      return;
    }
    if (!haveDataPort) {
      sendLine("425 No data port");
      return;
    }
    DataConnect when;
    bool finalFirst;
    size_t piece;
    std::chrono::milliseconds gap;
    {
      // Settings are copied once, so a knob changed during the transfer takes effect with the next
      // one.
      std::lock_guard<std::mutex> g(m);
      when = dataConnect;
      finalFirst = finalBeforeClose;
      piece = chunk;
      gap = chunkGap;
    }
    int fd = openDataConnection(when);
    if (fd < 0) return;
    const std::string& data = *content;
    size_t pos = 0;
    bool aborted = false;
    while (pos < data.size() && !stopping) {
      // With piece = 1000, 2500 bytes go out as 1000, 1000 and 500. The gap and the abort check
      // come only between pieces, here twice, so content sent in one piece is not checked for
      // "abor" in this loop.
      const size_t n = piece == 0 ? data.size() - pos : std::min(piece, data.size() - pos);
      if (!sendAll(fd, data.data() + pos, n)) break;
      pos += n;
      if (pos < data.size()) {
        if (gap.count() > 0) pause(gap);
        if (abortSeen()) {
          aborted = true;
          break;
        }
      }
    }
    std::shared_ptr<Hooks> h;
    {
      std::lock_guard<std::mutex> g(m);
      h = hooks;
    }
    // After the fixed content a hook can keep the stream going: true with data sends it, true with
    // nothing means not yet and waits 2 ms, false ends the retrieve. The string is cleared after
    // each round so that old bytes are not sent again. "abor" is looked for every time round.
    for (std::string more; h && !aborted && !stopping && h->retrieveMore(self, path, more); more.clear()) {
      if (!more.empty() && !sendAll(fd, more.data(), more.size())) break;
      if (abortSeen()) aborted = true;
      else if (more.empty()) pause(std::chrono::milliseconds(2));
    }
    const char* final = aborted ? "210 Transfer aborted" : "210 Transfer complete";
    // Decides which the client sees first, the final reply on the command connection or the end of
    // the data connection.
    if (finalFirst) {
      sendLine(final);
      closeFd(fd);
    } else {
      closeFd(fd);
      sendLine(final);
    }
    if (aborted) sendAbortReply();
  }

  void storeParams(const std::string& path, const std::string& data) {
    // Called with m held.
    if (path == "\\DATA\\PARAMS.ARG") {
      // Each store replaces the list, so ids from an earlier request do not show up in the next
      // PARAMS.DAT.
      requested.clear();
      size_t b = 0;
      while (b < data.size()) {
        size_t e = data.find_first_of("\r\n", b);
        if (e == std::string::npos) e = data.size();
        const std::string t = trim(data.substr(b, e - b));
        if (!t.empty()) requested.push_back(static_cast<uint32_t>(std::strtoul(t.c_str(), nullptr, 10)));
        b = e + 1;
      }
    } else if (path == "\\DATA\\PARAMS.DAT") {
      size_t b = 0;
      while (b < data.size()) {
        size_t e = data.find_first_of("\r\n", b);
        if (e == std::string::npos) e = data.size();
        const std::string t = trim(data.substr(b, e - b));
        b = e + 1;
        if (t.empty()) continue;
        // id=value=type
        const size_t e1 = t.find('='), e2 = t.rfind('=');
        if (e1 == std::string::npos || e2 == e1) {
          ++refusedLines;
          continue;
        }
        const std::string idText = trim(t.substr(0, e1)), value = trim(t.substr(e1 + 1, e2 - e1 - 1)),
                          typeText = trim(t.substr(e2 + 1));
        char* end1 = nullptr;
        char* end2 = nullptr;
        const unsigned long id = std::strtoul(idText.c_str(), &end1, 10);
        const unsigned long type = std::strtoul(typeText.c_str(), &end2, 10);
        // Both numbers must use up their whole text, so "12x" is refused, as is id 0.
        if (idText.empty() || typeText.empty() || *end1 || *end2 || id == 0) {
          ++refusedLines;
          continue;
        }
        Param p;
        auto it = params.find(static_cast<uint32_t>(id));
        // Starts from the stored parameter, so whatever parseValue leaves alone keeps its old
        // setting. A refused value changes only the local copy.
        if (it != params.end()) p = it->second;
        if (!parseValue(value, static_cast<uint32_t>(type), p)) {
          ++refusedLines;
          continue;
        }
        params[static_cast<uint32_t>(id)] = p;
      }
    }
  }

  void handleStore(const std::string& arg, bool& endSession) {
    const std::string path = normalisePath(arg);
    // A knob set for "STOR " plus the path goes before the general "STOR" one. The general knob is
    // looked up, and its use counted, only when the first lookup leaves the command unanswered.
    if (applyKnob(replyFor("STOR " + path), endSession) || applyKnob(replyFor("STOR"), endSession)) return;
    if (!haveDataPort) {
      sendLine("425 No data port");
      return;
    }
    DataConnect when;
    {
      std::lock_guard<std::mutex> g(m);
      when = dataConnect;
    }
    int fd = openDataConnection(when);
    if (fd < 0) return;
    std::string data;
    std::vector<size_t> pieces;
    bool complete = false;
    // One limit of ten seconds for the whole store, not restarted by arriving data. The 100 ms
    // poll lets the loop notice the deadline and a stop request.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stopping && std::chrono::steady_clock::now() < deadline) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      ::poll(p, 2, 100);
      if (p[1].revents & POLLIN) drainWake();
      if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Only an orderly close by the client marks the end of the data. A receive error, the
      // deadline or a stop leaves complete false, and nothing of the transfer is stored.
      if (n == 0) {
        complete = true;
        break;
      }
      if (n < 0) break;
      pieces.push_back(static_cast<size_t>(n));
      data.append(buf, static_cast<size_t>(n));
    }
    closeFd(fd);
    if (!complete) {
      sendLine("426 Transfer failed");
      return;
    }
    std::shared_ptr<Hooks> h;
    {
      std::lock_guard<std::mutex> g(m);
      // File, piece sizes and parameters change under one lock, so an accessor does not see the
      // new file with the old parameters. The hook follows without the lock and before the final
      // reply, so its work is done when the client reads 210.
      files[path] = data;
      storePieces = pieces;
      storeParams(path, data);
      h = hooks;
      notify();
    }
    if (h) h->stored(self, path, data);
    sendLine("210 Transfer complete");
  }

  void handleStatconn(const std::string& arg, bool& endSession) {
    if (applyKnob(replyFor("STATCONN"), endSession)) return;
    uint32_t a;
    uint16_t p;
    if (!parseHostPort(trim(arg), a, p)) {
      sendLine("501 Bad address");
      return;
    }
    // The controller connects out to the address the client names. A port that is already open is
    // replaced only after the new connection has succeeded.
    const int fd = connectTo(a, p);
    if (fd < 0) {
      sendLine("425 Cannot open message port");
      return;
    }
    {
      std::lock_guard<std::mutex> g(msgMutex);
      closeFd(msgFd);
      msgFd = fd;
    }
    notify();
    sendLine("200 Message port ok");
  }

  void sendAbortReply() {
    std::string extra;
    {
      std::lock_guard<std::mutex> g(m);
      extra = abortReply;
    }
    if (!extra.empty()) sendLine(extra);
  }

  // One command line; endSession when the command connection is gone.
  void handleLine(const std::string& raw, bool& endSession) {
    const std::string line = trim(raw);
    const size_t sp = line.find(' ');
    const std::string verb = lower(line.substr(0, sp));
    const std::string arg = sp == std::string::npos ? std::string() : trim(line.substr(sp + 1));

    if (verb == "user") {
      if (applyKnob(replyFor("USER"), endSession)) return;
      // Remembered for PASS, which needs an accepted user name first. Without askPassword the
      // login is complete here.
      userOk = lower(arg) == lower(opt.user);  // user names without regard to case
      if (!userOk) {
        sendLine("530 Login incorrect");
      } else if (opt.askPassword) {
        sendLine("210 Password required");
      } else {
        {
          std::lock_guard<std::mutex> g(m);
          loggedIn = true;
          notify();
        }
        sendLine(loginLine());
      }
      return;
    }
    if (verb == "pass") {
      if (applyKnob(replyFor("PASS"), endSession)) return;
      if (userOk && arg == opt.password) {
        {
          std::lock_guard<std::mutex> g(m);
          loggedIn = true;
          notify();
        }
        sendLine(loginLine());
      } else {
        sendLine("530 Login incorrect");
      }
      return;
    }
    if (verb == "quit") {
      if (applyKnob(replyFor("QUIT"), endSession)) return;
      sendLine("221 Goodbye");
      ::shutdown(cmdFd, SHUT_RDWR);
      closeFd(cmdFd);
      endSession = true;
      return;
    }
    bool logged;
    {
      std::lock_guard<std::mutex> g(m);
      logged = loggedIn;
    }
    if (!logged) {
      sendLine("530 Not logged in");
      return;
    }
    if (verb == "abor") {
      // The kept answer goes first, then the abort reply if one is set. With neither, "abor" gets
      // no answer at all.
      if (heldLine) {
        sendLine(*heldLine);
        heldLine.reset();
      }
      sendAbortReply();
      return;
    }
    if (verb == "port") {
      if (applyKnob(replyFor("PORT"), endSession)) return;
      if (!parseHostPort(arg, dataAddr, dataPort)) {
        sendLine("501 Bad address");
        return;
      }
      haveDataPort = true;
      sendLine("200 PORT command successful");
      return;
    }
    if (verb == "retr") return handleRetrieve(arg, endSession);
    if (verb == "stor") return handleStore(arg, endSession);
    if (verb == "statconn") return handleStatconn(arg, endSession);

    std::shared_ptr<Hooks> h;
    {
      std::lock_guard<std::mutex> g(m);
      h = hooks;
    }
    if (h) {
      // The hook gets the whole trimmed line. Its answer wins over a knob set for the same verb,
      // and that knob's use is not spent.
      if (auto r = h->command(self, line)) {
        sendLine(*r);
        return;
      }
    }
    bool known;
    {
      std::lock_guard<std::mutex> g(m);
      // A knob also makes an otherwise unknown verb valid, but only while it exists: once its uses
      // run out, the verb gets 500 again.
      known = isCommandVerb(verb) || replies.count(upper(verb)) != 0;
    }
    if (!known) {
      sendLine("500 Unknown command");
      return;
    }
    if (applyKnob(replyFor(verb), endSession)) return;
    sendLine("200 Command ok");
  }

  // The message port ends with the command session. The first lock is released before m is taken.
  void endSessionState() {
    {
      std::lock_guard<std::mutex> g(msgMutex);
      closeFd(msgFd);
    }
    std::lock_guard<std::mutex> g(m);
    loggedIn = false;
    notify();
  }

  void serve() {
    // Clears what the last client left behind, so a new one must log in and send PORT again.
    inbuf.clear();
    deferred.clear();
    haveDataPort = false;
    userOk = false;
    heldLine.reset();
    bool send;
    std::chrono::milliseconds delay;
    std::string greet;
    {
      std::lock_guard<std::mutex> g(m);
      send = greeting;
      delay = greetingDelay;
      greet = greetingLine;
    }
    if (send) {
      // Returns early only when stopping; stop then closes the command socket after the join.
      if (delay.count() > 0 && !pause(delay)) return;
      sendLine(greet);
    }
    bool end = false;
    while (!stopping && !end && cmdFd >= 0) {
      // Lines put aside during a retrieve are handled before new input is waited for, since no
      // further data on the socket may come to wake the poll.
      while (!deferred.empty() && !end && cmdFd >= 0) {
        const std::string l = deferred.front();
        deferred.pop_front();
        handleLine(l, end);
      }
      if (end || cmdFd < 0) break;
      int msgWatch;
      {
        std::lock_guard<std::mutex> g(msgMutex);
        // A copy, so the poll does not hold msgMutex and block senders for up to 200 ms. The third
        // poll entry is passed only when there is a port.
        msgWatch = msgFd;
      }
      pollfd p[3] = {{cmdFd, POLLIN, 0}, {wake[0], POLLIN, 0}, {msgWatch, POLLIN, 0}};
      ::poll(p, msgWatch >= 0 ? 3 : 2, 200);
      if (p[1].revents & POLLIN) drainWake();
      // exchange takes the request and clears it in one step, so it acts once.
      if (const int c = closeRequest.exchange(0)) {
        if (c == 2) resetFd(cmdFd);
        else {
          ::shutdown(cmdFd, SHUT_RDWR);
          closeFd(cmdFd);
        }
        break;
      }
      // The flag is cleared even when nothing is held, so an early releaseHeld is used up and does
      // not release a later answer.
      if (releaseRequest.exchange(false) && heldLine) {
        sendLine(*heldLine);
        heldLine.reset();
      }
      if (msgWatch >= 0 && (p[2].revents & (POLLIN | POLLHUP | POLLERR))) {
        char b[256];
        // Whatever the client sends on this port is read and dropped; the read serves to notice
        // that the connection has ended.
        if (::recv(msgWatch, b, sizeof b, MSG_DONTWAIT) <= 0) {
          std::lock_guard<std::mutex> g(msgMutex);
          // Another thread may have closed the port since the copy was taken, so it is closed here
          // only if it is still the same one.
          if (msgFd == msgWatch) closeFd(msgFd);
        }
      }
      if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (!readCommand()) break;
      std::string line;
      while (!end && cmdFd >= 0 && takeLine(line)) {
        record(line);
        handleLine(line, end);
      }
    }
    closeFd(cmdFd);
    endSessionState();
  }

  // Serves one client at a time. A further connection waits in the listen queue until serve
  // returns.
  void run() {
    while (!stopping) {
      pollfd p[2] = {{listenFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      ::poll(p, 2, -1);
      if (p[1].revents & POLLIN) drainWake();
      if (stopping) break;
      if (!(p[0].revents & POLLIN)) continue;
      const int fd = ::accept(listenFd, nullptr, nullptr);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      cmdFd = fd;
      // Requests made before this client connected must not close its session or release its
      // answers.
      closeRequest = 0;
      releaseRequest = false;
      {
        std::lock_guard<std::mutex> g(m);
        ++sessions;
        notify();
      }
      serve();
    }
  }
};

Controller::Controller(Options options) : impl_(std::make_unique<Impl>(*this, std::move(options))) {
  // Parameters the client library reads by itself at login and in its information calls.
  auto& p = impl_->params;
  // One byte per part, the lowest first: 2, 7, 0 and 'A' (0x41) give 0x41000702.
  p[219] = Param::ofInt(2 | (7 << 8) | (0 << 16) | ('A' << 24));  // version 2.7.0A
  p[68] = Param::ofInt(0);              // TARGET
  p[345] = Param::ofDouble(0.0);        // level calibration present
  p[369] = Param::ofDouble(0.0);        // kinematic model present
  p[162] = Param::ofInt(1);             // ADMSTATE
  p[225] = Param::ofInt(0);             // ADM auto-adjust
  p[65] = Param::ofDouble(20.0, 3);     // AMBIENT
  p[119] = Param::ofDouble(32768.0, 3); // level POS
  p[120] = Param::ofDouble(20.0, 3);    // level TEMP
  p[341] = Param::ofDouble(0.0);
  p[342] = Param::ofDouble(0.0);
  for (uint32_t id = 7; id <= 10; ++id) p[id] = Param::ofDouble(1.0);  // AU, BU, CU, DU
  p[1040] = Param::ofText(impl_->opt.model);
  p[1041] = Param::ofText(impl_->opt.serial);
}

Controller::~Controller() { stop(); }

// Does nothing but return true when the thread already runs. On failure the sockets and the pipe
// are closed again and error() tells the reason.
bool Controller::start() {
  Impl& s = *impl_;
  if (s.thread.joinable()) return true;
  if (::pipe(s.wake) != 0) {
    s.error = "pipe failed";
    return false;
  }
  // Both ends are made non-blocking: drainWake reads until nothing is left, and poke must not
  // block its caller.
  for (int fd : s.wake) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  s.listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(s.opt.port);
  if (::inet_pton(AF_INET, s.opt.address.c_str(), &sa.sin_addr) != 1 ||
      ::bind(s.listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s.listenFd, 4) != 0) {
    s.error = std::string("cannot listen on ") + s.opt.address + ":" + std::to_string(s.opt.port) + ": " +
              std::strerror(errno);
    closeFd(s.listenFd);
    closeFd(s.wake[0]);
    closeFd(s.wake[1]);
    return false;
  }
  socklen_t len = sizeof sa;
  ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&sa), &len);
  // Read back from the socket because port 0 lets the system choose a free one.
  port_ = ntohs(sa.sin_port);
  s.stopping = false;
  s.thread = std::thread([&s] { s.run(); });
  return true;
}

// The flag is set before the poke, so the woken thread sees it. Descriptors are closed only after
// the join because the thread uses them until then. A second call finds no joinable thread and
// returns, which also covers the destructor after an explicit stop.
void Controller::stop() {
  Impl& s = *impl_;
  if (!s.thread.joinable()) return;
  s.stopping = true;
  s.poke();
  s.thread.join();
  closeFd(s.listenFd);
  closeFd(s.cmdFd);
  {
    std::lock_guard<std::mutex> g(s.msgMutex);
    closeFd(s.msgFd);
  }
  closeFd(s.wake[0]);
  closeFd(s.wake[1]);
}

std::string Controller::error() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->error;
}

void Controller::setHooks(std::shared_ptr<Hooks> hooks) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->hooks = std::move(hooks);
}

// Replaces an earlier knob together with its remaining uses. The key may hold a path after "STOR
// "; it is put in upper case, as normalisePath does with the path it is compared to.
void Controller::setReply(const std::string& verb, Reply reply) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->replies[upper(verb)] = std::move(reply);
}

// Only looks: unlike replyFor, it does not count as a use.
Reply Controller::reply(const std::string& verb) const {
  std::lock_guard<std::mutex> g(impl_->m);
  auto it = impl_->replies.find(upper(verb));
  return it == impl_->replies.end() ? Reply{} : it->second;
}

void Controller::clearReplies() {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->replies.clear();
}

void Controller::setGreeting(bool send, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->greeting = send;
  impl_->greetingDelay = delay;
}

void Controller::setGreetingLine(std::string line) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->greetingLine = std::move(line);
}

void Controller::setSplitReplies(bool on, std::chrono::milliseconds gap) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->split = on;
  impl_->splitGap = gap;
}

void Controller::setDataConnect(DataConnect when) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->dataConnect = when;
}

void Controller::setFinalBeforeClose(bool on) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->finalBeforeClose = on;
}

void Controller::setRetrieveChunk(size_t bytes, std::chrono::milliseconds gap) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->chunk = bytes;
  impl_->chunkGap = gap;
}

void Controller::setReplyToAbort(std::string line) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->abortReply = std::move(line);
}

// Sends nothing by itself. The new word appears in later login lines and in messages built by
// sendMessage.
void Controller::setStatus(uint16_t status) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->status = status;
}

uint16_t Controller::status() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->status;
}

void Controller::setLoginReply(std::string line) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->loginReply = std::move(line);
}

// Strips spaces at both ends, and CR and LF at the tail, then puts the rest in upper case, so file
// names match without regard to case. Separators are kept as given.
std::string Controller::normalisePath(const std::string& path) {
  std::string p = path;
  while (!p.empty() && (p.back() == '\r' || p.back() == '\n' || p.back() == ' ')) p.pop_back();
  size_t b = 0;
  while (b < p.size() && p[b] == ' ') ++b;
  return upper(p.substr(b));
}

void Controller::putFile(const std::string& path, std::string data) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->files[normalisePath(path)] = std::move(data);
}

std::optional<std::string> Controller::file(const std::string& path) const {
  std::lock_guard<std::mutex> g(impl_->m);
  auto it = impl_->files.find(normalisePath(path));
  if (it == impl_->files.end()) return std::nullopt;
  return it->second;
}

void Controller::setParam(uint32_t id, Param p) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->params[id] = std::move(p);
}

std::optional<Param> Controller::param(uint32_t id) const {
  std::lock_guard<std::mutex> g(impl_->m);
  auto it = impl_->params.find(id);
  if (it == impl_->params.end()) return std::nullopt;
  return it->second;
}

std::map<uint32_t, Param> Controller::params() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->params;
}

int Controller::paramLinesRefused() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->refusedLines;
}

bool Controller::messageConnected() const {
  std::lock_guard<std::mutex> g(impl_->msgMutex);
  return impl_->msgFd >= 0;
}

// With status 0x12 and text "status" the line is "M:0012 status". status() locks and releases m
// before sendMessageRaw takes msgMutex.
bool Controller::sendMessage(const std::string& text) {
  return sendMessageRaw("M:" + hex4(status()) + " " + text + "\r\n");
}

// Adds no line end, so a test can send broken or partial lines. False means no port is open or the
// send failed.
bool Controller::sendMessageRaw(const std::string& bytes) {
  std::lock_guard<std::mutex> g(impl_->msgMutex);
  if (impl_->msgFd < 0) return false;
  return sendAll(impl_->msgFd, bytes.data(), bytes.size());
}

void Controller::closeMessagePort() {
  std::lock_guard<std::mutex> g(impl_->msgMutex);
  if (impl_->msgFd >= 0) ::shutdown(impl_->msgFd, SHUT_RDWR);
  closeFd(impl_->msgFd);
}

// Only leaves a request; the thread sends the line later, so a return from here does not mean the
// client has it.
void Controller::releaseHeld() {
  impl_->releaseRequest = true;
  impl_->poke();
}

// Also carried out later by the thread, which owns the command socket. A call with no session
// running has no effect, as run clears the request when the next client connects.
void Controller::closeCommand(bool reset) {
  impl_->closeRequest = reset ? 2 : 1;
  impl_->poke();
}

std::vector<std::string> Controller::log() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->log;
}

std::string Controller::lastCommand() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->log.empty() ? std::string() : impl_->log.back();
}

// Clears the raw bytes along with the lines, but leaves the session count and stored files.
void Controller::clearLog() {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->log.clear();
  impl_->raw.clear();
}

std::string Controller::rawInput() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->raw;
}

std::vector<size_t> Controller::lastStorePieces() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->storePieces;
}

int Controller::sessions() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->sessions;
}

bool Controller::loggedIn() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->loggedIn;
}

bool Controller::waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  // pred calls the public accessors, which take the lock themselves: poll it.
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    // pred runs without the lock, so a change and its notify can fall between the test and this
    // wait. The 5 ms limit bounds the delay from such a missed wake-up, and also covers changes
    // that do not notify, such as setParam.
    std::unique_lock<std::mutex> l(impl_->m);
    impl_->cv.wait_for(l, std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vorn::simtcu
