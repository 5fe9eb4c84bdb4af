// The viewer control's small services: the credential token and connected time.
#pragma once
#include <cstdint>

#include "win/clock.h"

extern "C" {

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
