// Row-pointer matrices: rows over one row-major block, empty shapes and refused sizes.
#include <gtest/gtest.h>

#include "Qmem32.h"

namespace {

TEST(Matrix, RowsShareOneRowMajorBlock) {
  double** m = realMat(3, 4);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m[1], m[0] + 4);
  EXPECT_EQ(m[2], m[0] + 8);
  for (int k = 0; k < 12; ++k) m[0][k] = k;
  EXPECT_EQ(m[1][0], 4.0);
  EXPECT_EQ(m[2][3], 11.0);
  freeRealMat(m);

  int** im = intMat(2, 5);
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(im[1], im[0] + 5);
  for (int k = 0; k < 10; ++k) im[0][k] = k;
  EXPECT_EQ(im[1][4], 9);
  freeIntMat(im);
}

TEST(Matrix, EmptyAndBadShapes) {
  // Zero rows or columns give valid matrices that free safely.
  double** a = realMat(0, 4);
  ASSERT_NE(a, nullptr);
  freeRealMat(a);
  double** b = realMat(3, 0);
  ASSERT_NE(b, nullptr);
  freeRealMat(b);
  int** c = intMat(0, 0);
  ASSERT_NE(c, nullptr);
  freeIntMat(c);
  // Negative column counts and sizes beyond memory are refused.
  EXPECT_EQ(realMat(2, -1), nullptr);
  EXPECT_EQ(realMat(0xFFFFFFFFu, 0x7FFFFFFF), nullptr);
  freeRealMat(nullptr);
  freeIntMat(nullptr);
}

}  // namespace
