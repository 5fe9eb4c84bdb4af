// A scripted controller for the client's tests: a loopback server on its own thread that plays
// the command dialogue and its data connections by default, and answers any command from a
// script instead (stay silent, refuse, reset a data connection, send a burst, ...). The system's
// socket headers stay in hostile_peer.cpp.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hostile {

// One command connection at a time; the next one is accepted when the previous one ends.
// Handlers run on the peer's thread and talk to the client through the helpers below.
class Peer {
 public:
  using Handler = std::function<void(Peer& peer, const std::string& line)>;

  // The login reply carries model, serial number and status word.
  static constexpr const char* kLoggedIn = "230 User logged in TC7310 S10234 0000";

  Peer();
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  uint16_t port() const { return port_; }

  // Script: lines that start with prefix go to the handler (the latest matching rule wins).
  void on(const std::string& prefix, Handler handler);
  // Bytes sent when a connection is accepted (default "210 Controller ready").
  void setGreeting(std::string bytes);
  // Content served for a retrieve of the path (as the client writes it, without CR LF).
  void setFile(const std::string& path, std::string content);
  std::string stored(const std::string& path) const;
  // Command lines received that start with prefix.
  int seen(const std::string& prefix) const;

  // --- helpers for handlers (peer thread) ---

  void send(const std::string& bytes);
  void line(const std::string& text) { send(text + "\r\n"); }
  // Connects to the address of the last PORT line, from the loopback address `from` (-1 when
  // it fails).
  int connectData(const char* from = "127.0.0.1") { return connectTo(dataAddress_, from); }
  // Connects to an address given as "h1,h2,h3,h4,p1,p2" (-1 when it fails).
  static int connectTo(const std::string& text, const char* from = "127.0.0.1");
  // Abortive close: the client sees a reset.
  static void reset(int fd);
  static void closeFd(int fd);
  static void shutdownFd(int fd);
  static bool sendAll(int fd, const std::string& bytes);
  // Reads until the client closes (at most 5 s of real time).
  static std::string readAll(int fd);
  // The text after the verb and one blank.
  static std::string argument(const std::string& line);

  // The default answer to a line, and the default transfers.
  void standard(const std::string& line);
  void retrieve(const std::string& line);
  void store(const std::string& line);

 private:
  void answer(const std::string& line);
  void serve();
  void run();

  int listener_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex m_;
  std::vector<std::pair<std::string, Handler>> rules_;
  std::string greeting_ = "210 Controller ready\r\n";
  std::map<std::string, std::string> files_, stored_;
  std::vector<std::string> log_;
  std::string dataAddress_;
};

// Handlers for common scripts.
inline Peer::Handler silent() {
  return [](Peer&, const std::string&) {};
}
inline Peer::Handler reply(std::string text) {
  return [text](Peer& p, const std::string&) { p.line(text); };
}

}  // namespace hostile
