// The room and its operator, driven through the instrument's hooks on the virtual clock.
#include <cmath>

#include <gtest/gtest.h>

#include "simtcu/controller.h"
#include "simtcu/room.h"
#include "win/clock.h"

using namespace vorn::simtcu;

namespace {

// Checks a simulated room whose operator carries, holds, bumps and removes the target while the
// head follows. The tests call the room's command and retrieve hooks directly on a controller that
// is not started, so no socket takes part. Time moves through advance(), which steps the virtual
// clock and then sends one harmless command so that the room catches up. Measuring tests first put
// a sequence file into the controller, then retrieve the data path.
constexpr const char* kNth = "\\OPERS\\MEASURE\\NTH_WAIT.ARG";
constexpr const char* kData = "\\OPERS\\MEASURE\\MEASURE.DAT";

class RoomTest : public ::testing::Test {
 protected:
  RoomTest() { room->installTune(tcu); }
  // A command that moves nothing, so that the room acts.
  void tick() { room->command(tcu, "level OFF"); }
  void advance(uint64_t ms) {
    vorn::clock::advance(ms);
    tick();
  }
  // The pointing is in radians and nominalPoint takes degrees, hence the conversion; a third
  // argument of 90 is horizontal.
  std::array<double, 3> headPoint() const {
    const Pointing p = room->pointing();
    return RoomInstrument::nominalPoint(p.distance, p.azimuth * 180 / M_PI, p.elevation * 180 / M_PI);
  }
  static double dist(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
  }

  // Declared first, so it exists before the controller and the room and is destroyed after them.
  vorn::clock::VirtualClock clock;
  Controller tcu;
  std::shared_ptr<RoomInstrument> room = std::make_shared<RoomInstrument>();
};

TEST_F(RoomTest, TheHeadTracksTheCarriedTargetAndLosesItWhenTakenOut) {
  room->command(tcu, "home FRONT");
  ASSERT_TRUE(room->pointing().locked);
  EXPECT_EQ(room->pointing().nest, 0);
  const auto goal = RoomInstrument::nominalPoint(6, -45, 90);
  room->carryToNominal(6, -45, 90, 4.0);
  advance(2000);
  EXPECT_TRUE(room->pointing().locked);
  // 2 s of the 4 s walk have passed: about (6 + 0.2) / 2 = 3.1 from the head. The wide tolerance
  // leaves the exact path open.
  EXPECT_NEAR(room->pointing().distance, (6 + 0.2) / 2, 0.5);  // half way
  // 4.5 s in total exceeds the 4 s walk, so the target has arrived and rests at the goal.
  advance(2500);
  EXPECT_LT(dist(room->handHeld(), goal), 1e-12);
  EXPECT_LT(dist(headPoint(), goal), 1e-3);  // the head follows (through its own aim errors)
  EXPECT_TRUE(tcu.status() & 0x10);
  room->takeOut();
  tick();
  EXPECT_FALSE(room->pointing().locked);
  EXPECT_FALSE(tcu.status() & 0x10);
  // Homing: the operator puts the target into the home nest.
  room->command(tcu, "home FRONT");
  EXPECT_TRUE(room->pointing().locked);
  EXPECT_FALSE(room->outOfBeam());
  EXPECT_LT(dist(room->handHeld(), RoomInstrument::nominalPoint(kHomeDistance, 0, 90)), 1e-12);
}

TEST_F(RoomTest, HoldWithJitterAndDrift) {
  room->command(tcu, "home FRONT");
  room->carryToNominal(3, 10, 80, 1.0);
  advance(1500);
  const auto still = room->handHeld();
  advance(700);
  // Without a hold setting the hand is perfectly still, so exact equality is right here.
  EXPECT_EQ(room->handHeld(), still);
  room->setHold(20e-6, {1e-5, 0, 0});
  advance(1000);
  const double moved = dist(room->handHeld(), still);
  EXPECT_GT(moved, 1e-6);
  // The bound is the 1e-5 drift plus 20e-6 of jitter on each of three axes: 1e-5 + 3.46e-5, about
  // 4.5e-5.
  EXPECT_LT(moved, 1e-5 + 20e-6 * std::sqrt(3.0) + 1e-9);
}

TEST_F(RoomTest, TheMirrorIsSetUpWhereTheHeadIsSentAndTakenDownAtHome) {
  room->command(tcu, "home FRONT");
  // A walk of zero seconds: the short advance that follows is enough to arrive.
  room->carryToNominal(6, 0, 90, 0.0);
  advance(10);
  room->command(tcu, "servo NOTRACK");
  room->command(tcu, "target MIRROR");
  EXPECT_TRUE(room->outOfBeam());
  room->command(tcu, "servo TRACK");
  ASSERT_EQ(room->command(tcu, "moveto 0 1.5707963 6 a 2"), std::nullopt);
  Pointing p = room->pointing();
  ASSERT_TRUE(p.locked);
  EXPECT_EQ(room->nests()[static_cast<size_t>(p.nest)].kind, 2);
  room->command(tcu, "target SMR_3_2");
  // The index comes from the copy of the pointing taken before homing; the pointing afterwards
  // names nest 0.
  const int mirror = p.nest;
  room->command(tcu, "home FRONT");
  // The operator took the mirror down: it stands nowhere near its place any more.
  EXPECT_LT(room->nests()[static_cast<size_t>(mirror)].point[2], -100.0);
  EXPECT_EQ(room->pointing().nest, 0);
}

TEST_F(RoomTest, BaseTurnedInTheRoom) {
  auto turned = std::make_shared<RoomInstrument>(InstrumentOptions{}, BasePlacement{1.0, 2.0, 0.5, M_PI / 2});
  const double room[3] = {1.0, 5.0, 0.5};
  // Relative to the base the point is (0, 3, 0); undoing the base's quarter turn brings it to (3,
  // 0, 0).
  const auto b = turned->toBase(room);
  EXPECT_NEAR(b[0], 3.0, 1e-12);
  EXPECT_NEAR(b[1], 0.0, 1e-12);
  EXPECT_NEAR(b[2], 0.0, 1e-12);
  const int k = turned->addRoomNest(room, 0);
  EXPECT_NEAR(turned->nests()[static_cast<size_t>(k)].point[0], 3.0, 1e-12);
}

TEST_F(RoomTest, BumpOnBacksight) {
  room->command(tcu, "home FRONT");
  room->carryToNominal(4, 30, 90, 0.0);
  advance(10);
  const auto before = room->handHeld();
  // The second argument is how many backsights get the bump; with 1, the second backsight must
  // leave the target alone.
  room->bumpOnBacksight({0.002, 0, 0}, 1);
  room->command(tcu, "backsight");
  EXPECT_NEAR(room->handHeld()[0] - before[0], 0.002, 1e-12);
  room->command(tcu, "backsight");
  EXPECT_NEAR(room->handHeld()[0] - before[0], 0.002, 1e-12);  // only once
}

TEST_F(RoomTest, SceneWalksItsPlacements) {
  room->setScene({{5, 20, 90, false, 2.0}, {2, -90, 135, false, 2.0}});
  room->command(tcu, "home FRONT");
  // A timed sequence stands for guiding, a single observation for measuring; the file must be in
  // place before the retrieve that acts on it.
  tcu.putFile(kNth, "TYPE=TIME\r\nTIME=0.2\r\nMAXOBS=100\r\n");
  room->retrieve(tcu, kData);  // guiding starts: the operator walks to the first placement
  advance(3000);
  EXPECT_LT(dist(room->handHeld(), RoomInstrument::nominalPoint(5, 20, 90)), 1e-12);
  tcu.putFile(kNth, "TYPE=NONE\r\nMAXOBS=1\r\n");
  room->retrieve(tcu, kData);
  // One face is not enough: the scene stays at placement 0 until a measurement follows the
  // backsight.
  EXPECT_EQ(room->scenePlacement(), 0);
  room->command(tcu, "backsight");
  room->retrieve(tcu, kData);
  EXPECT_EQ(room->scenePlacement(), 1);  // measured in both faces
  room->command(tcu, "home FRONT");
  tcu.putFile(kNth, "TYPE=TIME\r\nTIME=0.2\r\nMAXOBS=100\r\n");
  room->retrieve(tcu, kData);
  // 3 s covers the 2 s given for this placement.
  advance(3000);
  EXPECT_LT(dist(room->handHeld(), RoomInstrument::nominalPoint(2, -90, 135)), 1e-12);
}

}  // namespace
