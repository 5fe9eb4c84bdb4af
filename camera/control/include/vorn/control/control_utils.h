// The viewer control's small services: the self-closing message box, the credential token and
// connected time.
#pragma once
#include <cstdint>

#include "win/clock.h"
#include "win/message.h"

extern "C" {

// Sizes of the timed box's texts (terminator included); longer texts are cut.
enum { kTimedBoxTextRoom = 512, kTimedBoxCaptionRoom = 128, kTimedBoxFormatRoom = 128 };

// Shows a message box (owner, text, caption, MB_ type) that presses `defaultButton` by itself
// after `timeoutMs`. With a countdown format (one int placeholder, e.g. " (%d s)") the text is
// followed by the whole seconds left, counted down each second; a format of another shape
// shows no countdown. Returns the button pressed; *closedByUser (when given) is 1 when a
// person closed the box, 0 when the time-out did.
int ShowTimedMessageBox(win::UINT type, const char* text, const char* caption, win::DWORD timeoutMs,
                        int defaultButton, win::HWND owner, const char* countdownFormat, int* closedByUser);

// Room of each output of DecodeRemoteId: 64 characters and the terminator.
enum { kRemoteIdFieldRoom = 65 };

// Decodes the scrambled "user:password" token into user and password (each at least
// kRemoteIdFieldRoom bytes; both empty for a null or empty token).
void DecodeRemoteId(const char* token, char* user, char* password);

// Seconds from start to end (local date-times): whole calendar days, capped at 24854, times 86400
// plus the time-of-day difference; milliseconds are ignored. An end before the start gives the
// negative count.
int32_t SecondsBetween(const win::SYSTEMTIME* start, const win::SYSTEMTIME* end);

}  // extern "C"
