// The simulated tracker head behind the simulated controller, driven with plain sockets; the
// aim model's inverse solution is the oracle of its measurements.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Qaim32.h"
#include "qlinkproto/parm_table.h"
#include "qlinkproto/tcu_path.h"
#include "sim_client.h"
#include "simtcu/controller.h"
#include "simtcu/instrument.h"

using namespace vorn::simtcu;
using namespace simtcu_test;

namespace {

struct Record {
  uint16_t kind, status;
  double az, zen, dist;
  std::vector<double> values;  // display values (first 8 bytes of each 12-byte item)
};

std::vector<Record> records(const std::string& data, size_t size, int nValues) {
  std::vector<Record> out;
  for (size_t at = 0; at + size <= data.size(); at += size) {
    Record r{};
    std::memcpy(&r.kind, data.data() + at, 2);
    std::memcpy(&r.status, data.data() + at + 2, 2);
    std::memcpy(&r.az, data.data() + at + 12, 8);
    std::memcpy(&r.zen, data.data() + at + 20, 8);
    std::memcpy(&r.dist, data.data() + at + 28, 8);
    for (int k = 0; k < nValues; ++k) {
      double v;
      std::memcpy(&v, data.data() + at + size - 12 * (nValues - k), 8);
      r.values.push_back(v);
    }
    out.push_back(r);
  }
  return out;
}

void cartesian(double d, double az, double zen, double p[3]) {
  p[0] = d * std::sin(zen) * std::cos(az);
  p[1] = d * std::sin(zen) * std::sin(az);
  p[2] = d * std::cos(zen);
}

// The target point that a raw observation means for the parameters prm.
std::array<double, 3> targetOf(const Record& r, const std::array<double, kAimCount>& prm, int kind, int quad) {
  std::array<double, kAimCount> scratch = prm;
  qamTargetStru t{};
  t.kind = kind;
  t.quadcell = quad;
  double start[3];
  cartesian(r.dist, r.az, r.zen, start);
  std::memcpy(&t.target, start, sizeof start);
  double obs[3] = {r.dist, r.az, r.zen};
  qamTargetFromMach(obs, scratch.data(), &t);
  std::array<double, 3> p;
  std::memcpy(p.data(), &t.target, sizeof start);
  return p;
}

double gap(const std::array<double, 3>& a, const double b[3]) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

std::string displayLine(uint32_t id) {
  const qlink::ParmRow* row = qlink::parmRowById(id);
  qlink::TcuPath path(row->file);
  std::string line = row->name;
  line += "=";
  line += path.pathText();
  line += path.fileName();
  return line + "\r\n";
}

std::string nthWait(int maxObs, int level, bool controllerModel = false) {
  return "MAXOBS=" + std::to_string(maxObs) + "\r\nFILTER=FIRSTORDER\r\nNSAMPS=1000\r\n" +
         (controllerModel ? "CMPLEVEL=" : "CLEVEL=") + std::to_string(level) + "\r\nTYPE=NOSEQ\r\n";
}

std::string moveto(double d, double az, double zen, const char* kind = "2") {
  char b[160];
  std::snprintf(b, sizeof b, "moveto %f %f %f a %s\r\n", az, zen, d, kind);
  return b;
}

std::array<double, kAimCount> someTruth() {
  std::array<double, kAimCount> t{};
  const std::pair<int, double> errors[] = {{0, 2e-5},  {1, -1.2e-5}, {2, -1.5e-5}, {3, 1e-5},  {4, 8e-6},
                                           {5, 3e-5},  {7, -9e-6},   {8, 1e-5},    {9, 6e-6},  {13, -1e-5},
                                           {14, 7e-6}, {19, 2e-5},   {20, -6e-6},  {21, -1e-5}, {22, 1.2e-5},
                                           {23, -8e-6}, {41, 5e-6},  {42, -7e-6}};
  for (auto [i, v] : errors) t[static_cast<size_t>(i)] = v;
  return t;
}

class SimHead : public ::testing::Test {
 protected:
  void start(InstrumentOptions o) {
    inst = attachInstrument(tcu, o);
    ASSERT_TRUE(tcu.start()) << tcu.error();
    client = std::make_unique<Client>(tcu.port());
    client->login();
  }
  std::vector<Record> measure(int maxObs, int level, bool controllerModel = false, int nValues = 0) {
    EXPECT_EQ(store(*client, "\\OPERS\\MEASURE\\NTH_WAIT.ARG", nthWait(maxObs, level, controllerModel)),
              "210 Transfer complete");
    auto [data, final] = retrieve(*client, "\\OPERS\\MEASURE\\MEASURE.DAT");
    EXPECT_EQ(final, "210 Transfer complete");
    const size_t size = (level == 1 ? 60 : 36) + 12 * static_cast<size_t>(nValues);
    EXPECT_EQ(data.size(), size * static_cast<size_t>(maxObs));
    return records(data, size, nValues);
  }
  Controller tcu;
  std::shared_ptr<Instrument> inst;
  std::unique_ptr<Client> client;
};

TEST_F(SimHead, MeasuresTheRawObservationOfItsTrueModel) {
  InstrumentOptions o;
  o.truePrm = someTruth();
  start(o);
  // A retroreflector on the upstream quadcell, with two display parameters in every record.
  EXPECT_EQ(store(*client, "\\OPERS\\MEASURE\\DISPLAY.ARG", displayLine(7) + displayLine(120)), "210 Transfer complete");
  EXPECT_EQ(displayIds("AU=\\READINGS\\QUADCELL\\A.DAT\r\n"), std::vector<uint32_t>{7});
  const double d = 4.0, az = 0.7, zen = 1.2;
  EXPECT_EQ(client->ask(moveto(d, az, zen)), "200 Command ok");
  ASSERT_TRUE(inst->pointing().locked);
  std::vector<Record> r = measure(3, 2, false, 2);
  ASSERT_EQ(r.size(), 3u);
  double nominal[3];
  cartesian(d, az, zen, nominal);
  for (const Record& x : r) {
    EXPECT_EQ(x.kind, 2);
    EXPECT_EQ(x.status, 0);
    EXPECT_LT(gap(targetOf(x, o.truePrm, 0, 0), nominal), 1e-9);
    EXPECT_NEAR(x.values[0], 1.0, 1e-9);  // locked on the upstream quadcell: u = 0
    EXPECT_DOUBLE_EQ(x.values[1], 20.0 * 65535.0 / 50.0);
  }
  // The true parameters move the raw angles away from the nominal ones.
  EXPECT_GT(std::hypot(r[0].az - az, r[0].zen - zen), 1e-6);
  // Level 1: 60-byte records.
  EXPECT_EQ(measure(1, 1, false, 2).size(), 1u);

  // A mirror on the downstream quadcell (QUADUSE 0).
  EXPECT_EQ(client->ask("target MIRROR\r\n"), "200 Command ok");
  EXPECT_EQ(store(*client, "\\data\\params.dat", "110=0=5\r\n"), "210 Transfer complete");
  EXPECT_EQ(store(*client, "\\OPERS\\MEASURE\\DISPLAY.ARG", ""), "210 Transfer complete");
  const double d2 = 6.5, az2 = -2.4, zen2 = 1.9;
  EXPECT_EQ(client->ask(moveto(d2, az2, zen2)), "200 Command ok");
  r = measure(1, 2);
  cartesian(d2, az2, zen2, nominal);
  EXPECT_LT(gap(targetOf(r[0], o.truePrm, 2, 1), nominal), 1e-9);
  EXPECT_GT(gap(targetOf(r[0], o.truePrm, 0, 0), nominal), 1e-7);  // not a retroreflector's reading
  EXPECT_EQ(inst->nests().back().kind, 2);
  EXPECT_EQ(inst->recordsSent(), 5);
}

TEST_F(SimHead, NoiseIsSeededAndOfTheGivenSize) {
  InstrumentOptions o;
  o.noiseAngle = 1e-6;
  o.noiseDistance = 2e-6;
  o.seed = 7;
  start(o);
  EXPECT_EQ(client->ask(moveto(3.0, 0.2, 1.0)), "200 Command ok");
  std::vector<Record> r = measure(400, 2);
  double sa = 0, sd = 0;
  for (const Record& x : r) {
    sa += (x.az - 0.2) * (x.az - 0.2) + (x.zen - 1.0) * (x.zen - 1.0);
    sd += (x.dist - 3.0) * (x.dist - 3.0);
  }
  EXPECT_NEAR(std::sqrt(sa / 800), 1e-6, 1e-7);
  EXPECT_NEAR(std::sqrt(sd / 400), 2e-6, 2e-7);
  EXPECT_NE(r[0].az, r[1].az);
}

TEST_F(SimHead, BacksightMeasuresTheSameTargetInBackSight) {
  InstrumentOptions o;
  o.truePrm = someTruth();
  start(o);
  const double d = 5.0, az = 2.0, zen = 1.4;
  EXPECT_EQ(client->ask(moveto(d, az, zen)), "200 Command ok");
  const Record front = measure(1, 2)[0];
  EXPECT_EQ(client->ask("backsight\r\n"), "200 Command ok");
  const Record back = measure(1, 2)[0];
  EXPECT_LT(back.zen, 0.0);
  EXPECT_NEAR(back.az, az - M_PI, 1e-3);
  double nominal[3];
  cartesian(d, az, zen, nominal);
  EXPECT_LT(gap(targetOf(back, o.truePrm, 0, 0), nominal), 1e-9);
  // Read with a zero model the two sights disagree: the two-face error the truth causes.
  const std::array<double, kAimCount> zero{};
  const auto pf = targetOf(front, zero, 0, 0), pb = targetOf(back, zero, 0, 0);
  const double pbv[3] = {pb[0], pb[1], pb[2]};
  EXPECT_GT(gap(pf, pbv), 1e-5);

  // A move to the back-sight angles of a nest finds that nest; with a zero model the back
  // sight is exactly the front sight turned over.
  Controller plain;
  auto zeroInst = attachInstrument(plain, {});
  ASSERT_TRUE(plain.start());
  Client c(plain.port());
  c.login();
  EXPECT_EQ(c.ask(moveto(d, az, zen)), "200 Command ok");
  EXPECT_EQ(c.ask(moveto(d, az - M_PI, -zen)), "200 Command ok");
  EXPECT_EQ(zeroInst->nests().size(), 2u);  // home and the one target
  EXPECT_TRUE(zeroInst->pointing().back);
  EXPECT_EQ(store(c, "\\OPERS\\MEASURE\\NTH_WAIT.ARG", nthWait(1, 2)), "210 Transfer complete");
  const Record r = records(retrieve(c, "\\OPERS\\MEASURE\\MEASURE.DAT").first, 36, 0).at(0);
  EXPECT_NEAR(r.az, az - M_PI, 1e-12);
  EXPECT_NEAR(r.zen, -zen, 1e-12);
  EXPECT_NEAR(r.dist, d, 1e-12);
}

TEST_F(SimHead, CorrectedRecordsUseTheControllersStoredModel) {
  InstrumentOptions o;
  o.truePrm = someTruth();
  o.storedPrm = o.truePrm;
  o.storedPrm[10] = 0;
  start(o);
  EXPECT_EQ(Instrument::storedModel(tcu)[5], o.truePrm[5]);
  // Kind 3 with the controller's model: the target sits at the commanded coordinates.
  const double d = 3.5, az = -0.6, zen = 0.9;
  EXPECT_EQ(client->ask(moveto(d, az, zen, "c3")), "200 Command ok");
  double nominal[3];
  cartesian(d, az, zen, nominal);
  const Nest n = inst->nests().back();
  EXPECT_LT(gap({n.point[0], n.point[1], n.point[2]}, nominal), 1e-12);
  Record r = measure(1, 3, true)[0];
  EXPECT_EQ(r.kind, 3);
  EXPECT_NEAR(r.az, az, 1e-9);
  EXPECT_NEAR(r.zen, zen, 1e-9);
  EXPECT_NEAR(r.dist, d, 1e-9);
  // In back sight too (the corrected angles keep the sight).
  EXPECT_EQ(client->ask("backsight\r\n"), "200 Command ok");
  r = measure(1, 3, true)[0];
  EXPECT_NEAR(r.az, az + M_PI, 1e-9);
  EXPECT_NEAR(r.zen, -zen, 1e-9);
  // CLEVEL=3 (the workstation corrects): raw records.
  EXPECT_EQ(measure(1, 3, false)[0].kind, 2);
  // A parameter write changes the controller's model, not the head.
  EXPECT_EQ(store(*client, "\\data\\params.dat", "292=0.0=2\r\n297=0.0=2\r\n"), "210 Transfer complete");
  EXPECT_EQ(Instrument::storedModel(tcu)[0], 0.0);
  r = measure(1, 3, true)[0];
  EXPECT_GT(std::fabs(r.dist - d) + std::fabs(r.az - (az + M_PI)) * d, 1e-6);
}

TEST_F(SimHead, RetraceAndLevelReadouts) {
  InstrumentOptions o;
  o.retraceU = 0.012;
  o.retraceV = -0.007;
  o.tiltX = 30 * 4.84813681109536e-6;
  o.tiltY = -12 * 4.84813681109536e-6;
  o.levelScale = -0.04;
  o.levelCoeff = 0.001;
  o.temperature = 23.0;
  start(o);
  auto readout = [&](const std::vector<uint32_t>& ids) {
    std::string lines;
    for (uint32_t id : ids) lines += displayLine(id);
    EXPECT_EQ(store(*client, "\\OPERS\\DISPLAY\\DISPLAY.ARG", lines), "210 Transfer complete");
    EXPECT_EQ(store(*client, "\\OPERS\\DISPLAY\\NTH_WAIT.ARG", nthWait(1, 2)), "210 Transfer complete");
    auto [data, final] = retrieve(*client, "\\OPERS\\DISPLAY\\DISPLAY.DAT");
    EXPECT_EQ(final, "210 Transfer complete");
    EXPECT_EQ(data.size(), 12 * ids.size());
    std::vector<double> v(ids.size());
    for (size_t k = 0; k < ids.size(); ++k) std::memcpy(&v[k], data.data() + 12 * k, 8);
    return v;
  };
  EXPECT_EQ(client->ask("servo NOTRACK\r\n"), "200 Command ok");
  EXPECT_EQ(client->ask(moveto(0.1, 0, 0)), "200 Command ok");
  EXPECT_FALSE(inst->pointing().locked);
  std::vector<double> abcd = readout({7, 8, 9, 10});
  EXPECT_EQ(abcd, (std::vector<double>{0, 0, 0, 0}));  // the beam is lost
  EXPECT_EQ(client->ask("rtrace OPEN\r\n"), "200 Command ok");
  abcd = readout({7, 8, 9, 10});
  double uv[2];
  ASSERT_NE(convertABCDtoQuad(abcd[0], abcd[1], abcd[2], abcd[3], uv), nullptr);
  EXPECT_NEAR(uv[0], 0.012, 1e-15);
  EXPECT_NEAR(uv[1], -0.007, 1e-15);

  // Sixteen level positions: the two-point estimator gives back the tilts.
  EXPECT_EQ(client->ask("level ON\r\n"), "200 Command ok");
  double r[16], temp = 0;
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(client->ask(moveto(0.1, i * 2 * M_PI / 16, 0)), "200 Command ok");
    std::vector<double> v = readout({119, 120});
    r[i] = v[0];
    temp = v[1];
  }
  double sx = 0, sy = 0;
  for (int i = 0; i < 8; ++i) {
    const double di = (r[i] - r[i + 8]) / 2, a = i * 2 * M_PI / 16;
    if (i != 4) sx += di / std::cos(a);
    if (i != 0) sy += di / std::sin(a);
  }
  const double t = temp * 50.0 / 65535.0;
  EXPECT_NEAR(t, 23.0, 1e-12);
  const double s = -(o.levelScale + o.levelCoeff * (t - o.levelTempC));
  // The move lines carry the azimuths to 1e-6 rad, which bounds the agreement.
  EXPECT_NEAR(sx / 7 / s, 30.0, 1e-4);
  EXPECT_NEAR(sy / 7 / s, -12.0, 1e-4);
  // The controller's own reading.
  EXPECT_EQ(client->ask("level RUN\r\n"), "200 Command ok");
  EXPECT_NEAR(tcu.param(341)->asDouble(), 30.0, 1e-9);
  EXPECT_NEAR(tcu.param(342)->asDouble(), -12.0, 1e-9);
}

TEST_F(SimHead, PointingStateCommandsAndRefusals) {
  start({});
  // Home locks on the home nest; the status word shows locked, tracking, servo on.
  EXPECT_EQ(client->ask("home BACK\r\n"), "200 Command ok");
  Pointing p = inst->pointing();
  EXPECT_TRUE(p.locked && p.back);
  EXPECT_EQ(p.nest, 0);
  EXPECT_NEAR(p.azimuth, M_PI, 1e-9);  // the home nest lies at azimuth 0
  EXPECT_EQ(tcu.status() & 0x0192, 0x0192);
  // A refusing knob answers and nothing moves.
  tcu.setReply("moveto", Reply::refuse());
  EXPECT_EQ(client->ask(moveto(2, 1, 1)), "550 Refused");
  EXPECT_EQ(inst->pointing().nest, 0);
  tcu.clearReplies();
  // Without tracking nothing is locked: records carry status 1, backsight finds no target.
  EXPECT_EQ(client->ask("servo NOTRACK\r\n"), "200 Command ok");
  EXPECT_EQ(tcu.status() & 0x0012, 0);
  EXPECT_EQ(measure(1, 2)[0].status, 1);
  EXPECT_EQ(client->ask("backsight\r\n"), "550 1f45 0011");
  // Find-retro near the home nest locks on it again.
  EXPECT_EQ(client->ask("servo TRACK\r\n"), "200 Command ok");
  EXPECT_EQ(client->ask("slew 0.0 1.5707963\r\n"), "200 Command ok");
  EXPECT_FALSE(inst->pointing().locked);
  EXPECT_EQ(client->ask("sd 0.2\r\n"), "200 Command ok");
  EXPECT_EQ(client->ask("fr 0.01\r\n"), "200 Command ok");
  EXPECT_TRUE(inst->pointing().locked);
  EXPECT_EQ(client->ask("slew 1.0 0.5\r\n"), "200 Command ok");
  EXPECT_EQ(client->ask("fr 0.01\r\n"), "550 1f45 0011");
  EXPECT_EQ(client->ask("moveto 1 2 x a 2\r\n"), "501 Bad arguments");
  EXPECT_EQ(client->ask("savecfg\r\n"), "200 Command ok");
  EXPECT_EQ(inst->saves(), 1);
}

}  // namespace
