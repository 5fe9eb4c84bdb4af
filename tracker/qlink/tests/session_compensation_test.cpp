// Periodic compensations, retrace, backsight, internal measurements and the level measurement.
#include "session_support.h"

namespace sessiontest {
namespace {

// Each test scripts what the simulated controller will read, runs one compensation through the
// flat interface, then checks the returned numbers together with the commands the controller
// logged. Sensor data goes into the shared script while its mutex m is held. Parameters, ini
// entries and configuration text that a test needs are put in place before loggedIn(), since the
// login picks them up.
class CompensationTest : public SessionTest {
 protected:
  // The level sensor of the scripted instrument: POS = m + RX cos(az) + RY sin(az).
  void levelSensor(double m, double rx, double ry, double tempCounts) {
    std::lock_guard<std::mutex> g(script->m);
    script->displayFor = [=](double az) {
      return displayRecord({m + rx * std::cos(az) + ry * std::sin(az), tempCounts});
    };
  }
  // Returns a copy, so a snapshot taken before a call can be compared with one taken after it.
  static std::array<double, 67> activeAim(int slot) {
    std::array<double, 67> a{};
    std::memcpy(a.data(), aimPrmActive[slot], sizeof(double) * 67);
    return a;
  }
  static int slotOf() { return 0; }  // the first session of a test process takes slot 0
};

TEST_F(CompensationTest, LevelCalibrationRecoversTheTiltAndWritesLevelOut) {
  const int h = loggedIn();
  ASSERT_EQ(qlinkAreUsingTCULevel(h), 0);
  // 20.0 * 65535 / 50 = 26214 counts, which has to come back as 20.0 in L[4].
  const double rx = 40.0, ry = -25.0, tempCounts = 20.0 * 65535.0 / 50.0;
  levelSensor(32768.0, rx, ry, tempCounts);
  double L[10] = {};
  const uint64_t t0 = vorn::clock::nowMs();
  ASSERT_EQ(qlinkMeasureLevel(h, L), 0);
  EXPECT_GE(vorn::clock::nowMs() - t0, 32000u);  // 16 positions, 2 s each, on the virtual clock
  // Readings to tilts: s = -(scale + coeff (T - T0)) = 0.05 with the test configuration.
  const double arcsec = 4.84813681109536e-6;
  EXPECT_NEAR(L[4], 20.0, 1e-9);
  // In numbers, 40 / 0.05 = 800 arc seconds, about 3.879e-3 rad, and for ry -25 / 0.05 = -500 arc
  // seconds, about -2.424e-3 rad. The tolerance is relative to the result.
  EXPECT_NEAR(L[5], rx / 0.05 * arcsec, 1e-5 * std::fabs(L[5]));
  EXPECT_NEAR(L[6], ry / 0.05 * arcsec, 1e-5 * std::fabs(L[6]));
  const double t1 = std::tan(L[5]), t2 = std::tan(L[6]), n = std::sqrt(t1 * t1 + t2 * t2 + 1);
  // L[7] to L[9] are the tilts turned into a direction of length 1: (t2, -t1, 1) divided by n,
  // where n is the length of that vector.
  EXPECT_NEAR(L[7], t2 / n, 1e-12);
  EXPECT_NEAR(L[8], -t1 / n, 1e-12);
  EXPECT_NEAR(L[9], 1 / n, 1e-12);
  EXPECT_EQ(seen("moveto"), 16);
  // The calibration has to hand the head back tracking, so this must be the last command and not a
  // move.
  EXPECT_EQ(tcu.lastCommand(), "servo TRACK");
  const std::string out = vorn::testing::TempDir::read(dir.file("level.out"));
  // The file holds plain sensor counts: 32768 + 40 * cos(0) = 32808 at the first position.
  EXPECT_NE(out.find("Position: 0.000000      Reading: 32808.000000\n"), std::string::npos) << out;
  const size_t at = out.find("RX = ");
  ASSERT_NE(at, std::string::npos) << out;
  // The 5 skips the characters of "RX = " so that atof starts at the number. The coefficient is in
  // counts (40), not in radians as L[5] is.
  EXPECT_NEAR(std::atof(out.c_str() + at + 5), rx, 1e-3) << out;
}

TEST_F(CompensationTest, FailedLevelCalibrationTurnsTheLevelOffAndTracksAgain) {
  const int h = loggedIn();
  // With both amplitudes zero the reading is the same at all azimuths, so the refusal does not
  // depend on the position.
  levelSensor(10.0, 0.0, 0.0, 26214.0);  // a reading of exactly 10 is out of range
  double L[10] = {};
  // Drops the login's commands, so the log holds just those of the calibration.
  tcu.clearLog();
  EXPECT_EQ(qlinkMeasureLevel(h, L), QLINK_ERR_RANGE);
  const auto log = tcu.log();
  // The size is unsigned: with fewer than two entries, size() - 2 would wrap round and index far
  // outside the log.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "level OFF");
  EXPECT_EQ(log.back(), "servo TRACK");
  EXPECT_EQ(qlinkGetLastError(h), QLINK_ERR_RANGE);
}

TEST_F(CompensationTest, LevelWithoutUsableParametersGives13) {
  // level_scale above -0.01 in the configuration.
  std::string text = configText();
  // 19 is the length of "level_scale = -0.05", so the whole entry is exchanged. Should the
  // configuration text ever spell it differently, find() gives npos and replace() throws.
  text.replace(text.find("level_scale = -0.05"), 19, "level_scale = 0.5");
  dir.write("S10234.cfg", text);
  const int h = loggedIn();
  double L[10] = {};
  EXPECT_EQ(qlinkMeasureLevel(h, L), QLINK_ERR_LEVEL);
  // The parameters are checked before anything goes out, so the controller sees no level command
  // at all.
  EXPECT_EQ(seen("level"), 0);
}

TEST_F(CompensationTest, ControllerLevelReading) {
  tcu.setParam(345, vorn::simtcu::Param::ofDouble(1.0));  // the controller converts level readings
  // These two values are the tilts in arc seconds: 2.0 comes back as about 9.70e-6 rad in L[5],
  // and -3.0 as about -1.45e-5 rad in L[6].
  tcu.setParam(341, vorn::simtcu::Param::ofDouble(2.0));
  tcu.setParam(342, vorn::simtcu::Param::ofDouble(-3.0));
  const int h = loggedIn();
  ASSERT_EQ(qlinkAreUsingTCULevel(h), 1);
  double L[10] = {};
  ASSERT_EQ(qlinkMeasureLevel(h, L), 0);
  // The controller does the work in one command here, in place of the 16 positions of the scripted
  // calibration.
  EXPECT_EQ(seen("level RUN"), 1);
  EXPECT_DOUBLE_EQ(L[4], 20.0);
  EXPECT_DOUBLE_EQ(L[5], 2.0 * 4.84813681109536e-6);
  EXPECT_DOUBLE_EQ(L[6], -3.0 * 4.84813681109536e-6);
}

TEST_F(CompensationTest, RetraceReadingIsCompensatedAndANonFiniteOneRefused) {
  const int h = loggedIn();
  {
    std::lock_guard<std::mutex> g(script->m);
    // For readings a, b, c, d the result is u = (a - c) / (a + c) and v = (b - d) / (b + d). Both
    // sums are 2.0 here, giving u = 0.2 and v = 0.1.
    script->displayData = displayRecord({1.2, 1.1, 0.8, 0.9});
  }
  double u = 0, v = 0;
  ASSERT_EQ(qlinkRetraceCompRead(h, &u, &v), 0);
  EXPECT_NEAR(u, (1.2 - 0.8) / 2.0, 1e-12);
  EXPECT_NEAR(v, (1.1 - 0.9) / 2.0, 1e-12);
  EXPECT_EQ(tcu.lastCommand(), "servo TRACK");
  EXPECT_EQ(seen("rtrace OPEN"), 1);
  EXPECT_EQ(seen("rtrace CLOSE"), 1);
  // This second reading applies its result to the active parameters, so the snapshot below is
  // taken from a compensated model. It also accounts for the second of the three CLOSE commands
  // counted at the end.
  ASSERT_EQ(qlinkRetraceComp(h), 0);

  // a + c = 0: the reading has no (u, v); the active parameters stay as they were.
  const auto before = activeAim(slotOf());
  {
    std::lock_guard<std::mutex> g(script->m);
    script->displayData = displayRecord({1.0, 1.0, -1.0, 1.0});
  }
  EXPECT_EQ(qlinkRetraceComp(h), QLINK_ERR_RANGE);
  const auto after = activeAim(slotOf());
  for (int i = 0; i < 67; ++i) {
    EXPECT_TRUE(std::isfinite(after[i]));
    // Compared without tolerance: a refused reading may not change even the last bit.
    EXPECT_EQ(before[i], after[i]) << i;
  }
  EXPECT_EQ(seen("rtrace CLOSE"), 3);  // closed again although the reading failed
}

TEST_F(CompensationTest, BacksightMovesToTheOtherFace) {
  const int h = loggedIn();
  const point target{0.0, 2.0, 1.0};
  point s = target;
  pointCartToSphere(&s);
  {
    std::lock_guard<std::mutex> g(script->m);
    const auto raw = rawOf(target);
    // rawOf() gives distance, azimuth, elevation, while record() takes azimuth, elevation,
    // distance, hence the order 1, 2, 0.
    script->measureData = record(QLINK_OBS_RAW, raw[1], raw[2], raw[0]);
  }
  // The caller's measurement set-up survives the internal measurement.
  ASSERT_EQ(qlinkSetMeas1stDIGIO(h), 0);
  // The 5 observations and the distance trigger are the marks looked for in the argument file at
  // the end of the test.
  ASSERT_EQ(qlinkSetMeasNthARGS(h, 5, 0, 200, QLINK_LEVEL_RAW), 0);
  ASSERT_EQ(qlinkSetMeasNthDIST(h, 0.01), 0);
  ASSERT_EQ(qlinkBacksight(h), 0);
  EXPECT_EQ(qlinkWaitTillComplete(h, nullptr), 0);
  std::array<double, 3> move;
  {
    std::lock_guard<std::mutex> g(script->m);
    // Asserted before moves[0] is read, and it also proves that the backsight makes a single move.
    ASSERT_EQ(script->moves.size(), 1u);
    move = script->moves[0];
  }
  // The move goes to the raw angles of the back face of the measured point.
  const auto backRaw = rawOf(target, true);
  // A move's azimuth is folded: a value above pi is lowered by a full turn, so 4.0 would be sent
  // as about -2.283.
  EXPECT_NEAR(move[0], backRaw[1] > M_PI ? backRaw[1] - 2 * M_PI : backRaw[1], 2e-6);
  EXPECT_NEAR(move[1], backRaw[2], 2e-6);
  EXPECT_NEAR(move[2], backRaw[0], 2e-6);
  // Set-up as the caller left it.
  tcu.clearLog();
  // The set-up is not readable through the interface, so a measurement is started and the argument
  // files it leaves on the controller are inspected.
  ASSERT_EQ(qlinkMeasure(h, "BIN"), 0);
  qlinkWaitTillComplete(h, nullptr);
  const auto nth = tcu.file("\\OPERS\\MEASURE\\NTH_WAIT.ARG");
  ASSERT_TRUE(nth.has_value());
  EXPECT_NE(nth->find("MAXOBS=5"), std::string::npos) << *nth;
  EXPECT_NE(nth->find("TYPE=DISTANCE"), std::string::npos) << *nth;
  EXPECT_NE(tcu.file("\\OPERS\\MEASURE\\1ST_WAIT.ARG")->find("TYPE=DIGIO"), std::string::npos);
}

TEST_F(CompensationTest, FailedInternalMeasurementRestoresTheSetUp) {
  const int h = loggedIn();
  {
    std::lock_guard<std::mutex> g(script->m);
    // A backsight needs exactly one reading of the target; two records make it fail with
    // QLINK_ERR_RECORDS.
    script->measureData = record(QLINK_OBS_RAW, 0.1, 1.0, 2.0) + record(QLINK_OBS_RAW, 0.1, 1.0, 2.0);  // two records
  }
  ASSERT_EQ(qlinkSetMeas1stNONE(h), 0);
  ASSERT_EQ(qlinkSetMeasNthARGS(h, 7, 0, 300, QLINK_LEVEL_RAW), 0);
  ASSERT_EQ(qlinkSetMeasNthTIME(h, 1.0), 0);
  EXPECT_EQ(qlinkBacksight(h), QLINK_ERR_RECORDS);
  // The record count is checked before the move, so the head stays where it was.
  EXPECT_EQ(seen("moveto"), 0);
  ASSERT_EQ(qlinkMeasure(h, "BIN"), 0);
  qlinkWaitTillComplete(h, nullptr);
  const auto nth = tcu.file("\\OPERS\\MEASURE\\NTH_WAIT.ARG");
  ASSERT_TRUE(nth.has_value());
  // 7 and TIME are the caller's values. They must be put back on the failure path too, not just
  // after a successful backsight.
  EXPECT_NE(nth->find("MAXOBS=7"), std::string::npos) << *nth;
  EXPECT_NE(nth->find("TYPE=TIME"), std::string::npos) << *nth;
}

TEST_F(CompensationTest, DarkLevelRunsWhenDueAndNotWhenDisabled) {
  // The dark level is due after 300 s. TEMPCOMP_ON=0 keeps the temperature compensation out of
  // this test.
  writeIni("[TRACKER]\nTEMPCOMP_ON=0\nDARKLEV_COMP_FREQ_SECS=300\nS10234=" + configPath + "\n");
  tcu.setStatus(0x0000);  // no target returns the beam (the login reply carries the status)
  const int h = loggedIn();
  auto homeAndWait = [&] {
    // An ASSERT in a lambda leaves just the lambda, so the test body would carry on after a
    // failure here.
    ASSERT_EQ(qlinkHome(h, "front"), 0);
    EXPECT_EQ(qlinkWaitTillComplete(h, nullptr), 0);
  };
  homeAndWait();
  EXPECT_EQ(seen("calibrate DARKLEV"), 1);
  // The dark level runs first and the homing after it, so the homing is the last command.
  EXPECT_EQ(tcu.lastCommand(), "home FRONT");
  // The clock counts milliseconds: 200 s is still short of the 300 s period.
  vorn::clock::advance(200 * 1000);
  homeAndWait();
  EXPECT_EQ(seen("calibrate DARKLEV"), 1);
  // 200 + 101 = 301 s since the last run, so the dark level is now due and the disable switch
  // alone holds it back.
  vorn::clock::advance(101 * 1000);
  ASSERT_EQ(qlinkRetraceCompDisable(h, 1), 0);
  homeAndWait();
  EXPECT_EQ(seen("calibrate DARKLEV"), 1);
  ASSERT_EQ(qlinkRetraceCompDisable(h, 0), 0);
  // The run held back above was not lost: it comes with the first homing after enabling. Homing
  // takes its name in mixed case and sends it in capitals.
  ASSERT_EQ(qlinkHome(h, "Back"), 0);
  EXPECT_EQ(qlinkWaitTillComplete(h, nullptr), 0);
  EXPECT_EQ(seen("calibrate DARKLEV"), 2);
  EXPECT_EQ(tcu.lastCommand(), "home BACK");
}

TEST_F(CompensationTest, TemperatureCompensationOnTheFirstMeasurementAndPeriodically) {
  writeIni("[TRACKER]\nTEMPCOMP_ON=1\nTEMPCOMP_CHAN=65\nS10234=" + configPath + "\n");
  const int h = loggedIn();
  {
    std::lock_guard<std::mutex> g(script->m);
    script->measureData = record(QLINK_OBS_RAW, 0.1, 1.0, 2.0);
  }
  // A parameter read fetches this file, so the number of retrieves tells whether the temperature
  // was read.
  auto retrievesOfParams = [&] { return seen("RETR \\data\\params.dat"); };
  const int afterLogin = retrievesOfParams();
  ASSERT_EQ(measure(h), 0);
  EXPECT_EQ(retrievesOfParams(), afterLogin + 1);  // the temperature was read
  ASSERT_EQ(measure(h), 0);
  EXPECT_EQ(retrievesOfParams(), afterLogin + 1);  // not due yet
  // The ini sets no period, so the test relies on 601 s being longer than the default one.
  vorn::clock::advance(601 * 1000);
  ASSERT_EQ(qlinkTempCompDisable(h, 1), 0);
  ASSERT_EQ(measure(h), 0);
  EXPECT_EQ(retrievesOfParams(), afterLogin + 1);  // disabled
  ASSERT_EQ(qlinkTempCompDisable(h, 0), 0);
  ASSERT_EQ(measure(h), 0);
  // Measurements made while disabled do not restart the period, so the overdue reading happens at
  // once.
  EXPECT_EQ(retrievesOfParams(), afterLogin + 2);
  double t = 0;
  EXPECT_EQ(qlinkTempCompRead(h, &t), 0);
  EXPECT_DOUBLE_EQ(t, 20.0);
}

}  // namespace
}  // namespace sessiontest
