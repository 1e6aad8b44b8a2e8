#ifndef ZORVEK_TESTS_SUPPORT_COLOURMODELS_H
#define ZORVEK_TESTS_SUPPORT_COLOURMODELS_H

#include "zorvek/core/cvdata/ColorGMM.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/math/Vector.h"

#include <vector>

namespace zorvek {
namespace test {

// Colour model of one component over (hue, saturation) around pure red: inverse covariance
// 0.01 on both axes, weight and constant 1, threshold 0.5. Blue (hue 120) lies far outside.
inline core::cvdata::ColorGMM redModel() {
  core::cvdata::ColorGMM gmm(1, 2);
  gmm.setMean(0, math::Vector(std::vector<double>{0.0, 255.0}));
  math::SquareMatrix inv(2, 0.0);
  inv(0, 0) = inv(1, 1) = 0.01;
  gmm.setInvCovariance(0, inv);
  gmm.setWeight(0, 1.0);
  gmm.setConstant(0, 1.0);
  gmm.setThreshold(0.5);
  return gmm;
}

}  // namespace test
}  // namespace zorvek

#endif
