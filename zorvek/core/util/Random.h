#ifndef ZORVEK_CORE_UTIL_RANDOM_H
#define ZORVEK_CORE_UTIL_RANDOM_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorvek {
namespace math {
class Matrix;
class SquareMatrix;
class Vector;
}  // namespace math

namespace core {
namespace util {

// The one process-wide random generator of the libraries: dynamic-model noise, initial
// sampling and every other random draw come from here, so that seeding it makes a run
// repeatable. A 64-bit Mersenne twister; the distributions are computed here (not by the
// standard library's implementation-defined distributions), so a seed gives the same numbers
// on every platform. It starts seeded with defaultSeed. Calls are serialised by a mutex; the
// sequence seen by one thread is repeatable only while no other thread draws at the same time.
class Random {
public:
  static constexpr uint64_t defaultSeed = 5489u;

  // Restarts the sequence (also drops a cached second Gaussian value).
  static void seed(uint64_t value);

  // Uniform in [0, 1), 53 random bits.
  static double uniform();
  // Uniform in [lo, hi).
  static double uniform(double lo, double hi);
  // Index uniform in 0 .. n - 1; n must be positive (zorvek::core::Exception).
  static uint32_t index(uint32_t n);

  // Standard normal (polar Box-Muller; the second value of a pair is cached).
  static double gaussian();
  static double gaussian(double mean, double sigma);

  // out (resized to n) = a sample of N(0, cov) for a symmetric positive semi-definite n x n
  // covariance: out = U sqrt(W) z with cov = U W U^T (singular value decomposition) and z n
  // standard normals. Always draws n normals, also for a zero covariance. An empty covariance
  // gives an empty vector.
  static void gaussianVector(const math::SquareMatrix& cov, math::Vector& out);

  // The two halves of gaussianVector, for callers that draw many samples from one covariance:
  // root (n x n) = U sqrt(W) of cov (0 x 0 for an empty covariance), and out (resized to n) =
  // root z for an n x k root and k fresh standard normals z (none when n or k is 0). So
  // gaussianVectorFromRoot with the root of cov draws exactly what gaussianVector(cov) draws.
  static void covarianceRoot(const math::SquareMatrix& cov, math::Matrix& root);
  static void gaussianVectorFromRoot(const math::Matrix& root, math::Vector& out);
  // count rounds of gaussianVectorFromRoot, one per root in order within a round, under one
  // lock: out (resized to count x the sum of the roots' row counts) receives, round after round,
  // root by root, the rows' values, the numbers those count x roots calls would draw in turn.
  static void gaussianVectorsFromRoots(const math::Matrix* const* roots, unsigned rootCount, std::size_t count,
                                       std::vector<double>& out);

private:
  Random() = delete;
};

}  // namespace util
}  // namespace core
}  // namespace zorvek

#endif
