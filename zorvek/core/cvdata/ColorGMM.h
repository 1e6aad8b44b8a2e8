#ifndef ZORVEK_CORE_CVDATA_COLORGMM_H
#define ZORVEK_CORE_CVDATA_COLORGMM_H

#include "zorvek/math/SquareMatrix.h"
#include "zorvek/math/Vector.h"

#include <vector>

namespace zorvek {
namespace core {
namespace cvdata {

// Gaussian mixture over the first dimension() channels of a colour: per component a mean, a
// covariance with its inverse, a weight and a normalising constant. A colour x belongs to the
// mixture when
//   sum_k weight_k / constant_k * exp(-0.5 (x - mean_k)^T invCovariance_k (x - mean_k))
// exceeds the threshold. The covariance is kept for the caller; only its inverse is evaluated.
class ColorGMM {
public:
  // nComponents (>= 1) components in dim (1 to 16) dimensions: zero means, identity covariances, weights
  // 1 / nComponents, constants 1, threshold 0.
  ColorGMM(unsigned nComponents, unsigned dim);

  unsigned components() const { return static_cast<unsigned>(mMeans.size()); }
  unsigned dimension() const { return mDim; }

  // Setters throw core::Exception for a component index out of range, a mean or matrix of
  // another dimension, or a constant that is not positive.
  void setMean(unsigned k, const math::Vector& mean);
  void setCovariance(unsigned k, const math::SquareMatrix& cov);
  void setInvCovariance(unsigned k, const math::SquareMatrix& inv);
  void setWeight(unsigned k, double w);
  void setConstant(unsigned k, double c);
  void setThreshold(double t) { mThreshold = t; }

  const math::Vector& mean(unsigned k) const { return mMeans.at(k); }
  const math::SquareMatrix& covariance(unsigned k) const { return mCov.at(k); }
  const math::SquareMatrix& invCovariance(unsigned k) const { return mInvCov.at(k); }
  double weight(unsigned k) const { return mWeights.at(k); }
  double constant(unsigned k) const { return mConstants.at(k); }
  double threshold() const { return mThreshold; }

  // Mixture value of x (dimension() values).
  double likelihood(const double* x) const;
  bool contains(const double* x) const { return likelihood(x) > mThreshold; }

private:
  void check(const char* op, unsigned k, unsigned n) const;

  unsigned mDim;
  std::vector<math::Vector> mMeans;
  std::vector<math::SquareMatrix> mCov;
  std::vector<math::SquareMatrix> mInvCov;
  std::vector<double> mWeights;
  std::vector<double> mConstants;
  double mThreshold;
};

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek

#endif
