/*
 * Computes one weighted least-squares step for a pose. Each record adds its features to the normal
 * matrix mA (upper triangle only) and the right-hand side mB; the update then mirrors the matrix,
 * adds the prior, and rejects non-finite sums. The covariance is taken next, before damping
 * changes the diagonal, and last the system is solved by Cholesky or SVD. The pose is written at
 * the very end, so an exception raised while checking or summing leaves it as it was. mA and mB
 * are zeroed at each update.
 */
#include "zorvek/core/util/GaussNewton.h"

#include "zorvek/core/cvdata/measurement/T_MEAS_FEAT.h"
#include "zorvek/core/cvdata/pose/Pose.h"
#include "zorvek/core/util/Exception.h"

#include <opencv2/core.hpp>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

namespace zorvek {
namespace core {
namespace util {

namespace {

[[noreturn]] void failUpdate(const std::string& what) { throw Exception("GaussNewton::gaussNewtonUpdate(): " + what); }

// In-place Cholesky factor (lower triangle) of the n x n row-major matrix a. False when a pivot
// is not above n * DBL_EPSILON times the largest diagonal element (singular or indefinite).
bool cholesky(std::vector<double>& a, unsigned n) {
  double maxDiag = 0.0;
  for (unsigned i = 0; i < n; ++i) maxDiag = std::max(maxDiag, std::fabs(a[i * n + i]));
  // The tolerance scales with the matrix, so the units of the precisions do not decide what counts
  // as singular: n = 6 with a largest diagonal of 1e4 gives about 1.3e-11.
  const double tol = n * DBL_EPSILON * maxDiag;
  if (!(maxDiag > 0.0)) return false;
  for (unsigned j = 0; j < n; ++j) {
    double d = a[j * n + j];
    for (unsigned k = 0; k < j; ++k) d -= a[j * n + k] * a[j * n + k];
    // Written as a negation so that a NaN pivot is refused too. On failure the columns before j
    // are already overwritten, so the caller cannot go on using the matrix.
    if (!(d > tol)) return false;
    const double l = std::sqrt(d);
    a[j * n + j] = l;
    for (unsigned i = j + 1; i < n; ++i) {
      double s = a[i * n + j];
      for (unsigned k = 0; k < j; ++k) s -= a[i * n + k] * a[j * n + k];
      // Only the lower triangle is read and written; the upper one keeps its old values. For [4 2;
      // 2 3] the factor is 2, 1 and sqrt(3 - 1) = sqrt(2).
      a[i * n + j] = s / l;
    }
  }
  return true;
}

// x = (L L^T)^-1 x for the factor of cholesky().
void choleskySolve(const std::vector<double>& l, unsigned n, double* x) {
  // Forward substitution with L. It can work in place because x[k] for k < i is already solved.
  for (unsigned i = 0; i < n; ++i) {
    double s = x[i];
    for (unsigned k = 0; k < i; ++k) s -= l[i * n + k] * x[k];
    x[i] = s / l[i * n + i];
  }
  // Back substitution with L transposed, read as l[k * n + i] from the lower triangle, since the
  // upper one does not hold the factor.
  for (unsigned i = n; i-- > 0;) {
    double s = x[i];
    for (unsigned k = i + 1; k < n; ++k) s -= l[k * n + i] * x[k];
    x[i] = s / l[i * n + i];
  }
}

// The precision of a used value is the diagonal entry of its block: it must be finite and >= 0,
// or the normal matrix stops being a sum of information.
inline void checkPrecision(double r, size_t value) {
  if (!(r >= 0.0) || !std::isfinite(r)) {
    failUpdate("precision " + std::to_string(r) + " of value " + std::to_string(value) +
               " is negative or not finite");
  }
}

// The parameters that the update reads, each refused when it cannot mean anything.
void checkParameters(double scale, bool robust, double k, const std::vector<double>& dampingDiag) {
  if (!std::isfinite(scale) || !(scale >= 0.0))
    failUpdate("stepScale " + std::to_string(scale) + " is not finite and >= 0");
  // +infinity is no robust weighting at all; 0, negative or NaN would weigh every feature by 0 or less.
  if (robust && !(k > 0.0)) failUpdate("robustThreshold " + std::to_string(k) + " is not positive");
  // Every entry is checked, including those beyond the pose's degrees of freedom that the update
  // later ignores.
  for (size_t j = 0; j < dampingDiag.size(); ++j) {
    if (!std::isfinite(dampingDiag[j]) || !(dampingDiag[j] >= 0.0))
      failUpdate("damping[" + std::to_string(j) + "] = " + std::to_string(dampingDiag[j]) + " is not finite and >= 0");
  }
}

// Infinite variance stands for no information. Just the diagonal is written here, so the zeros
// elsewhere have to come from resize().
void fillNoInformation(math::SquareMatrix& cov, unsigned n) {
  cov.resize(n);
  for (unsigned i = 0; i < n; ++i) cov(i, i) = std::numeric_limits<double>::infinity();
}

}  // namespace

GaussNewton::GaussNewton() {
  addParameter<bool>(robustWeighting, true);
  addParameter<std::vector<double>>(damping, std::vector<double>());
  addParameter<bool>(useSVD, false);
  addParameter<double>(robustThreshold, 5.0);
  addParameter<double>(stepScale, 1.0);
}

GaussNewton::~GaussNewton() {}

void GaussNewton::init() { clearParameterStatus(); }

namespace {

// Bounds the stack arrays of accumulateFixed(), which does not check dof itself; accumulate()
// sends larger poses to the general loop.
constexpr unsigned kMaxFixedDof = 32;

// accumulate() for features of FD values: the same sums as the general loop below.
template <size_t FD>
void accumulateFixed(const cvdata::T_MEAS_FEAT& m, unsigned dof, bool robust, double k, double* A, double* b) {
  const size_t nMeas = m.getNMeas();
  double W[FD * FD], ev[FD], JW[kMaxFixedDof * FD];
  const double* Jrow[kMaxFixedDof];
  for (unsigned j = 0; j < dof; ++j) Jrow[j] = m.Jac[j].data();
  for (size_t i = 0; i < nMeas; ++i) {
    const size_t base = i * FD;
    const double* Ri = &m.R[i * FD * FD];
    bool any = false;
    for (size_t a = 0; a < FD; ++a) {
      const bool ua = m.assoc[base + a] != 0;
      if (ua) checkPrecision(Ri[a * FD + a], base + a);
      any = any || ua;
      // A left-out value's residual is never read, so it may hold anything. Its Jacobian entries
      // are still multiplied by the zero weights, and a NaN there would spread into the sums if
      // another value of the feature is used.
      ev[a] = ua ? m.E[base + a] : 0.0;
      for (size_t c = 0; c < FD; ++c) W[a * FD + c] = (ua && m.assoc[base + c] != 0) ? Ri[a * FD + c] : 0.0;
    }
    if (!any) continue;
    if (robust) {
      double m2 = 0.0;
      for (size_t a = 0; a < FD; ++a)
        for (size_t c = 0; c < FD; ++c) m2 += ev[a] * W[a * FD + c] * ev[c];
      // Comparing squares avoids the root for features within the threshold, and an infinite k
      // never passes the test. With k = 5 and m2 = 100 the weight is 5 / 10 = 0.5.
      if (m2 > k * k) {
        const double w = k / std::sqrt(m2);
        // Scaling the block rather than the residual gives the matrix and the right-hand side the
        // same weight, as both are built from W.
        for (double& x : W) x *= w;
      }
    }
    for (unsigned j = 0; j < dof; ++j) {
      const double* Jj = Jrow[j] + base;
      for (size_t c = 0; c < FD; ++c) {
        double s = 0.0;
        for (size_t a = 0; a < FD; ++a) s += Jj[a] * W[a * FD + c];
        JW[j * FD + c] = s;
      }
    }
    for (unsigned j = 0; j < dof; ++j) {
      const double* JWj = &JW[j * FD];
      double sb = 0.0;
      for (size_t c = 0; c < FD; ++c) sb += JWj[c] * ev[c];
      b[j] += sb;
      // Starting at l = j fills the upper triangle alone, which gaussNewtonUpdate() mirrors. This
      // counts on symmetric precision blocks.
      for (unsigned l = j; l < dof; ++l) {
        const double* Jl = Jrow[l] + base;
        double s = 0.0;
        for (size_t c = 0; c < FD; ++c) s += JWj[c] * Jl[c];
        A[j * dof + l] += s;
      }
    }
  }
}

}  // namespace

void GaussNewton::accumulate(const cvdata::T_MEAS_FEAT& m, unsigned dof, bool robust, double k) {
  const size_t fd = m.getFeatElementDim();
  const size_t nMeas = m.getNMeas();
  const size_t nValues = nMeas * fd;
  if (nValues == 0) return;
  if (m.getUseMHypos()) failUpdate("records with multiple hypotheses are not supported");
  // The loops below index these lists through raw pointers, so the sizes must be settled first. R
  // needs nMeas x fd x fd values, which is nValues * fd.
  if (m.E.size() < nValues || m.assoc.size() < nValues || m.R.size() < nValues * fd)
    failUpdate("record lists are shorter than nMeas x featElementDim");
  if (m.Jac.size() < dof) failUpdate("record has fewer Jacobian rows than the pose has degrees of freedom");
  for (unsigned j = 0; j < dof; ++j)
    if (m.Jac[j].size() < nValues) failUpdate("Jacobian row shorter than nMeas x featElementDim");

  // Features of one, two or three values (the cues' common sizes) go through a kernel whose
  // loops the compiler unrolls; it does the same arithmetic in the same order.
  if (dof <= kMaxFixedDof) {
    if (fd == 1) return accumulateFixed<1>(m, dof, robust, k, mA.data(), mB.data());
    if (fd == 2) return accumulateFixed<2>(m, dof, robust, k, mA.data(), mB.data());
    if (fd == 3) return accumulateFixed<3>(m, dof, robust, k, mA.data(), mB.data());
  }

  // Resizing to exactly fd x fd matters, because the robust weight below is applied to all of mW.
  mW.resize(fd * fd);
  mJW.resize(dof * fd);
  std::vector<double>& A = mA;
  std::vector<double>& b = mB;
  double e[16];
  std::vector<double> eLarge;
  double* ev = e;
  // Residuals of up to 16 values stay on the stack; larger features take a heap buffer.
  if (fd > 16) {
    eLarge.resize(fd);
    ev = eLarge.data();
  }

  // General form for features of more than three values or poses of more than kMaxFixedDof degrees
  // of freedom. A change to the arithmetic here must be made in accumulateFixed() as well, or
  // results would depend on the feature size.
  for (size_t i = 0; i < nMeas; ++i) {
    const size_t base = i * fd;
    const double* Ri = &m.R[i * fd * fd];
    bool any = false;
    for (size_t a = 0; a < fd; ++a) {
      const bool ua = m.assoc[base + a] != 0;
      if (ua) checkPrecision(Ri[a * fd + a], base + a);
      any = any || ua;
      ev[a] = ua ? m.E[base + a] : 0.0;
      for (size_t c = 0; c < fd; ++c) mW[a * fd + c] = (ua && m.assoc[base + c] != 0) ? Ri[a * fd + c] : 0.0;
    }
    if (!any) continue;
    if (robust) {
      // Huber weight on the Mahalanobis norm of the feature's residual.
      double m2 = 0.0;
      for (size_t a = 0; a < fd; ++a)
        for (size_t c = 0; c < fd; ++c) m2 += ev[a] * mW[a * fd + c] * ev[c];
      if (m2 > k * k) {
        const double w = k / std::sqrt(m2);
        for (double& x : mW) x *= w;
      }
    }
    // JW = J_i W_i (dof x fd), then A += JW J_i^T (upper triangle), b += JW e_i.
    for (unsigned j = 0; j < dof; ++j) {
      const double* Jj = &m.Jac[j][base];
      for (size_t c = 0; c < fd; ++c) {
        double s = 0.0;
        for (size_t a = 0; a < fd; ++a) s += Jj[a] * mW[a * fd + c];
        mJW[j * fd + c] = s;
      }
    }
    for (unsigned j = 0; j < dof; ++j) {
      const double* JWj = &mJW[j * fd];
      double sb = 0.0;
      for (size_t c = 0; c < fd; ++c) sb += JWj[c] * ev[c];
      b[j] += sb;
      for (unsigned l = j; l < dof; ++l) {
        const double* Jl = &m.Jac[l][base];
        double s = 0.0;
        for (size_t c = 0; c < fd; ++c) s += JWj[c] * Jl[c];
        A[j * dof + l] += s;
      }
    }
  }
}

double GaussNewton::gaussNewtonUpdate(const std::vector<cvdata::T_MEAS_FEAT*>& meas, cvdata::Pose& pose,
                                      math::Vector* prior, math::SquareMatrix* priorInfo, math::SquareMatrix* cov) {
  const unsigned n = pose.dof();
  if ((prior == nullptr) != (priorInfo == nullptr)) failUpdate("prior and prior information must be given together");
  if (prior != nullptr && (prior->dimension() != n || priorInfo->dimension() != n))
    failUpdate("prior of " + std::to_string(prior->dimension()) + " values and prior information of dimension " +
         std::to_string(priorInfo->dimension()) + " for a pose of " + std::to_string(n) + " degrees of freedom");
  const bool robust = getParameter<bool>(robustWeighting);
  const double k = getParameter<double>(robustThreshold);
  const std::vector<double> dampingDiag = getParameter<std::vector<double>>(damping);
  const double s = getParameter<double>(stepScale);
  // Refuses bad parameters before the records are read.
  checkParameters(s, robust, k, dampingDiag);
  mA.assign(static_cast<size_t>(n) * n, 0.0);
  mB.assign(n, 0.0);
  for (const cvdata::T_MEAS_FEAT* m : meas)
    if (m != nullptr) accumulate(*m, n, robust, k);
  // Mirror the upper triangle, add the prior.
  for (unsigned j = 0; j < n; ++j)
    for (unsigned l = 0; l < j; ++l) mA[j * n + l] = mA[l * n + j];
  // The prior comes as the gradient P d, not as the difference d, so it is subtracted without
  // multiplying by P. P is added in full because both triangles are filled by now.
  if (prior != nullptr) {
    for (unsigned j = 0; j < n; ++j) {
      mB[j] -= (*prior)[j];
      for (unsigned l = 0; l < n; ++l) mA[j * n + l] += (*priorInfo)(j, l);
    }
  }
  for (double x : mA)
    if (!std::isfinite(x)) failUpdate("non-finite Jacobian, precision or prior information");
  for (double x : mB)
    if (!std::isfinite(x)) failUpdate("non-finite residual, Jacobian, precision or prior");
  // A pose without degrees of freedom has nothing to solve, and the SVD branch reads singular
  // value 0, which would not exist.
  if (n == 0) {
    if (cov != nullptr) cov->resize(0);
    return 0.0;
  }

  if (cov != nullptr) {
    // Factored in a copy, because cholesky() overwrites its input and the step below still needs
    // mA.
    std::vector<double> l = mA;
    if (cholesky(l, n)) {
      cov->resize(n);
      std::vector<double> col(n);
      // Solving for unit vector c yields column c of the inverse.
      for (unsigned c = 0; c < n; ++c) {
        std::fill(col.begin(), col.end(), 0.0);
        col[c] = 1.0;
        choleskySolve(l, n, col.data());
        for (unsigned r = 0; r < n; ++r) (*cov)(r, c) = col[r];
      }
    } else {
      fillNoInformation(*cov, n);
    }
  }

  for (unsigned j = 0; j < n && j < dampingDiag.size(); ++j) mA[j * n + j] += dampingDiag[j];

  std::vector<double> delta = mB;
  if (getParameter<bool>(useSVD)) {
    cv::Mat A(n, n, CV_64F, mA.data());
    cv::Mat rhs(n, 1, CV_64F, mB.data());
    cv::SVD svd(A, cv::SVD::FULL_UV);
    // OpenCV returns the singular values in descending order, so the first is the largest.
    const double wMax = svd.w.at<double>(0);
    cv::Mat wInv = cv::Mat::zeros(n, 1, CV_64F);
    for (unsigned i = 0; i < n; ++i) {
      const double wi = svd.w.at<double>(i);
      // Directions below the cutoff keep an inverse of 0 and so add nothing to the step, which
      // makes it the minimum-norm one. An all-zero matrix gives a zero step.
      if (wi > n * DBL_EPSILON * wMax) wInv.at<double>(i) = 1.0 / wi;
    }
    cv::Mat sol = svd.vt.t() * cv::Mat::diag(wInv) * svd.u.t() * rhs;
    for (unsigned i = 0; i < n; ++i) delta[i] = sol.at<double>(i);
  } else {
    // The pose is left alone here, while cov, when given, has already been filled.
    if (!cholesky(mA, n)) return 0.0;
    choleskySolve(mA, n, delta.data());
  }

  math::Vector inc;
  pose.getIncrement(inc);
  double norm2 = 0.0;
  for (unsigned j = 0; j < n; ++j) {
    const double d = s * delta[j];
    // The step adds to the increment the pose already holds, so repeated updates build up. The
    // norm is taken after stepScale: a delta of norm 2 with scale 0.5 returns 1.
    inc[j] += d;
    norm2 += d * d;
  }
  pose.setIncrement(inc);
  return std::sqrt(norm2);
}

}  // namespace util
}  // namespace core
}  // namespace zorvek
