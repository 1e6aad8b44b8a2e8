/*
 * Checks hand-written derivatives against numerical ones. The function is evaluated on both sides
 * of each input component at two step widths, and the two slopes are combined into one column of
 * the numeric Jacobian. The comparison then walks both matrices, returning at once on a shape
 * mismatch or a NaN and otherwise judging the largest relative error against the tolerance.
 */
#include "support/FiniteDiff.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace zorvek {
namespace test {

namespace {

// (f(x + h e_c) - f(x - h e_c)) / 2h for one component c.
std::vector<double> centralColumn(const VectorFunction& f, std::vector<double> x, std::size_t c, double h) {
  // x is this function's own copy. Both shifted values start from the saved x0, so no rounding
  // from the first shift leaks into the second.
  const double x0 = x[c];
  x[c] = x0 + h;
  std::vector<double> plus = f(x);
  x[c] = x0 - h;
  const std::vector<double> minus = f(x);
  for (std::size_t r = 0; r < plus.size() && r < minus.size(); ++r) {
    plus[r] = (plus[r] - minus[r]) / (2.0 * h);
  }
  plus.resize(std::min(plus.size(), minus.size()));
  return plus;
}

}  // namespace

Jacobian centralDifferenceJacobian(const VectorFunction& f, const std::vector<double>& x, double step) {
  // This extra evaluation only fixes the row count, so an empty x still gives m rows, each with no
  // columns.
  const std::size_t m = f(x).size();
  Jacobian jac(m, std::vector<double>(x.size(), 0.0));
  for (std::size_t c = 0; c < x.size(); ++c) {
    // The step grows with large inputs: with step 1e-4, x[c] = 250 gives h = 0.025, while x[c] =
    // 0.01 keeps h = 1e-4.
    const double h = step * std::max(1.0, std::fabs(x[c]));
    const std::vector<double> coarse = centralColumn(f, x, c, h);
    const std::vector<double> fine = centralColumn(f, x, c, 0.5 * h);
    // Richardson: the h^2 error terms of the two estimates cancel.
    for (std::size_t r = 0; r < m && r < coarse.size() && r < fine.size(); ++r) {
      // For f = x^3 at 0 with h = 1, coarse is 1 and fine is 0.25, so (4 * 0.25 - 1) / 3 = 0, the
      // exact slope.
      jac[r][c] = (4.0 * fine[r] - coarse[r]) / 3.0;
    }
  }
  return jac;
}

::testing::AssertionResult jacobiansMatch(const Jacobian& analytic, const Jacobian& numeric, double relTol,
                                          double absFloor) {
  if (analytic.size() != numeric.size()) {
    return ::testing::AssertionFailure() << "row count " << analytic.size() << " vs " << numeric.size();
  }
  double worst = 0.0;
  std::size_t worstR = 0, worstC = 0;
  for (std::size_t r = 0; r < analytic.size(); ++r) {
    if (analytic[r].size() != numeric[r].size()) {
      return ::testing::AssertionFailure()
             << "row " << r << ": column count " << analytic[r].size() << " vs " << numeric[r].size();
    }
    for (std::size_t c = 0; c < analytic[r].size(); ++c) {
      const double a = analytic[r][c], b = numeric[r][c];
      const double err = std::fabs(a - b) / std::max({std::fabs(a), std::fabs(b), absFloor});
      // A NaN would lose every comparison with worst and go unnoticed. An infinite entry also ends
      // here, since inf / inf is NaN.
      if (std::isnan(err)) {
        return ::testing::AssertionFailure() << "not a number at (" << r << ", " << c << "): analytic " << a
                                             << ", numeric " << b;
      }
      if (err > worst) {
        worst = err;
        worstR = r;
        worstC = c;
      }
    }
  }
  std::ostringstream where;
  where.precision(12);
  // With no entries there is nothing to quote, and indexing (0, 0) would be out of range.
  if (!analytic.empty() && !analytic[worstR].empty()) {
    where << " at (" << worstR << ", " << worstC << "): analytic " << analytic[worstR][worstC] << ", numeric "
          << numeric[worstR][worstC];
  }
  // Written as a negation so that a NaN tolerance fails too.
  if (!(worst <= relTol)) {
    return ::testing::AssertionFailure() << "relative error " << worst << " above " << relTol << where.str();
  }
  return ::testing::AssertionSuccess() << "worst relative error " << worst << where.str();
}

::testing::AssertionResult checkJacobian(const VectorFunction& f, const std::vector<double>& x,
                                         const Jacobian& analytic, double relTol, double absFloor, double step) {
  return jacobiansMatch(analytic, centralDifferenceJacobian(f, x, step), relTol, absFloor);
}

}  // namespace test
}  // namespace zorvek
