// Units and unit systems: the quantity names, the table of display units, the caller-owned
// unit system, single-value conversions and print formats.
#include <cmath>
#include <cstdio>
#include <numbers>

#include "Qstore32.h"

namespace {

constexpr double kPi = std::numbers::pi;

}  // namespace

extern "C" {

QSTORE_API char qstoreQuantity[6][21] = {
    "Angle", "Distance", "Humidity", "Pressure", "Temperature", "Time",
};

// Abbreviations are Windows ANSI bytes: "\xB0" is the degree sign.
QSTORE_API unitStru qstoreUnits[27] = {
    {"arcminutes", "amin", QSTORE_ANGLE, kPi / 10800.0, 0.0},
    {"arcseconds", "asec", QSTORE_ANGLE, kPi / 648000.0, 0.0},
    {"bar", "bar", QSTORE_PRESSURE, 1.0, 0.0},
    {"celsius", "\xB0" "C", QSTORE_TEMPERATURE, 1.0, 0.0},
    {"centimeters", "cm", QSTORE_DISTANCE, 0.01, 0.0},
    {"days", "day", QSTORE_TIME, 86400.0, 0.0},
    {"degrees", "deg", QSTORE_ANGLE, kPi / 180.0, 0.0},
    {"fahrenheit", "\xB0" "F", QSTORE_TEMPERATURE, 5.0 / 9.0, -160.0 / 9.0},
    {"feet", "ft", QSTORE_DISTANCE, 12.0 * 0.0254, 0.0},
    {"hours", "hrs", QSTORE_TIME, 3600.0, 0.0},
    {"inches", "in", QSTORE_DISTANCE, 0.0254, 0.0},
    {"inchesHg", "inHg", QSTORE_PRESSURE, 1.0 / 29.53, 0.0},
    {"kpascals", "kPa", QSTORE_PRESSURE, 0.01, 0.0},
    {"meters", "m", QSTORE_DISTANCE, 1.0, 0.0},
    {"microns", "um", QSTORE_DISTANCE, 1e-06, 0.0},
    {"microseconds", "usec", QSTORE_TIME, 1e-06, 0.0},
    {"millibars", "mbar", QSTORE_PRESSURE, 0.001, 0.0},
    {"millimeters", "mm", QSTORE_DISTANCE, 0.001, 0.0},
    {"millimetersHg", "mmHg", QSTORE_PRESSURE, 1.0 / 750.06, 0.0},
    {"milliradians", "mrad", QSTORE_ANGLE, 0.001, 0.0},
    {"milliseconds", "msec", QSTORE_TIME, 0.001, 0.0},
    {"minutes", "min", QSTORE_TIME, 60.0, 0.0},
    {"%Humidity", "%H", QSTORE_HUMIDITY, 1.0, 0.0},
    {"radians", "rad", QSTORE_ANGLE, 1.0, 0.0},
    {"seconds", "sec", QSTORE_TIME, 1.0, 0.0},
    {"yards", "yds", QSTORE_DISTANCE, 0.9144, 0.0},
    {"grads(gons)", "gons", QSTORE_ANGLE, kPi / 200.0, 0.0},
};

int usystSetDefault(usystStru* u) {
  // Pressure is named bar (row 2), which is what its factor 1 and offset 0 mean.
  static constexpr usystEntry kDefault[6] = {
      {23, 1.0, 0.0, 5e-06, 12}, {13, 1.0, 0.0, 1e-06, 12}, {22, 1.0, 0.0, 1.0, 12},
      {2, 1.0, 0.0, 0.001, 12},  {3, 1.0, 0.0, 0.05, 12},   {24, 1.0, 0.0, 0.1, 12},
  };
  for (int q = 0; q < 6; ++q) u->entry[q] = kDefault[q];
  return 0;
}

int usystSetUnits(uint32_t unit, usystStru* u) {
  const unitStru& row = qstoreUnits[unit];
  usystEntry& e = u->entry[row.quantity];
  e.unit = unit;
  e.factor = row.factor;
  e.offset = row.offset;
  return 0;
}

int usystSetFormat(uint32_t quantity, uint32_t width, double resolution, usystStru* u) {
  usystEntry& e = u->entry[quantity];
  e.width = width;
  e.resolution = resolution * e.factor;
  return 0;
}

int usystGetFormat(uint32_t quantity, const usystStru* u, char* out) {
  const usystEntry& e = u->entry[quantity];
  const double r = e.resolution / e.factor;
  // A resolution without a logarithm (zero, negative, not finite) prints one decimal; the
  // precision stays within 1 to 15 so that the text always fits QSTORE_FORMAT_SIZE bytes.
  int precision = 1;
  if (std::isfinite(r) && r > 0.0) {
    const double p = -std::floor(std::log10(r));
    precision = p <= 1.0 ? 1 : p >= 15.0 ? 15 : static_cast<int>(p);
  }
  std::snprintf(out, QSTORE_FORMAT_SIZE, "%%#%u.%dlf", e.width, precision);
  return 0;
}

int realForm(int direction, uint32_t quantity, const usystStru* u, double* value) {
  const usystEntry& e = u->entry[quantity];
  if (direction == 0) {
    *value = (1.0 / e.factor) * (*value - e.offset);
  } else if (direction == 1) {
    *value = e.factor * *value + e.offset;
  }
  return 0;
}

int validUnits(uint32_t unit) { return unit < QSTORE_UNITS ? 1 : 0; }

int validQuantity(uint32_t quantity) { return quantity < QSTORE_QUANTITIES ? 1 : 0; }

int validUsyst(const usystStru* u) {
  if (!u) return 0;
  for (const usystEntry& e : u->entry)
    if (!validUnits(e.unit)) return 0;
  return 1;
}

}  // extern "C"
