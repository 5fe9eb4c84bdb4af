// WinSock over BSD sockets: non-blocking stream sockets, asynchronous select through the
// message queue, and WinSock error numbers kept per thread.
//
// This header declares its own socket names and constants with WinSock values; do not include
// the system's socket headers in the same source file (the layer maps the values inside).
//
// WSAAsyncSelect posts msg(wParam = socket, lParam = WSAMAKESELECTREPLY(event, error)) to the
// window with WinSock's re-enabling rules:
//   FD_READ    when unread data exist; again after a recv (not a MSG_PEEK) while data remain;
//   FD_WRITE   once after the connect or accept, once when WSAAsyncSelect asks for it on a
//              connected socket, and again after a send that failed with WSAEWOULDBLOCK;
//   FD_ACCEPT  when a connection waits; again after accept;
//   FD_CONNECT once, when a connect ends (the error, e.g. WSAECONNREFUSED, in the high word);
//   FD_CLOSE   once, after the peer closed and all data have been read, or at once on a reset
//              (WSAECONNRESET in the high word).
// An accepted socket takes over the listener's selection. Events are found while the owning
// thread is inside a message call (PeekMessage, GetMessage, WaitMessage). Sends never raise
// SIGPIPE; listeners get SO_REUSEADDR.
#pragma once
#include <cstdint>

#if !defined(VORN_WINSOCK_INTERNAL) && (defined(AF_INET) || defined(SOL_SOCKET))
#error "win/winsock.h: do not include system socket headers in the same source file"
#endif

#include "win/error.h"
#include "win/message.h"
#include "win/types.h"

namespace win {

using SOCKET = uintptr_t;
using u_short = uint16_t;
using u_long = uint32_t;
using u_char = uint8_t;
constexpr SOCKET INVALID_SOCKET = ~static_cast<SOCKET>(0);
constexpr int SOCKET_ERROR = -1;

struct in_addr {
  uint32_t s_addr;  // network byte order
};
struct sockaddr {
  u_short sa_family;
  char sa_data[14];
};
struct sockaddr_in {
  int16_t sin_family;
  u_short sin_port;  // network byte order
  in_addr sin_addr;
  char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16 && sizeof(sockaddr) == 16);
using SOCKADDR = sockaddr;
using SOCKADDR_IN = sockaddr_in;
using LPSOCKADDR = sockaddr*;
using IN_ADDR = in_addr;
struct linger {
  u_short l_onoff;
  u_short l_linger;
};

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
};
inline constexpr WORD MAKEWORD(BYTE lo, BYTE hi) { return static_cast<WORD>(lo | (hi << 8)); }

constexpr int AF_UNSPEC = 0;
constexpr int AF_INET = 2;
constexpr int PF_INET = AF_INET;
constexpr int SOCK_STREAM = 1;
constexpr int SOCK_DGRAM = 2;
constexpr int IPPROTO_IP = 0;
constexpr int IPPROTO_TCP = 6;
constexpr int IPPROTO_UDP = 17;
constexpr uint32_t INADDR_ANY = 0x00000000;
constexpr uint32_t INADDR_LOOPBACK = 0x7f000001;  // host byte order
constexpr uint32_t INADDR_NONE = 0xffffffff;

constexpr int SOL_SOCKET = 0xffff;
constexpr int SO_DEBUG = 0x0001;
constexpr int SO_REUSEADDR = 0x0004;
constexpr int SO_KEEPALIVE = 0x0008;
constexpr int SO_BROADCAST = 0x0020;
constexpr int SO_LINGER = 0x0080;
constexpr int SO_SNDBUF = 0x1001;
constexpr int SO_RCVBUF = 0x1002;
constexpr int SO_SNDTIMEO = 0x1005;
constexpr int SO_RCVTIMEO = 0x1006;
constexpr int SO_ERROR = 0x1007;
constexpr int SO_TYPE = 0x1008;
constexpr int TCP_NODELAY = 0x0001;

constexpr int MSG_OOB = 0x1;
constexpr int MSG_PEEK = 0x2;

constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

constexpr long FIONREAD = 0x4004667f;
constexpr long FIONBIO = static_cast<long>(0x8004667eu);

// Asynchronous select events.
constexpr LONG FD_READ = 0x01;
constexpr LONG FD_WRITE = 0x02;
constexpr LONG FD_OOB = 0x04;
constexpr LONG FD_ACCEPT = 0x08;
constexpr LONG FD_CONNECT = 0x10;
constexpr LONG FD_CLOSE = 0x20;
inline constexpr WORD WSAGETSELECTEVENT(LPARAM l) { return LOWORD(static_cast<uintptr_t>(l)); }
inline constexpr WORD WSAGETSELECTERROR(LPARAM l) { return HIWORD(static_cast<uintptr_t>(l)); }
inline constexpr LPARAM WSAMAKESELECTREPLY(WORD event, WORD error) {
  return static_cast<LPARAM>(MAKELONG(event, error));
}

// WinSock error numbers.
constexpr int WSABASEERR = 10000;
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSASYSNOTREADY = 10091;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;

int WSAStartup(WORD versionRequested, WSADATA* data);  // 0
int WSACleanup();                                       // 0
int WSAGetLastError();  // the thread's last error (the same slot as GetLastError)
void WSASetLastError(int error);
// Selects the events of `events` to msg of hwnd (0 cancels); the socket stays non-blocking.
int WSAAsyncSelect(SOCKET s, HWND hwnd, UINT msg, LONG events);

// Sockets are made non-blocking. Failures give SOCKET_ERROR (INVALID_SOCKET) and set the
// thread's error to the WinSock number of errno.
SOCKET socket(int af, int type, int protocol);
int bind(SOCKET s, const sockaddr* name, int nameLen);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr* addr, int* addrLen);
// A non-blocking connect gives WSAEWOULDBLOCK; its outcome arrives as FD_CONNECT.
int connect(SOCKET s, const sockaddr* name, int nameLen);
int send(SOCKET s, const char* buf, int len, int flags);
int recv(SOCKET s, char* buf, int len, int flags);
int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int toLen);
int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromLen);
int closesocket(SOCKET s);
int shutdown(SOCKET s, int how);
int getsockname(SOCKET s, sockaddr* name, int* nameLen);
int getpeername(SOCKET s, sockaddr* name, int* nameLen);
int setsockopt(SOCKET s, int level, int optName, const char* optVal, int optLen);
int getsockopt(SOCKET s, int level, int optName, char* optVal, int* optLen);
int ioctlsocket(SOCKET s, long cmd, u_long* arg);

// Dotted text; INADDR_NONE for a text that is not a complete dotted address.
uint32_t inet_addr(const char* text);
// Dotted text of an address, in a buffer of the calling thread (valid until its next call).
char* inet_ntoa(in_addr addr);
uint16_t htons(uint16_t v);
uint16_t ntohs(uint16_t v);
uint32_t htonl(uint32_t v);
uint32_t ntohl(uint32_t v);
int gethostname(char* name, int len);

}  // namespace win

namespace vorn {

// The WinSock number for an errno value (0 for 0).
int wsaErrorFromErrno(int err);

}  // namespace vorn
