// Units and unit systems: the table against independent values, conversions, print formats.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "Qstore32.h"

namespace {

// More digits than a double holds, so each factor is computed in long double and rounded to double
// at the end. Where long double is no wider, the one-ulp tolerance in the row test absorbs the
// difference.
constexpr long double kPiL = 3.141592653589793238462643383279502884L;

// The nearest double of a long double computation.
double exact(long double v) { return static_cast<double>(v); }

std::string format(uint32_t quantity, const usystStru& u) {
  char out[QSTORE_FORMAT_SIZE];
  // The nonzero fill means a NUL found afterwards was written by usystGetFormat and was not there
  // by chance.
  std::memset(out, 0x7F, sizeof out);
  EXPECT_EQ(usystGetFormat(quantity, &u, out), 0);
  EXPECT_NE(std::memchr(out, '\0', sizeof out), nullptr);
  return out;
}

// A value in the base unit is factor times the user's value plus offset. For fahrenheit, 32 x 5/9
// - 160/9 = 0 celsius. A row's position is its unit number, so rows must not be reordered.
struct Row {
  const char* name;
  const char* abbreviation;
  uint32_t quantity;
  double factor;
  double offset;
};

// The table as the units are defined, factors computed here in extended precision.
const Row kRows[27] = {
    {"arcminutes", "amin", QSTORE_ANGLE, exact(kPiL / 10800), 0},
    {"arcseconds", "asec", QSTORE_ANGLE, exact(kPiL / 648000), 0},
    {"bar", "bar", QSTORE_PRESSURE, 1, 0},
    {"celsius", "\xB0" "C", QSTORE_TEMPERATURE, 1, 0},
    {"centimeters", "cm", QSTORE_DISTANCE, 0.01, 0},
    {"days", "day", QSTORE_TIME, 86400, 0},
    {"degrees", "deg", QSTORE_ANGLE, exact(kPiL / 180), 0},
    {"fahrenheit", "\xB0" "F", QSTORE_TEMPERATURE, exact(5.0L / 9), exact(-160.0L / 9)},
    {"feet", "ft", QSTORE_DISTANCE, 0.30479999999999996, 0},
    {"hours", "hrs", QSTORE_TIME, 3600, 0},
    {"inches", "in", QSTORE_DISTANCE, 0.0254, 0},
    {"inchesHg", "inHg", QSTORE_PRESSURE, exact(1.0L / 29.53L), 0},
    {"kpascals", "kPa", QSTORE_PRESSURE, 0.01, 0},
    {"meters", "m", QSTORE_DISTANCE, 1, 0},
    {"microns", "um", QSTORE_DISTANCE, 1e-06, 0},
    {"microseconds", "usec", QSTORE_TIME, 1e-06, 0},
    {"millibars", "mbar", QSTORE_PRESSURE, 0.001, 0},
    {"millimeters", "mm", QSTORE_DISTANCE, 0.001, 0},
    {"millimetersHg", "mmHg", QSTORE_PRESSURE, exact(1.0L / 750.06L), 0},
    {"milliradians", "mrad", QSTORE_ANGLE, 0.001, 0},
    {"milliseconds", "msec", QSTORE_TIME, 0.001, 0},
    {"minutes", "min", QSTORE_TIME, 60, 0},
    {"%Humidity", "%H", QSTORE_HUMIDITY, 1, 0},
    {"radians", "rad", QSTORE_ANGLE, 1, 0},
    {"seconds", "sec", QSTORE_TIME, 1, 0},
    {"yards", "yds", QSTORE_DISTANCE, 0.9144, 0},
    {"grads(gons)", "gons", QSTORE_ANGLE, exact(kPiL / 200), 0},
};

// One unit in the last place of v.
double ulp(double v) { return std::nextafter(std::fabs(v), INFINITY) - std::fabs(v); }

TEST(UnitTable, EveryRowAsDefined) {
  for (uint32_t r = 0; r < 27; ++r) {
    SCOPED_TRACE(kRows[r].name);
    const unitStru& u = qstoreUnits[r];
    // Zeroed arrays of the full field sizes, so the comparisons below cover the bytes after the
    // text too.
    char name[41] = {}, abbreviation[11] = {};
    std::strcpy(name, kRows[r].name);
    std::strcpy(abbreviation, kRows[r].abbreviation);
    EXPECT_EQ(std::memcmp(u.name, name, 41), 0);  // NUL-padded to the end
    EXPECT_EQ(std::memcmp(u.abbreviation, abbreviation, 11), 0);
    EXPECT_EQ(u.quantity, kRows[r].quantity);
    EXPECT_LE(std::fabs(u.factor - kRows[r].factor), ulp(kRows[r].factor));
    EXPECT_LE(std::fabs(u.offset - kRows[r].offset), ulp(kRows[r].offset));
  }
  // The tabled decimal forms.
  EXPECT_EQ(+qstoreUnits[0].factor, 0.0002908882086657216);
  // The unary plus passes a copy of the number instead of a reference to the field, so the macro
  // works even on a field that no reference can bind to.
  EXPECT_EQ(+qstoreUnits[1].factor, 4.84813681109536e-06);
  EXPECT_EQ(+qstoreUnits[7].offset, -17.77777777777778);
  // In doubles 12 * 0.0254 is 0.30479999999999996, not 0.3048, and the table must hold exactly
  // that product.
  EXPECT_EQ(+qstoreUnits[8].factor, 12 * 0.0254);
  EXPECT_EQ(+qstoreUnits[11].factor, 0.033863867253640365);
  EXPECT_EQ(+qstoreUnits[18].factor, 0.0013332266751993175);
  EXPECT_EQ(+qstoreUnits[26].factor, 0.015707963267948967);
  // The degree sign is the single Windows ANSI byte 0xB0.
  EXPECT_EQ(static_cast<uint8_t>(qstoreUnits[3].abbreviation[0]), 0xB0);
  EXPECT_EQ(qstoreUnits[3].abbreviation[1], 'C');
  EXPECT_EQ(qstoreUnits[3].abbreviation[2], '\0');
}

TEST(UnitTable, QuantityNames) {
  const char* names[6] = {"Angle", "Distance", "Humidity", "Pressure", "Temperature", "Time"};
  for (int q = 0; q < 6; ++q) {
    char padded[21] = {};
    std::strcpy(padded, names[q]);
    EXPECT_EQ(std::memcmp(qstoreQuantity[q], padded, 21), 0) << names[q];
  }
  EXPECT_EQ(sizeof qstoreQuantity, 6u * 21);
  // The two strings take 41 and 11 of the 72 bytes in a row, which leaves 20 for the quantity,
  // factor and offset.
  EXPECT_EQ(sizeof qstoreUnits, 27u * 72);
}

TEST(UnitSystem, Defaults) {
  usystStru u;
  // Starting from 0xFF bytes shows that the defaults are written by the call and do not depend on
  // a cleared structure.
  std::memset(&u, 0xFF, sizeof u);
  EXPECT_EQ(usystSetDefault(&u), 0);
  // Unit numbers in order of quantity: radians, meters, %Humidity, bar, celsius and seconds.
  const uint32_t units[6] = {23, 13, 22, 2, 3, 24};
  const double resolutions[6] = {5e-06, 1e-06, 1.0, 0.001, 0.05, 0.1};
  const char* formats[6] = {"%#12.6lf", "%#12.6lf", "%#12.1lf", "%#12.3lf", "%#12.2lf", "%#12.1lf"};
  for (uint32_t q = 0; q < 6; ++q) {
    EXPECT_EQ(u.entry[q].unit, units[q]);
    EXPECT_EQ(qstoreUnits[units[q]].quantity, q);  // the label matches the quantity
    EXPECT_EQ(+u.entry[q].factor, 1.0);
    EXPECT_EQ(+u.entry[q].offset, 0.0);
    EXPECT_EQ(+qstoreUnits[units[q]].factor, 1.0);  // and the factor
    EXPECT_EQ(+u.entry[q].resolution, resolutions[q]);
    EXPECT_EQ(u.entry[q].width, 12u);
    EXPECT_EQ(format(q, u), formats[q]);
  }
  EXPECT_EQ(validUsyst(&u), 1);
}

TEST(UnitSystem, Conversions) {
  usystStru u;
  usystSetDefault(&u);
  usystSetUnits(7, &u);  // fahrenheit
  double t = 32.0;
  // Direction 1 goes from the user's unit to the base unit and 0 goes back, so 32 fahrenheit
  // becomes 0 celsius here and 100 celsius becomes 212 fahrenheit below.
  EXPECT_EQ(realForm(1, QSTORE_TEMPERATURE, &u, &t), 0);
  EXPECT_NEAR(t, 0.0, 1e-14);
  t = 0.0;
  realForm(0, QSTORE_TEMPERATURE, &u, &t);
  EXPECT_NEAR(t, 32.0, 1e-13);
  t = 100.0;
  realForm(0, QSTORE_TEMPERATURE, &u, &t);
  EXPECT_NEAR(t, 212.0, 1e-12);

  usystSetUnits(8, &u);  // feet
  double d = 1.0;
  realForm(1, QSTORE_DISTANCE, &u, &d);
  // The tabled foot lies just under 0.3048, hence the tolerance of one last place.
  EXPECT_LE(std::fabs(d - 0.3048), ulp(0.3048));

  // Any other direction leaves the value.
  for (int direction : {2, -1, 100}) {
    double v = 1.25;
    EXPECT_EQ(realForm(direction, QSTORE_DISTANCE, &u, &v), 0);
    EXPECT_EQ(v, 1.25);
  }

  // Every unit: to the user's unit and back.
  for (uint32_t r = 0; r < 27; ++r) {
    usystSetUnits(r, &u);
    const uint32_t q = qstoreUnits[r].quantity;
    double v = 0.7318;
    realForm(0, q, &u, &v);
    // To the user's unit the offset is taken off before dividing by the factor. The tolerance
    // grows with the result because it can be large: 0.7318 m is 731800 microns.
    EXPECT_NEAR(v, (0.7318 - kRows[r].offset) / kRows[r].factor, 1e-12 * std::fabs(v)) << r;
    realForm(1, q, &u, &v);
    EXPECT_NEAR(v, 0.7318, 1e-14) << r;
  }
}

TEST(UnitSystem, SetUnitsChangesTheRowsOwnQuantity) {
  usystStru u;
  usystSetDefault(&u);
  // Width and resolution are moved off their defaults first; otherwise a reset by usystSetUnits
  // would go unnoticed.
  usystSetFormat(QSTORE_DISTANCE, 15, 1e-05, &u);
  const usystStru before = u;
  EXPECT_EQ(usystSetUnits(17, &u), 0);  // millimeters
  EXPECT_EQ(u.entry[QSTORE_DISTANCE].unit, 17u);
  EXPECT_EQ(+u.entry[QSTORE_DISTANCE].factor, 0.001);
  EXPECT_EQ(+u.entry[QSTORE_DISTANCE].resolution, +before.entry[QSTORE_DISTANCE].resolution);
  EXPECT_EQ(u.entry[QSTORE_DISTANCE].width, 15u);
  for (uint32_t q : {0u, 2u, 3u, 4u, 5u})
    EXPECT_EQ(std::memcmp(&u.entry[q], &before.entry[q], sizeof u.entry[q]), 0) << q;
}

TEST(UnitSystem, Formats) {
  struct Case {
    uint32_t unit;
    double resolution;  // in the unit
    const char* expected;
  };
  // There are enough decimals to show the resolution and at least one: 0.05 needs two, 0.0005
  // needs four, and 1.0 and 25.0 still print one.
  const Case cases[] = {
      {17, 0.1, "%#12.1lf"}, {17, 0.05, "%#12.2lf"}, {17, 0.001, "%#12.3lf"},
      {17, 1.0, "%#12.1lf"}, {17, 25.0, "%#12.1lf"}, {14, 0.1, "%#12.1lf"},
      {14, 0.05, "%#12.2lf"}, {14, 0.001, "%#12.3lf"}, {14, 1.0, "%#12.1lf"},
      {13, 1e-07, "%#12.7lf"}, {6, 0.0001, "%#12.4lf"}, {8, 0.0005, "%#12.4lf"},
  };
  for (const Case& c : cases) {
    usystStru u;
    usystSetDefault(&u);
    // The unit has to be set before the format, because the resolution is given in that unit and
    // converted with its factor.
    usystSetUnits(c.unit, &u);
    EXPECT_EQ(usystSetFormat(qstoreUnits[c.unit].quantity, 12, c.resolution, &u), 0);
    EXPECT_EQ(format(qstoreUnits[c.unit].quantity, u), c.expected)
        << qstoreUnits[c.unit].name << " " << c.resolution;
  }

  // The default distance resolution (1e-6 m) kept in base units across unit changes.
  usystStru u;
  usystSetDefault(&u);
  usystSetUnits(17, &u);
  // 1e-6 m is 0.001 mm, hence three decimals; in microns it is 1, hence the minimum of one.
  EXPECT_EQ(format(QSTORE_DISTANCE, u), "%#12.3lf");
  usystSetUnits(14, &u);
  EXPECT_EQ(format(QSTORE_DISTANCE, u), "%#12.1lf");

  // Fahrenheit: 0.1 degree is kept as 0.1 x 5/9 degree Celsius and printed with one decimal.
  usystSetUnits(7, &u);
  usystSetFormat(QSTORE_TEMPERATURE, 9, 0.1, &u);
  // The kept resolution is about 0.0556 celsius, which alone would call for two decimals. Dividing
  // by the factor first gives back 0.1 and so one decimal.
  EXPECT_EQ(+u.entry[QSTORE_TEMPERATURE].resolution, 0.1 * (5.0 / 9.0));
  EXPECT_EQ(format(QSTORE_TEMPERATURE, u), "%#9.1lf");

  // The format prints as it says.
  char text[64];
  std::snprintf(text, sizeof text, format(QSTORE_TEMPERATURE, u).c_str(), 98.64);
  EXPECT_STREQ(text, "     98.6");
}

TEST(UnitSystem, FormatOfResolutionsWithoutALogarithm) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double resolution;
    const char* expected;
  };
  // Zero, negative, infinite and NaN resolutions fall back to one decimal. Very small ones stop at
  // 15, so 1e-16 prints no more decimals than 1e-15.
  const Case cases[] = {
      {0.0, "%#12.1lf"},   {-0.001, "%#12.1lf"}, {-inf, "%#12.1lf"}, {inf, "%#12.1lf"},
      {nan, "%#12.1lf"},   {1e-300, "%#12.15lf"}, {4.9e-324, "%#12.15lf"},
      {1e-15, "%#12.15lf"}, {1e-16, "%#12.15lf"},
  };
  for (const Case& c : cases) {
    usystStru u;
    usystSetDefault(&u);
    // Written straight into the entry, so the formatter gets the odd value itself. The default
    // distance factor is 1, so scaling does not change it.
    u.entry[QSTORE_DISTANCE].resolution = c.resolution;
    EXPECT_EQ(format(QSTORE_DISTANCE, u), c.expected) << c.resolution;
  }
  // A zero factor makes the resolution infinite in the user's unit.
  usystStru u;
  usystSetDefault(&u);
  u.entry[QSTORE_ANGLE].factor = 0.0;
  EXPECT_EQ(format(QSTORE_ANGLE, u), "%#12.1lf");
  // The longest format fills the declared size exactly.
  u.entry[QSTORE_ANGLE].factor = 1.0;
  // The largest 32-bit width has ten digits. With the 15 decimals that makes 2 + 10 + 5 = 17
  // characters, and the NUL is the eighteenth.
  u.entry[QSTORE_ANGLE].width = 4294967295u;
  u.entry[QSTORE_ANGLE].resolution = 1e-20;
  const std::string longest = format(QSTORE_ANGLE, u);
  EXPECT_EQ(longest, "%#4294967295.15lf");
  EXPECT_EQ(longest.size() + 1, size_t{QSTORE_FORMAT_SIZE});
}

TEST(UnitSystem, Validators) {
  EXPECT_EQ(validUnits(0), 1);
  EXPECT_EQ(validUnits(26), 1);
  EXPECT_EQ(validUnits(27), 0);
  // The largest unsigned value, which is also what -1 turns into, must fail like any number past
  // the last row.
  EXPECT_EQ(validUnits(0xFFFFFFFFu), 0);
  EXPECT_EQ(validQuantity(5), 1);
  EXPECT_EQ(validQuantity(6), 0);
  usystStru u;
  usystSetDefault(&u);
  for (uint32_t q = 0; q < 6; ++q) {
    // A fresh copy for each quantity, so exactly one entry is bad at a time.
    usystStru bad = u;
    bad.entry[q].unit = 27;
    EXPECT_EQ(validUsyst(&bad), 0) << q;
    bad.entry[q].unit = 26;  // another quantity's row still passes: only the row is checked
    EXPECT_EQ(validUsyst(&bad), 1) << q;
  }
  EXPECT_EQ(validUsyst(nullptr), 0);
}

}  // namespace
