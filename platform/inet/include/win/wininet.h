// The WinINet calls the camera client uses, on our own HTTP/1.0 client over the platform's
// sockets (win/winsock.h): sessions (direct, a named proxy with a bypass list, or the "system"
// settings from http_proxy/no_proxy; synchronous or asynchronous), connections with a user name
// and password (sent as Basic authorisation), GET and POST requests, the status code, body reads
// (a body ends at its Content-Length or when the server closes), status callbacks, and the URL
// builder.
//
// Every wait (connect, reply, body) runs on the platform clock (win/clock.h) and ends early when
// the handle is closed or the calling thread's abort test holds (vorn::setWaitAbort).
//
// An asynchronous session (INTERNET_FLAG_ASYNC) runs its operations and every status callback on
// one worker thread of its own, in order: HttpSendRequest and InternetReadFileEx (IRF_ASYNC)
// give FALSE with ERROR_IO_PENDING and finish with INTERNET_STATUS_REQUEST_COMPLETE. Closing a
// request handle ends its running operation (completion error 12017) and reports
// INTERNET_STATUS_HANDLE_CLOSING; closing the session ends the worker after its queue, so no
// callback of the session comes after InternetCloseHandle returns (unless it is called from a
// callback).
//
// Requests go out as HTTP/1.0. Through a proxy the request line carries the absolute URL without
// user information; credentials travel only in "Authorization".
#pragma once
#include <cstdint>

#include "win/error.h"
#include "win/types.h"

namespace win {

using HINTERNET = void*;
using INTERNET_PORT = uint16_t;
using DWORD_PTR = uintptr_t;
using INTERNET_STATUS_CALLBACK = void (*)(HINTERNET handle, DWORD_PTR context, DWORD status, void* info,
                                          DWORD infoLength);
#define INTERNET_INVALID_STATUS_CALLBACK (reinterpret_cast<win::INTERNET_STATUS_CALLBACK>(-1))

constexpr DWORD INTERNET_OPEN_TYPE_PRECONFIG = 0;
constexpr DWORD INTERNET_OPEN_TYPE_DIRECT = 1;
constexpr DWORD INTERNET_OPEN_TYPE_PROXY = 3;

constexpr DWORD INTERNET_FLAG_ASYNC = 0x10000000;
constexpr DWORD INTERNET_FLAG_RELOAD = 0x80000000;
constexpr DWORD INTERNET_FLAG_NO_CACHE_WRITE = 0x04000000;
constexpr DWORD INTERNET_FLAG_PRAGMA_NOCACHE = 0x00000100;

constexpr DWORD INTERNET_SERVICE_HTTP = 3;
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;

constexpr DWORD INTERNET_OPTION_CONNECT_TIMEOUT = 2;
constexpr DWORD INTERNET_OPTION_CONTROL_RECEIVE_TIMEOUT = 6;
constexpr DWORD INTERNET_OPTION_USERNAME = 28;
constexpr DWORD INTERNET_OPTION_PASSWORD = 29;
constexpr DWORD INTERNET_OPTION_MAX_CONNS_PER_SERVER = 73;
constexpr DWORD INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER = 74;

constexpr DWORD HTTP_QUERY_STATUS_CODE = 19;
constexpr DWORD HTTP_QUERY_FLAG_NUMBER = 0x20000000;

constexpr DWORD INTERNET_STATUS_RECEIVING_RESPONSE = 40;
constexpr DWORD INTERNET_STATUS_RESPONSE_RECEIVED = 41;
constexpr DWORD INTERNET_STATUS_HANDLE_CREATED = 60;
constexpr DWORD INTERNET_STATUS_HANDLE_CLOSING = 70;
constexpr DWORD INTERNET_STATUS_REQUEST_COMPLETE = 100;

constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_INTERNET_TIMEOUT = 12002;
constexpr DWORD ERROR_INTERNET_INVALID_URL = 12005;
constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
constexpr DWORD ERROR_INTERNET_INVALID_OPTION = 12009;
constexpr DWORD ERROR_INTERNET_OPERATION_CANCELLED = 12017;
constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018;
constexpr DWORD ERROR_INTERNET_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_INTERNET_CONNECTION_ABORTED = 12030;
constexpr DWORD ERROR_HTTP_HEADER_NOT_FOUND = 12150;
constexpr DWORD ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;

struct INTERNET_ASYNC_RESULT {
  DWORD_PTR dwResult;
  DWORD dwError;
};

struct INTERNET_BUFFERSA {
  DWORD dwStructSize;
  INTERNET_BUFFERSA* Next;
  const char* lpcszHeader;
  DWORD dwHeadersLength;
  DWORD dwHeadersTotal;
  void* lpvBuffer;
  DWORD dwBufferLength;  // in: room; out: bytes read
  DWORD dwBufferTotal;
  DWORD dwOffsetLow;
  DWORD dwOffsetHigh;
};
constexpr DWORD IRF_ASYNC = 0x00000001;
constexpr DWORD IRF_NO_WAIT = 0x00000008;

enum INTERNET_SCHEME { INTERNET_SCHEME_UNKNOWN = -1, INTERNET_SCHEME_DEFAULT = 0, INTERNET_SCHEME_HTTP = 3 };
struct URL_COMPONENTSA {
  DWORD dwStructSize;
  char* lpszScheme;
  DWORD dwSchemeLength;
  INTERNET_SCHEME nScheme;
  char* lpszHostName;
  DWORD dwHostNameLength;
  INTERNET_PORT nPort;
  char* lpszUserName;
  DWORD dwUserNameLength;
  char* lpszPassword;
  DWORD dwPasswordLength;
  char* lpszUrlPath;
  DWORD dwUrlPathLength;
  char* lpszExtraInfo;
  DWORD dwExtraInfoLength;
};
constexpr DWORD ICU_ESCAPE = 0x80000000;    // %-escape blanks, controls, high bytes and lone "%"
constexpr DWORD ICU_USERNAME = 0x40000000;  // put the user name and password in the URL

// Sessions. proxy "host:port" (PROXY); bypass: host prefixes separated by ";" , "," or blanks.
// PRECONFIG takes http_proxy (a URL or host:port) and no_proxy from the environment.
HINTERNET InternetOpenA(const char* agent, DWORD accessType, const char* proxy, const char* bypass, DWORD flags);
// Options of a handle; a null handle sets the process-wide connection limits (kept, not enforced).
BOOL InternetSetOptionA(HINTERNET h, DWORD option, const void* buffer, DWORD length);
// USERNAME and PASSWORD (zero-terminated texts) of a connection or request; time-outs (DWORD).
BOOL InternetQueryOptionA(HINTERNET h, DWORD option, void* buffer, DWORD* length);
HINTERNET InternetConnectA(HINTERNET session, const char* server, INTERNET_PORT port, const char* user,
                           const char* password, DWORD service, DWORD flags, DWORD_PTR context);
// verb "GET" (null) or "POST"; acceptTypes ignored ("*/*" is sent).
HINTERNET HttpOpenRequestA(HINTERNET connection, const char* verb, const char* object, const char* version,
                           const char* referrer, const char** acceptTypes, DWORD flags, DWORD_PTR context);
// Connects, sends the request with the body, reads the reply head. headers: extra header lines.
BOOL HttpSendRequestA(HINTERNET request, const char* headers, DWORD headersLength, const void* body,
                      DWORD bodyLength);
// HTTP_QUERY_STATUS_CODE, as text or with HTTP_QUERY_FLAG_NUMBER as a DWORD.
BOOL HttpQueryInfoA(HINTERNET request, DWORD infoLevel, void* buffer, DWORD* length, DWORD* index);
// Bytes that can be read without waiting (waits for some; 0 at the end of the body).
BOOL InternetQueryDataAvailable(HINTERNET request, DWORD* bytes, DWORD flags, DWORD_PTR context);
BOOL InternetReadFile(HINTERNET request, void* buffer, DWORD toRead, DWORD* read);
BOOL InternetReadFileExA(HINTERNET request, INTERNET_BUFFERSA* buffers, DWORD flags, DWORD_PTR context);
BOOL InternetCloseHandle(HINTERNET h);
INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET h, INTERNET_STATUS_CALLBACK callback);
// "http://[user[:password]@]host[:port]path[extra]"; the port only when not 80. *length: room in,
// characters out (the room needed, with ERROR_INSUFFICIENT_BUFFER, when too small).
BOOL InternetCreateUrlA(const URL_COMPONENTSA* parts, DWORD flags, char* url, DWORD* length);
DWORD InternetAttemptConnect(DWORD reserved);  // ERROR_SUCCESS

}  // namespace win
