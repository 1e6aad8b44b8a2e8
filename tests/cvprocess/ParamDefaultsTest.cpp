/*
 * Pins the default values of three parameter records, so that a changed default makes a test fail.
 * Fields and expected values stand in arrays of the same order, and the index printed on failure
 * tells which field differs.
 */
#include "zorvek/cvprocess/BackgroundSub.h"
#include "zorvek/cvprocess/ColorGMM.h"
#include "zorvek/cvprocess/ColorHistShader.h"

#include <gtest/gtest.h>

using namespace zorvek::cvprocess;

TEST(ParamDefaultsTest, RecordsStartWithTheirDefaults) {
  const BackgroundSub::Param bg;
  EXPECT_TRUE(bg.postFiltering);
  const float floats[] = {bg.shadowThreshold, bg.learningRate,    bg.varThresholdBg,     bg.varThresholdGen,
                          bg.backgroundRatio, bg.varInit,         bg.complexityReduction};
  // Exact comparison works because both sides are float; 0.001 as a double would not equal a
  // stored 0.001f.
  const float expected[] = {0.5f, 0.001f, 16.0f, 9.0f, 0.9f, 11.0f, 0.05f};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(floats[i], expected[i]) << i;
  EXPECT_EQ(bg.nGaussians, 4);
  EXPECT_TRUE(bg.detectShadows);

  EXPECT_FALSE(ColorGMM::Param().binaryOutput);

  const ColorHistShader::Param h;
  const unsigned values[] = {h.binsC1, h.binsC2, h.binsC3, h.width, h.height, h.sampleStepX, h.sampleStepY, h.maxHistograms};
  const unsigned want[] = {16, 16, 8, 1, 1, 1, 1, 10};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(values[i], want[i]) << i;
  EXPECT_FALSE(h.useMask);
}
