#ifndef ZORVEK_CORE_CVDATA_COLOURHIST2D_H
#define ZORVEK_CORE_CVDATA_COLOURHIST2D_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorvek {
namespace core {
namespace cvdata {

// Colour histogram of binsC1 x binsC2 x binsC3 bins, normalised to sum 1 once filled (all zero
// while no pixel was counted). Bin of channel indices (i1, i2, i3): (i1 * binsC2 + i2) * binsC3
// + i3.
class ColourHist2d {
public:
  ColourHist2d(uint8_t binsC1, uint8_t binsC2, uint8_t binsC3);

  uint8_t binsC1() const { return mBins[0]; }
  uint8_t binsC2() const { return mBins[1]; }
  uint8_t binsC3() const { return mBins[2]; }
  // binsC1 * binsC2 * binsC3.
  size_t size() const { return mValues.size(); }
  size_t index(unsigned i1, unsigned i2, unsigned i3) const { return (i1 * mBins[1] + i2) * mBins[2] + i3; }

  double operator[](size_t b) const { return mValues[b]; }
  double& operator[](size_t b) { return mValues[b]; }
  const std::vector<double>& values() const { return mValues; }

  // All bins 0.
  void clear();
  // Divides by the sum of the bins (nothing when it is 0).
  void normalise();

  // Bhattacharyya distance sqrt(1 - sum_b sqrt(p_b q_b)) of the two normalised histograms, in
  // [0, 1]: 0 for equal histograms, 1 for disjoint ones or when either is empty (all zero).
  // Histograms of different bin counts are at distance 1.
  double compare(const ColourHist2d& other) const;

private:
  uint8_t mBins[3];
  std::vector<double> mValues;
};

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek

#endif
