/*
 * Evaluates a Gaussian mixture whose parameters the caller sets component by component. The
 * constructor fills five parallel vectors, indexed by component, so that the mixture can be
 * evaluated at once; each setter passes through the shared check before it writes one entry.
 * Evaluation reads the means, inverses, weights and constants as stored and derives none of them,
 * so the caller must keep them consistent.
 */
#include "zorvek/core/cvdata/ColorGMM.h"

#include "zorvek/core/util/Exception.h"

#include <cmath>
#include <string>

namespace zorvek {
namespace core {
namespace cvdata {

namespace {
// Size of the stack buffer in likelihood(); the constructor refuses larger dimensions, so the
// buffer can't overrun.
constexpr unsigned kMaxDim = 16;
}

ColorGMM::ColorGMM(unsigned nComponents, unsigned dim) : mDim(dim), mThreshold(0.0) {
  if (nComponents == 0 || dim == 0 || dim > kMaxDim)
    throw Exception("ColorGMM::ColorGMM(): " + std::to_string(nComponents) + " components of dimension " +
                    std::to_string(dim) + "; at least one component and 1 to 16 dimensions are needed");
  math::SquareMatrix identity(dim, 0.0);
  for (unsigned i = 0; i < dim; ++i) identity(i, i) = 1.0;
  for (unsigned k = 0; k < nComponents; ++k) {
    mMeans.push_back(math::Vector(dim));
    mCov.push_back(identity);
    mInvCov.push_back(identity);
    mWeights.push_back(1.0 / nComponents);
    mConstants.push_back(1.0);
  }
}

void ColorGMM::check(const char* op, unsigned k, unsigned n) const {
  if (k >= mMeans.size()) {
    throw Exception(std::string("ColorGMM::") + op + "(): component " + std::to_string(k) + " out of range (" +
                    std::to_string(mMeans.size()) + " components)");
  }
  if (n != mDim) {
    throw Exception(std::string("ColorGMM::") + op + "(): a value of dimension " + std::to_string(n) +
                    " given, the mixture has " + std::to_string(mDim));
  }
}

void ColorGMM::setMean(unsigned k, const math::Vector& mean) {
  check("setMean", k, mean.dimension());
  mMeans[k] = mean;
}

// Leaves the stored inverse alone: the mixture value changes only after setInvCovariance().
void ColorGMM::setCovariance(unsigned k, const math::SquareMatrix& cov) {
  check("setCovariance", k, cov.rows());
  mCov[k] = cov;
}

void ColorGMM::setInvCovariance(unsigned k, const math::SquareMatrix& inv) {
  check("setInvCovariance", k, inv.rows());
  mInvCov[k] = inv;
}

void ColorGMM::setWeight(unsigned k, double w) {
  // Passing mDim makes the dimension test succeed, so only the index is checked.
  check("setWeight", k, mDim);
  mWeights[k] = w;
}

void ColorGMM::setConstant(unsigned k, double c) {
  check("setConstant", k, mDim);
  // Written as a negation so that NaN is rejected too.
  if (!(c > 0.0)) {
    throw Exception("ColorGMM::setConstant(): the normalising constant " + std::to_string(c) + " is not positive");
  }
  mConstants[k] = c;
}

double ColorGMM::likelihood(const double* x) const {
  double sum = 0.0;
  double d[kMaxDim];
  for (size_t k = 0; k < mMeans.size(); ++k) {
    for (unsigned i = 0; i < mDim; ++i) d[i] = x[i] - mMeans[k][i];
    // q is the squared distance under the inverse covariance: with the identity and d = (1, 2) it
    // is 5, giving a factor exp(-2.5), about 0.082.
    double q = 0.0;
    for (unsigned i = 0; i < mDim; ++i)
      for (unsigned j = 0; j < mDim; ++j) q += d[i] * mInvCov[k](i, j) * d[j];
    sum += mWeights[k] / mConstants[k] * std::exp(-0.5 * q);
  }
  return sum;
}

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek
