// Simulated older tracker controller: the peer of qdrive over loopback.
//
// It runs on its own thread with plain blocking sockets, so the driver under test pumps its own
// messages on the test's thread. One command connection is served at a time. It plays the
// FTP-like dialogue of the older generation: greeting 210, the factory account ("USER factory",
// 331, "PASS <password>", 230; or 230 at once) and the supervisor login ("user supervis", 230),
// "port" with an active-mode data connection to the announced loopback address, "stor"/"retr"
// of the value, measurement, parameter and image files, "moveto", "shutter", "savecfg" and
// "QUIT". Every reply can be replaced through a knob; transfers can be broken on purpose.
//
// Knob verbs (case-insensitive): "GREETING", "USER", "PASS", "PORT", "STOR", "RETR", "END" (the
// final reply of a transfer), "MOVETO", "SHUTTER", "SAVECFG", "QUIT".
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorn::simotcu {

// How the controller answers one command.
enum class ReplyKind {
  Normal,  // the built-in behaviour
  Custom,  // `line` + CR LF instead, and the command has no effect
  Raw,     // `line` as it stands (no line end added), and the command has no effect
  Silent,  // no answer at all, no effect
  Hold,    // the built-in behaviour once release() is called (a slow controller)
  Close,   // orderly close of the command connection instead of an answer
  Reset,   // abortive close (RST) of the command connection instead of an answer
};

struct Reply {
  ReplyKind kind = ReplyKind::Normal;
  std::string line;

  static Reply normal() { return {}; }
  static Reply custom(std::string l) { return {ReplyKind::Custom, std::move(l)}; }
  static Reply raw(std::string bytes) { return {ReplyKind::Raw, std::move(bytes)}; }
  static Reply silent() { return {ReplyKind::Silent, {}}; }
  static Reply hold() { return {ReplyKind::Hold, {}}; }
  static Reply close() { return {ReplyKind::Close, {}}; }
  static Reply reset() { return {ReplyKind::Reset, {}}; }
};

// A transfer broken on purpose: after `afterBytes` data bytes the data connection (or the
// command connection) is closed or reset.
struct TransferFault {
  enum class Where { Data, Command } where = Where::Data;
  enum class How { Close, Reset } how = How::Close;
  size_t afterBytes = 0;
};

using Value = std::array<uint8_t, 8>;

struct Options {
  std::string address = "127.0.0.1";   // listening address
  uint16_t port = 0;                    // 0: an ephemeral port, see Controller::port()
  std::string factoryPassword = "5071";
  bool askPassword = true;              // "USER factory" answered 331 (else 230 at once)
  bool supervisorFinal210 = false;      // supervisor transfers end with 210 instead of 200
  int measureBlocks = 3;                // blocks of one measurement before the data connection closes
};

// One parameter of the numbered table, served as "NAME = value" lines.
struct Param {
  std::string name;
  int32_t value = 0;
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

  // --- knobs (any thread, any time) ---
  void setReply(const std::string& verb, Reply reply);
  void clearReplies();
  // Transfers of `path` (as sent, compared without regard to case) break as `fault` says.
  void setTransferFault(const std::string& path, TransferFault fault);
  void clearTransferFaults();
  // Before the real data connection, a foreign one from 127.0.0.2 to the announced port; the
  // controller counts it as refused when the workstation closes it.
  void setForeignPeerFirst(bool on);
  void setMeasureBlocks(int n);
  // Answers the commands held by a Hold knob (the one waiting now and the next ones keep
  // waiting only if the knob is still Hold).
  void release();

  // --- named values and parameter table ---
  void setValue(const std::string& name, Value v);
  void setValueInt(const std::string& name, int32_t v);  // first 32-bit word, second word 0
  std::optional<Value> value(const std::string& name) const;
  void setParam(int number, Param p);

  // --- what was seen ---
  std::vector<std::string> log() const;  // command lines in order; the PASS argument masked
  void clearLog();
  // Stored files in order (path as sent, content).
  std::vector<std::pair<std::string, std::string>> stored() const;
  std::optional<std::string> storedFile(const std::string& path) const;  // the last one of that path
  int foreignRefused() const;  // foreign data connections closed by the workstation
  int sessions() const;        // command connections accepted so far
  bool loggedIn() const;
  bool shutterOpen() const;
  int savecfgCount() const;
  bool holding() const;        // a held command waits for release()

  // Waits (real time) until pred holds, or the timeout passes.
  bool waitUntil(const std::function<bool()>& pred,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

// Names of the simulated controller's state values and their defaults (tests compare with them).
const std::vector<std::pair<std::string, int32_t>>& defaultStateValues();
// Packed firmware revision of the simulated controller: 2.5.1, no letter.
inline constexpr Value kFirmwareRevision{2, 5, 1, 0, 0, 0, 0, 0};

}  // namespace vorn::simotcu
