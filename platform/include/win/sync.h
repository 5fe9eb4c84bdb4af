// Events, waits on them and on the message queue, CloseHandle, and registered message numbers.
//
// Handles are entries of the project-wide handle table (kind User + 47). Time-outs run on the
// platform clock: under the virtual clock a wait that nothing ends first waits for real for
// the grace period (and on while another thread of the process is ready to run, up to a
// second), then moves the clock to its deadline and gives WAIT_TIMEOUT.
#pragma once
#include "win/error.h"
#include "win/message.h"
#include "win/types.h"

namespace win {

constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
constexpr DWORD WAIT_ABANDONED_0 = 0x00000080;
constexpr DWORD WAIT_TIMEOUT = 0x00000102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// Queue status flags (the wake mask of MsgWaitForMultipleObjects).
constexpr DWORD QS_KEY = 0x0001;
constexpr DWORD QS_MOUSEMOVE = 0x0002;
constexpr DWORD QS_MOUSEBUTTON = 0x0004;
constexpr DWORD QS_POSTMESSAGE = 0x0008;
constexpr DWORD QS_TIMER = 0x0010;
constexpr DWORD QS_PAINT = 0x0020;
constexpr DWORD QS_SENDMESSAGE = 0x0040;
constexpr DWORD QS_HOTKEY = 0x0080;
constexpr DWORD QS_ALLPOSTMESSAGE = 0x0100;
constexpr DWORD QS_RAWINPUT = 0x0400;
constexpr DWORD QS_MOUSE = QS_MOUSEMOVE | QS_MOUSEBUTTON;
constexpr DWORD QS_INPUT = QS_MOUSE | QS_KEY | QS_RAWINPUT;
constexpr DWORD QS_ALLEVENTS = QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY;
constexpr DWORD QS_ALLINPUT = QS_ALLEVENTS | QS_SENDMESSAGE;

// Events. The attributes and the name are accepted and ignored (no named objects across
// processes). An auto-reset event releases one waiter per SetEvent and resets itself.
HANDLE CreateEvent(void* attributes, BOOL manualReset, BOOL initialState, LPCSTR name);
inline HANDLE CreateEventA(void* a, BOOL m, BOOL i, LPCSTR n) { return CreateEvent(a, m, i, n); }
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// FALSE (ERROR_INVALID_HANDLE) for a handle that is not an open event. Waits under way on it
// go on until they end by their time-out.
BOOL CloseHandle(HANDLE h);

// WAIT_OBJECT_0 when the event is (or becomes) signalled, WAIT_TIMEOUT after timeoutMs
// (INFINITE: never), WAIT_FAILED (ERROR_INVALID_HANDLE) for a bad handle.
DWORD WaitForSingleObject(HANDLE h, DWORD timeoutMs);
// Waits on up to MAXIMUM_WAIT_OBJECTS - 1 events and the calling thread's queue:
// WAIT_OBJECT_0 + i for the first signalled event (with waitAll, once all are: WAIT_OBJECT_0),
// WAIT_OBJECT_0 + count for new input of wakeMask's kinds (messages posted or sent to the
// thread, timers, a quit), as WaitMessage counts new input: what arrived since the thread last
// looked at its queue with GetMessage or PeekMessage. Sent messages are not handled here; the
// next GetMessage or PeekMessage handles them.
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs,
                                DWORD wakeMask);

// A message number 0xC000 to 0xFFFF per name, the same for every thread of the process; names
// compare without regard to case. 0 (ERROR_INVALID_PARAMETER) for an empty name, or when all
// numbers are taken (ERROR_NOT_ENOUGH_MEMORY).
UINT RegisterWindowMessage(LPCSTR name);
inline UINT RegisterWindowMessageA(LPCSTR name) { return RegisterWindowMessage(name); }

}  // namespace win
