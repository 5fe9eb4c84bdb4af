// VariantChangeType: every pair of the automation types, with 96-bit DECIMAL arithmetic of its
// own, US English text, banker's rounding, DISP_E_OVERFLOW out of range, VT_DISPATCH by its
// value property and VT_RECORD by IRecordInfo.
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "com_internal.h"

namespace {
using namespace win;

// ---- 96-bit unsigned mantissa (w[0] low) ----
struct U96 {
  uint32_t w[3] = {0, 0, 0};
  bool zero() const { return !w[0] && !w[1] && !w[2]; }
};

// m = m * 10 + digit; false (m unchanged) when it no longer fits.
bool mulAdd10(U96& m, uint32_t digit) {
  // The product is built in a copy, so a carry out of the top word can be refused with m still
  // intact.
  U96 r;
  uint64_t carry = digit;
  for (int i = 0; i < 3; ++i) {
    uint64_t v = static_cast<uint64_t>(m.w[i]) * 10 + carry;
    r.w[i] = static_cast<uint32_t>(v);
    carry = v >> 32;
  }
  if (carry) return false;
  m = r;
  return true;
}

// Long division from the top word down: m becomes the quotient and the remainder is returned. The
// remainder stays below 10, so each partial quotient fits 32 bits.
uint32_t divMod10(U96& m) {
  uint64_t rem = 0;
  for (int i = 2; i >= 0; --i) {
    uint64_t v = (rem << 32) | m.w[i];
    m.w[i] = static_cast<uint32_t>(v / 10);
    rem = v % 10;
  }
  return static_cast<uint32_t>(rem);
}

// The carry moves on to the next word only when the current one wraps to zero.
bool addOne(U96& m) {
  for (int i = 0; i < 3; ++i)
    if (++m.w[i] != 0) return true;
  return false;  // wrapped: did not fit
}

// Drops `count` decimal digits with round-half-even; false when rounding overflows.
bool dropDigits(U96& m, int count) {
  if (count <= 0) return true;
  uint32_t last = 0;
  bool sticky = false;
  for (int i = 0; i < count; ++i) {
    // sticky records whether a digit dropped before the latest one was nonzero, so it must be
    // updated before last is overwritten. It tells an exact half from slightly more than half.
    if (last) sticky = true;
    last = divMod10(m);
  }
  // 1250 less two digits is an exact half above 12, which is even, so it stays 12. With 1251 the
  // dropped 1 sets sticky and the result is 13.
  bool up = last > 5 || (last == 5 && (sticky || (m.w[0] & 1)));
  return !up || addOne(m);
}

U96 mantissa(const DECIMAL& d) {
  U96 m;
  m.w[0] = d.u.s.Lo32;
  m.w[1] = d.u.s.Mid32;
  m.w[2] = d.Hi32;
  return m;
}

// A zero mantissa never gets the sign bit, so a negative value that rounds to nothing becomes
// plain zero.
DECIMAL makeDecimal(const U96& m, int scale, bool neg) {
  DECIMAL d{};
  d.u.s.Lo32 = m.w[0];
  d.u.s.Mid32 = m.w[1];
  d.Hi32 = m.w[2];
  d.scale = static_cast<BYTE>(scale);
  d.sign = neg && !m.zero() ? DECIMAL_NEG : 0;
  return d;
}

// Exact text of a decimal: no exponent, no trailing fractional zeros.
std::string decimalText(const DECIMAL& d) {
  U96 m = mantissa(d);
  std::string digits;
  // The do loop runs at least once, so a zero mantissa still gives the digit "0".
  do digits.insert(digits.begin(), static_cast<char>('0' + divMod10(m)));
  while (!m.zero());
  int scale = d.scale;
  // Pads so that one digit is left before the point: mantissa 5 with scale 3 becomes "0005", which
  // splits into "0" and "005" and gives "0.005".
  if (static_cast<int>(digits.size()) <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
  std::string r = digits.substr(0, digits.size() - scale);
  std::string frac = digits.substr(digits.size() - scale);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) r += "." + frac;
  // A DECIMAL from a caller can carry the sign bit on a zero, and this test keeps "-0" out of the
  // text.
  if ((d.sign & DECIMAL_NEG) && r != "0") r.insert(0, "-");
  return r;
}

// ---- text ----
struct ParsedNumber {
  bool neg = false;
  std::string digits;  // significant digits, no leading zeros ("" is zero)
  long exp10 = 0;      // value = digits * 10^exp10
};

bool isSpace(char16_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// US English number text: blanks, a sign, digits with ',' groups, '.', an exponent.
bool parseNumber(const std::string& t, ParsedNumber* p) {
  // Any text left over after the number and its trailing blanks makes the parse fail, so "12abc"
  // is not read as 12.
  size_t i = 0, n = t.size();
  while (i < n && isSpace(t[i])) ++i;
  if (i < n && (t[i] == '+' || t[i] == '-')) p->neg = t[i++] == '-';
  bool any = false, point = false;
  long fracDigits = 0;
  std::string digits;
  for (; i < n; ++i) {
    char c = t[i];
    if (c >= '0' && c <= '9') {
      any = true;
      // Leading zeros are not stored, but those after the point still count as fraction digits:
      // "0.05" gives digits "5" and exp10 -2.
      if (!(digits.empty() && c == '0')) digits.push_back(c);
      if (point) ++fracDigits;
    } else if (c == ',' && !point && any) {
      continue;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!any) return false;
  // The exponent needs at least one digit, so "1e" is refused.
  long e = 0;
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    size_t j = i + 1;
    bool eneg = false;
    if (j < n && (t[j] == '+' || t[j] == '-')) eneg = t[j++] == '-';
    if (j >= n || t[j] < '0' || t[j] > '9') return false;
    for (; j < n && t[j] >= '0' && t[j] <= '9'; ++j)
      if (e < 100000) e = e * 10 + (t[j] - '0');
    e = eneg ? -e : e;
    i = j;
  }
  while (i < n && isSpace(t[i])) ++i;
  if (i != n) return false;
  p->digits = digits;
  // "1.25e3" has digits "125", two of them after the point, so exp10 is 3 - 2 = 1 and the value
  // 1250.
  p->exp10 = e - fracDigits;
  return true;
}

// Drops the last k digits of a decimal digit string with round-half-even.
void roundDigits(std::string& d, long k) {
  long n = static_cast<long>(d.size());
  if (k <= 0) return;
  // When more digits go than there are, the value is below a tenth of the last kept place, so it
  // rounds to zero, held as an empty string.
  if (k > n) {
    d.clear();
    return;
  }
  char first = d[n - k];
  bool sticky = d.find_first_not_of('0', n - k + 1) != std::string::npos;
  // With every digit dropped the kept part is zero, which is even, so "5" less one digit gives
  // zero while "6" gives "1".
  char lastKept = n - k > 0 ? d[n - k - 1] : '0';
  d.resize(n - k);
  bool up = first > '5' || (first == '5' && (sticky || ((lastKept - '0') & 1)));
  if (!up) return;
  long i = static_cast<long>(d.size()) - 1;
  // Carries through trailing nines: "9995" less one digit keeps "999", turns it into "000" and
  // gets a leading 1, giving "1000".
  for (; i >= 0 && d[i] == '9'; --i) d[i] = '0';
  if (i < 0) d.insert(d.begin(), '1');
  else ++d[i];
}

// Fails as soon as the digits exceed 96 bits and then leaves m alone. An empty string gives zero.
bool digitsToU96(const std::string& d, U96* m) {
  U96 r;
  for (char c : d)
    if (!mulAdd10(r, static_cast<uint32_t>(c - '0'))) return false;
  *m = r;
  return true;
}

// The parsed number as a DECIMAL (rounded half-even to 28 places or to what 96 bits hold).
HRESULT decimalFromParsed(const ParsedNumber& p, DECIMAL* out) {
  std::string d = p.digits;
  long scale = -p.exp10;
  // Zero leaves before the range checks, so "0e99999" is zero and not an overflow.
  if (d.empty()) {
    *out = makeDecimal(U96{}, 0, false);
    return S_OK;
  }
  if (scale < 0) {
    // 2^96 is about 7.9 * 10^28, so no number with more than 29 digits before the point can fit.
    // Testing before the append also keeps a huge exponent from growing the string.
    if (static_cast<long>(d.size()) - scale > 29) return DISP_E_OVERFLOW;
    d.append(static_cast<size_t>(-scale), '0');
    scale = 0;
  }
  if (static_cast<long>(d.size()) - scale > 29) return DISP_E_OVERFLOW;
  if (scale > 28) {
    roundDigits(d, scale - 28);
    scale = 28;
  }
  U96 m;
  // Each pass gives up one fractional digit and lowers the scale with it, so the magnitude stays
  // put while the mantissa shrinks. At scale 0 only integer digits are left, and the value is too
  // large.
  while (!digitsToU96(d, &m)) {
    if (scale == 0) return DISP_E_OVERFLOW;
    roundDigits(d, 1);
    --scale;
  }
  *out = makeDecimal(m, static_cast<int>(scale), p.neg);
  return S_OK;
}

// ---- the value in between: an integer, a double, a decimal or a currency ----
struct Num {
  // kind says which of the fields below counts: Int uses neg and mag, Real uses real, Dec uses
  // dec, and Cy uses cy, in ten-thousandths.
  enum Kind { Int, Real, Dec, Cy } kind = Int;
  bool neg = false;
  uint64_t mag = 0;
  double real = 0;
  DECIMAL dec{};
  int64_t cy = 0;
};

Num fromSigned(int64_t v) {
  Num n;
  n.neg = v < 0;
  // Negating in unsigned arithmetic keeps the lowest int64_t defined, as its magnitude 2^63 does
  // not fit the signed type.
  n.mag = n.neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  return n;
}
Num fromUnsigned(uint64_t v) {
  Num n;
  n.mag = v;
  return n;
}
Num fromReal(double v) {
  Num n;
  n.kind = Num::Real;
  n.real = v;
  return n;
}

// The text is exact, so strtod does the only rounding. Combining the three words and dividing by a
// power of ten in doubles could round at several steps.
double decimalToDouble(const DECIMAL& d) { return std::strtod(decimalText(d).c_str(), nullptr); }

// The value as sign and 64-bit magnitude, rounded half-even.
HRESULT toInteger(const Num& n, bool* neg, uint64_t* mag) {
  switch (n.kind) {
    case Num::Int:
      *neg = n.neg && n.mag;
      *mag = n.mag;
      return S_OK;
    case Num::Real: {
      if (!std::isfinite(n.real)) return DISP_E_OVERFLOW;
      double x = std::nearbyint(n.real);  // the default rounding mode: half to even
      // The limit is 2^64, and the test has to come before the cast, which is undefined for a
      // double outside the target's range.
      if (std::fabs(x) >= 18446744073709551616.0) return DISP_E_OVERFLOW;
      *neg = x < 0;
      *mag = static_cast<uint64_t>(std::fabs(x));
      return S_OK;
    }
    case Num::Dec: {
      U96 m = mantissa(n.dec);
      // Dropping as many digits as the scale leaves the integer part, rounded. Anything in the top
      // word then means more than 64 bits.
      if (!dropDigits(m, n.dec.scale) || m.w[2]) return DISP_E_OVERFLOW;
      *mag = static_cast<uint64_t>(m.w[1]) << 32 | m.w[0];
      *neg = (n.dec.sign & DECIMAL_NEG) && *mag;
      return S_OK;
    }
    case Num::Cy: {
      uint64_t a = n.cy < 0 ? 0 - static_cast<uint64_t>(n.cy) : static_cast<uint64_t>(n.cy);
      uint64_t q = a / 10000, r = a % 10000;
      // 2.5 is stored as 25000, giving q = 2 and r = 5000, and stays 2 because q is even. 3.5
      // gives q = 3 and goes up to 4.
      if (r > 5000 || (r == 5000 && (q & 1))) ++q;
      *neg = n.cy < 0 && q;
      *mag = q;
      return S_OK;
    }
  }
  return E_UNEXPECTED;
}

// Range check for a signed type of the given width. The negative side reaches one further: with 8
// bits the limit is 128, so -128 passes and 128 overflows.
HRESULT toSigned(const Num& n, int bits, int64_t* out) {
  bool neg;
  uint64_t mag;
  HRESULT hr = toInteger(n, &neg, &mag);
  if (FAILED(hr)) return hr;
  uint64_t limit = uint64_t{1} << (bits - 1);
  if (neg ? mag > limit : mag >= limit) return DISP_E_OVERFLOW;
  *out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return S_OK;
}

HRESULT toUnsigned(const Num& n, int bits, uint64_t* out) {
  bool neg;
  uint64_t mag;
  HRESULT hr = toInteger(n, &neg, &mag);
  if (FAILED(hr)) return hr;
  // toInteger clears neg when the rounded magnitude is zero, so -0.4 converts to 0 here and only
  // values that round to -1 or below are refused.
  if (neg) return DISP_E_OVERFLOW;
  // The width test comes first because shifting a 64-bit value by 64 is undefined; at that width
  // toInteger has already limited the magnitude.
  if (bits < 64 && mag >= (uint64_t{1} << bits)) return DISP_E_OVERFLOW;
  *out = mag;
  return S_OK;
}

double toDouble(const Num& n) {
  switch (n.kind) {
    case Num::Int: return n.neg ? -static_cast<double>(n.mag) : static_cast<double>(n.mag);
    case Num::Real: return n.real;
    case Num::Dec: return decimalToDouble(n.dec);
    case Num::Cy: return static_cast<double>(n.cy) / 10000.0;
  }
  return 0;
}

HRESULT toDecimal(const Num& n, DECIMAL* out) {
  switch (n.kind) {
    case Num::Int: {
      U96 m;
      m.w[0] = static_cast<uint32_t>(n.mag);
      m.w[1] = static_cast<uint32_t>(n.mag >> 32);
      *out = makeDecimal(m, 0, n.neg);
      return S_OK;
    }
    case Num::Real: {
      if (!std::isfinite(n.real)) return DISP_E_OVERFLOW;
      // 15 significant digits, as the double's text.
      char buf[40];
      // One digit before the point and 14 after it make the 15. The digits beyond them, where 0.1
      // shows its binary error, never reach the DECIMAL.
      std::snprintf(buf, sizeof buf, "%.14e", n.real);
      ParsedNumber p;
      if (!parseNumber(buf, &p)) return DISP_E_OVERFLOW;
      return decimalFromParsed(p, out);
    }
    case Num::Dec:
      *out = n.dec;
      // In a VARIANT this field overlaps the type tag, so a DECIMAL copied out of one may carry
      // the tag here.
      out->wReserved = 0;
      return S_OK;
    case Num::Cy: {
      uint64_t a = n.cy < 0 ? 0 - static_cast<uint64_t>(n.cy) : static_cast<uint64_t>(n.cy);
      U96 m;
      m.w[0] = static_cast<uint32_t>(a);
      // Currency is an integer count of ten-thousandths, so scale 4 represents it exactly.
      m.w[1] = static_cast<uint32_t>(a >> 32);
      *out = makeDecimal(m, 4, n.cy < 0);
      return S_OK;
    }
  }
  return E_UNEXPECTED;
}

HRESULT toCurrency(const Num& n, int64_t* out) {
  switch (n.kind) {
    case Num::Cy:
      *out = n.cy;
      return S_OK;
    case Num::Real: {
      if (!std::isfinite(n.real)) return DISP_E_OVERFLOW;
      double x = std::nearbyint(n.real * 10000.0);
      // Both bounds are exact doubles. -2^63 itself fits an int64_t and 2^63 does not, hence the
      // two different comparisons.
      if (x >= 9223372036854775808.0 || x < -9223372036854775808.0) return DISP_E_OVERFLOW;
      *out = static_cast<int64_t>(x);
      return S_OK;
    }
    default: {
      DECIMAL d;
      HRESULT hr = toDecimal(n, &d);
      if (FAILED(hr)) return hr;
      U96 m = mantissa(d);
      int scale = d.scale;
      // Brings the mantissa to exactly four decimals: 1.23455 (123455, scale 5) drops a digit and
      // rounds to 12346, while the integer 12 is multiplied up to 120000.
      if (scale > 4) {
        if (!dropDigits(m, scale - 4)) return DISP_E_OVERFLOW;
      } else {
        for (; scale < 4; ++scale)
          if (!mulAdd10(m, 0)) return DISP_E_OVERFLOW;
      }
      if (m.w[2]) return DISP_E_OVERFLOW;
      uint64_t mag = static_cast<uint64_t>(m.w[1]) << 32 | m.w[0];
      bool neg = d.sign & DECIMAL_NEG;
      uint64_t limit = uint64_t{1} << 63;
      if (neg ? mag > limit : mag >= limit) return DISP_E_OVERFLOW;
      *out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
      return S_OK;
    }
  }
}

// Tests the value before any rounding, so 0.4 converts to a true VT_BOOL although it would round
// to 0 as an integer.
bool isZero(const Num& n) {
  switch (n.kind) {
    case Num::Int: return n.mag == 0;
    case Num::Real: return n.real == 0;
    case Num::Dec: return mantissa(n.dec).zero();
    case Num::Cy: return n.cy == 0;
  }
  return true;
}

// ---- dates: days since 30 December 1899, the fraction the time of day ----
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end of the year. January and
  // February therefore belong to the year before.
  y -= m <= 2;
  // An era is 400 years or 146097 days. The adjustment for negative years makes the division round
  // down instead of toward zero.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 shifts the count so that 1 January 1970 is day 0: its era 4 and day 135080 within the
  // era give 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
// The inverse of daysFromCivil, with the same March-based years and eras.
void civilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out of the day count before dividing by 365, so the last day of a leap
  // year does not slip into the next year.
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}
// Works out to -25569, the distance from 1 January 1970. Adding it turns a date's day number into
// the count civilFromDays expects.
const int64_t kDateEpoch = daysFromCivil(1899, 12, 30);
constexpr double kDateMin = -657434.0;       // 1 January 100
constexpr double kDateMax = 2958465.99999;   // 31 December 9999

HRESULT dateText(double date, std::string* out) {
  if (!std::isfinite(date) || date < kDateMin || date >= 2958466.0) return DISP_E_OVERFLOW;
  double whole = std::trunc(date);
  // The fraction is a time of day counted forward even for negative dates: -1.25 is 29 December
  // 1899 at 6:00 AM, not a quarter day before that date.
  double frac = std::fabs(date - whole);
  int64_t day = static_cast<int64_t>(whole);
  int64_t secs = static_cast<int64_t>(std::nearbyint(frac * 86400.0));
  // Rounding to whole seconds can reach a full 24 hours, which has no clock time of its own.
  if (secs >= 86400) {
    secs -= 86400;
    day += date < 0 ? -1 : 1;
  }
  char buf[64];
  std::string r;
  // Day 0 with a time is written as the time alone, so 0.25 gives "6:00:00 AM". Exactly 0 has
  // neither part and is written as the date "12/30/1899".
  if (day != 0 || secs == 0) {
    int64_t y;
    unsigned m, d;
    civilFromDays(day + kDateEpoch, &y, &m, &d);
    std::snprintf(buf, sizeof buf, "%u/%u/%lld", m, d, static_cast<long long>(y));
    r = buf;
  }
  if (secs != 0) {
    int h = static_cast<int>(secs / 3600), mi = static_cast<int>(secs / 60 % 60), s = static_cast<int>(secs % 60);
    // Hours 0 and 12 both show as 12, with AM and PM telling midnight from noon.
    std::snprintf(buf, sizeof buf, "%d:%02d:%02d %s", h % 12 == 0 ? 12 : h % 12, mi, s, h < 12 ? "AM" : "PM");
    if (!r.empty()) r += " ";
    r += buf;
  }
  *out = r;
  return S_OK;
}

// "M/D/YYYY", "YYYY-MM-DD", either with " h:mm[:ss] [AM|PM]", or the time alone.
bool parseDate(const std::string& t, double* out) {
  const char* p = t.c_str();
  auto spaces = [&] { while (*p == ' ' || *p == '\t') ++p; };
  // Reads at most maxDigits digits and moves p past them. It fails only when there is no digit at
  // all, and longer runs are caught by the separator test that follows.
  auto number = [&](int* v, int maxDigits) {
    int n = 0, k = 0;
    while (*p >= '0' && *p <= '9' && k < maxDigits) n = n * 10 + (*p++ - '0'), ++k;
    *v = n;
    return k > 0;
  };
  spaces();
  int64_t day = 0;
  bool haveDate = false;
  const char* start = p;
  int a, b, c;
  // A leading number followed by neither separator may be the hour of a bare time, so the else
  // branch goes back to start and reads it again.
  if (number(&a, 4) && (*p == '/' || *p == '-')) {
    char sep = *p++;
    if (!number(&b, 2) || *p++ != sep || !number(&c, 4)) return false;
    int y, m, d;
    if (sep == '-') y = a, m = b, d = c;
    else m = a, d = b, y = c;
    // Short years below 30 fall in the 2000s and the others in the 1900s: "1/5/24" is 2024 and
    // "1/5/99" is 1999.
    if (sep == '/' && p - start <= 8 && c < 100) y = c < 30 ? 2000 + c : 1900 + c;  // two-digit years
    if (m < 1 || m > 12 || d < 1 || y < 100 || y > 9999) return false;
    static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The table gives February 29 days, so the 29th needs the separate leap year test.
    if (d > mdays[m - 1] || (m == 2 && d == 29 && !leap)) return false;
    day = daysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) - kDateEpoch;
    haveDate = true;
    if (*p == 'T') ++p;
    spaces();
  } else {
    p = start;
  }
  double frac = 0;
  if (*p) {
    int h, mi, s = 0;
    if (!number(&h, 2) || *p++ != ':' || !number(&mi, 2)) return false;
    if (*p == ':' && !(++p, number(&s, 2))) return false;
    spaces();
    if ((p[0] == 'A' || p[0] == 'a' || p[0] == 'P' || p[0] == 'p') && (p[1] == 'M' || p[1] == 'm')) {
      if (h < 1 || h > 12) return false;
      bool pm = p[0] == 'P' || p[0] == 'p';
      // The remainder turns 12 into 0 first, so 12 AM becomes hour 0 and 12 PM hour 12.
      h = h % 12 + (pm ? 12 : 0);
      p += 2;
      spaces();
    }
    if (*p || h > 23 || mi > 59 || s > 59) return false;
    frac = (h * 3600 + mi * 60 + s) / 86400.0;
  } else if (!haveDate) {
    return false;
  }
  *out = day < 0 ? static_cast<double>(day) - frac : static_cast<double>(day) + frac;
  return true;
}

std::string realText(double v, int digits) {
  // Negative zero compares equal to 0 as well, so it is written without a sign.
  if (v == 0) return "0";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*G", digits, v);
  return buf;
}

std::string integerText(bool neg, uint64_t mag) {
  std::string s = std::to_string(mag);
  return neg && mag ? "-" + s : s;
}

HRESULT textOf(const Num& n, std::string* out) {
  switch (n.kind) {
    case Num::Int: *out = integerText(n.neg, n.mag); return S_OK;
    case Num::Real: *out = realText(n.real, 15); return S_OK;
    case Num::Dec: *out = decimalText(n.dec); return S_OK;
    case Num::Cy: {
      DECIMAL d;
      // This cannot fail for a currency, so the result is not checked. 12500 becomes scale 4 and
      // prints as "1.25".
      toDecimal(n, &d);
      *out = decimalText(d);
      return S_OK;
    }
  }
  return E_UNEXPECTED;
}

// Text to a number: a DECIMAL when it holds the value exactly enough, else a double.
HRESULT numberFromText(const std::string& t, Num* n) {
  ParsedNumber p;
  if (!parseNumber(t, &p)) return DISP_E_TYPEMISMATCH;
  DECIMAL d;
  // "1e30" needs 31 digits before the point, so it fails here and goes on as a double.
  if (SUCCEEDED(decimalFromParsed(p, &d))) {
    n->kind = Num::Dec;
    n->dec = d;
    return S_OK;
  }
  // strtod would stop at the first comma, so the group separators that parseNumber accepted are
  // taken out first.
  std::string clean;
  for (char c : t)
    if (c != ',') clean.push_back(c);
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE must not
  // be left standing.
  errno = 0;
  double v = std::strtod(clean.c_str(), nullptr);
  if (errno == ERANGE && std::isinf(v)) return DISP_E_OVERFLOW;
  *n = fromReal(v);
  return S_OK;
}

bool equalsNoCase(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string trimmed(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

HRESULT convert(VARIANT* out, const VARIANT* src, USHORT flags, VARTYPE vt);

// The value property of an automation object (DISPID_VALUE, property get, no arguments).
HRESULT valueProperty(IDispatch* d, VARIANT* value) {
  if (!d) return DISP_E_TYPEMISMATCH;
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  VariantInit(value);
  HRESULT hr = d->Invoke(DISPID_VALUE, GUID_NULL, 0, DISPATCH_PROPERTYGET, &none, value, nullptr, nullptr);
  if (FAILED(hr)) {
    VariantClear(value);
    // An object without a value property is reported as a type mismatch; other failures of Invoke
    // reach the caller unchanged.
    return hr == DISP_E_MEMBERNOTFOUND ? DISP_E_TYPEMISMATCH : hr;
  }
  return S_OK;
}

// The source as a number (text parsed, bool -1/0, empty 0).
HRESULT numberOf(const VARIANT* v, Num* n) {
  switch (v->vt) {
    case VT_EMPTY: *n = fromSigned(0); return S_OK;
    // Any nonzero boolVal counts as true, so the number is -1 whatever the stored bits are.
    case VT_BOOL: *n = fromSigned(v->boolVal ? -1 : 0); return S_OK;
    case VT_I1: *n = fromSigned(v->cVal); return S_OK;
    case VT_I2: *n = fromSigned(v->iVal); return S_OK;
    case VT_I4: *n = fromSigned(v->lVal); return S_OK;
    case VT_INT: *n = fromSigned(v->intVal); return S_OK;
    case VT_I8: *n = fromSigned(v->llVal); return S_OK;
    case VT_UI1: *n = fromUnsigned(v->bVal); return S_OK;
    case VT_UI2: *n = fromUnsigned(v->uiVal); return S_OK;
    case VT_UI4: *n = fromUnsigned(v->ulVal); return S_OK;
    case VT_UINT: *n = fromUnsigned(v->uintVal); return S_OK;
    case VT_UI8: *n = fromUnsigned(v->ullVal); return S_OK;
    case VT_R4: *n = fromReal(v->fltVal); return S_OK;
    // A date is passed on as its day number.
    case VT_R8: case VT_DATE: *n = fromReal(v->dblVal); return S_OK;
    case VT_CY: n->kind = Num::Cy; n->cy = v->cyVal.int64; return S_OK;
    // A DECIMAL fills the whole VARIANT, type tag included, so it is copied from the start of the
    // VARIANT and the tag is then cleared.
    case VT_DECIMAL: n->kind = Num::Dec; std::memcpy(&n->dec, v, sizeof(DECIMAL)); n->dec.wReserved = 0; return S_OK;
    case VT_BSTR: {
      std::string t = vorn::com::toU8(v->bstrVal);
      // The words are tested before the number parser, which would refuse them.
      if (equalsNoCase(trimmed(t), "true")) { *n = fromSigned(-1); return S_OK; }
      if (equalsNoCase(trimmed(t), "false")) { *n = fromSigned(0); return S_OK; }
      return numberFromText(t, n);
    }
    default: return DISP_E_TYPEMISMATCH;
  }
}

// Expects src without VT_BYREF and an out that owns nothing, since out's old content is
// overwritten and not released. Arrays and equal types are settled first, as they are copied
// whole, then objects, interfaces, text and finally numbers.
HRESULT convert(VARIANT* out, const VARIANT* src, USHORT flags, VARTYPE vt) {
  VARTYPE from = src->vt;
  if (!vorn::com::validVariantType(from)) return DISP_E_BADVARTYPE;
  if (vt & VT_BYREF) return DISP_E_TYPEMISMATCH;
  if (vt & VT_ARRAY) {
    if (!vorn::com::validVariantType(vt)) return DISP_E_BADVARTYPE;
    return from == vt ? VariantCopy(out, src) : DISP_E_TYPEMISMATCH;
  }
  if (!vorn::com::validVariantType(vt)) return DISP_E_BADVARTYPE;
  if (from & VT_ARRAY) return DISP_E_TYPEMISMATCH;
  if (from == vt) return VariantCopy(out, src);

  // An object stands for its value, except where an interface is asked for.
  if (from == VT_DISPATCH && vt != VT_UNKNOWN) {
    if (flags & VARIANT_NOVALUEPROP) return DISP_E_TYPEMISMATCH;
    VARIANT value;
    HRESULT hr = valueProperty(src->pdispVal, &value);
    if (FAILED(hr)) return hr;
    // The value is converted once and no further: a value that is itself an object is refused, and
    // the added flag keeps the nested call from asking for another value property.
    hr = (value.vt == VT_DISPATCH) ? DISP_E_TYPEMISMATCH : convert(out, &value, flags | VARIANT_NOVALUEPROP, vt);
    // The value property's result belongs to this function, so it is released whether or not the
    // conversion worked.
    VariantClear(&value);
    return hr;
  }

  switch (vt) {
    case VT_EMPTY:
      return DISP_E_TYPEMISMATCH;
    case VT_NULL:
      if (from != VT_EMPTY) return DISP_E_TYPEMISMATCH;
      out->vt = VT_NULL;
      return S_OK;
    case VT_ERROR: case VT_RECORD: case VT_VARIANT:
      return DISP_E_TYPEMISMATCH;
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      if (from != VT_UNKNOWN && from != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
      if (!src->punkVal) return vt == VT_DISPATCH ? E_NOINTERFACE : DISP_E_TYPEMISMATCH;
      void* p = nullptr;
      HRESULT hr = src->punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &p);
      if (FAILED(hr)) return hr;
      out->vt = vt;
      // QueryInterface has already added a reference, and out takes it over.
      out->punkVal = static_cast<IUnknown*>(p);
      return S_OK;
    }
    default: break;
  }

  // None of these has a number or text form. The check stands after the switch because VT_UNKNOWN
  // may still become VT_DISPATCH there.
  if (from == VT_NULL || from == VT_ERROR || from == VT_UNKNOWN || from == VT_RECORD) return DISP_E_TYPEMISMATCH;

  if (vt == VT_BSTR) {
    std::string text;
    HRESULT hr = S_OK;
    if (from == VT_EMPTY) {
      text.clear();
    } else if (from == VT_BOOL) {
      text = (flags & VARIANT_ALPHABOOL) ? (src->boolVal ? "True" : "False") : (src->boolVal ? "-1" : "0");
    } else if (from == VT_DATE) {
      // Dates and floats are handled before the general path: numberOf would turn a date into its
      // day number, and a float widened to double would print as 0.100000001490116 instead of 0.1.
      hr = dateText(src->date, &text);
    } else if (from == VT_R4) {
      text = realText(src->fltVal, 7);
    } else {
      Num n;
      hr = numberOf(src, &n);
      if (SUCCEEDED(hr)) hr = textOf(n, &text);
    }
    if (FAILED(hr)) return hr;
    std::u16string w = vorn::com::toU16(text);
    out->bstrVal = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
    if (!out->bstrVal) return E_OUTOFMEMORY;
    out->vt = VT_BSTR;
    return S_OK;
  }

  Num n;
  HRESULT hr;
  if (vt == VT_DATE && from == VT_BSTR) {
    double d;
    std::string t = vorn::com::toU8(src->bstrVal);
    // Text that is no date falls through to the number path, so "1.5" still becomes the date with
    // day number 1.5.
    if (parseDate(t, &d)) {
      out->vt = VT_DATE;
      out->date = d;
      return S_OK;
    }
  }
  if ((vt == VT_DECIMAL || vt == VT_CY) && from == VT_BSTR) {
    // Exact decimal text: no detour through a double.
    ParsedNumber p;
    std::string t = vorn::com::toU8(src->bstrVal);
    if (!equalsNoCase(trimmed(t), "true") && !equalsNoCase(trimmed(t), "false")) {
      if (!parseNumber(t, &p)) return DISP_E_TYPEMISMATCH;
      n.kind = Num::Dec;
      // Text too large for a DECIMAL ends here with an overflow, without the fallback to a double
      // that numberFromText has.
      if (FAILED(hr = decimalFromParsed(p, &n.dec))) return hr;
    } else if (FAILED(hr = numberOf(src, &n))) {
      return hr;
    }
  } else if (FAILED(hr = numberOf(src, &n))) {
    return hr;
  }

  int64_t s = 0;
  uint64_t u = 0;
  switch (vt) {
    // On failure s and u keep their 0, so the stores in these cases are harmless; the check after
    // the switch then empties out and returns the error.
    case VT_I1: hr = toSigned(n, 8, &s); out->cVal = static_cast<char>(s); break;
    case VT_I2: hr = toSigned(n, 16, &s); out->iVal = static_cast<int16_t>(s); break;
    case VT_I4: hr = toSigned(n, 32, &s); out->lVal = static_cast<LONG>(s); break;
    case VT_INT: hr = toSigned(n, 32, &s); out->intVal = static_cast<int>(s); break;
    case VT_I8: hr = toSigned(n, 64, &s); out->llVal = s; break;
    case VT_UI1: hr = toUnsigned(n, 8, &u); out->bVal = static_cast<BYTE>(u); break;
    case VT_UI2: hr = toUnsigned(n, 16, &u); out->uiVal = static_cast<USHORT>(u); break;
    case VT_UI4: hr = toUnsigned(n, 32, &u); out->ulVal = static_cast<ULONG>(u); break;
    case VT_UINT: hr = toUnsigned(n, 32, &u); out->uintVal = static_cast<unsigned>(u); break;
    case VT_UI8: hr = toUnsigned(n, 64, &u); out->ullVal = u; break;
    case VT_R4: {
      double d = toDouble(n);
      // Only finite values can overflow; infinities and NaN pass through to the float.
      if (std::isfinite(d) && std::fabs(d) > FLT_MAX) hr = DISP_E_OVERFLOW;
      out->fltVal = static_cast<float>(d);
      break;
    }
    case VT_R8: out->dblVal = toDouble(n); break;
    case VT_DATE: {
      double d = toDouble(n);
      // Written as a negated range test so that NaN, for which both comparisons are false, is
      // refused too.
      if (!(d >= kDateMin && d <= kDateMax)) hr = DISP_E_OVERFLOW;
      out->date = d;
      break;
    }
    case VT_CY: hr = toCurrency(n, &out->cyVal.int64); break;
    case VT_BOOL: out->boolVal = isZero(n) ? VARIANT_FALSE : VARIANT_TRUE; break;
    case VT_DECIMAL: {
      DECIMAL d;
      hr = toDecimal(n, &d);
      // The copy covers the type tag as well, so the tag has to be set after it, as the end of the
      // function does.
      if (SUCCEEDED(hr)) std::memcpy(out, &d, sizeof d);
      break;
    }
    default: return DISP_E_BADVARTYPE;
  }
  if (FAILED(hr)) {
    out->vt = VT_EMPTY;
    return hr;
  }
  out->vt = vt;
  return S_OK;
}

}  // namespace

namespace win {

// The locale is ignored, so text follows the US English rules whatever the caller passes.
HRESULT VariantChangeTypeEx(VARIANTARG* dest, const VARIANTARG* source, LCID, USHORT flags, VARTYPE vt) {
  return VariantChangeType(dest, source, flags, vt);
}

HRESULT VariantChangeType(VARIANTARG* dest, const VARIANTARG* source, USHORT flags, VARTYPE vt) {
  if (!dest || !source) return E_INVALIDARG;
  VARIANT src;
  VariantInit(&src);
  // Works on a copy with any reference resolved, so convert sees a direct value and dest may be
  // the same variable as source.
  HRESULT hr = VariantCopyInd(&src, source);
  if (FAILED(hr)) return hr;
  VARIANT out;
  std::memset(&out, 0, sizeof out);
  hr = convert(&out, &src, flags, vt);
  VariantClear(&src);
  if (FAILED(hr)) return hr;
  // dest is cleared only once the result exists, so a failed conversion leaves its old value in
  // place.
  hr = VariantClear(dest);
  if (FAILED(hr)) {
    // The result never reached dest, so it has to be released here.
    VariantClear(&out);
    return hr;
  }
  // A bitwise move: dest now owns any string or reference in out, so out must not be cleared
  // afterwards.
  std::memcpy(dest, &out, sizeof out);
  return S_OK;
}

}  // namespace win
