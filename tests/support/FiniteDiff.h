#ifndef ZORVEK_TESTS_SUPPORT_FINITEDIFF_H
#define ZORVEK_TESTS_SUPPORT_FINITEDIFF_H

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace zorvek {
namespace test {

// Dense Jacobian, row-major: jac[r][c] = d f_r / d x_c.
using Jacobian = std::vector<std::vector<double>>;
// f(x) -> values; must return the same number of values for every x.
using VectorFunction = std::function<std::vector<double>(const std::vector<double>&)>;

// Central-difference Jacobian of f at x, refined by one Richardson step (truncation error
// O(h^4)). The step of component c is step * max(1, |x[c]|).
Jacobian centralDifferenceJacobian(const VectorFunction& f, const std::vector<double>& x, double step = 1e-4);

// Compares two Jacobians entry by entry with the error |a - b| / max(|a|, |b|, absFloor); the
// floor keeps entries that should be zero from turning numerical noise into a large relative
// error. Fails on a shape mismatch or when any error exceeds relTol; the message names the worst
// entry.
::testing::AssertionResult jacobiansMatch(const Jacobian& analytic, const Jacobian& numeric, double relTol,
                                          double absFloor);

// centralDifferenceJacobian of f at x compared with analytic through jacobiansMatch.
::testing::AssertionResult checkJacobian(const VectorFunction& f, const std::vector<double>& x,
                                         const Jacobian& analytic, double relTol = 1e-6, double absFloor = 1e-3,
                                         double step = 1e-4);

}  // namespace test
}  // namespace zorvek

#endif
