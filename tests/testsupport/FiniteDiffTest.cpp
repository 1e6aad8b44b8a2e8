#include "support/FiniteDiff.h"

#include <cmath>

namespace {

using zorvek::test::Jacobian;
using zorvek::test::VectorFunction;

// f(x, y) = (x^2 y, sin(x) + exp(y)), J = [[2xy, x^2], [cos(x), exp(y)]].
const VectorFunction kF = [](const std::vector<double>& q) {
  return std::vector<double>{q[0] * q[0] * q[1], std::sin(q[0]) + std::exp(q[1])};
};

Jacobian exactJacobian(double x, double y) {
  return {{2.0 * x * y, x * x}, {std::cos(x), std::exp(y)}};
}

TEST(FiniteDiff, MatchesClosedFormJacobian) {
  const std::vector<double> q{1.3, -0.7};
  EXPECT_TRUE(zorvek::test::checkJacobian(kF, q, exactJacobian(q[0], q[1]), 1e-9));
  // Large parameter values: the step scales with |x|.
  const std::vector<double> big{250.0, 2.0};
  EXPECT_TRUE(zorvek::test::checkJacobian(kF, big, exactJacobian(big[0], big[1]), 1e-8));
}

TEST(FiniteDiff, RejectsWrongJacobians) {
  const std::vector<double> q{1.3, -0.7};
  Jacobian wrong = exactJacobian(q[0], q[1]);
  wrong[1][0] *= 1.0 + 1e-5;  // a small relative fault is still caught
  EXPECT_FALSE(zorvek::test::checkJacobian(kF, q, wrong));

  Jacobian swapped = exactJacobian(q[0], q[1]);
  std::swap(swapped[0][0], swapped[0][1]);
  EXPECT_FALSE(zorvek::test::checkJacobian(kF, q, swapped));

  Jacobian nan = exactJacobian(q[0], q[1]);
  nan[0][1] = std::nan("");
  EXPECT_FALSE(zorvek::test::checkJacobian(kF, q, nan));

  EXPECT_FALSE(zorvek::test::checkJacobian(kF, q, Jacobian{{1.0, 2.0}}));  // wrong shape
}

TEST(FiniteDiff, FloorAppliesToEntriesNearZero) {
  // Absolute difference 1e-8 on a zero entry: relative error 1 without a floor, 1e-5 with 1e-3.
  const Jacobian a{{0.0}}, b{{1e-8}};
  EXPECT_FALSE(zorvek::test::jacobiansMatch(a, b, 1e-6, 1e-12));
  EXPECT_TRUE(zorvek::test::jacobiansMatch(a, b, 1e-4, 1e-3));
}

}  // namespace
