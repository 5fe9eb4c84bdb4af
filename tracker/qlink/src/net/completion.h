// Outcome codes that travel with every completion of the controller protocol, and the form of
// the routines that receive them.
#pragma once
#include <cstdint>

// Why an exchange ended (signed 16 bits): 0 done, 1 aborted transfer, 2 unreadable parameter
// file, 3 a record or data arrived (the exchange goes on), 8190 socket failure, 8191 or another
// value from 8001 up: a controller error word.
typedef int16_t CB_REASON;
// The code that goes with the reason (status 4 for a plain refusal, a WinSock number with 8190,
// the controller's second word with a controller error, ...).
typedef int16_t TKR_STATUS;

constexpr CB_REASON CB_DONE = 0;
constexpr CB_REASON CB_ABORTED = 1;
constexpr CB_REASON CB_PARSE_FAILED = 2;
constexpr CB_REASON CB_RECORD = 3;
constexpr CB_REASON CB_SOCKET = 8190;
constexpr CB_REASON CB_TKR_ERROR = 8191;

namespace qlink {

// Routine (reason, status, argument) at the end of an exchange.
using CompletionRoutine = void (*)(CB_REASON reason, TKR_STATUS status, intptr_t argument);

// Result codes of the command connection (mapped to QLINK_RC by the engine).
constexpr int kTkrOk = 0;
constexpr int kTkrBadText = 6;  // a text with control characters or too long: nothing sent
constexpr int kTkrNotSent = 9;  // nothing could be sent

// Status 4 of a failed exchange without detail.
constexpr TKR_STATUS kStatusFailed = 4;

}  // namespace qlink
