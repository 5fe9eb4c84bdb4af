// The distance-meter bench through its hooks: the model, the store, the stream, the carriage.
#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "simtcu/adm_bench.h"
#include "simtcu/controller.h"
#include "win/clock.h"

using namespace vorn::simtcu;

namespace {

constexpr const char* kData = "\\OPERS\\MEASURE\\MEASURE.DAT";
constexpr const char* kNth = "\\OPERS\\MEASURE\\NTH_WAIT.ARG";

// Records lie back to back, 36 bytes each unless size says otherwise, with the distance at byte
// 28. It is copied out because the offset need not be aligned for a double.
double distanceOf(const std::string& records, size_t index, size_t size = 36) {
  double d;
  std::memcpy(&d, records.data() + index * size + 28, sizeof d);
  return d;
}

int16_t statusOf(const std::string& records, size_t index, size_t size = 36) {
  int16_t s;
  std::memcpy(&s, records.data() + index * size + 2, sizeof s);
  return s;
}

TEST(AdmBenchTest, ReadingsFollowTheFittedModel) {
  Controller c;
  AdmBench bench;
  bench.install(c);
  const AdmTruth& t = bench.options().truth;
  const double k = bench.micronsPerRadian();
  // One full turn of phase covers the constant divided by the group index, so the scale shrinks as
  // the index grows.
  EXPECT_NEAR(k * 2 * M_PI, 499654.0966666667 / bench.groupIndex(), 1e-6);
  EXPECT_GT(bench.groupIndex(), 1.0002);
  EXPECT_LT(bench.groupIndex(), 1.0004);
  for (double d : {1.5, 5.0, 5.25, 6.0, 11.0}) {
    const double x = bench.truePhase(d);
    // The left side is what remains of the distance in microns after the linear part; it must
    // equal the fitted drift, offset and two sine terms.
    EXPECT_NEAR(d * 1e6 - x * k, t.A1 * x - t.A2 + t.A3 * std::sin(x - t.A4) + t.A5 * std::sin(2 * x - t.A6), 1e-7);
    const double fine = bench.fine(d);
    EXPECT_GE(fine, 0.0);
    EXPECT_LT(fine, 2 * M_PI);
    // The fine phase is wrapped to one turn, so it may differ from the true phase by whole turns
    // only. remainder takes those out and leaves a value near zero.
    EXPECT_NEAR(std::remainder(x - fine, 2 * M_PI), 0.0, 1e-9);
    EXPECT_NEAR(t.B1 * bench.coarse(d) - t.B2, d, 1e-12);
  }
  // The store: present, version 2.5, weather, home distance.
  EXPECT_EQ(c.param(162)->asInt(), 1);
  // The major number sits in the low byte and the minor in the next: 2 + 5 * 256 = 1282.
  EXPECT_EQ(c.param(219)->asInt(), 2 | (5 << 8));
  EXPECT_DOUBLE_EQ(c.param(165)->asDouble(), 1.5e6);
  EXPECT_DOUBLE_EQ(c.param(40)->asDouble(), 0.45);
  bench.setDistance(5.25);
  EXPECT_FALSE(bench.retrieve(c, "\\DATA\\PARAMS.DAT").has_value());  // refreshed, then served
  EXPECT_DOUBLE_EQ(c.param(139)->asDouble(), bench.fine(5.25));
  EXPECT_DOUBLE_EQ(c.param(138)->asDouble(), bench.coarse(5.25));
}

TEST(AdmBenchTest, CommandsSetTargetHomeAndStatus) {
  Controller c;
  AdmBench bench;
  bench.install(c);
  EXPECT_EQ(c.status() & 0x0196, 0x0196);
  bench.command(c, "target SMR_7_8");
  EXPECT_EQ(c.param(68)->asInt(), 3);
  bench.command(c, "target SMR");
  EXPECT_EQ(c.param(68)->asInt(), 0);
  bench.setDistance(5.0);
  bench.setBeamLost(true);
  EXPECT_EQ(c.status() & 0x0012, 0);
  bench.command(c, "home FRONT");
  // Homing brings the lost beam back, and the distance becomes 1.5 instead of the 5.0 set before.
  EXPECT_EQ(c.status() & 0x0012, 0x0012);
  EXPECT_DOUBLE_EQ(bench.distance(), 1.5);
  bench.command(c, "sd 1.625");
  EXPECT_DOUBLE_EQ(bench.distance(), 1.625);
  bench.jump(20e-6);
  EXPECT_DOUBLE_EQ(bench.distance(), 1.625 + 20e-6);
  EXPECT_EQ(*bench.command(c, "sd many"), "501 Bad arguments");
  bench.command(c, "servo NOTRACK");
  EXPECT_EQ(c.status() & 0x0080, 0);
  bench.command(c, "laser OFF");
  EXPECT_EQ(c.status() & 0x0016, 0);
  // The hook is called directly here, so it has to look at the controller's reply knob itself;
  // otherwise the save would be counted.
  c.setReply("savecfg", Reply::refuse());
  bench.command(c, "savecfg");
  EXPECT_EQ(bench.saves(), 0);  // the knob answers; nothing changes
}

TEST(AdmBenchTest, ContinuousStreamAndTheWalkingCarriage) {
  // Time moves only through advance, so the record counts below are exact. Declared first, the
  // clock outlives the controller and the bench.
  vorn::clock::VirtualClock clock;
  Controller c;
  AdmBenchOptions o;
  o.autoDistances = {5.0, 5.5};
  AdmBench bench(o);
  bench.install(c);
  c.putFile(kNth, "TYPE=TIME\r\nTIME=0.2\r\nMAXOBS=4294967295\r\n");
  EXPECT_EQ(*bench.retrieve(c, kData), "");
  EXPECT_TRUE(bench.streaming());
  vorn::clock::advance(1100);  // 4 m/s: 1.5 m + 4.4 m would be past 5 m
  std::string piece;
  ASSERT_TRUE(bench.retrieveMore(c, kData, piece));
  // One record is due every 0.2 s, so 1100 ms give those at 200, 400, 600, 800 and 1000 ms.
  ASSERT_EQ(piece.size(), 5u * 36);
  EXPECT_DOUBLE_EQ(distanceOf(piece, 4), 5.0);
  bench.setBeamLost(true);
  vorn::clock::advance(400);
  piece.clear();
  ASSERT_TRUE(bench.retrieveMore(c, kData, piece));
  // The time is now 1500 ms, which adds the records due at 1200 and 1400 ms.
  ASSERT_EQ(piece.size(), 2u * 36);
  EXPECT_EQ(statusOf(piece, 0), 1);
  bench.command(c, "home");
  // A single measurement of the point (after the carriage is back on it), then the walk home
  // at the move that follows its readings.
  bench.setDistance(5.0);
  c.putFile(kNth, "TYPE=TIME\r\nTIME=3.0\r\nMAXOBS=1\r\n");
  // Spoils just one single measurement: the first below has status 1, the repeat has status 0.
  bench.failSingles(1);
  bench.retrieve(c, kData);
  vorn::clock::advance(3000);
  piece.clear();
  bench.retrieveMore(c, kData, piece);
  ASSERT_EQ(piece.size(), 36u);
  EXPECT_EQ(statusOf(piece, 0), 1);  // failed on purpose
  bench.retrieve(c, kData);
  vorn::clock::advance(3000);
  piece.clear();
  bench.retrieveMore(c, kData, piece);
  // The one record was handed over by the call before, so the transfer has ended and there is
  // nothing more to fetch.
  EXPECT_FALSE(bench.retrieveMore(c, kData, piece));
  EXPECT_EQ(statusOf(piece, 0), 0);
  EXPECT_DOUBLE_EQ(bench.distance(), 5.0);
  bench.command(c, "moveto 0.3 1.5 5.0 a 2");
  vorn::clock::advance(500);
  // Half a second at 4 m/s takes 2 m off the 5.0 m.
  EXPECT_DOUBLE_EQ(bench.distance(), 3.0);
  vorn::clock::advance(1000);
  // Another second would cover 4 m, but the carriage stops at home, 1.5 m.
  EXPECT_DOUBLE_EQ(bench.distance(), 1.5);
}

}  // namespace
