// WinSock start-up, error numbers, socket options and modes, addresses and host names.
#include "socket_internal.h"

#include <algorithm>
#include <cstdio>

namespace {

using namespace vorn::platform;

// Maps a WinSock option to the system's; false when unknown.
bool mapOption(int level, int name, int* nlevel, int* nname) {
  // Level and name must match together: the same name number under another level is a different
  // option. *nlevel is written before the name is checked, so callers must not use the outputs
  // after a false return.
  if (level == wk::kSolSocket) {
    *nlevel = SOL_SOCKET;
    switch (name) {
      case wk::kSoDebug: *nname = SO_DEBUG; return true;
      case wk::kSoReuseAddr: *nname = SO_REUSEADDR; return true;
      case wk::kSoKeepAlive: *nname = SO_KEEPALIVE; return true;
      case wk::kSoBroadcast: *nname = SO_BROADCAST; return true;
      case wk::kSoLinger: *nname = SO_LINGER; return true;
      case wk::kSoSndBuf: *nname = SO_SNDBUF; return true;
      case wk::kSoRcvBuf: *nname = SO_RCVBUF; return true;
      case wk::kSoSndTimeo: *nname = SO_SNDTIMEO; return true;
      case wk::kSoRcvTimeo: *nname = SO_RCVTIMEO; return true;
      case wk::kSoError: *nname = SO_ERROR; return true;
      case wk::kSoType: *nname = SO_TYPE; return true;
      default: return false;
    }
  }
  // TCP_NODELAY is the one option taken at TCP level; any other pair falls through to false, which
  // both callers report as WSAENOPROTOOPT.
  if (level == wk::kIpProtoTcp && name == wk::kTcpNoDelay) {
    *nlevel = IPPROTO_TCP;
    *nname = TCP_NODELAY;
    return true;
  }
  return false;
}

thread_local char tNtoa[16];
int gStartups = 0;  // under sockLock()

}  // namespace

namespace vorn {

// Zero stays zero, because getsockopt passes the socket's pending error through here and "no
// error" must survive. An errno with no case of its own becomes WSAEINVAL, so a failure never
// turns into success.
int wsaErrorFromErrno(int err) {
  switch (err) {
    case 0: return 0;
    case EINTR: return win::WSAEINTR;
    case EBADF: return win::WSAENOTSOCK;
    case EACCES: case EPERM: return win::WSAEACCES;
    case EFAULT: return win::WSAEFAULT;
    case EINVAL: return win::WSAEINVAL;
    case EMFILE: case ENFILE: return win::WSAEMFILE;
    // WinSock has a non-blocking connect that is still under way report WSAEWOULDBLOCK, where
    // POSIX says EINPROGRESS; callers ported from Windows test for the former.
    case EWOULDBLOCK: case EINPROGRESS: return win::WSAEWOULDBLOCK;
    case EALREADY: return win::WSAEALREADY;
    case ENOTSOCK: return win::WSAENOTSOCK;
    case EDESTADDRREQ: return win::WSAEDESTADDRREQ;
    case EMSGSIZE: return win::WSAEMSGSIZE;
    case EPROTOTYPE: return win::WSAEPROTOTYPE;
    case ENOPROTOOPT: return win::WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return win::WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return win::WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return win::WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return win::WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return win::WSAEAFNOSUPPORT;
    case EADDRINUSE: return win::WSAEADDRINUSE;
    case EADDRNOTAVAIL: return win::WSAEADDRNOTAVAIL;
    case ENETDOWN: return win::WSAENETDOWN;
    case ENETUNREACH: return win::WSAENETUNREACH;
    case ENETRESET: return win::WSAENETRESET;
    case ECONNABORTED: return win::WSAECONNABORTED;
    // EPIPE comes from sending on a connection that can no longer be written; WinSock has no such
    // number, so it is reported as a reset.
    case ECONNRESET: case EPIPE: return win::WSAECONNRESET;
    case ENOBUFS: case ENOMEM: return win::WSAENOBUFS;
    case EISCONN: return win::WSAEISCONN;
    case ENOTCONN: return win::WSAENOTCONN;
    case ESHUTDOWN: return win::WSAESHUTDOWN;
    case ETIMEDOUT: return win::WSAETIMEDOUT;
    case ECONNREFUSED: return win::WSAECONNREFUSED;
    case EHOSTDOWN: return win::WSAEHOSTDOWN;
    case EHOSTUNREACH: return win::WSAEHOSTUNREACH;
    default: return win::WSAEINVAL;
  }
}

}  // namespace vorn

namespace win {

using namespace vorn::platform;

// A null data pointer is accepted: the details are skipped but the start-up is still counted.
int WSAStartup(WORD versionRequested, WSADATA* data) {
  if (data) {
    std::memset(data, 0, sizeof *data);
    // The version asked for, at most the highest one offered (2.2).
    const int asked = ((versionRequested & 0xFF) << 8) | (versionRequested >> 8);
    // The major version is in the low byte, so the bytes are swapped before comparing. A request
    // for 3.0 arrives as 0x0003, becomes 0x0300, exceeds 0x0202 and is answered with 2.2; 2.0
    // arrives as 0x0002, becomes 0x0200 and is returned as asked. Zero is answered with 1.1.
    data->wVersion = versionRequested == 0 ? MAKEWORD(1, 1) : asked > 0x0202 ? MAKEWORD(2, 2) : versionRequested;
    data->wHighVersion = MAKEWORD(2, 2);
    std::snprintf(data->szDescription, sizeof data->szDescription, "vorn sockets");
    std::snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "Running");
    data->iMaxSockets = 0x7FFF;
    // The largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP header, so
    // 65507.
    data->iMaxUdpDg = 0xFFFF - 28;
  }
  SockLock g;
  ++gStartups;
  return 0;
}

int WSACleanup() {
  SockLock g;
  // A surplus clean-up leaves the count at zero instead of making it negative, and still reports
  // success.
  if (gStartups > 0) --gStartups;
  return 0;
}

// Socket errors share the slot of GetLastError, so a later call that sets the last error replaces
// them; read the value straight after the failing call.
int WSAGetLastError() { return static_cast<int>(GetLastError()); }
void WSASetLastError(int error) { SetLastError(static_cast<DWORD>(error)); }

// Checks run in a fixed order: socket, option, then buffer. An unknown option therefore gives
// WSAENOPROTOOPT even when optVal is null. After that the value is converted by kind: linger,
// timeout or plain integer.
int setsockopt(SOCKET s, int level, int optName, const char* optVal, int optLen) {
  auto k = sockOrFail(s);
  if (!k) return SOCKET_ERROR;
  int nlevel, nname;
  if (!mapOption(level, optName, &nlevel, &nname)) return fail(WSAENOPROTOOPT);
  if (!optVal || optLen < 1) return fail(WSAEFAULT);
  int r;
  // The two linger structures differ in field width, 16 bits in WinSock and int in the system's,
  // so the fields are converted one by one instead of passing the caller's bytes on.
  if (nname == SO_LINGER && nlevel == SOL_SOCKET) {
    if (optLen < static_cast<int>(sizeof(win::linger))) return fail(WSAEFAULT);
    win::linger wl;
    std::memcpy(&wl, optVal, sizeof wl);
    ::linger l{wl.l_onoff ? 1 : 0, wl.l_linger};
    r = ::setsockopt(k->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else if (nlevel == SOL_SOCKET && (nname == SO_SNDTIMEO || nname == SO_RCVTIMEO)) {
    // WinSock gives timeouts in milliseconds, the system wants a timeval: 2500 becomes 2 s and
    // 500000 us. Starting from zero keeps the upper bytes defined when the caller passes fewer
    // than four.
    DWORD ms = 0;
    std::memcpy(&ms, optVal, std::min<size_t>(sizeof ms, static_cast<size_t>(optLen)));
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    r = ::setsockopt(k->fd, SOL_SOCKET, nname, &tv, sizeof tv);
  } else {
    int v = 0;
    // A value shorter than an int is judged by its first byte alone, so no byte beyond the
    // caller's buffer is read.
    if (optLen >= static_cast<int>(sizeof(int)))
      std::memcpy(&v, optVal, sizeof v);
    else
      v = static_cast<unsigned char>(optVal[0]);  // a one-byte BOOL
    r = ::setsockopt(k->fd, nlevel, nname, &v, sizeof v);
  }
  return r == 0 ? 0 : failErrno();
}

// The reverse of setsockopt, with *optLen as both input and output: the room available on entry,
// the bytes written on success.
int getsockopt(SOCKET s, int level, int optName, char* optVal, int* optLen) {
  auto k = sockOrFail(s);
  if (!k) return SOCKET_ERROR;
  int nlevel, nname;
  if (!mapOption(level, optName, &nlevel, &nname)) return fail(WSAENOPROTOOPT);
  if (!optVal || !optLen) return fail(WSAEFAULT);
  if (nlevel == SOL_SOCKET && nname == SO_LINGER) {
    if (*optLen < static_cast<int>(sizeof(win::linger))) return fail(WSAEFAULT);
    ::linger l{};
    socklen_t len = sizeof l;
    if (::getsockopt(k->fd, SOL_SOCKET, SO_LINGER, &l, &len) != 0) return failErrno();
    // Narrowing back to WinSock's 16-bit fields.
    win::linger wl{static_cast<u_short>(l.l_onoff), static_cast<u_short>(l.l_linger)};
    std::memcpy(optVal, &wl, sizeof wl);
    *optLen = sizeof wl;
    return 0;
  }
  // Everything except linger is answered as one int, timeouts included, so a smaller buffer is
  // refused before any state is read or changed.
  if (*optLen < static_cast<int>(sizeof(int))) return fail(WSAEFAULT);
  int v = 0;
  if (nlevel == SOL_SOCKET && nname == SO_ERROR) {
    // The connect state is tested and left under one lock, so a stored error is handed out once.
    // connectError is returned as it stands, while the kernel's pending error still has to be
    // translated from errno.
    SockLock g;
    if (k->has(kConnectEnded) && k->connectError > 0) {
      // A refused connect that ended at once: reported here, not as FD_CONNECT as well.
      v = k->connectError;
      k->enter(0);
    } else {
      v = vorn::wsaErrorFromErrno(soError(k->fd));
    }
  } else if (nlevel == SOL_SOCKET && (nname == SO_SNDTIMEO || nname == SO_RCVTIMEO)) {
    timeval tv{};
    socklen_t len = sizeof tv;
    if (::getsockopt(k->fd, SOL_SOCKET, nname, &tv, &len) != 0) return failErrno();
    // Back to milliseconds: 2 s and 500000 us give 2500. A remainder below one millisecond is
    // dropped.
    v = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
  } else {
    socklen_t len = sizeof v;
    if (::getsockopt(k->fd, nlevel, nname, &v, &len) != 0) return failErrno();
    // Anything other than a stream socket is reported as a datagram socket.
    if (nname == SO_TYPE) v = v == SOCK_STREAM ? wk::kSockStream : wk::kSockDgram;
    if (nname == SO_SNDBUF || nname == SO_RCVBUF) v /= 2;  // the kernel reports twice the size set
  }
  std::memcpy(optVal, &v, sizeof v);
  *optLen = sizeof v;
  return 0;
}

int ioctlsocket(SOCKET s, long cmd, u_long* arg) {
  auto k = sockOrFail(s);
  if (!k) return SOCKET_ERROR;
  if (!arg) return fail(WSAEFAULT);
  if (cmd == wk::kFionBio) {
    SockLock g;
    // Only the switch to blocking is refused; asking for non-blocking mode is fine while a mask is
    // set.
    if (!*arg && k->mask) return fail(WSAEINVAL);  // still selected: must stay non-blocking
    if (*arg)
      k->clear(kBlocking);
    else
      k->set(kBlocking);
    // The flag and the descriptor's mode change under the same lock, so other holders of the lock
    // don't see one without the other.
    setNonBlocking(k->fd, *arg != 0);
    return 0;
  }
  if (cmd == wk::kFionRead) {
    *arg = static_cast<u_long>(bytesWaiting(k->fd));
    return 0;
  }
  return fail(WSAEINVAL);
}

// Returns the address in network byte order, or kInaddrNone for bad text. Leading zeros don't mean
// octal: "010" is read as 10.
uint32_t inet_addr(const char* text) {
  if (!text || !*text) return wk::kInaddrNone;
  // Dotted decimal only: four parts of 0 to 255.
  uint32_t parts[4];
  int n = 0;
  const char* p = text;
  while (n < 4) {
    // Each part must begin with a digit, which rejects empty parts ("1..2.3"), signs and leading
    // blanks.
    if (*p < '0' || *p > '9') return wk::kInaddrNone;
    uint32_t v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<uint32_t>(*p++ - '0');
      // Tested after each digit, so v cannot overflow on a long run of digits; "256" fails on its
      // value and "0001" on its fourth digit.
      if (++digits > 3 || v > 255) return wk::kInaddrNone;
    }
    parts[n++] = v;
    if (n < 4) {
      if (*p != '.') return wk::kInaddrNone;
      ++p;
    }
  }
  if (*p) return wk::kInaddrNone;
  uint32_t host = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
  return __builtin_bswap32(host);
}

char* inet_ntoa(in_addr addr) {
  // s_addr is already in network order, so its bytes in memory are the four parts from left to
  // right and need no swap.
  const auto* b = reinterpret_cast<const unsigned char*>(&addr.s_addr);
  std::snprintf(tNtoa, sizeof tNtoa, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return tNtoa;
}

// The parentheses around the name stop a function-like macro of the same name in the system
// headers from expanding here. The swap assumes a little-endian host: 0x1234 becomes 0x3412.
uint16_t(htons)(uint16_t v) { return __builtin_bswap16(v); }
uint16_t(ntohs)(uint16_t v) { return __builtin_bswap16(v); }
uint32_t(htonl)(uint32_t v) { return __builtin_bswap32(v); }
uint32_t(ntohl)(uint32_t v) { return __builtin_bswap32(v); }

int gethostname(char* name, int len) {
  if (!name || len <= 0) return fail(WSAEFAULT);
  // The leading :: matters: without it the name would resolve to this function, which would call
  // itself without end.
  if (::gethostname(name, static_cast<size_t>(len)) != 0) return failErrno();
  return 0;
}

}  // namespace win
