#ifndef ZORVEK_TRACKER_KALMAN_H
#define ZORVEK_TRACKER_KALMAN_H

#include "zorvek/tracker/Tracker.h"

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorvek {
namespace math {
class Matrix;
class SquareMatrix;
class Vector;
}  // namespace math

namespace tracker {

// Extended Kalman filter over the state increments of each target.
//
// Every target carries one hypothesis (its Gaussian mean) and its state covariance P
// (Target::stateCov(), N x N with N = stateIncDimension()), which the filter overwrites in
// place. The filter works on increments: the state keeps its increment vector between calls and
// each correction adds K e to it, e the stacked residual measured at the current estimate (see
// core::State for where the pose increment is folded: init and every predict). The per-target
// work matrices live in a table indexed by the target id and are remade only when N or the
// stacked length M changes. Caller's thread only; borrows the Warp and the template.
class Kalman : public Tracker {
public:
  // Work data of one target id; every owned object is made for one pair (N, M).
  class KalmanData {
  public:
    KalmanData();
    ~KalmanData();
    KalmanData(const KalmanData&) = delete;
    KalmanData& operator=(const KalmanData&) = delete;

    // Remakes the owned objects for (stateDim, measDim) when either differs from the stored
    // sizes; otherwise they keep their contents.
    void resizeData(int stateDim, int measDim);
    // Deletes the owned objects (not F and Q).
    void deleteData();

    int32_t mMeasDim;                  // M the objects were made for (0 before the first correction)
    int32_t mStateDim;                 // N the objects were made for
    math::Matrix* mGain;               // N x M: H^T S^-1 (information form: P H^T R), then the gain K
    math::Matrix* mTransition;         // F of the last predict, owned by the dynamic model
    math::Matrix* mProcessNoise;       // Q of the last predict, owned by the dynamic model
    math::Vector* mMeasVariance;       // M: 1 / R per row (1 for rows without information)
    math::SquareMatrix* mIdentity;     // N x N identity
    math::Matrix* mJacobian;           // M x N: H (zero rows for rows without information)
    math::Matrix* mJacobianT;          // N x M: H^T, then K diag(1/R) (covariance form only)
    math::Vector* mResidual;           // M: e (0 for rows without information)
    math::SquareMatrix* mInnovationCov;  // M x M: S = H P H^T + diag(1/R); made only when M <= N
    math::Matrix* mJacobianCov;        // M x N: H P (covariance form only)
    math::SquareMatrix* mGainJacobian;   // N x N: I - K H
  };

  // Base constructor, then one likelihood clone and one record row. A null template throws
  // "ERROR: No likelihood template has been provided to this tracker!".
  Kalman(modalities::Likelihood* likelihoodTemplate, modelprojection::Warp* warp);
  ~Kalman() override;

  // Gives each target its state (states may be null: the targets keep theirs) with the
  // increment reset, and its covariance (may be null: the targets keep theirs); particleCounts
  // must be null, and a null entry or a covariance that is not finite throws before anything
  // changes. Sizes the records to the number of targets and the table to
  // Target::maxNoTargets(); ends with output(targets).
  void init(models::TargetPtrVector& targets, std::vector<boost::shared_ptr<core::State>>* states,
            std::vector<boost::shared_ptr<math::SquareMatrix>>* covariances,
            std::vector<int>* particleCounts) override;
  // Propagates each target's state through its dynamic model; P = F P F^T + Q.
  void predict(models::TargetPtrVector& targets) override;
  // Stacked measurement of every target (explicitModel: Jacobian, residual, precision), then the
  // Kalman update of the increment and P. Rows with assoc 0 or precision 0 carry no information and
  // are left out; a target without any such row keeps its estimate. With M <= N the gain is K = P
  // H^T S^-1; with more rows it is computed in information form, K = (I + P H^T R H)^-1 P H^T R,
  // which is the same gain without an M x M inverse. P becomes (I - K H) P (I - K H)^T + K diag(1/R)
  // K^T in the covariance form (Joseph form, with I - K H taken on the row space of H from
  // H (I - K H) = diag(1/R) S^-1 H: no cancellation under a prior far wider than the measurement)
  // and (I + P H^T R H)^-1 P in the information form. A negative explicitModel result changes
  // nothing. Throws for a Jacobian with fewer rows than N, a negative or non-finite precision, a
  // residual or Jacobian value of a used row that is not finite, a state covariance that is not
  // N x N or not finite, and a singular innovation covariance (P then unchanged).
  void correct(models::TargetPtrVector& targets) override;
  void output(models::TargetPtrVector& targets) override;

  // The stacked record of target index i in the row of likelihood instance 0 (owned by the
  // tracker); i not below the number of records throws "ERROR: target index too high in the
  // explicit measurements vector!".
  core::cvdata::T_MEAS_LIK* getExplicitMeas(size_t i);

protected:
  KalmanData& targetData(const models::Target& target);
  void update(KalmanData& data, math::SquareMatrix& P, core::State& state);

  std::vector<boost::shared_ptr<KalmanData>> mTargetData;
};

}  // namespace tracker
}  // namespace zorvek

#endif
