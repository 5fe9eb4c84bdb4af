// Worker threads, events, sleeps and locks of the stream client's transport objects, and the
// WinSock check.
//
// Every timed wait here runs on the platform clock (win/clock.h): on the virtual clock a waiting
// worker wakes when what it waits for happens or when another thread moves the clock past its
// deadline, and never moves the clock itself. Workers end cooperatively: WorkerThread_Stop asks
// the thread to stop, which makes every wait of that thread (events, sleeps, socket selects)
// end at once; a thread that still does not end within 500 ms is detached and flagged, and its
// shared state lives until it ends (nothing is freed under it, nothing is killed).
#pragma once
#include <cstdint>

namespace vorn::control {

// Priority on the transport scale 0..255 → level 0..30 → system priority class.
enum class ThreadPriorityClass { Idle, Lowest, BelowNormal, Normal, AboveNormal, Highest, TimeCritical };
// (priority + 4) / 8, at most 30 (priorities above 255 count as 255).
int32_t Priority_Level(uint32_t priority);
ThreadPriorityClass Priority_Class(uint32_t priority);

using WorkerFunction = int32_t (*)(void* user);

struct WorkerThreadDesc {
  uint32_t stackSize;
  void* user;
  uint32_t priority;
  WorkerFunction function;
};

struct WorkerState;  // shared by the record and its running thread

// One worker. The thread handle is its shared state; it is null while no thread runs.
struct WorkerThread {
  WorkerState* handle;
  uint64_t threadId;
  uint32_t priority;  // 0..255
  uint32_t stackSize;
  void* user;
  int32_t exitCode;
  WorkerFunction function;
  bool detached;  // a thread that did not stop in time was left running (see WorkerThread_Stop)
};

// 0; 2 out of memory; -1 for null arguments.
int32_t WorkerThread_Create(WorkerThread** out, const WorkerThreadDesc* desc);
// 0; -1 when a thread already runs or cannot be made.
int32_t WorkerThread_Start(WorkerThread* w);
// 0; -1 when the system refuses (the priority is stored anyway).
int32_t WorkerThread_SetPriority(WorkerThread* w, uint32_t priority);
// 0; -1 without a thread.
int32_t WorkerThread_Resume(WorkerThread* w);
// 0 at once when no thread runs; -1 on time-out; otherwise the thread's exit code.
int32_t WorkerThread_Join(WorkerThread* w, int32_t ms, int32_t* exitCode);
// Asks the thread to stop (its waits end at once) and waits up to 500 ms for it. 0; -1 without
// a thread. A thread that has not ended is detached and `detached` set; the record no longer
// refers to it.
int32_t WorkerThread_Stop(WorkerThread* w);
// Asks the thread to stop (its waits end at once) without waiting for it. 0; -1 without a thread.
int32_t WorkerThread_RequestStop(WorkerThread* w);
// Stops the thread, frees the record and clears the handle. 0; -1 for null.
int32_t WorkerThread_Destroy(WorkerThread** w);
// 0; -1 when no other thread was ready.
int32_t WorkerThread_Yield();
// The suspended flag (1 after creation and after the thread ended).
bool WorkerThread_IsSuspended(const WorkerThread* w);
// For the thread function: true once WorkerThread_Stop (or Destroy) asked the calling worker
// to stop. False on a thread that is not a worker.
bool WorkerThread_StopRequested();

// Auto-reset events.
struct TransportEvent;
// 0; -1 on failure.
int32_t Event_Create(TransportEvent** out, int32_t initiallySignalled);
int32_t Event_Close(TransportEvent* event);  // 0
int32_t Event_Set(TransportEvent* event);    // 0; -1 for null
// 0 signalled (and reset); -1 on time-out, for null, or when the calling worker is asked to
// stop. ms -1 waits without limit.
int32_t Event_Wait(TransportEvent* event, int32_t ms);

// Sleeps ms on the platform clock (ends early when the calling worker is asked to stop).
void Transport_Sleep(uint32_t ms);

// Recursive critical sections.
struct TransportLock;
int32_t Lock_Create(TransportLock** out);   // 0; 2 out of memory
int32_t Lock_Delete(TransportLock** lock);  // 0; 3 when there is none
int32_t Lock_Enter(TransportLock* lock);    // 0
int32_t Lock_Leave(TransportLock* lock);    // 0

// Starts WinSock asking for 2.0 and keeps it only when exactly 2.0 is granted. 0; -1.
int32_t Net_CheckWinSock();

// A camera host's IPv4 address in network order: a complete dotted address, or a name looked up.
// False for an empty, partial or unresolved host and for 0.0.0.0 (that would be this machine).
bool Net_ResolveHost(const char* host, uint32_t* address);

}  // namespace vorn::control
