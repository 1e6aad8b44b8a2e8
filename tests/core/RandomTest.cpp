#include "zorvek/core/util/Exception.h"
#include "zorvek/core/util/Random.h"
#include "zorvek/math/Matrix.h"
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

TEST(RandomTest, BatchNormalsAreTheSingleDrawsInOrder) {
  // gaussianVectorFromRoot with an identity root draws k normals at once; they must be the next
  // k values of gaussian(), for odd and even counts, across blocks of the batch draw, with and
  // without a cached second value pending, and leave the generator where those calls leave it.
  for (unsigned k : {1u, 2u, 3u, 64u, 127u, 128u, 129u, 301u}) {
    for (int pending : {0, 1}) {
      zorvek::math::Matrix identity(k, k);
      for (unsigned i = 0; i < k; ++i) identity(i, i) = 1.0;
      Random::seed(11);
      for (int i = 0; i < pending; ++i) Random::gaussian();
      std::vector<double> expected;
      for (unsigned i = 0; i < k; ++i) expected.push_back(Random::gaussian());
      const double expectedNext = Random::gaussian();

      Random::seed(11);
      for (int i = 0; i < pending; ++i) Random::gaussian();
      Vector batch;
      Random::gaussianVectorFromRoot(identity, batch);
      ASSERT_EQ(batch.dimension(), k);
      for (unsigned i = 0; i < k; ++i) ASSERT_EQ(batch[i], expected[i]) << "k " << k << ", value " << i;
      EXPECT_EQ(Random::gaussian(), expectedNext) << "k " << k << ", pending " << pending;
    }
  }
}

TEST(RandomTest, BatchVectorsAreTheRootsTimesTheSingleDraws) {
  // Rounds of roots of odd and even sizes, one with more columns than the batch product keeps
  // at hand: every value is the sum over c, in order from 0.0, of root(r, c) z[c] with z the
  // next normals of gaussian(), bit for bit.
  std::mt19937 rng(4);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  std::vector<zorvek::math::Matrix> roots;
  for (unsigned n : {3u, 11u, 2u}) {
    zorvek::math::Matrix m(n, n);
    for (unsigned i = 0; i < n * n; ++i) m.data()[i] = u(rng);
    roots.push_back(m);
  }
  const zorvek::math::Matrix* rootPtrs[3] = {&roots[0], &roots[1], &roots[2]};
  const std::size_t rounds = 5;

  Random::seed(21);
  std::vector<double> expected;
  for (std::size_t round = 0; round < rounds; ++round) {
    for (const zorvek::math::Matrix& m : roots) {
      std::vector<double> z;
      for (unsigned c = 0; c < m.cols(); ++c) z.push_back(Random::gaussian());
      for (unsigned r = 0; r < m.rows(); ++r) {
        double sum = 0.0;
        for (unsigned c = 0; c < m.cols(); ++c) sum += m(r, c) * z[c];
        expected.push_back(sum);
      }
    }
  }
  Random::seed(21);
  std::vector<double> batch;
  Random::gaussianVectorsFromRoots(rootPtrs, 3, rounds, batch);
  ASSERT_EQ(batch.size(), expected.size());
  for (std::size_t i = 0; i < batch.size(); ++i) ASSERT_EQ(batch[i], expected[i]) << "value " << i;
}
