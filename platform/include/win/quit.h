// The per-thread quit request. A posted quit is a flag with its exit code, not a queue entry:
// a wait that meets it leaves it pending and goes on, and the outermost loop ends on it.
#pragma once

namespace win {

// Sets the calling thread's pending quit with its exit code.
void PostQuitMessage(int exitCode);

}  // namespace win

namespace vorn {

// True when the calling thread has a pending quit; its exit code goes to *exitCode when given.
bool quitPending(int* exitCode = nullptr);
// Clears the calling thread's pending quit (the outermost loop does this when it ends).
void quitClear();
// Number of quit requests posted in this process (tests assert that a hook fired).
unsigned long quitPostCount();

}  // namespace vorn
