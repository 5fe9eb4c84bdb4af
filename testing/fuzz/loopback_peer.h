// A peer on plain blocking loopback sockets for the targets that feed a reader through its real
// socket code from the same thread. The header keeps the system's socket headers out, so it
// mixes with code that uses the platform's socket names. Every wait is bounded in real time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzpeer {

// A socket listening on 127.0.0.1 at a free port (*port), or -1.
int listenLoopback(uint16_t* port);

// One connected socket of the peer. Its other end is a socket of this process (the reader's):
// the peer waits on that end's own counts, so that what it sent is known to wait in the
// reader's socket before the reader is pumped.
class Peer {
 public:
  Peer() = default;
  ~Peer() { reset(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The next connection waiting on the listener within ms.
  bool accept(int listener, int ms);
  // Connects to 127.0.0.1:port.
  bool connect(uint16_t port);
  bool ok() const { return fd_ >= 0; }

  bool send(const void* data, size_t size);
  bool send(const std::string& bytes) { return send(bytes.data(), bytes.size()); }
  // True once every byte sent has reached the reader's socket.
  bool delivered(int ms);
  // Ends the stream (FIN) and waits until the reader's socket has it with every byte before.
  bool finish(int ms);
  // Appends what the socket holds now (nothing waits); false when the reader closed or failed.
  bool receiveWaiting(std::string& into);
  // Closes with a reset (no lingering state on either side).
  void reset();

 private:
  bool readerState(int& state, uint64_t& received);

  int fd_ = -1;
  int reader_ = -1;  // the other end's descriptor, found at the first wait
  uint64_t sent_ = 0;
};

}  // namespace fuzzpeer
