// WinSock over BSD sockets: the socket registry; making, connecting, sending, receiving, closing.
#include "socket_internal.h"

namespace vorn::platform {

namespace {
// Tracks lock ownership for each thread, because std::mutex cannot say whether the calling thread
// holds it. The asserts in SockLock, post and wakeOwner rest on this flag.
thread_local bool tSockLockHeld = false;
}  // namespace

// The mutex is allocated once and never deleted, so it stays usable while static objects are being
// destroyed at exit.
std::mutex& sockLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
// The key is the native descriptor number cast to SOCKET. Hold a SockLock for every access to the
// map and for as long as an iterator into it is in use.
std::unordered_map<win::SOCKET, std::shared_ptr<Sock>>& socks() {
  static auto* m = new std::unordered_map<win::SOCKET, std::shared_ptr<Sock>>;
  return *m;
}

// The assert comes before the lock because locking a std::mutex twice from one thread is undefined
// and would usually hang.
SockLock::SockLock() {
  VORN_ASSERT(!tSockLockHeld);  // not recursive
  sockLock().lock();
  tSockLockHeld = true;
}
SockLock::~SockLock() {
  tSockLockHeld = false;
  sockLock().unlock();
}
bool SockLock::held() { return tSockLockHeld; }

// Returns a shared reference, so the Sock object outlives a closesocket on another thread that
// drops the registry's own reference. Takes SockLock itself, so the caller must not hold it.
std::shared_ptr<Sock> findSock(win::SOCKET s) {
  SockLock g;
  auto it = socks().find(s);
  return it == socks().end() ? nullptr : it->second;
}

// Only records the error; the caller picks its own failure value, SOCKET_ERROR in send or
// INVALID_SOCKET in accept.
std::shared_ptr<Sock> sockOrFail(win::SOCKET s) {
  auto k = findSock(s);
  if (!k) setError(win::WSAENOTSOCK);
  return k;
}

void setError(int wsa) { win::SetLastError(static_cast<win::DWORD>(wsa)); }
// Reads errno at the moment of the call, so it belongs directly after the failed system call.
int failErrno() {
  setError(vorn::wsaErrorFromErrno(errno));
  return win::SOCKET_ERROR;
}
int fail(int wsa) {
  setError(wsa);
  return win::SOCKET_ERROR;
}

// Must run after the lock is released, which the assert enforces. Events without a window or a
// message are skipped.
void post(const std::vector<Event>& evs) {
  VORN_ASSERT(!SockLock::held());
  for (const Event& e : evs)
    if (e.hwnd && e.msg) win::PostMessage(e.hwnd, e.msg, e.s, win::WSAMAKESELECTREPLY(e.event, e.error));
}

// A socket with no owner needs no wake, and neither does a call made on the owner's own thread.
void wakeOwner(const Sock& k) {
  VORN_ASSERT(!SockLock::held());
  if (k.owner && k.owner != win::GetCurrentThreadId()) vorn::detail::wakeThreadId(k.owner);
}

// Reading SO_ERROR also clears it in the kernel, so a second call normally gives 0. If getsockopt
// itself fails, its errno is returned in place of the socket's error.
int soError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

// A result of 0 means either that nothing is waiting or that the query failed; callers cannot tell
// the two apart.
int bytesWaiting(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0) return 0;
  return n;
}

// Reads the flags first and changes one bit, so the other status flags survive. If they cannot be
// read, the mode stays as it was.
void setNonBlocking(int fd, bool on) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
}

// Returns false for a null or too short address and then leaves out untouched; a longer length is
// accepted. Port and address are copied without a swap, since both sides hold them in network byte
// order.
bool toNative(const win::sockaddr* name, int len, sockaddr_in* out) {
  if (!name || len < static_cast<int>(sizeof(win::sockaddr_in))) return false;
  win::sockaddr_in in;
  // Copying bytes avoids relying on the alignment of the caller's buffer.
  std::memcpy(&in, name, sizeof in);
  std::memset(out, 0, sizeof *out);
  out->sin_family = in.sin_family == wk::kAfInet ? AF_INET : static_cast<sa_family_t>(in.sin_family);
  out->sin_port = in.sin_port;
  out->sin_addr.s_addr = in.sin_addr.s_addr;
  return true;
}

// The length is both input and output: the buffer size on entry, the size written on return. A
// null pointer counts as success with nothing written, so a caller that needs an address must
// check for null first, as getsockname does.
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

namespace {

// Picks the errors that a non-blocking connect delivers later through FD_CONNECT. Other errors,
// such as EACCES, are returned by connect at once.
bool isConnectFailure(int e) {
  return e == ECONNREFUSED || e == ENETUNREACH || e == EHOSTUNREACH || e == ETIMEDOUT ||
         e == ECONNRESET;
}

}  // namespace
}  // namespace vorn::platform

namespace win {

using namespace vorn::platform;

SOCKET socket(int af, int type, int protocol) {
  if (af != wk::kAfInet) {
    setError(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  // Only stream and datagram sockets are supported; -1 marks any other type, which is refused
  // before a descriptor exists.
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
  // The Sock is private to this thread until it enters the map, so its fields are filled without
  // the lock. The slot is free because closesocket erases an entry before it releases the
  // descriptor number.
  SockLock g;
  socks()[static_cast<SOCKET>(fd)] = k;
  return static_cast<SOCKET>(fd);
}

int bind(SOCKET s, const sockaddr* name, int nameLen) {
  auto k = sockOrFail(s);
  if (!k) return SOCKET_ERROR;
  ::sockaddr_in a;
  if (!toNative(name, nameLen, &a)) return fail(WSAEFAULT);
  // Datagram sockets are left out: on Linux the option would let two of them share one port
  // instead of failing the second bind.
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
  // The state changes only after the native call has succeeded, so a failed listen leaves the
  // recorded state alone.
  SockLock g;
  k->enter(kListening);
  k->clear(kQuiet);
  return 0;
}

SOCKET accept(SOCKET s, sockaddr* addr, int* addrLen) {
  auto k = sockOrFail(s);
  if (!k) return INVALID_SOCKET;
  bool nonBlocking;
  {
    // The mode is copied out so that the lock is not held across accept4, which can block and
    // would stall every other socket call.
    SockLock g;
    nonBlocking = !k->has(kBlocking);
  }
  ::sockaddr_in a{};
  socklen_t len = sizeof a;
  int fd;
  do {
    // Linux does not pass the listener's non-blocking mode on to the accepted descriptor, so it is
    // requested here.
    fd = ::accept4(k->fd, reinterpret_cast<::sockaddr*>(&a), &len, SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0));
  } while (fd < 0 && errno == EINTR);
  {
    SockLock g;
    // Cleared whether or not a connection was taken, which lets FD_ACCEPT be reported again.
    k->clear(kAcceptReported | kQuiet);
  }
  wakeOwner(*k);
  if (fd < 0) {
    failErrno();
    return INVALID_SOCKET;
  }
  auto n = std::make_shared<Sock>();
  n->fd = fd;
  n->enter(kConnected);
  if (!nonBlocking) {
    n->set(kBlocking);
    setNonBlocking(fd, false);
  }
  {
    // The selection is copied and the socket registered under one lock, so a thread that finds the
    // new socket also sees its window, message, mask and owner.
    SockLock g;
    // The accepted socket takes over the listener's selection; it is writable at once.
    n->hwnd = k->hwnd;
    n->msg = k->msg;
    n->mask = k->mask;
    n->owner = k->owner;
    n->set(kWriteWanted);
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
  bool nonBlocking;
  {
    SockLock g;
    if (k->has(kConnected)) return fail(WSAEISCONN);
    // An attempt that has ended but is still marked kConnectEnded also counts as in progress, so a
    // second connect gets WSAEALREADY.
    if (k->has(kConnecting | kConnectEnded)) return fail(WSAEALREADY);
    nonBlocking = !k->has(kBlocking);
  }
  int r;
  do {
    r = ::connect(k->fd, reinterpret_cast<const ::sockaddr*>(&a), sizeof a);
  } while (r != 0 && errno == EINTR && !nonBlocking);
  int e = r == 0 ? 0 : errno;
  // A blocking connect gives its outcome as the return value and leaves no result to be reported
  // through FD_CONNECT.
  if (!nonBlocking) {
    if (r != 0) return failErrno();
    SockLock g;
    k->enter(kConnected);
    return 0;
  }
  {
    SockLock g;
    k->clear(kQuiet);
    if (r == 0) {
      // Reported as FD_CONNECT like any other non-blocking connect.
      k->enter(kConnectEnded);
      k->connectError = 0;
    } else if (e == EINPROGRESS || e == EINTR) {
      // An interrupted non-blocking connect goes on in the kernel, so EINTR is handled like
      // EINPROGRESS and not retried.
      k->enter(kConnecting);
    } else if (isConnectFailure(e)) {
      // WinSock reports a refused connect through FD_CONNECT, never at once.
      k->enter(kConnectEnded);
      k->connectError = vorn::wsaErrorFromErrno(e);
    } else {
      setError(vorn::wsaErrorFromErrno(e));
      return SOCKET_ERROR;
    }
  }
  wakeOwner(*k);
  // Even an instant result ends here. For example, ECONNREFUSED is stored in connectError, the
  // state becomes kConnectEnded, and the caller sees only WSAEWOULDBLOCK.
  return fail(WSAEWOULDBLOCK);
}

int send(SOCKET s, const char* buf, int len, int flags) {
  auto k = sockOrFail(s);
  if (!k) return SOCKET_ERROR;
  if (len < 0 || (!buf && len)) return fail(WSAEFAULT);
  // Without MSG_NOSIGNAL, writing to a broken connection would raise SIGPIPE, which by default
  // ends the process. With it, the call fails with EPIPE.
  int nflags = MSG_NOSIGNAL | ((flags & wk::kMsgOob) ? MSG_OOB : 0);
  ssize_t n;
  do {
    n = ::send(k->fd, buf, static_cast<size_t>(len), nflags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // Saved at once, since the locking and waking below may change errno.
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      SockLock g;
      // Remembers that the caller ran out of buffer space and is waiting to write.
      k->set(kWriteWanted);
      k->clear(kQuiet);
    }
    wakeOwner(*k);
    int wsa = vorn::wsaErrorFromErrno(e);
    // EPIPE covers several WinSock cases: a send side shut down here gives WSAESHUTDOWN, a socket
    // not marked connected gives WSAENOTCONN, and the rest keep the general mapping.
    if (e == EPIPE) {
      SockLock g;
      if (k->has(kSendShut))
        wsa = WSAESHUTDOWN;
      else if (!k->has(kConnected))
        wsa = WSAENOTCONN;
    }
    setError(wsa);
    return SOCKET_ERROR;
  }
  // May be less than len; the caller has to send the remainder.
  return static_cast<int>(n);
}

int recv(SOCKET s, char* buf, int len, int flags) {
  auto k = sockOrFail(s);
  if (!k) return SOCKET_ERROR;
  if (len < 0 || (!buf && len)) return fail(WSAEFAULT);
  bool peek = (flags & wk::kMsgPeek) != 0;
  int nflags = (peek ? MSG_PEEK : 0) | ((flags & wk::kMsgOob) ? MSG_OOB : 0);
  // A datagram longer than the buffer is WSAEMSGSIZE (its first len bytes are stored).
  if (k->type == SOCK_DGRAM) nflags |= MSG_TRUNC;
  ssize_t n;
  do {
    n = ::recv(k->fd, buf, static_cast<size_t>(len), nflags);
  } while (n < 0 && errno == EINTR);
  int e = errno;
  // MSG_TRUNC makes the kernel return the datagram's full length: 600 bytes read into a 512-byte
  // buffer give n = 600, which becomes WSAEMSGSIZE. Streams do not set the flag, because on Linux
  // TCP it discards data.
  if (n > len) {
    n = -1;
    e = EMSGSIZE;
  }
  if (!peek) {
    // A receive re-enables FD_READ (a peek does not: it would repost a partial line forever).
    SockLock g;
    // Happens on failure too, so a receive that found nothing also re-enables the event.
    k->clear(kReadReported | kQuiet);
  }
  wakeOwner(*k);
  if (n < 0) {
    setError(vorn::wsaErrorFromErrno(e));
    return SOCKET_ERROR;
  }
  return static_cast<int>(n);
}

int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int toLen) {
  // With no destination this is a plain send to the connected peer.
  if (!to) return send(s, buf, len, flags);
  auto k = sockOrFail(s);
  if (!k) return SOCKET_ERROR;
  ::sockaddr_in a;
  if (!toNative(to, toLen, &a) || len < 0) return fail(WSAEFAULT);
  ssize_t n = ::sendto(k->fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL,
                       reinterpret_cast<const ::sockaddr*>(&a), sizeof a);
  if (n < 0) {
    if (errno == EAGAIN) {
      SockLock g;
      k->set(kWriteWanted);
      k->clear(kQuiet);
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
  const int nflags = (peek ? MSG_PEEK : 0) | (k->type == SOCK_DGRAM ? MSG_TRUNC : 0);
  ssize_t n = ::recvfrom(k->fd, buf, static_cast<size_t>(len), nflags, reinterpret_cast<::sockaddr*>(&a), &alen);
  int e = errno;
  if (n > len) {  // a datagram longer than the buffer (its first len bytes are stored)
    n = -1;
    e = EMSGSIZE;
  }
  if (!peek) {
    SockLock g;
    k->clear(kReadReported | kQuiet);
  }
  if (n < 0) return fail(vorn::wsaErrorFromErrno(e));
  if (from && fromLen) fromNative(a, from, fromLen);
  return static_cast<int>(n);
}

// The order matters: erase the entry, purge queued messages, then close. The kernel can reuse the
// number as soon as it is closed, and a later erase or purge could then hit another thread's new
// socket.
int closesocket(SOCKET s) {
  std::shared_ptr<Sock> k;
  {
    SockLock g;
    auto it = socks().find(s);
    if (it == socks().end()) return fail(WSAENOTSOCK);
    k = it->second;
    socks().erase(it);
  }
  // Events of this socket still queued would reach a later socket with the same number.
  if (k->hwnd && k->msg) vorn::detail::purgePosted(k->hwnd, k->msg, s);
  // On Linux the descriptor is already released when close reports EINTR, so this counts as
  // success and must not be retried.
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
    SockLock g;
    // Read by send to tell a local shutdown from a connection lost for other reasons.
    k->set(kSendShut);
  }
  return 0;
}

int getsockname(SOCKET s, sockaddr* name, int* nameLen) {
  auto k = sockOrFail(s);
  if (!k) return SOCKET_ERROR;
  // Checked here because fromNative would treat null as success.
  if (!name || !nameLen) return fail(WSAEFAULT);
  ::sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(k->fd, reinterpret_cast<::sockaddr*>(&a), &len) != 0) return failErrno();
  // WinSock refuses the name of a socket that is neither bound nor connected.
  if (a.sin_port == 0 && a.sin_addr.s_addr == 0) return fail(WSAEINVAL);
  // A socket bound to any address on port 5000 passes the test above, since only port and address
  // both zero are refused.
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

}  // namespace win
