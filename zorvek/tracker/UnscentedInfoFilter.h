#ifndef ZORVEK_TRACKER_UNSCENTEDINFOFILTER_H
#define ZORVEK_TRACKER_UNSCENTEDINFOFILTER_H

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

// Unscented information filter on the full state data of each target (pose data followed by
// the further blocks; N = State::stateDimension()).
//
// Each target carries 2N sigma points as its hypotheses, weight 1/(2N) each: the mean plus and
// minus the columns of a square root of N P (hypotheses k and k + N from column k). The mean is
// the target's output state, P its state covariance (N x N, overwritten in place). predict
// propagates every sigma point and forms the predicted mean, covariance and information pair;
// correct evaluates the likelihood at every sigma point (2N evaluations on a one-target list),
// derives the statistical Jacobian H^T = Y C from the state-residual cross-covariance C and
// applies the information update with each element's own precision, then spreads new sigma
// points. Caller's thread only; borrows the Warp and the template.
class UnscentedInfoFilter : public Tracker {
public:
  // Work data of one target id: state-sized objects for N, measurement-sized ones for M.
  class UnscentedInfoFilterData {
  public:
    UnscentedInfoFilterData();
    ~UnscentedInfoFilterData();
    UnscentedInfoFilterData(const UnscentedInfoFilterData&) = delete;
    UnscentedInfoFilterData& operator=(const UnscentedInfoFilterData&) = delete;

    // Remakes the state-sized objects when stateDim differs from the stored one; when
    // measDim > 0 and either size differs, remakes the measurement-sized ones and stores
    // measDim. stateDim is always stored.
    void resizeData(int stateDim, int measDim);
    void deleteData();

    int32_t mMeasDim;                   // M the measurement-sized objects were made for
    int32_t mStateDim;                  // N the state-sized objects were made for
    math::SquareMatrix* mInfoMatrix;    // N x N: Y = P^-1 of the estimate a correction starts from
    math::Vector* mInfoVector;          // N: y = Y x
    math::SquareMatrix* mInfoMatrixPost;  // N x N: corrected information matrix
    math::Vector* mInfoVectorPost;      // N: corrected information vector
    math::Matrix* mProcessNoise;        // Q of the last predict, owned by the dynamic model
    math::Matrix* mSigmaPoints;         // N x 2N: the sigma points as columns
    math::Vector* mResidual;            // M: residual of the sigma point being evaluated
    math::Vector* mMeanResidual;        // M: sum, then mean of the residuals
    math::Matrix* mCrossCov;            // N x M: cross-covariance C, then H^T = Y C
    math::Vector* mPredictedMeas;       // M: H x + mean residual
    math::Vector* mValidMask;           // M: 1 where every sigma point gave an associated element
                                        //    of positive precision, else 0
    math::Vector* mMeasPrecision;       // M: sum of the variances 1/R over the sigma points, then
                                        //    the precision used, 1 / mean variance (0 where masked)
    bool mInfoCurrent;                  // mInfoMatrix / mInfoVector belong to the current estimate
  };

  // Base constructor, then one likelihood clone and one record row. A null template throws
  // "ERROR: No likelihood template has been provided to this tracker!".
  UnscentedInfoFilter(modalities::Likelihood* likelihoodTemplate, modelprojection::Warp* warp);
  ~UnscentedInfoFilter() override;

  // States and covariances are required (one per target), particleCounts must be null. Makes each
  // target's hypothesis list 2N long (weights 1/(2N)), sets its output state and covariance,
  // spreads the sigma points and builds Y = P^-1, y = Y x. No output step. A singular covariance
  // throws "UnscentedInfoFilter::init(): state covariance is singular"; a null target, state or
  // covariance, and a covariance that is not finite, not symmetric or has a negative eigenvalue,
  // throw before anything changes.
  void init(models::TargetPtrVector& targets, std::vector<boost::shared_ptr<core::State>>* states,
            std::vector<boost::shared_ptr<math::SquareMatrix>>* covariances,
            std::vector<int>* particleCounts) override;
  // Propagates every sigma point without noise; mean m, P = Q + sum (s - m)(s - m)^T / (2N),
  // Y = P^-1, y = Y m, then new sigma points around m that spread this P; ends with
  // output(targets).
  void predict(models::TargetPtrVector& targets) override;
  // Per target: the likelihood at every sigma point (residual and precision), then the information
  // update and new sigma points. An element whose association flag or precision is 0 at any sigma
  // point is left out. A target whose likelihood fails (negative result) at a sigma point, or that
  // yields no element, keeps its predicted estimate; the other targets are corrected. Throws
  // "ERROR: Measurement length should never change between sigma points!" and, leaving the target's
  // estimate, covariance and sigma points as they were, "ERROR: The information matrix is
  // singular!". No output step.
  void correct(models::TargetPtrVector& targets) override;
  void output(models::TargetPtrVector& targets) override;

  // Hypotheses k and k + N = output state data +- column k of L, L L^T = N P (L = U W^0.5 from
  // the SVD of N P), written into mSigmaPoints; then warps the hypotheses. A hypothesis count
  // other than 2N throws "ERROR: Unscented Information Filter requires 2N sigma points!".
  void computeSigmaPoints(boost::shared_ptr<models::Target> target);

  // The entry of that id (owned by the table); an id not below the table length throws
  // "ERROR: too high target ID!".
  UnscentedInfoFilterData* getInfoFilterData(size_t id);

  // The stacked record of target index i in the row of likelihood instance 0; i not below the
  // number of records throws "ERROR: target index too high in the explicit measurements vector!".
  core::cvdata::T_MEAS_LIK* getExplicitMeas(size_t i);

protected:
  // N of the target (its output state's data length) after checking its 2N hypotheses and id.
  unsigned checkedStateDim(const models::Target& target);
  // Y = P^-1 and y = Y x into the entry; a singular P throws "<op>: state covariance is singular".
  static void buildInformation(UnscentedInfoFilterData& data, const math::SquareMatrix& P, const math::Vector& x,
                               const char* op);
  // Runs the likelihood at every sigma point of target j; false when the likelihood failed or
  // yielded no element (the target is then not corrected).
  bool accumulateSigmaPoints(models::TargetPtrVector& targets, size_t j, UnscentedInfoFilterData& data,
                             const math::Vector& x);
  void update(models::TargetPtrVector& targets, size_t j, UnscentedInfoFilterData& data, const math::Vector& x);

  std::vector<boost::shared_ptr<UnscentedInfoFilterData>> mTargetData;
};

}  // namespace tracker
}  // namespace zorvek

#endif
