// Qtherm whole: connecting, the revision check, reading, selecting, writing and saving, failures.
#include "qtherm_run.h"

#include <algorithm>
#include <fstream>

#include "win/dialog.h"

namespace qtherm_test {
namespace {

using namespace win;

TEST_F(QthermRun, CommandLineAddressConnectsReadsSelectsWritesAndSaves) {
  // Values as the controller holds them: second words that must survive, mixed material styles.
  for (int j = 0; j < 8; ++j) {
    // The first word is the style the dialog changes; the second is a marker unique to the jack,
    // so jack 2 holds 102 for air and 202 for material.
    otcu.setValue(air(j), rec(0, 100 + j));
    otcu.setValue(mat(j), rec(j == 2 ? 1 : 0, 200 + j));
  }
  // Answering Yes is what triggers the write and the save here: the steps below click OK, not the
  // Write button.
  drv.answerBoxText("has not been written", IDYES);
  drv.on(102, [](DialogView& d) {
    // Nothing is selected or changed yet, so there is nothing to write, restore or restyle.
    EXPECT_FALSE(d.enabled(kWrite));
    EXPECT_FALSE(d.enabled(kRestore));
    EXPECT_FALSE(d.enabled(kAirNew));
    d.click(kJack[0]);
  });
  // Shift from jack 0 to jack 6 stays in one column and takes the even jacks 0, 2, 4 and 6.
  drv.on(102, [](DialogView& d) { d.click(kJack[6], MK_SHIFT); });
  drv.on(102, [](DialogView& d) {
    EXPECT_EQ(selectedJacks(d), (std::vector<int>{0, 2, 4, 6}));
    EXPECT_EQ(d.value(kAirOriginal), 1);
    EXPECT_EQ(d.value(kAirNew), 0);
    // Jack 2 has the new material style, the others the original one: both are checked.
    EXPECT_EQ(d.value(kMaterialOriginal), 1);
    EXPECT_EQ(d.value(kMaterialNew), 1);
    EXPECT_TRUE(d.enabled(kAirNew));
    d.click(kAirNew);
  });
  drv.on(102, [](DialogView& d) {
    EXPECT_TRUE(d.enabled(kWrite));
    EXPECT_TRUE(d.enabled(kRestore));
    d.click(IDOK);
  });
  EXPECT_EQ(run({"127.0.0.1"}), 0);
  EXPECT_TRUE(drv.ok()) << drv.report();
  EXPECT_EQ(captions(), (std::vector<std::string>{"CONFIGURATION NOT SAVED"}));
  EXPECT_EQ(drv.boxes()[0].request.text,
            "The current configuration has not been written to the tracker.\nDo you want to write it to the tracker now?");

  const auto log = otcu.log();
  // An assertion rather than an expectation, because the next lines index the first two entries.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "USER factory");
  EXPECT_EQ(log[1], "PASS ****");
  // One stored list per transfer, shown by its first name: the revision read, the read of all
  // values, then the write. A further read or write would add an entry.
  EXPECT_EQ(namesStored(),
            (std::vector<std::string>{"FIRMWARE_REV.INT_OUTPUT", "AIR_TEMP_1.COMP_TYPE", "AIR_TEMP_1.COMP_TYPE"}));
  EXPECT_EQ(logCount("savecfg"), 1u);
  EXPECT_EQ(otcu.savecfgCount(), 1);
  // The even jacks get air style 1 and keep their second word, so jack 2 ends as 1 and 102.
  // Material was not clicked, so jack 2 keeps its 1 and the others their 0.
  for (int j = 0; j < 8; ++j) {
    const bool changed = j % 2 == 0;
    EXPECT_EQ(word(*otcu.value(air(j)), 0), changed ? 1 : 0) << j;
    EXPECT_EQ(word(*otcu.value(air(j)), 1), 100 + j) << j;
    EXPECT_EQ(word(*otcu.value(mat(j)), 0), j == 2 ? 1 : 0) << j;
    EXPECT_EQ(word(*otcu.value(mat(j)), 1), 200 + j) << j;
  }
  // The password is neither shown nor in the driver's log.
  EXPECT_EQ(drv.report().find("5071"), std::string::npos);
}

TEST_F(QthermRun, RevisionBelow26SendsBackToTheConnectDialog) {
  struct Case {
    Value revision;
    bool old;
  };
  // The pairs lie on both sides of 2.6 and show that the first number decides before the second:
  // 1.9 is old although 9 is above 6, and 3.0 is accepted although 0 is below it.
  const Case cases[] = {{{2, 5, 1, 0}, true}, {{1, 9, 9, 0}, true}, {{2, 6, 0, 0}, false}, {{3, 0, 0, 'A'}, false}};
  for (const Case& c : cases) {
    // Labels a failure with the revision's first two numbers, so 2.5 shows as 25.
    SCOPED_TRACE(int(c.revision[0]) * 10 + c.revision[1]);
    otcu.setValue("FIRMWARE_REV.INT_OUTPUT", c.revision);
    otcu.clearLog();
    // The driver keeps its boxes across the runs of this loop, so the checks compare against the
    // count before the run. The controller's log is cleared instead.
    const size_t boxes = drv.boxes().size();
    if (c.old) {
      // The second connect dialog waits for the engineer: cancel ends the program.
      drv.onWhen(141, [](DialogView& d) { return d.enabled(1008); }, [](DialogView& d) { d.click(IDCANCEL); });
    } else {
      drv.on(102, [](DialogView& d) { d.click(IDOK); });
    }
    run({"127.0.0.1"});
    EXPECT_TRUE(drv.ok()) << drv.report();
    const size_t retr = logCount("retr");
    if (c.old) {
      ASSERT_EQ(drv.boxes().size(), boxes + 1);
      EXPECT_EQ(drv.boxes().back().request.caption, "OLD REVISION");
      EXPECT_EQ(drv.boxes().back().request.text, "Tracker Firmware older than revison 2.6.");
      EXPECT_EQ(retr, 1u);  // the revision only
      // The session with the old controller is closed by command before the engineer is asked
      // again.
      EXPECT_EQ(logCount("QUIT"), 1u);
    } else {
      EXPECT_EQ(drv.boxes().size(), boxes);
      EXPECT_EQ(retr, 2u);  // the revision, then the 16 values
    }
  }
}

TEST_F(QthermRun, InvalidCommandLineAddressOpensTheConnectDialogWithTheIniAddress) {
  // win.ini names the directory in which kestrova.ini is looked up, so both are needed for the
  // address to be found.
  dir.write("win.ini", "[VornKestrova]\nConfig File Path=" + dir.path().string() + "\n");
  dir.write("kestrova.ini", "[Trackers]\nIP=10.1.2.3\n");
  drv.on(141, [&](DialogView& d) {
    EXPECT_EQ(d.text(1009), "10");
    EXPECT_EQ(d.text(1010), "1");
    EXPECT_EQ(d.text(1011), "2");
    EXPECT_EQ(d.text(1012), "3");
    EXPECT_TRUE(d.enabled(1008));
    EXPECT_FALSE(d.visible(1023));
    // 256 is the smallest value above the range of an address part.
    d.type(1012, "256");
  });
  drv.on(141, [](DialogView& d) { d.click(1008); });  // refused by the range check
  drv.on(141, [&](DialogView& d) {
    // The refused click leaves the dialog open and usable, so it can still be cancelled.
    EXPECT_TRUE(d.enabled(1008));
    d.click(IDCANCEL);
  });
  run({"127.0.0.300"});
  EXPECT_TRUE(drv.ok()) << drv.report();
  // Neither the bad argument nor the bad field may lead to a connection attempt that reaches the
  // controller.
  EXPECT_EQ(otcu.sessions(), 0);
  ASSERT_EQ(drv.boxes().size(), 1u);  // the range check's
  EXPECT_NE(drv.boxes()[0].request.text.find("255"), std::string::npos) << drv.boxes()[0].request.text;
}

TEST_F(QthermRun, FailedConnectShowsConnectFailedAndAsksAgain) {
  // The connection itself succeeds; it is the login that is refused.
  otcu.setReply("PASS", Reply::custom("530 Login incorrect"));
  // The condition holds the step back until button 1008 is enabled, when the dialog is waiting for
  // input again.
  drv.onWhen(141, [](DialogView& d) { return d.enabled(1008); }, [](DialogView& d) { d.click(IDCANCEL); });
  run({"127.0.0.1"});
  EXPECT_TRUE(drv.ok()) << drv.report();
  EXPECT_EQ(captions(), (std::vector<std::string>{"CONNECT FAILED"}));
  EXPECT_EQ(drv.boxes()[0].request.type, MB_OK | MB_ICONSTOP);
}

// A broken connection (14) offers to reconnect; Yes reconnects and reads the values again only
// when the last read failed.
TEST_F(QthermRun, ResetOffersReconnectAndRereadsOnlyAfterAFailedRead) {
  struct Case {
    const char* name;
    const char* verb;     // the command reset by the controller
    int button;           // Restore or Write
    size_t reads;         // value reads in all (the revision twice)
  };
  // Restore counts five RETR commands: revision, values, the read that is reset, then revision and
  // values again. Save counts three: revision, values, and the revision after reconnecting, since
  // the values in the dialog are still good.
  const Case cases[] = {{"restore", "RETR", kRestore, 5}, {"save", "SAVECFG", kWrite, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    otcu.clearLog();
    // Both cases share one controller, so the air values go back to 0 before each run.
    for (int j = 0; j < 8; ++j) otcu.setValue(air(j), rec(0, 0));
    drv.answerBoxText("reconnect", IDYES, 1);
    // Just the save case gets this far with a change pending; after the restore case the values
    // are fresh and OK closes without asking.
    drv.answerBoxText("has not been written", IDYES, 1);
    drv.on(102, [](DialogView& d) { d.click(kJack[0]); });
    drv.on(102, [](DialogView& d) { d.click(kAirNew); });
    drv.on(102, [&](DialogView& d) {
      // The faults are set inside the step, after the first connect and read have gone through
      // undisturbed.
      otcu.setReply(c.verb, Reply::reset());
      otcu.setReply("USER", Reply::hold());  // the reconnect waits for the step below
      d.click(c.button);
    });
    drv.on(141, [&](DialogView&) {
      // Dropping the replies also removes the reset, so the repeated read or save succeeds; the
      // release then lets the held login go on.
      otcu.clearReplies();
      otcu.release();
    });
    drv.on(102, [&](DialogView& d) {
      // After a failed read the values are read again (and the change is gone); after a failed
      // save the change is still there to be written.
      EXPECT_EQ(d.enabled(kWrite), c.button == kWrite);
      d.click(IDOK);
    });
    run({"127.0.0.1"});
    EXPECT_TRUE(drv.ok()) << drv.report();
    EXPECT_EQ(logCount("retr"), c.reads);
    // One login at the start and one for the reconnect.
    EXPECT_EQ(logCount("USER factory"), 2u);
    ASSERT_FALSE(drv.boxes().empty());
    // In the save case the Yes on leaving writes the kept change, giving 1; in the restore case
    // the change was lost with the reread, so 0 remains.
    EXPECT_EQ(word(*otcu.value(air(0)), 0), c.button == kWrite ? 1 : 0);
  }
  std::vector<std::string> texts;
  for (const auto& b : drv.boxes()) texts.push_back(b.request.caption);
  // Boxes of both cases in order: the first belongs to restore, the other two to save.
  EXPECT_EQ(texts, (std::vector<std::string>{"COMM ERROR", "COMM ERROR", "CONFIGURATION NOT SAVED"}));
  EXPECT_EQ(drv.boxes()[0].request.text,
            "A communication error occured that caused the connection\nto the tracker to be closed.  Would you like to "
            "try to\nreconnect?  Pressing NO will close the application.");
}

TEST_F(QthermRun, SaveFailureShowsTheWriteErrorAndKeepsTheChange) {
  // The values are accepted and the failure comes from the second half of the transfer, the save.
  otcu.setReply("SAVECFG", Reply::custom("556 Command failed"));
  drv.answerBoxText("has not been written", IDNO);
  drv.on(102, [](DialogView& d) { d.click(kJack[3]); });
  drv.on(102, [](DialogView& d) { d.click(kMaterialNew); });
  drv.on(102, [](DialogView& d) { d.click(kWrite); });
  drv.on(102, [](DialogView& d) {
    // The change still counts as unwritten after the failed save, so Write stays enabled and OK
    // asks before leaving.
    EXPECT_TRUE(d.enabled(kWrite));
    d.click(IDOK);
  });
  run({"127.0.0.1"});
  EXPECT_TRUE(drv.ok()) << drv.report();
  EXPECT_EQ(captions(), (std::vector<std::string>{"COMM ERROR", "CONFIGURATION NOT SAVED"}));
  EXPECT_EQ(drv.boxes()[0].request.text, "Unable to write temperature input\ninformation from tracker.");
  // The command arrived once and was not retried; the controller's own count of saves stays 0.
  EXPECT_EQ(logCount("savecfg"), 1u);
  EXPECT_EQ(otcu.savecfgCount(), 0);
  EXPECT_EQ(word(*otcu.value(mat(3)), 0), 1);  // written, not kept
}

TEST_F(QthermRun, OkWithUnwrittenChangesAsksAndCancelKeepsTheDialog) {
  // Each answer serves one box, in this order: Cancel returns to the dialog with the change
  // intact, then No leaves and discards it.
  drv.answerBoxText("has not been written", IDCANCEL, 1);
  drv.answerBoxText("has not been written", IDNO, 1);
  drv.on(102, [](DialogView& d) { d.click(kJack[1]); });
  drv.on(102, [](DialogView& d) { d.click(kAirNew); });
  // Escape and closing the window both go through the same question as OK.
  drv.on(102, [](DialogView& d) { d.key(VK_ESCAPE); });
  drv.on(102, [](DialogView& d) {
    EXPECT_TRUE(d.enabled(kWrite));
    d.close();
  });
  run({"127.0.0.1"});
  EXPECT_TRUE(drv.ok()) << drv.report();
  EXPECT_EQ(captions(), (std::vector<std::string>{"CONFIGURATION NOT SAVED", "CONFIGURATION NOT SAVED"}));
  EXPECT_EQ(drv.boxes()[0].request.type, MB_YESNOCANCEL | MB_ICONQUESTION);
  EXPECT_EQ(otcu.savecfgCount(), 0);
  // Neither answer wrote anything, so the controller still has the old style.
  EXPECT_EQ(word(*otcu.value(air(1)), 0), 0);
}

TEST_F(QthermRun, FactoryPasswordIsTheWinIniSetting) {
  vorn::simotcu::Options options;
  options.factoryPassword = "k7!x";
  // A second controller is needed because the password is fixed by its options; the port variable
  // set below steers Qtherm to it instead of the fixture's.
  vorn::simotcu::Controller other(options);
  ASSERT_TRUE(other.start()) << other.error();
  ::setenv("VORN_OTCU_PORT", std::to_string(other.port()).c_str(), 1);
  other.setValue("FIRMWARE_REV.INT_OUTPUT", {2, 6, 0, 0});
  // The default password is refused by this controller, the setting is taken.
  drv.onWhen(141, [](DialogView& d) { return d.enabled(1008); }, [](DialogView& d) { d.click(IDCANCEL); });
  run({"127.0.0.1"});
  EXPECT_EQ(captions(), (std::vector<std::string>{"CONNECT FAILED"}));
  // Written between the runs, so the same program and controller differ just in this setting.
  dir.write("win.ini", "[VornKestrova]\nFactoryPassword=k7!x\n");
  drv.on(102, [](DialogView& d) { d.click(IDOK); });
  run({"127.0.0.1"});
  EXPECT_TRUE(drv.ok()) << drv.report();
  // Still the single box from the first run: the second login raised none.
  EXPECT_EQ(captions(), (std::vector<std::string>{"CONNECT FAILED"}));
  // The refused login counts as a session too.
  EXPECT_EQ(other.sessions(), 2);
  const auto log = other.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "PASS ****"), 2);
  EXPECT_EQ(drv.report().find("k7!x"), std::string::npos);
  // run() waits for the fixture's controller to be logged out, not this one, so its session end is
  // awaited here.
  EXPECT_TRUE(other.waitUntil([&] { return !other.loggedIn(); }));
}

TEST_F(QthermRun, AboutItemOpensTheAboutBox) {
  drv.on(102, [](DialogView& d) { d.menu(16); });
  drv.on(100, [](DialogView& d) { d.click(IDOK); });
  // The main dialog must take input again once the About box is closed.
  drv.on(102, [](DialogView& d) {
    EXPECT_EQ(d.caption(), "External Temperature Configuration");
    d.click(IDOK);
  });
  run({"127.0.0.1"});
  EXPECT_TRUE(drv.ok()) << drv.report();
}

}  // namespace
}  // namespace qtherm_test
