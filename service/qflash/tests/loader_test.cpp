// qflash whole, under the headless driver against the simulated older controller: a complete
// load with the shutter and the hand-off to Qtherm, the refusals, the failures, the watchdog.
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "simotcu/controller.h"
#include "vorn/qflash/app.h"
#include "vorn/ui/driver.h"
#include "vorn_testing/temp_dir.h"
#include "win/clock.h"
#include "win/dialog.h"
#include "win/msgbox.h"
#include "win/process.h"
#include "win/resources.h"

namespace {

using namespace win;
using vorn::simotcu::Reply;
using vorn::ui::DialogView;

// Runs the whole loader in-process against a simulated controller and checks three records
// afterwards: the boxes the driver saw, the command lines the controller received and the file it
// stored. Each test first queues its dialog steps and box answers, then starts the application,
// which works through them while it runs. Failures and silence are produced by changing or holding
// the controller's replies, sometimes from within a queued step. Tests that loop over cases share
// one controller and one driver, so they clear the log and count boxes from where the case began.
constexpr int kInstall = 1018, kQuit = 1021, kState = 1020;
const char* const kImagePath = "\\admin\\image.dat";

// Packs a revision the way the loader unpacks it, with the major number in the lowest byte:
// packed(2, 5, 1, 0) gives 0x00010502. The shifts are done unsigned so that a letter in the top
// byte cannot overflow a signed value.
int32_t packed(int major, int minor, int third, int letter) {
  return int32_t(uint32_t(major) | uint32_t(minor) << 8 | uint32_t(third) << 16 | uint32_t(letter) << 24);
}

// Gives each test a temporary start folder, a running controller, a scripted driver and a hand-off
// that only records its arguments. The working folder, the port variable and the hand-off belong
// to the whole process, so two of these tests must not run at once in one process.
class QflashRun : public ::testing::Test {
 protected:
  QflashRun() {
    std::filesystem::create_symlink(QFLASH_RES_LIB, dir.file(std::string("qflashRes") + kLibrarySuffix));
    EXPECT_EQ(::chdir(dir.path().c_str()), 0);  // the start folder: "image.dat" and "Qtherm"
  }
  void SetUp() override {
    // Has to succeed before the port is read for the environment variable below, through which the
    // loader finds this controller instead of port 21.
    ASSERT_TRUE(otcu.start()) << otcu.error();
    ::setenv("VORN_OTCU_PORT", std::to_string(otcu.port()).c_str(), 1);
    // The starting point is a tracker at 2.5.1, older than the 2.6.0 image, with its target in the
    // beam: the load asks no revision question, but it does ask about the shutter.
    tracker(2, 5, 1, 0);
    target(true);
    // Without a replacement the hand-off is an execv, which would put Qtherm in the place of the
    // test process. The recorder keeps the arguments and checks that the first one repeats the
    // path.
    vorn::qflash::SetHandOff([this](const std::string& path, const std::vector<std::string>& argv) {
      handOffs.push_back(argv);
      EXPECT_EQ(argv.at(0), path);
    });
  }
  // The installed function refers to this fixture or to a test's locals, so it is removed before
  // the fixture goes.
  void TearDown() override { vorn::qflash::SetHandOff(nullptr); }

  void tracker(int major, int minor, int third, int letter) {
    otcu.setParam(219, {"FIRMWARE_REV", packed(major, minor, third, letter)});
  }
  void target(bool inBeam) { otcu.setParam(11, {"SHUTTER_STATE", inBeam ? 1 : 0}); }
  // Writes "image.dat": the revision text padded to 19 bytes, then a byte pattern.
  std::string image(const std::string& revision, size_t size) {
    std::string bytes = revision;
    bytes.resize(19, ' ');
    // The multiplier 7 is odd, so the pattern runs through all 256 byte values before it repeats,
    // and a lost or shifted piece shows up in a comparison. The first pattern byte, at index 19,
    // is 19 * 7 + 3 = 136.
    for (size_t i = bytes.size(); i < size; ++i) bytes.push_back(char((i * 7 + 3) & 0xFF));
    bytes.resize(size);
    dir.write("image.dat", bytes);
    return bytes;
  }
  // The content does not matter: the tests that use this check that no hand-off takes place, so
  // the file is only there to be found.
  void qthermPresent() { dir.write("Qtherm", "#"); }

  int run(std::vector<std::string> params = {}) {
    std::vector<std::string> args = {"qflash"};
    args.insert(args.end(), params.begin(), params.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which therefore must not change from here on. The
    // closing null follows the convention for argv and is not counted in the size passed to
    // RunApp.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int code;
    {
      // The inner block destroys the application before the wait for the logout starts.
      vorn::qflash::CQflashApp app;
      code = vorn::ui::RunApp(app, static_cast<int>(args.size()), argv.data());
    }
    // The worker thread may still be ending the session when the dialog has gone. Waiting for the
    // logout keeps a late QUIT out of the next case's log and lets the checks rely on it.
    EXPECT_TRUE(otcu.waitUntil([&] { return !otcu.loggedIn(); }));
    return code;
  }
  void install() { drv.on(102, [](DialogView& d) { d.click(kInstall); }); }
  // Quits once the loader is idle again.
  void quitWhenIdle() {
    // Queue this after install(): Quit is also enabled before a load has begun, and the step would
    // then end the dialog at once.
    drv.onWhen(102, [](DialogView& d) { return d.enabled(kQuit); }, [](DialogView& d) { d.click(kQuit); });
  }
  // The driver keeps its boxes across runs, so a test with several cases passes the count taken
  // before the current one.
  std::vector<std::string> captions(size_t from = 0) const {
    std::vector<std::string> c;
    for (size_t i = from; i < drv.boxes().size(); ++i) c.push_back(drv.boxes()[i].request.caption);
    return c;
  }
  // The image's store command (the third store of a load) is answered with `reply`.
  void storeAnswers(Reply reply) {
    // The reads of the state values and of the revision each send a store command too, so the
    // first two have to pass. Holding them gives the script a point at which it can count them.
    otcu.setReply("STOR", Reply::hold());
    drv.onWhen(102, [this](DialogView&) { return otcu.holding() && storeCount() == 1; },
               [this](DialogView&) { otcu.release(); });
    drv.onWhen(102, [this](DialogView&) { return otcu.holding() && storeCount() == 2; },
               [this, reply](DialogView&) {
                 // The second store is still held at this moment. The new reply is set before the
                 // release so that it is in force when the third store, the image, arrives.
                 otcu.setReply("STOR", reply);
                 otcu.release();
               });
  }
  // Store commands received so far.
  int storeCount() const {
    int n = 0;
    for (const auto& l : otcu.log()) n += ::strncasecmp(l.c_str(), "stor ", 5) == 0;
    return n;
  }
  // Index of the first command line starting with `prefix` (without regard to case), or -1.
  int logIndex(const std::string& prefix) const {
    // Searches one copy of the log, so the index belongs to a fixed list even if more commands
    // come in. Comparing two indexes gives the order of commands, but a missing command yields -1
    // and would count as earliest.
    const auto log = otcu.log();
    for (size_t i = 0; i < log.size(); ++i)
      if (::strncasecmp(log[i].c_str(), prefix.c_str(), prefix.size()) == 0) return int(i);
    return -1;
  }

  // Declared first and so destroyed last, after the driver and the controller.
  vorn::testing::TempDir dir;
  vorn::ui::Driver drv;
  std::vector<std::vector<std::string>> handOffs;
  vorn::simotcu::Controller otcu;  // declared last: stopped first
};

TEST_F(QflashRun, LoadWithTargetClosesShutterStoresImageAndHandsOffToQtherm) {
  const std::string bytes = image("2.6.0", vorn::qflash::kImageSize);
  std::filesystem::copy_file(QFLASH_STUB_QTHERM, dir.file("Qtherm"));
  // The real hand-off runs the stand-in from the start folder (waiting for it).
  int exitCode = -1;
  // Replaces the fixture's recorder for this test. The program name is left out of the arguments
  // passed to SpawnProgram, and the call waits for the end so that the exit code and the stub's
  // file are ready for the checks below.
  vorn::qflash::SetHandOff([&](const std::string& path, const std::vector<std::string>& argv) {
    handOffs.push_back(argv);
    EXPECT_EQ(vorn::ui::SpawnProgram(path, {argv.begin() + 1, argv.end()}, true, &exitCode), 0);
  });
  drv.answerBoxText("May I close the shutter?", IDYES);
  drv.answerBoxText("configure the temperature inputs now?", IDYES);
  drv.on(102, [](DialogView& d) {
    EXPECT_EQ(d.text(kState), "State");
    EXPECT_EQ(d.text(1004), "image.dat");
    EXPECT_EQ(d.text(1000) + "." + d.text(1001) + "." + d.text(1002) + "." + d.text(1003), "127.0.0.1");
    d.click(kInstall);
  });
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(drv.ok()) << drv.report();
  EXPECT_EQ(captions(), (std::vector<std::string>{"Target present", "REBOOT TRACKER",
                                                  "FIRMWARE LOAD COMPLETE.  MUST CONFIGURE INPUTS."}));
  EXPECT_EQ(drv.boxes()[0].request.type, MB_YESNO | MB_ICONQUESTION);
  EXPECT_EQ(drv.boxes()[1].request.text,
            "New firmware is loaded. Reboot the tracker by pressing the Escape \nand Enter keys on the front panel of "
            "the TCU at the same time.\nClick on OK when the banner page reappears on the TCU display.");

  // Shutter closed, image stored byte for byte, shutter reopened, session ended.
  const int close = logIndex("shutter close"), store = logIndex("stor \\admin\\image.dat"),
            open = logIndex("shutter open"), quit = logIndex("QUIT");
  EXPECT_EQ(logIndex("user supervis"), 0);
  // The first comparison is with 0 because the login holds index 0; a missing close command, at
  // -1, fails it as well.
  EXPECT_TRUE(close > 0 && close < store && store < open && open < quit) << close << " " << store << " " << open << " " << quit;
  ASSERT_TRUE(otcu.storedFile(kImagePath));
  EXPECT_TRUE(*otcu.storedFile(kImagePath) == bytes);
  EXPECT_TRUE(otcu.shutterOpen());

  // "Qtherm" of the start folder, by its absolute path, with the dotted address only.
  const std::string qtherm = (std::filesystem::canonical(dir.path()) / "Qtherm").string();
  ASSERT_EQ(handOffs.size(), 1u);
  EXPECT_EQ(handOffs[0], (std::vector<std::string>{qtherm, "127.0.0.1"}));
  // The stub exits with the number of its arguments, so 1 confirms that it received the address
  // and nothing else.
  EXPECT_EQ(exitCode, 1);
  EXPECT_EQ(vorn::testing::TempDir::read(dir.file("qtherm-args.txt")), "127.0.0.1\n");
}

TEST_F(QflashRun, NoOfferWithMinusNAndNoShutterQuestionWithoutTarget) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool inBeam;
    std::vector<std::string> captions;
  };
  // The switch counts only as a whole token: "-n" is found after the unknown "-x", while "-nx"
  // leaves the offer in place. The last caption tells the two outcomes apart.
  const Case cases[] = {
      {"-n", {"-n"}, true, {"Target present", "REBOOT TRACKER", "Load Complete"}},
      {"no target", {}, false, {"REBOOT TRACKER", "FIRMWARE LOAD COMPLETE.  MUST CONFIGURE INPUTS."}},
      {"-n among other tokens", {"-x", "-n"}, false, {"REBOOT TRACKER", "Load Complete"}},
      {"-nx is no switch", {"-nx"}, false, {"REBOOT TRACKER", "FIRMWARE LOAD COMPLETE.  MUST CONFIGURE INPUTS."}},
  };
  qthermPresent();
  drv.answerBoxText("May I close the shutter?", IDYES);
  drv.answerBoxText("configure the temperature inputs now?", IDNO);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = image("2.6.0", vorn::qflash::kImageSize);
    target(c.inBeam);
    otcu.clearLog();
    const size_t boxes = drv.boxes().size();
    install();
    run(c.args);
    EXPECT_TRUE(drv.ok()) << drv.report();
    EXPECT_EQ(captions(boxes), c.captions);
    EXPECT_EQ(logIndex("shutter") >= 0, c.inBeam);
    EXPECT_TRUE(otcu.storedFile(kImagePath) && *otcu.storedFile(kImagePath) == bytes);
    EXPECT_GE(logIndex("QUIT"), 0);
  }
  EXPECT_TRUE(handOffs.empty());
}

// Refusals of the image checks: the session ends, nothing is stored.
TEST_F(QflashRun, ImageChecksAndRevisionQuestions) {
  struct Case {
    const char* name;
    std::string revision;
    size_t size;
    std::array<int, 4> tracker;
    int answer;          // to a question (0: none asked)
    std::string text;    // the check's box ("" for none)
    bool stored;
    std::string last;    // caption of the last box
  };
  const size_t kSize = vorn::qflash::kImageSize;
  // The table walks the checks from file size to revision. A file one byte long or short is read
  // and then refused, while one larger than the buffer already fails on reading, hence the
  // different caption. Tracker 2.7.0 with letter B would count as newer than 2.6.0, but the letter
  // rules out the comparison, so no question comes.
  const Case cases[] = {
      {"one byte short", "2.6.0", kSize - 1, {2, 5, 1, 0}, 0, "Image file is not the correct size.", false, "LOAD IMAGE"},
      {"one byte long", "2.6.0", kSize + 1, {2, 5, 1, 0}, 0, "Image file is not the correct size.", false, "LOAD IMAGE"},
      {"too old", "A5.2", kSize, {2, 5, 1, 0}, 0, "Image is too old to be loaded by this utility.", false, "LOAD IMAGE"},
      {"corrupt", "X.1", kSize, {2, 5, 1, 0}, 0, "Image file is corrupt.  Cannot identify revision", false, "LOAD IMAGE"},
      {"larger than the buffer", "2.6.0", vorn::qflash::kImageBufferSize + 1, {2, 5, 1, 0}, 0,
       "Error reading file.  File is larger than expected.", false, "FILE LOAD"},
      {"tracker with a letter: no comparison, no offer", "2.6.0", kSize, {2, 7, 0, 'B'}, 0, "", true, "Load Complete"},
      {"same revision, No", "2.6.0", kSize, {2, 6, 0, 0}, IDNO,
       "Tracker firmware is the same as the image.\n\nDo you still want to load the image?", false, "LOAD IMAGE"},
      {"same revision, Yes: no offer", "2.6.0", kSize, {2, 6, 0, 0}, IDYES,
       "Tracker firmware is the same as the image.\n\nDo you still want to load the image?", true, "Load Complete"},
      {"newer tracker, No", "2.6.0", kSize, {2, 6, 1, 0}, IDNO,
       "Tracker firmware is newer than image.\n\nIf you load this image, the tracker may not operate\nproperly.  Do "
       "you still want to load the image?",
       false, "LOAD IMAGE"},
      {"unknown tracker, No", "2.6.0", kSize, {0, 0, 0, 0}, IDNO, "Cannot identify tracker firmware.  Continue?", false,
       "LOAD IMAGE"},
  };
  qthermPresent();
  target(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    image(c.revision, c.size);
    tracker(c.tracker[0], c.tracker[1], c.tracker[2], c.tracker[3]);
    otcu.clearLog();
    const size_t boxes = drv.boxes().size();
    // Good for one box only, so the boxes that follow a Yes do not use it up again.
    if (c.answer) drv.answerAnyBox(c.answer, 1);
    install();
    // A finished load ends the dialog by itself, whereas a refusal returns it to idle and somebody
    // has to quit.
    if (!c.stored) quitWhenIdle();
    run();
    EXPECT_TRUE(drv.ok()) << drv.report();
    // Stops the test here if no box came, because the next checks read the case's first box and
    // the last one.
    ASSERT_GT(drv.boxes().size(), boxes);
    if (!c.text.empty()) {
      EXPECT_EQ(drv.boxes()[boxes].request.text, c.text);
    }
    EXPECT_EQ(drv.boxes().back().request.caption, c.last);
    EXPECT_EQ(logIndex("stor \\admin\\image.dat") >= 0, c.stored);
    EXPECT_GE(logIndex("QUIT"), 0);  // the session ended
    if (!c.stored) {
      EXPECT_EQ(drv.boxes().size(), boxes + 1);  // shown once, nothing more
    }
  }
  EXPECT_TRUE(handOffs.empty());
}

// A qdrive code is shown with its text and the advice of the step that failed.
TEST_F(QflashRun, FailureShowsTheCodeTextAndTheStepsAdvice) {
  image("2.6.0", vorn::qflash::kImageSize);
  struct Case {
    const char* name;
    std::function<void()> fault;
    std::string text;
  };
  // Each fault hits a different step, and the expected text joins the meaning of the code to that
  // step's advice. A refused login has no advice, so its text ends after the first sentence.
  const Case cases[] = {
      {"revision read (step 3)", [&] { otcu.setReply("RETR", Reply::custom("550 No such file")); },
       "Cannot access file on tracker\n\nCheck the banner page on the TCU display to see the current\nrevision of "
       "firmware running in the tracker.  It is probably a\nversion older than 2.0.  Contact Vorn Customer Support "
       "for\ninformation on how to upgrade your tracker."},
      {"closing the shutter (step 5)", [&] { otcu.setReply("SHUTTER", Reply::custom("556 Failed")); },
       "Tracker command failed\n\nMake sure TCU display is on the banner page and that no other\n"},
      {"storing the image (step 6)", [&] { storeAnswers(Reply::custom("552 Too large")); },
       "File too large\n\nTracker may not boot again.  Make sure TCU display is on\nthe banner page and "
       "that no other application is using the\ntracker.  Then try to load new firmware again.  If you still\ncannot "
       "download the firmware, contact Vorn Customer Support\nbefore attempting to reboot the tracker."},
      {"connecting: no advice", [&] { otcu.setReply("USER", Reply::custom("421 Busy")); }, "Could not start session"},
  };
  drv.answerBoxText("May I close the shutter?", IDYES);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replies set by the case before would otherwise still be in force: a refused RETR, for one,
    // would stop the next load before it reached the shutter.
    otcu.clearReplies();
    otcu.clearTransferFaults();
    otcu.clearLog();
    const size_t boxes = drv.boxes().size();
    install();
    // Comes after install() and before quitWhenIdle() because the storing fault queues dialog
    // steps of its own, which belong between the two.
    c.fault();
    quitWhenIdle();
    run();
    EXPECT_TRUE(drv.ok()) << drv.report();
    std::vector<std::string> errors;
    // Picks out the error boxes, since the shutter question precedes them in the cases that get
    // that far.
    for (size_t i = boxes; i < drv.boxes().size(); ++i)
      if (drv.boxes()[i].request.caption == "ERROR") errors.push_back(drv.boxes()[i].request.text);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], c.text);
  }
}

// The controller stops answering while the image is stored: after 240 s of virtual time the
// long text, once; the shutter is reopened and the session ended once the controller answers.
TEST_F(QflashRun, SilenceWhileStoringTheImage) {
  const std::string bytes = image("2.6.0", vorn::qflash::kImageSize);
  drv.answerBoxText("May I close the shutter?", IDYES);
  auto logged = [this](const std::string& prefix) { return logIndex(prefix) >= 0; };
  // The shutter command comes after both reads, so holding it marks the point from which a store
  // can only be the image's. STOR is held from then on, and the reads pass undisturbed.
  otcu.setReply("SHUTTER", Reply::hold());
  uint64_t storeStarted = 0;
  install();
  // Shutter closing held: let it close, hold the image's store.
  drv.onWhen(102, [&](DialogView&) { return otcu.holding() && logged("shutter close"); },
             [&](DialogView&) {
               otcu.setReply("SHUTTER", Reply::normal());
               otcu.setReply("STOR", Reply::hold());
               otcu.release();
             });
  // The store held: time passes (so the driver's own wait ends later than the watchdog), then
  // the image goes and the final reply never comes.
  drv.onWhen(102, [&](DialogView&) { return otcu.holding() && logged("stor \\admin\\image.dat"); },
             [&](DialogView& d) {
               EXPECT_EQ(d.text(kState), "Transmitting revision 2.6.0 - DO NOT TURN TRACKER OFF!");
               storeStarted = GetTickCount64();
               drv.advance(1000);
               otcu.setReply("STOR", Reply::normal());
               // Lets the data through but withholds the final reply, so the request stays open
               // and only the watchdog can end the wait.
               otcu.setReply("END", Reply::hold());
               otcu.release();
             });
  // Once the watchdog has spoken, the controller answers again.
  drv.onWhen(102, [&](DialogView&) { return drv.boxes().size() == 2; },
             [&](DialogView&) {
               // The loader sets its watchdog when it asks for the store, before the script notes
               // the time, so the measured span can fall somewhat short of 240,000 ms. The lower
               // bound allows five seconds for that.
               EXPECT_GE(GetTickCount64() - storeStarted, 235000u);
               EXPECT_LE(GetTickCount64() - storeStarted, 240000u);
               otcu.setReply("END", Reply::normal());
               otcu.release();
             });
  // Quit is enabled as soon as the loader is idle, while the clean-up's requests may still be
  // under way. The step therefore also waits for the open shutter and the QUIT before it leaves.
  drv.onWhen(102, [&](DialogView& d) { return d.enabled(kQuit) && otcu.shutterOpen() && logged("QUIT"); },
             [](DialogView& d) {
               EXPECT_EQ(d.text(kState), "Ready");
               d.click(kQuit);
             });
  // Before each jump of the virtual clock the waiting thread gives the worker this much real time.
  // The blinking text causes many jumps within 240 s, so the value largely decides how long the
  // test takes.
  vorn::clock::setGraceMs(3);
  run();
  EXPECT_TRUE(drv.ok()) << drv.report();
  ASSERT_EQ(captions(), (std::vector<std::string>{"Target present", "TRACKER NOT RESPONDING"}));
  EXPECT_EQ(drv.boxes()[1].request.text,
            "Tracker is not responding.\n\nTracker may not boot again.  Make sure that the communication cables\nare "
            "plugged in securly and try to load new firmware again.  If you \nstill cannot download the firmware, "
            "contact Vorn Customer Support\nbefore attempting to reboot the tracker.");
  EXPECT_LT(logIndex("stor \\admin\\image.dat"), logIndex("shutter open"));
  EXPECT_LT(logIndex("shutter open"), logIndex("QUIT"));
  EXPECT_TRUE(otcu.shutterOpen());
  EXPECT_TRUE(handOffs.empty());
}

TEST_F(QflashRun, QuitWhileTransmittingAsksFirst) {
  image("2.6.0", vorn::qflash::kImageSize);
  target(false);
  // The two reads' stores pass; the image's store is held after its data went.
  otcu.setReply("STOR", Reply::hold());
  install();
  // Stores 1 and 2 belong to the two reads and are simply released. At the third, the image, the
  // final reply is held instead, which keeps the loader transmitting while the script tries to
  // quit.
  for (int n = 1; n <= 3; ++n)
    drv.onWhen(102, [this, n](DialogView&) { return otcu.holding() && storeCount() == n; }, [this, n](DialogView&) {
      if (n == 3) {
        otcu.setReply("STOR", Reply::normal());
        otcu.setReply("END", Reply::hold());
      }
      otcu.release();
    });
  // Each answer serves once and in this order: No keeps the dialog open after Escape, and Yes lets
  // the later close end it.
  drv.answerBoxText("Quitting while sending", IDNO, 1);
  drv.answerBoxText("Quitting while sending", IDYES, 1);
  drv.onWhen(102, [&](DialogView&) { return otcu.holding(); }, [](DialogView& d) {
    EXPECT_EQ(d.text(kState), "Transmitting revision 2.6.0 - DO NOT TURN TRACKER OFF!");
    // With the button disabled, Escape and closing the window are the ways left to ask for
    // quitting, and both lead to the same question.
    EXPECT_FALSE(d.enabled(kQuit));
    d.key(VK_ESCAPE);
  });
  drv.on(102, [](DialogView& d) { d.close(); });
  // Starts the application directly because run() would wait for a logout while the final reply is
  // still held; here the reply has to be released first.
  vorn::qflash::CQflashApp app;
  std::vector<char*> argv = {const_cast<char*>("qflash"), nullptr};
  vorn::ui::RunApp(app, 1, argv.data());
  otcu.clearReplies();
  otcu.release();
  EXPECT_TRUE(otcu.waitUntil([&] { return !otcu.loggedIn(); }));
  EXPECT_TRUE(drv.ok()) << drv.report();
  EXPECT_EQ(captions(), (std::vector<std::string>{"QUIT", "QUIT"}));
  EXPECT_EQ(drv.boxes()[0].request.type, MB_YESNO | MB_ICONEXCLAMATION);
  EXPECT_EQ(drv.boxes()[0].request.text,
            "Quitting while sending new firmware may leave tracker in\na condition where it cannot boot up.  Do you "
            "still want to\nquit?");
}

TEST_F(QflashRun, BrowsePutsTheChosenPathIntoTheField) {
  // A hundred bytes are enough, since the file is chosen but not loaded and its size is not
  // checked.
  const std::string chosen = image("2.6.0", 100);
  drv.answerFile(false, dir.file("image.dat"));
  drv.on(102, [](DialogView& d) { d.click(1014); });
  drv.on(102, [&](DialogView& d) {
    EXPECT_EQ(d.text(1004), dir.file("image.dat"));
    d.click(kQuit);
  });
  run();
  EXPECT_TRUE(drv.ok()) << drv.report();
  ASSERT_EQ(drv.files().size(), 1u);
  EXPECT_EQ(drv.files()[0].request.initialName, "image.dat");
  // Browsing and quitting must not open a connection to the controller.
  EXPECT_EQ(otcu.sessions(), 0);
}

}  // namespace
