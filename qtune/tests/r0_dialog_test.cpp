// The R0 and axis-offset procedure's pieces: the version rule, the outside limit, "R0Raw.dat",
// the alignment display's bars, the R0 fit of the result dialog against readings made with the
// aim model's forward solution from a known axis offset and R0, and the result dialog under the
// headless driver against the simulated controller.
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Qaim32.h"
#include "Qconf32.h"
#include "qaim/targets.h"
#include "vorn/qtune/program.h"
#include "vorn/qtune/r0_dialog.h"
#include "vorn/qtune/r0_result.h"
#include "vorn/qtune/tac_compute.h"
#include "support/slot0.h"
#include "support/report_db_oracle.h"
#include "support/sim_rig.h"
#include "vorn/qtune/tracker_link.h"
#include "vorn_testing/temp_dir.h"
#include "win/quit.h"

namespace {

using namespace vorn::qtune;
using Aim = std::array<double, kAimCount>;
using vorn::testing::TempDir;

// The parts are compared as numbers: 2.10.0 passes because 10 is above 5, where a text comparison
// would put it below 2.5. A missing minor part does not matter when the major decides, as in "10",
// and text without a number counts as too old.
TEST(R0Rules, VersionIsComparedByMajorAndMinorAsNumbers) {
  struct Case {
    const char* text;
    bool atLeast25;
  };
  const Case cases[] = {{"2.4.9", false}, {"2.5", true},  {"2.5.0", true}, {"2.10.0", true},
                        {"3.0", true},    {"1.99", false}, {"10", true},   {"", false},
                        {"abc", false}};
  for (const Case& c : cases) EXPECT_EQ(TcuVersionAtLeast(c.text, 2, 5), c.atLeast25) << c.text;
}

TEST(R0Rules, OutsideLimitByDistanceAlongTheLine) {
  const std::pair<double, double> cases[] = {{0.5, 0.05}, {1.5, 0.05},  {-1.5, 0.05}, {1.6, 0.8},
                                             {2.5, 0.8},  {2.51, 0.12}, {-4.0, 0.12}};
  for (auto [x, limit] : cases) EXPECT_DOUBLE_EQ(OutsideLimit(x), limit) << x;
}

TEST(R0Rules, AlignmentBarShiftFollowsTheThreeRanges) {
  const int w = 300;
  EXPECT_EQ(AlignmentBarShift(5, w), 50);     // (w/3) x 5/10
  EXPECT_EQ(AlignmentBarShift(-5, w), -50);
  EXPECT_EQ(AlignmentBarShift(10, w), 100);
  // Worked through, 187 x 50 / 180 is 51.9, so the shift is 151.9 and the cast gives 151. The cast
  // cuts toward zero, which makes the negative case the exact mirror, -151.
  EXPECT_EQ(AlignmentBarShift(50, w), static_cast<int>(100 + (200.0 - 13) * 50 / 180));
  EXPECT_EQ(AlignmentBarShift(-50, w), static_cast<int>(-100 + (200.0 - 13) * -50 / 180));
  EXPECT_EQ(AlignmentBarShift(300, w), 145);  // w/2 - 5
  EXPECT_EQ(AlignmentBarShift(-300, w), -145);
}

TEST(R0Raw, WritesTheLayoutAndParsesBack) {
  vorn::testing::TempDir dir;
  double table[3][5][3] = {};
  // The cells all differ, so a swapped index shows. The 1e-7 term puts a digit in the seventh
  // decimal, so a format with fewer decimals would show as well.
  for (int t = 0; t < 3; ++t)
    for (int s = 0; s < 5; ++s)
      for (int k = 0; k < 3; ++k) table[t][s][k] = 1.0 + t + 0.1 * s + 0.0012345 * k + 1e-7 * (t + s);
  const std::string path = dir.file("R0Raw.dat");
  ASSERT_TRUE(WriteR0Raw(path.c_str(), table));
  std::ifstream in(path);
  std::string l;
  std::vector<std::string> lines;
  while (std::getline(in, l)) lines.push_back(l);
  // Two heading lines, then three sections of a title and two points each: 2 + 3 x 3 = 11.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "R0 Test:");
  EXPECT_EQ(lines[1], "point_num    dist\t\taz\t\tel");
  EXPECT_EQ(lines[2], "Inside Frontsight:");
  EXPECT_EQ(lines[5], "Inside Backsight:");
  EXPECT_EQ(lines[8], "Outside:");
  char expect[200];
  // Index 7 is the second point of the second section, so target 1 in slot 1: 2.1000002, 2.1012347
  // and 2.1024692.
  std::snprintf(expect, sizeof expect, "Point1:\t%.7f\t%.7f\t%.7f\t", table[1][1][0], table[1][1][1], table[1][1][2]);
  EXPECT_EQ(lines[7], expect);
  double back[3][5][3] = {};
  ASSERT_TRUE(ReadR0Raw(path.c_str(), back));
  // Targets 0 and 1 in slots 0 to 2 are what the file holds, so the rest of the table is not
  // compared. The tolerance is half of the seventh decimal, the most that rounding can take.
  for (int t = 0; t < 2; ++t)
    for (int s = 0; s < 3; ++s)
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(back[t][s][k], table[t][s][k], 5e-8);
  EXPECT_FALSE(WriteR0Raw(dir.file("no/such/folder/R0Raw.dat").c_str(), table));
  std::ofstream(dir.file("bad.dat")) << "R0 Test:\nx\nInside Frontsight:\nPoint0:\t1\t2\n";
  EXPECT_FALSE(ReadR0Raw(dir.file("bad.dat").c_str(), back));
}

using qtunetest::Slot0;

// The reading table of an R0 run: Point1 and Point2 on a line with the station between them
// (front sight, slot 0; back sight, slot 1) and a station on the line beyond Point1 (slot 2).
// The readings carry the residual axis offset `axof` and a distance zero short by `r0`.
void makeTable(double axof, double r0, double angle, double table[3][5][3]) {
  setModelGlobals(7300, nullptr);
  Aim truth{};
  // Just the axis offset is set, so the readings carry nothing of the reference model. The tests
  // expect the fit to add this value to the reference's own offset.
  truth[18] = axof;
  const double p1[3] = {2.5, 0.01, 0.0}, p2[3] = {-3.0, 0.0, 0.02};
  // From inside, the two distances add up to about 2.5 + 3.0 = 5.5 m and both are short by r0, so
  // the sum is short by 2 x r0. From outside, 8.5 - 3.0 gives the same length and r0 cancels in
  // the difference. That contrast is what makes r0 visible in the table.
  const double inside[3] = {0, 0, 0}, outside[3] = {5.5, 0.03, 0.05};
  auto put = [&](int t, int slot, const double target[3], const double station[3], bool back) {
    point rel{target[0] - station[0], target[1] - station[1], target[2] - station[2]};
    const double c[3] = {rel.x, rel.y, rel.z};
    pointCartToSphere(&rel);
    double obs[3] = {rel.x, rel.y, rel.z};
    if (back) {
      const double in[2] = {rel.y, rel.z};
      double out[2];
      sightFrontToBack(in, out);
      obs[1] = out[0], obs[2] = out[1];
    }
    qamTargetStru tg = vorn::qaim_targets::makeTarget(0, 0, 0, c);
    // The model is passed by a writable pointer, so each reading starts from a fresh copy. obs
    // goes in holding the plain geometric reading and holds the model's reading afterwards.
    Aim work = truth;
    qamMachFromTarget(&tg, work.data(), obs);
    // The back sight also loses 2 x sin(angle) x axof. With axof 2e-5, r0 -3.5e-5 and angle 0.4
    // that is 1.56e-5 - 3.5e-5, so the back distance comes out 19.4 µm too long and the front one
    // 35 µm.
    obs[0] -= back ? std::sin(angle) * 2.0 * axof + r0 : r0;
    for (int k = 0; k < 3; ++k) table[t][slot][k] = obs[k];
  };
  put(0, kSlotInsideFront, p1, inside, false);
  put(1, kSlotInsideFront, p2, inside, false);
  put(0, kSlotInsideBack, p1, inside, true);
  put(1, kSlotInsideBack, p2, inside, true);
  put(0, kSlotOutside, p1, outside, false);
  put(1, kSlotOutside, p2, outside, false);
}

Aim referenceModel() {
  Aim p{};
  p[0] = 2.0e-5, p[4] = -1.5e-5, p[6] = 5.0e-6, p[18] = 3.0e-5, p[19] = 4.0e-5;
  return p;
}

TEST(R0Compute, KindZeroRecoversAxisOffsetAndThePair) {
  // ComputeR0Result is handed no model, so the reference has to be in place before the call; the
  // old axis offset it returns is the one set here.
  Slot0 slot(referenceModel());
  const double axof = 2.0e-5, r0 = -3.5e-5, angle = 0.4;
  double table[3][5][3] = {};
  makeTable(axof, r0, angle, table);
  const double pair[2] = {0.1525, 0.1526};
  const R0Computed r = ComputeR0Result(0, pair, angle, table);
  const Aim ref = referenceModel();
  EXPECT_NEAR(r.newAxof - ref[18], axof, 1e-6);
  EXPECT_NEAR(r.newAxof - ref[18], axof, 1e-8);
  EXPECT_DOUBLE_EQ(r.oldAxof, ref[18]);
  EXPECT_NEAR(r.newR0 - pair[0], r0, 1e-8);
  EXPECT_DOUBLE_EQ(r.oldR0, pair[0]);
  // The back value is rebuilt from the new front value, not from pair[1]. Here the new offset is
  // 3e-5 + 2e-5 = 5e-5 and the new R0 is 0.152465, which gives about 0.152504.
  EXPECT_DOUBLE_EQ(r.newPair[1], r.newR0 + 2 * std::sin(angle) * r.newAxof);
  EXPECT_DOUBLE_EQ(r.aim[18], r.newAxof);
  EXPECT_NEAR(r.aim[4], ref[4] - axof, 1e-8);  // ELTX takes the axis offset change back
  EXPECT_DOUBLE_EQ(r.aim[6], ref[6]);
  EXPECT_DOUBLE_EQ(r.aim[19], ref[19]);
  for (double d : r.devAfter) EXPECT_LT(std::fabs(d), 1e-7);
  EXPECT_GT(std::fabs(r.devBefore[1]), 1e-5);  // the front pair showed the R0 error
}

// With kind 1 the R0 alone is fitted: 0.149 + 4e-5 = 0.14904. The table is made without an axis
// offset error, and the model's offset and ELTX must come back exactly as they were.
TEST(R0Compute, KindOneKeepsAxisOffsetAndReferenceEltx) {
  Slot0 slot(referenceModel());
  const double angle = 0.4;
  double table[3][5][3] = {};
  makeTable(0.0, 4.0e-5, angle, table);
  const double pair[2] = {0.149, 0.150};
  const R0Computed r = ComputeR0Result(1, pair, angle, table);
  const Aim ref = referenceModel();
  EXPECT_DOUBLE_EQ(r.newAxof, ref[18]);
  EXPECT_DOUBLE_EQ(r.aim[4], ref[4]);
  EXPECT_NEAR(r.newR0 - pair[0], 4.0e-5, 1e-8);
}

// ---------------------------------------------------------------------------------------------
// The result dialog against the simulated controller.

using qtunetest::SimRig;
using vorn::ui::DialogView;

// Returns the code of a pending quit and clears it, or -1 if there is none. A quit left pending
// would reach the message loop of the next dialog, in this test or a later one.
int takeQuitCode() {
  int code = -1;
  if (!vorn::quitPending(&code)) return -1;
  vorn::quitClear();
  return code;
}

// Each test starts logged in, with a report database and grid colours on, and with the home angle,
// the distance pair and the reference model read into members for comparison. The constructor uses
// EXPECT because the ASSERT macros cannot be used in one.
class R0ResultTest : public ::testing::Test {
 protected:
  R0ResultTest() {
    dbPath = rig.dir.file("Qtune.mdb");
    EXPECT_TRUE(qtunetest::makeReportDb(dbPath));
    rig.dir.write("cal.ini", "[Pointing]\nColorGrid=1\n");
    EXPECT_EQ(gTrackerLink.Login("127.0.0.1"), 0);
    // A home nest below the horizon: the angle of the backsight offset away from pi/2.
    rig.tcu.setParam(89, qtunetest::Param::ofDouble((M_PI - 0.4) / kArcSecond));
    double home[2][3] = {};
    EXPECT_EQ(gTrackerLink.ReadHomePositions(home), 0);
    // The model correction shifts the elevation slightly, so the angle is taken from the corrected
    // reading and not assumed to be 0.4. The tables must be made with the same angle the fit uses.
    angle = M_PI - home[0][2];
    EXPECT_NEAR(angle, 0.4, 1e-4);
    EXPECT_EQ(gTrackerLink.ReadHomeDistances(0, pairUm), 0);
    GetReferenceAimPrms(ref.data());
  }
  ~R0ResultTest() override {
    gTrackerLink.Logout();
    gTrackerLink.CloseSession();
    takeQuitCode();
  }
  SimRig rig;
  std::string dbPath;
  double angle = 0, pairUm[2] = {};
  Aim ref{};
};

// An axis offset 12 um off: fail colour, 61293, focus on save; save writes the pair and the
// model, the report button writes [R0_Comp] and "R0_Comp.dat" with the same values.
TEST_F(R0ResultTest, AxisOffsetOutsideToleranceIsSavedAndReported) {
  // The dialog takes just a kind, so the readings reach it through the global gR0Readings, which
  // must be filled before it opens.
  makeTable(12e-6, 5e-6, angle, gR0Readings);
  bool seen = false;
  rig.drv.on(175, [&](DialogView& d) {
    seen = true;
    win::CAxGrid g = d.grid(r0resid::kGrid);
    EXPECT_EQ(g.GetTextMatrix(0, 3), "  Difference (um)");
    EXPECT_EQ(g.GetTextMatrix(1, 0), "       AXOF");
    char want[64];
    std::snprintf(want, sizeof want, "%-10.1f    ", 12.0);
    EXPECT_EQ(g.GetTextMatrix(1, 3), want);
    std::snprintf(want, sizeof want, "%-10.1f    ", 5.0);
    EXPECT_EQ(g.GetTextMatrix(2, 3), want);
    // Colours hold blue, green and red from the high byte down, so this is red for the 12 µm row
    // and the next one green for the 5 µm row. One failed row is enough for the failure message.
    EXPECT_EQ(g.GetCellForeColor(1, 3), 0x0000C2u);
    EXPECT_EQ(g.GetCellForeColor(2, 3), 0x008000u);
    EXPECT_EQ(d.stringId(r0resid::kMessage), 61293u);
    EXPECT_EQ(d.focusId(), r0resid::kSave);
    d.click(r0resid::kSave);
  });
  // Waiting for the caption as well as the enabled state holds this step back until the save has
  // changed the button. The ColorGrid test below clicks the same button without saving.
  rig.drv.onWhen(
      175, [](DialogView& d) { return d.enabled(r0resid::kReport) && d.stringId(r0resid::kReport) == 61284u; },
      [](DialogView& d) {
        EXPECT_EQ(d.stringId(r0resid::kMessage), 61296u);
        EXPECT_FALSE(d.visible(r0resid::kSave));
        d.click(r0resid::kReport);
      });
  CR0ResultDlg dlg(0);
  EXPECT_EQ(dlg.DoModal(), win::IDOK);
  EXPECT_TRUE(seen);
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  const R0Computed& r = dlg.result();
  EXPECT_FALSE(dlg.passed());
  EXPECT_NEAR(r.newAxof - ref[18], 12e-6, 1e-8);
  // The pair is read in µm and the result is in metres, hence the division here and the factor 1e6
  // for the two stored parameters below: 90 is the front value and 124 the back one.
  EXPECT_NEAR(r.newR0 - pairUm[0] / 1e6, 5e-6, 1e-8);
  EXPECT_NEAR(rig.param(90), r.newPair[0] * 1e6, 1e-3);
  EXPECT_NEAR(rig.param(124), r.newPair[1] * 1e6, 1e-3);
  const std::string cfg = TempDir::read(rig.dir.file("S10234.cfg"));
  char axof[64];
  std::snprintf(axof, sizeof axof, "%.6f", r.newAxof);
  EXPECT_NE(cfg.find(axof), std::string::npos) << cfg;
  // The report: the record's 24 values are the result line's.
  qtunetest::DbReader db(dbPath);
  // The columns are named in the order of the text line: nine readings per point, then three
  // deviations before and three after, 24 in all. The loop below pairs them by position, so the
  // order must not change.
  const auto row = db.rows(
      "SELECT Pt1InsideFsD, Pt1InsideFsA, Pt1InsideFsE, Pt1InsideBsD, Pt1InsideBsA, Pt1InsideBsE, Pt1OutsideD, "
      "Pt1OutsideA, Pt1OutsideE, Pt2InsideFsD, Pt2InsideFsA, Pt2InsideFsE, Pt2InsideBsD, Pt2InsideBsA, "
      "Pt2InsideBsE, Pt2OutsideD, Pt2OutsideA, Pt2OutsideE, DevInsideFsBefore, DevInsideBsBefore, "
      "DevOutsideBefore, DevInsideFsAfter, DevInsideBsAfter, DevOutsideAfter FROM R0_Comp");
  ASSERT_EQ(row.size(), 1u);
  std::istringstream line(TempDir::read(rig.dir.file("R0_Comp.dat")));
  int number = 0;
  line >> number;
  for (size_t i = 0; i < 24; ++i) {
    double v = 0;
    ASSERT_TRUE(line >> v) << i;
    EXPECT_NEAR(v, std::stod(row[0][i]), std::fabs(v) * 1e-6 + 1e-12) << i;
  }
  // The loop compares the record just with the text file. This ties one value to the readings
  // themselves; Pt1 in the record is target 0 in the table.
  EXPECT_NEAR(std::stod(row[0][6]), gR0Readings[0][kSlotOutside][0], 1e-9);
}

// ColorGrid 0: no colours, but the pass flag still clears.
TEST_F(R0ResultTest, ColorGridOffSetsNoColoursButStillFails) {
  rig.dir.write("cal.ini", "[Pointing]\nColorGrid=0\n");
  makeTable(0, 40e-6, angle, gR0Readings);
  rig.drv.on(175, [&](DialogView& d) {
    win::CAxGrid g = d.grid(r0resid::kGrid);
    // The difference cell is compared with column 1 of its own row, so the check holds whatever
    // the grid's default colour is.
    EXPECT_EQ(g.GetCellForeColor(2, 3), g.GetCellForeColor(2, 1));
    EXPECT_EQ(g.GetCellForeColor(1, 3), g.GetCellForeColor(1, 1));
    EXPECT_EQ(d.stringId(r0resid::kMessage), 61293u);
    d.click(r0resid::kReport);
  });
  CR0ResultDlg dlg(0);
  EXPECT_EQ(dlg.DoModal(), win::IDOK);
  EXPECT_TRUE(dlg.computed());
  EXPECT_FALSE(dlg.passed());
}

// Values that cannot be read: the box, the program asked to end with 1, nothing computed or saved.
TEST_F(R0ResultTest, UnreadValuesEndTheProgramWithoutComputing) {
  makeTable(0, 0, angle, gR0Readings);
  {
    SCOPED_TRACE("R0 below 0.0001");
    rig.tcu.setParam(90, qtunetest::Param::ofDouble(0.00005));
    CR0ResultDlg dlg(0);
    dlg.DoModal();
    EXPECT_EQ(rig.drv.boxTextIds().back(), 61297u);
    EXPECT_EQ(takeQuitCode(), 1);
    EXPECT_FALSE(dlg.computed());
  }
  {
    SCOPED_TRACE("pair not readable");
    // The count is taken before the dialog runs, to show that nothing was stored. Param 90 still
    // holds the low value from the block above, but with RETR refused the run stops at the
    // reading, which the different box shows.
    const size_t writes = rig.inst->parameterWrites().size();
    rig.tcu.setReply("RETR", vorn::simtcu::Reply{vorn::simtcu::ReplyKind::Refuse, 550, 0, 0, {}, "", -1});
    CR0ResultDlg dlg(0);
    dlg.DoModal();
    const auto ids = rig.drv.boxTextIds();
    EXPECT_NE(std::find(ids.begin(), ids.end(), 61337u), ids.end());
    EXPECT_EQ(takeQuitCode(), 1);
    EXPECT_FALSE(dlg.computed());
    EXPECT_EQ(rig.inst->parameterWrites().size(), writes);
    rig.tcu.clearReplies();
  }
}

// Writing the pair fails: 61338 and the program ends with 1.
TEST_F(R0ResultTest, FailedWriteOfThePairEndsTheProgram) {
  makeTable(0, 5e-6, angle, gR0Readings);
  rig.drv.on(175, [&](DialogView& d) {
    // Refusing STOR only from here on lets the dialog open and compute normally first.
    rig.tcu.setReply("STOR", vorn::simtcu::Reply{vorn::simtcu::ReplyKind::Refuse, 550, 0, 0, {}, "", -1});
    d.click(r0resid::kSave);
  });
  CR0ResultDlg dlg(0);
  dlg.DoModal();
  rig.tcu.clearReplies();
  const auto ids = rig.drv.boxTextIds();
  EXPECT_NE(std::find(ids.begin(), ids.end(), 61338u), ids.end());
  EXPECT_EQ(takeQuitCode(), 1);
}

// ---------------------------------------------------------------------------------------------
// The procedure's start: version, parameter 404 and the target choice.

class R0DlgTest : public ::testing::Test {
 protected:
  ~R0DlgTest() override {
    gTrackerLink.Logout();
    gTrackerLink.CloseSession();
    takeQuitCode();
  }
  // The log is scanned to its end and the last match wins, so an earlier target command in the
  // same run does not count.
  std::string lastTarget() const {
    std::string t;
    for (const std::string& l : rig.tcu.log())
      if (l.rfind("target", 0) == 0 || l.rfind("TARGET", 0) == 0) t = l;
    return t;
  }
  SimRig rig;
};

TEST_F(R0DlgTest, VersionAndParameter404ChooseTheTarget) {
  struct Case {
    int major, minor, p404, choice;  // choice: 0 no dialog expected, 10 or 20 pressed, -1 Cancel
    const char* target;               // the command sent ("" when the run ends before a choice)
    int kind;
  };
  const Case cases[] = {{2, 4, 1, 0, "SMR", 0},      {2, 10, 0, 0, "SMR", 0},  {2, 10, 1, 10, "SMR", 0},
                        {2, 10, 1, 20, "SMR_1_2", 1}, {2, 5, 1, -1, "", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + " 404=" + std::to_string(c.p404) +
                 " choice " + std::to_string(c.choice));
    // Major sits in the lowest byte, minor in the next and a letter in the highest: version 2.10
    // becomes 0x41000A02.
    rig.tcu.setParam(219, qtunetest::Param::ofInt(c.major | (c.minor << 8) | ('A' << 24)));
    rig.tcu.setParam(404, qtunetest::Param::ofInt(c.p404));
    bool chooser = false;
    // The chooser is expected for version 2.5 or later with a nonzero parameter 404. The step is
    // registered only then, because one that is not met would stay pending and fail the check at
    // the end of the pass.
    if (c.p404 != 0 && (c.major > 2 || c.minor >= 5)) {
      rig.drv.on(CTargetChoiceDlg::IDD, [&](DialogView& d) {
        chooser = true;
        d.click(c.choice == 10 ? 1091 : c.choice == 20 ? 1031 : 1044);
      });
    }
    rig.drv.answerBox(61350, win::IDOK, 1);
    bool aligned = false;
    if (c.target[0]) {
      rig.drv.onWhen(
          CR0Dlg::IDD,
          [](DialogView& d) { return d.enabled(r0id::kContinue) && d.stringId(r0id::kContinue) == 61285u; },
          [&](DialogView& d) {
            aligned = true;
            EXPECT_EQ(d.stringId(r0id::kInstruction), 61346u);
            d.key(win::VK_ESCAPE);
          });
    }
    CR0Dlg dlg;
    EXPECT_EQ(dlg.DoModal(), win::IDCANCEL);
    EXPECT_EQ(chooser, c.choice != 0);
    EXPECT_EQ(aligned, c.target[0] != 0);
    EXPECT_EQ(dlg.kind(), c.kind);
    if (c.target[0]) {
      EXPECT_EQ(lastTarget(), std::string("target ") + c.target);
    }
    EXPECT_EQ(rig.drv.pendingSteps(), 0u);
    gTrackerLink.Logout();
    // The log must be empty for the next case, or lastTarget could return this case's command.
    rig.tcu.clearLog();
  }
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
}

// ---------------------------------------------------------------------------------------------
// The alignment display on the home nest's stream (distance 0.2 m, level): the horizontal offset
// is (Q.y - 0.2) and the vertical one Q.z, in millimetres.

TEST_F(R0DlgTest, AlignmentDisplayMovesAndColoursTheBars) {
  ASSERT_EQ(gTrackerLink.Login("127.0.0.1"), 0);
  gTrackerLink.SetTarget("SMR");
  gTrackerLink.WaitComplete();
  ASSERT_EQ(gTrackerLink.HomeFront(), 0);
  struct Case {
    double h, v;  // mm
    const char* hText;
    const char* vText;
  };
  const Case cases[] = {{5, -5, "5.0", "-5.0"}, {50, 5, "50.0", "5.0"}, {300, -300, "300", "-300"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hText);
    gR0Reference[0] = 0;
    gR0Reference[1] = 0.2 + c.h / 1000;
    gR0Reference[2] = c.v / 1000;
    // Set again for each case, because the Done button leaves the phase at kPhaseMeasure.
    gR0Phase = kPhaseDisplay;
    bool seen = false;
    // The step is registered before the dialog exists, so it reaches the dialog through this
    // pointer, set just before DoModal.
    CAlignmentDisplayDlg* shown = nullptr;
    rig.drv.onWhen(
        CAlignmentDisplayDlg::IDD, [](DialogView& d) { return !d.text(alignid::kValueH).empty() && d.text(alignid::kValueH) != " "; },
        [&](DialogView& d) {
          seen = true;
          EXPECT_EQ(d.text(alignid::kValueH), c.hText);
          EXPECT_EQ(d.text(alignid::kValueV), c.vText);
          const win::RECT sh = d.rect(alignid::kScaleH), sv = d.rect(alignid::kScaleV);
          const win::RECT bh = d.rect(alignid::kBarH), bv = d.rect(alignid::kBarV);
          // The bars' start: centred on their scales in the template.
          const int w = sh.right - sh.left, wv = sv.right - sv.left;
          ASSERT_NE(shown, nullptr);
          EXPECT_NEAR(shown->h(), c.h, 0.05);
          EXPECT_NEAR(shown->v(), c.v, 0.05);
          // The shift is cut to a whole number, so the measured offset is used and not the nominal
          // one; a small measuring difference could otherwise move the expected position by one.
          EXPECT_EQ(bh.left, 245 + AlignmentBarShift(shown->h(), w));
          EXPECT_EQ(bv.left, 245 + AlignmentBarShift(shown->v(), wv));
          EXPECT_EQ(bv.top, 80);
          EXPECT_EQ(d.back(alignid::kBarH), std::fabs(c.h) <= 10 ? 0x80FF80u : 0xFFFFu);
          EXPECT_EQ(d.back(alignid::kBarV), std::fabs(c.v) <= 10 ? 0x80FF80u : 0xFFFFu);
          EXPECT_TRUE(d.savePng(rig.dir.file("align.png")));
          EXPECT_GT(std::filesystem::file_size(rig.dir.file("align.png")), 100u);
          d.click(alignid::kDone);
        });
    CAlignmentDisplayDlg dlg(gTrackerLink);
    shown = &dlg;
    EXPECT_EQ(dlg.DoModal(), win::IDOK);
    EXPECT_TRUE(seen);
    EXPECT_EQ(gR0Phase, kPhaseMeasure);  // the button ends it as an aligned display
  }
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
}

// A target 1 m out on the home beam, 2 mm and 3 mm off the line: 50 still distances end the
// display by themselves with the run measuring next.
TEST_F(R0DlgTest, AlignmentDisplayEndsAfterFiftyStillDistances) {
  const double far[3] = {1.0, 0.0, 0.0};
  rig.inst->addNest(far, 0);
  ASSERT_EQ(gTrackerLink.Login("127.0.0.1"), 0);
  ASSERT_EQ(gTrackerLink.HomeFront(), 0);
  gTrackerLink.MoveTo(1.0, 0.0, M_PI / 2);
  gTrackerLink.WaitComplete();
  gTrackerLink.FindRetro();
  gTrackerLink.WaitComplete();
  // The tracker must hold the far target before the display opens, since the offsets and the still
  // distances come from it.
  ASSERT_NE(gTrackerLink.GetStatusBit(kStatusOnTarget), 0u);
  gR0Reference[0] = 0;
  gR0Reference[1] = 1.002;
  gR0Reference[2] = 0.003;
  gR0Phase = kPhaseDisplay;
  std::string h, message;
  rig.drv.onWhen(
      CAlignmentDisplayDlg::IDD, [](DialogView& d) { return d.stringId(alignid::kMessage) == 61313u; },
      [&](DialogView& d) { h = d.text(alignid::kValueH); });
  CAlignmentDisplayDlg dlg(gTrackerLink);
  const uint64_t t0 = vorn::clock::nowMs();
  EXPECT_EQ(dlg.DoModal(), win::IDOK);
  // Fifty records have 49 gaps between them, so at least 49 x 300 = 14700 ms must pass.
  EXPECT_GE(vorn::clock::nowMs() - t0, 49u * 300u);  // 50 records of the 0.3 s stream
  EXPECT_EQ(h, "2.0");
  EXPECT_EQ(gR0Phase, kPhaseMeasure);
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
}

}  // namespace
