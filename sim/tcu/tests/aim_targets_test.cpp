// Aim targets of the simulated head: nest positions, quadcell readouts from the open-loop
// solution, aperture targets, the lost beam and the simulated operator. The hooks are called
// directly on a controller that is not started; Qaim32's solutions are the oracle.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Qaim32.h"
#include "qlinkproto/parm_table.h"
#include "qlinkproto/tcu_path.h"
#include "simtcu/aim_targets.h"
#include "simtcu/controller.h"
#include "simtcu/instrument.h"

using namespace vorn::simtcu;

namespace {

constexpr double kArcSecond = 4.84813681109536e-6;
const uint32_t kSignals[8] = {7, 8, 9, 10, 97, 98, 99, 100};

void cartesian(double d, double az, double zen, double p[3]) {
  p[0] = d * std::sin(zen) * std::cos(az);
  p[1] = d * std::sin(zen) * std::sin(az);
  p[2] = d * std::cos(zen);
}

std::string displayArg() {
  std::string s;
  for (uint32_t id : kSignals) {
    const qlink::ParmRow* row = qlink::parmRowById(id);
    qlink::TcuPath path(row->file);
    s += std::string(row->name) + "=" + path.pathText() + path.fileName() + "\r\n";
  }
  return s;
}

struct Reading {
  uint16_t status;
  double az, el, dist;
  double signal[8];
};

class AimTargets : public ::testing::Test {
 protected:
  AimTargets() {
    InstrumentOptions o;
    o.truePrm = routineAimErrors(3);
    o.mirrorNests = true;
    inst = std::make_shared<Instrument>(o);
    inst->install(tcu);
    tcu.putFile("\\OPERS\\MEASURE\\NTH_WAIT.ARG", "MAXOBS=1\r\nCLEVEL=2\r\nTYPE=NOSEQ\r\n");
    tcu.putFile("\\OPERS\\MEASURE\\DISPLAY.ARG", displayArg());
  }
  void send(const std::string& line) { EXPECT_FALSE(inst->command(tcu, line).has_value()) << line; }
  Reading measure() {
    const std::string data = inst->retrieve(tcu, "\\OPERS\\MEASURE\\MEASURE.DAT").value_or("");
    Reading r{};
    EXPECT_EQ(data.size(), 36u + 8 * 12);
    if (data.size() < 36 + 8 * 12) return r;
    std::memcpy(&r.status, data.data() + 2, 2);
    std::memcpy(&r.az, data.data() + 12, 8);
    std::memcpy(&r.el, data.data() + 20, 8);
    std::memcpy(&r.dist, data.data() + 28, 8);
    for (int k = 0; k < 8; ++k) std::memcpy(&r.signal[k], data.data() + 36 + 12 * k, 8);
    return r;
  }
  // {u, v} of the open-loop solution of the true parameters.
  std::array<double, 2> openLoop(qamTargetStru t, double az, double el) {
    std::array<double, kAimCount> prm = inst->options().truePrm;
    const double angles[2] = {az, el};
    std::array<double, 2> uv{};
    qamOpenLoopSolution(&t, prm.data(), angles, uv.data());
    return uv;
  }
  Controller tcu;
  std::shared_ptr<Instrument> inst;
};

TEST_F(AimTargets, NestPositionsArePublishedAsTheTrueHeadSeesThem) {
  const double sites[3][4] = {{kMirrorNests[0].distance, kMirrorNests[0].azimuth, kMirrorNests[0].elevation, 2},
                              {kMirrorNests[1].distance, kMirrorNests[1].azimuth, kMirrorNests[1].elevation, 2},
                              {kHomeDistance, kHomeAzimuth, kHomeElevation, 0}};
  for (int g = 0; g < 3; ++g) {
    double nominal[3];
    cartesian(sites[g][0], sites[g][1], sites[g][2], nominal);
    for (int face = 0; face < 2; ++face) {
      const uint32_t* ids = kNestParams[g] + 3 * face;
      double obs[3] = {tcu.param(ids[2])->asDouble() / 1e6, tcu.param(ids[0])->asDouble() * kArcSecond,
                       tcu.param(ids[1])->asDouble() * kArcSecond};
      EXPECT_EQ(obs[2] < 0, face == 1) << g;
      // The inverse solution of the true parameters finds the nest's point again.
      std::array<double, kAimCount> prm = inst->options().truePrm;
      qamTargetStru t{};
      t.kind = static_cast<int32_t>(sites[g][3]);
      std::memcpy(&t.target, nominal, sizeof nominal);
      qamTargetFromMach(obs, prm.data(), &t);
      double p[3];
      std::memcpy(p, &t.target, sizeof p);
      EXPECT_LT(std::hypot(p[0] - nominal[0], p[1] - nominal[1], p[2] - nominal[2]), 1e-9) << g << " " << face;
    }
  }
}

TEST_F(AimTargets, QuadcellSignalsFollowTheOpenLoopSolution) {
  // QUADUSE 1 (upstream) after install: locked so that the upstream quadcell reads the centre.
  EXPECT_EQ(tcu.param(kQuadUseId)->asInt(), 1);
  EXPECT_EQ(Instrument::quadcellInUse(tcu), 0);
  Reading r = measure();
  EXPECT_EQ(r.status, 0);
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(r.signal[k], 1.0, 1e-9) << k;
  double home[3];
  cartesian(kHomeDistance, kHomeAzimuth, kHomeElevation, home);
  qamTargetStru t{};
  t.quadcell = 1;
  std::memcpy(&t.target, home, sizeof home);
  const auto uv = openLoop(t, inst->pointing().azimuth, inst->pointing().elevation);
  EXPECT_GT(std::hypot(uv[0], uv[1]), 1e-6);  // the other quadcell is off its centre
  EXPECT_DOUBLE_EQ(r.signal[4], 1 + uv[0]);
  EXPECT_DOUBLE_EQ(r.signal[5], 1 + uv[1]);
  EXPECT_DOUBLE_EQ(r.signal[6], 1 - uv[0]);
  EXPECT_DOUBLE_EQ(r.signal[7], 1 - uv[1]);
  tcu.setParam(kQuadUseId, Param::ofInt(0));
  EXPECT_EQ(Instrument::quadcellInUse(tcu), 1);
}

TEST_F(AimTargets, ApertureTargetsReturnTheBeamWhereverTheHeadPoints) {
  send("servo ON");
  inst->mountAperture(tcu, 2);
  EXPECT_EQ(tcu.status() & 0x12, 0x12);
  send("moveto 0.7 1.1 0.02177 a 2");
  Reading r = measure();
  EXPECT_EQ(r.status, 0);
  EXPECT_DOUBLE_EQ(r.az, 0.7);
  EXPECT_DOUBLE_EQ(r.el, 1.1);
  for (int q = 0; q < 2; ++q) {
    qamTargetStru t{};
    t.kind = 2;
    t.mode = 1;
    t.quadcell = q;
    const auto uv = openLoop(t, 0.7, 1.1);
    EXPECT_GT(std::hypot(uv[0], uv[1]), 1e-7) << q;
    EXPECT_NEAR(r.signal[4 * q], 1.25 * (1 + uv[0]), 1e-15) << q;  // a mirror returns more light
    EXPECT_NEAR(r.signal[4 * q + 3], 1.25 * (1 - uv[1]), 1e-15) << q;
  }
  inst->mountAperture(tcu, 0);
  r = measure();
  qamTargetStru t{};
  t.mode = 1;
  const auto uv = openLoop(t, 0.7, 1.1);
  EXPECT_NEAR(r.signal[0], 1 + uv[0], 1e-15);
  // Taken off: the beam at the zenith falls on no target.
  inst->mountAperture(tcu, -1);
  send("moveto 0 0 1 a 2");
  EXPECT_EQ(tcu.status() & 0x02, 0);
  r = measure();
  EXPECT_EQ(r.status, 1);
  for (double s : r.signal) EXPECT_EQ(s, 0.0);
}

TEST_F(AimTargets, TrackingResumesOnTheTargetLeftWithoutTracking) {
  send("servo NOTRACK");
  EXPECT_FALSE(inst->pointing().locked);
  send("target SMR");
  send("servo TRACK");
  EXPECT_TRUE(inst->pointing().locked);
  EXPECT_EQ(inst->pointing().nest, 0);
  // Motors switched on (not NOTRACK) or a move in between: no lock.
  send("servo ON");
  send("servo TRACK");
  EXPECT_FALSE(inst->pointing().locked);
  send("home FRONT");
  send("servo NOTRACK");
  send("slew 0.1 1.0");
  send("servo TRACK");
  EXPECT_FALSE(inst->pointing().locked);
}

TEST_F(AimTargets, TheOperatorHandlesApertureTargetsWhileMotorsAreOffAndTheShutterClosed) {
  inst->setOperator(true);
  struct Step {
    const char* line;
    int aperture;  // afterwards
  };
  const Step steps[] = {
      // Mirror pass: motors off, shutter closed, MIRROR, then motors on.
      {"servo NOTRACK", -1}, {"servo OFF", -1}, {"shutter CLOSE", -1}, {"target MIRROR", -1}, {"servo ON", 2},
      {"shutter OPEN", 2},
      // Removal: the shutter opens first.
      {"servo OFF", 2}, {"shutter CLOSE", 2}, {"target SMR", 2}, {"shutter OPEN", -1}, {"servo ON", -1},
      // Retroreflector pass.
      {"servo OFF", -1}, {"shutter CLOSE", -1}, {"target SMR", -1}, {"shutter OPEN", 0}, {"servo ON", 0},
      // Motors off with the shutter open: nothing.
      {"servo OFF", 0}, {"servo ON", 0},
  };
  for (const Step& s : steps) {
    send(s.line);
    EXPECT_EQ(inst->aperture(), s.aperture) << s.line;
  }
}

}  // namespace
