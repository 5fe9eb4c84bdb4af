// The sample dialog program under the driver: nested and modeless dialogs, step machines, boxes.
#include "sample_fixture.h"

using namespace win;
using vorn::ui::DialogView;
using Trace = std::vector<std::string>;

// Plays a user against the sample program. Steps and answers are queued on the driver before run()
// starts; a step is tied to a dialog number and runs when that dialog can be reached, and boxes
// are answered by rules for their text id. run() returns only when the program has ended, so the
// checks after it see the finished trace, boxes and failures. Steps that share values capture
// locals by reference, which works because run() finishes within the test. A test that leaves
// through the main menu queues exitFromMain last.
TEST_F(SampleProgram, QuitFromInnermostOfThreeNestedDialogsEndsWithItsCode) {
  drv.on(100, [](DialogView& d) { d.click(1001); });
  drv.on(101, [](DialogView& d) { d.click(1101); });
  drv.on(102, [](DialogView& d) { d.click(1201); });
  drv.on(103, [&](DialogView& d) {
    // Three dialogs deep: the outer ones are disabled under their modal child.
    EXPECT_EQ(drv.activeDialog(), d.hwnd());
    EXPECT_FALSE(drv.dialog(102).valid());
    EXPECT_FALSE(drv.dialog(100).valid());
    d.click(1301);
  });
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(trace(), (Trace{"103 quit", "103 returned -1", "102 returned -1", "101 returned -1", "100 returned -1"}));
  EXPECT_TRUE(drv.ok()) << drv.report();
  EXPECT_EQ(drv.pendingSteps(), 0u);
  EXPECT_FALSE(vorn::quitPending());
}

TEST_F(SampleProgram, EndDialogThenNewModalFromSameHandler) {
  drv.on(100, [](DialogView& d) { d.click(1001); });
  drv.on(101, [](DialogView& d) { d.click(1102); });
  // Escape leaves dialog 103 open, which is why the second step for 103 still finds it and can
  // press Enter.
  drv.on(103, [&](DialogView& d) {
    // The ended dialog is hidden and no longer the one a step can reach.
    EXPECT_FALSE(drv.dialog(101).valid());
    d.key(VK_ESCAPE);  // overridden: ignored
  });
  drv.on(103, [](DialogView& d) { d.key(VK_RETURN); });  // overridden: ends with 77
  exitFromMain();
  EXPECT_EQ(run(), 0);
  // 101 ended first but returns after 103, because its handler was still waiting in the new modal
  // dialog.
  EXPECT_EQ(trace(), (Trace{"101 ended", "103 escape ignored", "103 enter", "103 returned 77", "101 returned 1",
                            "100 returned 1"}));
  EXPECT_TRUE(drv.ok()) << drv.report();
}

TEST_F(SampleProgram, ModelessDialogRunsBesideTheMainDialog) {
  drv.on(100, [](DialogView& d) { d.click(1002); });
  drv.on(110, [&](DialogView& d) {
    EXPECT_EQ(d.stringId(1101), 3001u);
    EXPECT_EQ(d.text(1101), "Waiting for the tracker");
    // The main dialog stays usable: hover there while the modeless one is open.
    drv.dialog(100).hover(1001);
  });
  // Written by the step on the main dialog and read by the later step on 110.
  DWORD since = 0;
  drv.on(100, [&](DialogView& d) {
    EXPECT_EQ(d.stringId(1047), 3010u);
    since = GetTickCount();
  });
  // Its timer ticks every second while the driver waits.
  drv.onWhen(110, [](DialogView& d) { return d.text(1103) == "3"; }, [&](DialogView& d) {
    // The third tick comes 3 s after the modeless dialog opened. since was taken within its first
    // second, so between 2 and 3 s have passed.
    EXPECT_GE(GetTickCount() - since, 2000u);
    EXPECT_LE(GetTickCount() - since, 3000u);
    d.click(1102);
  });
  // Checks that 110 is gone while the main dialog still runs; its own button only destroyed its
  // window.
  drv.on(100, [&](DialogView&) { EXPECT_FALSE(drv.dialog(110).valid()); });
  exitFromMain();
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(drv.ok()) << drv.report();
}

TEST_F(SampleProgram, StepMachinePollsThenGuardExpires) {
  DWORD opened = 0;
  drv.on(100, [&](DialogView& d) {
    opened = GetTickCount();
    d.click(1003);
  });
  // Button 1203 becomes enabled when polling is over. The step only looks and does not click, so
  // the guard is left to expire.
  drv.onWhen(120, [](DialogView& d) { return d.enabled(1203); }, [](DialogView& d) {
    // Guiding: the poll has finished.
    EXPECT_EQ(d.stringId(1201), 3002u);
    EXPECT_EQ(d.back(1202), 0xCFFDFEu);
    EXPECT_EQ(d.fore(1202), 0x800000u);
    EXPECT_EQ(d.stringId(1202), 3002u);
  });
  exitFromMain();
  EXPECT_EQ(run(), 0);
  // The indexed reads below need five entries, so the test stops here if there are fewer.
  ASSERT_GE(trace().size(), 5u);
  EXPECT_EQ(trace()[0], "start at " + std::to_string(opened));
  EXPECT_EQ(trace()[1], "next 1 at " + std::to_string(opened + 500));    // five polls of 100 ms
  EXPECT_EQ(trace()[2], "guard at " + std::to_string(opened + 60500));   // the 60 s guard
  EXPECT_EQ(trace()[3], "end 0");
  // 2 is IDCANCEL, the result the guard passes to EndDialog.
  EXPECT_EQ(trace()[4], "120 returned 2");
  // The guard's warning comes first and the exit question of the main menu second.
  ASSERT_EQ(drv.boxes().size(), 2u);
  EXPECT_EQ(drv.boxes()[0].request.textId, 3005u);
  EXPECT_EQ(drv.boxes()[0].request.captionId, 3006u);
  EXPECT_EQ(drv.boxes()[0].request.ownerTemplateId, 120);
  EXPECT_EQ(drv.boxes()[0].request.type, MB_OK | MB_ICONWARNING);
  EXPECT_EQ(drv.beeps(), (std::vector<UINT>{MB_ICONWARNING}));
  EXPECT_TRUE(drv.ok()) << drv.report();
}

TEST_F(SampleProgram, StepMachineCompletes) {
  drv.on(100, [](DialogView& d) { d.click(1003); });
  drv.onWhen(120, [](DialogView& d) { return d.enabled(1203); }, [](DialogView& d) { d.click(1203); });
  // An empty step that waits until the main dialog can be reached again, so the exit click is not
  // played before the procedure is over.
  drv.on(100, [](DialogView&) {});  // after the procedure
  exitFromMain();
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(trace().back(), "100 returned 1");
  EXPECT_EQ(trace()[trace().size() - 2], "120 returned 1");
  // Only the exit question appeared, which shows that the click stopped the guard before its
  // warning.
  EXPECT_EQ(drv.boxTextIds(), (std::vector<unsigned>{2001}));
  EXPECT_TRUE(drv.ok()) << drv.report();
}

TEST_F(SampleProgram, CloseBoxAsksAndStopsTheProcedure) {
  // Limited to one use: the first question gets No, and later ones fall to the Yes rule added by
  // exitFromMain.
  drv.answerBox(2001, IDNO, 1);
  drv.on(100, [](DialogView& d) { d.click(1003); });
  drv.on(120, [](DialogView& d) { d.close(); });       // No: goes on
  drv.on(120, [](DialogView& d) { d.key(VK_ESCAPE); });  // then Yes (the exit rule)
  exitFromMain();
  EXPECT_EQ(run(), 0);
  // The same question three times: the close box (No), Escape (Yes) and Exit on the main menu
  // (Yes).
  EXPECT_EQ(drv.boxTextIds(), (std::vector<unsigned>{2001, 2001, 2001}));
  EXPECT_EQ(drv.boxes()[0].answer, IDNO);
  EXPECT_EQ(drv.boxes()[1].answer, IDYES);
  EXPECT_NE(std::find(trace().begin(), trace().end(), "120 returned 2"), trace().end());
}

TEST_F(SampleProgram, DataExchangeRefusesNumberOutOfRange) {
  drv.on(100, [](DialogView& d) { d.click(1005); });
  drv.on(140, [](DialogView& d) {
    EXPECT_EQ(d.text(1401), "5");  // loaded by OnInitDialog
    // One above the upper limit of 9999, which itself is accepted further down.
    d.type(1401, "10000");
  });
  drv.on(140, [](DialogView& d) { d.key(VK_RETURN); });
  drv.on(140, [&](DialogView& d) {
    ASSERT_EQ(drv.boxes().size(), 1u);
    EXPECT_EQ(drv.boxes()[0].request.text, "Please enter an integer between 0 and 9999.");
    EXPECT_EQ(d.focusId(), 1401);  // still open, focus on the field
    // Not a number at all, so the next refusal comes from the conversion, with a different message
    // from the range check.
    d.type(1401, "abc");
  });
  drv.on(140, [](DialogView& d) { d.click(IDOK); });
  drv.on(140, [&](DialogView& d) {
    EXPECT_EQ(drv.boxes().back().request.text, "Please enter an integer.");
    d.type(1401, "9999");
  });
  drv.on(140, [](DialogView& d) { d.type(1402, "Ann Lee"); });
  drv.on(140, [](DialogView& d) { d.click(IDOK); });
  exitFromMain();
  EXPECT_EQ(run(), 0);
  // Result IDOK, then the number and the name as they were copied into the dialog object.
  EXPECT_NE(std::find(trace().begin(), trace().end(), "140 returned 1 9999 Ann Lee"), trace().end());
  EXPECT_TRUE(drv.ok()) << drv.report();
}

TEST_F(SampleProgram, HoverShowsHelpStringAndDialogClearsIt) {
  drv.on(100, [](DialogView& d) {
    EXPECT_EQ(d.captionStringId(), 2002u);
    EXPECT_EQ(d.caption(), "Sample");
    d.hover(1003);
  });
  drv.on(100, [](DialogView& d) {
    EXPECT_EQ(d.stringId(1047), 3011u);
    EXPECT_EQ(d.text(1047), "Runs the step machine");
    d.hoverDialog();
  });
  drv.on(100, [](DialogView& d) {
    EXPECT_EQ(d.text(1047), " ");
    // Setting literal text drops the link to the string resource, so the id falls back to 0.
    EXPECT_EQ(d.stringId(1047), 0u);
    d.key(VK_RETURN);  // the main menu ignores Enter
  });
  exitFromMain();
  EXPECT_EQ(run(), 0);
  // A single entry shows that Enter neither ended the main dialog nor opened another.
  EXPECT_EQ(trace(), (Trace{"100 returned 1"}));
}

TEST_F(SampleProgram, OpenFileDialogAnsweredByRule) {
  std::string doc = dir.write("result.dat", "1\n");
  // The opener is replaced by the argument-dumping helper, so no real viewer starts, and
  // ARGDUMP_OUT tells the helper where to write.
  setenv("VORN_OPENER", VORN_ARGDUMP, 1);
  setenv("ARGDUMP_OUT", dir.file("opened.txt").c_str(), 1);
  drv.answerFile(false, "", 1);                  // first: cancelled
  drv.answerFile(false, dir.file("result"), 1);  // then: the default extension is added
  drv.on(100, [](DialogView& d) { d.menu(32773); });
  drv.on(100, [](DialogView& d) { d.menu(32773); });
  exitFromMain();
  EXPECT_EQ(run(), 0);
  ASSERT_EQ(drv.files().size(), 2u);
  EXPECT_EQ(drv.files()[0].request.defExt, "dat");
  // The NUL-separated filter is reported with a bar between its parts.
  EXPECT_EQ(drv.files()[0].request.filter, "*.dat|*.dat");
  EXPECT_FALSE(drv.files()[0].request.save);
  // One "open" entry for two menu commands, since the cancelled file box returns before anything
  // is recorded.
  EXPECT_EQ(trace(), (Trace{"open " + doc + " ok", "100 returned 1"}));
  // The environment belongs to the whole process, so later tests would inherit both variables.
  unsetenv("VORN_OPENER");
  unsetenv("ARGDUMP_OUT");
}

TEST_F(SampleProgram, FailedOpenShowsLiteralBoxAndQuitsWithOne) {
  drv.answerFile(false, dir.file("absent.dat"));
  drv.on(100, [](DialogView& d) { d.menu(32773); });
  // No exit step is queued: the failed open posts the quit itself, with code 1.
  EXPECT_EQ(run(), 1);
  ASSERT_EQ(drv.boxes().size(), 1u);
  EXPECT_EQ(drv.boxes()[0].request.text, "Error: open the file");
  EXPECT_EQ(drv.boxes()[0].request.textId, 0u);
  EXPECT_TRUE(drv.ok()) << drv.report();
}

TEST_F(SampleProgram, MissingLanguageLibraryShowsProgramsMessageAndEnds) {
  // The fixture copies only the English library, so the German one is a supported choice that
  // cannot be loaded.
  dir.write("sample.ini", "[Languages]\nSelectedLanguage=German\n");
  EXPECT_EQ(run(), 0);
  ASSERT_EQ(drv.boxes().size(), 1u);
  EXPECT_EQ(drv.boxes()[0].request.text,
            "The German library SampleGerman.so could not be loaded.\nThe application must terminate.");
  EXPECT_EQ(drv.boxes()[0].request.type, MB_OK | MB_ICONSTOP);
  EXPECT_TRUE(trace().empty());  // no dialog was opened
}

TEST_F(SampleProgram, UnsupportedLanguageFallsBackToEnglish) {
  // Lower case on purpose: names are compared exactly, and the message repeats the setting as it
  // was written.
  dir.write("sample.ini", "[Languages]\nSelectedLanguage=english\n");
  exitFromMain();
  EXPECT_EQ(run(), 0);
  ASSERT_EQ(drv.boxes().size(), 2u);
  EXPECT_EQ(drv.boxes()[0].request.text,
            "The english language is not supported.\nThe default language, English, will be loaded instead.");
  EXPECT_EQ(drv.boxes()[1].request.textId, 2001u);
}

TEST_F(SampleProgram, StepWaitingForDialogThatNeverComesFailsAndEnds) {
  // Ten minutes in milliseconds. No dialog 999 exists, so the step can only end by this timeout,
  // which also aborts the program.
  drv.setStepTimeout(10 * 60 * 1000);
  drv.on(999, [](DialogView&) {});
  EXPECT_EQ(run(), vorn::ui::kDriverAbortCode);
  ASSERT_EQ(drv.failures().size(), 1u);
  EXPECT_NE(drv.failures()[0].find("dialog 999 never ran (active dialog 100)"), std::string::npos);
}

TEST_F(SampleProgram, OwnerRepaintedUnderAModalChildLeavesTheChildUsable) {
  HWND owner = nullptr;
  drv.on(100, [&](DialogView& d) {
    owner = d.hwnd();
    d.click(1001);
  });
  // The owner paints while its modal child is open; the child's own paint must not repeat.
  drv.on(101, [&](DialogView&) { InvalidateRect(owner, nullptr, TRUE); });
  // A second step on 101 can run only if the child is still reachable after its owner was
  // repainted.
  drv.on(101, [](DialogView& d) { d.click(IDCANCEL); });
  exitFromMain();
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(drv.ok()) << drv.report();
  EXPECT_EQ(drv.pendingSteps(), 0u);
}
