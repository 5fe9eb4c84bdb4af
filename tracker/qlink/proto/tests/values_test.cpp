// Value texts by type, enumeration names, dates and times, and the tokenizer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "qlinkproto/parm_table.h"
#include "qlinkproto/token_list.h"
#include "qlinkproto/values.h"

using namespace qlink;

// Each case builds its own TokenList, since split() leaves its tokens and truncated flag in the
// list for the checks that follow. The expected tokens show the rules: delimiters such as the
// backslash or the equals sign come back as tokens of their own, blanks vanish, and letters are
// upper-cased.
TEST(TokenList, SplitCases) {
  struct Case {
    // The list also carries the limits. makeReplyTokens() holds three tokens, so the fourth word
    // of the "210" case is dropped and truncated() turns true; an overlong token is cut and sets
    // the same flag.
    TokenList list;
    const char* text;
    std::vector<std::string> tokens;
    bool truncated;
  } cases[] = {
      {makePathTokens(), "\\OPERS\\MEASURE", {"\\", "OPERS", "\\", "MEASURE"}, false},
      {makeReplyTokens(), "two  words", {"TWO", "WORDS"}, false},
      {makeReplyTokens(), "210 0001 0000 extra", {"210", "0001", "0000"}, true},
      {makePathTokens(), "ABCDEFGHIJKLMNOPQRST", {"ABCDEFGHIJKLMNO"}, true},  // 20 -> 15
      {makeParmLineTokens(), "MAXOBS=25", {"MAXOBS", "=", "25"}, false},
      {makeParmLineTokens(), " 1011 = 25 = 5 ", {"1011", "=", "25", "=", "5"}, false},
      {makeParmLineTokens(), "1040==6", {"1040", "=", "=", "6"}, false},
      {makeTimeTokens(), "13:45:07.250000", {"13", ":", "45", ":", "07", ".", "250000"}, false},
      {makeDateTokens(), "12/31/99", {"12", "/", "31", "/", "99"}, false},
      {makeReplyTokens(), "", {}, false},
      {makeReplyTokens(), "   ", {}, false},
      // A character in both sets is white space.
      {TokenList(10, 5, " =", " "), "a = b", {"A", "=", "B"}, false},
  };
  for (auto& c : cases) {
    ASSERT_EQ(c.list.split(c.text), static_cast<int>(c.tokens.size())) << c.text;
    for (size_t i = 0; i < c.tokens.size(); ++i) EXPECT_EQ(c.list.token(static_cast<int>(i)), c.tokens[i]) << c.text;
    EXPECT_EQ(c.list.truncated(), c.truncated) << c.text;
    // An index past the last token yields an empty text rather than null, so a caller may compare
    // an optional token without first checking the count.
    EXPECT_STREQ(c.list.token(99), "");
  }
}

TEST(Enumerations, ListsAndLookups) {
  int lists = 0;
  while (lists < kEnumListCount && enumList(lists)) ++lists;
  EXPECT_EQ(lists, 21);
  // The first index past the last list gives null, which is what ends a walk over the lists.
  // Within a list the end is marked by an empty name instead.
  EXPECT_EQ(enumList(21), nullptr);
  EXPECT_STREQ(enumList(17)[8], "UNUSED");
  EXPECT_STREQ(enumList(17)[9], "");
  EXPECT_STREQ(enumList(14)[4], "SMR_USER");

  const ParmRow* stable = parmRowById(1000);    // list 0
  const ParmRow* servo = parmRowById(1046);     // list 2
  ASSERT_TRUE(stable && servo);
  EXPECT_STREQ(enumNameOfValue(stable, 3), "*ENUMERR*");
  EXPECT_STREQ(enumNameOfValue(stable, -1), "*ENUMERR*");
  EXPECT_STREQ(enumNameOfValue(stable, 1), "TRUE");
  EXPECT_STREQ(enumNameOfValue(nullptr, 0), "*ENUMERR*");
  // enumValueByList() wants the whole name in the exact case: "O" and "on" both fail where "ON"
  // gives 1.
  EXPECT_EQ(enumValueByList(2, "ON"), 1);
  EXPECT_EQ(enumValueByList(2, "O"), -1);
  EXPECT_EQ(enumValueByList(2, "on"), -1);
  // enumValueOfName() accepts a beginning of a name and returns the first match in list order, so
  // reordering a list can change what an abbreviation means.
  EXPECT_EQ(enumValueOfName(servo, "O"), 0);  // OFF, the first name that begins with it
  // An empty text begins any name, so it matches entry 0 instead of failing.
  EXPECT_EQ(enumValueOfName(servo, ""), 0);
  EXPECT_EQ(enumValueOfName(servo, "NOTRACK"), 3);
  // The match works in one direction: a text longer than the name it starts with is refused.
  EXPECT_EQ(enumValueOfName(servo, "SLEWX"), -1);
  EXPECT_EQ(enumValueOfName(nullptr, "OFF"), -1);
  EXPECT_STREQ(enumNameByList(19, 4), "ADJUST");
  // Past the end this lookup gives null, while enumNameOfValue() gives the printable "*ENUMERR*".
  // Callers of this one must check before using the result.
  EXPECT_EQ(enumNameByList(19, 5), nullptr);
  // Every name of every list finds itself, both ways.
  for (int l = 0; l < kEnumListCount; ++l)
    for (int v = 0; enumList(l)[v][0] != '\0'; ++v) {
      // This holds only while no name occurs twice in one list, because a repeated name would be
      // found at its first place.
      EXPECT_EQ(enumValueByList(l, enumList(l)[v]), v);
      EXPECT_STREQ(enumNameByList(l, v), enumList(l)[v]);
    }
}

TEST(DatesAndTimes, EveryDayFrom1970To2099RoundTrips) {
  // Running count of seconds at midnight, stepped by 86400 in the day loop and never reset, so one
  // wrong day shifts the rest. The last midnight, 4102358400, still fits in 32 unsigned bits but
  // not in 31.
  uint32_t expected = 0;
  const int monthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  char text[32];
  for (int year = 1970; year <= 2099; ++year) {
    for (int month = 1; month <= 12; ++month) {
      // Division by 4 is enough here: 2000 is a leap year under the full rule too, and 2100 is
      // outside the range.
      const int days = monthDays[month - 1] + ((month == 2 && year % 4 == 0) ? 1 : 0);
      for (int day = 1; day <= days; ++day, expected += 86400) {
        std::snprintf(text, sizeof text, "%d/%d/%d", month, day, year);
        // Starts at 1 so that a call which reports success without storing anything fails on the
        // very first day, where the right answer is 0.
        uint32_t s = 1;
        ASSERT_EQ(dateTextToSeconds(text, &s), 0) << text;
        ASSERT_EQ(s, expected) << text;
        // The written date text reads back to the same day.
        uint8_t value[12] = {};
        // A date occupies the first 4 bytes of the 12-byte value field, as unsigned seconds.
        std::memcpy(value, &s, 4);
        std::string written;
        writeValue(kTypeDate, value, written, nullptr);
        std::snprintf(text, sizeof text, "%02d/%02d/%04d", month, day, year);
        ASSERT_EQ(written, text);
        uint8_t back[12] = {};
        ASSERT_EQ(readValue(back, written.c_str(), kTypeDate, nullptr), 0);
        ASSERT_EQ(std::memcmp(back, value, 4), 0) << written;
        // And the same day at an arbitrary time of day through the record.
        DateTime r{};
        // The last second of the day: an error of one second in the day split would show as the
        // next date.
        const uint32_t t = s + 86399;
        ASSERT_EQ(secondsToDateTime(t, 123456, r), 0);
        ASSERT_EQ(r.year, year);
        ASSERT_EQ(r.month, month);
        ASSERT_EQ(r.day, day);
        ASSERT_EQ(r.hour, 23);
        uint32_t again = 0, us = 0;
        ASSERT_EQ(dateTimeToSeconds(r, &again, &us), 0);
        ASSERT_EQ(again, t);
        ASSERT_EQ(us, 123456u);
        // The date text with a time text of that day gives the moment.
        const uint32_t dayIndex = expected / 86400;
        // A repeatable time that varies by day. Day 1 gives 7919 seconds plus 37 microseconds,
        // 02:11:59.000037. As 7919 shares no factor with 86400, no second of the day repeats
        // within the range.
        const double timeOfDay = static_cast<double>((dayIndex * 7919u) % 86400u) +
                                 static_cast<double>((dayIndex * 37u) % 1000000u) / 1e6;
        uint8_t tv[12] = {};
        std::memcpy(tv, &timeOfDay, 8);
        std::string timeText;
        writeValue(kTypeTime, tv, timeText, nullptr);
        double moment = 0;
        ASSERT_EQ(dateTimeTextsToSeconds(written.c_str(), timeText.c_str(), &moment), 0) << timeText;
        // Near 4.1e9 neighbouring doubles lie about 4.8e-7 apart, so the sum cannot be held to a
        // tighter tolerance than about a microsecond. The time alone, below, is checked to 1e-7.
        ASSERT_NEAR(moment, expected + timeOfDay, 1e-6) << written << " " << timeText;
        uint8_t tback[12] = {};
        ASSERT_EQ(readValue(tback, timeText.c_str(), kTypeTime, nullptr), 0);
        double tb;
        std::memcpy(&tb, tback, 8);
        ASSERT_NEAR(tb, timeOfDay, 1e-7) << timeText;
      }
    }
  }
  // Independent oracle: timegm agrees on the last day.
  struct tm tmv = {};
  tmv.tm_year = 2099 - 1900;
  tmv.tm_mon = 11;
  tmv.tm_mday = 31;
  // The loop adds one more day after 31 December 2099, hence the subtraction.
  EXPECT_EQ(static_cast<long long>(expected - 86400), static_cast<long long>(timegm(&tmv)));
}

namespace {
// Expected seconds from the C library. timegm() reads the fields as UTC, so the results do not
// depend on the time zone of the machine; struct tm counts years from 1900 and months from 0.
double utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  struct tm t = {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return static_cast<double>(timegm(&t));
}
}  // namespace

// Two-digit years turn over between 70 and 71: "70" means 2070, "71" means 1971. A missing time
// counts as midnight, and "13:45" without seconds is 13 * 3600 + 45 * 60 = 49500.
TEST(DatesAndTimes, TextCases) {
  struct Case {
    const char* date;
    const char* time;
    int result;
    double seconds;
  } cases[] = {
      {"12/31/70", "00:00:00", 0, utc(2070, 12, 31)},
      {"1/1/71", "00:00:00", 0, utc(1971, 1, 1)},
      {"12/31/99", "23:59:59", 0, utc(1999, 12, 31, 23, 59, 59)},
      {"02/29/2000", "00:00:00", 0, utc(2000, 2, 29)},
      {"03/01/1972", "00:00:00", 0, utc(1972, 3, 1)},
      {"1/1/1970", "13:45:07.250000", 0, 49507.25},
      {"1/1/1970", "12:30:00.5", 0, 45000.5},  // a short fraction is tenths
      {"1/1/1970", "13:45", 0, 49500},
      {"1/1/1970", "", 0, 0},
      {"02/29/1999", "00:00:00", -1, 0},
      {"1/1/1970", "24:00:00", -1, 0},
      {"1/1/1970", "23:60:00", -1, 0},
      {"1/1/1970", "300:00:00", -1, 0},  // would wrap to 44 in a byte
      {"1/1/1970", "-1:00:00", -1, 0},
      {"12/31", "00:00:00", -1, 0},
      {"13/01/2000", "00:00:00", -1, 0},
      {"00/10/2000", "00:00:00", -1, 0},
      {"1/0/2000", "00:00:00", -1, 0},
      {"4/31/2000", "00:00:00", -1, 0},
      {"1/1/1969", "00:00:00", -1, 0},
      {"1/1/100", "00:00:00", -1, 0},
      {"1/1/2100", "00:00:00", -1, 0},  // outside the years the library handles
  };
  for (const auto& c : cases) {
    // The preset -5 shows that a refused text still stores 0 in the result.
    double out = -5;
    EXPECT_EQ(dateTimeTextsToSeconds(c.date, c.time, &out), c.result) << c.date << " " << c.time;
    EXPECT_DOUBLE_EQ(out, c.seconds) << c.date << " " << c.time;
  }
  uint32_t s = 77;
  // Here failure is 1, not -1 as in dateTimeTextsToSeconds(), and the output depends on the kind
  // of failure: text that does not split into a date leaves it alone, an impossible date clears
  // it.
  EXPECT_EQ(dateTextToSeconds("12/31", &s), 1);
  EXPECT_EQ(s, 77u);  // refused text: untouched
  EXPECT_EQ(dateTextToSeconds("02/29/1999", &s), 1);
  EXPECT_EQ(s, 0u);  // invalid date: 0
  DateTime r{};
  // Microseconds run to 999999; a full million is refused, not carried into the seconds.
  EXPECT_EQ(secondsToDateTime(0, 1000000, r), kBadDateTime);
  // A cleared record has month 0 and day 0, which is no date, so it is refused instead of being
  // taken as 1970.
  r = DateTime{};
  EXPECT_EQ(dateTimeToSeconds(r, &s, nullptr), kBadDateTime);
}

// Each text is read into a 12-byte field and written back, so the last column is the normal form
// and not necessarily the input: "F" returns as FIRSTORDER, and 70000 as 70000 - 65536 = 4464.
TEST(Values, TextFormsByType) {
  struct Case {
    uint32_t type;
    PARMIDENT row;  // for enumerations
    const char* in;
    int result;
    const char* out;
  } cases[] = {
      {kTypeDouble, 0, "632.99", 0, "632.9900000000"},
      {kTypeDouble8, 0, "-0.5", 0, "-0.5000000000"},
      {kTypeDouble3, 0, "1.25", 0, "1.250000"},
      {kTypeFloat, 0, "2.5", 0, "2.500000"},
      {kTypeShort, 0, "-1234", 0, "-1234"},
      {kTypeShort, 0, "70000", 0, "4464"},  // the standard conversion, cut to 16 bits
      {kTypeLong, 0, "-123456789", 0, "-123456789"},
      {kTypeLong, 0, "abc", 0, "0"},
      {kTypeText, 0, "anything", 0, ""},
      {10, 0, "anything", 0, ""},
      {13, 0, "anything", 0, ""},
      {kTypeEnum, 1012, "FIRSTORDER", 0, "FIRSTORDER"},
      {kTypeEnum, 1012, "F", 0, "FIRSTORDER"},
      {kTypeEnum, 1012, "SECOND", 1, ""},
      {kTypeEnum, 0, "NONE", 1, ""},  // no row: nothing converts
      {kTypeDate, 0, "01/15/2000", 0, "01/15/2000"},
      {kTypeDate, 0, "1/15/00", 0, "01/15/2000"},
      {kTypeDate, 0, "02/30/2000", 1, ""},
      {kTypeTime, 0, "12:30:00.500000", 0, "12:30:00.500000"},
      {kTypeTime, 0, "23:59:59.5", 0, "23:59:59.500000"},
      {kTypeTime, 0, "13:45:07.123456", 0, "13:45:07.123456"},
      {kTypeTime, 0, "25:00:00", 1, ""},
      {kTypeRaw, 0, "00112233445566778899aabb", 0, "00112233445566778899aabb"},
      {kTypeRaw, 0, "00112233445566778899AABB", 0, "00112233445566778899aabb"},
      {kTypeRaw, 0, "0011", 0, "001100000000000000000000"},
      {kTypeRaw, 0, "0g", 1, ""},
      {kTypeRaw, 0, "001", 1, ""},
  };
  for (const auto& c : cases) {
    const ParmRow* row = c.row ? parmRowById(c.row) : nullptr;
    // Zeroed here, so the table cannot tell bytes that readValue() cleared from bytes it left
    // alone; the 0xEE fills further down make that difference visible.
    uint8_t value[12] = {};
    EXPECT_EQ(readValue(value, c.in, c.type, row), c.result) << c.type << " " << c.in;
    if (c.result != 0) continue;
    // The leading "x" proves that writeValue() appends to the string, so callers must start with
    // an empty one if they want the value alone.
    std::string out = "x";
    EXPECT_EQ(writeValue(c.type, value, out, row), 0);
    EXPECT_EQ(out, std::string("x") + c.out) << c.type << " " << c.in;
  }
  // Type 3 clears the 4 bytes after its double.
  uint8_t value[12];
  std::memset(value, 0xEE, sizeof value);
  readValue(value, "1", kTypeDouble3, nullptr);
  EXPECT_EQ(value[8] | value[9] | value[10] | value[11], 0);
  // Unconverted types leave the field as it was.
  std::memset(value, 0xEE, sizeof value);
  readValue(value, "1", kTypeText, nullptr);
  EXPECT_EQ(value[0], 0xEE);

  // The last row forces a carry: .9999996 rounds to a full million microseconds, which must move
  // 12:30:00 on to 12:30:01 instead of printing seven digits.
  struct TimeOut {
    double seconds;
    const char* text;
  } times[] = {{0, "00:00:00.000000"},
               {86399.5, "23:59:59.500000"},
               {3599, "00:59:59.000000"},
               {45000.9999996, "12:30:01.000000"}};
  for (const auto& t : times) {
    uint8_t v[12] = {};
    std::memcpy(v, &t.seconds, 8);
    std::string out;
    writeValue(kTypeTime, v, out, nullptr);
    EXPECT_EQ(out, t.text);
  }
  uint8_t zero[12] = {};
  std::string date;
  writeValue(kTypeDate, zero, date, nullptr);
  EXPECT_EQ(date, "01/01/1970");
}

TEST(Values, HexWordsAndUpperCase) {
  EXPECT_EQ(hexWord("1fff"), 8191u);
  EXPECT_EQ(hexWord("1FFF"), 8191u);
  // A bad digit gives all ones, a value no four-digit hexadecimal text can produce. An empty text
  // gives 0 and cannot be told from "0".
  EXPECT_EQ(hexWord("1FFG"), 0xFFFFFFFFu);
  EXPECT_EQ(hexWord(""), 0u);
  EXPECT_EQ(hexWord("8005"), 0x8005u);
  EXPECT_EQ(hexWord("0016"), 0x16u);
  char text[] = "abc-Def_1";
  upperCase(text);
  EXPECT_STREQ(text, "ABC-DEF_1");
}
