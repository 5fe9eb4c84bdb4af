// Parameter values of the simulated controller and their text forms in parameter lines.
#include "simtcu/controller.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorn::simtcu {

namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day at the end of the year, so January and February
  // are counted with the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days before a month counted from March, then the day: April is month 1, and (153 * 1 + 2) / 5
  // gives the 31 days of March.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days. The last term shifts day 0 to 1970-01-01: that date gives 4 *
  // 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Division truncates toward zero, so a negative day count is first lowered by 146096 to land in
  // the era below it.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365; the last term keeps the final day of the era
  // in year 399 instead of a year 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yy + (m <= 2));
}

bool allDigits(const std::string& s) {
  // An empty piece is refused here, which is how a date such as "1//70" fails in parseValue.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::vector<std::string> splitOn(const std::string& s, const char* seps) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (std::strchr(seps, c)) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last piece is added even when empty, so the result has one more piece than there were
  // separators and an empty text gives one empty piece.
  out.push_back(cur);
  return out;
}

}  // namespace

Param Param::ofInt(int32_t v) {
  Param p; p.type = 5; std::memcpy(p.value.data(), &v, 4); return p;
}
Param Param::ofShort(int16_t v) {
  Param p; p.type = 4; std::memcpy(p.value.data(), &v, 2); return p;
}
Param Param::ofDouble(double v, uint32_t type) {
  Param p; p.type = type; std::memcpy(p.value.data(), &v, 8); return p;
}
Param Param::ofFloat(float v) {
  Param p; p.type = 1; std::memcpy(p.value.data(), &v, 4); return p;
}
Param Param::ofDate(uint32_t s) {
  Param p; p.type = 9; std::memcpy(p.value.data(), &s, 4); return p;
}
Param Param::ofText(std::string t, uint32_t type) {
  Param p; p.type = type; p.text = std::move(t); return p;
}

int32_t Param::asInt() const {
  switch (type) {
    case 4: case 7: { int16_t v; std::memcpy(&v, value.data(), 2); return v; }
    case 1: { float f; std::memcpy(&f, value.data(), 4); return static_cast<int32_t>(f); }
    // asDouble decodes these types itself and asInt decodes the ones it hands back, so the two
    // calls never go in circles. A type moved in one switch must move in the other. The cast drops
    // the fraction.
    case 2: case 3: case 8: case 12: return static_cast<int32_t>(asDouble());
    default: { int32_t v; std::memcpy(&v, value.data(), 4); return v; }
  }
}

double Param::asDouble() const {
  switch (type) {
    case 2: case 3: case 8: case 12: { double d; std::memcpy(&d, value.data(), 8); return d; }
    case 1: { float f; std::memcpy(&f, value.data(), 4); return f; }
    default: return asInt();
  }
}

std::string formatValue(const Param& p) {
  char buf[64];
  switch (p.type) {
    case 0: {
      std::string s;
      for (uint8_t b : p.value) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        s += buf;
      }
      return s;
    }
    case 1: {
      float f; std::memcpy(&f, p.value.data(), 4);
      std::snprintf(buf, sizeof buf, "%f", static_cast<double>(f));
      return buf;
    }
    // Types 2 and 8 carry ten decimals where type 3 below carries six: 632.99 becomes
    // 632.9900000000.
    case 2: case 8: {
      double d; std::memcpy(&d, p.value.data(), 8);
      std::snprintf(buf, sizeof buf, "%6.10f", d);
      return buf;
    }
    case 3: {
      double d; std::memcpy(&d, p.value.data(), 8);
      std::snprintf(buf, sizeof buf, "%f", d);
      return buf;
    }
    case 4: case 7: {
      int16_t v; std::memcpy(&v, p.value.data(), 2);
      std::snprintf(buf, sizeof buf, "%d", v);
      return buf;
    }
    case 5: {
      int32_t v; std::memcpy(&v, p.value.data(), 4);
      std::snprintf(buf, sizeof buf, "%d", v);
      return buf;
    }
    case 9: {
      uint32_t s; std::memcpy(&s, p.value.data(), 4);
      int y; unsigned m, d;
      // The division drops the time of day: 946684800 / 86400 is day 10957, printed as 01/01/2000.
      civilFromDays(s / 86400, y, m, d);
      std::snprintf(buf, sizeof buf, "%02u/%02u/%02d", m, d, y);
      return buf;
    }
    case 12: {
      double v; std::memcpy(&v, p.value.data(), 8);
      // Written as a negation so that NaN, which fails every comparison, also becomes 0 along with
      // negative values and values of a full day or more.
      if (!(v >= 0) || v >= 86400) v = 0;
      const long whole = static_cast<long>(v);
      long us = std::lround((v - whole) * 1e6);
      // Rounding can reach 1000000, as for 0.9999999. It is held at six digits and not carried
      // into the seconds, which were already split off.
      if (us > 999999) us = 999999;
      std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld.%06ld", whole / 3600, (whole % 3600) / 60, whole % 60, us);
      return buf;
    }
    default:
      return p.text.empty() ? std::string("0") : p.text;
  }
}

bool parseValue(const std::string& text, uint32_t type, Param& out) {
  // Work goes on in a copy, so a refused text leaves out untouched. Starting from the old value
  // also lets the default case keep the previous text.
  Param p = out;
  p.type = type;
  switch (type) {
    case 0: {
      if (text.size() != 24) return false;
      for (size_t i = 0; i < 12; ++i) {
        char* end = nullptr;
        const std::string byte = text.substr(2 * i, 2);
        const long v = std::strtol(byte.c_str(), &end, 16);
        // strtol stops at the first character that is not a hex digit, so anything left of the
        // pair means a bad byte.
        if (*end != '\0') return false;
        p.value[i] = static_cast<uint8_t>(v);
      }
      break;
    }
    case 1: {
      p.value.fill(0);
      const float f = static_cast<float>(std::atof(text.c_str()));
      std::memcpy(p.value.data(), &f, 4);
      break;
    }
    case 2: case 3: case 8: {
      p.value.fill(0);
      const double d = std::atof(text.c_str());
      std::memcpy(p.value.data(), &d, 8);
      break;
    }
    case 4: case 7: {
      p.value.fill(0);
      const int16_t v = static_cast<int16_t>(std::atoi(text.c_str()));
      std::memcpy(p.value.data(), &v, 2);
      break;
    }
    case 5: {
      p.value.fill(0);
      const int32_t v = static_cast<int32_t>(std::atol(text.c_str()));
      std::memcpy(p.value.data(), &v, 4);
      break;
    }
    case 9: {
      const auto parts = splitOn(text, "/");
      if (parts.size() != 3 || !allDigits(parts[0]) || !allDigits(parts[1]) || !allDigits(parts[2])) return false;
      const unsigned m = static_cast<unsigned>(std::atoi(parts[0].c_str()));
      const unsigned d = static_cast<unsigned>(std::atoi(parts[1].c_str()));
      int y = std::atoi(parts[2].c_str());
      // Two-digit years turn over at 71: 71 becomes 1971, while 70 becomes 2070. Years with more
      // digits pass through as they are.
      if (y >= 71 && y <= 99) y += 1900;
      else if (y >= 0 && y <= 70) y += 2000;
      // The value is unsigned seconds since 1970, so an earlier year cannot be stored.
      if (m < 1 || m > 12 || d < 1 || d > 31 || y < 1970) return false;
      const uint32_t s = static_cast<uint32_t>(daysFromCivil(y, m, d) * 86400);
      p.value.fill(0);
      std::memcpy(p.value.data(), &s, 4);
      break;
    }
    case 12: {
      // Splitting at both separators gives three pieces, or four with a fraction:
      // "23:59:59.500000" becomes 23, 59, 59 and 500000.
      const auto parts = splitOn(text, ":.");
      if (parts.size() < 3 || parts.size() > 4) return false;
      for (const auto& s : parts)
        if (!allDigits(s)) return false;
      // The fourth piece counts whole microseconds, matching the six digits formatValue writes:
      // 86399 + 500000 / 1e6 = 86399.5.
      const double v = std::atoi(parts[0].c_str()) * 3600.0 + std::atoi(parts[1].c_str()) * 60.0 +
                       std::atoi(parts[2].c_str()) + (parts.size() == 4 ? std::atol(parts[3].c_str()) / 1e6 : 0.0);
      p.value.fill(0);
      std::memcpy(p.value.data(), &v, 8);
      break;
    }
    default:
      if (!text.empty()) p.text = text;  // no text form: keep what was there when nothing came
      break;
  }
  // Reached only when the whole text was accepted; the refusals above return before it.
  out = p;
  return true;
}

}  // namespace vorn::simtcu
