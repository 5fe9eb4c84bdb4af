// Asynchronous select: the socket states, WSAAsyncSelect, the socket source of the message wait.
#include "socket_internal.h"

namespace vorn::platform {
namespace {

// State table of a selected socket: what the wait polls for in each phase, and what readiness
// or a due outcome posts (an event is posted only when it is in the selected mask).
//
//   phase          polls for                                   posts, and the next state
//   (none)         nothing                                     -
//   kConnectEnded  nothing: the outcome is known               FD_CONNECT(connectError):
//                                                              kConnected|kWriteWanted, or kDead
//   kConnecting    POLLOUT                                     FD_CONNECT(SO_ERROR): as above
//   kListening     POLLIN, with FD_ACCEPT, no kAcceptReported  FD_ACCEPT; kAcceptReported
//   kConnected     POLLIN|POLLRDHUP, with FD_READ and no       data: FD_READ; kReadReported.
//                  kReadReported; else POLLRDHUP, with         Peer closed, all read: FD_CLOSE
//                  FD_CLOSE and no kCloseReported (neither     once; kEof (and kDead on an
//                  after kEof)                                 error). POLLERR with an error:
//                                                              FD_CLOSE once; kDead
//                  POLLOUT, with FD_WRITE and kWriteWanted     FD_WRITE; kWriteWanted off
//   kDead          nothing                                     -
//   kQuiet         nothing, until the owner acts: recv, accept, a send that would block,
//                  connect, listen or WSAAsyncSelect clears it
//
// Readiness that changes nothing sets kQuiet, so a socket that stays ready without news does
// not keep the wait spinning.

// Posts outcomes that need no poll and gives the events to poll for.
short prepareOne(Sock& k, win::SOCKET s, std::vector<Event>& evs) {
  VORN_ASSERT(k.phaseValid());
  if (k.has(kConnectEnded)) {
    int err = k.connectError;
    k.enter(err == 0 ? uint32_t{kConnected} : 0u);
    if (err == 0)
      k.set(kWriteWanted);
    else
      k.set(kDead);
    if (k.mask & win::FD_CONNECT)
      evs.push_back({k.hwnd, k.msg, s, static_cast<win::WORD>(win::FD_CONNECT), static_cast<win::WORD>(err)});
    return 0;
  }
  short ev = 0;
  if (k.has(kConnecting)) {
    ev = POLLOUT;
  } else if (k.has(kListening)) {
    if ((k.mask & win::FD_ACCEPT) && !k.has(kAcceptReported)) ev = POLLIN;
  } else if (k.has(kConnected)) {
    if (!k.has(kEof)) {
      if ((k.mask & win::FD_READ) && !k.has(kReadReported))
        ev |= POLLIN | POLLRDHUP;
      else if (!(k.mask & win::FD_READ) && (k.mask & win::FD_CLOSE) && !k.has(kCloseReported))
        ev |= POLLRDHUP;
    }
    if ((k.mask & win::FD_WRITE) && k.has(kWriteWanted)) ev |= POLLOUT;
  }
  return ev;
}

// Turns the readiness rev of a socket into events; false when it changed nothing.
bool dispatchOne(Sock& k, win::SOCKET s, short rev, std::vector<Event>& evs) {
  VORN_ASSERT(k.phaseValid());
  auto add = [&](win::LONG event, int err) {
    if (k.mask & event)
      evs.push_back({k.hwnd, k.msg, s, static_cast<win::WORD>(event), static_cast<win::WORD>(err)});
  };
  bool changed = false;
  if (k.has(kConnecting)) {
    int err = vorn::wsaErrorFromErrno(soError(k.fd));
    changed = true;
    k.enter(err == 0 ? uint32_t{kConnected} : 0u);
    if (err == 0)
      k.set(kWriteWanted);
    else
      k.set(kDead);
    add(win::FD_CONNECT, err);
  } else if (k.has(kListening)) {
    if (rev & POLLIN) {
      k.set(kAcceptReported);
      changed = true;
      add(win::FD_ACCEPT, 0);
    }
  } else if (k.has(kConnected)) {
    if (rev & POLLERR) {
      int err = vorn::wsaErrorFromErrno(soError(k.fd));
      if (err) {
        k.set(kDead);
        changed = true;
        if (!k.has(kCloseReported)) add(win::FD_CLOSE, err);
        k.set(kCloseReported);
      }
    }
    if (!k.has(kDead) && (rev & (POLLIN | POLLRDHUP | POLLHUP)) && !k.has(kEof)) {
      int avail = bytesWaiting(k.fd);
      if (avail > 0 && (k.mask & win::FD_READ)) {
        if (!k.has(kReadReported)) {
          k.set(kReadReported);
          changed = true;
          add(win::FD_READ, 0);
        }
      } else if (avail == 0 || (rev & POLLRDHUP)) {
        // Peer closed, and (for a reader) every byte has been taken.
        int err = vorn::wsaErrorFromErrno(soError(k.fd));
        k.set(kEof);
        changed = true;
        if (!k.has(kCloseReported)) add(win::FD_CLOSE, err);
        k.set(kCloseReported);
        if (err) k.set(kDead);
      }
    }
    if (!k.has(kDead) && (rev & POLLOUT) && k.has(kWriteWanted)) {
      k.clear(kWriteWanted);
      changed = true;
      add(win::FD_WRITE, 0);
    }
  }
  return changed;
}

// The sockets' part of every message wait, added to the wait at the first selection (before it
// no socket has events to report).
const detail::PollSource kSocketSource{detail::threadHasSockets, detail::socketPollPrepare,
                                       detail::socketPollDispatch};

}  // namespace
}  // namespace vorn::platform

namespace vorn::detail {

using namespace vorn::platform;

bool threadHasSockets() {
  win::DWORD tid = win::GetCurrentThreadId();
  SockLock g;
  for (auto& [s, k] : socks())
    if (k->owner == tid && k->mask && !k->has(kDead)) return true;
  return false;
}

void socketPollPrepare(SocketPoll& p) {
  win::DWORD tid = win::GetCurrentThreadId();
  std::vector<Event> evs;
  {
    SockLock g;
    for (auto& [s, k] : socks()) {
      if (k->owner != tid || !k->mask || k->has(kDead) || k->has(kQuiet)) continue;
      if (short ev = prepareOne(*k, s, evs)) {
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
    SockLock g;
    for (size_t i = 0; i < p.fds.size(); ++i) {
      short rev = p.fds[i].revents;
      if (!rev || p.socks[i] == win::INVALID_SOCKET) continue;
      auto it = socks().find(p.socks[i]);
      if (it == socks().end() || it->second->fd != p.fds[i].fd) continue;
      Sock& k = *it->second;
      if (!dispatchOne(k, it->first, rev, evs)) k.set(kQuiet);  // watched again once the owner acts
    }
  }
  post(evs);
}

}  // namespace vorn::detail

namespace win {

using namespace vorn::platform;

int WSAAsyncSelect(SOCKET s, HWND hwnd, UINT msg, LONG events) {
  DWORD owner = events ? vorn::detail::windowThread(hwnd) : 0;
  if (events && !owner) return fail(WSAEINVAL);
  auto k = sockOrFail(s);
  if (!k) return SOCKET_ERROR;
  if (events) {
    static const bool added = (vorn::detail::addPollSource(&kSocketSource), true);
    (void)added;
  }
  {
    SockLock g;
    k->hwnd = events ? hwnd : nullptr;
    k->msg = events ? msg : 0;
    k->mask = events;
    k->owner = owner;
    k->clear(kReadReported | kAcceptReported | kCloseReported | kQuiet | kBlocking | kWriteWanted);
    if (k->has(kConnected)) k->set(kWriteWanted);
  }
  setNonBlocking(k->fd, true);
  wakeOwner(*k);
  return 0;
}

}  // namespace win
