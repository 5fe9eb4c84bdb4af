// Observation conversions through the aim model, the slot compensations and the level
// conversion.
#include <cmath>
#include <cstddef>
#include <cstring>

#include "Qaim32.h"
#include "Qshape32.h"
#include "internal.h"

namespace {

using qconf::validSlot;

// Converts observations between raw and corrected levels through the aim model, and level readings
// into two tilts and a unit vector. Upward conversions run through correct, downward ones through
// uncorrect; both take the slot's active parameters, which the two compensation calls are handed
// together with the reference set. The slot must be initialised, and results go back into the
// caller's array.
constexpr unsigned kRaw = 3;
constexpr unsigned kCorrectedAlt = 4;
constexpr unsigned kCorrected = 5;

qamTargetStru makeTarget(int mode, int quadcell, const point& p) {
  qamTargetStru t{};
  t.kind = 0;
  t.mode = mode;
  t.quadcell = quadcell;
  std::memcpy(reinterpret_cast<char*>(&t) + offsetof(qamTargetStru, target), &p, sizeof p);
  return t;
}

point targetOf(const qamTargetStru& t) {
  point p;
  std::memcpy(&p, reinterpret_cast<const char*>(&t) + offsetof(qamTargetStru, target), sizeof p);
  return p;
}

bool isEven(double b) { return std::fmod(std::fabs(b), 2.0) == 0.0; }

void correct(int slot, double* obs, int mode, int quadcell) {
  qamModel = tracker[slot].model;
  // A distance near zero gives no usable direction, so the observation becomes all zeros and the
  // aim model is not called.
  if (obs[0] < 1e-6) {
    obs[0] = obs[1] = obs[2] = 0;
    return;
  }
  const double raw[3] = {obs[0], obs[1], obs[2]};
  point p{obs[0], obs[1], obs[2]};
  pointSphereToCart(&p);
  qamTargetStru t = makeTarget(mode, quadcell, p);
  qamTargetFromMach(raw, aimPrmActive[slot], &t);
  p = targetOf(t);
  pointCartToSphere(&p);

  // Same turn and face as the raw observation.
  const double twoPi = 2 * M_PI;
  // b counts half turns of the raw zenith; odd means the second face, where azimuth is half a turn
  // off. Azimuth 4.0 and zenith 4.0 give b = 1 and a = floor(0.86 / 6.28) = 0.
  double b = std::floor(raw[2] / M_PI);
  double a = isEven(b) ? std::floor(raw[1] / twoPi) : std::floor((raw[1] - M_PI) / twoPi);
  double az = p.y, zen = p.z;
  double k = std::floor(zen / M_PI);
  // Brings the corrected direction to the first face: zenith -0.1 has k = -1 and becomes 0.1, with
  // azimuth turned by pi.
  if (isEven(k)) {
    az -= twoPi * std::floor(az / twoPi);
    zen -= k * M_PI;
  } else {
    az -= twoPi * std::floor(az / twoPi) + M_PI;
    zen = (k + 1) * M_PI - zen;
  }
  if (isEven(b)) {
    az += 2 * a * M_PI;
    zen += b * M_PI;
  } else {
    az += 2 * a * M_PI + M_PI;
    zen = (b + 1) * M_PI - zen;
  }
  obs[0] = p.x;
  obs[1] = az;
  obs[2] = zen;
}

int uncorrect(int slot, double* obs, int mode, int quadcell) {
  // The input is copied into p first because the same array is handed on for the result.
  point p{obs[0], obs[1], obs[2]};
  pointSphereToCart(&p);
  qamTargetStru t = makeTarget(mode, quadcell, p);
  return qamMachFromTarget(&t, aimPrmActive[slot], obs);
}

int convertObs(int slot, unsigned from, unsigned to, double* obs, int mode, int quadcell) {
  if (!validSlot(slot) || !obs) return -1;
  if (to > from) {
    // Going up, only level 3 needs work; 4 to 5 returns 0 and leaves obs as it is.
    if (from == kRaw) correct(slot, obs, mode, quadcell);
    return 0;
  }
  if (from == kCorrectedAlt || from == kCorrected) return uncorrect(slot, obs, mode, quadcell);
  return 0;
}

}  // namespace

extern "C" int tkr_convert_obs(int slot, int /*reserved*/, unsigned from, unsigned to, double* obs,
                               int mode, int quadcell) {
  return convertObs(slot, from, to, obs, mode, quadcell);
}

extern "C" int tkr_convert_obs011(int slot, int /*reserved*/, unsigned from, unsigned to, double* obs,
                                  int mode, int quadcell) {
  return convertObs(slot, from, to, obs, mode, quadcell);
}

extern "C" int tkr_temp_comp(int slot, double temperature) {
  if (!validSlot(slot)) return -1;
  return KMTempComp7300(temperature, aimPrmReference[slot], aimPrmActive[slot]) ? 0 : -1;
}

extern "C" int tkr_retrace_comp(int slot, double u, double v) {
  if (!validSlot(slot)) return -1;
  const double uv[2] = {u, v};
  return KMRetraceComp7300(uv, aimPrmReference[slot], aimPrmActive[slot]) ? 0 : -1;
}

extern "C" int tkr_convert_lobs(int slot, double* L) {
  // L must hold ten doubles: 0 to 3 are readings, 4 enters the temperature term, and 5 to 9 are
  // written only on success.
  if (!validSlot(slot) || !L) return -1;
  double ref[TKR_NLEVEL], act[TKR_NLEVEL];
  std::memcpy(ref, levelPrmReference[slot], sizeof ref);
  std::memcpy(act, levelPrmActive[slot], sizeof act);
  if (ref[3] == 0.0 || ref[0] == 0.0) return -1;
  double a = (L[0] + L[2]) / 2, b = (L[1] + L[3]) / 2;
  if (std::fabs(a - b) > 50.4) return -2;
  double m = (a + b) / 2;
  double s = act[0] + act[1] * (L[4] - act[2]);
  if (std::fabs(s) < 1e-14) return -3;
  double r[4];
  // m cancels in the differences below: with s = 1, readings 90, 100, 110, 100 give r = -10, 0,
  // 10, 0 and t5 = 10 arc seconds in radians.
  for (int i = 0; i < 4; ++i) r[i] = (L[i] - m) / s;
  const double arcsec = 4.84813681109536e-6;
  double t5 = (r[2] - r[0]) / 2 * arcsec, t6 = (r[3] - r[1]) / 2 * arcsec;
  double t1 = std::tan(t5), t2 = std::tan(t6);
  double n = 1 / std::sqrt(1 + t1 * t1 + t2 * t2);
  vector v{n * t2, -n * t1, n};
  vectorNormalize(&v);
  L[5] = t5;
  L[6] = t6;
  L[7] = v.x;
  L[8] = v.y;
  L[9] = v.z;
  return 0;
}
