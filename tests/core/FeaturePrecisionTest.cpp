#include "zorvek/core/cvdata/measurement/T_MEAS_FEAT.h"
#include "zorvek/core/util/Exception.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using zorvek::core::Exception;
using zorvek::core::cvdata::T_MEAS_FEAT;

namespace {

// An entry the helper must not touch.
const double kUntouched = -7.0;

struct PrecisionCase {
  const char* name;
  size_t nMeas, featDim;
  T_MEAS_FEAT::PrecisionLayout layout;
  size_t feature;
  double precision;
  std::vector<double> expectedR;  // every entry of R afterwards
};

}  // namespace

// Under a likelihood the feature's values get one precision each; under a fusion parent the
// feature's block gets the precision on its diagonal and zeros off it. Nothing else changes.
TEST(FeaturePrecisionTest, WritesTheFeatureInEachLayout) {
  const double u = kUntouched;
  const std::vector<PrecisionCase> cases = {
      {"values, 2-D, second feature", 3, 2, T_MEAS_FEAT::PER_VALUE_PRECISION, 1, 4.0,
       {u, u, 4.0, 4.0, u, u, u, u, u, u, u, u}},
      {"blocks, 2-D, second feature", 3, 2, T_MEAS_FEAT::BLOCK_PRECISION, 1, 4.0,
       {u, u, u, u, 4.0, 0.0, 0.0, 4.0, u, u, u, u}},
      {"blocks, 2-D, last feature", 3, 2, T_MEAS_FEAT::BLOCK_PRECISION, 2, 0.5,
       {u, u, u, u, u, u, u, u, 0.5, 0.0, 0.0, 0.5}},
      {"blocks, 3-D, first feature", 2, 3, T_MEAS_FEAT::BLOCK_PRECISION, 0, 9.0,
       {9.0, 0.0, 0.0, 0.0, 9.0, 0.0, 0.0, 0.0, 9.0, u, u, u, u, u, u, u, u, u}},
      {"values, 3-D, second feature", 2, 3, T_MEAS_FEAT::PER_VALUE_PRECISION, 1, 9.0,
       {u, u, u, 9.0, 9.0, 9.0, u, u, u, u, u, u, u, u, u, u, u, u}},
      {"values, 1-D", 3, 1, T_MEAS_FEAT::PER_VALUE_PRECISION, 2, 2.0, {u, u, 2.0}},
      {"blocks, 1-D", 3, 1, T_MEAS_FEAT::BLOCK_PRECISION, 2, 2.0, {u, u, 2.0}},
  };
  for (const PrecisionCase& c : cases) {
    SCOPED_TRACE(c.name);
    T_MEAS_FEAT m(c.nMeas, c.featDim, 0, nullptr);
    m.R.assign(m.R.size(), kUntouched);
    m.setFeaturePrecision(c.feature, c.precision, c.layout);
    EXPECT_EQ(m.R, c.expectedR);
  }
}

// The room is what R holds, not the feature count: a record whose count was lowered with
// setNMeas is still written where its lists reach. Beyond them the helper throws.
TEST(FeaturePrecisionTest, RefusesAFeatureBeyondTheRoomOfR) {
  T_MEAS_FEAT m(3, 2, 0, nullptr);  // 12 entries: 3 blocks or 6 per-value features
  m.setNMeas(1);
  EXPECT_NO_THROW(m.setFeaturePrecision(2, 1.0, T_MEAS_FEAT::BLOCK_PRECISION));
  EXPECT_NO_THROW(m.setFeaturePrecision(5, 1.0, T_MEAS_FEAT::PER_VALUE_PRECISION));
  const std::vector<double> before = m.R;
  try {
    m.setFeaturePrecision(3, 1.0, T_MEAS_FEAT::BLOCK_PRECISION);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "T_MEAS_FEAT::setFeaturePrecision(): feature 3 beyond the 12 entries of R (2 values per feature)");
  }
  EXPECT_THROW(m.setFeaturePrecision(6, 1.0, T_MEAS_FEAT::PER_VALUE_PRECISION), Exception);
  EXPECT_EQ(m.R, before);
  T_MEAS_FEAT unsized(1, 0, 0, nullptr);
  EXPECT_NO_THROW(unsized.setFeaturePrecision(0, 1.0, T_MEAS_FEAT::PER_VALUE_PRECISION));
  EXPECT_TRUE(unsized.R.empty());
}
