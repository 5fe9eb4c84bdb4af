// The start-up check, the closing check and the user entry against the simulated controller;
// the start-up check also as the whole program runs it.
#include <filesystem>

#include <gtest/gtest.h>

#include "support/report_db_oracle.h"
#include "support/sim_rig.h"
#include "vorn/qtune/app.h"
#include "vorn/qtune/cal_ini.h"
#include "vorn/qtune/later_dialogs.h"
#include "vorn/qtune/program.h"
#include "vorn/qtune/start_check.h"
#include "vorn/qtune/tracker_helpers.h"
#include "vorn/qtune/tracker_link.h"

namespace {

using namespace vorn::qtune;
using qtunetest::Param;
using qtunetest::Reply;
using qtunetest::SimRig;
using vorn::testing::TempDir;

// Firmware 2.6: a controller that cannot hold the kinematic model.
void makeIncapable(SimRig& rig) { rig.tcu.setParam(219, Param::ofInt(2 | (6 << 8) | ('A' << 24))); }
// A controller that can hold the model but whose session does not use it.
void makeCapableUnused(SimRig& rig) { rig.tcu.setParam(369, Param::ofDouble(0.0)); }

// Fixture for the check dialogs. The rig holds the simulated controller, the scripted dialogs and
// a temporary folder, while the dialogs work through the global gTrackerLink. Each test gets a new
// rig but shares that link, so it must be handed back closed.
class CheckTest : public ::testing::Test {
 protected:
  CheckTest() { EXPECT_TRUE(qtunetest::makeReportDb(rig.dir.file("Qtune.mdb"))); }
  // The hooks and the tracker link outlive the fixture. The body runs before the rig member is
  // destroyed, so the simulated controller is still there to answer the logout, which goes before
  // the session is closed.
  ~CheckTest() override {
    ProcedureDialogHooks() = DialogHooks{};
    gTrackerLink.Logout();
    gTrackerLink.CloseSession();
  }
  SimRig rig;
};

TEST_F(CheckTest, ModelInUseWritesNothing) {
  CStartCheckDlg dlg(gTrackerLink);
  // Elapsed time is read from the program's own clock, so the 500 ms below is a lower bound on how
  // long the dialog keeps its banner up.
  const uint64_t t0 = vorn::clock::nowMs();
  EXPECT_EQ(dlg.DoModal(), win::IDOK) << rig.drv.report();
  EXPECT_GE(vorn::clock::nowMs() - t0, 500u);
  EXPECT_EQ(dlg.banners(), (std::vector<unsigned>{61413}));
  EXPECT_EQ(rig.seen("savecfg"), 0);
  // Only the login's and logout's one-line writes (ADM auto-adjust), no kinematic chunk.
  for (int lines : rig.inst->parameterWrites()) EXPECT_EQ(lines, 1);
  EXPECT_EQ(gTcuVersion, "2.7.0A");
  // The check also fills program globals while it is logged in: the controller version and the
  // ambient temperature, compared here with parameter 65 in the controller.
  EXPECT_DOUBLE_EQ(gAmbientTemperature, rig.param(65));
  EXPECT_FALSE(gTrackerLink.loggedIn());
  EXPECT_EQ(gTrackerLink.session(), 0);
  EXPECT_TRUE(rig.drv.boxes().empty()) << rig.drv.report();
}

TEST_F(CheckTest, CapableButUnusedWritesThe37ParametersThenSavesTheConfiguration) {
  // Sets parameter 369 to 0 while leaving the firmware version alone. The write must turn it into
  // 5.428, which is how the test sees that the model reached the controller.
  makeCapableUnused(rig);
  CStartCheckDlg dlg(gTrackerLink);
  EXPECT_EQ(dlg.DoModal(), win::IDOK) << rig.drv.report();
  EXPECT_EQ(dlg.banners(), (std::vector<unsigned>{61414, 61416}));
  // The 37 parameters in chunks of 20 and 17 between the login's and the logout's one-line writes.
  EXPECT_EQ(rig.inst->parameterWrites(), (std::vector<int>{1, 20, 17, 1}));
  EXPECT_EQ(rig.seen("savecfg"), 1);
  EXPECT_NEAR(rig.param(369), 5.428, 1e-12);
  const auto m = qtunetest::headModel();
  // A sample of the aim indexes. Controller parameter numbers differ from aim indexes, so each is
  // translated before the value is compared with the model's entry.
  for (int aim : {0, 4, 18, 19, 20, 22}) {
    PARMIDENT id = 0;
    ASSERT_TRUE(AimIndexToParmIdent(aim, &id));
    EXPECT_DOUBLE_EQ(rig.param(id), m[static_cast<size_t>(aim)]) << aim;
  }
}

// An incapable controller is not an error: the dialog still returns IDOK, but shows a different
// banner and leaves the configuration unsaved.
TEST_F(CheckTest, NotCapablePassesWithoutWriting) {
  makeIncapable(rig);
  CStartCheckDlg dlg(gTrackerLink);
  EXPECT_EQ(dlg.DoModal(), win::IDOK) << rig.drv.report();
  EXPECT_EQ(dlg.banners(), (std::vector<unsigned>{61417}));
  EXPECT_EQ(rig.seen("savecfg"), 0);
}

TEST_F(CheckTest, AFailedModelWriteEndsWithCancelAfterTwoSeconds) {
  makeCapableUnused(rig);
  // Only the savecfg command is made to fail, so the parameter writes themselves can go through
  // and the error arises when the configuration is saved.
  rig.tcu.setReply("savecfg", Reply::words(0x2, 0x0));
  CStartCheckDlg dlg(gTrackerLink);
  const uint64_t t0 = vorn::clock::nowMs();
  EXPECT_EQ(dlg.DoModal(), win::IDCANCEL);
  EXPECT_GE(vorn::clock::nowMs() - t0, 2000u);
  // At least two banners must have appeared, the last of them the failure banner, which stays up
  // long enough to make the whole run last 2 seconds.
  ASSERT_GE(dlg.banners().size(), 2u);
  EXPECT_EQ(dlg.banners().back(), 61415u);
}

// The closing check's four outcomes, each with a fresh controller state.
TEST_F(CheckTest, ClosingCheckBannersByWhatWasStored) {
  // One combination of inputs and its expected result: whether the firmware can hold the model,
  // whether saving the model's file succeeds, the banner, and whether a message box appears as
  // well.
  struct Case {
    bool capable;
    bool fileOk;
    unsigned banner;
    bool box;
  };
  // Each pairing has its own banner. The box appears only when neither the controller nor the file
  // could take the result.
  const Case cases[] = {{true, true, 61422, false}, {true, false, 61421, false}, {false, true, 61420, false},
                        {false, false, 61418, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.banner);
    // The version is packed by bytes: 2 in the lowest, then 7 or 6, then 0, with the letter in the
    // highest. 2 | (7 << 8) | ('A' << 24) thus stands for 2.7.0A, which can hold the model; with 6
    // it cannot.
    rig.tcu.setParam(219, Param::ofInt(c.capable ? (2 | (7 << 8) | ('A' << 24)) : (2 | (6 << 8) | ('A' << 24))));
    // An empty function leaves the dialog's normal file saving in place. The lambda replaces it
    // with a nonzero result, which the dialog takes as a failure.
    ProcedureDialogHooks().saveKinematicModel = c.fileOk ? std::function<int(double*)>() : [](double*) { return 2; };
    // The rig lives through all four cases, so boxes and savecfg commands add up. Each case
    // compares differences from these starting counts.
    const size_t boxes = rig.drv.boxes().size();
    const int saves = rig.seen("savecfg");
    double aim[kAimCount] = {};
    aim[0] = 1.25e-5;
    aim[19] = -3.5e-5;
    CEndCheckDlg dlg(gTrackerLink, aim);
    const uint64_t t0 = vorn::clock::nowMs();
    EXPECT_EQ(dlg.DoModal(), win::IDOK);
    EXPECT_GE(vorn::clock::nowMs() - t0, 5000u);
    EXPECT_EQ(dlg.banner(), c.banner);
    // Saving in the controller depends on its capability alone; a failed file does not hold it
    // back.
    EXPECT_EQ(rig.seen("savecfg") - saves, c.capable ? 1 : 0);
    EXPECT_EQ(rig.drv.boxes().size() - boxes, c.box ? 1u : 0u);
    if (c.box) {
      EXPECT_EQ(rig.drv.boxTextIds().back(), 61419u);
    }
    EXPECT_FALSE(gTrackerLink.loggedIn());  // it logged in itself, so it logged out
    if (c.capable) {
      PARMIDENT id = 0;
      ASSERT_TRUE(AimIndexToParmIdent(19, &id));
      EXPECT_DOUBLE_EQ(rig.param(id), -3.5e-5);
    }
  }
}

TEST_F(CheckTest, ClosingCheckRewritesTheConfigurationFileKeepingTheOldAsBackup) {
  const std::string cfg = rig.dir.file("S10234.cfg");
  const std::string before = TempDir::read(cfg);
  // Logging in beforehand makes this the procedure's own session, so the dialog must not log out
  // at the end as it does when it opened the session itself.
  ASSERT_EQ(gTrackerLink.Login("127.0.0.1"), 0);
  double aim[kAimCount] = {};
  // Starting from the reference values means that entry 18 is the one value this test changes.
  GetReferenceAimPrms(aim);
  aim[18] = 7.5e-5;  // AXOF
  CEndCheckDlg dlg(gTrackerLink, aim);
  EXPECT_EQ(dlg.DoModal(), win::IDOK);
  EXPECT_EQ(dlg.banner(), 61422u);
  EXPECT_TRUE(gTrackerLink.loggedIn());  // the procedure's session stays
  EXPECT_EQ(TempDir::read(rig.dir.file("S10234.cf0")), before);
  const std::string after = TempDir::read(cfg);
  EXPECT_NE(after, before);
  EXPECT_NE(after.find(qtunetest::configKey(18)), std::string::npos);
  EXPECT_NE(after.find("0.000075"), std::string::npos) << after;
  // The reference set is read again because a successful closing check must also carry the new
  // value into it, not just into the file.
  double slot[kAimCount] = {};
  GetReferenceAimPrms(slot);
  EXPECT_DOUBLE_EQ(slot[18], 7.5e-5);
}

// The handlers for dialog 151 run one after another, one per step. The first OK meets 10000 and is
// refused with a box, the dialog stays open, and the second OK accepts 9999.
TEST_F(CheckTest, UserEntryRefuses10000AndWritesTheSettings) {
  rig.dir.write("cal.ini", "[Gen]\nTNum=17\nUser=carol\n");
  std::string seenNumber, seenUser, seenComment;
  rig.drv.on(151, [&](vorn::ui::DialogView& d) {
    seenNumber = d.text(1064);
    seenUser = d.text(1063);
    seenComment = d.text(1065);
    d.type(1064, "10000");
  });
  rig.drv.on(151, [](vorn::ui::DialogView& d) { d.click(1); });
  rig.drv.on(151, [](vorn::ui::DialogView& d) { d.type(1064, "9999"); });
  rig.drv.on(151, [](vorn::ui::DialogView& d) { d.type(1063, "dave"); });
  rig.drv.on(151, [](vorn::ui::DialogView& d) { d.type(1065, "new head"); });
  rig.drv.on(151, [](vorn::ui::DialogView& d) { d.click(1); });
  CUserDlg dlg;
  EXPECT_EQ(dlg.DoModal(), win::IDOK) << rig.drv.report();
  EXPECT_EQ(seenNumber, "17");
  EXPECT_EQ(seenUser, "carol");
  EXPECT_EQ(seenComment, "");
  EXPECT_EQ(rig.drv.boxes().size(), 1u) << rig.drv.report();  // the range box
  EXPECT_EQ(gQtuneSettings.tNum, 9999);
  EXPECT_EQ(gQtuneSettings.user, "dave");
  EXPECT_EQ(gComment, "new head");
  // The accepted entries must be in cal.ini as well as in the globals checked above.
  EXPECT_EQ(CalInt(calkey::kTNum), 9999);
  EXPECT_EQ(CalText(calkey::kUser), "dave");

  // Cancel changes nothing; the comment starts empty again.
  rig.drv.on(151, [&](vorn::ui::DialogView& d) {
    seenComment = d.text(1065);
    d.type(1064, "5");
  });
  rig.drv.on(151, [](vorn::ui::DialogView& d) { d.click(2); });
  CUserDlg again;
  EXPECT_EQ(again.DoModal(), win::IDCANCEL);
  EXPECT_EQ(seenComment, "");
  EXPECT_EQ(CalInt(calkey::kTNum), 9999);
  EXPECT_EQ(gComment, "new head");
}

// The whole program: the start-up check gates the main menu.
class ProgramCheckTest : public CheckTest {
 protected:
  // The whole program loads its language library from its own folder, so the English one is linked
  // into the temporary folder under the expected name.
  ProgramCheckTest() {
    std::filesystem::create_symlink(QTUNE_ENGLISH_LIB,
                                    rig.dir.file(std::string("QtuneEnglish") + win::kLibrarySuffix));
  }
  // Runs the program with a tracker address as its argument. argv points into the strings of args,
  // so args must live until RunApp returns; the null entry ends the list as in main and is not
  // counted in the 2.
  int run() {
    std::vector<std::string> args = {"Qtune", "127.0.0.1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return vorn::ui::RunApp(app, 2, argv.data());
  }
  CPointApp app;
};

TEST_F(ProgramCheckTest, NoDatabaseEndsTheProgramAfter61409) {
  std::filesystem::remove(rig.dir.file("Qtune.mdb"));
  // This step waits for the main menu. It is meant to stay unused, and the pending count of 1
  // below proves that the menu did not open.
  rig.drv.on(164, [](vorn::ui::DialogView& d) { d.click(1044); });
  EXPECT_EQ(run(), 1);  // ended by a fatal error
  EXPECT_EQ(rig.drv.boxTextIds().back(), 61409u);
  EXPECT_EQ(rig.drv.pendingSteps(), 1u);  // the main menu never opened
  // No USER command reached the controller, so the database is checked before the login.
  EXPECT_EQ(rig.seen("USER"), 0);
}

TEST_F(ProgramCheckTest, ARefusedLoginShows61410WithTheAddress) {
  rig.tcu.setReply("USER", Reply::reset());
  rig.drv.on(164, [](vorn::ui::DialogView& d) { d.click(1044); });
  EXPECT_EQ(run(), 1);
  ASSERT_FALSE(rig.drv.boxes().empty());
  const std::string text = rig.drv.boxes().back().request.text;
  // rfind with position 0 matches only at the start of the text, so this tests the opening words
  // and the address in them.
  EXPECT_EQ(text.rfind("Could not log in to the tracker at 127.0.0.1.\n\n", 0), 0u) << text;
  EXPECT_NE(text.find(").\nCheck the address (the argument, else win.ini [VornKestrova] IP) and the account "
                      "(cal.ini [Gen] SupervisorUser, SupervisorPassword, beside the program)."),
            std::string::npos)
      << text;
  EXPECT_EQ(rig.drv.boxes().back().request.textId, 61410u);
  EXPECT_EQ(rig.drv.pendingSteps(), 1u);
}

TEST_F(ProgramCheckTest, APassedCheckOpensTheMainMenuWhichEndsTheProgram) {
  // The answer is prepared before the run, since the box comes up while RunApp is still running.
  rig.drv.answerBox(61273, win::IDYES);
  bool menuShown = false;
  rig.drv.on(164, [&](vorn::ui::DialogView& d) {
    menuShown = true;
    d.click(1044);
  });
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(menuShown) << rig.drv.report();
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
}

}  // namespace
