// Test stand-in for the routine aim compensation program's raw file: writes "RacRaw.dat" in its
// layout from the on-axis records of the aim model's calibration fixtures.
//
//   line 1: header, fifth token the count N1 of the first block; line 2: column header;
//   N1 lines: kind ("R" retroreflector, else mirror), d az el, face ("U" upstream, else "D"), d az el;
//   9 lines of ten reals: azimuth, elevation, then the eight quadcell readings;
//   header, sixth token the count N3; column header;
//   N3 lines: kind ("R"/"M"), target x y z, quadcell ("U"/"D"), azimuth elevation, u v.
#pragma once
#include <cstdio>
#include <cstring>
#include <string>

#include "Qaim32.h"

namespace qtunetest {

inline bool writeRacRaw(const std::string& path, const calBacksightStru& b, const calTestPathStru& t,
                        const calOffAxisStru& o, int dropLastLines = 0) {
  std::string text;
  char line[512];
  std::snprintf(line, sizeof line, "RAC backsight pairs, count: %d\n", b.n);
  text += line;
  text += "kind  d az el  face  d az el\n";
  for (int k = 0; k < b.n; ++k) {
    const double* v = b.obs + 6 * k;
    std::snprintf(line, sizeof line, "%s %.17g %.17g %.17g %s %.17g %.17g %.17g\n", b.kind[k] == 1 ? "R" : "M", v[0],
                  v[1], v[2], b.face[k] == 1 ? "U" : "D", v[3], v[4], v[5]);
    text += line;
  }
  for (int k = 0; k < 9; ++k) {
    const double* a = t.angles + 2 * k;
    const double* r = t.readings + 8 * k;
    std::snprintf(line, sizeof line, "%.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g\n", a[0], a[1], r[0],
                  r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
    text += line;
  }
  std::snprintf(line, sizeof line, "RAC off-axis quadcell readings, count: %d\n", o.n);
  text += line;
  text += "kind  x y z  quad  az el  u v\n";
  for (int k = 0; k < o.n; ++k) {
    const qamTargetStru& tg = o.targets[k];
    double p[3];
    std::memcpy(p, &tg.target, sizeof p);
    std::snprintf(line, sizeof line, "%s %.17g %.17g %.17g %s %.17g %.17g %.17g %.17g\n", tg.kind == 0 ? "R" : "M",
                  p[0], p[1], p[2], tg.quadcell == 0 ? "U" : "D", o.angles[2 * k], o.angles[2 * k + 1],
                  o.readings[2 * k], o.readings[2 * k + 1]);
    text += line;
  }
  for (int i = 0; i < dropLastLines && !text.empty(); ++i) {
    text.pop_back();
    const size_t nl = text.rfind('\n');
    text.resize(nl == std::string::npos ? 0 : nl + 1);
  }
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  std::fputs(text.c_str(), f);
  return std::fclose(f) == 0;
}

}  // namespace qtunetest
