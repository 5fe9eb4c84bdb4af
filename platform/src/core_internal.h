// Links between the core (vorncore: handle table, error numbers, quit flag, clock, folders) and
// the message loop of vornplatform, which builds on it.
#pragma once
#include <cstdint>

namespace vorn::detail {

// Quit bookkeeping for the message queue (quit.cpp).
// The pending quit is visible to PeekMessage/WaitMessage (a held quit is not, see message.h).
bool quitVisibleToPeek();
// PeekMessage/GetMessage removed the quit; a PostQuitMessage that follows at once holds it.
void quitTaken();
// Another message was removed.
void quitOtherTaken();

// Clock (clock.cpp): moves the virtual clock forward to tickMs (never back).
void clockAdvanceTo(uint64_t tickMs);

}  // namespace vorn::detail

// vorn::core is the core's internal namespace: exported, since vornplatform calls it, but left
// out of the exported interface that scripts/check-exports.sh keeps.
namespace vorn::core {

// What the quit flag needs of the message loop. The core does not link the loop: vornplatform
// installs these when it makes the first queue of the process. Until then no thread has a
// dispatch depth (0) or a wait to wake.
struct LoopHooks {
  int (*dispatchDepth)();  // depth of window-procedure calls on the calling thread
  void (*wakeThread)();    // wakes the calling thread's message wait
};
// Process-wide; the object must outlive the process (a constant).
void setLoopHooks(const LoopHooks* hooks);

}  // namespace vorn::core
