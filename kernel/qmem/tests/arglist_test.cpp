// Argument lists: push, reset and read back in order, insertion, poking and the 16-bit size limit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "Qmem32.h"

namespace {

class ArgList : public ::testing::Test {
 protected:
  void SetUp() override { argListInit(&list); }
  void TearDown() override { argListFree(&list); }

  int32_t read32() {
    int32_t v = -999;
    EXPECT_EQ(argListRead(&list, 4, &v), 0);
    return v;
  }

  argListStru list;
};

TEST_F(ArgList, PushResetReadInOrderThenEnd) {
  const int32_t x = 11, y = 22;
  argListPushPtr(&list, 4, &x);
  argListPushPtr(&list, 4, &y);
  EXPECT_EQ(list.size, 8);
  EXPECT_EQ(list.pos, 8);
  argListReset(&list);
  EXPECT_EQ(read32(), 11);
  EXPECT_EQ(read32(), 22);
  int32_t z = 5;
  EXPECT_EQ(argListRead(&list, 4, &z), -1);
  EXPECT_EQ(z, 5);  // untouched
  EXPECT_EQ(list.pos, 8);
  // The data survives a reset: the same entries read again.
  argListReset(&list);
  EXPECT_EQ(read32(), 11);
  EXPECT_EQ(read32(), 22);
}

TEST_F(ArgList, PushAfterResetInsertsInFront) {
  const int32_t x = 1, y = 2, z = 3;
  argListPushPtr(&list, 4, &x);
  argListPushPtr(&list, 4, &y);
  argListReset(&list);
  argListPushPtr(&list, 4, &z);
  argListReset(&list);
  EXPECT_EQ(read32(), 3);
  EXPECT_EQ(read32(), 1);
  EXPECT_EQ(read32(), 2);
}

TEST_F(ArgList, PointersAndDoublesRoundTrip) {
  double value = 3.25;
  double* ptr = &value;
  argListPushPtr(&list, sizeof ptr, &ptr);
  argListPushPtr(&list, sizeof value, &value);
  argListReset(&list);
  double* p2 = nullptr;
  double v2 = 0.0;
  ASSERT_EQ(argListRead(&list, sizeof p2, &p2), 0);
  ASSERT_EQ(argListRead(&list, sizeof v2, &v2), 0);
  EXPECT_EQ(p2, &value);
  EXPECT_EQ(v2, 3.25);
}

TEST_F(ArgList, PokeOverwritesWithoutGrowingAndGrowsPastTheEnd) {
  const int32_t x = 1, y = 2, z = 9;
  argListPushPtr(&list, 4, &x);
  argListPushPtr(&list, 4, &y);
  argListReset(&list);
  argListPokePtr(&list, 4, &z);
  EXPECT_EQ(list.size, 8);
  EXPECT_EQ(list.pos, 4);
  argListReset(&list);
  EXPECT_EQ(read32(), 9);
  EXPECT_EQ(read32(), 2);
  // A poke that passes the end grows the buffer by n.
  const int32_t w = 7;
  argListPokePtr(&list, 4, &w);
  EXPECT_EQ(list.size, 12);
  argListReset(&list);
  read32();
  read32();
  EXPECT_EQ(read32(), 7);
}

TEST_F(ArgList, FreeAndInitLeaveAnEmptyList) {
  const int32_t x = 1;
  argListPushPtr(&list, 4, &x);
  EXPECT_EQ(argListFree(&list), &list);
  EXPECT_EQ(list.data, nullptr);
  EXPECT_EQ(list.pos, 0);
  EXPECT_EQ(list.size, 0);
  int32_t v;
  EXPECT_EQ(argListRead(&list, 4, &v), -1);
  EXPECT_EQ(argListRead(&list, 0, &v), 0);
}

// Sizes are 16-bit: growth past 65,535 bytes is refused and the list stays intact.
TEST_F(ArgList, GrowthPastSixteenBitsIsRefused) {
  std::vector<char> big(65000, 'a');
  argListPushPtr(&list, static_cast<unsigned>(big.size()), big.data());
  ASSERT_EQ(list.size, 65000);
  std::vector<char> more(600, 'b');
  argListPushPtr(&list, static_cast<unsigned>(more.size()), more.data());
  EXPECT_EQ(list.size, 65000);
  EXPECT_EQ(list.pos, 65000);
  argListPokePtr(&list, static_cast<unsigned>(more.size()), more.data());
  EXPECT_EQ(list.size, 65000);
  argListPushPtr(&list, 70000u, big.data());  // larger than any list on its own
  EXPECT_EQ(list.size, 65000);
  // Up to the limit still works.
  argListPushPtr(&list, 535, more.data());
  EXPECT_EQ(list.size, 65535);
  argListReset(&list);
  std::vector<char> back(65535);
  ASSERT_EQ(argListRead(&list, 65535, back.data()), 0);
  EXPECT_EQ(back[0], 'a');
  EXPECT_EQ(back[64999], 'a');
  EXPECT_EQ(back[65000], 'b');
}

}  // namespace
