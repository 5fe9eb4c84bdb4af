// List-directed reader and writer, and the E16.10 and F15.2 fields.
#include "vorn/admfiles/listio.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "vorn/assert.h"

namespace vorn::admfiles {
namespace {

// Reads free-form numbers out of a text held in memory and prints doubles as list values or
// fixed-width fields. ListReader walks text_ with pos_ and line_: open loads a file and passes it
// to assign, nextToken cuts out one token, and decimalText vets its spelling before strtol or
// strtod converts it. A read that succeeds drops what is left of its last line. readRow first
// counts the tokens on the row's line, goes back, and then converts through read. The formatting
// functions keep no state.
bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == ','; }

// A decimal number: sign, digits with at most one point (at least one digit), then an optional
// exponent letter (e, E, d, D) with sign and digits. Returns the text with a 'd' made an 'e'.
bool decimalText(std::string_view t, bool integer, std::string* out) {
  size_t i = 0, n = t.size();
  if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
  size_t digits = 0;
  bool point = false;
  for (; i < n; ++i) {
    if (t[i] >= '0' && t[i] <= '9') {
      ++digits;
    } else if (t[i] == '.' && !point && !integer) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  std::string s(t.substr(0, i));
  if (i < n) {
    if (integer || (t[i] != 'e' && t[i] != 'E' && t[i] != 'd' && t[i] != 'D')) return false;
    // strtod knows no 'd' exponent, so the letter goes out as 'e' whatever it was: "1D2" becomes
    // "1e2".
    s += 'e';
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) s += t[i++];
    // A bare "1e" is refused here, since strtod would take the 1 and ignore the letter.
    if (i == n) return false;
    for (; i < n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      s += t[i];
    }
  }
  *out = std::move(s);
  return true;
}

}  // namespace

bool ListReader::open(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot be opened";
    return false;
  }
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) {
    *error = path + ": cannot be read";
    return false;
  }
  assign(s.str(), path);
  return true;
}

void ListReader::assign(std::string text, std::string name) {
  text_ = std::move(text);
  name_ = std::move(name);
  pos_ = 0;
  line_ = 1;
}

std::string ListReader::where() const { return name_ + ": line " + std::to_string(line_); }

// The token is a view into text_, so it must not be used after the next assign.
bool ListReader::nextToken(bool sameLine, std::string_view* token) {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    // A run of separators counts as one, so "1,,2" holds two values and no empty one.
    if (isSeparator(c)) {
      ++pos_;
    } else if (c == '\n') {
      // The line feed stays unread, so the next call without sameLine still counts the line.
      if (sameLine) return false;
      ++pos_;
      ++line_;
    } else {
      size_t start = pos_;
      while (pos_ < text_.size() && !isSeparator(text_[pos_]) && text_[pos_] != '\n') ++pos_;
      *token = std::string_view(text_).substr(start, pos_ - start);
      return true;
    }
  }
  return false;
}

void ListReader::skipRestOfLine() {
  while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
  if (pos_ < text_.size()) {
    ++pos_;
    ++line_;
  }
}

bool ListReader::read(std::span<const ListItem> items, std::string* error) {
  for (size_t k = 0; k < items.size(); ++k) {
    const ListItem& item = items[k];
    VORN_ASSERT((item.real != nullptr) != (item.integer != nullptr));
    std::string_view token;
    if (!nextToken(false, &token)) {
      *error = name_ + ": ends before value " + std::to_string(k + 1) + " of a read";
      return false;
    }
    std::string text;
    if (!decimalText(token, item.integer != nullptr, &text)) {
      *error = where() + ": \"" + std::string(token) + "\" is no " +
               (item.integer ? "whole number" : "number");
      return false;
    }
    // strtol sets errno on overflow but does not clear it on success; an old ERANGE would refuse a
    // good number.
    errno = 0;
    if (item.integer) {
      long v = std::strtol(text.c_str(), nullptr, 10);
      // Where long has 64 bits, 99999999999 raises no ERANGE, so the int limits are checked as
      // well.
      if (errno == ERANGE || v < INT_MIN || v > INT_MAX) {
        *error = where() + ": \"" + std::string(token) + "\" is out of range";
        return false;
      }
      *item.integer = static_cast<int>(v);
    } else {
      double v = std::strtod(text.c_str(), nullptr);
      // Overflow such as 1e999 comes back infinite. errno is not asked, because it may also be set
      // for tiny results, which are accepted.
      if (!std::isfinite(v)) {
        *error = where() + ": \"" + std::string(token) + "\" is out of range";
        return false;
      }
      *item.real = v;
    }
  }
  // This runs even for an empty list of items, which therefore uses up one line.
  skipRestOfLine();
  return true;
}

bool ListReader::read(std::span<double> values, std::string* error) {
  std::vector<ListItem> items;
  items.reserve(values.size());
  for (double& v : values) items.push_back(ListItem::of(v));
  return read(items, error);
}

bool ListReader::readRow(std::span<double> values, std::string* error) {
  std::string_view token;
  // Blank lines before the row are skipped; then the row's first value fixes its line.
  if (!nextToken(false, &token)) {
    *error = name_ + ": ends where a row of " + std::to_string(values.size()) + " values was due";
    return false;
  }
  // Back to the token's first character; a token holds no line feed, so line_ still fits.
  pos_ -= token.size();
  int row = line_;
  size_t save = pos_;
  size_t found = 0;
  while (found < values.size() && nextToken(true, &token)) ++found;
  // The count stayed on one line, so only pos_ needs restoring. After a short row the reader
  // stands at that row's start again.
  pos_ = save;
  if (found < values.size()) {
    *error = name_ + ": line " + std::to_string(row) + " holds " + std::to_string(found) +
             " values where " + std::to_string(values.size()) + " are due";
    return false;
  }
  return read(values, error);
}

bool ListReader::atEnd() const {
  for (size_t i = pos_; i < text_.size(); ++i)
    if (!isSeparator(text_[i]) && text_[i] != '\n') return false;
  return true;
}

std::string listValue(double v) {
  char buf[40];
  // Seventeen significant digits are enough for a double to read back unchanged.
  std::snprintf(buf, sizeof buf, "%.17g\n", v);
  return buf;
}

std::string formatE16_10(double v) {
  constexpr size_t kWidth = 16;
  if (std::isnan(v)) return std::string(kWidth - 3, ' ') + "NaN";
  if (std::isinf(v)) {
    std::string s = v < 0 ? "-Infinity" : "Infinity";
    return std::string(kWidth - s.size(), ' ') + s;
  }
  // Zero keeps exponent 0 and prints as .0000000000E+00; the formula below would give it exponent
  // 1.
  std::string digits = "0000000000";
  int exponent = 0;
  if (v != 0) {
    // Ten significant digits rounded by the C library: d.ddddddddde±xx is .dddddddddd × 10^(xx+1).
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.9e", std::fabs(v));
    // buf[1] is the point and buf[11] the 'e': 5.123 prints as 5.123000000e+00, giving digits
    // 5123000000 and exponent 0 + 1.
    digits = std::string(1, buf[0]) + std::string(buf + 2, 9);
    exponent = std::atoi(buf + 12) + 1;
  }
  std::string s = std::string(v < 0 ? "-" : " ") + "." + digits;
  int mag = std::abs(exponent);
  char tail[8];
  if (mag <= 99) {
    std::snprintf(tail, sizeof tail, "E%c%02d", exponent < 0 ? '-' : '+', mag);
  } else if (mag <= 999) {
    // Dropping the 'E' keeps the tail at four characters, which with sign, point and ten digits
    // makes 16.
    std::snprintf(tail, sizeof tail, "%c%03d", exponent < 0 ? '-' : '+', mag);
  } else {
    return std::string(kWidth, '*');
  }
  s += tail;
  VORN_ASSERT(s.size() == kWidth);
  return s;
}

std::string formatF15_2(double v) {
  constexpr size_t kWidth = 15;
  std::string s;
  if (std::isnan(v)) {
    s = "NaN";
  } else if (std::isinf(v)) {
    s = v < 0 ? "-Infinity" : "Infinity";
  } else {
    // The largest double has 309 digits before the point, so sign, decimals and terminator still
    // fit.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    s = buf;
  }
  if (s.size() > kWidth) return std::string(kWidth, '*');
  return std::string(kWidth - s.size(), ' ') + s;
}

}  // namespace vorn::admfiles
