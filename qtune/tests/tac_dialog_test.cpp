// The TAC procedure end to end: the dialog under the headless driver on the virtual clock, the
// simulated controller with a tracker standing in a room whose true aim parameters carry
// injected errors, and a scripted operator who carries the target to each nominal position the
// dialog shows and presses Continue for the mirror.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "Qaim32.h"
#include "simtcu/room.h"
#include "support/sim_rig.h"
#include "vorn/qtune/program.h"
#include "vorn/qtune/strings.h"
#include "vorn/qtune/tac_compute.h"
#include "vorn/qtune/tac_dialog.h"
#include "vorn/qtune/tracker_link.h"

namespace {

using namespace vorn::qtune;
using namespace vorn::qtune::tacid;
using vorn::simtcu::RoomInstrument;
using vorn::ui::DialogView;
using Aim = std::array<double, 67>;

// Each pair is an index into the 67 aim parameters and the error added there. TacRig adds them to
// the true model only, so the stored model is wrong at exactly these four indexes. Index 4 also
// serves the part 1 test, which expects its error to stay unnoticed.
const std::vector<std::pair<int, double>> kInjected = {{0, 3.0e-5}, {4, -2.0e-5}, {19, 1.5e-5}, {22, 2.5e-5}};

// Builds a complete measuring setup for one test: a temporary working directory, a started
// controller with the simulated room hooked in, configuration files and string resources. A test
// first registers operator steps and box answers on the driver, then constructs the dialog and
// calls DoModal(); the steps act while the dialog runs. Afterwards the test reads results from the
// raw file, the controller log and the recorded boxes.
class TacRig {
 public:
  TacRig() {
    old_ = std::filesystem::current_path();
    // The tests open TacRaw.dat and other result files by relative name, so the temporary
    // directory has to be current before anything is written. Otherwise runs would share files.
    std::filesystem::current_path(dir.path());
    if (qamModel != 7300) setModelGlobals(7300, nullptr);
    vorn::simtcu::InstrumentOptions o;
    o.storedPrm = qtunetest::headModel();
    o.truePrm = qtunetest::headModel();
    // Only the true model receives the errors. Index 4, for example, ends 2.0e-5 below the stored
    // value, and that gap is what a fit has to find.
    for (auto [i, e] : kInjected) o.truePrm[static_cast<size_t>(i)] += e;
    o.modelStored = true;
    // Copied after the errors are added, so tests compare a fit with the disturbed parameters and
    // not with the stored ones.
    truth = o.truePrm;
    room = std::make_shared<RoomInstrument>(o);
    room->installTune(tcu);
    tcu.setHooks(room);
    // EXPECT is used because googletest's ASSERT macros return from the function and cannot be
    // used in a constructor. Setup therefore runs on after a failure here. The port is read from
    // the controller only after this start.
    EXPECT_TRUE(tcu.start()) << tcu.error();
    ::setenv("VORN_TCU_PORT", std::to_string(tcu.port()).c_str(), 1);
    std::string cfg = "model = 7300 ; kinematic model\n";
    const auto p = qtunetest::headModel();
    char line[160];
    for (int i = 0; i < 67; ++i) {
      // Zero parameters are left out of the configuration text. The others are written with ten
      // decimals, a rounding of at most 5e-11, far below the 1e-6 tolerance used on fitted values.
      if (p[static_cast<size_t>(i)] == 0.0) continue;
      std::snprintf(line, sizeof line, "%s = %.10f\n", qtunetest::configKey(i).c_str(), p[static_cast<size_t>(i)]);
      cfg += line;
    }
    cfg += "level_scale = -0.05\nlevel_scale_coeffC = 0.0\nlevel_scale_tempC = 20.0\nlevel_resolution = 1.0\n";
    const std::string cfgPath = dir.write("S10234.cfg", cfg);
    dir.write("qlink.ini", "[TRACKER]\nTEMPCOMP_ON=0\nS10234=" + cfgPath + "\n");
    // The reset comes before the assignments below, so it cannot undo the ini path, the metric
    // setting or the tracker address this rig needs.
    ResetProgramState();
    gCalIniPath = dir.file("cal.ini");
    dir.write("cal.ini", "[Gen]\nMetricUnit=1\n");
    gQtuneSettings.metricUnit = 1;
    gTrackerAddress = "127.0.0.1";
    vorn::clock::setGraceMs(20);
    strings = win::LoadLibrary(QTUNE_ENGLISH_LIB);
    EXPECT_NE(strings, nullptr) << vorn::ui::lastLoadError();
    win::AfxSetResourceHandle(strings);
    // The seam outlives a single test, while the handlers installed in it capture test locals by
    // reference. It is cleared here and again in the destructor so that no handler is called after
    // its locals are gone.
    AfterTacSeam() = nullptr;
  }
  // The order matters. The link logs out and closes its session while the controller still runs,
  // the resource handle is cleared before its library is freed, and the old working directory is
  // restored before the member dir is destroyed, which happens after this body.
  ~TacRig() {
    AfterTacSeam() = nullptr;
    gTrackerLink.Logout();
    gTrackerLink.CloseSession();
    tcu.stop();
    win::AfxSetResourceHandle(nullptr);
    if (strings) win::FreeLibrary(strings);
    std::filesystem::current_path(old_);
  }

  // The nominal the dialog shows, as {metres, degrees, degrees}.
  static std::array<double, 3> shownNominal(const DialogView& d) {
    // The distance field is in millimetres, as the rig sets metric units, so a shown 6000 becomes
    // 6.0 m. The angles stay in degrees. An empty field would read as 0, because atof returns 0
    // when it finds no number.
    return {std::atof(d.text(kNominalDist).c_str()) / 1000.0, std::atof(d.text(kNominalAz).c_str()),
            std::atof(d.text(kNominalZen).c_str())};
  }
  static bool guiding(const DialogView& d) {
    const unsigned b = d.stringId(kBanner);
    return b == 61213 || b == 61214;
  }
  // The operator is needed: the dialog guides to a nominal the target is not at.
  bool needsCarry(const DialogView& d) const {
    if (!guiding(d)) return false;
    const auto n = shownNominal(d);
    const auto p = RoomInstrument::nominalPoint(n[0], n[1], n[2]), h = room->destination();
    // The nominal is compared with the room's destination, not with the place where the hand is
    // now, so a carry already heading there does not call for another. Anything within 0.01 m, one
    // centimetre, counts as the same position.
    return std::hypot(p[0] - h[0], p[1] - h[1], p[2] - h[2]) > 0.01;
  }
  // Scripts one position: read the nominal shown, carry the target there.
  void carryStep(double seconds = 3.0) {
    // Each call registers one carry, so a test needs as many calls as it expects carries,
    // including a repeated one after homing. The nominal is read again inside the action, which
    // makes the step follow whatever position the dialog shows at that moment.
    drv.onWhen(131, [this](DialogView& d) { return needsCarry(d); },
               [this, seconds](DialogView& d) {
                 const auto n = shownNominal(d);
                 room->carryToNominal(n[0], n[1], n[2], seconds);
                 // Kept so that a test can count how often the operator really had to walk.
                 carried.push_back(n);
               });
  }
  void continueStep() {
    drv.onWhen(131, [](DialogView& d) { return d.enabled(kContinue); }, [](DialogView& d) { d.click(kContinue); });
  }
  // The operator for a run of kinds: 'R' carry, 'M' mirror.
  void script(const std::string& kinds) {
    // Only 'M' is told apart; any other letter registers a carry. "RMR" gives a carry, a press of
    // Continue and another carry.
    for (char k : kinds) k == 'M' ? continueStep() : carryStep();
  }

  int seen(const std::string& prefix) const {
    int n = 0;
    // rfind with start position 0 can match only at the beginning of the line, so a prefix that
    // appears later in a log line is not counted.
    for (const std::string& l : tcu.log())
      if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  }

  static std::string groupKinds() {
    TacGroups g;
    // "?" means the raw file could not be read, while an empty string means it was read and holds
    // no groups. Tests rely on this difference to show that a run stored nothing.
    if (!ReadTacRaw(kTacRawFile, g)) return "?";
    std::string s;
    for (int k : g.kind) s += k == 1 ? 'R' : 'M';
    return s;
  }

  vorn::testing::TempDir dir;
  vorn::ui::Driver drv;
  vorn::simtcu::Controller tcu;
  std::shared_ptr<RoomInstrument> room;
  Aim truth{};
  win::HMODULE strings = nullptr;
  std::vector<std::array<double, 3>> carried;

 private:
  std::filesystem::path old_;
};

// Runs part 0 with eleven carries and two mirror stops, then checks the fit in three ways: the
// parameters handed to the seam, the groups in the raw file and the residuals in bksErr.dat.
TEST(TacDialog, PartZeroOnAnUprightTrackerRecoversTheInjectedErrors) {
  TacRig rig;
  gVerticalMount = 1;
  // A raw file left by an earlier run must not be lost: its text is expected in TacRaw0.dat after
  // this run.
  std::ofstream("TacRaw.dat") << "old run\n";
  rig.script("RRRRRMRRRMRRR");
  double range = -1;
  // The progress maximum can be read only while the dialog is open. The starting value of -1 makes
  // the later comparison fail if this step never runs.
  rig.drv.onWhen(131, [](DialogView& d) { return d.max(kProgress) > 0; },
                 [&](DialogView& d) { range = d.max(kProgress); });
  Aim fitted{};
  int seamCalls = 0, seamPart = -1, seamIt = -1;
  // The parameters are copied inside the call, so the checks after DoModal() do not depend on the
  // pointer. The returned IDCANCEL declines what would follow and does not become the dialog's own
  // result, which is still IDOK.
  AfterTacSeam() = [&](win::CWnd*, const double aim[67], int it, int part, int) {
    std::copy(aim, aim + 67, fitted.begin());
    ++seamCalls;
    seamPart = part;
    seamIt = it;
    return static_cast<win::INT_PTR>(win::IDCANCEL);
  };
  CTacDlg dlg(1, 0, 0);
  EXPECT_EQ(dlg.DoModal(), win::IDOK) << rig.drv.report();
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  EXPECT_EQ(range, 15.0);
  EXPECT_EQ(TacRig::groupKinds(), "RRRRRMRRRMRRR");
  EXPECT_EQ(vorn::testing::TempDir::read(rig.dir.file("TacRaw0.dat")), "old run\n");
  ASSERT_EQ(seamCalls, 1);
  EXPECT_EQ(seamPart, 0);
  EXPECT_EQ(seamIt, 1);
  // The tolerance of 1e-6 is fifteen times smaller than the smallest injected error, 1.5e-5, so a
  // parameter left at its stored value fails here.
  for (auto [i, e] : kInjected)
    EXPECT_NEAR(fitted[static_cast<size_t>(i)], rig.truth[static_cast<size_t>(i)], 1e-6) << i;
  // "bksErr.dat": every spherical-target position below 1 micrometre.
  std::istringstream in(vorn::testing::TempDir::read(rig.dir.file("bksErr.dat")));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Six leading lines are followed by one line for each of the eleven carried positions. The two
  // mirror groups get no line.
  ASSERT_EQ(lines.size(), 6u + 11u);
  for (size_t k = 6; k < lines.size(); ++k) {
    // The loop overwrites this value with each word, so the last column remains. Starting at 1
    // makes a blank line fail the limit. The column is in millimetres, so 0.001 is the micrometre
    // named above.
    double total = 1;
    std::istringstream ws(lines[k]);
    std::string w;
    while (ws >> w) total = std::atof(w.c_str());
    EXPECT_LT(std::fabs(total), 0.001) << lines[k];
  }
  EXPECT_FALSE(gTrackerLink.loggedIn());
}

TEST(TacDialog, PartOneUsesTheTicFitAndTheFollowUpRunsPartTwo) {
  TacRig rig;
  gVerticalMount = 1;
  rig.script("RRRRRR");   // part 1: four Hor, two Low, no mirror
  rig.script("RMRMRRR");  // part 2: Hor, mirror, Low, mirror, three High
  std::vector<std::string> kindsAtSeam;
  std::vector<int> parts;
  double elTxAfterPart1 = 0;
  AfterTacSeam() = [&](win::CWnd*, const double* aim, int, int part, int) {
    // The list of parts is still empty only on the first call, so this must stay ahead of the
    // push_back below to catch the value that part 1 produced.
    if (parts.empty()) elTxAfterPart1 = aim[4];
    kindsAtSeam.push_back(TacRig::groupKinds());
    parts.push_back(part);
    // The part has already been pushed, so size 1 means the call after part 1. IDOK there lets the
    // follow-up run, and IDCANCEL after part 2 ends the sequence.
    return static_cast<win::INT_PTR>(parts.size() == 1 ? win::IDOK : win::IDCANCEL);
  };
  CTacDlg dlg(1, 0, 1);
  EXPECT_EQ(dlg.DoModal(), win::IDOK) << rig.drv.report();
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  ASSERT_EQ(parts, (std::vector<int>{1, 2}));
  EXPECT_EQ(kindsAtSeam[0], "RRRRRR");
  EXPECT_EQ(kindsAtSeam[1], "RRRRRRRMRMRRR");  // part 2 appended to the same file
  EXPECT_EQ(dlg.part(), 2);
  // The TIC fit keeps parameter 4 (its injected error stays unseen); part 1 never asked for the mirror.
  EXPECT_NEAR(elTxAfterPart1, qtunetest::headModel()[4], 1e-12);
  // One mirror command for each 'M' in the part 2 script. An extra one from part 1 would raise the
  // count.
  EXPECT_EQ(rig.seen("target MIRROR"), 2);
}

// The first position only, then the dialog is closed (61273 answered Yes).
void closeAfterFirstPosition(TacRig& rig, const CTacDlg& dlg) {
  rig.drv.answerBox(kStrAskStop, win::IDYES);
  // The position index starts at 1 and moves on once a position is stored, so 2 means exactly one
  // is done. The dialog is captured by reference and must still exist when the condition is
  // tested.
  rig.drv.onWhen(131, [&dlg](DialogView&) { return dlg.positionIndex() == 2; }, [](DialogView& d) { d.close(); });
}

std::array<double, 3> radial(double d, double az, double zen, double length) {
  // The nominal point at distance 1 serves as a direction, which is then scaled to the wanted
  // length. A length of 0.002 gives a displacement of 2 mm.
  const auto u = RoomInstrument::nominalPoint(1.0, az, zen);
  (void)d;
  return {u[0] * length, u[1] * length, u[2] * length};
}

TEST(TacDialog, ABacksightMoreThanAMillimetreOffFailsAtOnce) {
  TacRig rig;
  CTacDlg dlg(1, 0, 0);
  // The second argument limits the disturbance to one backsight. A shift of 2 mm exceeds the
  // one-millimetre limit, so the first attempt stops after a single flip and the next attempt is
  // undisturbed: 1 + 2 = 3 backsights.
  rig.room->bumpOnBacksight(radial(6, -130, 90, 0.002), 1);
  rig.carryStep();
  rig.carryStep();  // again after homing
  closeAfterFirstPosition(rig, dlg);
  EXPECT_EQ(dlg.DoModal(), win::IDCANCEL) << rig.drv.report();
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  EXPECT_EQ(TacRig::groupKinds(), "R");
  EXPECT_EQ(rig.seen("backsight"), 3);  // one flip of the failed attempt, two of the good one
  EXPECT_GE(rig.seen("home"), 4);       // back home between them
  EXPECT_EQ(std::count(rig.drv.beeps().begin(), rig.drv.beeps().end(), win::MB_ICONEXCLAMATION), 2);
}

TEST(TacDialog, FiveFailedAttemptsAskAndYesMeasuresAgain) {
  TacRig rig;
  CTacDlg dlg(1, 0, 0);
  rig.drv.answerBox(61468, win::IDYES);
  // At 0.1 mm a shift stays below the limit that ends an attempt at once, so each attempt makes
  // both flips. Ten disturbed flips therefore cover five attempts, and the one after the Yes is
  // undisturbed: 10 + 2 = 12.
  rig.room->bumpOnBacksight(radial(6, -40, 0, 100e-6), 10);  // sideways: each flip moves it 0.1 mm
  rig.carryStep();
  closeAfterFirstPosition(rig, dlg);
  EXPECT_EQ(dlg.DoModal(), win::IDCANCEL) << rig.drv.report();
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  const auto ids = rig.drv.boxTextIds();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 61468u), 1);
  EXPECT_EQ(TacRig::groupKinds(), "R");  // stored once
  EXPECT_EQ(rig.seen("backsight"), 12);  // five attempts, then one good one
}

// The same disturbance as in the test before, but here the No answer ends the dialog by itself, so
// no closing step is registered. The index stays at 1 and the raw file is readable but holds no
// group.
TEST(TacDialog, FiveFailedAttemptsAndNoEndsWithNothingStored) {
  TacRig rig;
  CTacDlg dlg(1, 0, 0);
  rig.drv.answerBox(61468, win::IDNO);
  rig.room->bumpOnBacksight(radial(6, -40, 0, 100e-6), 10);
  rig.carryStep();
  EXPECT_EQ(dlg.DoModal(), win::IDCANCEL) << rig.drv.report();
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  EXPECT_EQ(TacRig::groupKinds(), "");
  EXPECT_EQ(dlg.positionIndex(), 1);
  EXPECT_FALSE(gTrackerLink.loggedIn());
}

TEST(TacDialog, TheBeamBrokenWhileGuidingGoesHome) {
  TacRig rig;
  CTacDlg dlg(1, 0, 0);
  // The slower carry leaves time for the next step to act before the target arrives.
  rig.carryStep(6.0);
  // Half way the operator walks through the beam.
  rig.drv.onWhen(131, [&rig](DialogView&) {
    // This is the distance of the held target from the origin. The first built-in nominal lies at
    // 6 m, so passing 3.0 is about half way.
    const auto h = rig.room->handHeld();
    return std::hypot(h[0], h[1], h[2]) > 3.0;
  }, [&rig](DialogView&) { rig.room->takeOut(); });
  // The action is empty on purpose: the step only waits until the homing banner has been shown.
  rig.drv.onWhen(131, [](DialogView& d) { return d.stringId(kBanner) == 61206; }, [](DialogView&) {});  // homing
  rig.carryStep();
  closeAfterFirstPosition(rig, dlg);
  EXPECT_EQ(dlg.DoModal(), win::IDCANCEL) << rig.drv.report();
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  EXPECT_EQ(TacRig::groupKinds(), "R");
  EXPECT_GE(rig.seen("home"), 4);
  // One interrupted carry and one repeated carry to the nominal that is still open.
  EXPECT_EQ(rig.carried.size(), 2u);
}

TEST(TacDialog, ATargetUnsteadyForThirtySecondsAsks) {
  TacRig rig;
  CTacDlg dlg(1, 0, 0);
  // Written out instead of using carryStep(), because the hold has to be disturbed together with
  // the carry. The carry takes 0 seconds, so the target is there at once and only its unsteadiness
  // delays the measurement.
  rig.drv.onWhen(131, [&rig](DialogView& d) { return rig.needsCarry(d); }, [&rig](DialogView& d) {
    const auto n = TacRig::shownNominal(d);
    rig.room->carryToNominal(n[0], n[1], n[2], 0.0);
    rig.room->setHold(20e-6);
  });
  uint64_t askedAt = 0;
  rig.drv.on(198, [&rig, &askedAt](DialogView& d) {
    askedAt = vorn::clock::nowMs();
    // The hold is made steady before the click, so the guiding that starts again can reach a
    // measurement instead of asking a second time.
    rig.room->setHold(0.0);
    d.click(1090);  // continue: guiding starts again
  });
  closeAfterFirstPosition(rig, dlg);
  EXPECT_EQ(dlg.DoModal(), win::IDCANCEL) << rig.drv.report();
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  // The reading comes from the virtual clock in milliseconds, so 30000 is thirty seconds. It is an
  // absolute reading, not one counted from the moment the target arrived.
  EXPECT_GT(askedAt, 30000u);
  EXPECT_EQ(TacRig::groupKinds(), "R");
}

TEST(TacDialog, EndingAtTheStabilityPromptEndsTheRun) {
  TacRig rig;
  CTacDlg dlg(1, 0, 0);
  rig.drv.onWhen(131, [&rig](DialogView& d) { return rig.needsCarry(d); }, [&rig](DialogView& d) {
    const auto n = TacRig::shownNominal(d);
    rig.room->carryToNominal(n[0], n[1], n[2], 0.0);
    rig.room->setHold(20e-6);
  });
  rig.drv.answerBox(kStrAskStop, win::IDYES);
  // The hold is left disturbed, because button 1028 ends the run instead of resuming it. No group
  // may be stored and the link must be logged out.
  rig.drv.on(198, [](DialogView& d) { d.click(1028); });
  EXPECT_EQ(dlg.DoModal(), win::IDCANCEL) << rig.drv.report();
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  EXPECT_EQ(TacRig::groupKinds(), "");
  EXPECT_FALSE(gTrackerLink.loggedIn());
}

TEST(TacDialog, AFindRetroThatNeverLocksEndsWithTheGuardBox) {
  TacRig rig;
  CTacDlg dlg(1, 0, 0);
  rig.carryStep();
  rig.drv.onWhen(131, [](DialogView& d) { return d.stringId(kBanner) == 61235; },
                 [&rig](DialogView&) { rig.room->setFindNeverLocks(true); });
  // The failure is lifted only after the box has been recorded, so the first search is sure to
  // fail and the measurement after homing can succeed.
  rig.drv.onWhen(131, [&rig](DialogView&) {
    const auto ids = rig.drv.boxTextIds();
    return std::find(ids.begin(), ids.end(), static_cast<unsigned>(kStrTargetNotFound)) != ids.end();
  }, [&rig](DialogView&) { rig.room->setFindNeverLocks(false); });
  rig.carryStep();
  closeAfterFirstPosition(rig, dlg);
  EXPECT_EQ(dlg.DoModal(), win::IDCANCEL) << rig.drv.report();
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  const auto& boxes = rig.drv.boxes();
  // An ASSERT, because boxes[0] below must not be read from an empty list.
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes[0].request.textId, static_cast<unsigned>(kStrTargetNotFound));
  EXPECT_EQ(boxes[0].request.captionId, static_cast<unsigned>(kStrWarningCaption));
  EXPECT_EQ(TacRig::groupKinds(), "R");  // measured again after homing
}

TEST(TacDialog, AFailedEvaluationShowsItsMessageAndEndsWithoutFollowUp) {
  TacRig rig;
  // This replaces the rig's cal.ini before the dialog runs. Three Hor and two Low positions make a
  // run of five, so the fifth is the last one.
  rig.dir.write("cal.ini", "[Gen]\nMetricUnit=1\n[Pointing]\nDefaultTAC=0\n[TAC_PART_1]\nHor1=6 -130 90\nHor2=6 -45 90\n"
                           "Hor3=6 45 90\nLow1=2 90 135\nLow2=2 -90 135\n");
  CTacDlg dlg(1, 0, 1);
  rig.script("RRRR");
  // Before the last position the raw file becomes unreadable.
  rig.drv.onWhen(131, [&dlg](DialogView&) { return dlg.positionIndex() == 5; }, [](DialogView&) {
    // A directory of the same name takes the place of the raw file. It can be neither appended to
    // nor read as a file, which makes both storing the last group and the evaluation fail.
    std::filesystem::remove(kTacRawFile);
    std::filesystem::create_directory(kTacRawFile);
  });
  rig.carryStep();
  int seamCalls = 0;
  AfterTacSeam() = [&](win::CWnd*, const double*, int, int, int) {
    ++seamCalls;
    // IDOK would ask for the follow-up part, so the count of zero shows that a failed evaluation
    // never reaches the seam.
    return static_cast<win::INT_PTR>(win::IDOK);
  };
  EXPECT_EQ(dlg.DoModal(), win::IDCANCEL) << rig.drv.report();
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  EXPECT_EQ(seamCalls, 0);
  EXPECT_FALSE(dlg.computed());
  const auto ids = rig.drv.boxTextIds();
  EXPECT_NE(std::find(ids.begin(), ids.end(), 61272u), ids.end());  // the last group could not be appended
  EXPECT_NE(std::find(ids.begin(), ids.end(), 61253u), ids.end());
  EXPECT_FALSE(std::filesystem::exists(kBksErrFile));
}

TEST(TacDialog, TargetListShowsTheMeasuredPositions) {
  TacRig rig;
  CTacDlg dlg(1, 0, 0);
  rig.carryStep();
  rig.drv.onWhen(131, [&dlg](DialogView&) { return dlg.positionIndex() == 2; },
                 [](DialogView& d) { d.click(kTargetList); });
  std::vector<std::string> row1, row2;
  int rows = 0;
  // The cells are copied while the list dialog is open, since the grid belongs to it. The click on
  // 1 then closes the list and the main dialog can be closed in turn.
  rig.drv.on(102, [&](DialogView& d) {
    win::CAxGrid g = d.grid(1022);
    rows = g.GetRows();
    for (int c = 0; c < 5; ++c) {
      row1.push_back(g.GetTextMatrix(1, c));
      row2.push_back(g.GetTextMatrix(2, c));
    }
    d.click(1);
  });
  rig.drv.answerBox(kStrAskStop, win::IDYES);
  rig.drv.on(131, [](DialogView& d) { d.close(); });
  EXPECT_EQ(dlg.DoModal(), win::IDCANCEL) << rig.drv.report();
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  EXPECT_EQ(rows, 3);
  // If the list never opened, both vectors are empty and the indexing below would be out of range.
  // One check covers both, as the same loop fills them.
  ASSERT_EQ(row1.size(), 5u);
  EXPECT_EQ(row1[0], "1");
  EXPECT_EQ(row1[1], " SMR");
  EXPECT_EQ(row1[2].size(), 15u);
  EXPECT_NEAR(std::atof(row1[2].c_str()), 6.0, 0.001);
  EXPECT_EQ(row2[0], "");
  EXPECT_NEAR(std::atof(row2[2].c_str()), 6.0, 0.001);
}

TEST(TacDialog, ABadPartOrAnUncreatableRawFileStopsBeforeTheStart) {
  TacRig rig;
  {
    CTacDlg dlg(1, 0, 3);
    EXPECT_EQ(dlg.DoModal(), win::IDCANCEL) << rig.drv.report();
  }
  std::filesystem::create_directory(kTacRawFile);
  // The old name is made a directory with something in it, because a rename may replace an empty
  // directory but not a filled one. The existing raw file can then not be moved aside.
  std::filesystem::create_directories(std::string(kTacRawOldFile) + "/kept");
  {
    CTacDlg dlg(1, 0, 0);
    EXPECT_EQ(dlg.DoModal(), win::IDCANCEL) << rig.drv.report();
  }
  // One message for each dialog in the order they ran: the invalid part number 3, then the raw
  // file.
  EXPECT_EQ(rig.drv.boxTextIds(), (std::vector<unsigned>{61252, 61268}));
  EXPECT_EQ(rig.seen("USER"), 0);  // never logged in
}

// Unattended: the operator walks the scene's placements by itself.
TEST(TacDialog, ASceneRunsPartOneUnattended) {
  TacRig rig;
  std::vector<vorn::simtcu::ScenePlacement> scene;
  for (auto [d, az, zen] : std::vector<std::array<double, 3>>{
           {6, -130, 90}, {6, -45, 90}, {6, 45, 90}, {6, 130, 90}, {2, 90, 135}, {2, -90, 135}})
    scene.push_back({d, az, zen, false, 3.0});
  // The room now moves the target by itself, so no carry step is registered. The placements follow
  // the order in which part 1 asks for its positions, four Hor and then two Low.
  rig.room->setScene(scene);
  int itIncluded = -1;
  AfterTacSeam() = [&](win::CWnd*, const double*, int it, int, int) {
    itIncluded = it;
    return static_cast<win::INT_PTR>(win::IDCANCEL);
  };
  CTacDlg dlg(5, 0, 1);
  EXPECT_EQ(dlg.DoModal(), win::IDOK) << rig.drv.report();
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  // All six placements were used, matching the six groups in the raw file.
  EXPECT_EQ(rig.room->scenePlacement(), 6);
  EXPECT_EQ(TacRig::groupKinds(), "RRRRRR");
  EXPECT_EQ(itIncluded, 0);  // mode 5: no interim test
}

}  // namespace
