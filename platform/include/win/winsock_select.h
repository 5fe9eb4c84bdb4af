// WinSock's select and name look-ups, beside the socket calls of win/winsock.h.
//
// select waits on the platform clock (win/clock.h): on the virtual clock a wait with a time-out
// ends when a socket is ready or when another thread has moved the clock past the deadline; the
// waiting thread never moves the clock itself. A thread may install an abort test
// (vorn::setWaitAbort): a wait in that thread then also ends, as a time-out, soon after the
// test turns true.
#pragma once
#include <cstdint>

#include "win/winsock.h"

// The C library's descriptor-set macros would hide the WinSock forms below: its header is read
// here once, so that no later include defines them again.
#include <sys/select.h>
#undef FD_SETSIZE
#undef FD_ZERO
#undef FD_SET
#undef FD_CLR
#undef FD_ISSET

namespace win {

constexpr unsigned FD_SETSIZE = 64;
// A set of sockets: the count, then the sockets (WinSock's layout; not a bit set).
struct fd_set {
  unsigned fd_count;
  SOCKET fd_array[FD_SETSIZE];
};
struct timeval {
  long tv_sec;
  long tv_usec;
};

inline void FD_ZERO(fd_set* set) { set->fd_count = 0; }
inline void FD_SET(SOCKET s, fd_set* set) {
  for (unsigned i = 0; i < set->fd_count; ++i)
    if (set->fd_array[i] == s) return;
  if (set->fd_count < FD_SETSIZE) set->fd_array[set->fd_count++] = s;
}
inline void FD_CLR(SOCKET s, fd_set* set) {
  for (unsigned i = 0; i < set->fd_count; ++i)
    if (set->fd_array[i] == s) {
      set->fd_array[i] = set->fd_array[--set->fd_count];
      return;
    }
}
inline bool FD_ISSET(SOCKET s, const fd_set* set) {
  for (unsigned i = 0; i < set->fd_count; ++i)
    if (set->fd_array[i] == s) return true;
  return false;
}

// Waits until a socket of a set is ready or the time-out passes (null: no limit; {0, 0}: a test).
// nfds is ignored. Readable: data, a waiting connection, the peer's close or an error;
// writable: room to send (or a connect that ended); except: urgent data or an error. On return
// each set holds only its ready sockets. The count of ready entries; 0 on time-out;
// SOCKET_ERROR with WSAEINVAL when every set is empty, WSAENOTSOCK for a socket not of this
// layer.
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout);

constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

struct hostent {
  char* h_name;
  char** h_aliases;
  int16_t h_addrtype;
  int16_t h_length;
  char** h_addr_list;  // 4-byte addresses in network order, null-terminated list
};
struct servent {
  char* s_name;
  char** s_aliases;
  int16_t s_port;  // network byte order
  char* s_proto;
};
struct protoent {
  char* p_name;
  char** p_aliases;
  int16_t p_proto;
};

// Look-ups; each answer lives in a buffer of the calling thread until its next call of the
// same function. Null on failure with the thread's error set: WSAHOST_NOT_FOUND, WSANO_DATA,
// WSATRY_AGAIN (host), WSANO_DATA (service, protocol), WSAEFAULT (null name).
hostent* gethostbyname(const char* name);  // IPv4 addresses only
servent* getservbyname(const char* name, const char* proto);  // proto may be null
protoent* getprotobyname(const char* name);

}  // namespace win

namespace vorn {

// Installs the calling thread's abort test for select (null removes it); the test gets `user`.
using WaitAbortFn = bool (*)(void* user);
void setWaitAbort(WaitAbortFn fn, void* user);
// True when the calling thread's abort test is installed and holds.
bool waitAborted();

}  // namespace vorn
