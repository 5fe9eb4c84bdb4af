// The message port: a listening endpoint announced to the controller with "statconn ", over
// which the controller sends unsolicited message lines; and the ring of the last 50 lines.
#pragma once
#include <cstdint>
#include <string>

#include "net/hidden_window.h"
#include "net/tcp_socket.h"
#include "win/message.h"

namespace qlink {

// Event kinds given to the event routine.
enum MESS_CALLBACK : int {
  MESS_CONNECTED = 0,     // the controller has connected to the port
  MESS_ACCEPTED = 1,      // "statconn " accepted (raised by the engine)
  MESS_REFUSED = 2,       // "statconn " refused (raised by the engine)
  MESS_CLOSED = 3,        // the connection ended or failed
  MESS_DATA = 4,          // lines are waiting
};

using MessageEventRoutine = void (*)(int kind, int code, intptr_t argument);

class MessagePort : public HiddenWindow {
 public:
  // "MESSPORT", once per process: 0, or -1 when the class cannot be registered.
  static int registerClass();
  // Undoes registerClass (qlinkvbTerm); the next registerClass registers again.
  static void unregisterClass();

  MessagePort();
  ~MessagePort();
  MessagePort(const MessagePort&) = delete;
  MessagePort& operator=(const MessagePort&) = delete;

  void setEventRoutine(MessageEventRoutine routine, intptr_t argument);
  // Listens on the next local port at the dotted address in text and replaces text by
  // "h1,h2,h3,h4,p1,p2" (text must hold at least 32 bytes). Returns the result of listen, or
  // a negative value when the address, bind or listen fails.
  int listenAndAnnounce(char* text);
  // Takes one waiting line into buffer: 1 a line was taken, 0 no whole line waits, -1 the
  // receive failed. What the socket holds is first received into the port's own buffer, so a
  // partial line never stays in the socket. A line longer than size - 1 is cut there and its
  // rest skipped; a line ends in CR LF, a lone LF, a lone CR or another control byte; NUL
  // bytes are dropped.
  int readLine(char* buffer, int size);
  void close();
  // Only a connection from this address (network order) is accepted; 0 accepts any.
  void setPeer(uint32_t address) { peer_ = address; }
  bool open() const { return socket_.isOpen(); }
  uint16_t port() const { return port_; }

 protected:
  win::LRESULT onMessage(win::HWND hwnd, win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) override;

 private:
  void event(int kind, int code = 0);

  TcpSocket socket_;
  bool listening_ = false;
  MessageEventRoutine routine_ = nullptr;
  intptr_t argument_ = 0;
  uint32_t peer_ = 0;
  uint16_t port_ = 0;
  bool skipping_ = false;    // dropping the rest of an over-long line
  bool dropLeadingLf_ = false;  // a CR ended the last line; its LF may follow
  std::string received_;     // bytes taken from the socket, not yet handed out as lines
};

// The last 50 message lines of a session with their running numbers.
class MessageRing {
 public:
  static constexpr int kEntries = 50;
  static constexpr int kTextSize = 64;
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  MessageRing() { clear(); }
  void clear();
  uint32_t add(const char* text);
  uint32_t first() const;
  uint32_t last() const;
  uint32_t next(uint32_t number) const;
  uint32_t previous(uint32_t number) const;
  const char* text(uint32_t number) const;  // nullptr when the number is not held
  int count() const { return count_; }

 private:
  int indexOf(uint32_t number) const;
  struct Entry {
    uint32_t number;
    char text[kTextSize];
  };
  Entry entries_[kEntries];
  int count_ = 0;
  uint32_t nextNumber_ = 0;
};

}  // namespace qlink
