// The TAC nominal positions: built-in tables per mount and part, and the user's cal.ini sections
// with their checks and messages.
#include <string>

#include <gtest/gtest.h>

#include "vorn/qtune/program.h"
#include "vorn/qtune/tac_positions.h"
#include "vorn/ui/driver.h"
#include "vorn_testing/temp_dir.h"
#include "win/resources.h"

namespace {

using namespace vorn::qtune;

// Gives each test a fresh program state, its own cal.ini and the string library that message texts
// come from. A test writes cal.ini with cal(), calls SetUpPositions() and then looks at the
// returned lists or at the boxes the driver recorded.
class TacPositionsTest : public ::testing::Test {
 protected:
  TacPositionsTest() {
    // Reset first, so that the ini path set next is not overwritten by it.
    ResetProgramState();
    gCalIniPath = dir.file("cal.ini");
    strings = win::LoadLibrary(QTUNE_ENGLISH_LIB);
    win::AfxSetResourceHandle(strings);
  }
  ~TacPositionsTest() override {
    // The handle is cleared before the library it refers to is freed.
    win::AfxSetResourceHandle(nullptr);
    if (strings) win::FreeLibrary(strings);
  }
  // Replaces the whole file, so sections written earlier in a test are gone for the next
  // SetUpPositions() call.
  void cal(const std::string& text) { dir.write("cal.ini", text); }
  std::vector<unsigned> boxIds() const { return drv.boxTextIds(); }

  vorn::testing::TempDir dir;
  vorn::ui::Driver drv;
  win::HMODULE strings = nullptr;
};

TEST_F(TacPositionsTest, BuiltInTables) {
  // The columns hang together. Without user positions the total is Hor + Low + High, so part 0
  // gives 5 + 3 + 3 = 11 and the HorFar rows stay outside it. The progress range is total + 1 +
  // mirror: 11 + 1 + 3 = 15 for part 0, 6 + 1 + 0 = 7 for part 1 and 5 + 1 + 3 = 9 for part 2.
  const struct {
    int part, vertical, measFar;
    int hor, horFar, low, high, mirror, total, range;
  } cases[] = {
      {0, 1, 0, 5, 3, 3, 3, 3, 11, 15}, {0, 1, 1, 5, 3, 3, 3, 3, 11, 15},  // MeasFarPoint is 0 upright
      {1, 1, 0, 4, 0, 2, 0, 0, 6, 7},   {2, 1, 0, 1, 3, 1, 3, 3, 5, 9},
      {0, 0, 0, 5, 0, 3, 3, 3, 11, 15}, {0, 0, 1, 5, 0, 3, 3, 3, 11, 15},  // no far kind side-mounted
      {1, 0, 1, 4, 0, 2, 0, 0, 6, 7},   {2, 0, 1, 1, 0, 1, 3, 3, 5, 9},
  };
  for (const auto& c : cases) {
    cal("[Pointing]\nMeasFarPoint=" + std::to_string(c.measFar) + "\n");
    gVerticalMount = c.vertical;
    TacPositions p;
    ASSERT_EQ(SetUpPositions(c.part, p, nullptr), 0);
    const std::string at = "part " + std::to_string(c.part) + " vertical " + std::to_string(c.vertical);
    EXPECT_EQ(p.count(kKindHor), c.hor) << at;
    EXPECT_EQ(p.count(kKindHorFar), c.horFar) << at;
    EXPECT_EQ(p.count(kKindLow), c.low) << at;
    EXPECT_EQ(p.count(kKindHigh), c.high) << at;
    EXPECT_EQ(p.mirrorCount, c.mirror) << at;
    EXPECT_EQ(p.total, c.total) << at;
    EXPECT_EQ(p.progressRange(), c.range) << at;
  }
  // Part 0 joins the part-1 rows and then the part-2 rows of a kind.
  gVerticalMount = 1;
  TacPositions p;
  ASSERT_EQ(SetUpPositions(0, p, nullptr), 0);
  EXPECT_EQ(p.list[kKindHor].front(), (TacNominal{6, -130, 90}));
  // The last Hor row is the single one of part 2, which follows the four of part 1. The order of
  // the rows is the order of the list.
  EXPECT_EQ(p.list[kKindHor].back(), (TacNominal{6, 0, 90}));
  EXPECT_EQ(p.list[kKindLow].back(), (TacNominal{2, 20, 135}));
  EXPECT_EQ(p.list[kKindHigh][0], (TacNominal{0.65, 90, 45}));
  EXPECT_TRUE(boxIds().empty());
}

TEST_F(TacPositionsTest, UserPositionsAndTheFarKindOfASideMountedTracker) {
  // DefaultTAC=0 selects the user's positions, and a side mount reads the sections with the SIDE_
  // prefix. Spaces around the equals sign and a trailing comment after a semicolon must not
  // disturb the values.
  cal("[Pointing]\nDefaultTAC=0\nMeasFarPoint=1\n"
      "[SIDE_TAC_PART_1]\nHor1=6 0 45\nHor2 = 6 0 65 ; comment\nHor3=6.5 10 110\nLow1=2 -45 45\nLow2=2 -45 135\n"
      "[SIDE_TAC_PART_2]\nHor1=6 0 90\nLow1=2 -45 90\nHigh1=1 45 45\nHigh2=1 45 90\nHigh3=1 45 135\n"
      "HorFar1=9 0 90\nHorFar2=9 30 90\n");
  gVerticalMount = 0;
  TacPositions p;
  ASSERT_EQ(SetUpPositions(0, p, nullptr), 0) << drv.report();
  // Three Hor rows from part 1 and one from part 2. Index 2 below is therefore still Hor3 of the
  // first section.
  EXPECT_EQ(p.count(kKindHor), 4);
  EXPECT_EQ(p.list[kKindHor][2], (TacNominal{6.5, 10, 110}));
  EXPECT_EQ(p.count(kKindHorFar), 2);
  EXPECT_EQ(p.count(kKindLow), 3);
  EXPECT_EQ(p.count(kKindHigh), 3);
  // Here the two HorFar positions do count towards the total, unlike in the upright built-in
  // table: 4 + 2 + 3 + 3 = 12.
  EXPECT_EQ(p.total, 4 + 2 + 3 + 3);
  EXPECT_EQ(p.progressRange(), 12 + 1 + 3);
  // The run flag UserPositions reads them too, whatever DefaultTAC says.
  cal("[TAC_PART_1]\nHor1=6 -130 90\nHor2=6 -45 90\nHor3=6 45 90\nLow1=2 90 135\nLow2=2 -90 135\n");
  gVerticalMount = 1;
  gUserPositions = 1;
  // The same object is filled a second time. The total of 5 shows that none of the twelve
  // positions from the call before remain in it.
  ASSERT_EQ(SetUpPositions(1, p, nullptr), 0);
  EXPECT_EQ(p.count(kKindHor), 3);
  EXPECT_EQ(p.count(kKindLow), 2);
  EXPECT_EQ(p.mirrorCount, 0);
  EXPECT_EQ(p.total, 5);
}

TEST_F(TacPositionsTest, ABadValueStopsTheSetUpWithItsMessage) {
  // Low3 has one number where a position needs three: distance, azimuth and zenith.
  cal("[Pointing]\nDefaultTAC=0\n[TAC_PART_1]\nHor1=6 -130 90\nHor2=6 -45 90\nHor3=6 45 90\n"
      "Low1=2 90 135\nLow2=2 -90 135\nLow3=2.5\n");
  TacPositions p;
  // A value no set-up could produce, so any write to the object by the failing call would show.
  p.total = -7;
  EXPECT_EQ(SetUpPositions(1, p, nullptr), 1);
  ASSERT_EQ(drv.boxes().size(), 1u);
  EXPECT_EQ(drv.boxes()[0].request.text, "User TAC nominal position (Low3 ) of Part 1 in cal.ini is not correct.");
  EXPECT_EQ(p.total, -7);  // nothing of the partly read lists is used
  // A value 0 ends the list after Low2.
  cal("[Pointing]\nDefaultTAC=0\n[TAC_PART_1]\nHor1=6 -130 90\nHor2=6 -45 90\nHor3=6 45 90\n"
      "Low1=2 90 135\nLow2=2 -90 135\nLow3=0\nLow4=2 0 135\n");
  ASSERT_EQ(SetUpPositions(1, p, nullptr), 0);
  // Low4 is a valid position but comes after the terminating 0, so it is not read.
  EXPECT_EQ(p.count(kKindLow), 2);
  // The second section's text in part 2.
  cal("[Pointing]\nDefaultTAC=0\n[TAC_PART_2]\nHor1=6 0 90\nLow1=2 20 135\nHigh1=1 x 45\n");
  // High1 has a letter in place of its azimuth, which is refused just like a missing number.
  EXPECT_EQ(SetUpPositions(2, p, nullptr), 1);
  EXPECT_EQ(drv.boxes().back().request.text, "User TAC nominal position (High1 ) of Part 2 in cal.ini is not correct.");
}

TEST_F(TacPositionsTest, CountsAndPartNumberChecks) {
  // Each case falls short in one count or has an invalid part number. Part 1 alone needs three Hor
  // and two Low, while part 0 needs three Low: the third case has only two and fails, though the
  // same part 1 section would pass by itself. Part 2 needs at least one Hor and one Low.
  const struct {
    int part;
    std::string text;
    unsigned message;
  } cases[] = {
      {1, "[TAC_PART_1]\nHor1=6 0 90\nHor2=6 1 90\nHor3=6 2 90\nLow1=2 0 135\n", 61265},
      {1, "[TAC_PART_1]\nHor1=6 0 90\nHor2=6 1 90\nLow1=2 0 135\nLow2=2 1 135\n", 61264},
      {0, "[TAC_PART_1]\nHor1=6 0 90\nHor2=6 1 90\nHor3=6 2 90\nLow1=2 0 135\nLow2=2 1 135\n"
          "[TAC_PART_2]\nHigh1=1 0 45\nHigh2=1 1 45\nHigh3=1 2 45\n", 61263},
      {0, "[TAC_PART_1]\nHor1=6 0 90\nHor2=6 1 90\nHor3=6 2 90\nLow1=2 0 135\nLow2=2 1 135\nLow3=2 2 135\n"
          "[TAC_PART_2]\nHigh1=1 0 45\nHigh2=1 1 45\n", 61262},
      {2, "[TAC_PART_2]\nLow1=2 0 135\nHigh1=1 0 45\nHigh2=1 1 45\nHigh3=1 2 45\n", 61266},
      {2, "[TAC_PART_2]\nHor1=6 0 90\nHigh1=1 0 45\nHigh2=1 1 45\nHigh3=1 2 45\n", 61267},
      {3, "", 61252},
      {-1, "", 61252},
  };
  for (const auto& c : cases) {
    cal("[Pointing]\nDefaultTAC=0\n" + c.text);
    TacPositions p;
    EXPECT_EQ(SetUpPositions(c.part, p, nullptr), 1) << c.message;
    ASSERT_FALSE(boxIds().empty());
    // The driver keeps the boxes of all earlier cases, so only the last one belongs to this case.
    EXPECT_EQ(boxIds().back(), c.message);
  }
}

TEST_F(TacPositionsTest, AKindHoldsAtMostTwentyPositions) {
  std::string text = "[Pointing]\nDefaultTAC=0\n[TAC_PART_2]\nHor1=6 0 90\nLow1=2 0 135\n";
  // The loop writes High1 to High21, one more than the limit.
  for (int i = 1; i <= 21; ++i) text += "High" + std::to_string(i) + "=1 " + std::to_string(i) + " 45\n";
  cal(text);
  TacPositions p;
  EXPECT_EQ(SetUpPositions(2, p, nullptr), 1);
  EXPECT_EQ(boxIds().back(), 61260u);
  // Part 0 joins both sections: more than twenty of a kind together fail the same way.
  text = "[Pointing]\nDefaultTAC=0\n[TAC_PART_1]\nLow1=2 0 135\nLow2=2 1 135\nLow3=2 2 135\n";
  // Twelve rows in each section stay below the limit separately, but joined they make 24 Hor
  // positions.
  for (int i = 1; i <= 12; ++i) text += "Hor" + std::to_string(i) + "=6 " + std::to_string(i) + " 90\n";
  text += "[TAC_PART_2]\nHigh1=1 0 45\nHigh2=1 1 45\nHigh3=1 2 45\n";
  for (int i = 1; i <= 12; ++i) text += "Hor" + std::to_string(i) + "=6 " + std::to_string(-i) + " 90\n";
  cal(text);
  EXPECT_EQ(SetUpPositions(0, p, nullptr), 1);
  EXPECT_EQ(boxIds().back(), 61260u);
  // Twenty of a kind with both mirror stages: the run makes more measurements than 19.
  text = "[Pointing]\nDefaultTAC=0\n[TAC_PART_1]\nLow1=2 0 135\nLow2=2 1 135\nLow3=2 2 135\n";
  for (int i = 1; i <= 20; ++i) text += "Hor" + std::to_string(i) + "=6 " + std::to_string(i) + " 90\n";
  text += "[TAC_PART_2]\nHigh1=1 0 45\nHigh2=1 1 45\nHigh3=1 2 45\n";
  cal(text);
  ASSERT_EQ(SetUpPositions(0, p, nullptr), 0);
  // Twenty Hor, three Low, three High and two mirror measurements make 28. Exactly twenty of a
  // kind is still accepted.
  EXPECT_EQ(p.measurementCount(), 20 + 3 + 3 + 2);
}

}  // namespace
