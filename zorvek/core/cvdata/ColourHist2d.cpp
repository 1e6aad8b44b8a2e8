/*
 * Stores a three-channel histogram as one flat array and compares two of them by their overlap,
 * independently of their total counts.
 */
#include "zorvek/core/cvdata/ColourHist2d.h"

#include <algorithm>
#include <cmath>

namespace zorvek {
namespace core {
namespace cvdata {

ColourHist2d::ColourHist2d(uint8_t binsC1, uint8_t binsC2, uint8_t binsC3)
    : mBins{binsC1, binsC2, binsC3}, mValues(static_cast<size_t>(binsC1) * binsC2 * binsC3, 0.0) {}

void ColourHist2d::clear() { std::fill(mValues.begin(), mValues.end(), 0.0); }

void ColourHist2d::normalise() {
  double sum = 0.0;
  for (double v : mValues) sum += v;
  if (sum <= 0.0) return;
  for (double& v : mValues) v /= sum;
}

double ColourHist2d::compare(const ColourHist2d& other) const {
  if (other.mValues.size() != mValues.size()) return 1.0;
  double sp = 0.0, sq = 0.0, bc = 0.0;
  for (size_t b = 0; b < mValues.size(); ++b) {
    sp += mValues[b];
    sq += other.mValues[b];
    bc += std::sqrt(mValues[b] * other.mValues[b]);
  }
  if (sp <= 0.0 || sq <= 0.0) return 1.0;
  // Dividing by both sums makes prior normalising unnecessary: {1, 3} against {2, 6} gives 5.657 /
  // sqrt(32) = 1, distance 0.
  bc /= std::sqrt(sp * sq);
  // Rounding can lift bc just above 1; the clamp keeps the root real.
  return std::sqrt(std::max(0.0, 1.0 - bc));
}

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek
