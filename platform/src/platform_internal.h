// Links between the parts of vornplatform: the message queue, the sources its wait polls, and
// the socket layer.
#pragma once
#include <poll.h>

#include <cstdint>
#include <vector>

#include "core_internal.h"
#include "win/message.h"

namespace vorn::detail {

// Wakes the calling thread's message wait (used when a quit or a post arrives).
void wakeThread();
// Wakes the wait of the thread with that id (no effect when it has no queue).
void wakeThreadId(win::DWORD tid);

// The owning thread of a window (0 when it is not a window).
win::DWORD windowThread(win::HWND hwnd);
// Removes posted messages (hwnd, msg, wParam) from the queue of hwnd's thread.
void purgePosted(win::HWND hwnd, win::UINT msg, win::WPARAM wParam);

// The descriptors one source gives to one message wait: each entry of fds with the source's tag
// for it (for the socket source, the socket). The name is the socket layer's first one, kept
// because it is part of the library's exported interface (scripts/exports).
struct SocketPoll {
  std::vector<pollfd> fds;
  std::vector<uintptr_t> socks;  // the tag of each entry of fds
};

// The socket source (socket_events.cpp), for the calling thread.
// True when the calling thread has sockets selected with WSAAsyncSelect.
bool threadHasSockets();
// Posts events that need no poll and appends the sockets to watch.
void socketPollPrepare(SocketPoll& p);
// Turns readiness into posted events.
void socketPollDispatch(const SocketPoll& p);

}  // namespace vorn::detail

#pragma GCC visibility push(hidden)

namespace vorn::detail {

// A source of input for the message wait (poll.cpp). Every wait asks each source for the
// calling thread's descriptors, polls them all at once, and hands each source back its own
// entries with the results. The wait's order: the wake-up descriptor, the added sources in the
// order they were added, the descriptor watches last (their callbacks run the caller's code, so
// what the other sources post comes first).
struct PollSource {
  // True when the thread has descriptors here that a peer may make ready: under the virtual
  // clock the wait then waits for real for the grace period before the clock jumps.
  bool (*live)();
  // Appends the thread's descriptors with their tags; may post what needs no poll.
  void (*prepare)(SocketPoll& set);
  // After a poll that reported something: the same entries with revents filled in.
  void (*dispatch)(const SocketPoll& set);
};
// Adds a source to the wait of every thread (process-wide, thread-safe; each source once).
void addPollSource(const PollSource* source);

}  // namespace vorn::detail

#pragma GCC visibility pop
