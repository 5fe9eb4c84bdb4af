// The dialogs around the squareness procedure under the headless driver: the menu with a
// cancelled height picture, the nest set-up's band rules and the station alignment's count
// against the simulated squareness room, the result dialog's verdicts, and the pictures checked
// by their pixels.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/squareness_rig.h"
#include "vorn/qtune/later_dialogs.h"
#include "vorn_testing/temp_dir.h"

namespace {

using namespace vorn::qtune;
using qtunetest::Pixels;
using qtunetest::SimRig;
using vorn::simtcu::SquarenessScene;
using vorn::ui::DialogView;

// The scene answers for the controller as if the nests stood in the room `height` metres below the
// tracker. Height is a constructor argument because the layout is fixed when the scene is
// attached, so a derived fixture must choose it beforehand.
class SquarenessDialogs : public ::testing::Test {
 protected:
  explicit SquarenessDialogs(double height = 1.5) {
    rig.dir.write("cal.ini", "[Gen]\nMetricUnit=1\n[SQ]\nLegLength=6.0\n");
    gQtuneSettings.metricUnit = 1;
    vorn::clock::setGraceMs(5);
    vorn::simtcu::SquarenessLayout layout;
    layout.carrySeconds = 1.0;
    layout.height = height;
    scene = vorn::simtcu::attachSquarenessScene(rig.tcu, rig.inst->options(), layout);
  }
  ~SquarenessDialogs() override {
    gTrackerLink.Logout();
    gTrackerLink.CloseSession();
  }
  SimRig rig;
  std::shared_ptr<SquarenessScene> scene;
};

// The handlers for the later dialogs only set a flag and close, so that a dialog opened by mistake
// ends at once and fails the test instead of waiting for input. The controller must not have been
// sent home either.
TEST_F(SquarenessDialogs, CancelledHeightPictureRunsNoProcedure) {
  bool procedure = false, setUp = false;
  rig.drv.on(CSquarenessMenuDlg::IDD, [](DialogView& d) { d.click(1029); });
  rig.drv.on(CHeightPictureDlg::IDD, [](DialogView& d) { d.close(); });
  rig.drv.on(CNestSetupDlg::IDD, [&](DialogView& d) {
    setUp = true;
    d.close();
  });
  rig.drv.on(CSquarenessDlg::IDD, [&](DialogView& d) {
    procedure = true;
    d.close();
  });
  RunSquarenessMenuDialog(nullptr);
  EXPECT_FALSE(setUp);
  EXPECT_FALSE(procedure);
  EXPECT_EQ(rig.seen("home"), 0);
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
}

TEST(SquarenessSetUp, BandColours) {
  // A COLORREF holds red in its lowest byte, then green, then blue: 255 is red, 0xFFFF yellow and
  // 0x80FF80 a light green.
  const win::COLORREF in = 0x80FF80, below = 255, above = 0xFFFF;
  struct Case {
    double value, nominal;
    bool heightOnly, isZ;
    win::COLORREF want;
  };
  // All cases use a half band of 0.05 and a maximum height of 1.6. For example, -1.56 against -1.5
  // is off by -0.06 and so below the band, while -1.48 is off by 0.02 and inside it. With only the
  // height counting, -1.59 passes because 1.59 is less than 1.6.
  const Case cases[] = {
      {-1.2, -1.5, true, true, in},      // the first point: only |z| below MaximumHeight
      {-1.59, -1.5, true, true, in},
      {-1.7, -1.5, true, true, above},   // never red while only the height counts
      {-1.2, -1.5, false, true, above},  // the next points: z within the half band
      {-1.48, -1.5, false, true, in},
      {-1.56, -1.5, false, true, below},
      {1.5, 1.5, true, false, in},       // x and y always against the band
      {1.44, 1.5, true, false, below},
      {1.56, 1.5, false, false, above},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CNestSetupDlg::Colour(c.value, c.nominal, 0.05, c.heightOnly, 1.6, c.isZ), c.want)
        << c.value << " " << c.nominal << " " << c.heightOnly;
}

class NestSetUp : public SquarenessDialogs {
 protected:
  NestSetUp() : SquarenessDialogs(1.2) {}  // the nests 1.2 m below the tracker, not 1.5
};

TEST_F(NestSetUp, FirstPointNeedsOnlyTheHeightTheNextTheBand) {
  // The plan counts nests from 0: the target is carried to nest 1, then to nest 2.
  scene->setPlan({0, 1});
  win::COLORREF firstZ = 0, secondZ = 0;
  bool secondDisabled = false;
  rig.drv.on(CHeightPictureDlg::IDD, [](DialogView& d) { d.click(1018); });
  // The step waits until Accept is enabled, so the click cannot come before the target has been
  // judged in place.
  rig.drv.onWhen(
      CNestSetupDlg::IDD, [](DialogView& d) { return d.enabled(setupid::kAccept); },
      [&](DialogView& d) {
        firstZ = d.back(setupid::kZ);
        EXPECT_EQ(d.text(setupid::kZ), "-1200");
        d.click(setupid::kAccept);
      });
  std::string notIn;
  ASSERT_TRUE(vorn::ui::FormatRes(notIn, 61389, "%d", 2));
  rig.drv.onWhen(
      CNestSetupDlg::IDD,
      [&](DialogView& d) { return d.text(setupid::kStatus) == notIn && d.back(setupid::kX) == 0x80FF80u; },
      [&](DialogView& d) {
        secondZ = d.back(setupid::kZ);
        secondDisabled = !d.enabled(setupid::kAccept);
        EXPECT_EQ(d.text(setupid::kInstruction), "Track SMR to desired position");
        // In millimetres: the first nest lies 1.5 m out and the leg of 6.0 m from cal.ini is
        // added, which gives 7.5 m.
        EXPECT_EQ(d.text(setupid::kNomX), "7500");
        d.click(setupid::kFinish);
      });
  // Finishing before all nests are accepted asks for confirmation; with Yes the dialog still ends
  // with OK.
  rig.drv.answerBox(61388, win::IDYES);
  CNestSetupDlg dlg;
  EXPECT_EQ(dlg.DoModal(), win::IDOK);
  EXPECT_EQ(firstZ, 0x80FF80u);
  EXPECT_EQ(secondZ, 0xFFFFu);
  EXPECT_TRUE(secondDisabled);
  // Points count from 0, so 1 is the second point, the one left unaccepted.
  EXPECT_EQ(dlg.point(), 1);
  EXPECT_FALSE(dlg.heightOnly());
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
}

// All five nests at their places: each accepted, then the set-up homes and ends with OK, the
// session still logged in for the procedure that follows.
TEST_F(SquarenessDialogs, NestSetUpAcceptsFiveNestsAndStaysLoggedIn) {
  scene->setPlan({0, 1, 2, 3, 4});
  int accepted = 0;
  rig.drv.on(CHeightPictureDlg::IDD, [](DialogView& d) { d.click(1018); });
  // Queues one step for each nest; a nest that never enabled Accept would leave its step undone
  // and the count below 5.
  for (int p = 0; p < 5; ++p) {
    rig.drv.onWhen(
        CNestSetupDlg::IDD, [](DialogView& d) { return d.enabled(setupid::kAccept); },
        [&accepted](DialogView& d) {
          ++accepted;
          d.click(setupid::kAccept);
        });
  }
  CNestSetupDlg dlg;
  EXPECT_EQ(dlg.DoModal(), win::IDOK);
  EXPECT_EQ(accepted, 5);
  EXPECT_EQ(scene->planStop(), 5);  // each nest was reached before it was accepted
  EXPECT_EQ(dlg.point(), 5);
  EXPECT_TRUE(gTrackerLink.loggedIn());
  EXPECT_FALSE(gTrackerLink.reportErrors());
  // The set-up leaves error reporting switched off. The link is shared by all tests, so it is
  // switched on again here.
  gTrackerLink.setReportErrors(true);
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
}

// The two accepted nests must follow each other without a miss. After nest 1 is accepted and nest
// 4 rejected, the count falls back to 0 but the side stays at 1, so nest 4 is tried again first
// and nest 1 has to be repeated: four stops for two acceptances.
TEST_F(SquarenessDialogs, StationAlignmentRestartsTheCountAfterARejectedNest) {
  // Nest 1 held in place, nest 4 missed by 0.2 m, then nest 4 and nest 1 in place.
  scene->setPlan({0, SquarenessScene::Stop(3, {0.2, 0.0, 0.0}), 3, 0});
  ASSERT_EQ(gTrackerLink.Login("127.0.0.1"), 0);
  CStationAlignDlg dlg(0, gTrackerLink);
  std::vector<std::pair<int, int>> rejected;  // {count, side} when the rejection is shown
  // Only records the state and clicks nothing; the dialog goes on by itself after a rejection.
  rig.drv.onWhen(
      CStationAlignDlg::IDD, [](DialogView& d) { return d.stringId(setupid::kStatus) == 61394u; },
      [&](DialogView&) { rejected.emplace_back(dlg.accepted(), dlg.side()); });
  EXPECT_EQ(dlg.DoModal(), win::IDOK);
  EXPECT_EQ(rejected, (std::vector<std::pair<int, int>>{{0, 1}}));
  EXPECT_EQ(dlg.accepted(), 2);
  EXPECT_EQ(scene->planStop(), 4);
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
}

TEST(SquarenessPictures, LabelTexts) {
  std::string t[4];
  SquarenessLabels(6.0, true, t);
  EXPECT_EQ(t[0], "1.5");
  EXPECT_EQ(t[2], "6.0");
  EXPECT_EQ(t[3], "(meters)");
  // Inches are rounded to whole numbers: 1.5 m is 59.06 and 6.0 m is 236.2, hence "59" and "236".
  // In the height picture 19.0 m is 748.03, hence "748".
  SquarenessLabels(6.0, false, t);
  EXPECT_EQ(t[0], "59");
  EXPECT_EQ(t[2], "236");
  EXPECT_EQ(t[3], "(inches)");
  std::string h[3];
  HeightLabels(6.0, true, h);
  EXPECT_EQ(h[0], "1 m");
  EXPECT_EQ(h[1], "1.5 m");
  EXPECT_EQ(h[2], "19.0 m");
  HeightLabels(6.0, false, h);
  EXPECT_EQ(h[0], "39 in");
  EXPECT_EQ(h[2], "748 in");
}

TEST_F(SquarenessDialogs, HeightAndLayoutPicturesAreDrawnAtTheirRectangles) {
  int heightInk[3] = {};
  rig.drv.on(CHeightPictureDlg::IDD, [&](DialogView& d) {
    Pixels px(d.hwnd());
    // Counts drawn pixels inside each label's rectangle. The test asks only for more than five, so
    // it does not depend on the exact shape of the letters.
    for (int k = 0; k < 3; ++k) heightInk[k] = px.inked(HeightLabelRect(k));
    EXPECT_EQ(px.at(kPictureX, kPictureY + 100), 14608367u);  // the grey frame
    EXPECT_TRUE(d.savePng(rig.dir.file("height.png")));
    d.click(1018);
  });
  CHeightPictureDlg height;
  EXPECT_EQ(height.DoModal(), win::IDOK);
  for (int k = 0; k < 3; ++k) EXPECT_GT(heightInk[k], 5) << k;

  int top[4] = {}, bottomBefore[4] = {}, bottom[4] = {};
  rig.drv.on(CLayoutPictureDlg::IDD, [&](DialogView& d) {
    Pixels px(d.hwnd());
    for (int k = 0; k < 4; ++k) {
      top[k] = px.inked(SquarenessLabelRect(1, k));
      // Variant 1 is shown first. No ink at variant 0's places proves that only the chosen
      // variant's labels are drawn, so the ink found there after the change is new.
      bottomBefore[k] = px.inked(SquarenessLabelRect(0, k));
    }
    EXPECT_FALSE(px.green(SquarenessNestRect(1, 0)));  // no highlight in the layout picture
    EXPECT_TRUE(d.savePng(rig.dir.file("layout1.png")));
    d.change(1024);
  });
  // The second step for the same dialog runs after the first, when the change to variant 0 has
  // been made.
  rig.drv.on(CLayoutPictureDlg::IDD, [&](DialogView& d) {
    Pixels px(d.hwnd());
    for (int k = 0; k < 4; ++k) bottom[k] = px.inked(SquarenessLabelRect(0, k));
    EXPECT_TRUE(d.savePng(rig.dir.file("layout0.png")));
    d.click(1028);
  });
  CLayoutPictureDlg layout;
  EXPECT_EQ(layout.DoModal(), win::IDOK);
  EXPECT_EQ(layout.variant(), 0);
  for (int k = 0; k < 4; ++k) {
    EXPECT_GT(top[k], 5) << k;
    EXPECT_EQ(bottomBefore[k], 0) << k;
    EXPECT_GT(bottom[k], 5) << k;
  }
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
}

// The result dialog's verdicts: improved or not, passed or not, a negative deviation beyond its
// tolerance shown as a failure.
TEST_F(SquarenessDialogs, ResultDialogVerdicts) {
  struct Case {
    double before, after;
    unsigned message;
    int focus;
    bool passed;
  };
  // Improvement compares magnitudes and picks the focus: 150e-6 to -90e-6 is better, so focus goes
  // to 1050, yet it fails because 90e-6 exceeds the tolerance of 88.9e-6. The third case is worse,
  // 1e-6 to 2e-6, but still passes. Each of the four combinations has its own message.
  const Case cases[] = {{50e-6, 1e-6, 61402, 1050, true},
                        {150e-6, -90e-6, 61404, 1050, false},
                        {1e-6, 2e-6, 61403, 1028, true},
                        {-95e-6, -120e-6, 61405, 1028, false}};
  for (const Case& c : cases) {
    SquarenessResults r;
    for (int p = 0; p < 5; ++p) {
      r.zTol[p] = 0.0000889;
      // The deviations lie in blocks of five nests: 0 and 10 hold the before values of the interim
      // test and the compensation, 5 and 15 the after values. Only nest 3 is off, so a single nest
      // must decide the verdict.
      r.dev[p].z = r.dev[10 + p].z = p == 2 ? c.before : 0.0;
      r.dev[5 + p].z = r.dev[15 + p].z = p == 2 ? c.after : 0.0;
    }
    unsigned message = 0;
    int focus = 0;
    win::COLORREF colour = 0;
    std::string verdict;
    rig.drv.on(CSquarenessResultDlg::IDD, [&](DialogView& d) {
      message = d.stringId(1008);
      focus = d.focusId();
      win::CAxGrid g = d.grid(1048);
      colour = g.GetCellForeColor(4, 2);  // interim-test rows 2..6: nest 3 after
      verdict = g.GetTextMatrix(4, 4);
      EXPECT_EQ(g.GetTextMatrix(1, 1), "Interim Test");
      EXPECT_EQ(g.GetTextMatrix(7, 1), "Compensation");
      d.click(1028);
    });
    CSquarenessResultDlg dlg(r);
    // Leaving through button 1028 returns IDCANCEL even when everything passed; the verdict itself
    // is read from allPassed.
    EXPECT_EQ(dlg.DoModal(), win::IDCANCEL);
    EXPECT_EQ(message, c.message) << c.after;
    EXPECT_EQ(focus, c.focus) << c.after;
    EXPECT_EQ(dlg.allPassed(), c.passed);
    EXPECT_EQ(colour, c.passed ? 0x8000u : 194u);
    EXPECT_EQ(verdict, c.passed ? "pass" : "fail");
  }
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
}

}  // namespace
