// The simulated older controller's thread: command dialogue, data connections and files.
#include "simotcu/controller.h"

#include "vorn/simnet/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace vorn::simotcu {

namespace {

using namespace vorn::simnet;

// Lines of a text (CR, LF or both end a line; empty lines dropped).
std::vector<std::string> lines(const std::string& text) {
  // Scans for the next CR or LF and skips one character past it. A CR LF pair therefore gives an
  // empty piece between the two, which the `e > b` test drops: "a\r\nb" yields "a" at 0..1,
  // nothing at 2, then "b" at 3..4.
  std::vector<std::string> out;
  size_t b = 0;
  while (b < text.size()) {
    size_t e = text.find_first_of("\r\n", b);
    if (e == std::string::npos) e = text.size();
    if (e > b) out.push_back(text.substr(b, e - b));
    b = e + 1;
  }
  return out;
}

// Lowest byte first whatever the host's byte order: 3 becomes 03 00 00 00.
void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Copies the eight bytes as they lie in memory, so unlike putU32 the byte order is the host's.
void putDouble(std::string& out, double d) {
  char b[8];
  std::memcpy(b, &d, 8);
  out.append(b, 8);
}

constexpr const char* kImagePath = "\\ADMIN\\IMAGE.DAT";

}  // namespace

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. The Impl constructor copies it into the value map; the firmware revision is added
// there separately.
const std::vector<std::pair<std::string, int32_t>>& defaultStateValues() {
  static const std::vector<std::pair<std::string, int32_t>> values = {
      {"TARGET_STATE.INT_OUTPUT", 1}, {"LASER.INT_OUTPUT", 1},        {"SHUTTER_STATE.INT_OUTPUT", 0},
      {"MOTOR_STATE.INT_OUTPUT", 1},  {"CONTROL_MODE.INT_OUTPUT", 2}, {"TARGET.INT_OUTPUT", 3},
      {"ADM_STATE.INT_OUTPUT", 4}};
  return values;
}

// State shared between the simulator thread, which runs run(), and the callers of Controller.
// Whatever both sides touch is guarded by m, except `stopping`, which is atomic. The session
// fields further down have no lock, so reading or writing them from a Controller method would be a
// data race.
struct Controller::Impl {
  Options opt;

  mutable std::mutex m;
  mutable std::condition_variable cv;

  // knobs (under m)
  std::map<std::string, Reply> replies;
  std::map<std::string, TransferFault> faults;  // by upper-case path
  bool foreignFirst = false;
  int blocks = 3;
  // Set by release() and consumed by waitRelease(), so one request frees one held command.
  bool releaseRequest = false;

  // state (under m)
  std::map<std::string, Value> values;
  // Separate from `values`: setValue() on a state value leaves the parameter of the same name here
  // unchanged, and the reverse.
  std::map<int, Param> params;
  std::vector<std::string> log;
  // Holds completed transfers; one that broke off or timed out is not added.
  std::vector<std::pair<std::string, std::string>> storedFiles;
  int foreignRefused = 0;
  int sessions = 0;
  bool loggedIn = false;
  bool shutterOpen = false;
  int savecfgCount = 0;
  bool holding = false;
  std::string error;

  // sockets
  int listenFd = -1;
  // A pipe that lets other threads interrupt poll(): poke() writes to [1], and the thread polls
  // [0] next to its sockets.
  int wake[2] = {-1, -1};
  int cmdFd = -1;  // owned by the thread
  std::thread thread;
  std::atomic<bool> stopping{false};

  // per-session state (thread only)
  enum class Kind { None, User, Supervisor } kind = Kind::None;
  // Set by "USER factory"; PASS is refused without it, even with the right password.
  bool userOk = false;
  // Bytes received but not yet split into lines; may hold several commands or part of one.
  std::string inbuf;
  // Stays set after a transfer, so one accepted PORT serves the further transfers of the session.
  bool haveDataPort = false;
  uint32_t dataAddr = 0;
  uint16_t dataPort = 0;
  std::vector<std::string> names;    // of the last "\data\single.arg"
  std::vector<int> requested;        // of the last "\data\params.arg"
  int measurePoints = -1;            // of the last "\data\measure.arg" (-1: none)
  // Makes the measurement file carry a second double per point.
  bool stddev = false;

  explicit Impl(Options o) : opt(std::move(o)) {
    // Copied out of the options because setMeasureBlocks() may change it later, under m.
    blocks = opt.measureBlocks;
    for (const auto& [name, v] : defaultStateValues()) values[name] = intValue(v);
    values["FIRMWARE_REV.INT_OUTPUT"] = kFirmwareRevision;
    for (int n = 1; n <= 8; ++n) {
      values["AIR_TEMP_" + std::to_string(n) + ".COMP_TYPE"] = intValue(0);
      values["MAT_TEMP_" + std::to_string(n) + ".COMP_TYPE"] = intValue(0);
    }
    // Packs the three numbers lowest byte first: 2 + 5 * 256 + 1 * 65536 = 66818. On a
    // little-endian host this equals the first word of kFirmwareRevision, so the parameter and the
    // named value agree.
    const int32_t rev = kFirmwareRevision[0] | (kFirmwareRevision[1] << 8) | (kFirmwareRevision[2] << 16);
    params = {{224, {"TARGET_STATE", 1}}, {39, {"LASER", 1}},        {11, {"SHUTTER_STATE", 0}},
              {85, {"MOTOR_STATE", 1}},   {86, {"CONTROL_MODE", 2}}, {68, {"TARGET", 3}},
              {162, {"ADM_STATE", 4}},    {219, {"FIRMWARE_REV", rev}}};
  }

  // The value-initialised array leaves bytes 4 to 7 zero; the first four hold the integer in host
  // byte order.
  static Value intValue(int32_t v) {
    Value out{};
    std::memcpy(out.data(), &v, 4);
    return out;
  }

  void notify() { cv.notify_all(); }

  // The pipe is non-blocking, so a full one makes the write fail instead of stalling the caller.
  // The lost byte does not matter, since a full pipe already wakes the poll. Before start() the
  // descriptor is -1 and nothing is written.
  void poke() {
    const char b = 1;
    if (wake[1] >= 0) (void)!::write(wake[1], &b, 1);
  }

  // Reads until the pipe is empty, otherwise the next poll() would return at once. It relies on
  // O_NONBLOCK from start(): on a blocking pipe the last read would hang.
  void drainWake() {
    char b[64];
    while (::read(wake[0], b, sizeof b) > 0) {
    }
  }

  bool sendLine(const std::string& line) {
    if (cmdFd < 0) return false;
    const std::string bytes = line + "\r\n";
    return sendAll(cmdFd, bytes.data(), bytes.size());
  }

  void record(const std::string& line) {
    std::lock_guard<std::mutex> g(m);
    log.push_back(line);
    notify();
  }

  // Returns a copy, so the knob may be changed while the thread is still acting on the old one. A
  // verb without an entry gets the default Reply, which is Normal.
  Reply replyFor(const std::string& verb) {
    std::lock_guard<std::mutex> g(m);
    auto it = replies.find(upper(verb));
    return it == replies.end() ? Reply{} : it->second;
  }

  // Waits until release() or stop; false when stopping.
  bool waitRelease() {
    {
      // Announced before the wait begins, so a test can wait for holding() and then call
      // release().
      std::lock_guard<std::mutex> g(m);
      holding = true;
      notify();
    }
    bool released = false;
    while (!stopping && !released) {
      // release() and stop() both poke the pipe; the 50 ms timeout rechecks the flags in any case.
      pollfd p{wake[0], POLLIN, 0};
      ::poll(&p, 1, 50);
      if (p.revents & POLLIN) drainWake();
      std::lock_guard<std::mutex> g(m);
      // Tested and cleared under one lock, so a request cannot slip in between and be lost.
      released = releaseRequest;
      releaseRequest = false;
    }
    std::lock_guard<std::mutex> g(m);
    holding = false;
    notify();
    return released;
  }

  // Applies the knob of a verb. True when the knob answered (the command then has no further
  // effect); endSession when the command connection is gone.
  bool applyKnob(const std::string& verb, bool& endSession) {
    const Reply r = replyFor(verb);
    switch (r.kind) {
      case ReplyKind::Normal: return false;
      case ReplyKind::Hold:
        // After a release the case returns false, so the caller goes on with the built-in
        // behaviour. Only stopping ends the session here.
        if (!waitRelease()) {
          endSession = true;
          return true;
        }
        return false;
      case ReplyKind::Custom: sendLine(r.line); return true;
      case ReplyKind::Raw: sendAll(cmdFd, r.line.data(), r.line.size()); return true;
      case ReplyKind::Silent: return true;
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

  // --- transfers ---

  std::optional<TransferFault> faultFor(const std::string& path) {
    std::lock_guard<std::mutex> g(m);
    auto it = faults.find(upper(path));
    if (it == faults.end()) return std::nullopt;
    return it->second;
  }

  // Opens the data connection to the announced address, with a foreign one first when asked.
  int openData() {
    // Returns the descriptor of the real data connection, negative on failure. The foreign attempt
    // has no influence on that result.
    bool foreign;
    {
      // The flag is copied so that m is not held during the connects and the wait of up to two
      // seconds, which would block the accessors.
      std::lock_guard<std::mutex> g(m);
      foreign = foreignFirst;
    }
    if (foreign) {
      int f = connectTo(dataAddr, dataPort, htonl(0x7f000002));
      if (f >= 0) {
        pollfd p{f, POLLIN, 0};
        char b[16];
        // Readable with recv() returning 0 or an error means the other side closed or reset the
        // connection. A timeout or received data is not counted as a refusal.
        if (::poll(&p, 1, 2000) == 1 && ::recv(f, b, sizeof b, 0) <= 0) {
          std::lock_guard<std::mutex> g(m);
          ++foreignRefused;
          notify();
        }
        closeFd(f);
      }
    }
    return connectTo(dataAddr, dataPort);
  }

  // With Where::Data the command connection survives and the caller still sends a reply. With
  // Where::Command both connections go and endSession tells the callers to send nothing more.
  void breakTransfer(const TransferFault& f, int& dataFd, bool& endSession) {
    if (f.where == TransferFault::Where::Data) {
      if (f.how == TransferFault::How::Reset) resetFd(dataFd);
      else closeFd(dataFd);
      return;
    }
    closeFd(dataFd);
    if (f.how == TransferFault::How::Reset) resetFd(cmdFd);
    else {
      ::shutdown(cmdFd, SHUT_RDWR);
      closeFd(cmdFd);
    }
    endSession = true;
  }

  std::string finalLine() const {
    if (kind == Kind::User) return "226 Transfer complete";
    return opt.supervisorFinal210 ? "210 Transfer complete" : "200 Transfer complete";
  }

  // The final reply (its knob applies); false when the session ended.
  bool sendFinal(const std::string& line, bool& endSession) {
    // When the knob answered, the built-in line is skipped; the session goes on unless the knob
    // ended it.
    if (applyKnob("END", endSession)) return !endSession;
    sendLine(line);
    return true;
  }

  // Builds the whole file in memory. On nullopt, `refusal` holds the reply line to send, so a
  // refused RETR gets no 150 and no data connection.
  std::optional<std::string> contentFor(const std::string& path, std::string& refusal) {
    const std::string p = upper(path);
    std::lock_guard<std::mutex> g(m);
    if (p == "\\DATA\\SINGLBIN.DAT") {
      std::string out;
      // The values follow in the order of the last stored name list, eight bytes per name with no
      // separator. One unknown name refuses the whole file; an empty list gives an empty file.
      for (const auto& n : names) {
        auto it = values.find(n);
        if (it == values.end()) {
          refusal = "550 Unknown value";
          return std::nullopt;
        }
        out.append(reinterpret_cast<const char*>(it->second.data()), 8);
      }
      return out;
    }
    if (p == "\\DATA\\PARAMS.DAT") {
      std::string out;
      for (int n : requested) {
        auto it = params.find(n);
        // A number missing from the table is not an error: 500 would be served as "P500 = 0".
        const Param prm = it == params.end() ? Param{"P" + std::to_string(n), 0} : it->second;
        out += prm.name + " = " + std::to_string(prm.value) + "\r\n";
      }
      return out;
    }
    if (p == "\\DATA\\MEASURE.DAT") {
      // Still -1 until a measure.arg is stored in this session. A stored file without points gives
      // 0, which is accepted and yields blocks with headers only.
      if (measurePoints < 0) {
        refusal = "454 Measurement not ready";
        return std::nullopt;
      }
      std::string out;
      // A block is its number from 1, the point count, then one or two doubles per point. Two
      // points with stddev take 8 + 2 * 16 = 40 bytes, so three blocks take 120. The second point
      // of the second block (b = 1, i = 1) reads 1001.0 with deviation 0.002, so a test can tell
      // from a value where it belongs.
      for (int b = 0; b < blocks; ++b) {
        putU32(out, static_cast<uint32_t>(b + 1));
        putU32(out, static_cast<uint32_t>(measurePoints));
        for (int i = 0; i < measurePoints; ++i) {
          putDouble(out, 1000.0 * b + i);
          if (stddev) putDouble(out, 0.001 * (i + 1));
        }
      }
      return out;
    }
    refusal = "550 No such file";
    return std::nullopt;
  }

  void handleRetrieve(const std::string& path, bool& endSession) {
    if (applyKnob("RETR", endSession)) return;
    if (!haveDataPort) {
      sendLine("425 No data port");
      return;
    }
    std::string refusal;
    const auto content = contentFor(path, refusal);
    if (!content) {
      sendLine(refusal);
      return;
    }
    sendLine("150 Opening data connection");
    int fd = openData();
    if (fd < 0) {
      sendLine("425 Cannot open data connection");
      return;
    }
    const auto fault = faultFor(path);
    // Capped at the file size, so a fault point beyond the end sends the whole file before
    // breaking.
    const size_t upTo = fault ? std::min(fault->afterBytes, content->size()) : content->size();
    bool ok = sendAll(fd, content->data(), upTo);
    if (fault) {
      breakTransfer(*fault, fd, endSession);
      if (endSession) return;
      // A closed data connection looks to the peer like the normal end of the file, so the success
      // line still follows and the file is merely short. A reset is reported as 426.
      ok = fault->how == TransferFault::How::Close;
    }
    closeFd(fd);
    if (!ok) {
      sendLine("426 Transfer failed");
      return;
    }
    sendFinal(finalLine(), endSession);
  }

  // Applies what a stored file means to later transfers; paths not matched here are merely kept in
  // storedFiles. The caller's lock is needed because `values` is shared.
  void storeEffects(const std::string& path, const std::string& data) {
    // Called with m held.
    const std::string p = upper(path);
    if (p == "\\DATA\\SINGLE.ARG") {
      names = lines(data);
    } else if (p == "\\DATA\\SINGLBIN.DAT") {
      // Pairs the n-th name of the last single.arg with the n-th eight bytes. Surplus names or a
      // trailing partial value are ignored: 20 bytes for three names set the first two.
      for (size_t i = 0; i < names.size() && (i + 1) * 8 <= data.size(); ++i) {
        Value v;
        std::memcpy(v.data(), data.data() + i * 8, 8);
        values[names[i]] = v;
      }
    } else if (p == "\\DATA\\PARAMS.ARG") {
      requested.clear();
      for (const auto& l : lines(data)) requested.push_back(std::atoi(l.c_str()));
    } else if (p == "\\DATA\\MEASURE.ARG") {
      measurePoints = 0;
      stddev = false;
      for (const auto& l : lines(data)) {
        // rfind with position 0 is a starts-with test. The comparison is case-sensitive, unlike
        // that of the path.
        if (l.rfind("point=", 0) == 0) ++measurePoints;
        if (l == "filter=stddev") stddev = true;
      }
    }
  }

  void handleStore(const std::string& path, bool& endSession) {
    if (applyKnob("STOR", endSession)) return;
    if (!haveDataPort) {
      sendLine("425 No data port");
      return;
    }
    sendLine("150 Opening data connection");
    int fd = openData();
    if (fd < 0) {
      sendLine("425 Cannot open data connection");
      return;
    }
    const auto fault = faultFor(path);
    std::string data;
    bool complete = false;
    // Limits how long a peer that keeps the data connection open can occupy the thread; on expiry
    // the transfer is answered with 426.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stopping && std::chrono::steady_clock::now() < deadline) {
      if (fault && data.size() >= fault->afterBytes) break;
      pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      ::poll(p, 2, 100);
      if (p[1].revents & POLLIN) drainWake();
      // Hang-up and error count as readable too, so that recv() reports the end or the failure.
      if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[16384];
      size_t want = sizeof buf;
      // Reads no further than the fault point. The check at the top of the loop keeps this above
      // zero; a zero-length recv() would return 0 and pass for the end of the file.
      if (fault) want = std::min(want, fault->afterBytes - data.size());
      const ssize_t n = ::recv(fd, buf, want, 0);
      if (n == 0) {
        // The peer closing its side is what marks the end of a stored file, as no length is
        // announced.
        complete = true;
        break;
      }
      if (n < 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    if (fault) {
      breakTransfer(*fault, fd, endSession);
      if (endSession) return;
      // A faulted store counts as failed even if all its bytes arrived, so nothing is recorded and
      // no effect applies.
      complete = false;
    }
    closeFd(fd);
    if (!complete) {
      sendLine("426 Transfer failed");
      return;
    }
    {
      // Recorded and applied before the final reply, so a client that has seen the reply finds the
      // effects in place. An "END" knob changes the reply but does not undo them.
      std::lock_guard<std::mutex> g(m);
      storedFiles.emplace_back(path, data);
      storeEffects(path, data);
      notify();
    }
    sendFinal(finalLine(), endSession);
  }

  // One command line; endSession when the command connection is gone.
  void handleLine(const std::string& rawLine, bool& endSession) {
    const std::string line = trim(rawLine);
    const size_t sp = line.find_first_of(" \t");
    // Without a separator `sp` is npos and substr takes the whole line as the verb.
    const std::string verb = upper(line.substr(0, sp));
    const std::string arg = sp == std::string::npos ? std::string() : trim(line.substr(sp + 1));
    // Logged before any knob is looked up, so commands left unanswered appear as well. The mask
    // keeps the length: "PASS abcd" is logged as "PASS ****".
    record(verb == "PASS" ? line.substr(0, sp) + " " + std::string(arg.size(), '*') : line);

    if (verb == "USER") {
      if (applyKnob("USER", endSession)) return;
      // The supervisor needs no password. The user name is compared exactly, while the verb is not
      // case-sensitive.
      if (arg == "supervis") {
        kind = Kind::Supervisor;
        {
          std::lock_guard<std::mutex> g(m);
          loggedIn = true;
          notify();
        }
        sendLine("230 Supervisor logged in");
        return;
      }
      userOk = arg == "factory";
      if (!userOk) {
        sendLine("530 Login incorrect");
      } else if (opt.askPassword) {
        sendLine("331 Password required");
      } else {
        kind = Kind::User;
        std::lock_guard<std::mutex> g(m);
        loggedIn = true;
        notify();
        sendLine("230 User logged in");
      }
      return;
    }
    if (verb == "PASS") {
      if (applyKnob("PASS", endSession)) return;
      if (userOk && arg == opt.factoryPassword) {
        kind = Kind::User;
        {
          std::lock_guard<std::mutex> g(m);
          loggedIn = true;
          notify();
        }
        sendLine("230 User logged in");
      } else {
        sendLine("530 Login incorrect");
      }
      return;
    }
    // Handled ahead of the login check, so a client that is not logged in can still leave
    // properly.
    if (verb == "QUIT") {
      if (applyKnob("QUIT", endSession)) return;
      sendLine("221 Goodbye");
      ::shutdown(cmdFd, SHUT_RDWR);
      closeFd(cmdFd);
      endSession = true;
      return;
    }
    // The commands below need a login; their knobs are not consulted without one either.
    if (kind == Kind::None) {
      sendLine("530 Not logged in");
      return;
    }
    if (verb == "PORT") {
      if (applyKnob("PORT", endSession)) return;
      if (!parseHostPort(arg, dataAddr, dataPort) || (ntohl(dataAddr) >> 24) != 127) {
        sendLine("501 Bad address");
        return;
      }
      haveDataPort = true;
      sendLine("200 Port ok");
      return;
    }
    if (verb == "RETR") return handleRetrieve(arg, endSession);
    if (verb == "STOR") return handleStore(arg, endSession);
    // The two logins expect different success codes for the same command.
    const std::string done = kind == Kind::User ? "200 Ok" : "210 Ok";
    if (verb == "MOVETO") {
      if (applyKnob("MOVETO", endSession)) return;
      // The argument is not checked and no state changes; the command shows in the log alone.
      sendLine(done);
      return;
    }
    if (verb == "SHUTTER") {
      if (applyKnob("SHUTTER", endSession)) return;
      if (arg != "open" && arg != "close") {
        sendLine("501 Syntax error");
        return;
      }
      {
        std::lock_guard<std::mutex> g(m);
        // Changes the flag behind Controller::shutterOpen(); the SHUTTER_STATE value and parameter
        // keep what they were given.
        shutterOpen = arg == "open";
      }
      sendLine(done);
      return;
    }
    if (verb == "SAVECFG") {
      if (applyKnob("SAVECFG", endSession)) return;
      {
        std::lock_guard<std::mutex> g(m);
        ++savecfgCount;
      }
      sendLine("200 Configuration saved");
      return;
    }
    sendLine("500 Unknown command");
  }

  void serve() {
    // A new connection starts logged out and without a data port or stored requests. Knobs,
    // values, parameters and the log carry over from earlier sessions.
    inbuf.clear();
    kind = Kind::None;
    userOk = false;
    haveDataPort = false;
    names.clear();
    requested.clear();
    measurePoints = -1;
    bool end = false;
    if (!applyKnob("GREETING", end)) sendLine("210 Controller ready");
    while (!stopping && !end && cmdFd >= 0) {
      // The line ends at the CR; the LF left behind forms an empty line, which is skipped below.
      // Buffered lines are worked off before more is read, so commands sent together are answered
      // in order.
      const size_t e = inbuf.find_first_of("\r\n");
      if (e != std::string::npos) {
        const std::string line = inbuf.substr(0, e);
        inbuf.erase(0, e + 1);
        if (!trim(line).empty()) handleLine(line, end);
        continue;
      }
      pollfd p[2] = {{cmdFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      ::poll(p, 2, 200);
      if (p[1].revents & POLLIN) drainWake();
      if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::recv(cmdFd, buf, sizeof buf, 0);
      // 0 is an orderly close by the client, a negative result an error; both end the session.
      if (n <= 0) break;
      inbuf.append(buf, static_cast<size_t>(n));
    }
    closeFd(cmdFd);
    std::lock_guard<std::mutex> g(m);
    // Reached however the session ended, so loggedIn() turns false after QUIT, a knob or a lost
    // connection.
    loggedIn = false;
    notify();
  }

  // serve() runs inside the accept loop, so a second client waits in the listen queue until the
  // first session ends. The 200 ms timeout rechecks `stopping` even without a poke.
  void run() {
    while (!stopping) {
      pollfd p[2] = {{listenFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      ::poll(p, 2, 200);
      if (p[1].revents & POLLIN) drainWake();
      if (!(p[0].revents & POLLIN)) continue;
      const int fd = ::accept(listenFd, nullptr, nullptr);
      if (fd < 0) continue;
      // Sends short replies at once instead of letting the stack gather them.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      cmdFd = fd;
      {
        std::lock_guard<std::mutex> g(m);
        ++sessions;
        notify();
      }
      serve();
    }
  }
};

// No socket or thread exists until start().
Controller::Controller(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Needed before impl_ goes: destroying a joinable std::thread terminates the program, and the
// thread still uses the Impl.
Controller::~Controller() { stop(); }

bool Controller::start() {
  Impl& d = *impl_;
  // A second call while the thread runs changes nothing and reports success.
  if (d.thread.joinable()) return true;
  // Non-blocking is required by both poke() and drainWake().
  if (::pipe2(d.wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    d.error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  d.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets a fixed port be bound again soon after an earlier run whose connections linger in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(d.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(d.opt.port);
  if (::inet_pton(AF_INET, d.opt.address.c_str(), &sa.sin_addr) != 1 ||
      ::bind(d.listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(d.listenFd, 4) != 0) {
    d.error = "cannot listen on " + d.opt.address + ":" + std::to_string(d.opt.port) + ": " + std::strerror(errno);
    closeFd(d.listenFd);
    return false;
  }
  // Asks the socket for its real port, as port 0 lets the system choose one. Done before the
  // thread starts, so port() is valid once start() returns true.
  socklen_t len = sizeof sa;
  ::getsockname(d.listenFd, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  // Cleared before the thread is created, so start() works again after stop().
  d.stopping = false;
  d.thread = std::thread([&d] { d.run(); });
  return true;
}

void Controller::stop() {
  Impl& d = *impl_;
  if (d.thread.joinable()) {
    // The flag goes first: a thread woken by the poke must already see it. The descriptors are
    // closed after the join because the thread polls them until then.
    d.stopping = true;
    d.poke();
    d.thread.join();
  }
  closeFd(d.listenFd);
  closeFd(d.wake[0]);
  closeFd(d.wake[1]);
}

std::string Controller::error() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->error;
}

void Controller::setReply(const std::string& verb, Reply reply) {
  std::lock_guard<std::mutex> g(impl_->m);
  // Stored in upper case to match the lookup in replyFor(); a later call for the same verb
  // replaces the earlier one.
  impl_->replies[upper(verb)] = std::move(reply);
}

void Controller::clearReplies() {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->replies.clear();
}

void Controller::setTransferFault(const std::string& path, TransferFault fault) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->faults[upper(path)] = fault;
}

void Controller::clearTransferFaults() {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->faults.clear();
}

void Controller::setForeignPeerFirst(bool on) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->foreignFirst = on;
}

// Read when measure.dat is next requested; a file already being sent keeps its length.
void Controller::setMeasureBlocks(int n) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->blocks = n;
}

// Sets the flag before the poke, so the woken thread finds it.
void Controller::release() {
  {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->releaseRequest = true;
  }
  impl_->poke();
}

// Names are case-sensitive, and an unknown one is added, which makes it retrievable as well.
void Controller::setValue(const std::string& name, Value v) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->values[name] = v;
}

void Controller::setValueInt(const std::string& name, int32_t v) { setValue(name, Impl::intValue(v)); }

std::optional<Value> Controller::value(const std::string& name) const {
  std::lock_guard<std::mutex> g(impl_->m);
  auto it = impl_->values.find(name);
  if (it == impl_->values.end()) return std::nullopt;
  return it->second;
}

void Controller::setParam(int number, Param p) {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->params[number] = std::move(p);
}

std::vector<std::string> Controller::log() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->log;
}

// Forgets the stored files too, so stored() and storedFile() start empty again; counters and
// values stay.
void Controller::clearLog() {
  std::lock_guard<std::mutex> g(impl_->m);
  impl_->log.clear();
  impl_->storedFiles.clear();
}

std::vector<std::pair<std::string, std::string>> Controller::stored() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->storedFiles;
}

std::optional<std::string> Controller::storedFile(const std::string& path) const {
  std::lock_guard<std::mutex> g(impl_->m);
  // Searches from the newest entry backwards, so the last upload of a path wins.
  for (auto it = impl_->storedFiles.rbegin(); it != impl_->storedFiles.rend(); ++it)
    if (upper(it->first) == upper(path)) return it->second;
  return std::nullopt;
}

int Controller::foreignRefused() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->foreignRefused;
}

int Controller::sessions() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->sessions;
}

bool Controller::loggedIn() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->loggedIn;
}

bool Controller::shutterOpen() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->shutterOpen;
}

int Controller::savecfgCount() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->savecfgCount;
}

bool Controller::holding() const {
  std::lock_guard<std::mutex> g(impl_->m);
  return impl_->holding;
}

// The predicate runs without the lock because it will usually call accessors such as holding(),
// which lock m themselves; the mutex is not recursive. It is tested before the deadline, so even a
// zero timeout checks it once.
bool Controller::waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lk(impl_->m);
  for (;;) {
    lk.unlock();
    if (pred()) return true;
    lk.lock();
    if (std::chrono::steady_clock::now() >= until) return false;
    // The 20 ms limit covers a notification that arrives while the predicate runs, and changes
    // made without notify(), such as the shutter flag.
    impl_->cv.wait_for(lk, std::chrono::milliseconds(20));
  }
}

}  // namespace vorn::simotcu
