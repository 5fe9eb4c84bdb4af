// TcpSocket: a WinSock stream socket with asynchronous events, and the local port counter.
#include "net/tcp_socket.h"

#include <cstdio>
#include <cstring>

namespace qlink {

namespace {
// Process-wide and unguarded: sessions are created and used from one thread.
uint16_t gNextPort = kFirstLocalPort;
// Both ends count, hence the + 1; it bounds the tries of listenOnFreePort to one pass over the
// range.
constexpr int kPortRange = kLastLocalPort - kFirstLocalPort + 1;
}  // namespace

// Asks for WinSock 1.1 and sends the port counter back to its first port.
void winsockStart() {
  win::WSADATA data;
  win::WSAStartup(win::MAKEWORD(1, 1), &data);
  gNextPort = kFirstLocalPort;
}

void winsockCleanup() { win::WSACleanup(); }

uint16_t nextLocalPort() {
  const uint16_t port = gNextPort;
  // The second test catches the 16-bit counter wrapping to 0, which would happen if the last port
  // were 65535.
  if (++gNextPort > kLastLocalPort || gNextPort < kFirstLocalPort) gNextPort = kFirstLocalPort;
  return port;
}

void setNextLocalPort(uint16_t port) {
  gNextPort = (port < kFirstLocalPort || port > kLastLocalPort) ? kFirstLocalPort : port;
}

TcpSocket::TcpSocket() : handle_(win::socket(win::AF_INET, win::SOCK_STREAM, 0)) {}

TcpSocket::TcpSocket(win::SOCKET handle) : handle_(handle), open_(1) {}

TcpSocket::~TcpSocket() {
  // A handle that was never connected, listening or accepted is this object's own; an open one
  // belongs to its owner, who closes it.
  if (!open_ && handle_ != win::INVALID_SOCKET) win::closesocket(handle_);
}

// An unopened socket made by the constructor is closed here so it does not leak; an open one is
// not, so callers close it first. The comparison with handle keeps the socket being attached from
// being closed.
void TcpSocket::attach(win::SOCKET handle) {
  if (!open_ && handle_ != win::INVALID_SOCKET && handle_ != handle) win::closesocket(handle_);
  handle_ = handle;
  open_ = 1;
}

win::SOCKET TcpSocket::create() {
  if (!open_ && handle_ != win::INVALID_SOCKET) win::closesocket(handle_);
  handle_ = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
  open_ = 0;
  return handle_;
}

// Acts only on an open socket; a handle that is not open is left to the destructor, attach or
// create.
int TcpSocket::close() {
  if (!open_) return 0;
  const int rc = win::closesocket(handle_);
  open_ = 0;
  handle_ = win::INVALID_SOCKET;  // never reused: the number may come back for another socket
  return rc;
}

// WSAAsyncSelect also makes the socket non-blocking and replaces the events chosen by an earlier
// call.
int TcpSocket::selectEvents(win::LONG events, win::HWND window) {
  win::WSAAsyncSelect(handle_, window, kMsgSocketEvent, events);
  return 0;
}

// The address family is left to bind, which sets it each time.
void TcpSocket::setAnyAddress() {
  address_.sin_addr.s_addr = win::INADDR_ANY;
  std::memset(address_.sin_zero, 0, sizeof address_.sin_zero);
}

// connect does not set the family, so it is set here. Text that is not a dotted address yields
// INADDR_NONE.
void TcpSocket::setAddress(const char* dotted) {
  address_.sin_family = win::AF_INET;
  address_.sin_addr.s_addr = win::inet_addr(dotted ? dotted : "");
  std::memset(address_.sin_zero, 0, sizeof address_.sin_zero);
}

void TcpSocket::setAddress(const win::sockaddr_in& address) {
  address_ = address;
  address_.sin_family = win::AF_INET;
  std::memset(address_.sin_zero, 0, sizeof address_.sin_zero);
}

int TcpSocket::bind(uint16_t port) {
  address_.sin_family = win::AF_INET;
  address_.sin_port = win::htons(port);
  return win::bind(handle_, reinterpret_cast<const win::sockaddr*>(&address_), sizeof address_);
}

// Tries the caller's port first, then ports from the counter, and leaves in *port the one that
// listens. Errors other than a port in use end the search at once, with the WinSock error still
// set.
int TcpSocket::listenOnFreePort(uint16_t* port, int backlog) {
  if (!port) return win::SOCKET_ERROR;
  for (int tries = 0; tries < kPortRange; ++tries) {
    if (handle_ == win::INVALID_SOCKET) create();
    setAnyAddress();
    if (bind(*port) == 0 && listen(backlog) >= 0) return 0;
    const int error = win::WSAGetLastError();
    if (error != win::WSAEADDRINUSE) return win::SOCKET_ERROR;
    // Bound or half-made sockets cannot be bound again: start from a fresh one.
    open_ = 0;
    create();
    *port = nextLocalPort();
  }
  // The create calls may have changed the last error, so it is set again for the caller.
  win::WSASetLastError(win::WSAEADDRINUSE);
  return win::SOCKET_ERROR;
}

int TcpSocket::connect(uint16_t port) {
  address_.sin_port = win::htons(port);
  return connect();
}

int TcpSocket::connect() {
  const int rc =
      win::connect(handle_, reinterpret_cast<const win::sockaddr*>(&address_), sizeof address_);
  // On a non-blocking socket connect normally returns an error while the attempt goes on; the
  // socket then counts as open only once setOpen is called on the connect event.
  if (rc == 0) open_ = 1;
  return rc;
}

int TcpSocket::listen(int backlog) {
  const int rc = win::listen(handle_, backlog);
  if (rc >= 0) open_ = 1;
  return rc;
}

// The new handle belongs to the caller, who attaches or closes it; this object keeps listening.
win::SOCKET TcpSocket::accept() { return win::accept(handle_, nullptr, nullptr); }

int TcpSocket::send(const void* buffer, int16_t length) {
  return win::send(handle_, static_cast<const char*>(buffer), length, 0);
}

int TcpSocket::receive(void* buffer, int16_t length) {
  return win::recv(handle_, static_cast<char*>(buffer), length, 0);
}

int TcpSocket::peek(void* buffer, int16_t length) {
  return win::recv(handle_, static_cast<char*>(buffer), length, win::MSG_PEEK);
}

// The destination needs 16 bytes: up to 15 characters and the NUL. The text is copied because
// inet_ntoa returns a buffer that WinSock reuses.
int TcpSocket::localAddressText(char separator, char* destination) const {
  if (!destination) return -1;
  win::sockaddr_in local{};
  int len = sizeof local;
  if (win::getsockname(handle_, reinterpret_cast<win::sockaddr*>(&local), &len) != 0) return -1;
  if (local.sin_port == 0) return -1;  // neither bound nor connected
  const char* dotted = win::inet_ntoa(local.sin_addr);
  if (!dotted) return -1;
  std::snprintf(destination, 16, "%s", dotted);
  for (char* p = destination; *p; ++p)
    if (*p == '.') *p = separator;
  return 0;
}

void TcpSocket::portText(char separator, uint16_t port, char* destination) {
  if (!destination) return;
  // High byte first: port 5001 is 19 * 256 + 137, so a comma separator gives ",19,137". The
  // longest result, ",255,255", fills the 9 bytes with its NUL.
  std::snprintf(destination, 9, "%c%d%c%d", separator, port >> 8, separator, port & 0xFF);
}

// The address comes from the socket, so it must be bound or connected first, while the port is the
// caller's. At most 15 + 8 characters and the NUL are written, within the 32 bytes allowed.
int protocolAddressText(const TcpSocket& socket, uint16_t port, char* destination) {
  if (!destination) return -1;
  char address[16];
  if (socket.localAddressText(',', address) != 0) return -1;
  char portPart[9];
  TcpSocket::portText(',', port, portPart);
  std::snprintf(destination, 32, "%s%s", address, portPart);
  return 0;
}

}  // namespace qlink
