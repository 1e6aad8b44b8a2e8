// Calls into the installed libraries; exits non-zero on a wrong result.
#include "zorvek/math/Vector.h"

#if defined(ZORVEK_HAS_TRACKER) && __has_include("zorvek/tracker/Kalman.h")
#include "zorvek/tracker/Kalman.h"
#include "zorvek/tracker/TrackerException.h"
#endif

#include <iostream>
#include <string>
#include <vector>

int main() {
  int failures = 0;

  // The sum 1 + 2 + 3 is exactly 6 in double arithmetic, so a plain inequality is enough and needs
  // no tolerance.
  const zorvek::math::Vector v(std::vector<double>{1.0, 2.0, 3.0});
  if (v.dimension() != 3 || v.sum() != 6.0) {
    std::cerr << "math: wrong vector sum " << v.sum() << std::endl;
    ++failures;
  }

#if defined(ZORVEK_HAS_TRACKER) && __has_include("zorvek/tracker/Kalman.h")
  try {
    // Two null arguments must make the constructor throw, so reaching the line after it already
    // counts as a failure.
    zorvek::tracker::Kalman kalman(nullptr, nullptr);
    std::cerr << "tracker: a tracker without likelihood was built" << std::endl;
    ++failures;
  } catch (const zorvek::tracker::TrackerException& e) {
    if (e.whatString() != "ERROR: No likelihood template has been provided to this tracker!") {
      std::cerr << "tracker: wrong message " << e.whatString() << std::endl;
      ++failures;
    }
  }
#endif

  std::cout << (failures == 0 ? "install check passed" : "install check failed") << std::endl;
  // Folds the count into 0 or 1, so the exit status does not depend on how many checks failed.
  return failures == 0 ? 0 : 1;
}
