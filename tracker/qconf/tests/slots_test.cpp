// Model slots: record layout, reference and active blocks, set-up and release.
#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>

#include "Qconf32.h"

namespace {

// Reads by byte offset and memcpy, since the reference block starts 90 bytes into a packed record
// and may not be aligned for a double.
double refAim(int slot, int i) {
  double v;
  std::memcpy(&v, reinterpret_cast<const char*>(aimPrmReference[slot]) + i * sizeof(double), sizeof v);
  return v;
}

TEST(Slots, RecordLayout) {
  // The blocks fill the record to its end without padding: 90 + 67 * 8 = 626, and 626 + 4 * 8 =
  // 658. A changed field or packing would shift the reference pointers.
  EXPECT_EQ(sizeof(trackerStru), 658u);
  EXPECT_EQ(offsetof(trackerStru, configfile), 4u);
  EXPECT_EQ(offsetof(trackerStru, aim), 90u);
  EXPECT_EQ(offsetof(trackerStru, level), 626u);
}

TEST(Slots, ReferenceAndActiveBlocks) {
  ASSERT_EQ(tkr_initialize_library(6), 0);
  ASSERT_EQ(tkr_read_config_file(3, ""), 0);
  // The reference pointers lead into the record itself, while the active block is separate storage
  // that starts as a copy.
  EXPECT_EQ(static_cast<void*>(aimPrmReference[3]),
            static_cast<void*>(reinterpret_cast<char*>(&tracker[3]) + offsetof(trackerStru, aim)));
  EXPECT_EQ(static_cast<void*>(levelPrmReference[3]),
            static_cast<void*>(reinterpret_cast<char*>(&tracker[3]) + offsetof(trackerStru, level)));
  EXPECT_NE(static_cast<void*>(aimPrmActive[3]), static_cast<void*>(aimPrmReference[3]));
  EXPECT_EQ(std::memcmp(aimPrmActive[3], aimPrmReference[3], 67 * sizeof(double)), 0);
  // The braces make a copy, because EXPECT_EQ binds its arguments by reference and records 658
  // bytes apart need not keep their fields aligned.
  EXPECT_EQ(int{tracker[3].model}, 7300);

  // Writing through the reference changes the record at once; the active copy keeps its value.
  double v = 1.5e-5;
  // Code that edits the reference must therefore also refresh the active block before converting,
  // as a new read does below.
  std::memcpy(aimPrmReference[3], &v, sizeof v);
  double recordValue;
  std::memcpy(&recordValue, reinterpret_cast<char*>(&tracker[3]) + offsetof(trackerStru, aim), sizeof v);
  EXPECT_EQ(recordValue, 1.5e-5);
  EXPECT_EQ(aimPrmActive[3][0], 0.0);
  EXPECT_EQ(refAim(3, 0), 1.5e-5);
  // Reading again resets both.
  ASSERT_EQ(tkr_read_config_file(3, ""), 0);
  EXPECT_EQ(refAim(3, 0), 0.0);
  tkr_uninitialize_library();
}

TEST(Slots, SecondInitKeepsSlotsAndUninitClearsExports) {
  ASSERT_EQ(tkr_initialize_library(2), 0);
  trackerStru* first = tracker;
  // The second call reports success but ignores its count, so pointers taken from the first one
  // stay valid and index 5 is still out of range.
  ASSERT_EQ(tkr_initialize_library(6), 0);
  EXPECT_EQ(tracker, first);
  EXPECT_EQ(tkr_read_config_file(5, ""), -1);  // still two slots
  tkr_uninitialize_library();
  EXPECT_EQ(tracker, nullptr);
  EXPECT_EQ(aimPrmReference, nullptr);
  EXPECT_EQ(levelPrmReference, nullptr);
  EXPECT_EQ(aimPrmActive, nullptr);
  EXPECT_EQ(levelPrmActive, nullptr);
  // After the release every function refuses the slot instead of touching freed memory.
  EXPECT_EQ(tkr_read_config_file(0, ""), -1);
  double obs[3] = {1, 0, 1};
  EXPECT_EQ(tkr_convert_obs(0, 0, 3, 5, obs, 0, 0), -1);
  EXPECT_EQ(tkr_temp_comp(0, 20), -1);
  tkr_uninitialize_library();  // harmless twice
  // Release returns the library to its starting state, so it can be set up again in the same
  // process.
  ASSERT_EQ(tkr_initialize_library(1), 0);
  EXPECT_NE(tracker, nullptr);
  tkr_uninitialize_library();
}

TEST(Slots, BadCountAndIndexesAreRefused) {
  // A count of zero fails and allocates nothing, so the next call is a true first initialisation.
  EXPECT_EQ(tkr_initialize_library(0), -1);
  EXPECT_EQ(tracker, nullptr);
  ASSERT_EQ(tkr_initialize_library(3), 0);
  double obs[3] = {1, 0, 1}, L[10] = {};
  const char* names[1] = {"model"};
  const double values[1] = {6300};
  // With three slots the valid indexes are 0 to 2; 3 catches an off-by-one bound and -1 a missing
  // lower check.
  for (int slot : {-1, 3, 1000}) {
    EXPECT_EQ(tkr_read_config_file(slot, ""), -1);
    EXPECT_EQ(tkr_modify_config_file(slot, 1, names, values), -1);
    EXPECT_EQ(tkr_convert_obs(slot, 0, 3, 5, obs, 0, 0), -1);
    EXPECT_EQ(tkr_convert_obs011(slot, 0, 5, 3, obs, 0, 0), -1);
    EXPECT_EQ(tkr_temp_comp(slot, 20), -1);
    EXPECT_EQ(tkr_retrace_comp(slot, 0, 0), -1);
    EXPECT_EQ(tkr_convert_lobs(slot, L), -1);
  }
  tkr_uninitialize_library();
}

}  // namespace
