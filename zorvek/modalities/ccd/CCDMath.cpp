#include "zorvek/modalities/ccd/CCDCore.h"

#include <gsl/gsl_sf_erf.h>

#include <cmath>
#include <cstdio>

namespace zorvek {
namespace modalities {

double CCDCore::erf(double x) { return gsl_sf_erf(x); }

void CCDCore::AssignmentGrad(math::Vector* out, double* normal, double* pos, double h, int i) {
  if (out->dimension() != static_cast<unsigned>(mD)) out->resize(static_cast<unsigned>(mD));
  // Signed distance of the sample from the contour point along the normal, in units of h.
  const double d = ((pos[0] - mPointX[i]) * normal[0] + (pos[1] - mPointY[i]) * normal[1]) / h;
  // dA/dd of A(d) = 0.5 (erf(d / sigmaA) + 1), times dd/dq_j = -(J_j . normal) / h.
  const double dAdd = std::exp(-d * d / (mSigmaA * mSigmaA)) / (mSigmaA * std::sqrt(M_PI));
  for (int j = 0; j < mD; ++j) {
    const double along = mJacX[j][i] * normal[0] + mJacY[j][i] * normal[1];
    (*out)[j] = dAdd * (-1.0 / h) * along;
  }
}

void CCDCore::printMatrix2(const char* name, CvMat& m) {
  std::printf("%s =\n", name);
  const int type = CV_MAT_TYPE(m.type);
  for (int r = 0; r < m.rows; ++r) {
    for (int c = 0; c < m.cols; ++c) {
      switch (type) {
        case CV_64FC1: std::printf("%5.5f ", CV_MAT_ELEM(m, double, r, c)); break;
        case CV_32FC1: std::printf("%5.5f ", static_cast<double>(CV_MAT_ELEM(m, float, r, c))); break;
        case CV_32SC1: std::printf("%i ", CV_MAT_ELEM(m, int, r, c)); break;
        case CV_8UC1: std::printf("%i ", static_cast<int>(CV_MAT_ELEM(m, unsigned char, r, c))); break;
        default: break;
      }
    }
    std::printf("\n");
  }
  std::printf("\n");
}

}  // namespace modalities
}  // namespace zorvek
