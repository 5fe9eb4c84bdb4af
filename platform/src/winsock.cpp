// The WinSock constants must be taken before the system socket headers define macros of the
// same names.
#define VORN_WINSOCK_INTERNAL
#include "win/winsock.h"

namespace wk {
constexpr int kAfInet = win::AF_INET;
constexpr int kSockStream = win::SOCK_STREAM;
constexpr int kSockDgram = win::SOCK_DGRAM;
constexpr int kSolSocket = win::SOL_SOCKET;
constexpr int kSoDebug = win::SO_DEBUG;
constexpr int kSoReuseAddr = win::SO_REUSEADDR;
constexpr int kSoKeepAlive = win::SO_KEEPALIVE;
constexpr int kSoBroadcast = win::SO_BROADCAST;
constexpr int kSoLinger = win::SO_LINGER;
constexpr int kSoSndBuf = win::SO_SNDBUF;
constexpr int kSoRcvBuf = win::SO_RCVBUF;
constexpr int kSoSndTimeo = win::SO_SNDTIMEO;
constexpr int kSoRcvTimeo = win::SO_RCVTIMEO;
constexpr int kSoError = win::SO_ERROR;
constexpr int kSoType = win::SO_TYPE;
constexpr int kIpProtoTcp = win::IPPROTO_TCP;
constexpr int kTcpNoDelay = win::TCP_NODELAY;
constexpr int kMsgOob = win::MSG_OOB;
constexpr int kMsgPeek = win::MSG_PEEK;
constexpr long kFionRead = win::FIONREAD;
constexpr long kFionBio = win::FIONBIO;
constexpr uint32_t kInaddrNone = win::INADDR_NONE;
}  // namespace wk

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform_internal.h"

namespace {

using win::DWORD;
using win::HWND;
using win::LONG;
using win::SOCKET;
using win::UINT;
using win::WORD;

struct Sock {
  int fd = -1;
  int type = SOCK_STREAM;
  bool listening = false;
  bool connecting = false;
  bool connected = false;
  bool eof = false;    // the peer's close was seen
  bool dead = false;   // failed or reset: no more events
  bool quiet = false;  // readiness without news: not watched until the owner acts
  int pendingConnect = -1;  // outcome of a connect that ended at once (WinSock number or 0)
  bool nonBlocking = true;
  bool sendShut = false;
  HWND hwnd = nullptr;
  UINT msg = 0;
  LONG mask = 0;
  DWORD owner = 0;
  bool readEnabled = true;
  bool acceptEnabled = true;
  bool closeEnabled = true;
  bool writeWanted = false;
};

struct Event {
  HWND hwnd;
  UINT msg;
  SOCKET s;
  WORD event;
  WORD error;
};

std::mutex& sockLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::unordered_map<SOCKET, std::shared_ptr<Sock>>& socks() {
  static auto* m = new std::unordered_map<SOCKET, std::shared_ptr<Sock>>;
  return *m;
}

std::shared_ptr<Sock> findSock(SOCKET s) {
  std::lock_guard g(sockLock());
  auto it = socks().find(s);
  return it == socks().end() ? nullptr : it->second;
}

void setError(int wsa) { win::SetLastError(static_cast<DWORD>(wsa)); }
int failErrno() {
  setError(vorn::wsaErrorFromErrno(errno));
  return win::SOCKET_ERROR;
}
int fail(int wsa) {
  setError(wsa);
  return win::SOCKET_ERROR;
}

std::shared_ptr<Sock> sockOrFail(SOCKET s) {
  auto k = findSock(s);
  if (!k) setError(win::WSAENOTSOCK);
  return k;
}

void post(const std::vector<Event>& evs) {
  for (const Event& e : evs)
    if (e.hwnd && e.msg) win::PostMessage(e.hwnd, e.msg, e.s, win::WSAMAKESELECTREPLY(e.event, e.error));
}

void wakeOwner(const Sock& k) {
  if (k.owner && k.owner != win::GetCurrentThreadId()) vorn::detail::wakeThreadId(k.owner);
}

int soError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

int bytesWaiting(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0) return 0;
  return n;
}

bool toNative(const win::sockaddr* name, int len, sockaddr_in* out) {
  if (!name || len < static_cast<int>(sizeof(win::sockaddr_in))) return false;
  win::sockaddr_in in;
  std::memcpy(&in, name, sizeof in);
  std::memset(out, 0, sizeof *out);
  out->sin_family = in.sin_family == wk::kAfInet ? AF_INET : static_cast<sa_family_t>(in.sin_family);
  out->sin_port = in.sin_port;
  out->sin_addr.s_addr = in.sin_addr.s_addr;
  return true;
}

int fromNative(const sockaddr_in& in, win::sockaddr* name, int* len) {
  if (!name || !len) return 0;
  if (*len < static_cast<int>(sizeof(win::sockaddr_in))) return fail(win::WSAEFAULT);
  win::sockaddr_in out{};
  out.sin_family = in.sin_family == AF_INET ? wk::kAfInet : static_cast<int16_t>(in.sin_family);
  out.sin_port = in.sin_port;
  out.sin_addr.s_addr = in.sin_addr.s_addr;
  std::memcpy(name, &out, sizeof out);
  *len = sizeof out;
  return 0;
}

bool isConnectFailure(int e) {
  return e == ECONNREFUSED || e == ENETUNREACH || e == EHOSTUNREACH || e == ETIMEDOUT ||
         e == ECONNRESET;
}

void setNonBlocking(int fd, bool on) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
}

// Maps a WinSock option to the system's; false when unknown.
bool mapOption(int level, int name, int* nlevel, int* nname) {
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
  if (level == wk::kIpProtoTcp && name == wk::kTcpNoDelay) {
    *nlevel = IPPROTO_TCP;
    *nname = TCP_NODELAY;
    return true;
  }
  return false;
}

thread_local char tNtoa[16];
int gStartups = 0;

}  // namespace

namespace vorn {

int wsaErrorFromErrno(int err) {
  switch (err) {
    case 0: return 0;
    case EINTR: return win::WSAEINTR;
    case EBADF: return win::WSAENOTSOCK;
    case EACCES: case EPERM: return win::WSAEACCES;
    case EFAULT: return win::WSAEFAULT;
    case EINVAL: return win::WSAEINVAL;
    case EMFILE: case ENFILE: return win::WSAEMFILE;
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

namespace detail {

bool threadHasSockets() {
  DWORD tid = win::GetCurrentThreadId();
  std::lock_guard g(sockLock());
  for (auto& [s, k] : socks())
    if (k->owner == tid && k->mask && !k->dead) return true;
  return false;
}

void socketPollPrepare(SocketPoll& p) {
  DWORD tid = win::GetCurrentThreadId();
  std::vector<Event> evs;
  {
    std::lock_guard g(sockLock());
    for (auto& [s, k] : socks()) {
      if (k->owner != tid || !k->mask || k->dead || k->quiet) continue;
      if (k->pendingConnect >= 0) {
        int err = k->pendingConnect;
        k->pendingConnect = -1;
        k->connecting = false;
        if (err == 0) {
          k->connected = true;
          k->writeWanted = true;
        } else {
          k->dead = true;
        }
        if (k->mask & win::FD_CONNECT)
          evs.push_back({k->hwnd, k->msg, s, static_cast<WORD>(win::FD_CONNECT), static_cast<WORD>(err)});
        continue;
      }
      short ev = 0;
      if (k->connecting) {
        ev = POLLOUT;
      } else if (k->listening) {
        if ((k->mask & win::FD_ACCEPT) && k->acceptEnabled) ev = POLLIN;
      } else if (k->connected) {
        if (!k->eof) {
          if ((k->mask & win::FD_READ) && k->readEnabled)
            ev |= POLLIN | POLLRDHUP;
          else if (!(k->mask & win::FD_READ) && (k->mask & win::FD_CLOSE) && k->closeEnabled)
            ev |= POLLRDHUP;
        }
        if ((k->mask & win::FD_WRITE) && k->writeWanted) ev |= POLLOUT;
      }
      if (ev) {
        p.fds.push_back(pollfd{k->fd, ev, 0});
        p.socks.push_back(s);
      }
    }
  }
  post(evs);
}

void socketPollDispatch(const SocketPoll& p) {
  std::vector<Event> evs;
  {
    std::lock_guard g(sockLock());
    for (size_t i = 0; i < p.fds.size(); ++i) {
      short rev = p.fds[i].revents;
      if (!rev || p.socks[i] == win::INVALID_SOCKET) continue;
      auto it = socks().find(p.socks[i]);
      if (it == socks().end() || it->second->fd != p.fds[i].fd) continue;
      Sock& k = *it->second;
      SOCKET s = it->first;
      auto add = [&](LONG event, int err) {
        if (k.mask & event) evs.push_back({k.hwnd, k.msg, s, static_cast<WORD>(event), static_cast<WORD>(err)});
      };
      bool changed = false;
      if (k.connecting) {
        int err = vorn::wsaErrorFromErrno(soError(k.fd));
        k.connecting = false;
        changed = true;
        if (err == 0) {
          k.connected = true;
          k.writeWanted = true;
        } else {
          k.dead = true;
        }
        add(win::FD_CONNECT, err);
      } else if (k.listening) {
        if (rev & POLLIN) {
          k.acceptEnabled = false;
          changed = true;
          add(win::FD_ACCEPT, 0);
        }
      } else if (k.connected) {
        if (rev & POLLERR) {
          int err = vorn::wsaErrorFromErrno(soError(k.fd));
          if (err) {
            k.dead = true;
            changed = true;
            if (k.closeEnabled) add(win::FD_CLOSE, err);
            k.closeEnabled = false;
          }
        }
        if (!k.dead && (rev & (POLLIN | POLLRDHUP | POLLHUP)) && !k.eof) {
          int avail = bytesWaiting(k.fd);
          if (avail > 0 && (k.mask & win::FD_READ)) {
            if (k.readEnabled) {
              k.readEnabled = false;
              changed = true;
              add(win::FD_READ, 0);
            }
          } else if (avail == 0 || (rev & POLLRDHUP)) {
            // Peer closed, and (for a reader) every byte has been taken.
            int err = vorn::wsaErrorFromErrno(soError(k.fd));
            k.eof = true;
            changed = true;
            if (k.closeEnabled) add(win::FD_CLOSE, err);
            k.closeEnabled = false;
            if (err) k.dead = true;
          }
        }
        if (!k.dead && (rev & POLLOUT) && k.writeWanted) {
          k.writeWanted = false;
          changed = true;
          add(win::FD_WRITE, 0);
        }
      }
      if (!changed) k.quiet = true;  // watched again once the owner acts on the socket
    }
  }
  post(evs);
}

}  // namespace detail
}  // namespace vorn

namespace win {

int WSAStartup(WORD versionRequested, WSADATA* data) {
  if (data) {
    std::memset(data, 0, sizeof *data);
    data->wVersion = versionRequested ? versionRequested : MAKEWORD(1, 1);
    data->wHighVersion = MAKEWORD(2, 2);
    std::snprintf(data->szDescription, sizeof data->szDescription, "vorn sockets");
    std::snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "Running");
    data->iMaxSockets = 0x7FFF;
    data->iMaxUdpDg = 0xFFFF - 28;
  }
  std::lock_guard g(sockLock());
  ++gStartups;
  return 0;
}

int WSACleanup() {
  std::lock_guard g(sockLock());
  if (gStartups > 0) --gStartups;
  return 0;
}

int WSAGetLastError() { return static_cast<int>(GetLastError()); }
void WSASetLastError(int error) { SetLastError(static_cast<DWORD>(error)); }

int WSAAsyncSelect(SOCKET s, HWND hwnd, UINT msg, LONG events) {
  DWORD owner = events ? vorn::detail::windowThread(hwnd) : 0;
  if (events && !owner) return fail(WSAEINVAL);
  auto k = sockOrFail(s);
  if (!k) return SOCKET_ERROR;
  {
    std::lock_guard g(sockLock());
    k->hwnd = events ? hwnd : nullptr;
    k->msg = events ? msg : 0;
    k->mask = events;
    k->owner = owner;
    k->readEnabled = k->acceptEnabled = k->closeEnabled = true;
    k->writeWanted = k->connected;
    k->quiet = false;
    k->nonBlocking = true;
  }
  setNonBlocking(k->fd, true);
  wakeOwner(*k);
  return 0;
}

SOCKET socket(int af, int type, int protocol) {
  if (af != wk::kAfInet) {
    setError(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  int ntype = type == wk::kSockStream ? SOCK_STREAM : type == wk::kSockDgram ? SOCK_DGRAM : -1;
  if (ntype < 0) {
    setError(WSAESOCKTNOSUPPORT);
    return INVALID_SOCKET;
  }
  int fd = ::socket(AF_INET, ntype | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    failErrno();
    return INVALID_SOCKET;
  }
  auto k = std::make_shared<Sock>();
  k->fd = fd;
  k->type = ntype;
  std::lock_guard g(sockLock());
  socks()[static_cast<SOCKET>(fd)] = k;
  return static_cast<SOCKET>(fd);
}

int bind(SOCKET s, const sockaddr* name, int nameLen) {
  auto k = sockOrFail(s);
  if (!k) return SOCKET_ERROR;
  ::sockaddr_in a;
  if (!toNative(name, nameLen, &a)) return fail(WSAEFAULT);
  if (k->type == SOCK_STREAM) {
    // A listener must bind again at once after its port was used (TIME_WAIT).
    int one = 1;
    ::setsockopt(k->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (::bind(k->fd, reinterpret_cast<const ::sockaddr*>(&a), sizeof a) != 0) return failErrno();
  return 0;
}

int listen(SOCKET s, int backlog) {
  auto k = sockOrFail(s);
  if (!k) return SOCKET_ERROR;
  int one = 1;
  ::setsockopt(k->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::listen(k->fd, backlog) != 0) return failErrno();
  std::lock_guard g(sockLock());
  k->listening = true;
  k->quiet = false;
  return 0;
}

SOCKET accept(SOCKET s, sockaddr* addr, int* addrLen) {
  auto k = sockOrFail(s);
  if (!k) return INVALID_SOCKET;
  ::sockaddr_in a{};
  socklen_t len = sizeof a;
  int fd;
  do {
    fd = ::accept4(k->fd, reinterpret_cast<::sockaddr*>(&a), &len, SOCK_CLOEXEC | (k->nonBlocking ? SOCK_NONBLOCK : 0));
  } while (fd < 0 && errno == EINTR);
  {
    std::lock_guard g(sockLock());
    k->acceptEnabled = true;
    k->quiet = false;
  }
  wakeOwner(*k);
  if (fd < 0) {
    failErrno();
    return INVALID_SOCKET;
  }
  auto n = std::make_shared<Sock>();
  n->fd = fd;
  n->connected = true;
  n->nonBlocking = k->nonBlocking;
  if (!n->nonBlocking) setNonBlocking(fd, false);
  {
    std::lock_guard g(sockLock());
    // The accepted socket takes over the listener's selection; it is writable at once.
    n->hwnd = k->hwnd;
    n->msg = k->msg;
    n->mask = k->mask;
    n->owner = k->owner;
    n->writeWanted = true;
    socks()[static_cast<SOCKET>(fd)] = n;
  }
  if (addr && addrLen) fromNative(a, addr, addrLen);
  return static_cast<SOCKET>(fd);
}

int connect(SOCKET s, const sockaddr* name, int nameLen) {
  auto k = sockOrFail(s);
  if (!k) return SOCKET_ERROR;
  ::sockaddr_in a;
  if (!toNative(name, nameLen, &a)) return fail(WSAEFAULT);
  {
    std::lock_guard g(sockLock());
    if (k->connected) return fail(WSAEISCONN);
    if (k->connecting || k->pendingConnect >= 0) return fail(WSAEALREADY);
  }
  int r;
  do {
    r = ::connect(k->fd, reinterpret_cast<const ::sockaddr*>(&a), sizeof a);
  } while (r != 0 && errno == EINTR && !k->nonBlocking);
  int e = r == 0 ? 0 : errno;
  if (!k->nonBlocking) {
    if (r != 0) return failErrno();
    std::lock_guard g(sockLock());
    k->connected = true;
    return 0;
  }
  {
    std::lock_guard g(sockLock());
    k->quiet = false;
    if (r == 0) {
      k->pendingConnect = 0;  // reported as FD_CONNECT like any other non-blocking connect
    } else if (e == EINPROGRESS || e == EINTR) {
      k->connecting = true;
    } else if (isConnectFailure(e)) {
      // WinSock reports a refused connect through FD_CONNECT, never at once.
      k->pendingConnect = vorn::wsaErrorFromErrno(e);
    } else {
      setError(vorn::wsaErrorFromErrno(e));
      return SOCKET_ERROR;
    }
  }
  wakeOwner(*k);
  return fail(WSAEWOULDBLOCK);
}

int send(SOCKET s, const char* buf, int len, int flags) {
  auto k = sockOrFail(s);
  if (!k) return SOCKET_ERROR;
  if (len < 0 || (!buf && len)) return fail(WSAEFAULT);
  int nflags = MSG_NOSIGNAL | ((flags & wk::kMsgOob) ? MSG_OOB : 0);
  ssize_t n;
  do {
    n = ::send(k->fd, buf, static_cast<size_t>(len), nflags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      std::lock_guard g(sockLock());
      k->writeWanted = true;
      k->quiet = false;
    }
    wakeOwner(*k);
    int wsa = vorn::wsaErrorFromErrno(e);
    if (e == EPIPE) {
      std::lock_guard g(sockLock());
      if (k->sendShut)
        wsa = WSAESHUTDOWN;
      else if (!k->connected)
        wsa = WSAENOTCONN;
    }
    setError(wsa);
    return SOCKET_ERROR;
  }
  return static_cast<int>(n);
}

int recv(SOCKET s, char* buf, int len, int flags) {
  auto k = sockOrFail(s);
  if (!k) return SOCKET_ERROR;
  if (len < 0 || (!buf && len)) return fail(WSAEFAULT);
  bool peek = (flags & wk::kMsgPeek) != 0;
  int nflags = (peek ? MSG_PEEK : 0) | ((flags & wk::kMsgOob) ? MSG_OOB : 0);
  ssize_t n;
  do {
    n = ::recv(k->fd, buf, static_cast<size_t>(len), nflags);
  } while (n < 0 && errno == EINTR);
  int e = errno;
  if (!peek) {
    // A receive re-enables FD_READ (a peek does not: it would repost a partial line forever).
    std::lock_guard g(sockLock());
    k->readEnabled = true;
    k->quiet = false;
  }
  wakeOwner(*k);
  if (n < 0) {
    setError(vorn::wsaErrorFromErrno(e));
    return SOCKET_ERROR;
  }
  return static_cast<int>(n);
}

int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int toLen) {
  if (!to) return send(s, buf, len, flags);
  auto k = sockOrFail(s);
  if (!k) return SOCKET_ERROR;
  ::sockaddr_in a;
  if (!toNative(to, toLen, &a) || len < 0) return fail(WSAEFAULT);
  ssize_t n = ::sendto(k->fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL,
                       reinterpret_cast<const ::sockaddr*>(&a), sizeof a);
  if (n < 0) {
    if (errno == EAGAIN) {
      std::lock_guard g(sockLock());
      k->writeWanted = true;
      k->quiet = false;
    }
    return failErrno();
  }
  return static_cast<int>(n);
}

int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromLen) {
  auto k = sockOrFail(s);
  if (!k) return SOCKET_ERROR;
  if (len < 0) return fail(WSAEFAULT);
  bool peek = (flags & wk::kMsgPeek) != 0;
  ::sockaddr_in a{};
  socklen_t alen = sizeof a;
  ssize_t n = ::recvfrom(k->fd, buf, static_cast<size_t>(len), peek ? MSG_PEEK : 0,
                         reinterpret_cast<::sockaddr*>(&a), &alen);
  int e = errno;
  if (!peek) {
    std::lock_guard g(sockLock());
    k->readEnabled = true;
    k->quiet = false;
  }
  if (n < 0) return fail(vorn::wsaErrorFromErrno(e));
  if (from && fromLen) fromNative(a, from, fromLen);
  return static_cast<int>(n);
}

int closesocket(SOCKET s) {
  std::shared_ptr<Sock> k;
  {
    std::lock_guard g(sockLock());
    auto it = socks().find(s);
    if (it == socks().end()) return fail(WSAENOTSOCK);
    k = it->second;
    socks().erase(it);
  }
  // Events of this socket still queued would reach a later socket with the same number.
  if (k->hwnd && k->msg) vorn::detail::purgePosted(k->hwnd, k->msg, s);
  if (::close(k->fd) != 0 && errno != EINTR) return failErrno();
  return 0;
}

int shutdown(SOCKET s, int how) {
  auto k = sockOrFail(s);
  if (!k) return SOCKET_ERROR;
  int nhow = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : how == SD_BOTH ? SHUT_RDWR : -1;
  if (nhow < 0) return fail(WSAEINVAL);
  if (::shutdown(k->fd, nhow) != 0) return failErrno();
  if (how != SD_RECEIVE) {
    std::lock_guard g(sockLock());
    k->sendShut = true;
  }
  return 0;
}

int getsockname(SOCKET s, sockaddr* name, int* nameLen) {
  auto k = sockOrFail(s);
  if (!k) return SOCKET_ERROR;
  if (!name || !nameLen) return fail(WSAEFAULT);
  ::sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(k->fd, reinterpret_cast<::sockaddr*>(&a), &len) != 0) return failErrno();
  // WinSock refuses the name of a socket that is neither bound nor connected.
  if (a.sin_port == 0 && a.sin_addr.s_addr == 0) return fail(WSAEINVAL);
  return fromNative(a, name, nameLen);
}

int getpeername(SOCKET s, sockaddr* name, int* nameLen) {
  auto k = sockOrFail(s);
  if (!k) return SOCKET_ERROR;
  if (!name || !nameLen) return fail(WSAEFAULT);
  ::sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getpeername(k->fd, reinterpret_cast<::sockaddr*>(&a), &len) != 0) return failErrno();
  return fromNative(a, name, nameLen);
}

int setsockopt(SOCKET s, int level, int optName, const char* optVal, int optLen) {
  auto k = sockOrFail(s);
  if (!k) return SOCKET_ERROR;
  int nlevel, nname;
  if (!mapOption(level, optName, &nlevel, &nname)) return fail(WSAENOPROTOOPT);
  if (!optVal || optLen < 1) return fail(WSAEFAULT);
  int r;
  if (nname == SO_LINGER && nlevel == SOL_SOCKET) {
    if (optLen < static_cast<int>(sizeof(win::linger))) return fail(WSAEFAULT);
    win::linger wl;
    std::memcpy(&wl, optVal, sizeof wl);
    ::linger l{wl.l_onoff ? 1 : 0, wl.l_linger};
    r = ::setsockopt(k->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else if (nlevel == SOL_SOCKET && (nname == SO_SNDTIMEO || nname == SO_RCVTIMEO)) {
    DWORD ms = 0;
    std::memcpy(&ms, optVal, std::min<size_t>(sizeof ms, static_cast<size_t>(optLen)));
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    r = ::setsockopt(k->fd, SOL_SOCKET, nname, &tv, sizeof tv);
  } else {
    int v = 0;
    if (optLen >= static_cast<int>(sizeof(int)))
      std::memcpy(&v, optVal, sizeof v);
    else
      v = static_cast<unsigned char>(optVal[0]);  // a one-byte BOOL
    r = ::setsockopt(k->fd, nlevel, nname, &v, sizeof v);
  }
  return r == 0 ? 0 : failErrno();
}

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
    win::linger wl{static_cast<u_short>(l.l_onoff), static_cast<u_short>(l.l_linger)};
    std::memcpy(optVal, &wl, sizeof wl);
    *optLen = sizeof wl;
    return 0;
  }
  if (*optLen < static_cast<int>(sizeof(int))) return fail(WSAEFAULT);
  int v = 0;
  if (nlevel == SOL_SOCKET && nname == SO_ERROR) {
    std::lock_guard g(sockLock());
    if (k->pendingConnect > 0) {
      v = k->pendingConnect;
      k->pendingConnect = -1;
    } else {
      v = vorn::wsaErrorFromErrno(soError(k->fd));
    }
  } else if (nlevel == SOL_SOCKET && (nname == SO_SNDTIMEO || nname == SO_RCVTIMEO)) {
    timeval tv{};
    socklen_t len = sizeof tv;
    if (::getsockopt(k->fd, SOL_SOCKET, nname, &tv, &len) != 0) return failErrno();
    v = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
  } else {
    socklen_t len = sizeof v;
    if (::getsockopt(k->fd, nlevel, nname, &v, &len) != 0) return failErrno();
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
    std::lock_guard g(sockLock());
    if (!*arg && k->mask) return fail(WSAEINVAL);  // still selected: must stay non-blocking
    k->nonBlocking = *arg != 0;
    setNonBlocking(k->fd, k->nonBlocking);
    return 0;
  }
  if (cmd == wk::kFionRead) {
    *arg = static_cast<u_long>(bytesWaiting(k->fd));
    return 0;
  }
  return fail(WSAEINVAL);
}

uint32_t inet_addr(const char* text) {
  if (!text || !*text) return wk::kInaddrNone;
  // Dotted decimal only: four parts of 0 to 255.
  uint32_t parts[4];
  int n = 0;
  const char* p = text;
  while (n < 4) {
    if (*p < '0' || *p > '9') return wk::kInaddrNone;
    uint32_t v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<uint32_t>(*p++ - '0');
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
  const auto* b = reinterpret_cast<const unsigned char*>(&addr.s_addr);
  std::snprintf(tNtoa, sizeof tNtoa, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return tNtoa;
}

uint16_t(htons)(uint16_t v) { return __builtin_bswap16(v); }
uint16_t(ntohs)(uint16_t v) { return __builtin_bswap16(v); }
uint32_t(htonl)(uint32_t v) { return __builtin_bswap32(v); }
uint32_t(ntohl)(uint32_t v) { return __builtin_bswap32(v); }

int gethostname(char* name, int len) {
  if (!name || len <= 0) return fail(WSAEFAULT);
  if (::gethostname(name, static_cast<size_t>(len)) != 0) return failErrno();
  return 0;
}

}  // namespace win
