// Whole runs of Qsight: the routine aim compensation against a head of known aim errors, and
// the failure roads of the program.
#include <atomic>
#include <optional>
#include <thread>

#include "qsight_run.h"
#include "racraw_reader.h"

namespace qsight_test {
namespace {

TEST_F(QsightRun, WholeRunRecoversTheHeadsAimParameters) {
  answerWholeRun();
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(drv.ok()) << drv.report();
  EXPECT_EQ(drv.pendingSteps(), 0u);
  // The configuration file holds the kept parameters of the true head, its backup the old ones.
  for (int k = 0; k < vorn::simtcu::kRoutineAimKept; ++k) {
    const int i = vorn::simtcu::kRoutineAimFree[static_cast<size_t>(k)];
    EXPECT_GT(std::fabs(errors[static_cast<size_t>(i)]), 2e-6) << i;
    EXPECT_NEAR(configValue(configKey(i)), errors[static_cast<size_t>(i)], 1e-7) << configKey(i);
  }
  EXPECT_TRUE(std::filesystem::exists(dir.file("S10234.cf0")));
  // The controller: the kinematic parameters in blocks of 20 and 17, 369 = 5.428, saved.
  const auto writes = inst->parameterWrites();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[writes.size() - 3], 20);
  EXPECT_EQ(writes[writes.size() - 2], 17);
  EXPECT_DOUBLE_EQ(tcu.param(369)->asDouble(), 5.428);
  EXPECT_NEAR(tcu.param(292)->asDouble(), errors[0], 1e-7);
  EXPECT_NEAR(tcu.param(307)->asDouble(), errors[23], 1e-7);
  EXPECT_GE(inst->saves(), 1);
  // Left tracking at front home, ADM parameter restored.
  const auto p = inst->pointing();
  EXPECT_EQ(p.servo, "TRACK");
  EXPECT_TRUE(p.locked);
  EXPECT_EQ(p.nest, 0);
  EXPECT_FALSE(p.back);
  EXPECT_EQ(tcu.param(225)->asInt(), 1);
  // RacRaw.dat: five backsight records, nine test-path lines, the map readings.
  const std::string raw = read("RacRaw.dat");
  EXPECT_EQ(raw.rfind("Number of backsight targets:   5\n\n", 0), 0u) << raw.substr(0, 200);
  EXPECT_NE(raw.find("Number of offaxis target readings:  20 \n"), std::string::npos);
}

TEST_F(QsightRun, AutomatedOpsZeroWritesTheCountsAndHeadingsOnly) {
  dir.write("cal.ini", "[Parameters]\nAutomatedOps=0\n");
  ok("Logged in at address 127.0.0.1");
  reply(1, "Place the SMR at the HOME position.");
  ok("Logged out successfully");
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(drv.ok()) << drv.report();
  EXPECT_EQ(read("RacRaw.dat"),
            "Number of backsight targets:   0\n\n"
            "\n\nTest path (azimuth-elevation),  Retro up  Mirror up  Retro down  Mirror down \n"
            "\n\nNumber of offaxis target readings:  0 \n\n"
            "\n\n\n");
  // The aperture check aims away from the home nest; the retrace reading moves once.
  EXPECT_EQ(seen("moveto").size(), 2u);
  EXPECT_EQ(seen("moveto 0.000000 0.000000 1.000000").size(), 1u);
}

TEST_F(QsightRun, RefusedLoginEndsAfterOneMessageWithoutLogout) {
  tcu.setReply("USER", vorn::simtcu::Reply::refuse());
  ok("Failed to log in\n\n127.0.0.1: ");
  EXPECT_EQ(run(), 1);  // a fatal error: not a success
  EXPECT_NE(shown.at(0).find("Check the address (the argument, else win.ini [VornKestrova] IP) and the account "
                             "(.\\cal.ini [Gen] SupervisorUser, SupervisorPassword)."),
            std::string::npos)
      << shown.at(0);
  EXPECT_TRUE(drv.ok()) << drv.report();
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_TRUE(seen("QUIT").empty());
  EXPECT_TRUE(seen("quit").empty());
}

// The account comes from ".\cal.ini" [Gen] when set there.
TEST_F(QsightRun, SupervisorAccountIsASetting) {
  dir.write("cal.ini", "[Gen]\nSupervisorUser=NOBODY\n");
  ok("Failed to log in");
  EXPECT_EQ(run(), 1);
  EXPECT_TRUE(drv.ok()) << drv.report();
  EXPECT_EQ(seen("USER NOBODY").size(), 1u);
  EXPECT_TRUE(seen("USER SUPERVIS").empty());
}

TEST_F(QsightRun, CancelAtTheHomePromptAsksToTryAgain) {
  ok("Logged in at address 127.0.0.1");
  reply(2, "Place the SMR at the HOME position.");
  reply(2, "Data collection failed.  Try again?");
  ok("Logged out successfully");
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(drv.ok()) << drv.report();
  EXPECT_FALSE(std::filesystem::exists(dir.file("RacRaw.dat")));
  EXPECT_EQ(tcu.param(225)->asInt(), 1);
}

// A configuration file that cannot be rewritten (its backup cannot be made) is reported; the
// parameters still go to the controller.
TEST_F(QsightRun, FailedFileSaveStillWritesTheController) {
  dir.write("cal.ini", "[Parameters]\nAutomatedOps=0\n");
  std::filesystem::create_directory(dir.file("S10234.cf0"));
  dir.write("S10234.cf0/keep", "x\n");
  const std::string before = read("S10234.cfg");
  ok("Logged in at address 127.0.0.1");
  reply(1, "Place the SMR at the HOME position.");
  ok("Parameter 'azimuth_beam_tx' NOT saved.");
  ok("Logged out successfully");
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(drv.ok()) << drv.report();
  EXPECT_EQ(read("S10234.cfg"), before);
  EXPECT_EQ(seen("savecfg").size(), 1u);
  EXPECT_DOUBLE_EQ(tcu.param(369)->asDouble(), 5.428);
}

// A "RacRaw.dat" that cannot be written is reported and nothing is solved or saved.
TEST_F(QsightRun, UnwritableRacRawSkipsTheSolve) {
  // The name is taken by a folder that cannot be removed.
  dir.write("cal.ini", "[Parameters]\nAutomatedOps=0\n");
  std::filesystem::create_directory(dir.file("RacRaw.dat"));
  dir.write("RacRaw.dat/keep", "x\n");
  ok("Logged in at address 127.0.0.1");
  reply(1, "Place the SMR at the HOME position.");
  ok("RacRaw.dat NOT written");
  ok("Logged out successfully");
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(drv.ok()) << drv.report();
  EXPECT_TRUE(seen("savecfg").empty());
  EXPECT_FALSE(std::filesystem::exists(dir.file("S10234.cf0")));
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().rfind("RacRaw.dat.", 0), std::string::npos) << e.path();
}

// The blocks Qaim32 was given (its input archive) are those "RacRaw.dat" holds.
TEST_F(QsightRun, RacRawHoldsWhatTheSolverGot) {
  answerWholeRun();
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(drv.ok()) << drv.report();
  const std::string raw = read("RacRaw.dat");
  const std::string archive = read("aimcomp.in0");
  const size_t at = archive.rfind("Number of backsight targets:");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(archive.substr(at), raw);
  const RacRawBlocks b = readRacRaw(raw);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.retro, (std::vector<int>{1, 0, 0, 0, 0}));
  EXPECT_EQ(b.upstream, (std::vector<int>{1, 1, 0, 1, 0}));
  EXPECT_EQ(b.pathAngles.size(), 18u);
  EXPECT_EQ(b.kind.size(), 20u);
  // Mirror maps first (upstream, downstream), then the retroreflector's.
  EXPECT_EQ(b.kind[0], 2);
  EXPECT_EQ(b.kind[19], 0);
  EXPECT_EQ(b.quadcell[0], 0);
  EXPECT_EQ(b.quadcell[5], 1);
  // Both passes filled their own values of every target.
  for (size_t i = 0; i < b.pathReadings.size(); ++i) EXPECT_NE(b.pathReadings[i], 0.0) << i;
}

TEST_F(QsightRun, MirrorPathAloneLeavesTheRetroreflectorZero) {
  dir.write("cal.ini", "[Parameters]\nAutomatedOps=8\n");
  ok("Logged in at address 127.0.0.1");
  reply(1, "Place the SMR at the HOME position.");
  reply(1, "Place the AMM on the laser aperture.", [this] { mount(2); });
  reply(1, "Remove the target from the laser aperture.", [this] { mount(-1); });
  ok("Logged out successfully");
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(drv.ok()) << drv.report();
  const RacRawBlocks b = readRacRaw(read("RacRaw.dat"));
  ASSERT_TRUE(b.ok);
  for (size_t k = 0; k < 9; ++k) {
    const double* r = &b.pathReadings[8 * k];
    EXPECT_EQ(r[0], 0.0);
    EXPECT_EQ(r[1], 0.0);
    EXPECT_EQ(r[4], 0.0);
    EXPECT_EQ(r[5], 0.0);
    EXPECT_NE(r[2], 0.0);
    EXPECT_NE(r[7], 0.0);
  }
}

// A head whose parameter files stop parsing after the login's two reads.
class UnreadableAfterLogin : public vorn::simtcu::TuneInstrument {
 public:
  using TuneInstrument::TuneInstrument;
  std::optional<std::string> retrieve(Controller& c, const std::string& path) override {
    if (path == "\\DATA\\PARAMS.DAT" && ++reads_ > 2) return std::string("not a parameter line\r\n");
    return TuneInstrument::retrieve(c, path);
  }

 private:
  std::atomic<int> reads_{0};
};

// A controller model that cannot be read after the login: the session is logged out and closed.
TEST_F(QsightRun, FailedToReadTcuLogsOutAndCloses) {
  auto head = std::make_shared<UnreadableAfterLogin>(inst->options());
  head->installTune(tcu);
  tcu.setHooks(head);
  ok("Failed to read TCU");
  EXPECT_EQ(run(), 1);
  EXPECT_TRUE(drv.ok()) << drv.report();
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_EQ(seen("QUIT").size(), 1u);
  EXPECT_TRUE(seen("servo").empty());
  EXPECT_TRUE(tcu.waitUntil([this] { return !tcu.loggedIn(); }));
}

// The controller locked by another user while the tracker is prepared: no retry question.
TEST_F(QsightRun, LockedOutWhilePreparingAsksForCommReset) {
  vorn::simtcu::Reply r = vorn::simtcu::Reply::words(0x1f45, 1002);
  r.uses = 1;
  tcu.setReply("shutter", r);
  ok("Logged in at address 127.0.0.1");
  ok("Log out and perform COMM RESET from TCU");
  ok("Logged out successfully");
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(drv.ok()) << drv.report();
  EXPECT_EQ(shown.size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(dir.file("RacRaw.dat")));
}

// Cancel in the status dialog while a command runs aborts it; the step reports it and the
// collection fails with the retry question.
TEST_F(QsightRun, CancelDuringACommandAbortsIt) {
  dir.write("cal.ini", "[Parameters]\nAutomatedOps=8\n");
  std::thread canceller;
  ok("Logged in at address 127.0.0.1");
  reply(1, "Place the SMR at the HOME position.");
  reply(1, "Place the AMM on the laser aperture.", [this, &canceller] {
    mount(2);
    vorn::simtcu::Reply hold = vorn::simtcu::Reply::hold();
    hold.uses = 1;
    tcu.setReply("moveto", hold);
    canceller = std::thread([this] {
      if (!tcu.waitUntil([this] { return tcu.lastCommand().rfind("moveto", 0) == 0; }, std::chrono::milliseconds(10000)))
        return;
      win::PostMessage(qs::Program().statusDialog, win::WM_COMMAND, win::IDCANCEL, 0);
    });
  });
  ok("Aborted by user.");
  reply(2, "Data collection failed.  Try again?", [this] { mount(-1); });
  ok("Logged out successfully");
  EXPECT_EQ(run(), 0);
  if (canceller.joinable()) canceller.join();
  EXPECT_TRUE(drv.ok()) << drv.report();
  EXPECT_EQ(seen("abor").size(), 1u);
}

// Without an ADM parameter 225 is neither read nor written.
TEST_F(QsightRun, WithoutAdmParameter225IsUntouched) {
  tcu.setParam(162, Param::ofInt(0));
  tcu.setParam(225, Param::ofInt(7));
  dir.write("cal.ini", "[Parameters]\nAutomatedOps=0\n");
  ok("Logged in at address 127.0.0.1");
  reply(1, "Place the SMR at the HOME position.");
  ok("Logged out successfully");
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(drv.ok()) << drv.report();
  EXPECT_EQ(tcu.param(225)->asInt(), 7);
}

// A target left on the aperture: the operator is asked to remove it before anything moves.
TEST_F(QsightRun, TargetLeftOnTheApertureIsRemovedFirst) {
  inst->mountAperture(tcu, 2);
  dir.write("cal.ini", "[Parameters]\nAutomatedOps=0\n");
  ok("Logged in at address 127.0.0.1");
  reply(1, "Remove the target from the laser aperture.", [this] { mount(-1); });
  reply(1, "Place the SMR at the HOME position.");
  ok("Logged out successfully");
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(drv.ok()) << drv.report();
  EXPECT_EQ(inst->aperture(), -1);
  EXPECT_EQ(seen("moveto 0.000000 0.000000 1.000000").size(), 1u);
}

}  // namespace
}  // namespace qsight_test
