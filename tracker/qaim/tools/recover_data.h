// Synthetic calibration data from a known ("true") aim parameter vector: backsight pairs,
// axis-mounted test-path readings and off-axis quadcell readings, generated with the forward
// and inverse model. Shared by the calibration tests and the qaim-recover program.
#pragma once
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "Qaim32.h"

namespace qaimdata {

// Free parameters of the calibration steps.
inline const std::vector<int> kAimFree = {0, 1, 2, 3, 4, 5, 7, 8, 9, 13, 14, 19, 20, 21, 22, 23, 41, 42};
inline const std::vector<int> kMapFree = {10, 11, 12, 15, 16, 17, 47, 48, 49, 50};
inline const std::vector<int> kOnAxisFree = {0, 1, 2, 3, 4, 5, 7, 8, 9, 13, 14, 19, 20, 21, 22, 23, 43, 44, 45, 46};

// Quadcell distances, turns and scales enter the 7300 model multiplied by 1000.
inline bool scaledParameter(int i) { return (i >= 10 && i <= 12) || (i >= 15 && i <= 17); }

// Errors of about 1e-5 m / 1e-5 rad (1e-8 for the scaled parameters) on the given set.
inline void perturb(const std::vector<int>& set, unsigned seed, double* prm) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.3, 1.0);
  std::bernoulli_distribution sign(0.5);
  for (int i : set) prm[i] = (sign(rng) ? 1 : -1) * u(rng) * (scaledParameter(i) ? 1e-8 : 1e-5);
}

inline void cartesian(double d, double az, double zen, double p[3]) {
  p[0] = d * std::sin(zen) * std::cos(az);
  p[1] = d * std::sin(zen) * std::sin(az);
  p[2] = d * std::cos(zen);
}

inline qamTargetStru makeTarget(int kind, int mode, int quadcell, const double p[3]) {
  qamTargetStru t{};
  t.kind = kind;
  t.mode = mode;
  t.quadcell = quadcell;
  std::memcpy(&t.target, p, 3 * sizeof(double));
  return t;
}

struct Backsight {
  std::vector<int> kind, face;
  std::vector<double> obs;
  calBacksightStru rec{};
  calBacksightStru* get() {
    rec = {static_cast<int>(kind.size()), kind.data(), face.data(), obs.data()};
    return &rec;
  }
};

// Front-sight / back-sight pairs on n targets at several distances and directions, mixed
// retroreflectors and mirrors, measured on the upstream and downstream quadcell.
inline Backsight makeBacksight(int n, const double* truth, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> az(-M_PI, M_PI), zen(0.7, 2.3), dist(1.5, 9.0);
  Backsight b;
  double prm[QAM_NPRM];
  std::memcpy(prm, truth, sizeof prm);
  for (int k = 0; k < n; ++k) {
    bool retro = k % 4 != 3;
    bool up = k % 5 != 4;
    double a = az(rng), z = zen(rng), d = dist(rng), p[3];
    cartesian(d, a, z, p);
    qamTargetStru t = makeTarget(retro ? 0 : 2, 0, up ? 0 : 1, p);
    double front[3] = {d, a, z};
    qamMachFromTarget(&t, prm, front);
    double in[2] = {a, z}, out[2];
    sightFrontToBack(in, out);
    double back[3] = {d, out[0], out[1]};
    qamMachFromTarget(&t, prm, back);
    b.kind.push_back(retro ? 1 : 0);
    b.face.push_back(up ? 1 : 0);
    b.obs.insert(b.obs.end(), {front[0], front[1], front[2], back[0], back[1], back[2]});
  }
  return b;
}

struct TestPath {
  std::vector<double> angles, readings;
  calTestPathStru rec{};
  calTestPathStru* get() {
    rec = {static_cast<int>(angles.size() / 2), angles.data(), readings.data()};
    return &rec;
  }
};

// Readings of the axis-mounted retroreflector and mirror on both quadcells along a path.
inline TestPath makeTestPath(int n, const double* truth, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> az(-M_PI, M_PI), zen(0.3, 2.8);
  TestPath tp;
  double prm[QAM_NPRM];
  std::memcpy(prm, truth, sizeof prm);
  for (int k = 0; k < n; ++k) {
    double ang[2] = {az(rng), zen(rng)};
    tp.angles.insert(tp.angles.end(), {ang[0], ang[1]});
    for (int quad = 0; quad < 2; ++quad)
      for (int kind : {0, 2}) {
        double p[3] = {0, 0, 0};
        qamTargetStru t = makeTarget(kind, 1, quad, p);
        double uv[2];
        qamOpenLoopSolution(&t, prm, ang, uv);
        tp.readings.insert(tp.readings.end(), {uv[0], uv[1]});
      }
  }
  return tp;
}

struct OffAxis {
  std::vector<qamTargetStru> targets;
  std::vector<double> angles, readings;
  calOffAxisStru rec{};
  calOffAxisStru* get() {
    rec = {static_cast<int>(targets.size()), targets.data(), angles.data(), readings.data()};
    return &rec;
  }
};

// Quadcell readings of retroreflectors and mirrors aimed at slightly off the locked angles
// (a quadcell map around each target), on both quadcells.
inline OffAxis makeOffAxis(int nTargets, const double* truth, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> az(-M_PI, M_PI), zen(0.7, 2.3), dist(1.5, 6.0);
  const double offsets[5][2] = {{0, 0}, {4e-5, 0}, {0, 4e-5}, {-4e-5, 0}, {0, -4e-5}};
  OffAxis o;
  double prm[QAM_NPRM];
  std::memcpy(prm, truth, sizeof prm);
  for (int k = 0; k < nTargets; ++k) {
    int kind = k % 2 == 0 ? 0 : 2;
    int quad = (k / 2) % 2;
    double a = az(rng), z = zen(rng), d = dist(rng), p[3];
    cartesian(d, a, z, p);
    // The model sees the target turned by the target-kind errors 47..50.
    double seen[3];
    cartesian(d, a + (kind == 0 ? prm[47] : prm[49]), z + (kind == 0 ? prm[48] : prm[50]), seen);
    qamTargetStru t = makeTarget(kind, 0, quad, seen);
    double locked[3] = {d, a, z};
    qamMachFromTarget(&t, prm, locked);
    for (auto& off : offsets) {
      double ang[2] = {locked[1] + off[0], locked[2] + off[1]};
      double uv[2];
      qamOpenLoopSolution(&t, prm, ang, uv);
      o.targets.push_back(makeTarget(kind, 0, quad, p));
      o.angles.insert(o.angles.end(), {ang[0], ang[1]});
      o.readings.insert(o.readings.end(), {uv[0], uv[1]});
    }
  }
  return o;
}

}  // namespace qaimdata
