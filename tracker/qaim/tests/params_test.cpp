// The aim parameter vector: labels, kinds, states and model selection.
#include <cstring>

#include <gtest/gtest.h>

#include "Qaim32.h"

// The model code is still 0 here, so the forward solution has nothing to compute with and must
// leave its output alone. The values 7 and 8 are markers that show any write.
TEST(AimParams, TablesBeforeAnySetupAreEmpty) {
  // This runs in its own process (one test per process), so nothing has set the tables yet.
  if (qamModel != 0) GTEST_SKIP() << "tables already set in this process";
  EXPECT_EQ(qamParameterTag[0][0], '\0');
  double out[2] = {7, 8}, prm[QAM_NPRM] = {}, ang[2] = {0.1, 0.2};
  qamTargetStru t{};
  qamOpenLoopSolution(&t, prm, ang, out);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(out[1], 8);
}

TEST(AimParams, Model7300Defaults) {
  setModelGlobals(7300, nullptr);
  EXPECT_EQ(qamModel, 7300);
  for (int i = 0; i < QAM_NPRM; ++i) {
    EXPECT_EQ(qamPrmInitValue[i], 0.0);
    EXPECT_NE(qamParameterTag[i][0], '\0') << i;
  }
  EXPECT_STREQ(qamParameterTag[0], "Azimuth beam TX");
  EXPECT_STREQ(qamParameterTag[34], "Diff Downstream Quadcell TX");
  EXPECT_STREQ(qamParameterTag[66], "Outgoing Beam DSQC v");
  EXPECT_EQ(qamParameterState[10], 1);
  EXPECT_EQ(qamParameterState[18], 0);
  EXPECT_EQ(qamParameterType[12], 2);
  EXPECT_EQ(qamParameterType[53], 3);
  EXPECT_EQ(qamParameterType[2], 0);
  EXPECT_EQ(qamParameterType[0], 1);
  // Counts of the state columns.
  int free7300 = 0;
  // The sum catches an entry freed by mistake that no single check names. The 6300 test counts 18;
  // the 14 entries it expects fixed (10-12, 15-17, 43-50) bring 7300 to 32.
  for (int s : qamParameterState) free7300 += s;
  EXPECT_EQ(free7300, 32);
}

TEST(AimParams, Model6300FixesQuadcellShapeAndAxisTargets) {
  setModelGlobals(6300, nullptr);
  for (int i : {10, 11, 12, 15, 16, 17, 43, 44, 45, 46, 47, 48, 49, 50}) EXPECT_EQ(qamParameterState[i], 0) << i;
  for (int i : {0, 1, 2, 3, 4, 5, 7, 8, 9, 13, 14, 19, 20, 21, 22, 23, 41, 42})
    EXPECT_EQ(qamParameterState[i], 1) << i;
  int free6300 = 0;
  for (int s : qamParameterState) free6300 += s;
  EXPECT_EQ(free6300, 18);
}

TEST(AimParams, OtherCodeKeepsTypesAndStatesButSetsLabelsAndStart) {
  setModelGlobals(6300, nullptr);
  // These edits differ from what a table load would leave: state 5 is 1 under 6300. They survive
  // only if the second call skips the state and type tables, while the cleared labels must be
  // filled again.
  qamParameterState[5] = 0;
  qamParameterType[5] = 3;
  std::memset(qamParameterTag, 0, sizeof qamParameterTag);
  double init[QAM_NPRM];
  for (int i = 0; i < QAM_NPRM; ++i) init[i] = i * 0.5;
  setModelGlobals(1234, init);
  EXPECT_EQ(qamModel, 1234);
  EXPECT_EQ(qamParameterState[5], 0);
  EXPECT_EQ(qamParameterType[5], 3);
  EXPECT_STREQ(qamParameterTag[53], "Cal Temp");
  // Entry 66 was given 66 * 0.5 = 33, so the caller's start vector is copied through to that
  // entry.
  EXPECT_EQ(qamPrmInitValue[66], 33.0);
}

TEST(AimParams, LabelsFitTheirSlots) {
  setModelGlobals(7300, nullptr);
  size_t longest = 0;
  for (auto& tag : qamParameterTag) longest = std::max(longest, std::strlen(tag));
  EXPECT_EQ(longest, std::strlen("Diff Downstream Quadcell TX"));
  // Three 4-byte integers followed by three doubles give 12 + 24 = 36 bytes without padding. The
  // doubles are therefore not 8-byte aligned, which is why the tests fill them with memcpy.
  EXPECT_EQ(sizeof(qamTargetStru), 36u);
  EXPECT_EQ(offsetof(qamTargetStru, target), 12u);
}
