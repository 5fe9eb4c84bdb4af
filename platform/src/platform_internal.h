// Internal links between the parts of the platform layer.
#pragma once
#include <poll.h>

#include <cstdint>
#include <vector>

#include "win/message.h"

namespace vorn::detail {

// Wakes the calling thread's message wait (used when a quit or a post arrives).
void wakeThread();
// Wakes the wait of the thread with that id (no effect when it has no queue).
void wakeThreadId(win::DWORD tid);

// Quit bookkeeping for the message queue (quit.cpp).
// The pending quit is visible to PeekMessage/WaitMessage (a held quit is not, see message.h).
bool quitVisibleToPeek();
// PeekMessage/GetMessage removed the quit; a PostQuitMessage that follows at once holds it.
void quitTaken();
// Another message was removed.
void quitOtherTaken();

// The owning thread of a window (0 when it is not a window).
win::DWORD windowThread(win::HWND hwnd);
// Removes posted messages (hwnd, msg, wParam) from the queue of hwnd's thread.
void purgePosted(win::HWND hwnd, win::UINT msg, win::WPARAM wParam);

// Socket side of a message wait (winsock.cpp), for the calling thread.
struct SocketPoll {
  std::vector<pollfd> fds;
  std::vector<uintptr_t> socks;  // the socket of each entry of fds
};
// True when the calling thread has sockets selected with WSAAsyncSelect.
bool threadHasSockets();
// Posts events that need no poll and appends the sockets to watch.
void socketPollPrepare(SocketPoll& p);
// Turns readiness into posted events.
void socketPollDispatch(const SocketPoll& p);

// Clock (clock.cpp): moves the virtual clock forward to tickMs (never back).
void clockAdvanceTo(uint64_t tickMs);

}  // namespace vorn::detail
