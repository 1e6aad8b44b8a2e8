/*
 * Shared checks for the filter tests: that a call fails with an exact tracker error, and that
 * vectors and matrices agree element by element within an absolute tolerance.
 */
#ifndef ZORVEK_TESTS_TRACKER_FILTERTESTUTIL_H
#define ZORVEK_TESTS_TRACKER_FILTERTESTUTIL_H

#include "LinearSystem.h"

#include "zorvek/tracker/TrackerException.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvek {
namespace test {

// f() must throw a TrackerException with exactly this message.
template <class F>
void expectTrackerError(F f, const std::string& message) {
  // Only TrackerException is caught here; an exception of another type passes through to the
  // caller.
  try {
    f();
    ADD_FAILURE() << "no exception; expected \"" << message << "\"";
  } catch (const tracker::TrackerException& e) {
    EXPECT_EQ(message, e.what());
  }
}

inline void expectNearVec(const std::vector<double>& expected, const std::vector<double>& actual, double tol,
                          const std::string& what) {
  // The size check prevents indexing past the shorter vector. A failed ASSERT leaves only this
  // helper, so the calling test goes on.
  ASSERT_EQ(expected.size(), actual.size()) << what;
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(expected[i], actual[i], tol) << what << " [" << i << "]";
}

inline void expectNearMat(const RefKalman::Mat& expected, const math::Matrix& actual, double tol,
                          const std::string& what) {
  ASSERT_EQ(expected.size(), actual.rows()) << what;
  for (unsigned r = 0; r < actual.rows(); ++r) {
    // Checked for each row, because the expected matrix is a vector of rows whose lengths could
    // differ.
    ASSERT_EQ(expected[r].size(), actual.cols()) << what;
    for (unsigned c = 0; c < actual.cols(); ++c) EXPECT_NEAR(expected[r][c], actual(r, c), tol) << what << " (" << r << ", " << c << ")";
  }
}

}  // namespace test
}  // namespace zorvek

#endif
