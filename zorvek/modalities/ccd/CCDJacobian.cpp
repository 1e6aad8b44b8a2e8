#include "zorvek/core/cvdata/measurement/T_MEAS_FEAT.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modalities/ccd/CCDCore.h"

#include <cmath>
#include <string>

namespace zorvek {
namespace modalities {

namespace {
constexpr double kRegularisation = 0.5;  // added to the mixed covariance diagonal
}

// One three-dimensional measurement per usable sample of the inner half of every valid point's
// normal (side 1, then side 2, at each distance outwards): residual = colour - mu with
// mu = a m1 + (1 - a) m2, precision = the inverse of a Sigma1 + (1 - a) Sigma2 + 0.5 I, Jacobian
// row d = dA/dq_d (m1 - m2).
void CCDCore::ComputeMeasJacobian(core::cvdata::T_MEAS_FEAT* meas, int iter, int t) {
  (void)iter;
  if (meas == nullptr) throw ModalitiesException("CCDCore::ComputeMeasJacobian(): the record must not be null");
  const int n = pointCount(t, "ComputeMeasJacobian");
  const int Lh = mL / 2;
  const size_t sideOffset = static_cast<size_t>(mL) * n;

  // Capacity check before anything is written.
  size_t count = 0;
  for (int i = 0; i < n; ++i) {
    if (mPointInvalid[i]) continue;
    for (int s = 0; s < Lh; ++s) {
      const size_t idx = static_cast<size_t>(mL) * i + s;
      count += (mSampleInvalid[idx] == 0) + (mSampleInvalid[sideOffset + idx] == 0);
    }
  }
  bool fits = meas->E.size() >= 3 * count && meas->R.size() >= 9 * count && meas->Jac.size() >= static_cast<size_t>(mD);
  for (int d = 0; fits && d < mD; ++d) fits = meas->Jac[d].size() >= 3 * count;
  if (!fits)
    throw ModalitiesException("CCDCore::ComputeMeasJacobian(): the record of target " + std::to_string(t) +
                              " has no room for " + std::to_string(count) + " measurements of dimension 3 with " +
                              std::to_string(mD) + " Jacobian rows");

  math::Vector g(static_cast<unsigned>(mD));
  size_t m = 0;
  for (int i = 0; i < n; ++i) {
    if (mPointInvalid[i] || Lh == 0) continue;
    const double h = mSearchHalfWidth[static_cast<size_t>(mLinks[i])];
    // Unit normal from the contour point to its outermost side-1 sample.
    const size_t outer = static_cast<size_t>(mL) * i + mL - 1;
    double normal[2] = {mSample1X[outer] - mPointX[i], mSample1Y[outer] - mPointY[i]};
    const double len = std::sqrt(normal[0] * normal[0] + normal[1] * normal[1]);
    normal[0] /= len;
    normal[1] /= len;
    const double* m1 = &mMean1[3 * i];
    const double* m2 = &mMean2[3 * i];
    const double* c1 = &mCov1[6 * i];
    const double* c2 = &mCov2[6 * i];
    for (int s = 0; s < Lh; ++s) {
      for (int side = 0; side < 2; ++side) {
        const size_t idx = static_cast<size_t>(mL) * i + s;
        if (mSampleInvalid[(side == 0 ? 0 : sideOffset) + idx]) continue;
        const double a = side == 0 ? mA[s] : 1.0 - mA[s];
        const std::vector<double>* colour = side == 0 ? mColour1 : mColour2;
        double pos[2] = {side == 0 ? mSample1X[idx] : mSample2X[idx], side == 0 ? mSample1Y[idx] : mSample2Y[idx]};

        double mu[3];
        for (int c = 0; c < 3; ++c) mu[c] = a * m1[c] + (1.0 - a) * m2[c];
        double S[6];
        for (int k = 0; k < 6; ++k) S[k] = a * c1[k] + (1.0 - a) * c2[k];
        S[0] += kRegularisation;
        S[3] += kRegularisation;
        S[5] += kRegularisation;
        const double s00 = S[0], s01 = S[1], s02 = S[2], s11 = S[3], s12 = S[4], s22 = S[5];
        const double det = s00 * s11 * s22 - s00 * s12 * s12 - s01 * s01 * s22 + 2.0 * s01 * s02 * s12 -
                           s02 * s02 * s11;
        // Inverse of the symmetric 3 x 3 block by cofactors, row by row.
        const double i00 = (s11 * s22 - s12 * s12) / det;
        const double i01 = -(s01 * s22 - s12 * s02) / det;
        const double i02 = (s01 * s12 - s11 * s02) / det;
        const double i11 = (s00 * s22 - s02 * s02) / det;
        const double i12 = -(s00 * s12 - s02 * s01) / det;
        const double i22 = (s00 * s11 - s01 * s01) / det;
        const double block[9] = {i00, i01, i02, i01, i11, i12, i02, i12, i22};
        for (int k = 0; k < 9; ++k) meas->R[9 * m + k] = block[k];

        for (int c = 0; c < 3; ++c) meas->E[3 * m + c] = colour[c][idx] - mu[c];

        AssignmentGrad(&g, normal, pos, h, i);
        for (int d = 0; d < mD; ++d)
          for (int c = 0; c < 3; ++c) meas->Jac[d][3 * m + c] = g[d] * (m1[c] - m2[c]);
        ++m;
      }
    }
  }
  meas->setNMeas(m);
}

}  // namespace modalities
}  // namespace zorvek
