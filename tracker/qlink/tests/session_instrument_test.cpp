// The session against the simulated tracker head: two-face measurements through the model
// slot, the level calibration, and new parameters reaching the controller and the file.
#include "simtcu/instrument.h"
#include "session_support.h"

namespace sessiontest {
namespace {

using vorn::simtcu::attachInstrument;
using vorn::simtcu::Instrument;
using vorn::simtcu::InstrumentOptions;

// Runs the session against a simulated head whose true errors the test chooses, so results can be
// judged against known values. A test first builds options from matching(), changes what it wants
// to be wrong, attaches the head and then logs in. The measuring helpers move, measure in both
// faces and compare Cartesian points.
class InstrumentTest : public SessionTest {
 protected:
  // Tests that do not ask the head anything later drop the returned pointer and still rely on the
  // head answering.
  std::shared_ptr<Instrument> attach(InstrumentOptions o) {
    auto in = attachInstrument(tcu, o);
    return in;
  }
  // Gives the head the same parameters as the configuration file, so the session's model cancels
  // the head's errors exactly.
  static InstrumentOptions matching() {
    InstrumentOptions o;
    const auto p = configVector();
    std::copy(p.begin(), p.end(), o.truePrm.begin());
    return o;
  }
  // One corrected point in front or back face, measured through the flat interface.
  static point measurePoint(int h) {
    // The helper returns a value, so it uses EXPECT: a gtest ASSERT compiles only in functions
    // returning void.
    EXPECT_EQ(qlinkSetMeas1stNONE(h), 0);
    EXPECT_EQ(qlinkSetMeasNthARGS(h, 1, 1, 1000, QLINK_LEVEL_CORRECTED), 0);
    EXPECT_EQ(qlinkSetMeasNthNONE(h), 0);
    EXPECT_EQ(qlinkMeasure(h, "BIN"), 0);
    EXPECT_EQ(qlinkWaitTillComplete(h, nullptr), 0);
    QLINK_MEAS_RECORD r{};
    EXPECT_EQ(qlinkGetData(h, &r, sizeof r), QLINK_RECORD_SIZE);
    EXPECT_EQ(r.kind, QLINK_OBS_CORRECTED);
    EXPECT_EQ(r.status, 0);
    // A spherical point holds distance, azimuth, elevation in x, y, z; the conversion then works
    // in place.
    point p{r.distance, r.azimuth, r.elevation};
    pointSphereToCart(&p);
    return p;
  }
  // Largest front-to-back distance over a few targets.
  static double twoFaceError(int h) {
    const double targets[][3] = {{0.3, 1.2, 3.0}, {2.0, 1.6, 5.0}, {-1.5, 1.9, 2.5}};  // az, zenith, distance
    double worst = 0;
    for (const auto& t : targets) {
      EXPECT_EQ(qlinkMoveTo(h, t[0], t[1], t[2], 1, QLINK_OBS_CORRECTED), 0);
      EXPECT_EQ(qlinkWaitTillComplete(h, nullptr), 0);
      const point front = measurePoint(h);
      // The backsight brings the head to the same target in the other face, so any distance
      // between the two points comes from model errors.
      EXPECT_EQ(qlinkBacksight(h), 0);
      EXPECT_EQ(qlinkWaitTillComplete(h, nullptr), 0);
      const point back = measurePoint(h);
      const double d = std::sqrt((front.x - back.x) * (front.x - back.x) + (front.y - back.y) * (front.y - back.y) +
                                 (front.z - back.z) * (front.z - back.z));
      worst = std::max(worst, d);
    }
    return worst;
  }
};

TEST_F(InstrumentTest, TwoFacesAgreeWhenTheModelMatchesTheHead) {
  attach(matching());
  const int h = loggedIn();
  // Makes sure the session corrects with the file's model; otherwise the test would say nothing
  // about it.
  ASSERT_EQ(qlinkAreUsingTCUModel(h), 0);
  EXPECT_LT(twoFaceError(h), 1e-9);
}

TEST_F(InstrumentTest, TwoFacesDisagreeWhenTheHeadDiffersFromTheFile) {
  InstrumentOptions o = matching();
  // Changed in the head alone; the configuration file keeps the old values, so the correction no
  // longer fits.
  o.truePrm[18] += 5e-5;  // axis offset
  o.truePrm[19] += 4e-5;  // axis non-squareness
  attach(o);
  const int h = loggedIn();
  EXPECT_GT(twoFaceError(h), 2e-5);
}

TEST_F(InstrumentTest, LevelCalibrationRecoversTheTilt) {
  InstrumentOptions o = matching();
  o.tiltX = 2.0e-4;
  o.tiltY = -1.2e-4;
  attach(o);
  const int h = loggedIn();
  double L[10] = {};
  ASSERT_EQ(qlinkMeasureLevel(h, L), 0);
  EXPECT_NEAR(L[4], 20.0, 1e-6);
  // The tilts are in radians on both sides, so they compare directly.
  EXPECT_NEAR(L[5], o.tiltX, 1e-9);
  EXPECT_NEAR(L[6], o.tiltY, 1e-9);
}

TEST_F(InstrumentTest, NewParametersReachTheControllerAndTheFileWithItsBackup) {
  auto in = attach(matching());
  const int h = loggedIn();
  // Kept as text, to be compared with the backup at the end.
  const std::string before = vorn::testing::TempDir::read(configPath);
  // New axis offset and non-squareness: to the controller, saved there, and into the file.
  std::vector<PARM_VALUE> list;
  const double offset = 7.5e-5, square = -3.25e-5;
  for (const auto& k : vorn::simtcu::kKinematicIds) {
    // The table links controller ids to model indices; picking by index avoids writing the ids out
    // here.
    if (k.aim != 18 && k.aim != 19) continue;
    PARM_VALUE v{k.id, 2, {}};
    const double value = k.aim == 18 ? offset : square;
    std::memcpy(v.value, &value, sizeof value);
    list.push_back(v);
  }
  // An entry with id 0 ends the list.
  list.push_back(PARM_VALUE{});
  ASSERT_EQ(qlinkWriteParmsData(h, list.data()), 0);
  ASSERT_EQ(qlinkWaitTillComplete(h, nullptr), 0);
  // Writing changes the controller's parameters; saving them there is a separate command, counted
  // by saves().
  ASSERT_EQ(qlinkSaveCFG(h), 0);
  ASSERT_EQ(qlinkWaitTillComplete(h, nullptr), 0);
  EXPECT_EQ(in->saves(), 1);
  const auto stored = Instrument::storedModel(tcu);
  EXPECT_DOUBLE_EQ(stored[18], offset);
  EXPECT_DOUBLE_EQ(stored[19], square);

  const char* names[] = {"axis_offset", "axis_nonsquareness"};
  const double values[] = {offset, square};
  ASSERT_EQ(tkr_modify_config_file(0, 2, names, values), 0);
  // The file is read again so that the reference values below come from the disk and not from what
  // was just passed in.
  ASSERT_EQ(tkr_read_config_file(0, configPath.c_str()), 0);
  double aim[67];
  std::memcpy(aim, aimPrmReference[0], sizeof aim);
  EXPECT_DOUBLE_EQ(aim[18], offset);
  EXPECT_DOUBLE_EQ(aim[19], square);
  std::string backup = configPath;
  // The backup's name differs in its last character: a path ending in .cfg becomes .cf0.
  backup.back() = '0';
  EXPECT_EQ(vorn::testing::TempDir::read(backup), before);
}

}  // namespace
}  // namespace sessiontest
