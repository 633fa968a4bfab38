/*
 * Pins down the array functions on small inputs with exactly known results, including zero,
 * negative and in-place operands.
 */
#include "vector_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(VectorMathTest, ElementWiseResults) {
  const float a[4] = {1.0f, -2.5f, 0.0f, 1e30f};
  const float b[4] = {0.5f, 2.5f, -3.0f, 1e30f};
  float r[4];
  vsSub(4, a, b, r);
  EXPECT_EQ(r[0], 0.5f);
  EXPECT_EQ(r[1], -5.0f);
  EXPECT_EQ(r[2], 3.0f);
  EXPECT_EQ(r[3], 0.0f);
  vsAdd(4, a, b, r);
  EXPECT_EQ(r[0], 1.5f);
  EXPECT_EQ(r[1], 0.0f);
  EXPECT_EQ(r[2], -3.0f);
  EXPECT_EQ(r[3], 2e30f);

  // The pairs are real and imaginary parts from 3-4-5 and 5-12-13 triangles, so the magnitudes are
  // exact.
  const float z[3][2] = {{3.0f, 4.0f}, {-5.0f, -12.0f}, {0.0f, 0.0f}};
  vcAbs(3, z, r);
  EXPECT_EQ(r[0], 5.0f);
  EXPECT_EQ(r[1], 13.0f);
  EXPECT_EQ(r[2], 0.0f);
}

TEST(VectorMathTest, Log10OfZeroAndNegative) {
  const float a[4] = {1000.0f, 1.0f, 0.0f, -1.0f};
  float r[4];
  vsLog10(4, a, r);
  EXPECT_FLOAT_EQ(r[0], 3.0f);
  EXPECT_EQ(r[1], 0.0f);
  // Silent bins reach the logarithm as zero, so minus infinity has to come back as an ordinary
  // result.
  EXPECT_EQ(r[2], -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(r[3]));
}

TEST(VectorMathTest, ResultMayAliasInput) {
  float a[3] = {1.0f, 2.0f, 3.0f};
  const float b[3] = {1.0f, 1.0f, 1.0f};
  // The output is also the first operand, so an element must be read before it is overwritten.
  vsSub(3, a, b, a);
  EXPECT_EQ(a[0], 0.0f);
  EXPECT_EQ(a[2], 2.0f);
}

}  // namespace
