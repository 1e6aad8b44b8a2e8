#include "zorvek/core/util/Exception.h"
#include "zorvek/core/util/Random.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/math/Vector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

using zorvek::core::util::Random;
using zorvek::math::SquareMatrix;
using zorvek::math::Vector;

TEST(RandomTest, SameSeedSameSequence) {
  auto draw = [] {
    std::vector<double> v;
    for (int i = 0; i < 5; ++i) {
      v.push_back(Random::uniform());
      v.push_back(Random::gaussian());  // leaves a cached value behind on odd counts
    }
    v.push_back(Random::gaussian());
    return v;
  };
  Random::seed(42);
  const std::vector<double> a = draw();
  Random::seed(42);
  EXPECT_EQ(draw(), a);
  Random::seed(43);
  EXPECT_NE(draw(), a);
}

TEST(RandomTest, DistributionsHaveTheirMoments) {
  // Seeded, so the sample moments are fixed numbers; the bounds are ~5 standard errors.
  Random::seed(1);
  const int n = 20000;
  double su = 0.0, sg = 0.0, sg2 = 0.0;
  for (int i = 0; i < n; ++i) {
    const double u = Random::uniform(2.0, 4.0);
    ASSERT_GE(u, 2.0);
    ASSERT_LT(u, 4.0);
    su += u;
    const double g = Random::gaussian(1.0, 3.0);
    sg += g;
    sg2 += (g - 1.0) * (g - 1.0);
  }
  EXPECT_NEAR(su / n, 3.0, 0.02);
  EXPECT_NEAR(sg / n, 1.0, 0.11);
  EXPECT_NEAR(sg2 / n, 9.0, 0.5);
  for (int i = 0; i < 1000; ++i) ASSERT_LT(Random::index(7), 7u);
  EXPECT_THROW(Random::index(0), zorvek::core::Exception);
}

TEST(RandomTest, GaussianVectorHasTheGivenCovariance) {
  SquareMatrix cov(3);
  const double c[9] = {4.0, 1.0, 0.0, 1.0, 2.0, 0.5, 0.0, 0.5, 1.0};
  for (unsigned i = 0; i < 9; ++i) cov.data()[i] = c[i];
  Random::seed(3);
  const int n = 40000;
  SquareMatrix sample(3);
  Vector x;
  for (int k = 0; k < n; ++k) {
    Random::gaussianVector(cov, x);
    for (unsigned i = 0; i < 3; ++i)
      for (unsigned j = 0; j < 3; ++j) sample(i, j) += x[i] * x[j] / n;
  }
  for (unsigned i = 0; i < 9; ++i) EXPECT_NEAR(sample.data()[i], c[i], 0.1) << i;

  // A zero (semi-definite) covariance gives zeros.
  Random::gaussianVector(SquareMatrix(2), x);
  EXPECT_EQ(x[0], 0.0);
  EXPECT_EQ(x[1], 0.0);
}

TEST(RandomTest, UniformFollowsTheStandardMersenneTwister) {
  // The generator's words are those of std::mt19937_64 for the same seed, across several
  // refills of its state.
  for (uint64_t seedValue : {uint64_t{0}, uint64_t{1}, uint64_t{5489}, ~uint64_t{0}}) {
    std::mt19937_64 reference(seedValue);
    Random::seed(seedValue);
    for (int i = 0; i < 1000; ++i) {
      const double expected = static_cast<double>(reference() >> 11) * (1.0 / 9007199254740992.0);
      ASSERT_EQ(Random::uniform(), expected) << "seed " << seedValue << ", draw " << i;
    }
  }
}
