// The credential token (against an encoder of the same scheme) and SecondsBetween (against a
// days-from-civil count).
#include "vorn/control/control_utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace {

// Inverse of the decoder's first-character substitution for the values 0..15: lower-case
// letters 'a'..'p'; second character 'A' + low nibble.
std::string encodeByte(unsigned char b) {
  std::string s;
  s += static_cast<char>('a' + (b >> 4));
  s += static_cast<char>('A' + (b & 15));
  return s;
}

std::string encode(const std::string& text, unsigned char key) {
  std::string out = encodeByte(key);
  for (size_t j = 1; j <= text.size(); ++j)
    out += encodeByte(static_cast<unsigned char>(static_cast<unsigned char>(text[j - 1]) + key + j * j));
  return out;
}

struct Decoded {
  std::string user, password;
};

Decoded decode(const char* token) {
  char user[kRemoteIdFieldRoom + 8], password[kRemoteIdFieldRoom + 8];
  std::memset(user, 'x', sizeof user);
  std::memset(password, 'x', sizeof password);
  DecodeRemoteId(token, user, password);
  EXPECT_LT(std::strlen(user), size_t(kRemoteIdFieldRoom));
  EXPECT_LT(std::strlen(password), size_t(kRemoteIdFieldRoom));
  return {user, password};
}

TEST(RemoteId, RoundTrips) {
  struct Case {
    std::string text;
    unsigned char key;
    std::string user, password;
  } cases[] = {
      {"admin:secret", 0x5A, "admin", "secret"},
      {"root:", 0, "root", ""},
      {":only", 255, "", "only"},
      {"a:b:c", 17, "a", "b:c"},
      {"nocolon", 99, "nocolon", ""},
      {std::string(70, 'u') + ":pw", 3, std::string(64, 'u'), "pw"},
      {"me:" + std::string(70, 'p'), 200, "me", std::string(64, 'p')},
  };
  for (const auto& c : cases) {
    const Decoded d = decode(encode(c.text, c.key).c_str());
    EXPECT_EQ(d.user, c.user) << c.text;
    EXPECT_EQ(d.password, c.password) << c.text;
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    std::string u, p;
    for (int k = rng() % 20; k > 0; --k) u += static_cast<char>(' ' + rng() % 26);  // no ':'
    for (int k = rng() % 20; k > 0; --k) p += static_cast<char>('0' + rng() % 60);
    const Decoded d = decode(encode(u + ":" + p, static_cast<unsigned char>(rng())).c_str());
    EXPECT_EQ(d.user, u);
    EXPECT_EQ(d.password, p);
  }
}

TEST(RemoteId, EmptyShortAndOverlongTokens) {
  EXPECT_EQ(decode("").user, "");
  EXPECT_EQ(decode(nullptr).password, "");
  EXPECT_EQ(decode(encode("", 9).c_str()).user, "");
  // An odd token ends with its last whole pair.
  std::string odd = encode("ab:cd", 4) + "q";
  const Decoded d = decode(odd.c_str());
  EXPECT_EQ(d.user, "ab");
  EXPECT_EQ(d.password, "cd");
  // 130 pairs at most: the key and 129 characters.
  const Decoded longOne = decode(encode(std::string(60, 'u') + ":" + std::string(100, 'p'), 1).c_str());
  EXPECT_EQ(longOne.user, std::string(60, 'u'));
  EXPECT_EQ(longOne.password, std::string(64, 'p'));
}

// Days since 1970-01-01 (proleptic Gregorian), by the era-based civil count.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

win::SYSTEMTIME at(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  win::SYSTEMTIME t{};
  t.wYear = static_cast<win::WORD>(y);
  t.wMonth = static_cast<win::WORD>(mo);
  t.wDay = static_cast<win::WORD>(d);
  t.wHour = static_cast<win::WORD>(h);
  t.wMinute = static_cast<win::WORD>(mi);
  t.wSecond = static_cast<win::WORD>(s);
  t.wMilliseconds = static_cast<win::WORD>(ms);
  return t;
}

TEST(SecondsBetween, WorkedExamples) {
  win::SYSTEMTIME a = at(2006, 12, 31, 23, 59, 50, 999), b = at(2007, 1, 1, 0, 0, 10, 1);
  EXPECT_EQ(SecondsBetween(&a, &b), 20);
  a = at(2004, 2, 28, 12, 0, 0);
  b = at(2004, 3, 1, 12, 0, 0);
  EXPECT_EQ(SecondsBetween(&a, &b), 2 * 86400);
  a = at(2003, 2, 28, 12, 0, 0);
  b = at(2003, 3, 1, 12, 0, 0);
  EXPECT_EQ(SecondsBetween(&a, &b), 86400);
}

TEST(SecondsBetween, CapAt24854Days) {
  win::SYSTEMTIME a = at(1601, 1, 1, 0, 0, 0), b = at(2400, 12, 31, 23, 59, 59);
  EXPECT_EQ(SecondsBetween(&a, &b), 24854 * 86400 + 86399);
  const int64_t d = 24854;
  // The date 24854 days on, and one day further: the same result.
  win::SYSTEMTIME c = at(1669, 1, 18, 1, 0, 0);  // 24854 days after 1601-01-01
  ASSERT_EQ(daysFromCivil(1669, 1, 18) - daysFromCivil(1601, 1, 1), d);
  EXPECT_EQ(SecondsBetween(&a, &c), 2147385600 + 3600);
  win::SYSTEMTIME e = at(1669, 1, 19, 1, 0, 0);
  EXPECT_EQ(SecondsBetween(&a, &e), 2147385600 + 3600);
}

TEST(SecondsBetween, RandomDatesMatchCivilCount) {
  std::mt19937 rng(65);
  auto randomTime = [&] {
    const int y = 1601 + static_cast<int>(rng() % 800);
    const int m = 1 + static_cast<int>(rng() % 12);
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    const int dim = kDays[m - 1] + (m == 2 && leap);
    return at(y, m, 1 + static_cast<int>(rng() % dim), rng() % 24, rng() % 60, rng() % 60, rng() % 1000);
  };
  for (int i = 0; i < 5000; ++i) {
    win::SYSTEMTIME a = randomTime(), b = randomTime();
    if (daysFromCivil(b.wYear, b.wMonth, b.wDay) < daysFromCivil(a.wYear, a.wMonth, a.wDay)) std::swap(a, b);
    int64_t days = daysFromCivil(b.wYear, b.wMonth, b.wDay) - daysFromCivil(a.wYear, a.wMonth, a.wDay);
    if (days > 24854) days = 24854;
    const int64_t want = days * 86400 + (int(b.wHour) - a.wHour) * 3600 + (int(b.wMinute) - a.wMinute) * 60 +
                         (int(b.wSecond) - a.wSecond);
    ASSERT_EQ(SecondsBetween(&a, &b), want) << a.wYear << "-" << a.wMonth << "-" << a.wDay << " to " << b.wYear
                                            << "-" << b.wMonth << "-" << b.wDay;
  }
}

}  // namespace
