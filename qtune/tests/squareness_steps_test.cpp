// The squareness script and the procedure's closed-form pieces: the step list's shape and moves,
// the nominal nests, the stability ring, the Z tolerance and the two-face limit.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "simtcu/squareness_scene.h"
#include "vorn/qtune/program.h"
#include "vorn/qtune/squareness.h"
#include "vorn/ui/driver.h"
#include "vorn_testing/temp_dir.h"
#include "win/resources.h"

namespace {

using namespace vorn::qtune;

// Records what the list does to its dialog.
class View : public SquarenessStepView {
 public:
  struct Act {
    char kind;  // 'p' posted, 's' sent, 't' texts, 'b' box
    unsigned msg;
    std::string a, b;
  };
  void PostStepMessage(win::UINT m) override { acts.push_back({'p', m, {}, {}}); }
  void SendStepMessage(win::UINT m) override { acts.push_back({'s', m, {}, {}}); }
  void ShowStepTexts(const std::string& i, const std::string& s) override { acts.push_back({'t', 0, i, s}); }
  void ShowStepBox(unsigned id) override { acts.push_back({'b', id, {}, {}}); }
  std::vector<unsigned> messages(char kind) const {
    std::vector<unsigned> m;
    for (const Act& a : acts)
      if (a.kind == kind) m.push_back(a.msg);
    return m;
  }
  std::vector<Act> acts;
};

class StepsTest : public ::testing::Test {
 protected:
  StepsTest() {
    ResetProgramState();
    gCalIniPath = dir.file("cal.ini");
    strings = win::LoadLibrary(QTUNE_ENGLISH_LIB);
    EXPECT_NE(strings, nullptr) << vorn::ui::lastLoadError();
    win::AfxSetResourceHandle(strings);
  }
  ~StepsTest() override {
    win::AfxSetResourceHandle(nullptr);
    win::FreeLibrary(strings);
  }
  vorn::testing::TempDir dir;
  vorn::ui::Driver drv;  // the virtual clock for the list's waits
  win::HMODULE strings = nullptr;
};

TEST_F(StepsTest, OneRepetitionBuildsFiftyNineStepsInStationOrder) {
  CSquarenessSteps s;
  ASSERT_EQ(s.Build(), 59);
  EXPECT_EQ(s.step(58).message, 0x48C);
  EXPECT_EQ(s.step(58).back, -1);
  // One station: start, home, height, sweep, home, alignment, home, 5 x (nest, two-face), return,
  // closure; the interim result after station 2.
  const int station[] = {0x47C, 0x46F, 0x48E, 0x48D, 0x46F, 0x47B, 0x46F, 0x47D, 0x473, 0x47D, 0x473,
                         0x47D, 0x473, 0x47D, 0x473, 0x47D, 0x473, 0x482, 0x484};
  for (int k = 0; k < 19; ++k) {
    EXPECT_EQ(s.step(k).message, station[k]) << k;
    EXPECT_EQ(s.step(19 + k).message, station[k]) << k;
    EXPECT_EQ(s.step(39 + k).message, station[k]) << k;
    EXPECT_EQ(s.step(39 + k).station, 2) << k;
  }
  EXPECT_EQ(s.step(38).message, 0x48B);
  // Back indexes: the most recent home; none for start, sweep and the results.
  EXPECT_EQ(s.step(1).back, 1);
  EXPECT_EQ(s.step(2).back, 1);
  EXPECT_EQ(s.step(3).back, -1);
  EXPECT_EQ(s.step(5).back, 4);
  for (int k = 7; k <= 18; ++k) EXPECT_EQ(s.step(k).back, 6) << k;
  EXPECT_EQ(s.step(0).back, -1);
  // Nests: the height step's nest per station, the readings 0..4.
  EXPECT_EQ(s.step(2).nest, 0);
  EXPECT_EQ(s.step(21).nest, 1);
  EXPECT_EQ(s.step(41).nest, 3);
  EXPECT_EQ(s.step(13).nest, 3);
  EXPECT_EQ(s.step(14).nest, 3);
  EXPECT_EQ(s.step(17).nest, -1);
  // Texts with their numbers.
  EXPECT_EQ(s.step(19).text[0], "Station 2");
  EXPECT_EQ(s.step(41).text[0], "Move the target to nest 4.");
  EXPECT_EQ(s.step(42).text[1], "Sweep the beam from nest 3 to nest 4.");
  EXPECT_EQ(s.step(3).text[1], "Sweep the beam from nest 1 to nest 2.");
  EXPECT_EQ(s.step(11).text[2], "Point 3 OK");
  EXPECT_EQ(s.step(11).text[3], "Measuring nest 3");
  EXPECT_EQ(s.step(38).text[1], vorn::ui::LoadStr(61461));
  EXPECT_EQ(s.step(58).text[5], vorn::ui::LoadStr(61466));
}

TEST_F(StepsTest, TwoRepetitionsBuildNinetyEightStepsWithTheirOwnHomes) {
  CSquarenessSteps s;
  s.SetRepetitions(2);
  ASSERT_EQ(s.Build(), 98);
  EXPECT_EQ(s.step(97).message, 0x48C);
  // The second repetition of station 1 starts with its own home at 19; its readings go back there.
  EXPECT_EQ(s.step(19).message, 0x46F);
  EXPECT_EQ(s.step(19).repetition, 1);
  EXPECT_EQ(s.step(20).back, 19);
  EXPECT_EQ(s.step(20).repetition, 1);
  // Moving through all of it ends with the end step.
  View v;
  s.Start(v);
  for (int k = 0; k < 98; ++k) s.Advance(v);
  EXPECT_EQ(v.messages('p').back(), 0x47Eu);
  EXPECT_EQ(v.messages('p').size(), 99u);
}

TEST_F(StepsTest, BackRepeatsTheHomeBeforeTheReadingsAndAbortActsOnce) {
  CSquarenessSteps s;
  s.Build();
  View v;
  s.Start(v);
  EXPECT_EQ(v.messages('p'), std::vector<unsigned>{0x47C});
  for (int k = 0; k < 9; ++k) s.Advance(v);  // to the second nest reading
  ASSERT_EQ(s.current(), 9);
  EXPECT_EQ(s.Nest(), 1);
  v.acts.clear();
  s.Back(v);
  EXPECT_EQ(s.current(), 6);  // the home just before the readings, not the station's first (1)
  ASSERT_EQ(v.messages('p'), std::vector<unsigned>{0x46F});
  // The failure texts [5] and [4] of the reading first, formatted with its nest number.
  std::string fail5, fail4;
  ASSERT_TRUE(vorn::ui::FormatRes(fail5, 61443, "%d", 2));
  ASSERT_TRUE(vorn::ui::FormatRes(fail4, 61442, "%d", 2));
  EXPECT_EQ(v.acts[0].a, fail5);
  EXPECT_EQ(v.acts[0].b, fail4);
  // The sweep has no back index: the box and the abort end.
  for (int k = 0; k < 3; ++k) s.Advance(v);
  CSquarenessSteps t;
  t.Build();
  View w;
  t.Start(w);
  for (int k = 0; k < 3; ++k) t.Advance(w);
  ASSERT_EQ(t.step(t.current()).message, 0x48D);
  w.acts.clear();
  t.Back(w);
  EXPECT_EQ(w.messages('b'), std::vector<unsigned>{61467});
  EXPECT_EQ(w.messages('s'), std::vector<unsigned>{0x480});
  // AbortRun: once; then nothing moves.
  v.acts.clear();
  s.AbortRun(v);
  EXPECT_EQ(v.messages('s'), std::vector<unsigned>{0x480});
  ASSERT_FALSE(v.acts.empty());
  EXPECT_EQ(v.acts[v.acts.size() - 2].a, vorn::ui::LoadStr(61283));
  EXPECT_EQ(v.acts[v.acts.size() - 2].b, vorn::ui::LoadStr(61382));
  const int at = s.current();
  v.acts.clear();
  s.Advance(v);
  s.Back(v);
  s.AbortRun(v);
  s.Repost(v);
  EXPECT_TRUE(v.acts.empty());
  EXPECT_EQ(s.current(), at);
}

TEST_F(StepsTest, AdvanceShowsSuccessThenTheNextStepsTexts) {
  CSquarenessSteps s;
  s.Build();
  View v;
  s.Start(v);
  for (int k = 0; k < 7; ++k) s.Advance(v);
  ASSERT_EQ(s.current(), 7);
  v.acts.clear();
  const uint64_t t0 = vorn::clock::nowMs();
  s.Advance(v);
  EXPECT_EQ(vorn::clock::nowMs() - t0, 1000u);  // two blocking 500 ms waits
  ASSERT_EQ(v.acts.size(), 3u);
  EXPECT_EQ(v.acts[0].a, "Measuring nest 1");  // [3]
  EXPECT_EQ(v.acts[0].b, "Point 1 OK");        // [2]
  EXPECT_EQ(v.acts[1].msg, 0x473u);
  EXPECT_EQ(v.acts[2].a, vorn::ui::LoadStr(61445));
  EXPECT_EQ(v.acts[2].b, vorn::ui::LoadStr(61444));
}

TEST(SquarenessGeometry, NominalNestsForLegLengthSix) {
  double t[3][5][3];
  SquarenessNominalNests(6.0, t);
  const double line[4] = {1.5, 7.5, 10.5, 16.5};
  for (int p = 0; p < 4; ++p) {
    EXPECT_DOUBLE_EQ(t[0][p][0], line[p]);
    EXPECT_DOUBLE_EQ(t[0][p][1], 0.0);
    EXPECT_DOUBLE_EQ(t[2][p][0], line[3 - p]);
  }
  EXPECT_DOUBLE_EQ(t[0][4][0], 9.0);
  EXPECT_DOUBLE_EQ(t[0][4][1], -1.5);
  EXPECT_DOUBLE_EQ(t[1][0][1], -7.5);
  EXPECT_DOUBLE_EQ(t[1][3][1], 7.5);
  EXPECT_DOUBLE_EQ(t[1][4][0], 1.5);
  EXPECT_DOUBLE_EQ(t[2][4][1], 1.5);
  // Seen from station 2 (in the middle of the line, turned a quarter), the same floor points.
  for (int p = 0; p < 5; ++p) {
    const double x = t[0][p][0], y = t[0][p][1];
    EXPECT_NEAR(t[1][p][0], -y, 1e-12) << p;
    EXPECT_NEAR(t[1][p][1], x - 9.0, 1e-12) << p;
    EXPECT_NEAR(t[2][p][0], 18.0 - x, 1e-12) << p;
    EXPECT_NEAR(t[2][p][1], -y, 1e-12) << p;
  }
}

// The simulated room's stations see its floor nests where the procedure's table expects them.
TEST(SquarenessGeometry, RoomStationsMatchTheNominalTable) {
  for (double L : {3.5, 6.0}) {
    vorn::simtcu::SquarenessLayout layout;
    layout.legLength = L;
    vorn::simtcu::SquarenessScene room({}, layout);
    double t[3][5][3];
    SquarenessNominalNests(L, t);
    for (int s = 0; s < 3; ++s) {
      room.placeStation(s);
      for (int p = 0; p < 5; ++p) {
        const auto nest = room.nest(p);
        const auto b = room.toBase(nest.data());
        EXPECT_NEAR(b[0], t[s][p][0], 1e-12) << L << " " << s << " " << p;
        EXPECT_NEAR(b[1], t[s][p][1], 1e-12) << L << " " << s << " " << p;
        EXPECT_NEAR(b[2], -1.5, 1e-12);
      }
    }
  }
}

TEST(SquarenessGeometry, StabilityRing) {
  const double tol = 0.000002;
  {
    SCOPED_TRACE("26 readings within the tolerance of the first");
    StableReadingRing r;
    for (int i = 0; i < 25; ++i) {
      r.Push(5.0 + (i % 3) * 0.5e-6);
      EXPECT_EQ(r.Check(25, tol), 0);
    }
    r.Push(5.0 + 1.9e-6);
    EXPECT_EQ(r.Check(25, tol), 1);
    EXPECT_EQ(r.Count(), 0);
  }
  {
    SCOPED_TRACE("one outlier empties the ring");
    StableReadingRing r;
    for (int i = 0; i < 26; ++i) r.Push(i == 13 ? 5.0 + tol : 5.0);
    EXPECT_EQ(r.Check(25, tol), -1);  // exactly at the tolerance is not closer
    EXPECT_EQ(r.Count(), 0);
  }
  {
    SCOPED_TRACE("the index wraps after 100 entries");
    StableReadingRing r;
    for (int i = 0; i < 130; ++i) r.Push(1.0 + i);
    EXPECT_EQ(r.Count(), 100);
  }
}

TEST_F(StepsTest, ZToleranceAndTwoFaceLimit) {
  // Defaults: 0.0000762 near, 0.000127 far; at 3 m 0.0000889, so -0.0002 fails.
  const double tol = ZToleranceAt(3.0, 0.0000762, 0.000127);
  EXPECT_NEAR(tol, 0.0000889, 1e-12);
  EXPECT_FALSE(std::fabs(-0.0002) < tol);
  EXPECT_NEAR(ZToleranceAt(1.5, 0.0000762, 0.000127), 0.0000762, 1e-15);
  EXPECT_NEAR(ZToleranceAt(7.5, 0.0000762, 0.000127), 0.000127, 1e-15);
  // The two-face limit at 5 m and an error equal to it: AngularError is not below it.
  const double limit = TransverseTolerance(5.0);
  const double f[3] = {5.0, 0.3, 1.7};
  const double k[3] = {5.0, 0.3 + limit / 5.0, 1.7};
  EXPECT_NEAR(AngularError(f, k), limit, 1e-15);
  EXPECT_FALSE(AngularError(f, k) < limit * (1 - 1e-12));
}

TEST(SquarenessGeometry, CentringOnNestsTwoAndThree) {
  point d[5] = {{0, 0, 1}, {0, 0, 2}, {0, 0, 4}, {0, 0, 3}, {0, 0, -1}};
  CentreZ(d);
  const double want[5] = {-2, -1, 1, 0, -4};
  for (int p = 0; p < 5; ++p) EXPECT_DOUBLE_EQ(d[p].z, want[p]);
}

}  // namespace
