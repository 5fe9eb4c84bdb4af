// Simulated tracker controller: the peer of the controller client over loopback.
//
// It runs on its own thread with blocking sockets, so the client under test pumps its own
// messages on the test's thread. One command connection is served at a time (the next one is
// accepted when the previous one ends). It plays the command dialogue (greeting, USER/PASS,
// command lines, PORT/RETR/STOR over active-mode data connections, "statconn " message port,
// "abor", QUIT), keeps a file tree (paths case-insensitive) and a parameter store, and has
// knobs for replies and faults. Instrument behaviour (measurement records, display readouts,
// pointing) plugs in through Hooks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vorn::simtcu {

class Controller;

// One stored parameter: value type and the 12-byte value field. Types that have no text form
// (6, 10, 11, 13 and above) serve `text` instead (for example the model name of 1040).
struct Param {
  uint32_t type = 5;
  std::array<uint8_t, 12> value{};
  std::string text;

  static Param ofInt(int32_t v);     // type 5
  static Param ofShort(int16_t v);   // type 4
  static Param ofDouble(double v, uint32_t type = 2);  // types 2, 3, 8, 12
  static Param ofFloat(float v);     // type 1
  static Param ofDate(uint32_t secondsSince1970);       // type 9
  static Param ofText(std::string t, uint32_t type = 6);
  int32_t asInt() const;
  double asDouble() const;
};

// Value text of a parameter line ("%6.10f" for doubles, dates as mm/dd/yyyy, ...), and its
// inverse; `parseValue` returns false for a text the type cannot take.
std::string formatValue(const Param& p);
bool parseValue(const std::string& text, uint32_t type, Param& out);

// How the controller answers one command (or one protocol verb).
enum class ReplyKind {
  Ok,       // "200 Command ok" (RETR/STOR: go on with the transfer)
  Words,    // "<code> <word1> <word2>" with four-digit hexadecimal words
  Refuse,   // "550 Refused": a plain refusal
  Custom,   // `line` as it stands
  Silent,   // no answer at all
  Hold,     // answered (with `held`) only when "abor" arrives or releaseHeld() is called
  Close,    // orderly close of the command connection instead of an answer
  Reset,    // abortive close (RST) of the command connection instead of an answer
};

struct Reply {
  ReplyKind kind = ReplyKind::Ok;
  int code = 550;            // Words
  uint16_t word1 = 0, word2 = 0;
  std::string line;          // Custom
  std::string held = "200 Command ok";  // Hold: the line sent when released
  int uses = -1;             // answers left before the knob clears itself (-1: no limit)

  static Reply ok() { return {}; }
  static Reply words(uint16_t w1, uint16_t w2, int code = 550) {
    Reply r; r.kind = ReplyKind::Words; r.code = code; r.word1 = w1; r.word2 = w2; return r;
  }
  static Reply refuse() { Reply r; r.kind = ReplyKind::Refuse; return r; }
  static Reply custom(std::string l) { Reply r; r.kind = ReplyKind::Custom; r.line = std::move(l); return r; }
  static Reply silent() { Reply r; r.kind = ReplyKind::Silent; return r; }
  static Reply hold(std::string whenReleased = "200 Command ok") {
    Reply r; r.kind = ReplyKind::Hold; r.held = std::move(whenReleased); return r;
  }
  static Reply close() { Reply r; r.kind = ReplyKind::Close; return r; }
  static Reply reset() { Reply r; r.kind = ReplyKind::Reset; return r; }
};

// When the controller opens the data connection of a transfer.
enum class DataConnect { BeforeReply, AfterReply, Never };

struct Options {
  std::string address = "127.0.0.1";  // listening address
  uint16_t port = 0;                   // 0: an ephemeral port, see Controller::port()
  std::string user = "SUPERVIS";      // compared without regard to case
  std::string password;
  bool askPassword = false;            // USER answered with 210 and PASS wanted
  std::string model = "TC7310";
  std::string serial = "S10234";
  uint16_t status = 0x0016;
};

// Extension points for the instrument's behaviour. Called on the controller's thread without
// its lock held, so they may call the controller's accessors.
class Hooks {
 public:
  virtual ~Hooks() = default;
  // A command line that is not a protocol verb (login, PORT, RETR, STOR, QUIT, statconn, abor).
  // Return a reply line (without line end) to answer it, or nothing for the built-in handling
  // (the reply knob of its first word).
  virtual std::optional<std::string> command(Controller&, const std::string& line) { (void)line; return std::nullopt; }
  // RETR of a path (upper-case, as normalised): the bytes to send, or nothing to serve the file
  // tree and the parameter store.
  virtual std::optional<std::string> retrieve(Controller&, const std::string& path) { (void)path; return std::nullopt; }
  // After a STOR was received completely and kept in the file tree.
  virtual void stored(Controller&, const std::string& path, const std::string& data) { (void)path; (void)data; }
  // After the bytes of a retrieve went out: called again and again (with "abor" looked for in
  // between) while it returns true, so that a stream follows the process clock; `piece` may stay
  // empty when nothing is due yet. False ends the transfer.
  virtual bool retrieveMore(Controller&, const std::string& path, std::string& piece) {
    (void)path; (void)piece; return false;
  }
};

class Controller {
 public:
  explicit Controller(Options options = {});
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Binds, listens and starts the thread; false (with the reason in error()) when binding fails.
  bool start();
  // Closes every connection and joins the thread. The destructor calls it.
  void stop();
  uint16_t port() const { return port_; }
  std::string error() const;

  void setHooks(std::shared_ptr<Hooks> hooks);

  // --- knobs (any thread, any time) ---
  void setReply(const std::string& verb, Reply reply);  // verb case-insensitive: "servo", "RETR", "STATCONN", "PASS", ...
  // (a knob of "STOR <path>", e.g. "STOR \DATA\PARAMS.DAT", answers stores of that path only)
  void clearReplies();
  // The knob of a verb (Ok when none is set).
  Reply reply(const std::string& verb) const;
  void setGreeting(bool send, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  void setGreetingLine(std::string line);  // default "210 Controller ready"
  void setSplitReplies(bool on, std::chrono::milliseconds gap = std::chrono::milliseconds(60));
  void setDataConnect(DataConnect when);
  void setFinalBeforeClose(bool on);       // RETR: send the final 210 before closing the data connection
  void setRetrieveChunk(size_t bytes, std::chrono::milliseconds gap = std::chrono::milliseconds(0));
  void setReplyToAbort(std::string line);  // an extra line sent after "abor" (empty: none)
  void setStatus(uint16_t status);
  uint16_t status() const;
  void setLoginReply(std::string line);    // overrides the last login line (empty: the normal one)

  // --- file tree and parameter store ---
  static std::string normalisePath(const std::string& path);
  void putFile(const std::string& path, std::string data);
  std::optional<std::string> file(const std::string& path) const;
  void setParam(uint32_t id, Param p);
  std::optional<Param> param(uint32_t id) const;
  std::map<uint32_t, Param> params() const;
  int paramLinesRefused() const;  // unusable lines met in stored "\data\params.dat" files

  // --- message port ---
  bool messageConnected() const;
  // Sends "M:" + the status word as four hex digits + " " + text + CR LF.
  bool sendMessage(const std::string& text);
  // Sends the bytes as they stand (fault tests).
  bool sendMessageRaw(const std::string& bytes);
  void closeMessagePort();

  // --- control ---
  void releaseHeld();           // answers a held command now
  void closeCommand(bool reset);  // drops the current command connection

  // --- what was seen ---
  std::vector<std::string> log() const;  // every non-empty command line received, in order
  std::string lastCommand() const;
  // Every byte received on command connections, line ends included (exact-bytes checks).
  std::string rawInput() const;
  void clearLog();  // clears the log and the raw input
  std::vector<size_t> lastStorePieces() const;  // receive sizes of the last STOR
  int sessions() const;          // command connections accepted so far
  bool loggedIn() const;

  // Waits (real time) until pred holds under the controller's state, or the timeout passes.
  bool waitUntil(const std::function<bool()>& pred,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  friend struct Impl;
};

}  // namespace vorn::simtcu
