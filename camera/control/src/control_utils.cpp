// The credential token decoder and the seconds between two local date-times.
#include "vorn/control/control_utils.h"

#include <cstring>

namespace {

constexpr int kMaxPairs = 130;
constexpr int kFieldMax = kRemoteIdFieldRoom - 1;

// The substitution of a pair's first character.
unsigned substitute(unsigned char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return 'Z' - c + 26;
  return c ^ 0x35u;
}

// Days from 1 January of year 1 (proleptic Gregorian) to the date; months outside 1..12 count as
// the nearest month.
int64_t ordinal(const win::SYSTEMTIME& t) {
  static const int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const int64_t y = t.wYear;
  int month = t.wMonth < 1 ? 1 : (t.wMonth > 12 ? 12 : t.wMonth);
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const int64_t py = y - 1;
  int64_t days = py * 365 + py / 4 - py / 100 + py / 400;
  days += kBefore[month - 1] + (leap && month > 2 ? 1 : 0);
  return days + t.wDay;
}

}  // namespace

extern "C" {

void DecodeRemoteId(const char* token, char* user, char* password) {
  if (user) user[0] = '\0';
  if (password) password[0] = '\0';
  if (!token || !user || !password) return;
  unsigned char bytes[kMaxPairs + 1];
  int n = 0;
  // A pair whose first or second character is the terminator ends the token (an odd token
  // never reads past its end).
  for (const char* p = token; n < kMaxPairs && p[0] && p[1]; p += 2)
    bytes[n++] = static_cast<unsigned char>(substitute(static_cast<unsigned char>(p[0])) * 16u +
                                            static_cast<unsigned char>(p[1]) - 'A');
  if (n == 0) return;
  const unsigned char key = bytes[0];
  int end = 1;
  for (; end < n; ++end) {
    bytes[end] = static_cast<unsigned char>(bytes[end] - (key + end * end));
    if (bytes[end] == 0) break;
  }
  const unsigned char* text = bytes + 1;
  const int len = end - 1;
  const void* colon = std::memchr(text, ':', static_cast<size_t>(len));
  const int userLen = colon ? static_cast<int>(static_cast<const unsigned char*>(colon) - text) : len;
  const int u = userLen < kFieldMax ? userLen : kFieldMax;
  std::memcpy(user, text, static_cast<size_t>(u));
  user[u] = '\0';
  if (colon) {
    const int passLen = len - userLen - 1;
    const int w = passLen < kFieldMax ? passLen : kFieldMax;
    std::memcpy(password, text + userLen + 1, static_cast<size_t>(w));
    password[w] = '\0';
  }
}

int32_t SecondsBetween(const win::SYSTEMTIME* start, const win::SYSTEMTIME* end) {
  if (!start || !end) return 0;
  constexpr int64_t kCap = 24854;
  int64_t days = ordinal(*end) - ordinal(*start);
  if (days > kCap) days = kCap;
  if (days < -kCap) days = -kCap;
  const int64_t s = days * 86400 + (int64_t(end->wHour) - start->wHour) * 3600 +
                    (int64_t(end->wMinute) - start->wMinute) * 60 + (int64_t(end->wSecond) - start->wSecond);
  return static_cast<int32_t>(s);
}

}  // extern "C"
