// List-directed reading and writing, and the E16.10 and F15.2 fields.
#include "vorn/admfiles/listio.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace vorn::admfiles;

namespace {

// Pins down which texts the list reader accepts, where it stands after a read, and the exact
// characters of the printed fields. The reader tests take their text from memory under the name
// x.adm, which then shows up in the expected messages. Several calls on one reader depend on each
// other, because each goes on where the last one stopped.
ListReader reader(const std::string& text) {
  ListReader r;
  r.assign(text, "x.adm");
  return r;
}

}  // namespace

TEST(ListReader, OneReadSpansLinesAndSkipsTheRestOfItsLastLine) {
  ListReader in = reader("12\n5.0\n6.0 7.0, 8\n\n 1D2,.5e-3\t-1. 4\r\n+3\n");
  int n = 0;
  double first = 0, last = 0;
  std::string error;
  const ListItem items[] = {ListItem::of(n), ListItem::of(first), ListItem::of(last)};
  ASSERT_TRUE(in.read(items, &error)) << error;
  EXPECT_EQ(n, 12);
  EXPECT_EQ(first, 5.0);
  EXPECT_EQ(last, 6.0);  // 7.0 and 8 are skipped with the rest of the line
  // The row after the blank line mixes a blank, a comma and a tab: 1D2 is 100, .5e-3 is 0.0005 and
  // "-1." needs no digit after the point. The 4 is dropped with the rest of the line.
  double v[3];
  ASSERT_TRUE(in.read(v, &error)) << error;  // the blank line is passed over
  EXPECT_EQ(v[0], 100.0);
  EXPECT_EQ(v[1], 0.0005);
  EXPECT_EQ(v[2], -1.0);
  EXPECT_FALSE(in.atEnd());
  double w[1];
  // The last line holds one value with an explicit plus sign, and after it the text is used up.
  ASSERT_TRUE(in.read(w, &error)) << error;
  EXPECT_EQ(w[0], 3.0);
  EXPECT_TRUE(in.atEnd());
  EXPECT_FALSE(in.read(w, &error));
  EXPECT_NE(error.find("x.adm: ends before value 1"), std::string::npos) << error;
}

TEST(ListReader, RefusesTextsThatAreNoNumbers) {
  struct Case {
    const char* text;
    bool integer;
    const char* message;
  };
  const Case cases[] = {
      {"nan", false, "is no number"},
      {"inf", false, "is no number"},
      {"0x10", false, "is no number"},
      {"1.2.3", false, "is no number"},
      {"1e", false, "is no number"},
      {"--1", false, "is no number"},
      {".", false, "is no number"},
      {"1e999", false, "out of range"},
      {"12.5", true, "is no whole number"},
      {"1e3", true, "is no whole number"},
      {"99999999999", true, "out of range"},
  };
  for (const Case& c : cases) {
    // The good 1.0 in front makes the bad text the second item, so the failure comes after a value
    // was already stored.
    ListReader in = reader(std::string("1.0 ") + c.text);
    double skip = 0, real = 0;
    int whole = 0;
    // The type of the second item decides the rule: 12.5 and 1e3 are refused only because a whole
    // number is wanted.
    const ListItem items[] = {ListItem::of(skip), c.integer ? ListItem::of(whole) : ListItem::of(real)};
    std::string error;
    EXPECT_FALSE(in.read(items, &error)) << c.text;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.text << ": " << error;
  }
  ListReader in = reader("1.0\nabc\n");
  double v[2];
  std::string error;
  EXPECT_FALSE(in.read(v, &error));
  EXPECT_NE(error.find("x.adm: line 2: \"abc\" is no number"), std::string::npos) << error;
}

TEST(ListReader, RowWantsAllItsValuesOnOneLine) {
  ListReader in = reader("\n  1 2 3 4 5\n6 7 8\n9 10 11 12\n");
  double row[4];
  std::string error;
  ASSERT_TRUE(in.readRow(row, &error)) << error;
  EXPECT_EQ(row[3], 4.0);
  EXPECT_FALSE(in.readRow(row, &error));
  EXPECT_NE(error.find("x.adm: line 3 holds 3 values where 4 are due"), std::string::npos) << error;
  // Only blanks and line feeds follow the row, which counts as the end and not as a row with no
  // values.
  ListReader end = reader("1 2 3 4\n  \n");
  ASSERT_TRUE(end.readRow(row, &error));
  EXPECT_FALSE(end.readRow(row, &error));
  EXPECT_NE(error.find("ends where a row of 4 values was due"), std::string::npos) << error;
}

TEST(ListValue, ReadsBackWithLfToTheBit) {
  const double values[] = {0.1, 1.0 / 3, -5.9167466666666666, 5.0 + 0.08334060606060606, 1e-300,
                           DBL_MAX, DBL_MIN / 8, -0.0, 499654.0966666667 / 1.00027, 277000.0};
  for (double v : values) {
    std::string text = listValue(v);
    ASSERT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    double back = 1;
    ASSERT_EQ(std::sscanf(text.c_str(), "%lf", &back), 1);
    // Bytes are compared because == takes -0.0 and 0.0 for equal and would miss a lost sign.
    EXPECT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
  }
}

TEST(FortranFields, ExponentAndFixedForms) {
  struct Case {
    double v;
    const char* e16;
    const char* f15;
  };
  // The mantissa starts with the point, so the printed exponent is one above the usual: 1e99 shows
  // +100. 1e12 would need 16 characters in the 15-character field and becomes stars.
  const Case cases[] = {
      {5.123, " .5123000000E+01", "           5.12"},
      {-1.2345e-4, "-.1234500000E-03", "          -0.00"},
      {0.0, " .0000000000E+00", "           0.00"},
      {-0.0, " .0000000000E+00", "          -0.00"},
      {0.99999999999, " .1000000000E+01", "           1.00"},
      {3.14159, " .3141590000E+01", "           3.14"},
      {-62831.85307179586, "-.6283185307E+05", "      -62831.85"},
      {0.051031234567891, " .5103123457E-01", "           0.05"},
      {1e99, " .1000000000+100", "***************"},  // a three-digit exponent drops the "E"
      {1e100, " .1000000000+101", "***************"},
      {-2.5e-120, "-.2500000000-119", "          -0.00"},
      {999999999999.99, " .1000000000E+13", "999999999999.99"},
      {-99999999999.99, "-.1000000000E+12", "-99999999999.99"},
      {1e12, " .1000000000E+13", "***************"},
      {NAN, "             NaN", "            NaN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatE16_10(c.v), c.e16) << c.v;
    EXPECT_EQ(formatE16_10(c.v).size(), 16u);
    EXPECT_EQ(formatF15_2(c.v), c.f15) << c.v;
  }
}
