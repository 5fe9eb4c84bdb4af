// Internals of the socket layer: WinSock constants taken before the system headers, the socket
// record with its state flags, the socket registry and the helpers its sources share.
//
// Include this header first in a socket source: win/winsock.h must be read before the system
// socket headers define macros of the same names (AF_INET, SOL_SOCKET, ...).
#pragma once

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
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform_internal.h"
#include "vorn/assert.h"

#pragma GCC visibility push(hidden)

namespace vorn::platform {

// The state of a socket is one flag set (Sock::flags). At most one of the four phase flags
// (kListening, kConnecting, kConnectEnded, kConnected) is set; a socket with none is new or
// only bound. The others refine the phase; every flag is off on a new socket.
enum SockFlag : uint32_t {
  kListening = 1u << 0,        // listen() succeeded: only FD_ACCEPT is watched
  kConnecting = 1u << 1,       // a non-blocking connect is under way; writability ends it
  kConnectEnded = 1u << 2,     // a connect ended at once; FD_CONNECT (connectError) still due
  kConnected = 1u << 3,        // connected or accepted: FD_READ, FD_WRITE and FD_CLOSE apply
  kEof = 1u << 4,              // the peer's close was seen
  kDead = 1u << 5,             // failed or reset: no more events
  kQuiet = 1u << 6,            // was ready without news: not polled until the owner acts on it
  kBlocking = 1u << 7,         // FIONBIO turned blocking mode on (sockets start non-blocking)
  kSendShut = 1u << 8,         // shutdown() ended the sending side
  kReadReported = 1u << 9,     // FD_READ reported; a recv (not a peek) enables it again
  kAcceptReported = 1u << 10,  // FD_ACCEPT reported; an accept enables it again
  kCloseReported = 1u << 11,   // FD_CLOSE reported (it comes once)
  kWriteWanted = 1u << 12,     // FD_WRITE is due at the next writability
};
constexpr uint32_t kPhaseFlags = kListening | kConnecting | kConnectEnded | kConnected;

// A socket of the layer. Every field but fd and type is read and written under sockLock().
struct Sock {
  int fd = -1;
  int type = SOCK_STREAM;
  uint32_t flags = 0;
  int connectError = 0;  // outcome of a connect that ended at once (WinSock number or 0)
  win::HWND hwnd = nullptr;
  win::UINT msg = 0;
  win::LONG mask = 0;  // selected events (WSAAsyncSelect)
  win::DWORD owner = 0;  // the thread whose waits watch it (its window's thread)

  bool has(uint32_t f) const { return (flags & f) != 0; }
  void set(uint32_t f) { flags |= f; }
  void clear(uint32_t f) { flags &= ~f; }
  // Moves to another phase, keeping the other flags.
  void enter(uint32_t phase) {
    VORN_ASSERT((phase & ~kPhaseFlags) == 0);
    flags = (flags & ~kPhaseFlags) | phase;
  }
  // The invariant of the phase flags.
  bool phaseValid() const {
    uint32_t p = flags & kPhaseFlags;
    return (p & (p - 1)) == 0;
  }
};

// An event to post once the socket lock is released.
struct Event {
  win::HWND hwnd;
  win::UINT msg;
  win::SOCKET s;
  win::WORD event;
  win::WORD error;
};

// The process-wide socket registry and its lock. The lock is never held while the layer calls
// into the message queue (posting, waking, looking up windows).
std::mutex& sockLock();
std::unordered_map<win::SOCKET, std::shared_ptr<Sock>>& socks();
// RAII holder of sockLock() that keeps the rule above checkable.
class SockLock {
 public:
  SockLock();
  ~SockLock();
  SockLock(const SockLock&) = delete;
  SockLock& operator=(const SockLock&) = delete;
  static bool held();  // by the calling thread
};

std::shared_ptr<Sock> findSock(win::SOCKET s);
std::shared_ptr<Sock> sockOrFail(win::SOCKET s);  // WSAENOTSOCK when unknown

// The thread's last error.
void setError(int wsa);
int failErrno();  // the WinSock number of errno; SOCKET_ERROR
int fail(int wsa);  // SOCKET_ERROR

// Posts the events (outside the socket lock).
void post(const std::vector<Event>& evs);
// Wakes the wait of the socket's owner when that is another thread (outside the socket lock).
void wakeOwner(const Sock& k);

int soError(int fd);      // pending error of the descriptor (errno value)
int bytesWaiting(int fd);  // FIONREAD
void setNonBlocking(int fd, bool on);
bool toNative(const win::sockaddr* name, int len, sockaddr_in* out);
int fromNative(const sockaddr_in& in, win::sockaddr* name, int* len);

}  // namespace vorn::platform

#pragma GCC visibility pop
