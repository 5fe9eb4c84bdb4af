// Qtune's tracker helpers: table look-ups, list look-ups, the kinematic list and slot 0's blocks.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "Qconf32.h"
#include "vorn/qtune/tracker_helpers.h"

namespace {

using namespace vorn::qtune;

// Checks the look-ups, value accessors, slot copies and angle folding against fixed expectations.
// The table and list tests need no set-up, whereas the slot test brings the configuration library
// up and down itself. Outputs are preset to recognisable values where a failed look-up must leave
// them alone.
TEST(TrackerHelpers, AimIndexTableLooksUpBothWays) {
  struct Case {
    int aim;
    PARMIDENT id;
    bool found;
  };
  const Case cases[] = {{0, 292, true},  {10, 369, true}, {11, 111, true}, {12, 69, true},  {16, 112, true},
                        {41, 308, true}, {53, 327, true}, {15, 0, false},  {66, 0, false}, {-1, 0, false}};
  for (const Case& c : cases) {
    PARMIDENT id = 7;
    EXPECT_EQ(AimIndexToParmIdent(c.aim, &id), c.found) << c.aim;
    if (!c.found) {
      EXPECT_EQ(id, 7u) << "untouched when not found";
      continue;
    }
    EXPECT_EQ(id, c.id);
    int aim = -5;
    EXPECT_TRUE(ParmIdentToAimIndex(c.id, &aim));
    EXPECT_EQ(aim, c.aim);
  }
  // 328 lies just past 327, the highest number of its run in the table, and has no row.
  int aim = -5;
  EXPECT_FALSE(ParmIdentToAimIndex(328, &aim));
  EXPECT_EQ(aim, -5);
}

TEST(TrackerHelpers, KinematicListIsTheTableLessThreeInItsOrder) {
  EXPECT_EQ(kKinematicList.back(), 0u);
  const std::vector<PARMIDENT> list(kKinematicList.begin(), kKinematicList.end() - 1);
  ASSERT_EQ(list.size(), 37u);
  EXPECT_EQ(std::set<PARMIDENT>(list.begin(), list.end()).size(), 37u);
  std::set<PARMIDENT> table;
  for (const AimIdent& r : kAimIdentTable) table.insert(r.id);
  for (PARMIDENT id : list) EXPECT_TRUE(table.count(id)) << id;
  // These three have rows in the aim table but must not be in the kinematic list.
  for (PARMIDENT id : {111u, 69u, 112u}) EXPECT_EQ(std::count(list.begin(), list.end(), id), 0) << id;
  const std::vector<PARMIDENT> head = {292, 293, 294, 295, 296, 297, 298, 299, 300, 301, 369, 325, 326, 302};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), list.begin()));
  // The head fills indices 0 to 13 and 303 to 307 take 14 to 18, so 308 lands on 19.
  EXPECT_EQ(list[19], 308u);
  EXPECT_EQ(list[20], 309u);
  EXPECT_EQ(list[21], 327u);
  EXPECT_EQ(list[36], 324u);
}

TEST(TrackerHelpers, ListLookUpsStopAtTheEnd) {
  // Id 5 appears twice to show which entry wins, and id 4 sits behind the zero entry, where a walk
  // must not reach it.
  PARM_VALUE list[5] = {MakeParm(5), MakeParm(3), MakeParm(5), PARM_VALUE{}, MakeParm(4)};
  SetParmDouble(list[0], 1.5);
  SetParmDouble(list[2], 2.5);
  SetParmDouble(list[4], 9.0);
  EXPECT_EQ(CountParmList(list), 3);
  // Starting at the zero entry itself makes an empty list.
  EXPECT_EQ(CountParmList(list + 3), 0);
  double v = 0;
  EXPECT_TRUE(FindParmValue(&v, list, 5));
  EXPECT_EQ(v, 1.5);  // the first entry wins
  EXPECT_FALSE(FindParmValue(&v, list, 4));  // behind the end
  EXPECT_FALSE(FindParmValue(&v, nullptr, 5));
  PARM_VALUE i = MakeParm(68, kParmInt);
  SetParmInt(i, -3);
  EXPECT_EQ(ParmInt(i), -3);
  EXPECT_EQ(i.type, 5u);
}

TEST(TrackerHelpers, SlotZeroBlocksRoundTrip) {
  double aim[kAimCount], level[kLevelCount];
  // Takes the library down first, so that slots left by earlier code cannot make the next check
  // fail.
  tkr_uninitialize_library();
  EXPECT_FALSE(GetReferenceAimPrms(aim));
  ASSERT_EQ(tkr_initialize_library(2), 0);
  ASSERT_EQ(tkr_read_config_file(0, ""), 0);
  // Each element gets a different value, so a shifted or short copy shows up; halves and quarters
  // are exact in binary, which allows comparison by equality.
  for (int i = 0; i < kAimCount; ++i) aim[i] = i * 0.5;
  for (int i = 0; i < kLevelCount; ++i) level[i] = -i - 0.25;
  EXPECT_TRUE(SetReferenceAimPrms(aim));
  EXPECT_TRUE(SetLevelPrms(level));
  double back[kAimCount] = {}, levelBack[kLevelCount] = {};
  EXPECT_TRUE(GetReferenceAimPrms(back));
  EXPECT_TRUE(GetLevelPrms(levelBack));
  EXPECT_TRUE(std::equal(aim, aim + kAimCount, back));
  EXPECT_TRUE(std::equal(level, level + kLevelCount, levelBack));
  double last;  // the packed record's block is unaligned
  // Reads the last aim value straight from the slot's record, bypassing the getter: index 66 was
  // set to 66 * 0.5 = 33.0. This shows that the setter reached the record itself.
  std::memcpy(&last, reinterpret_cast<const char*>(&tracker[0]) + offsetof(trackerStru, aim) + 66 * sizeof(double),
              sizeof last);
  EXPECT_EQ(last, 33.0);
  tkr_uninitialize_library();
}

}  // namespace

// Pi stays as it is because only larger remainders are reduced; -7.0 leaves the remainder -0.717,
// which needs no further step.
TEST(TrackerHelpers, FoldAngleKeepsTheSignedRemainder) {
  struct Case { double in, out; } cases[] = {
      {4.0, 4.0 - 2.0 * M_PI}, {-1.0, -1.0}, {M_PI, M_PI}, {7.0, 7.0 - 2.0 * M_PI}, {-7.0, -7.0 + 2.0 * M_PI}};
  for (const auto& c : cases) EXPECT_NEAR(vorn::qtune::FoldAngle(c.in), c.out, 1e-15) << c.in;
}
