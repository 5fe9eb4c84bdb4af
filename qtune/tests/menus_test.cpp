// The main menu, the pointing menu, the sequence dialog, the small prompts and the launchers,
// through the headless driver; the procedure dialogs of other parts are hooks that record their
// calls. The programs Qtune starts are a stub that logs its arguments.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/report_db_oracle.h"
#include "support/sim_rig.h"
#include "vorn/qtune/app.h"
#include "vorn/qtune/later_dialogs.h"
#include "vorn/qtune/menus.h"
#include "vorn/qtune/program.h"
#include "vorn/qtune/report_db.h"
#include "vorn/qtune/tracker_link.h"
#include "win/quit.h"

namespace {

using namespace vorn::qtune;
using qtunetest::SimRig;
using vorn::testing::TempDir;
using vorn::ui::DialogView;

// One recorded call of a procedure hook. What a, b and c hold depends on the hook: for "tac" they
// are mode, rac and part, for "it" a is the choice, and the other hooks leave them 0. tac2 and
// vertical are copies of gTac2ForSquareness and gVerticalMount at the moment of the call, since
// both globals can change again before the test checks them.
struct Call {
  std::string what;
  int a = 0, b = 0, c = 0;
  int tac2 = 0, vertical = 0;
  // Leaves out tac2 and vertical, so an expected Call{"it", 2, 0, 0} matches whatever those two
  // hold; a test that cares about them checks them on their own.
  bool operator==(const Call& o) const { return what == o.what && a == o.a && b == o.b && c == o.c; }
};

// gtest prints a Call through this when a comparison fails, for example as tac(5,0,0).
std::ostream& operator<<(std::ostream& os, const Call& c) {
  return os << c.what << "(" << c.a << "," << c.b << "," << c.c << ")";
}

// The pending quit's code (-1 for none), cleared.
int takeQuitCode() {
  int code = -1;
  // The pending quit has to be cleared as well as read, or it would still be pending for the next
  // message loop in this process.
  if (!vorn::quitPending(&code)) return -1;
  vorn::quitClear();
  return code;
}

// Waits (real time) for a file a child process writes.
std::string waitForFile(const std::string& path) {
  // Waits at most 500 times 10 ms, about 5 s, for the file to appear. A timeout is not reported
  // here: the caller's comparison then fails on the text returned.
  for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string text;
  // The file can exist before the child has written its text, so it is read again for up to about
  // 1 s until it ends in a newline.
  for (int i = 0; i < 100; ++i) {
    text = TempDir::read(path);
    if (!text.empty() && text.back() == '\n') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return text;
}

// Drives the menus with each procedure dialog they can start replaced by a hook that records its
// call and returns a result at once. A test queues its dialog steps, runs DoModal or the whole
// program, then compares calls, boxes and launched arguments.
class MenusTest : public ::testing::Test {
 protected:
  MenusTest() {
    EXPECT_TRUE(qtunetest::makeReportDb(rig.dir.file("Qtune.mdb")));
    auto record = [this](const char* what, int a, int b, int c) {
      calls.push_back(Call{what, a, b, c, gTac2ForSquareness, gVerticalMount});
    };
    // tacResult is read through this at call time, so a test can change the outcome between two
    // runs.
    ProcedureDialogHooks().tac = [this, record](win::CWnd*, int mode, int rac, int part) {
      record("tac", mode, rac, part);
      return tacResult;
    };
    ProcedureDialogHooks().interimTest = [record](win::CWnd*, int choice) {
      record("it", choice, 0, 0);
      return win::INT_PTR(win::IDOK);
    };
    ProcedureDialogHooks().itAfterRac = [record](win::CWnd*) {
      record("afterRac", 0, 0, 0);
      return win::INT_PTR(win::IDOK);
    };
    ProcedureDialogHooks().r0 = [record](win::CWnd*) {
      record("r0", 0, 0, 0);
      return win::INT_PTR(win::IDOK);
    };
    ProcedureDialogHooks().squarenessMenu = [record](win::CWnd*) {
      record("squareness", 0, 0, 0);
      return win::INT_PTR(win::IDOK);
    };
    // The question asked when a menu is about to end. No count is given, so the one answer also
    // serves a test that closes two menus.
    rig.drv.answerBox(61273, win::IDYES);
  }
  ~MenusTest() override {
    // The hooks are global and capture this fixture, so they must be emptied before it is
    // destroyed.
    ProcedureDialogHooks() = DialogHooks{};
    gTrackerLink.Logout();
    gTrackerLink.CloseSession();
  }
  // The stub as a program beside Qtune.
  void installStub(const char* name) {
    std::filesystem::copy_file(QTUNE_LAUNCH_STUB, rig.dir.file(name));
    // The copy must be executable, or starting it would fail and look like the failed starts that
    // some tests provoke on purpose.
    std::filesystem::permissions(rig.dir.file(name), std::filesystem::perms::owner_all);
  }
  // Needed by the tests that go through runProgram. The link's name is built with the platform's
  // library suffix.
  void englishBesideProgram() {
    std::filesystem::create_symlink(QTUNE_ENGLISH_LIB,
                                    rig.dir.file(std::string("QtuneEnglish") + win::kLibrarySuffix));
  }
  int runProgram(CPointApp& app) {
    // The strings must outlive RunApp, because argv points into them. argv ends with a null
    // pointer that the count of 2 leaves out.
    std::vector<std::string> args = {"Qtune", "127.0.0.1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return vorn::ui::RunApp(app, 2, argv.data());
  }

  // Declared first, so it is ready when the constructor body uses it and is destroyed after the
  // other members.
  SimRig rig;
  std::vector<Call> calls;
  win::INT_PTR tacResult = win::IDOK;
};

// The whole program: MenuOption 5 opens the pointing menu; choice 5 with the TAC run type runs
// the TAC dialog with mode 5, no routine aim compensation, both parts.
TEST_F(MenusTest, MenuOption5OpensThePointingMenuWhoseChoice5WithTacRunsTheTacDialog) {
  englishBesideProgram();
  rig.dir.write("cal.ini", "[Pointing]\nMenuOption=5\n");
  rig.drv.answerBox(61311, win::IDYES);
  // Steps queued for the same dialog id are used up in the order they were registered, one at a
  // time. 164 is the main menu and 155 the pointing menu, so the lines read as the operator's
  // path.
  rig.drv.on(164, [](DialogView& d) { d.click(1051); });
  rig.drv.on(155, [](DialogView& d) { d.click(1036); });
  rig.drv.on(155, [](DialogView& d) { d.click(1050); });
  std::string runType;
  rig.drv.on(155, [&](DialogView& d) {
    runType = d.text(1053);
    d.click(1029);
  });
  // The pointing menu is still open after the TAC returns, so 1044 is needed once for it and once
  // for the main menu.
  rig.drv.on(155, [](DialogView& d) { d.click(1044); });
  rig.drv.on(164, [](DialogView& d) { d.click(1044); });
  CPointApp app;
  EXPECT_EQ(runProgram(app), 0);
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  EXPECT_EQ(runType, "TAC");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (Call{"tac", 5, 0, 0}));
  // Entering through 1051 gives a vertical mount; the side-mounted entry 1052 gives 0.
  EXPECT_EQ(calls[0].vertical, 1);
}

TEST_F(MenusTest, MenuOptionBelow5OpensTheInterimTestDirectlyAfterTheUserEntry) {
  rig.dir.write("cal.ini", "[Pointing]\nMenuOption=4\n");
  // Makes the user entry, dialog 151, come up before the interim test; there 1 accepts and 2
  // cancels.
  gQtuneSettings.promptUser = 1;
  rig.drv.on(164, [](DialogView& d) { d.click(1053); });
  rig.drv.on(151, [](DialogView& d) { d.click(1); });
  rig.drv.on(164, [](DialogView& d) { d.click(1051); });
  rig.drv.on(151, [](DialogView& d) { d.click(2); });  // cancelled: no interim test
  rig.drv.on(164, [](DialogView& d) { d.click(1044); });
  CMainMenuDlg menu(gTrackerLink);
  EXPECT_EQ(menu.DoModal(), win::IDOK);
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  ASSERT_EQ(calls.size(), 1u);
  // The MenuOption value itself, 4, is handed on as the choice. The cancelled second entry adds no
  // call.
  EXPECT_EQ(calls[0], (Call{"it", 4, 0, 0}));
}

TEST_F(MenusTest, PointingMenuColourAndEnableRules) {
  // What the pointing menu shows at one step, indexed by choice minus one. labelFore has four
  // places because the fifth label's text colour is not checked.
  struct Look {
    win::COLORREF option[5];
    win::COLORREF labelBack[5];
    win::COLORREF labelFore[4];
    bool runTypes[3];
  };
  auto look = [](DialogView& d) {
    Look l{};
    // Listed in the order of the choices, not of the ids: choice 1 is 1025 and choice 2 is 1024.
    // The run types 1048, 1049 and 1050 are IT, RAC and TAC.
    const int options[5] = {1025, 1024, 1026, 1035, 1036}, labels[5] = {1037, 1040, 1041, 1042, 1053};
    for (int i = 0; i < 5; ++i) l.option[i] = d.back(options[i]), l.labelBack[i] = d.back(labels[i]);
    for (int i = 0; i < 4; ++i) l.labelFore[i] = d.fore(labels[i]);
    for (int i = 0; i < 3; ++i) l.runTypes[i] = d.enabled(1048 + i);
    return l;
  };
  // Colours are COLORREF values, 0xBBGGRR: 0x00FFFF is yellow, 0x80FF80 light green, 0x800000 dark
  // blue. The chosen option turns green except for choice 5, which stays yellow and shows its
  // state by its label and by the enabled run types.
  auto expectChosen = [](const Look& l, int choice) {
    for (int i = 0; i < 5; ++i) {
      const bool on = i + 1 == choice;
      EXPECT_EQ(l.option[i], on && choice < 5 ? 0x80FF80u : 0x00FFFFu) << "option " << i + 1;
      EXPECT_EQ(l.labelBack[i], on ? 0xCFFDFEu : 0xC0C0C0u) << "label " << i + 1;
      if (i < 4) {
        EXPECT_EQ(l.labelFore[i], on ? 0x800000u : 0x000000u) << "label " << i + 1;
      }
    }
    for (bool e : l.runTypes) EXPECT_EQ(e, choice == 5);
  };
  std::vector<Look> looks;
  int focus = 0;
  // Refuses the RAC, which must throw the menu back from choice 5 to choice 1; looks[3] checks
  // that.
  rig.drv.answerBox(61309, win::IDNO);
  rig.drv.on(155, [&](DialogView& d) {
    looks.push_back(look(d));
    focus = d.focusId();
    d.click(1041);  // the label of choice 3
  });
  rig.drv.on(155, [&](DialogView& d) {
    looks.push_back(look(d));
    d.click(1053);  // choice 5
  });
  // Had Run started something here, an extra entry in calls would show it at the end.
  rig.drv.on(155, [&](DialogView& d) {
    looks.push_back(look(d));
    d.click(1029);  // no run type yet: Run does nothing
  });
  rig.drv.on(155, [](DialogView& d) { d.click(1049); });  // RAC refused: back to choice 1
  rig.drv.on(155, [&](DialogView& d) {
    looks.push_back(look(d));
    d.click(1036);
  });
  rig.drv.on(155, [](DialogView& d) { d.click(1048); });
  std::string label;
  rig.drv.on(155, [&](DialogView& d) {
    label = d.text(1053);
    d.click(1029);  // the interim test with choice 5
  });
  rig.drv.on(155, [](DialogView& d) { d.click(1024); });
  // Choice 2 starts no procedure from within the menu: DoModal returns the number and no call is
  // recorded.
  rig.drv.on(155, [](DialogView& d) { d.click(1029); });  // choice 2 ends the menu with 2
  CPointingMenuDlg menu;
  EXPECT_EQ(menu.DoModal(), 2);
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  ASSERT_EQ(looks.size(), 4u);
  EXPECT_EQ(focus, 1029);
  expectChosen(looks[0], 1);
  expectChosen(looks[1], 3);
  expectChosen(looks[2], 5);
  expectChosen(looks[3], 1);
  EXPECT_EQ(label, "IT");
  EXPECT_EQ(calls, (std::vector<Call>{{"it", 5, 0, 0}}));
}

TEST_F(MenusTest, Tac2AgeDecidesBetweenSquarenessAndAnOldTac2Prompt) {
  struct Case {
    std::string max;
    std::string last;  // "" none; "-N": N minutes ago
    int dialog;        // the prompt shown, 0 none
    std::vector<std::string> calls;
  };
  // With a limit of 30 minutes, a TAC2 29 minutes old goes straight to squareness, while one of 31
  // minutes brings up prompt 232. A date that cannot be read or is empty counts as too old. A
  // limit of 0 brings up prompt 165 even for a TAC2 one minute old.
  const std::vector<Case> cases = {
      {"30", "-29", 0, {"squareness"}},
      {"30", "-31", 232, {"it"}},
      {"0", "-1", 165, {}},
      {"30", "yesterday", 232, {"it"}},
      {"30", "", 232, {"it"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max + " " + c.last);
    calls.clear();
    std::string last = c.last;
    // "-31" becomes the local date text of 31 times 60 = 1860 seconds ago, so the ages hold
    // whenever the test runs.
    if (!last.empty() && last[0] == '-') last = LocalDateTimeText(win::time() - 60 * std::stoi(last.substr(1)));
    rig.dir.write("cal.ini", "[SQ]\nMaxTimeSinceTac2=" + c.max + "\nLastTAC2=" + last + "\n");
    int shown = 0;
    rig.drv.on(164, [](DialogView& d) { d.click(1030); });
    // 1065 goes on from the prompt to the interim test, while 1044 below leaves prompt 165 without
    // starting anything.
    if (c.dialog == 232) rig.drv.on(232, [&](DialogView& d) { shown = 232, d.click(1065); });
    if (c.dialog == 165) rig.drv.on(165, [&](DialogView& d) { shown = 165, d.click(1044); });
    rig.drv.on(164, [](DialogView& d) { d.click(1044); });
    // Starts from the side mount, so the check for vertical 1 below shows that the menu set it
    // before the interim test.
    gVerticalMount = 0;
    CMainMenuDlg menu(gTrackerLink);
    EXPECT_EQ(menu.DoModal(), win::IDOK);
    EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
    EXPECT_EQ(shown, c.dialog);
    std::vector<std::string> what;
    for (const Call& k : calls) what.push_back(k.what);
    EXPECT_EQ(what, c.calls);
    if (!calls.empty() && calls[0].what == "it") {
      EXPECT_EQ(calls[0].a, 2);
      // The flag must be 1 while the interim test runs and 0 again once the menu has ended, or a
      // later ordinary run would count as one made for squareness.
      EXPECT_EQ(calls[0].tac2, 1);
      EXPECT_EQ(calls[0].vertical, 1);
    }
    EXPECT_EQ(gTac2ForSquareness, 0);
  }
}

TEST_F(MenusTest, LaunchersPassTheAddressAsOneArgumentAndAFailedQtiltOnlyWarns) {
  installStub("Qtilt");
  gTrackerAddress = "10.0.0.7 -x;ls";  // one argument, nothing interpreted
  rig.drv.on(164, [](DialogView& d) { d.click(1073); });
  rig.drv.on(164, [&](DialogView& d) {
    // With the program gone, the second start fails. The menu must stay open after the warning,
    // since the next step still closes it.
    std::filesystem::remove(rig.dir.file("Qtilt"));
    d.click(1073);
  });
  rig.drv.on(164, [](DialogView& d) { d.click(1044); });
  CMainMenuDlg menu(gTrackerLink);
  EXPECT_EQ(menu.DoModal(), win::IDOK);
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  // The stub logs "run" and then one line for each argument. An address split at its space would
  // give three lines instead of two.
  EXPECT_EQ(waitForFile(rig.dir.file("Qtilt.args")), "run\n10.0.0.7 -x;ls\n");
  EXPECT_EQ(rig.drv.boxTextIds(), (std::vector<unsigned>{61330, 61273}));
}

TEST_F(MenusTest, QsightFromThePointingMenuReenablesRunAfter8sAndItsFailureEndsQtuneWith1) {
  installStub("Qsight");
  rig.drv.answerBox(61309, win::IDYES);
  rig.drv.on(155, [](DialogView& d) { d.click(1036); });
  rig.drv.on(155, [](DialogView& d) { d.click(1049); });
  rig.drv.on(155, [](DialogView& d) { d.click(1029); });
  bool disabled = false;
  uint64_t t0 = 0;
  // This step comes right after the launch: Run must already be disabled, and the 8 s are counted
  // from here.
  rig.drv.on(155, [&](DialogView& d) {
    disabled = !d.enabled(1029);
    t0 = vorn::clock::nowMs();
  });
  uint64_t waited = 0;
  // Holds back until Run is enabled again. The limits below allow 100 ms either side of 8000.
  rig.drv.onWhen(155, [](DialogView& d) { return d.enabled(1029); },
                 [&](DialogView& d) {
                   waited = vorn::clock::nowMs() - t0;
                   std::filesystem::remove(rig.dir.file("Qsight"));
                   d.click(1029);  // now the start fails
                 });
  CPointingMenuDlg menu;
  // DoModal gives -1 because a quit is pending, not because a button was pressed; the exit code is
  // in the quit itself.
  EXPECT_EQ(menu.DoModal(), -1);  // the quit ended the loop
  EXPECT_EQ(takeQuitCode(), 1);
  EXPECT_TRUE(disabled);
  EXPECT_GE(waited, 7900u);
  EXPECT_LE(waited, 8100u);
  EXPECT_EQ(waitForFile(rig.dir.file("Qsight.args")), "run\n127.0.0.1\n");
  EXPECT_EQ(rig.drv.boxTextIds().back(), 61308u);
}

// No Qsight stub is installed, so the start fails at once. Here the quit code is followed through
// RunApp to the program's own result. MenuOption 7 opens the pointing menu just as 5 does.
TEST_F(MenusTest, AFailedQsightStartEndsTheProgramWithExitCode1) {
  englishBesideProgram();
  rig.dir.write("cal.ini", "[Pointing]\nMenuOption=7\n");
  rig.drv.answerBox(61309, win::IDYES);
  rig.drv.on(164, [](DialogView& d) { d.click(1051); });
  rig.drv.on(155, [](DialogView& d) { d.click(1036); });
  rig.drv.on(155, [](DialogView& d) { d.click(1049); });
  rig.drv.on(155, [](DialogView& d) { d.click(1029); });
  CPointApp app;
  EXPECT_EQ(runProgram(app), 1);
  EXPECT_EQ(rig.drv.boxTextIds().back(), 61308u);
}

TEST_F(MenusTest, ResultFileCommandOpensTheChosenFileAndACancelLeavesQtuneRunning) {
  installStub("opener");
  ::setenv("VORN_OPENER", rig.dir.file("opener").c_str(), 1);
  const std::string result = rig.dir.write("Pt_IT.dat", "\n1\t");
  // File answers are used in order: the empty name is a cancelled choice, the second names the
  // result file.
  rig.drv.answerFile(false, "", 1);
  rig.drv.answerFile(false, result, 1);
  rig.drv.on(164, [](DialogView& d) { d.menu(32773); });
  rig.drv.on(164, [](DialogView& d) { d.menu(32773); });
  rig.drv.on(164, [](DialogView& d) { d.click(1044); });
  CMainMenuDlg menu(gTrackerLink);
  EXPECT_EQ(menu.DoModal(), win::IDOK);
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  ASSERT_EQ(rig.drv.files().size(), 2u);
  EXPECT_EQ(rig.drv.files()[0].request.defExt, "dat");
  EXPECT_EQ(waitForFile(rig.dir.file("opener.args")), "run\n" + result + "\n");
  // The closing question is the one box shown, so the cancelled choice raised no error.
  EXPECT_EQ(rig.drv.boxTextIds(), (std::vector<unsigned>{61273}));
  ::unsetenv("VORN_OPENER");
}

TEST_F(MenusTest, AResultFileThatCannotBeOpenedEndsQtuneWith1) {
  rig.drv.answerFile(false, rig.dir.file("missing.dat"));
  rig.drv.on(164, [](DialogView& d) { d.menu(32773); });
  CMainMenuDlg menu(gTrackerLink);
  EXPECT_EQ(menu.DoModal(), -1);
  EXPECT_EQ(takeQuitCode(), 1);
  ASSERT_FALSE(rig.drv.boxes().empty());
  EXPECT_EQ(rig.drv.boxes().back().request.text, "Error: open the file");
}

TEST_F(MenusTest, HoverTextsAndHelp) {
  installStub("opener");
  ::setenv("VORN_OPENER", rig.dir.file("opener").c_str(), 1);
  rig.dir.write("VORNQTUNE.HLP", "help\n");
  std::vector<unsigned> ids;
  std::string cleared;
  // A hover's text is read in the step after it, once the menu has updated field 1047.
  rig.drv.on(164, [](DialogView& d) { d.hover(1052); });
  rig.drv.on(164, [&](DialogView& d) {
    ids.push_back(d.stringId(1047));
    d.hover(1073);
  });
  rig.drv.on(164, [&](DialogView& d) {
    ids.push_back(d.stringId(1047));
    d.hoverDialog();
  });
  rig.drv.on(164, [&](DialogView& d) {
    cleared = d.text(1047);
    // In the main menu 1029 is Help, although the same id is Run in the pointing menu; ids have
    // meaning only within their dialog.
    d.click(1029);
  });
  rig.drv.on(164, [](DialogView& d) { d.click(1044); });
  CMainMenuDlg menu(gTrackerLink);
  EXPECT_EQ(menu.DoModal(), win::IDOK);
  EXPECT_EQ(ids, (std::vector<unsigned>{61353, 61331}));
  // Leaving the buttons sets the text to one space, not to an empty string.
  EXPECT_EQ(cleared, " ");
  EXPECT_EQ(waitForFile(rig.dir.file("opener.args")), "run\n" + rig.dir.file("VORNQTUNE.HLP") + "\n");
  ::unsetenv("VORN_OPENER");
}

TEST_F(MenusTest, SideMountedPointingSwitchesTheServoOffFirst) {
  rig.drv.on(164, [](DialogView& d) { d.click(1052); });
  // Dialog 163 is answered only after the simulated tracker has logged "servo OFF", so a menu that
  // never sent it could not pass this step.
  rig.drv.onWhen(163, [&](DialogView&) { return rig.seen("servo OFF") > 0; }, [](DialogView& d) { d.click(1); });
  rig.drv.on(164, [](DialogView& d) { d.click(1044); });
  CMainMenuDlg menu(gTrackerLink);
  EXPECT_EQ(menu.DoModal(), win::IDOK);
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (Call{"it", 2, 0, 0}));
  EXPECT_EQ(calls[0].vertical, 0);
  EXPECT_FALSE(gTrackerLink.loggedIn());
  // By the time the menu has ended, it must have logged out and closed the session it used for the
  // servo command.
  EXPECT_EQ(gTrackerLink.session(), 0);
}

TEST_F(MenusTest, SequenceRunsInterimTestRoutineAimCompensationAndTac) {
  installStub("Qsight");
  rig.drv.answerBox(61307, win::IDOK);
  std::vector<std::string> lines;
  std::vector<win::COLORREF> firstLabel;
  // Each step of dialog 162 shows the procedure that is due in 1064, and 1027 runs it.
  rig.drv.on(162, [&](DialogView& d) {
    lines.push_back(d.text(1064));
    firstLabel.push_back(d.back(1061));
    d.click(1027);
  });
  rig.drv.on(162, [&](DialogView& d) {
    lines.push_back(d.text(1064));
    d.click(1027);
  });
  rig.drv.on(162, [&](DialogView& d) {
    lines.push_back(d.text(1064));
    // 1061 is the label of the first procedure and 1063 of the third. Each is sampled while its
    // own step is due, so both must have the highlight colour.
    firstLabel.push_back(d.back(1063));
    d.click(1027);
  });
  CSequenceDlg seq;
  EXPECT_EQ(seq.DoModal(), win::IDOK);
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  EXPECT_EQ(lines, (std::vector<std::string>{" IT", " RAC", " TAC"}));
  EXPECT_EQ(firstLabel, (std::vector<win::COLORREF>{0xCBEFF5, 0xCBEFF5}));
  // The TAC gets rac 1 because the RAC ran before it; in the two-step run below the same argument
  // is 0.
  EXPECT_EQ(calls, (std::vector<Call>{{"it", 0, 0, 0}, {"afterRac", 0, 0, 0}, {"tac", 4, 1, 0}}));
  EXPECT_EQ(waitForFile(rig.dir.file("Qsight.args")), "run\n127.0.0.1\n");

  // Two steps; a cancelled TAC stops the sequence.
  calls.clear();
  tacResult = win::IDCANCEL;
  std::string third;
  // 1050 switches to the sequence without the RAC, which leaves the third label empty.
  rig.drv.on(162, [&](DialogView& d) { d.click(1050); });
  rig.drv.on(162, [&](DialogView& d) {
    third = d.text(1063);
    d.click(1027);
  });
  rig.drv.on(162, [](DialogView& d) { d.click(1027); });
  CSequenceDlg two;
  EXPECT_EQ(two.DoModal(), win::IDCANCEL);
  EXPECT_EQ(third, "");
  EXPECT_EQ(calls, (std::vector<Call>{{"it", 0, 0, 0}, {"tac", 4, 0, 0}}));
}

TEST_F(MenusTest, SmallPrompts) {
  // This prompt returns the id of the pressed button as its result.
  rig.drv.on(104, [](DialogView& d) { d.click(1036); });
  CTwoChoiceDlg first;
  EXPECT_EQ(first.DoModal(), 1036);
  rig.drv.on(104, [](DialogView& d) { d.click(1023); });
  CTwoChoiceDlg second;
  EXPECT_EQ(second.DoModal(), 1023);
  rig.drv.on(232, [](DialogView& d) { d.click(2); });
  COldTac2Dlg old;
  EXPECT_EQ(old.DoModal(), win::IDCANCEL);
  // The squareness prompt: a TAC2 first starts pointing with the flag set.
  int flag = -1;
  rig.drv.on(165, [](DialogView& d) { d.click(1070); });
  // The flag is read inside the callback, at the moment pointing would start. Its initial -1 tells
  // a callback that never ran from one that saw 0.
  CSquarenessPromptDlg prompt([&] { flag = gTac2ForSquareness; });
  EXPECT_EQ(prompt.DoModal(), win::IDOK);
  EXPECT_EQ(flag, 1);
  rig.drv.on(165, [](DialogView& d) { d.click(1030); });
  // The null callback is not needed on this path: 1030 leads to the squareness menu, which the
  // hook records.
  CSquarenessPromptDlg menu(nullptr);
  EXPECT_EQ(menu.DoModal(), win::IDOK);
  EXPECT_EQ(calls, (std::vector<Call>{{"squareness", 0, 0, 0}}));
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
}

}  // namespace

namespace {

TEST_F(MenusTest, EscapeAndTheCloseBoxAskBeforeAMenuEnds) {
  rig.drv.on(155, [](DialogView& d) { d.close(); });
  CPointingMenuDlg pointing;
  EXPECT_EQ(pointing.DoModal(), win::IDCANCEL);
  EXPECT_EQ(pointing.runChoice(), 0);
  rig.drv.on(164, [](DialogView& d) { d.key(win::VK_ESCAPE); });
  CMainMenuDlg menu(gTrackerLink);
  // The main menu ends with IDOK even by Escape, whereas the pointing menu gives IDCANCEL and a
  // run choice of 0.
  EXPECT_EQ(menu.DoModal(), win::IDOK);
  EXPECT_EQ(rig.drv.boxTextIds(), (std::vector<unsigned>{61273, 61273}));
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
}

}  // namespace
