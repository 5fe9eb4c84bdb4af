// TCP endpoint over the platform's WinSock layer, the process-wide local port counter, and the
// address and port texts of the controller protocol's PORT and "statconn " commands.
#pragma once
#include <cstdint>

#include "win/winsock.h"

namespace qlink {

// Socket event message of the hidden windows (WSAAsyncSelect).
constexpr win::UINT kMsgSocketEvent = 1124;

// Local ports handed out for data and message connections.
constexpr uint16_t kFirstLocalPort = 1125;
constexpr uint16_t kLastLocalPort = 2047;

// Starts WinSock (version 1.1; its result is not acted on) and sets the port counter to 1125.
void winsockStart();
void winsockCleanup();

// The counter's current value, which then advances (2047 is followed by 1125).
uint16_t nextLocalPort();
// Test hook: the value the counter hands out next (kept within 1125..2047).
void setNextLocalPort(uint16_t port);

class TcpSocket {
 public:
  // A new stream socket, not open.
  TcpSocket();
  // Takes an existing handle, open.
  explicit TcpSocket(win::SOCKET handle);
  // Closes only a handle that was never opened (an open socket belongs to its owner).
  ~TcpSocket();
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  void attach(win::SOCKET handle);  // takes the handle, open
  win::SOCKET create();             // a new stream socket in place of the held handle, not open
  int close();                      // closesocket when open (its result), else 0
  // WSAAsyncSelect of the handle to the window with message 1124; returns 0.
  int selectEvents(win::LONG events, win::HWND window);

  void setAnyAddress();
  void setAddress(const char* dotted);
  void setAddress(const win::sockaddr_in& address);
  // Family AF_INET, the port in network order, bind; the open flag is unchanged.
  int bind(uint16_t port);
  // Binds to any local address at *port and listens; when the port is in use (bind or listen
  // gives WSAEADDRINUSE) the socket is made afresh and the local port counter's next value is
  // tried, at most once per port of the range. *port ends as the port listening. Returns the
  // listen result (0), or SOCKET_ERROR with the thread's WinSock error set.
  int listenOnFreePort(uint16_t* port, int backlog);
  int connect(uint16_t port);
  int connect();  // with the port already set
  void setOpen(bool open) { open_ = open ? 1 : 0; }
  int listen(int backlog);
  win::SOCKET accept();
  int send(const void* buffer, int16_t length);
  int receive(void* buffer, int16_t length);
  int peek(void* buffer, int16_t length);

  // The socket's own address as dotted text with every dot replaced by separator; 0, or -1 when
  // the socket has no local address. destination must hold 16 characters.
  int localAddressText(char separator, char* destination) const;
  // separator, the port's high byte, separator, its low byte ("%c%d%c%d"); destination must hold
  // 9 characters.
  static void portText(char separator, uint16_t port, char* destination);

  win::SOCKET handle() const { return handle_; }
  const win::sockaddr_in& address() const { return address_; }
  bool isOpen() const { return open_ != 0; }

 private:
  win::SOCKET handle_ = win::INVALID_SOCKET;
  win::sockaddr_in address_{};
  uint8_t open_ = 0;
};

// The "h1,h2,h3,h4,p1,p2" argument of PORT and "statconn ": the socket's local address and the
// port with commas. Returns 0, or -1 when the socket has no local address. destination must hold
// 32 characters.
int protocolAddressText(const TcpSocket& socket, uint16_t port, char* destination);

}  // namespace qlink
