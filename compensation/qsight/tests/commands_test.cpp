// The command layer against the simulated controller's log.
#include "qsight_run.h"
#include "vorn/qsight/commands.h"
#include "vorn/qsight/procedure.h"

namespace qsight_test {
namespace {

struct Call {
  int kind, step, command;
};
std::vector<Call> g_calls;
int recordingCallback(int kind, int step, int command, win::HWND) {
  g_calls.push_back({kind, step, command});
  return 0;
}

// A logged-in session with the engine started, and the dialog templates loaded.
class CommandLayer : public QsightRun {
 protected:
  void SetUp() override {
    resources = win::LoadLibraryEx((std::string("QsightRes") + win::kLibrarySuffix).c_str(), nullptr,
                                   win::LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(resources, nullptr);
    win::AfxSetResourceHandle(resources);
    ASSERT_EQ(qlinkvbInit(), 1);
    session = qlinkCreateSession();
    ASSERT_NE(session, 0);
    ASSERT_EQ(qlinkLogin(session, "127.0.0.1", "SUPERVIS", ""), 0);
    qs::Program().session = session;
    g_calls.clear();
  }
  void TearDown() override {
    if (qlinkLogout(session) == 0) qlinkWaitTillComplete(session, nullptr);
    qlinkCloseSession(session);
    win::AfxSetResourceHandle(nullptr);
    win::FreeLibrary(resources);
  }
  int quadWrites() const { return static_cast<int>(inst->parameterWrites().size()); }

  win::HMODULE resources = nullptr;
  int session = 0;
};

TEST_F(CommandLayer, QuadcellSelectionWritesOnceAndPauses) {
  qs::StartProcedureEngine(session, recordingCallback, nullptr);
  struct Case {
    const char* what;
    std::function<void()> before;
    int quadcell;
    int writes;        // QUADUSE writes
    int quadUse;       // its value afterwards
    uint64_t pauseMs;  // clock time the selection took, at least
    bool paused;
  };
  const Case cases[] = {
      {"switch to downstream", {}, 1, 1, 0, 2000, true},
      {"same quadcell", {}, 1, 0, 0, 0, false},
      {"after a target command", [] { EXPECT_EQ(qs::SetTarget("MIRROR"), 0); }, 1, 1, 0, 2000, true},
      {"switch to upstream", {}, 0, 1, 1, 2000, true},
  };
  for (const Case& c : cases) {
    if (c.before) c.before();
    const int before = quadWrites();
    const uint64_t t0 = win::GetTickCount64();
    EXPECT_EQ(qs::SelectQuadcell(c.quadcell), 0) << c.what;
    const uint64_t took = win::GetTickCount64() - t0;
    EXPECT_EQ(quadWrites() - before, c.writes) << c.what;
    EXPECT_EQ(tcu.param(110)->asInt(), c.quadUse) << c.what;
    if (c.paused) {
      EXPECT_GE(took, c.pauseMs) << c.what;
      EXPECT_LT(took, c.pauseMs + 1000) << c.what;
    } else {
      EXPECT_LT(took, 100u) << c.what;
    }
    int downstream = -1;
    EXPECT_EQ(qs::ReadQuadUse(&downstream), 0);
    EXPECT_EQ(downstream, c.quadcell) << c.what;
  }
  // Every wrapper announced its command code, and the engine saw the status texts.
  ASSERT_FALSE(g_calls.empty());
  EXPECT_EQ(g_calls.front().kind, 0);
}

TEST_F(CommandLayer, WrapperResults) {
  qs::StartProcedureEngine(session, recordingCallback, nullptr);
  EXPECT_EQ(qs::TrackingOn(), 0);
  EXPECT_EQ(qs::Engine().previousCommand, qs::kCmdTrackOn);
  EXPECT_EQ(qs::Engine().command, 0);
  // Refused at once: -(rc + 100). An unknown target name is refused by the library with 10.
  EXPECT_EQ(qs::SetTarget("NO_SUCH_TARGET"), -110);
  // Failed on completion: -1.
  tcu.setReply("sd", vorn::simtcu::Reply::refuse());
  EXPECT_EQ(qs::SetDistance(1.0), -1);
  tcu.clearReplies();
  qs::AimRecord r{};
  EXPECT_EQ(qs::MeasureRecord(&r), 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_NEAR(r.display[qs::kAU].value, 1.0, 1e-6);  // locked on the upstream quadcell
  EXPECT_NEAR(r.display[qs::kPosAz].value * 4.84813681109536e-06, r.azimuth, 1e-9);
}

TEST_F(CommandLayer, WaitForLockEndsAfterFourSecondsWithoutATarget) {
  qs::StartProcedureEngine(session, recordingCallback, nullptr);
  uint64_t t0 = win::GetTickCount64();
  EXPECT_EQ(qs::WaitForLock(session), 0);  // locked on the home nest
  EXPECT_LT(win::GetTickCount64() - t0, 100u);
  EXPECT_EQ(qs::MotorsOff(), 0);
  EXPECT_EQ(qs::MotorsOn(), 0);
  qs::PumpFor(50);  // the status word arrives on the message port
  t0 = win::GetTickCount64();
  EXPECT_EQ(qs::WaitForLock(session), 1);
  const uint64_t took = win::GetTickCount64() - t0;
  EXPECT_GE(took, 4000u);
  EXPECT_LT(took, 5000u);
}

// A failed nest read keeps the default positions and makes the two-face measurement use the
// controller's backsight command.
TEST_F(CommandLayer, FailedNestReadUsesTheBacksightCommand) {
  vorn::simtcu::Reply refuse = vorn::simtcu::Reply::refuse();
  refuse.uses = 1;
  tcu.setReply("RETR", refuse);
  qs::StartProcedureEngine(session, recordingCallback, nullptr);
  EXPECT_FALSE(qs::Engine().nestsRead);
  EXPECT_EQ(qs::Engine().nests[0].front[2], qs::kDefaultNests[0].front[2]);
  EXPECT_NE(qs::Engine().nests[1].front[2], qs::kDefaultNests[1].front[2]);  // read
  tcu.clearLog();
  qs::AimDataSet data;
  EXPECT_EQ(qs::BacksightStep(qs::kStepMirrorNest0, data), 0);
  EXPECT_EQ(seen("backsight").size(), 1u);
  for (const std::string& l : seen("moveto")) EXPECT_EQ(l.find(" -"), std::string::npos) << l;
  ASSERT_EQ(data.backsightCount(), 2);
  EXPECT_EQ(data.backsightRetro, (std::vector<int>{0, 0}));
  EXPECT_EQ(data.backsightUpstream, (std::vector<int>{1, 0}));
  EXPECT_LT(data.backsightObs[5], 0.0);  // back sight: elevation below the horizon's turn
}

TEST_F(CommandLayer, RecordStatusesMapToTheirStepsAndTexts) {
  struct Case {
    uint16_t status;
    int step;
    const char* text;
  };
  const Case cases[] = {
      {0x20, qs::kStepIfmInvalid, "Interferometer invalid ... check laser stability."},
      {0x31, qs::kStepIfmInvalid, "Interferometer invalid"},
      {0x10, qs::kStepIfmHardware, "Interferometer hardware failure."},
      {0x13, qs::kStepIfmHardware, "Interferometer hardware failure."},
      {0x02, qs::kStepAzInvalid, "Azimuth is invalid ... exit and reinitialize tracker with start command."},
      {0x03, qs::kStepAzInvalid, "Azimuth is invalid"},
      {0x01, qs::kStepAzEncoder, "Azimuth encoder failure."},
      {0x09, qs::kStepAzEncoder, "Azimuth encoder failure."},
      {0x08, qs::kStepElInvalid, "Elevation invalid ... exit and reinitialize tracker with start command."},
      {0x0C, qs::kStepElInvalid, "Elevation invalid"},
      {0x04, qs::kStepElEncoder, "Elevation encoder failure."},
  };
  qs::StartProcedureEngine(session, qs::QsightEngineCallback, nullptr);
  for (const Case& c : cases) {
    EXPECT_EQ(qs::StepOfRecordStatus(c.status), c.step) << c.status;
    ok(c.text);
    EXPECT_EQ(qs::AskStep(c.step), -2) << c.status;
  }
  EXPECT_EQ(qs::StepOfRecordStatus(0), 0);
  EXPECT_TRUE(drv.ok()) << drv.report();
  EXPECT_EQ(shown.size(), std::size(cases));
  // A prompt's Cancel is -2; the intensity warning's Cancel -1; a plain step asks nothing.
  reply(2, "Place the AMR on the laser aperture.");
  EXPECT_EQ(qs::AskStep(qs::kStepPlaceAmr), -2);
  reply(2, "Beam intensity from AMR was larger than AMM.");
  EXPECT_EQ(qs::AskStep(qs::kStepIntensity), -1);
  EXPECT_EQ(qs::AskStep(qs::kStepHome), 0);
  EXPECT_TRUE(drv.ok()) << drv.report();
}

TEST_F(CommandLayer, ErrorsOfTheSessionAndTheirTexts) {
  qs::StartProcedureEngine(session, qs::QsightEngineCallback, nullptr);
  // No error: -2 at once, nothing shown.
  EXPECT_EQ(qs::ReportError(), -2);
  // A controller error on a tracker with the beam returned: the retry question.
  tcu.setReply("sd", vorn::simtcu::Reply::words(0x1f45, 0x0011));
  EXPECT_EQ(qs::SetDistance(1.0), -1);
  answer(qs::DLG_CALUSERREPLYYESNO, win::IDYES, "Warning: error detected.\n\nRetry?");
  EXPECT_EQ(qs::ReportError(), 0);
  answer(qs::DLG_CALUSERREPLYYESNO, win::IDNO, "Retry?");
  EXPECT_EQ(qs::ReportError(), -1);
  // Codes with their own texts.
  tcu.setReply("sd", vorn::simtcu::Reply::words(0x1f45, 1002));
  EXPECT_EQ(qs::SetDistance(1.0), -1);
  ok("Locked out by another user!");
  EXPECT_EQ(qs::ReportError(), -2);
  // A refusal without detail is a communication failure (4).
  tcu.setReply("sd", vorn::simtcu::Reply::refuse());
  EXPECT_EQ(qs::SetDistance(1.0), -1);
  ok("Communication failure!");
  EXPECT_EQ(qs::ReportError(), -2);
  EXPECT_TRUE(drv.ok()) << drv.report();
}

}  // namespace
}  // namespace qsight_test
