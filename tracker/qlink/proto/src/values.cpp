// Typed parameter values and their texts, enumeration lists, dates and times, hex words.
#include "qlinkproto/values.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "qlinkproto/token_list.h"

namespace qlink {

namespace {

// Converts between parameter texts and the 12-byte value field, and between calendar dates and
// seconds since 1970. readValue() and writeValue() choose the form by type number and lean on the
// enumeration lists, the date and time routines and the hex digits above them. Each list ends with
// an empty name, and a name's position is its numeric value, so reordering a list changes the
// values exchanged. numberTextValid() is a separate, stricter test, because readValue() takes
// number texts as atof and atoi do.
const char* const kList0[] = {"FALSE", "TRUE", ""};
const char* const kList1[] = {"MANUAL", "AUTO", ""};
const char* const kList2[] = {"OFF", "ON", "TRACK", "NOTRACK", "SLEW", ""};
const char* const kList3[] = {"NOPAUSE", "TIME", "CONTACT", "DIGIO", ""};
const char* const kList4[] = {"NO", "NC", ""};
const char* const kList5[] = {"RISING", "FALLING", ""};
const char* const kList6[] = {"NOSEQ", "TIME", "DISTANCE", "CURVATURE", "SPEED", "GRID",
                              "CONTACT", "DIGIO", ""};
const char* const kList7[] = {"NONE", "FIRSTORDER", ""};
const char* const kList8[] = {"CART", "POLAR", "SPHERE", ""};
const char* const kList9[] = {"RELATIVE", "ABSOLUTE", ""};
const char* const kList10[] = {"BINARY", "ASCII", ""};
const char* const kList11[] = {"NOSEQ", "TIME", "CONTACT", "DIGIO", ""};
const char* const kList12[] = {"CLOSE", "OPEN", ""};
const char* const kList13[] = {"OFF", "ON", ""};
const char* const kList14[] = {"SMR", "MIRROR", "SMR_1_2", "SMR_7_8", "SMR_USER", "SPHERE", ""};
const char* const kList15[] = {"OFF", "ON", "FORCE", ""};
const char* const kList16[] = {"OFF", "UNLOCKED", "LOCKED", "FAILURE", ""};
const char* const kList17[] = {"AIR1", "AIR2", "AIR3", "AIR4", "MAT1", "MAT2", "MAT3", "MAT4",
                               "UNUSED", ""};
const char* const kList18[] = {"STARTUP", "DARKLEV", ""};
const char* const kList19[] = {"BEAMIN", "BEAMOUT", "FIND", "PEAK", "ADJUST", ""};
const char* const kList20[] = {"OFF", "ON", "RUN", ""};

// The index is the enumeration number held in a parameter row, so the order here must match the
// parameter table.
const char* const* const kLists[kEnumListCount] = {
    kList0,  kList1,  kList2,  kList3,  kList4,  kList5,  kList6,  kList7,  kList8,  kList9, kList10,
    kList11, kList12, kList13, kList14, kList15, kList16, kList17, kList18, kList19, kList20};

int listLength(const char* const* list) {
  int n = 0;
  while (list[n][0] != '\0') ++n;
  return n;
}

// A null row or a number past the last list gives null, which callers turn into -1 or an error
// name.
const char* const* rowList(const ParmRow* row) {
  if (!row || row->enumeration >= static_cast<uint32_t>(kEnumListCount)) return nullptr;
  return kLists[row->enumeration];
}

const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// The plain four-year rule is exact for 1970 to 2099, the years dateTimeValid() accepts, because
// 2000 was a leap year.
bool leap(int year) { return year % 4 == 0; }

// atoi into a byte field; values outside 0..255 become 255, which no validity test accepts.
uint8_t byteField(const char* text) {
  const long v = std::strtol(text, nullptr, 10);
  return (v < 0 || v > 255) ? 255 : static_cast<uint8_t>(v);
}

// Returns -1 for anything but a hex digit, in either case.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* fmt, ...) {
  char small[128];
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The first vsnprintf uses up its argument list, so the second pass for long texts needs a copy
  // taken beforehand.
  va_copy(ap2, ap);
  const int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(ap2);
    return;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, static_cast<size_t>(n));
  } else {
    // One extra byte takes the closing zero; only the n characters of text are appended.
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, ap2);
    out.append(big.data(), static_cast<size_t>(n));
  }
  va_end(ap2);
}

}  // namespace

// Type 6, for one, carries no value, and neither does any number above 12; readValue() and
// writeValue() leave such types alone.
bool typeCarriesValue(uint32_t type) { return type <= 5 || type == 7 || type == 8 || type == 9 || type == 12; }

const char* const* enumList(int list) {
  return (list >= 0 && list < kEnumListCount) ? kLists[list] : nullptr;
}

// Matches by prefix and takes the first hit in list order: in the list starting with SMR, "SMR_"
// gives 2 for SMR_1_2, while "SMR" gives 0. Compare enumValueByList(), which wants the whole name.
int enumValueOfName(const ParmRow* row, const char* text) {
  const char* const* list = rowList(row);
  if (!list || !text) return -1;
  const size_t n = std::strlen(text);
  for (int i = 0; list[i][0] != '\0'; ++i)
    if (std::strncmp(list[i], text, n) == 0) return i;
  return -1;
}

const char* enumNameOfValue(const ParmRow* row, int value) {
  const char* const* list = rowList(row);
  // The length bound keeps the name within 14 characters; the longest name in the lists has 10.
  if (!list || value < 0 || value >= listLength(list) || std::strlen(list[value]) >= 15)
    return "*ENUMERR*";
  return list[value];
}

// Unlike enumNameOfValue(), this reports a bad list or value with null, so the result must be
// tested before use.
const char* enumNameByList(int list, int value) {
  const char* const* names = enumList(list);
  if (!names || value < 0 || value >= listLength(names) || std::strlen(names[value]) >= 19)
    return nullptr;
  return names[value];
}

int enumValueByList(int list, const char* name) {
  const char* const* names = enumList(list);
  if (!names || !name) return -1;
  for (int i = 0; names[i][0] != '\0'; ++i)
    if (std::strcmp(names[i], name) == 0) return i;
  return -1;
}

// Fields are the even tokens, with ":" and "." between them: "12:30:00.5" gives seven tokens and
// the fraction is number 6. Missing fields stay zero and the result is 0 in every case; range
// checks are left to dateTimeValid(). The date fields are not touched.
int parseTimeText(const char* text, DateTime& record) {
  record.hour = record.minute = record.second = 0;
  record.microseconds = 0;
  TokenList t = makeTimeTokens();
  const int n = t.split(text);
  if (n > 0) record.hour = byteField(t.token(0));
  if (n > 2) record.minute = byteField(t.token(2));
  if (n > 4) record.second = byteField(t.token(4));
  if (n > 6) {
    // The fraction after the point: ".5" is half a second, ".250000" a quarter.
    const char* f = t.token(6);
    uint32_t micro = 0;
    int digits = 0;
    // At most six digits count, and shorter fractions are scaled up: ".5" reads 5, then five
    // multiplications by ten make 500000.
    for (; f[digits] >= '0' && f[digits] <= '9' && digits < 6; ++digits)
      micro = micro * 10 + static_cast<uint32_t>(f[digits] - '0');
    for (int d = digits; d < 6; ++d) micro *= 10;
    record.microseconds = micro;
  }
  return 0;
}

// Takes month/day/year in that order. A result of 0 means only that five tokens were found;
// whether the date exists is decided later by dateTimeValid().
int parseDateText(const char* text, DateTime& record) {
  TokenList t = makeDateTokens();
  if (t.split(text) < 5) return 1;
  record.month = byteField(t.token(0));
  record.day = byteField(t.token(2));
  long year = std::strtol(t.token(4), nullptr, 10);
  // Two-digit years split at 70: "71" becomes 1971 and "70" becomes 2070. Years of three digits or
  // more are kept as written.
  if (year >= 71 && year <= 99) {
    year += 1900;
  } else if (year >= 0 && year <= 70) {
    year += 2000;
  }
  // Year 0 stands for an unusable year and fails the later range test.
  record.year = (year < 0 || year > 65535) ? 0 : static_cast<uint16_t>(year);
  return 0;
}

int dateTimeValid(const DateTime& r) {
  if (r.hour >= 24 || r.minute >= 60 || r.second >= 60) return 0;
  if (r.month < 1 || r.month > 12 || r.day < 1 || r.microseconds > 999999) return 0;
  if (r.year < 1970 || r.year > 2099) return 0;
  int days = kMonthDays[r.month - 1];
  if (r.month == 2 && leap(r.year)) days = 29;
  return r.day <= days ? 1 : 0;
}

int dateTimeToSeconds(const DateTime& r, uint32_t* seconds, uint32_t* microseconds) {
  if (!dateTimeValid(r)) return kBadDateTime;
  // The second term counts leap days of the years before this one. For 2000 it is 31 / 4 = 7, so
  // 30 * 365 + 7 = 10957 days, or 946684800 seconds at midnight on 1 January.
  uint64_t days = static_cast<uint64_t>(r.year - 1970) * 365 + static_cast<uint64_t>(r.year - 1969) / 4;
  for (int m = 1; m < r.month; ++m) days += static_cast<uint64_t>(kMonthDays[m - 1]);
  // The year's own leap day counts only once February is over.
  if (r.month > 2 && leap(r.year)) days += 1;
  days += static_cast<uint64_t>(r.day - 1);
  const uint64_t s = days * 86400 + r.hour * 3600u + r.minute * 60u + r.second;
  // The accepted years end with 2099, whose last second still fits 32 unsigned bits.
  if (seconds) *seconds = static_cast<uint32_t>(s);
  if (microseconds) *microseconds = r.microseconds;
  return 0;
}

int secondsToDateTime(uint32_t seconds, uint32_t microseconds, DateTime& r) {
  if (microseconds > 999999) return kBadDateTime;
  uint32_t days = seconds / 86400;
  const uint32_t rest = seconds % 86400;
  // 1461 days make four years, one of them leap. Day 10957 gives seven such blocks, which reach
  // 1998, with 730 days left; the loop takes off 1998 and 1999 and stops at day 0 of 2000.
  uint32_t year = 1970 + 4 * (days / 1461);
  days %= 1461;
  for (;;) {
    const uint32_t len = leap(static_cast<int>(year)) ? 366 : 365;
    if (days < len) break;
    days -= len;
    ++year;
  }
  int month = 1;
  // Stops at December without subtracting it, so what is left is the zero-based day of the month.
  for (; month < 12; ++month) {
    uint32_t len = static_cast<uint32_t>(kMonthDays[month - 1]);
    if (month == 2 && leap(static_cast<int>(year))) len = 29;
    if (days < len) break;
    days -= len;
  }
  r.year = static_cast<uint16_t>(year);
  r.month = static_cast<uint8_t>(month);
  r.day = static_cast<uint8_t>(days + 1);
  r.hour = static_cast<uint8_t>(rest / 3600);
  r.minute = static_cast<uint8_t>((rest % 3600) / 60);
  r.second = static_cast<uint8_t>(rest % 60);
  r.microseconds = microseconds;
  return 0;
}

int dateTimeTextsToSeconds(const char* dateText, const char* timeText, double* out) {
  DateTime r{};
  uint32_t s = 0, us = 0;
  // The two parsers fill separate fields of one record, so the range check must come after both.
  if (parseDateText(dateText, r) != 0 || parseTimeText(timeText, r) != 0 ||
      dateTimeToSeconds(r, &s, &us) != 0) {
    if (out) *out = 0;
    return -1;
  }
  if (out) *out = static_cast<double>(s) + static_cast<double>(us) / 1e6;
  return 0;
}

// A text without three parts leaves the output untouched; a date that does not exist sets it to 0.
// Both return 1.
int dateTextToSeconds(const char* text, uint32_t* out) {
  DateTime r{};
  if (parseDateText(text, r) != 0) return 1;
  uint32_t s = 0;
  if (dateTimeToSeconds(r, &s, nullptr) != 0) {
    if (out) *out = 0;
    return 1;
  }
  if (out) *out = s;
  return 0;
}

uint32_t hexWord(const char* text) {
  if (!text) return 0;
  uint32_t v = 0;
  for (const char* p = text; *p; ++p) {
    const int d = hexDigit(*p);
    // Any other character gives all ones, the same word the text FFFFFFFF gives. An empty text
    // gives 0, and of more than eight digits the low 32 bits remain.
    if (d < 0) return 0xFFFFFFFFu;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

void upperCase(char* text) {
  if (!text) return;
  for (char* p = text; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
}

// Returns 0 when the value was stored and 1 when the text was refused, in which case the value
// keeps its old bytes. Most types write just their own width, so bytes past it stay as the caller
// left them; callers that compare whole values need a zeroed field first.
int readValue(uint8_t value[12], const char* text, uint32_t type, const ParmRow* row) {
  if (!value || !text) return 1;
  switch (type) {
    case kTypeRaw: {
      const size_t n = std::strlen(text);
      if (n % 2 != 0 || n > 24) return 1;
      // Decoded aside so that a bad digit halfway leaves the value as it was; a short text is
      // filled up with zero bytes.
      uint8_t bytes[12] = {};
      for (size_t i = 0; i < n; i += 2) {
        const int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return 1;
        bytes[i / 2] = static_cast<uint8_t>(hi * 16 + lo);
      }
      std::memcpy(value, bytes, 12);
      return 0;
    }
    case kTypeFloat: {
      const float f = static_cast<float>(std::atof(text));
      std::memcpy(value, &f, 4);
      return 0;
    }
    case kTypeDouble:
    case kTypeDouble8: {
      const double d = std::atof(text);
      std::memcpy(value, &d, 8);
      return 0;
    }
    case kTypeDouble3: {
      const double d = std::atof(text);
      std::memcpy(value, &d, 8);
      // Clears the four bytes behind the double, so the whole field is defined for this type.
      std::memset(value + 8, 0, 4);
      return 0;
    }
    case kTypeShort: {
      const int16_t v = static_cast<int16_t>(std::atoi(text));
      std::memcpy(value, &v, 2);
      return 0;
    }
    case kTypeLong: {
      errno = 0;
      long long v = std::strtoll(text, nullptr, 10);
      // A number beyond 32 bits is held at the nearest limit instead of wrapping.
      if (v > INT32_MAX) v = INT32_MAX;
      if (v < INT32_MIN) v = INT32_MIN;
      const int32_t w = static_cast<int32_t>(v);
      std::memcpy(value, &w, 4);
      return 0;
    }
    case kTypeEnum: {
      const int i = enumValueOfName(row, text);
      if (i < 0) return 1;
      const int16_t v = static_cast<int16_t>(i);
      std::memcpy(value, &v, 2);
      return 0;
    }
    case kTypeDate: {
      double d = 0;
      // The time is fixed at midnight, so the stored seconds are a multiple of 86400.
      if (dateTimeTextsToSeconds(text, "00:00:00", &d) != 0) return 1;
      const uint32_t s = static_cast<uint32_t>(d);
      std::memcpy(value, &s, 4);
      return 0;
    }
    case kTypeTime: {
      double d = 0;
      // Day zero contributes nothing, so the double is the seconds since midnight: "12:30:00.5"
      // gives 45000.5.
      if (dateTimeTextsToSeconds("1/1/1970", text, &d) != 0) return 1;
      std::memcpy(value, &d, 8);
      return 0;
    }
    default:
      return 0;  // not converted
  }
}

bool numberTextValid(const char* text, uint32_t type) {
  if (!text) return false;
  switch (type) {
    case kTypeFloat:
    case kTypeDouble:
    case kTypeDouble3:
    case kTypeDouble8: {
      if (!*text) return false;
      char* end = nullptr;
      // strtod sets errno but never clears it, so an old ERANGE would otherwise refuse a good
      // number.
      errno = 0;
      const double d = std::strtod(text, &end);
      // The whole text must be used up, and the "inf" and "nan" that strtod accepts are refused.
      if (*end != '\0' || errno == ERANGE || !std::isfinite(d)) return false;
      return type != kTypeFloat || std::fabs(d) <= static_cast<double>(std::numeric_limits<float>::max());
    }
    case kTypeShort:
    case kTypeLong: {
      if (!*text) return false;
      char* end = nullptr;
      errno = 0;
      const long long v = std::strtoll(text, &end, 10);
      if (*end != '\0' || errno == ERANGE) return false;
      if (type == kTypeShort) return v >= INT16_MIN && v <= INT16_MAX;
      return v >= INT32_MIN && v <= INT32_MAX;
    }
    // Types without a number text pass here; their check is the conversion itself.
    default:
      return true;
  }
}

namespace {
// A double in the protocol's fixed form; a magnitude whose fixed text would be longer than a
// parameter line's token (25 characters) goes in the exact exponent form (at most 24), which
// readers take.
constexpr size_t kValueTextMax = 25;
void appendFixed(std::string& out, const char* fixed, double d) {
  // Built apart from the output so that the length test sees this value alone. With ten decimals
  // 1e12 takes 24 characters and stays fixed, while 1e14 would take 26 and is written as
  // 100000000000000.
  std::string text;
  appendf(text, fixed, d);
  if (text.size() > kValueTextMax) {
    text.clear();
    appendf(text, "%.17g", d);
  }
  out += text;
}
}  // namespace

// Appends to the output without clearing it and returns 0 in every case. A type that carries no
// value appends nothing.
int writeValue(uint32_t type, const uint8_t value[12], std::string& out, const ParmRow* row) {
  if (!value) return 0;
  switch (type) {
    case kTypeRaw:
      for (int i = 0; i < 12; ++i) appendf(out, "%02x", value[i]);
      break;
    case kTypeFloat: {
      float f;
      std::memcpy(&f, value, 4);
      appendFixed(out, "%f", static_cast<double>(f));
      break;
    }
    case kTypeDouble:
    case kTypeDouble8: {
      double d;
      std::memcpy(&d, value, 8);
      appendFixed(out, "%6.10f", d);
      break;
    }
    case kTypeDouble3: {
      double d;
      std::memcpy(&d, value, 8);
      appendFixed(out, "%f", d);
      break;
    }
    case kTypeShort: {
      int16_t v;
      std::memcpy(&v, value, 2);
      appendf(out, "%d", static_cast<int>(v));
      break;
    }
    case kTypeLong: {
      int32_t v;
      std::memcpy(&v, value, 4);
      appendf(out, "%d", static_cast<int>(v));
      break;
    }
    case kTypeEnum: {
      int16_t v;
      std::memcpy(&v, value, 2);
      // A value outside the list is written as the error name, which readValue() refuses.
      out += enumNameOfValue(row, v);
      break;
    }
    case kTypeDate: {
      uint32_t s;
      std::memcpy(&s, value, 4);
      DateTime r{};
      secondsToDateTime(s, 0, r);
      appendf(out, "%02d/%02d/%02d", r.month, r.day, r.year);
      break;
    }
    case kTypeTime: {
      double t;
      std::memcpy(&t, value, 8);
      // Times that are negative, not finite or beyond 32 bits are written as midnight, which also
      // keeps the cast below within range.
      if (!std::isfinite(t) || t < 0 || t >= 4294967295.0) t = 0;
      double whole = std::floor(t);
      long long micro = std::llround((t - whole) * 1e6);
      // Rounding can fill up a second: 1.9999999 rounds to 1000000 microseconds and must become
      // 2.000000. The bound above leaves room for this extra second.
      if (micro >= 1000000) {
        whole += 1;
        micro -= 1000000;
      }
      DateTime r{};
      secondsToDateTime(static_cast<uint32_t>(whole), 0, r);
      // Whole days are dropped, so just the time of day is written.
      appendf(out, "%02d:%02d:%02d.%06lld", r.hour, r.minute, r.second, micro);
      break;
    }
    default:
      break;
  }
  return 0;
}

}  // namespace qlink
