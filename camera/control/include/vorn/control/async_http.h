// The asynchronous HTTP client of the viewer control's camera web requests: one WinINet session
// "asynchttp" in asynchronous mode with a table of 10 request slots. A caller takes a slot, sets
// the request, starts it as a GET or a POST (waiting for the reply status, or hearing of it
// through the slot's callback) and reads the body in pieces.
//
// Callbacks run on the session's worker thread. AsyncHttp_Destroy cancels and ends every
// operation and the worker before it frees anything: no callback comes after it returns.
#pragma once
#include <cstdint>

namespace vorn::control {

struct AsyncHttp;
struct AsyncHttpSlot;

using AsyncHttpCallback = void (*)(AsyncHttpSlot* slot, int32_t code, void* user);

inline constexpr uint32_t kAsyncHttpVersion = 5;  // major 5, minor 0
inline constexpr int32_t kAsyncHttpGet = 11, kAsyncHttpPost = 12;

// Read codes.
inline constexpr int32_t kAsyncReadClosed = 101, kAsyncReadData = 102, kAsyncReadPending = 103,
                         kAsyncReadFailed = 104, kAsyncReadEnd = 105, kAsyncReadNoData = 106;
// Callback codes.
inline constexpr int32_t kAsyncStatusOk = 107, kAsyncStatusOther = 108, kAsyncStatusRefused = 109,
                         kAsyncReadDone = 111, kAsyncCancelled = 240;

inline constexpr int32_t kAsyncNullHandle = static_cast<int32_t>(0x80000001), kAsyncNoMemory = static_cast<int32_t>(0x80000002),
                         kAsyncBadArgument = static_cast<int32_t>(0x80000003), kAsyncVersion = static_cast<int32_t>(0x80000005),
                         kAsyncUnauthorised = static_cast<int32_t>(0x80040201), kAsyncNoSlot = static_cast<int32_t>(0x80040202),
                         kAsyncNoSession = static_cast<int32_t>(0x80040203), kAsyncTimeOut = static_cast<int32_t>(0x80040205),
                         kAsyncNotFound = static_cast<int32_t>(0x80040206), kAsyncNotOpened = static_cast<int32_t>(0x8004020A),
                         kAsyncOtherStatus = static_cast<int32_t>(0x8004020B), kAsyncCancelledSlot = static_cast<int32_t>(0x80040212);

struct AsyncHttpRequest {
  int32_t operation;  // 11 GET, 12 POST
  uint16_t port;
  uint32_t timeoutMs;  // 0: 30000
  char server[256];
  char user[256];
  char password[256];
  char path[1024];
  char body[2048];
  void* user_value;
  int32_t defaultPassword;  // kept; there is no built-in password, so it changes nothing
  AsyncHttpCallback callback;
};

// 0; 0x80000005 for a version other than 5; 0x80000002; 0x80040203 when the session does not
// open. proxy "host:port" (null: direct) with its bypass list (null: empty).
int32_t AsyncHttp_Create(AsyncHttp** out, uint32_t version, const char* proxy = nullptr, const char* bypass = nullptr);
int32_t AsyncHttp_Destroy(AsyncHttp** client);
// 0; 0x80040202 when all 10 are in use; 0x80000001 for a null client.
int32_t AsyncHttp_TakeSlot(AsyncHttp* client, AsyncHttpSlot** out);
// 0; 0x80000001 for a slot not in use; 0x80000003 for a server, path or body the request line
// cannot carry (control characters or blanks in server or path, control characters in a GET's
// path) or a text without its terminator.
int32_t AsyncHttp_SetRequest(AsyncHttpSlot* slot, const AsyncHttpRequest* request);
// Runs the request; with wait (or without a callback) until the reply status: 0 (200),
// 0x80040201 (401), 0x80040206 (404), 0x8004020B (other), 0x80040205 (time-out). 0x80040212 while
// the slot is cancelled; 0x8004020A when the request cannot be opened.
int32_t AsyncHttp_Start(AsyncHttpSlot* slot, int32_t wait);
// At most size - 1 bytes; *code one of 101..106; 0x80000001 without an operation.
int32_t AsyncHttp_Read(AsyncHttpSlot* slot, void* buffer, uint32_t size, uint32_t* bytes, int32_t* code);
int32_t AsyncHttp_Abort(AsyncHttpSlot* slot);
int32_t AsyncHttp_Stop(AsyncHttpSlot* slot);
int32_t AsyncHttp_ReleaseSlot(AsyncHttpSlot* slot);

}  // namespace vorn::control
