// Aim targets of the simulated head: mirror nests, aperture targets, quadcell readouts and the
// simulated operator.
#include "simtcu/aim_targets.h"

#include <cmath>
#include <cstring>
#include <random>

#include "Qaim32.h"

namespace vorn::simtcu {

namespace {

// Radians in one arc second, pi / (180 * 3600). Dividing an angle in radians by it gives arc
// seconds.
constexpr double kArcSecond = 4.84813681109536e-6;
constexpr double kMirrorGain = 1.25;  // a mirror returns more light than a retroreflector

// The second angle is measured from the z axis, not from the horizontal plane: zen = 0 gives (0,
// 0, d) whatever az is.
void cartesian(double d, double az, double zen, double p[3]) {
  p[0] = d * std::sin(zen) * std::cos(az);
  p[1] = d * std::sin(zen) * std::sin(az);
  p[2] = d * std::cos(zen);
}

// obs comes as distance, azimuth, elevation, while ids name the two angles first and the distance
// last. Angles go out in arc seconds and the distance scaled by 1e6.
void publish(Controller& c, const uint32_t ids[3], const std::array<double, 3>& obs) {
  c.setParam(ids[0], Param::ofDouble(obs[1] / kArcSecond));
  c.setParam(ids[1], Param::ofDouble(obs[2] / kArcSecond));
  c.setParam(ids[2], Param::ofDouble(obs[0] * 1e6));
}

}  // namespace

const std::array<int, 20> kRoutineAimFree = {0,  1,  2,  3,  4,  5,  7,  8,  9,  13,
                                             14, 19, 20, 21, 22, 23, 43, 44, 45, 46};

// Entries not listed in kRoutineAimFree stay zero; the listed ones get a magnitude from 3e-6 to
// 1e-5 with a random sign. The draws follow the order of the list, so reordering it changes the
// errors a given seed yields.
std::array<double, kAimCount> routineAimErrors(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> size(0.3, 1.0);
  std::bernoulli_distribution sign(0.5);
  std::array<double, kAimCount> e{};
  for (int i : kRoutineAimFree) e[static_cast<size_t>(i)] = (sign(rng) ? 1 : -1) * size(rng) * 1e-5;
  return e;
}

// Gives a quadcell index, not a flag: a nonzero or absent parameter selects quadcell 0, and zero
// selects quadcell 1.
int Instrument::quadcellInUse(const Controller& c) {
  return c.param(kQuadUseId).value_or(Param::ofInt(1)).asInt() != 0 ? 0 : 1;
}

void Instrument::installAimTargets(Controller& c) {
  if (!opt_.mirrorNests) return;
  std::vector<size_t> nests = {0};
  for (const NestSite& s : kMirrorNests) {
    double p[3];
    cartesian(s.distance, s.azimuth, s.elevation, p);
    nests.push_back(nests_.size());
    nests_.push_back({{p[0], p[1], p[2]}, s.kind});
  }
  // ZM, BM, home: the published groups in that order.
  const size_t order[3] = {nests[1], nests[2], nests[0]};
  // Each group takes six consecutive ids: three for the observation with the last argument false,
  // then three with it true.
  for (int g = 0; g < 3; ++g) {
    const Nest& n = nests_[order[g]];
    publish(c, kNestParams[g], rawObservation(n.point, n.kind, 0, false));
    publish(c, kNestParams[g] + 3, rawObservation(n.point, n.kind, 0, true));
  }
}

// Returns false, with value untouched, only for an id that is no quadcell readout. Id 99, for
// instance, is quadcell 1, signal 2.
bool Instrument::quadcellReadout(uint32_t id, double& value) const {
  int quad, signal;
  if (id >= 7 && id <= 10) {
    quad = 0;
    signal = static_cast<int>(id - 7);
  } else if (id >= 97 && id <= 100) {
    quad = 1;
    signal = static_cast<int>(id - 97);
  } else {
    return false;
  }
  qamTargetStru t{};
  t.quadcell = quad;
  // A mounted aperture target takes precedence over any nest the beam is locked on.
  if (aperture_ >= 0) {
    t.kind = aperture_;
    t.mode = 1;  // axis-mounted, at the origin of its frame
  } else if (p_.locked && p_.nest >= 0) {
    const Nest& n = nests_[static_cast<size_t>(p_.nest)];
    t.kind = n.kind;
    t.mode = 0;
    std::memcpy(&t.target, n.point, sizeof n.point);
  } else {
    value = 0.0;  // the beam is lost
    return true;
  }
  std::array<double, kAimCount> prm = opt_.truePrm;
  const double angles[2] = {p_.azimuth, p_.elevation};
  double uv[2] = {0.0, 0.0};
  qamOpenLoopSolution(&t, prm.data(), angles, uv);
  // Opposite signals differ by twice the offset and sum to 2: uv = {0.1, -0.2} gives 1.1, 0.8,
  // 0.9, 1.2. The gain below scales all four alike, so (A - C) / (A + C) still returns uv[0].
  const double abcd[4] = {1 + uv[0], 1 + uv[1], 1 - uv[0], 1 - uv[1]};
  value = abcd[signal] * (t.kind == 2 ? kMirrorGain : 1.0);
  return true;
}

// Closing the shutter and switching the servo off, in either order, opens the operator's window.
// The next shutter OPEN or servo on uses it up and swaps the target once: a mounted aperture comes
// off, otherwise one of targetKind_ goes on.
void Instrument::operatorSees(const std::string& verb, const std::string& arg) {
  bool act = false;
  if (verb == "shutter") {
    shutterOpen_ = arg == "OPEN";
    if (!shutterOpen_ && p_.servo == "OFF") operatorWindow_ = true;
    act = shutterOpen_;
  } else if (verb == "servo") {
    if (arg == "OFF" && !shutterOpen_) operatorWindow_ = true;
    act = arg != "OFF";
  }
  if (!operator_ || !operatorWindow_ || !act) return;
  operatorWindow_ = false;
  aperture_ = aperture_ >= 0 ? -1 : targetKind_;
}

// Kinds 0 and 2 mount; any other value unmounts. The message is sent after m_ is released, so the
// lock is not held during a socket send, and after updateStatus, because sendMessage reads the
// status word when it builds its line.
void Instrument::mountAperture(Controller& c, int kind) {
  {
    std::lock_guard<std::mutex> g(m_);
    aperture_ = kind == 0 || kind == 2 ? kind : -1;
    updateStatus(c);
  }
  c.sendMessage("status");
}

int Instrument::aperture() const {
  std::lock_guard<std::mutex> g(m_);
  return aperture_;
}

// Clears the window too, so a shutter closed before the switch cannot trigger a swap afterwards.
void Instrument::setOperator(bool on) {
  std::lock_guard<std::mutex> g(m_);
  operator_ = on;
  operatorWindow_ = false;
}

}  // namespace vorn::simtcu
