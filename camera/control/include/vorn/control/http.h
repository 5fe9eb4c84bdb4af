// HTTP requests of the camera connections: the request object with its thread (an HTTP/1.0 GET
// over a raw socket with Basic authorisation, whose socket is handed over after the reply header
// or whose body is delivered in buffers), the pool the requests are taken from (proxy, bypass
// list, WinINet use), the raw connect step, the two WinINet paths (streamed GET, credential
// probe), Basic encoding and the reading of the camera's reply header.
//
// Every wait runs on the platform clock (win/clock.h). A request's thread is a WorkerThread;
// releasing a request ends it cooperatively.
#pragma once
#include <cstdint>

#include "vorn/control/buffers.h"
#include "win/winsock.h"

namespace vorn::control {

struct HttpRequestPool;
struct HttpRequest;

// Request events (code passed to the event callback).
enum HttpEvent : int32_t {
  kHttpRefused = 2,       // status 401
  kHttpEnded = 3,         // the camera closed while the body was read
  kHttpNoConnection = 4,  // connect failed, timed out or aborted
  kHttpSendFailed = 5,
  kHttpFailed = 6,        // receive failed, no or short status line, another status
  kHttpOk = 7,            // status 200
  kHttpFinished = 8,      // always the last event of a request
  kHttpTimedOut = 9,      // no data for the receive time-out
  kHttpUnavailable = 10,  // status 503
};

// What the camera's reply header gives with a handed-over socket.
struct HttpHandOver {
  win::SOCKET socket;
  int32_t sid;        // "SID", -1 when absent
  int32_t audioMode;  // "Audio Mode": 1 Full Duplex .. 5 None, 0 absent or other
  int32_t privilege;  // "Privilege", 0 when absent
};

using HttpDeliverFn = void (*)(void* user, MediaBuffer* buffer);
using HttpEventFn = void (*)(void* user, int32_t code);
using HttpGetBufferFn = MediaBuffer* (*)(void* user);
using HttpHandOverFn = void (*)(const HttpHandOver* record, void* user);
using HttpReplyInfoFn = void (*)(void* user, const char language[8]);

inline constexpr uint32_t kHttpHostSize = 128, kHttpUserSize = 40, kHttpPasswordSize = 40, kHttpPathSize = 128,
                          kHttpExtraSize = 256, kHttpUrlSize = 600;

// -1 while busy; otherwise starts the request in mode 0 (hand the socket over after the status
// line) or 1 (deliver the body in buffers); 0.
int32_t HttpRequest_Start(HttpRequest* request, int32_t mode);
// When busy: sets the abort flag and closes the WinINet connection (ending a WinINet transfer).
void HttpRequest_Abort(HttpRequest* request);
// When busy: sets the abort flag and waits (5 ms steps) until the request is idle; then clears
// the socket, the start time and the abort flag.
void HttpRequest_AbortWait(HttpRequest* request);
// Thread priority (0..255), connect tries (1 s each), receive steps = idleSeconds * 5 (200 ms each).
void HttpRequest_SetTimes(HttpRequest* request, uint32_t priority, uint32_t connectTries, uint32_t idleSeconds);
// A null text or port 0 keeps the stored value. -1 when a host, path or extra text holds a
// control character or a blank, a text is too long, or the URL cannot be built; nothing changes then.
int32_t HttpRequest_SetTarget(HttpRequest* request, const char* host, uint16_t port, const char* user,
                              const char* password, const char* path, const char* extra);
// Like SetTarget, but a null text empties the field (port 0 still keeps the port).
int32_t HttpRequest_SetAll(HttpRequest* request, const char* host, uint16_t port, const char* user,
                           const char* password, const char* path, const char* extra);
void HttpRequest_SetDeliver(HttpRequest* request, HttpDeliverFn fn, void* user);
void HttpRequest_SetEvent(HttpRequest* request, HttpEventFn fn, void* user);
void HttpRequest_SetGetBuffer(HttpRequest* request, HttpGetBufferFn fn, void* user);
void HttpRequest_SetHandOver(HttpRequest* request, HttpHandOverFn fn, void* user);
void HttpRequest_SetReplyInfo(HttpRequest* request, HttpReplyInfoFn fn, void* user);
// The URL text (without user information), the busy flag, the body byte counter and the proxy decision.
const char* HttpRequest_Url(const HttpRequest* request);
bool HttpRequest_Busy(const HttpRequest* request);
uint64_t HttpRequest_Bytes(HttpRequest* request);
bool HttpRequest_UsesProxy(const HttpRequest* request);
// The user name and password (as the WinINet probe left them).
const char* HttpRequest_User(const HttpRequest* request);
const char* HttpRequest_Password(const HttpRequest* request);

// Pool. 0; -1 when the Internet cannot be reached or WinSock 2.0 is missing.
int32_t HttpRequestPool_Create(HttpRequestPool** out, uint32_t slots);
int32_t HttpRequestPool_Destroy(HttpRequestPool** pool);
// 0; -1 when all slots are in use (or no memory / no thread).
int32_t HttpRequestPool_NewRequest(HttpRequestPool* pool, HttpRequest** out);
// 0; -1 when the request is not in the pool's table.
int32_t HttpRequestPool_ReleaseRequest(HttpRequestPool* pool, HttpRequest** request);
// Proxy host (up to 127 characters) and port; bypass entries (at most 10, 128 bytes each) are
// host prefixes for which no proxy is used. 0; -1 for a bad proxy host.
int32_t HttpRequestPool_SetProxy(HttpRequestPool* pool, int32_t useProxy, const char* proxyHost, uint16_t proxyPort,
                                 int32_t useBypass, uint32_t bypassCount, const char (*bypass)[128]);
// Requests use WinINet (streamed GET, credential probe) when set; 0 closes the pool's session.
void HttpPool_SetWinInet(HttpRequestPool* pool, int32_t flag);

// The raw connect step: a non-blocking, Nagle-free TCP socket whose connect has been started;
// INVALID_SOCKET on failure.
win::SOCKET Http_ConnectTcp(const char* host, const char* portText);
// The WinINet streamed GET (events through the request's callback).
void Http_StreamGet(HttpRequest* request);
// The WinINet credential probe: 0 or -1.
int32_t Http_ProbeCredentials(HttpRequest* request);

// Base64 of the text (RFC 4648, padded), zero-terminated in out (room for 4 * ceil(n / 3) + 1).
char* Base64_Encode(const char* text, char* out);
// Reads "Audio Mode", "SID", "Privilege" and "Content-Language" (at most 7 characters,
// zero-padded to 8 bytes) from the reply text (zero-terminated).
void CameraReply_Parse(const char* reply, HttpHandOver* record, char language[8]);

}  // namespace vorn::control
