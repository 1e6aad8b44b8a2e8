#ifndef ZORVEK_TESTS_SUPPORT_MATRIXDIFF_H
#define ZORVEK_TESTS_SUPPORT_MATRIXDIFF_H

#include "zorvek/math/Matrix.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zorvek {
namespace test {

// Largest |a(r, c) - b(r, c)| over the entries; infinity when the shapes differ or an entry
// differs by NaN.
inline double maxAbsDiff(const math::Matrix& a, const math::Matrix& b) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) return std::numeric_limits<double>::infinity();
  double d = 0.0;
  for (unsigned r = 0; r < a.rows(); ++r)
    for (unsigned c = 0; c < a.cols(); ++c) {
      const double e = std::fabs(a(r, c) - b(r, c));
      d = std::isnan(e) ? std::numeric_limits<double>::infinity() : std::max(d, e);
    }
  return d;
}

}  // namespace test
}  // namespace zorvek

#endif
