// Frames fitted to point pairs: a known placement and scale recovered from noise-free pairs
// (fitted, held, with a held plane axis, mirrored), the station's scales, and the codes.
#include "construct_fixture.h"

namespace {

using namespace ctest;

const condStru kNow{QFEAT_COND_CURRENT, kNone};

class FrameFit : public World {
 public:
  void SetUp() override {
    World::SetUp();
    l1_ = station("SCAN", 1);
    l52_ = station("SCAN", 52);
    root1_ = frame(nullptr, identityPlace(), 1, l1_, "ROOT1");
    f1_ = frame(root1_, identityPlace(), 1, l1_, "DATUM");
    root52_ = frame(nullptr, identityPlace(), 52, l52_, "ROOT52");
    f52_ = frame(root52_, identityPlace(), 52, l52_, "DATUM");
    XTAG dt;
    datumTag(1, "PAIRS", 1, &dt);
    char name[26];
    std::memset(name, ' ', 26);
    std::memcpy(name, "DATUM", 5);
    EXPECT_EQ(datumCreate(&dt, QFEAT_FRAME, name, &pairs_), 0);
    std::mt19937 rng(5);
    truth_ = randomPlace(rng);
    std::uniform_real_distribution<double> u(-2, 2);
    for (int i = 0; i < 8; ++i) ref_.push_back({u(rng), u(rng), u(rng)});
  }
  void TearDown() override {
    datumDestroy(pairs_);
    World::TearDown();
  }

  // Pairs for the placement truth_ and scale s: set-52 points at ref_ (y mirrored with
  // mirror), set-1 points at truth_(s ref_) plus noise.
  void makePairs(double s, bool mirror = false, double noise = 0.0) {
    set1_.clear();
    set52_.clear();
    std::mt19937 rng(9);
    std::normal_distribution<double> e(0.0, noise > 0 ? noise : 1.0);
    for (const point& b : ref_) {
      point m = toParent(truth_, {s * b.x, s * b.y, s * b.z});
      if (noise > 0) m = {m.x + e(rng), m.y + e(rng), m.z + e(rng)};
      gentStru* g1 = feature(QFEAT_POINT, root1_, &m, sizeof m, 1, l1_);
      g1->condition = kNow;
      set1_.push_back(g1);
      const point r{b.x, mirror ? -b.y : b.y, b.z};
      set52_.push_back(feature(QFEAT_POINT, f52_, &r, sizeof r, 52, l52_));
    }
  }
  void expectTruth(double tol) {
    EXPECT_EQ(f1_->state, 4);
    EXPECT_EQ(qfeatBlock(f1_->parent), root1_);
    EXPECT_EQ(f1_->condition.kind, QFEAT_COND_CURRENT);
    const xfrm want = storedFrame(truth_);
    xfrm got;
    std::memcpy(&got, bytesOf(f1_), sizeof got);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(got.r.m[i][j], want.r.m[i][j], tol);
    EXPECT_PT_NEAR(got.t, want.t, tol);
  }
  void expectQuietStats(double tol) {
    for (const statStru& s : stats_) {
      EXPECT_NEAR(s.mean, 0.0, tol);
      EXPECT_NEAR(s.max, 0.0, tol);
    }
  }
  uint32_t n() const { return static_cast<uint32_t>(set1_.size()); }
  int nPo(const gentStru* pln = nullptr, uint32_t code = 0) {
    return frame_nPo(n(), set1_.data(), set52_.data(), pln, code, nullptr, nullptr, pairs_,
                     stats_);
  }
  static double lastScale(const lumpStru* l) { return qfeat_test::pos(l, l->positionCount)->scale; }

  lumpStru *l1_, *l52_;
  gentStru *root1_, *f1_, *root52_, *f52_;
  datum* pairs_ = nullptr;
  Place truth_;
  std::vector<point> ref_;
  std::vector<const gentStru*> set1_, set52_;
  statStru stats_[4];
};

TEST_F(FrameFit, FittedScaleRecoversThePlacement) {
  makePairs(1.25);
  // A sphere and a circle stand for their centres.
  sphere sp{shapeOf<point>(set1_[0]), 0.3};
  gentStru* ball = feature(QFEAT_SPHERE, root1_, &sp, sizeof sp, 1, l1_);
  ball->condition = kNow;
  set1_[0] = ball;
  circle ci{shapeOf<point>(set52_[1]), {0, 0, 1}, 0.2};
  set52_[1] = feature(QFEAT_CIRCLE, f52_, &ci, sizeof ci, 52, l52_);
  ASSERT_EQ(nPo(), 0);
  expectTruth(1e-9);
  expectQuietStats(1e-9);
  EXPECT_NEAR(lastScale(l1_), 1.25, 1e-9);
  EXPECT_EQ(f1_->positionIndex, l1_->positionCount);
  EXPECT_EQ(getDataStructureVersion(), 2u);
}

TEST_F(FrameFit, HeldScaleHeldPlaneAxisAndMirror) {
  // Held at 1.0 by frame_nPts with a zero flag.
  makePairs(1.0);
  ASSERT_EQ(frame_nPts(n(), set1_.data(), set52_.data(), nullptr, 0, 0, nullptr, nullptr, pairs_,
                       stats_),
            0);
  expectTruth(1e-9);
  expectQuietStats(1e-9);
  // A plane whose normal is the truth's Z axis holds that axis.
  const vector z{truth_.r[2][0], truth_.r[2][1], truth_.r[2][2]};
  gentStru* pl = feature(QFEAT_PLANE, root1_, nullptr, 0, 1, l1_);
  const plane s{{truth_.t[0], truth_.t[1], truth_.t[2]}, z};
  std::memcpy(qfeatBlock(pl->data), &s, sizeof s);
  pl->condition = kNow;
  makePairs(0.8);
  ASSERT_EQ(nPo(pl), 0);
  expectTruth(1e-9);
  expectQuietStats(1e-9);
  // Code 37: set-52 points stored mirrored in y are mirrored back; another code uses them as
  // read: no rotation matches a mirror image.
  makePairs(0.8, true);
  ASSERT_EQ(nPo(nullptr, 37), 0);
  expectTruth(1e-9);
  ASSERT_EQ(nPo(nullptr, 37 + 0x10000), 0);  // only the low 16 bits count
  makePairs(0.8, true);
  nPo(nullptr, 36);
  EXPECT_GT(stats_[3].max, 1e-3);
}

TEST_F(FrameFit, TemperatureCompensatedStationHoldsItsScale) {
  qfeat_test::pos(l1_, 1)->scale = 1.5;
  event* e = nullptr;
  ASSERT_EQ(lumpEventCreate(QFEAT_EVENT_TEMPERATURE, 0, 1.0, 21.0, &e), 0);
  ASSERT_EQ(lumpEventPush(e, l1_), 0);
  // A temperature event alone is not compensation: the scale is fitted.
  makePairs(1.2);
  ASSERT_EQ(nPo(), 0);
  EXPECT_NEAR(lastScale(l1_), 1.2, 1e-9);
  ASSERT_EQ(lumpSetTCE(1e-5, l1_), 0);
  qfeat_test::pos(l1_, 1)->scale = 1.5;
  makePairs(1.5);
  ASSERT_EQ(nPo(), 0);
  expectTruth(1e-9);
  EXPECT_EQ(lastScale(l1_), 1.5);
}

TEST_F(FrameFit, StationScalesRelativeToTheLastOrFitted) {
  ASSERT_EQ(lumpAppendPos(1.0, l1_), 0);
  ASSERT_EQ(lumpAppendPos(4.0, l1_), 0);
  qfeat_test::pos(l1_, 1)->scale = 2.0;
  ASSERT_EQ(l1_->positionCount, 3);
  // frame_nPts with a zero flag: 0.5, 0.25, 1.0 before the fit, kept although it fails.
  makePairs(1.0);
  EXPECT_EQ(frame_nPts(2, set1_.data(), set52_.data(), nullptr, 0, 0, nullptr, nullptr, pairs_,
                       stats_),
            QFEAT_NO_CONVERGENCE);
  EXPECT_EQ(f1_->state, 3);
  EXPECT_EQ(qfeat_test::pos(l1_, 1)->scale, 0.5);
  EXPECT_EQ(qfeat_test::pos(l1_, 2)->scale, 0.25);
  EXPECT_EQ(qfeat_test::pos(l1_, 3)->scale, 1.0);
  // frame_nPo fits the scale; the positions keep their ratios and the last is the fitted one.
  makePairs(2.0);
  ASSERT_EQ(nPo(), 0);
  EXPECT_NEAR(qfeat_test::pos(l1_, 1)->scale, 1.0, 1e-9);
  EXPECT_NEAR(qfeat_test::pos(l1_, 2)->scale, 0.5, 1e-9);
  EXPECT_NEAR(qfeat_test::pos(l1_, 3)->scale, 2.0, 1e-9);
  expectTruth(1e-9);
}

TEST_F(FrameFit, IterationLimitGives102WithStatistics) {
  makePairs(1.0, false, 1e-3);
  const int32_t keep = qfeat_fitMaxIts;
  qfeat_fitMaxIts = 1;
  const std::vector<uint8_t> was(bytesOf(f1_), bytesOf(f1_) + sizeof(xfrm));
  for (statStru& s : stats_) s = {-1, -1, -1, -1};
  EXPECT_EQ(nPo(), QFEAT_NO_CONVERGENCE);
  qfeat_fitMaxIts = keep;
  EXPECT_EQ(f1_->state, 3);
  EXPECT_EQ(std::memcmp(was.data(), bytesOf(f1_), was.size()), 0);
  for (int k = 0; k < 4; ++k) {
    EXPECT_GT(stats_[k].sdev, 0.0) << k;
    EXPECT_LT(stats_[k].max, 0.1) << k;
  }
  // With the limit back, the same pairs fit and the residuals are of the noise's size.
  ASSERT_EQ(nPo(), 0);
  EXPECT_LT(stats_[3].max, 1e-2);
}

TEST_F(FrameFit, Codes) {
  makePairs(1.0);
  auto call = [&](const datum* d, uint32_t count = 0) {
    return frame_nPo(count ? count : n(), set1_.data(), set52_.data(), nullptr, 0, nullptr,
                     nullptr, d, stats_);
  };
  // 110: no datum, or a datum without a set-52 frame.
  EXPECT_EQ(call(nullptr), QFEAT_NO_FRAME_PATH);
  EXPECT_EQ(call(datum_), QFEAT_NO_FRAME_PATH);
  // 103: an empty pair list, before anything changes.
  f1_->state = 4;
  EXPECT_EQ(frame_nPo(0, set1_.data(), set52_.data(), nullptr, 0, nullptr, nullptr, pairs_, stats_),
            QFEAT_FRAME_FIT);
  EXPECT_EQ(frame_nPts(0, nullptr, nullptr, nullptr, 1, 0, nullptr, nullptr, pairs_, stats_),
            QFEAT_FRAME_FIT);
  EXPECT_EQ(f1_->state, 4);
  // 113: a pair not ready.
  const_cast<gentStru*>(set52_[3])->state = 3;
  EXPECT_EQ(call(pairs_), QFEAT_INCOMPLETE);
  const_cast<gentStru*>(set52_[3])->state = 4;
  // 132: F52's station record is not valid.
  const uint32_t keep52 = f52_->station;
  f52_->station = 0;
  EXPECT_EQ(call(pairs_), QFEAT_BAD_LUMP);
  EXPECT_EQ(f1_->state, 3);
  f52_->station = keep52;
  // 120: a set-1 feature taken by another station of the same name.
  XTAG other;
  lumpTag(1, 1, "SCAN", 2, &other);
  lumpStru* twin = nullptr;
  ASSERT_EQ(lumpCreate(&other, &twin), 0);
  lumps_.push_back(twin);
  const uint32_t keepSt = set1_[2]->station;
  const_cast<gentStru*>(set1_[2])->station = qfeatHandleOf(twin);
  EXPECT_EQ(call(pairs_), QFEAT_NO_STATION);
  const_cast<gentStru*>(set1_[2])->station = keepSt;
  // 119: F52's station has no scale at its last position.
  qfeat_test::pos(l52_, 1)->scale = kNone;
  EXPECT_EQ(call(pairs_), QFEAT_NO_CONDITION_VALUE);
  qfeat_test::pos(l52_, 1)->scale = 1.0;
  // 103: a line among the pairs; the statistics stay unwritten.
  gentStru* ln = shape(QFEAT_LINE, line{{0, 0, 0}, {1, 0, 0}}, root1_);
  ln->station = qfeatHandleOf(l1_);
  const gentStru* keepPair = set1_[4];
  set1_[4] = ln;
  for (statStru& s : stats_) s = {-7, -7, -7, -7};
  EXPECT_EQ(call(pairs_), QFEAT_FRAME_FIT);
  EXPECT_EQ(stats_[0].mean, -7);
  set1_[4] = keepPair;
  // 102: too few pairs.
  EXPECT_EQ(call(pairs_, 2), QFEAT_NO_CONVERGENCE);
  EXPECT_EQ(f1_->state, 3);
  // 103: the two stations differ in name, before any coordinate is read.
  lumpStru* elsewhere = station("ELSEWHERE", 52);
  f52_->station = qfeatHandleOf(elsewhere);
  EXPECT_EQ(call(pairs_), QFEAT_FRAME_FIT);
  f52_->station = keep52;
  EXPECT_EQ(call(pairs_), 0);
  EXPECT_EQ(getDataStructureVersion(), 2u);
}

}  // namespace
