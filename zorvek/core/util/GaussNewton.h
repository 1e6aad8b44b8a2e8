#ifndef ZORVEK_CORE_UTIL_GAUSSNEWTON_H
#define ZORVEK_CORE_UTIL_GAUSSNEWTON_H

#include "zorvek/core/util/ParameterContainer.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/math/Vector.h"

#include <vector>

namespace zorvek {
namespace core {
namespace cvdata {
class Pose;
class T_MEAS_FEAT;
}  // namespace cvdata

namespace util {

// Weighted Gauss-Newton step of a pose from feature-level measurement records, with an optional
// Gaussian prior. Owns nothing but its parameters; keeps scratch buffers between calls, so one
// instance serves one thread at a time.
//
// Record semantics (what gaussNewtonUpdate reads from every T_MEAS_FEAT):
//   - values: nMeas features (getNMeas()) of featElementDim values, value index
//     i * featElementDim + a;
//   - E: residuals, measured minus predicted;
//   - Jac: row j (j < pose dof) holds d prediction / d increment_j of every value; rows beyond
//     the pose dof (further state blocks) are not read;
//   - R: precisions, one featElementDim x featElementDim block per feature, row-major at
//     R[i * fd * fd + a * fd + b]. A block is the information matrix (inverse covariance) of the
//     feature's values: its weight in the squared error is e_i^T R_i e_i;
//   - assoc: per value; a value with flag 0 is left out (its row and column of the block are
//     dropped).
// The step delta minimises sum_i (e_i - J_i delta)^T w_i R_i (e_i - J_i delta)
//   + (d + delta)^T P (d + delta), with d = the pose's difference from the prior pose and P the
// prior information; the caller hands over prior = P d (the prior's gradient) and P:
//   (sum_i J_i w_i R_i J_i^T + P + diag(damping)) delta = sum_i J_i w_i R_i e_i - P d.
// w_i is 1, or the Huber weight of the feature when robust weighting is on. The pose moves by
// increment += stepScale * delta.
//
// Covariance: (sum_i J_i w_i R_i J_i^T + P)^-1, dof x dof, the covariance of the pose increment
// in the units the precisions imply (damping is not information and is left out).
//
// Online parameters:
//   0x10000 robustWeighting (bool, true): Huber weight k / m for a feature whose Mahalanobis
//           residual m = sqrt(e^T R e) exceeds k.
//   0x10003 damping (std::vector<double>, empty): per degree of freedom, >= 0, added to the
//           diagonal of the normal matrix before solving; missing entries are 0.
//   0x10004 useSVD (bool, false): solve by SVD, taking the minimum-norm step when the normal
//           matrix is singular; false: Cholesky, no step when singular.
//   0x10005 robustThreshold (double, 5.0): k above, in standard deviations; positive.
//   0x10006 stepScale (double, 1.0): factor of the applied step; finite and >= 0.
class GaussNewton : public ParameterContainer {
public:
  static constexpr unsigned robustWeighting = 0x10000;
  static constexpr unsigned damping = 0x10003;
  static constexpr unsigned useSVD = 0x10004;
  static constexpr unsigned robustThreshold = 0x10005;
  static constexpr unsigned stepScale = 0x10006;

  GaussNewton();
  virtual ~GaussNewton();

  // Clears the parameter status; every parameter is online and read at each update.
  void init() override;

  // One step of pose (in place, through its increment) from the records meas (null entries are
  // skipped). prior and priorInfo are both null or both given with dof() values / dof() x dof().
  // cov, when given, is resized to dof() and receives the covariance above; when the information
  // matrix is singular it receives +infinity on the diagonal and 0 elsewhere.
  // Returns the L2 norm of the applied increment step; 0.0 and no move when the normal matrix is
  // singular (without useSVD).
  // Throws core::Exception for a record with multiple hypotheses, a record whose lists are
  // shorter than its sizes say or with fewer Jacobian rows than dof(), one of prior / priorInfo
  // without the other or of the wrong size, a stepScale that is negative or not finite, a damping
  // entry that is negative or not finite, with robust weighting a robustThreshold that is not
  // positive (+infinity is allowed: no weighting), a precision of a used value (the diagonal
  // entry of its block) that is negative or not finite, and non-finite residuals, Jacobians or
  // precisions (the pose then unchanged).
  double gaussNewtonUpdate(const std::vector<cvdata::T_MEAS_FEAT*>& meas, cvdata::Pose& pose, math::Vector* prior,
                           math::SquareMatrix* priorInfo, math::SquareMatrix* cov);

private:
  void accumulate(const cvdata::T_MEAS_FEAT& m, unsigned dof, bool robust, double k);

  std::vector<double> mA;  // normal matrix, dof x dof row-major
  std::vector<double> mB;  // right-hand side, dof
  std::vector<double> mW;  // one weighted precision block
  std::vector<double> mJW;  // dof x fd: J_i^T-block times the weighted block
};

}  // namespace util
}  // namespace core
}  // namespace zorvek

#endif
