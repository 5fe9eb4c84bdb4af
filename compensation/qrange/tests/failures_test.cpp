// Runs that fail, each with its error box, and the mended faults of the procedure.
#include <cmath>
#include <filesystem>

#include "qrange_rig.h"
#include "vorn/admfiles/files.h"

namespace qrangetest {
namespace {

// Two points from 5 m, no coarse-range point: a short run.
void shortIni(Rig& rig) {
  rig.ini("[Settings]\nNumberPoints=2\nMinRange=5.0\nMaxRange=6.0\nAutoStableDetect=1\n"
          "MinAcceptableCoarseRange=1.0\n");
}

struct FailCase {
  const char* name;
  unsigned error;
  std::function<void(Rig&)> setUp;
  int walks;  // 1: the driver carries the carriage through the run; 2: and accepts the results
  std::function<void(Rig&)> atResults;  // before the results dialog's OK
};

TEST(QrangeFailures, EachFailingRunEndsWithItsError) {
  const FailCase cases[] = {
      {"login", 1011, [](Rig& r) { r.tcu.stop(); }, 0, nullptr},
      {"no distance meter", 1012, [](Rig& r) { r.tcu.setParam(162, Param::ofInt(0)); }, 0, nullptr},
      {"target refused", 1013, [](Rig& r) { r.tcu.setReply("target", Reply::refuse()); }, 0, nullptr},
      {"start file", 1017,
       [](Rig& r) { std::filesystem::create_directory(r.data("startp.adm")); }, 0, nullptr},
      // Qspread writes nothing: the last run's set distances are not read as new.
      {"set distances", 1020,
       [](Rig& r) {
         r.fakeSolver("Qspread", "exit 0\n");
         r.dir.write("data/qspread.adm", "5.0\n5.5\n");
       },
       0, nullptr},
      // Qcyclic writes nothing: the last run's results are not read as new.
      {"results", 1004,
       [](Rig& r) {
         r.fakeSolver("Qcyclic", "exit 0\n");
         r.dir.write("data/results.adm", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n");
       },
       1, nullptr},
      {"parameter write", 1005, [](Rig& r) { r.fakeQcyclic(fakeResults()); }, 2,
       [](Rig& r) { r.tcu.setReply("STOR \\DATA\\PARAMS.DAT", Reply::refuse()); }},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    shortIni(rig);
    c.setUp(rig);
    if (c.error != 1011 && c.error != 1012) {
      Walk walk(rig, 2, false);
      walk.chooseTarget(0);
      if (c.walks) {
        walk.points(1, 2);
        walk.closure();
        auto at = c.atResults;
        Rig* r = &rig;
        if (c.walks == 2)
          rig.drv.on(kResults, [at, r](DialogView& d) {
          if (at) at(*r);
          d.click(win::IDOK);
        });
      }
    }
    rig.run();
    EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
    ASSERT_FALSE(rig.boxIds().empty());
    EXPECT_EQ(rig.boxIds().back(), c.error);
    EXPECT_EQ(rig.drv.boxes().back().request.caption, "Error (" + std::to_string(c.error) + ")");
    EXPECT_EQ(rig.seen("QUIT"), c.error == 1011 ? 0 : 1);  // logged out
    EXPECT_EQ(rig.drv.pendingSteps(), 0u);
  }
}

// A failed login says what failed and which settings to change after the program's text.
TEST(QrangeFailures, AFailedLoginSaysWhyAndWhatToChange) {
  Rig rig;
  shortIni(rig);
  rig.tcu.stop();
  rig.run();
  ASSERT_FALSE(rig.boxIds().empty());
  EXPECT_EQ(rig.boxIds().back(), 1011u);
  const std::string text = rig.drv.boxes().back().request.text;
  EXPECT_EQ(text.rfind("No tracker answers at 127.0.0.1.\n\nconnection refused (nothing listens there) (code 10061).\n"
                       "Check the address (the argument, else win.ini [VornKestrova] IP) and the account (Qrange.ini "
                       "[Settings] SupervisorUser, SupervisorPassword).",
                       0),
            0u)
      << text;
}

// A failed write of the recommended measure time fails the check (1013) and saves nothing.
TEST(QrangeMends, FailedMeasureTimeWriteFailsTheCheck) {
  Rig rig;
  shortIni(rig);
  rig.tcu.setParam(142, Param::ofInt(1000000));
  rig.tcu.setReply("STOR \\DATA\\PARAMS.DAT", Reply::refuse());  // parameter writes only
  rig.drv.answerBox(1024, win::IDYES);
  Walk walk(rig, 2, false);
  walk.chooseTarget(0);
  rig.run();
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  EXPECT_EQ(rig.boxIds(), (std::vector<unsigned>{1024, 1013}));
  EXPECT_EQ(rig.seen("savecfg"), 0);
  EXPECT_EQ(rig.seen("home"), 0);
  EXPECT_EQ(rig.paramInt(142), 1000000);
}

// A point whose measurement fails and whose retry is cancelled is not kept: the segment starts
// again and every collected row is a real measurement.
TEST(QrangeMends, CancelledRetryRestartsTheSegment) {
  Rig rig;
  shortIni(rig);
  rig.fakeQcyclic(fakeResults());
  rig.drv.answerBox(1019, win::IDCANCEL);
  Walk walk(rig, 2, false);
  walk.chooseTarget(0);
  walk.points(1, 1);
  auto bench = rig.bench;
  const double at2 = walk.nice(5.0 + (1.0 - 0.99904) + 0.99904 / 2);
  rig.drv.onWhen(
      kMain, [](DialogView& d) { return d.text(kStatus) == "Measuring point 2 of 2"; },
      [bench, at2](DialogView&) {
        bench->failSingles(1);
        bench->setDistance(at2);
      });
  walk.points(1, 2);
  walk.closure();
  walk.accept();
  rig.run();
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  EXPECT_EQ(rig.boxIds(), (std::vector<unsigned>{1019, 1001}));
  std::vector<double> v;
  std::string err;
  ASSERT_TRUE(vorn::admfiles::scanValues(rig.data("collect1.adm"), 3 + 8, &v, &err)) << err;
  EXPECT_NEAR(v[3], walk.nice(5.0), 1e-12);
  EXPECT_NEAR(v[7], at2, 1e-12);
  EXPECT_NE(v[4], 0.0);
  EXPECT_NE(v[8], 0.0);
}

// A stable point with a weak signal is not taken, and the polling goes on until it recovers.
TEST(QrangeMends, WeakSignalKeepsPolling) {
  Rig rig;
  shortIni(rig);
  rig.fakeQcyclic(fakeResults());
  Walk walk(rig, 2, false);
  walk.chooseTarget(0);
  auto bench = rig.bench;
  const double at1 = walk.nice(5.0);
  uint64_t since = 0;
  rig.drv.onWhen(
      kMain, [](DialogView& d) { return d.text(kStatus) == "Measuring point 1 of 2"; },
      [bench, at1, &since](DialogView&) {
        bench->setSignalScale(0.5);
        bench->setDistance(at1);
        since = vorn::clock::nowMs();
      });
  std::string status;
  double bar = 0;
  rig.drv.onWhen(
      kMain, [&since](DialogView&) { return vorn::clock::nowMs() > since + 20000; },
      [bench, &status, &bar](DialogView& d) {
        status = d.text(kStatus);
        bar = d.value(1040);
        bench->setSignalScale(1.0);
      });
  walk.points(2, 2);
  walk.closure();
  walk.accept();
  rig.run();
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  EXPECT_EQ(status, "Measuring point 1 of 2");  // 20 s on, still polling point 1
  EXPECT_EQ(bar, 800.0);
  EXPECT_TRUE(rig.boxIds().empty());
  EXPECT_GE(rig.bench->saves(), 2);
}

}  // namespace
}  // namespace qrangetest

namespace qrangetest {
namespace {

// Without automatic stable detection the operator interrupts; the closure check then measures
// the same point again. Cancel (confirmed) ends with the settings restored and a logout.
TEST(QrangeProcedure, InterruptThenCancelRestoresTheSettings) {
  Rig rig;
  rig.ini("[Settings]\nNumberPoints=2\nAutoStableDetect=0\nMinAcceptableCoarseRange=1.0\n");
  rig.tcu.setParam(142, Param::ofInt(1000000));
  rig.drv.answerBox(1024, win::IDNO);
  rig.drv.answerBox(1000, win::IDYES);
  Walk walk(rig, 2, false);
  walk.chooseTarget(0);
  walk.points(1, 1);
  rig.drv.onWhen(kMain, [](DialogView& d) { return d.enabled(kInterrupt); },
                 [](DialogView& d) { d.click(kInterrupt); });
  std::string prompt;
  walk.closure();
  rig.drv.onWhen(
      kMain, [](DialogView& d) { return d.text(kStatus) == "Measuring point 1 of 2"; },
      [&prompt](DialogView& d) {
        prompt = d.text(kMessage);
        d.click(win::IDCANCEL);
      });
  rig.run();
  EXPECT_TRUE(rig.drv.ok()) << rig.drv.report();
  EXPECT_EQ(rig.boxIds(), (std::vector<unsigned>{1024, 1000}));
  EXPECT_EQ(prompt.rfind("Closure passed: ", 0), 0u) << prompt;
  EXPECT_EQ(rig.paramInt(142), 1000000);  // restored
  EXPECT_EQ(rig.paramInt(225), 1);
  EXPECT_EQ(rig.seen("QUIT"), 1);
  EXPECT_FALSE(std::filesystem::exists(rig.data("collect1.adm")));
}

}  // namespace
}  // namespace qrangetest
