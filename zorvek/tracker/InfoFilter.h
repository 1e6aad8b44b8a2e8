#ifndef ZORVEK_TRACKER_INFOFILTER_H
#define ZORVEK_TRACKER_INFOFILTER_H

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

// Extended information filter over the state increments of each target.
//
// One hypothesis per target and the target's own state covariance P, as in Kalman; the
// prediction is the same covariance propagation followed by Y = P^-1, y = Y x (x the state's
// increment). The correction adds the measurement's information,
//   Y+ = Y + H^T R H,   y+ = y + H^T R (e + H x),   P = (Y+)^-1,   increment = P y+,
// which gives the Kalman filter's estimate also when x is not zero (e is the residual measured
// at the current estimate). A correction starts from the information of the current estimate:
// after a correction without a prediction between, Y and y are rebuilt from P and the
// increment. Caller's thread only; borrows the Warp and the template.
class InfoFilter : public Tracker {
public:
  // Work data of one target id: state-sized objects for N, measurement-related ones for (N, M).
  class InfoFilterData {
  public:
    InfoFilterData();
    ~InfoFilterData();
    InfoFilterData(const InfoFilterData&) = delete;
    InfoFilterData& operator=(const InfoFilterData&) = delete;

    // Remakes the state-sized objects when stateDim differs from the stored one (the
    // information pair is then no longer current) and the measurement-related ones when either
    // size differs; objects that are not remade keep their contents.
    void resizeData(int stateDim, int measDim);
    // Deletes the owned objects (not F and Q).
    void deleteData();

    int32_t mMeasDim;                   // M the measurement-related objects were made for
    int32_t mStateDim;                  // N the state-sized objects were made for
    math::SquareMatrix* mInfoMatrix;    // N x N: Y, the information of the estimate a correction starts from
    math::Vector* mInfoVector;          // N: y = Y x
    math::SquareMatrix* mInfoMatrixPost;  // N x N: corrected information matrix
    math::Vector* mInfoVectorPost;      // N: corrected information vector
    math::Matrix* mTransition;          // F of the last predict, owned by the dynamic model
    math::Matrix* mProcessNoise;        // Q of the last predict, owned by the dynamic model
    math::Vector* mMeasPrecision;       // M: R (0 for rows without information)
    math::Matrix* mJacobian;            // M x N: H (zero rows for rows without information)
    math::Matrix* mJacobianTPrec;       // N x M: H^T, then H^T diag(R)
    math::Vector* mResidual;            // M: e
    math::Matrix* mInfoIncrement;       // N x N: H^T diag(R) H
    math::Vector* mInnovation;          // M: H x, then e + H x
    bool mInfoCurrent;                  // mInfoMatrix / mInfoVector belong to the current estimate
  };

  // Base constructor, then one likelihood clone and one record row. A null template throws
  // "ERROR: No likelihood template has been provided to this tracker!".
  InfoFilter(modalities::Likelihood* likelihoodTemplate, modelprojection::Warp* warp);
  ~InfoFilter() override;

  // States and covariances are required (one per target), particleCounts must be null. Gives
  // each target its state with the increment reset and its covariance, builds Y = P^-1 and
  // y = Y x; ends with output(targets). A singular covariance throws "InfoFilter::init():
  // state covariance is singular"; an id at or above Target::maxNoTargets() throws "ERROR: too high
  // target ID!"; a null entry or a covariance that is not finite throws before anything changes.
  void init(models::TargetPtrVector& targets, std::vector<boost::shared_ptr<core::State>>* states,
            std::vector<boost::shared_ptr<math::SquareMatrix>>* covariances,
            std::vector<int>* particleCounts) override;
  // P = F P F^T + Q, then Y = P^-1 and y = Y x (a singular P throws, see init).
  void predict(models::TargetPtrVector& targets) override;
  // Stacked measurement of every target (explicitModel: Jacobian, residual, precision) and the
  // information update above. Rows with assoc 0 or precision 0 carry no information and are left
  // out; a target without any such row keeps its estimate. A negative explicitModel result changes
  // nothing. Throws for a Jacobian with fewer rows than N, a negative or non-finite precision, a
  // residual or Jacobian value of a used row that is not finite, a state covariance that is not
  // N x N or not finite, and a singular Y+ ("ERROR: The information matrix is singular!", P and the
  // increment then unchanged).
  void correct(models::TargetPtrVector& targets) override;
  void output(models::TargetPtrVector& targets) override;

  // The stacked record of target index i in the row of likelihood instance 0; i not below the
  // number of records throws "ERROR: target index too high in the explicit measurements vector!".
  core::cvdata::T_MEAS_LIK* getExplicitMeas(size_t i);

protected:
  InfoFilterData& targetData(const models::Target& target);
  // Y = P^-1 and y = Y x of the target's current estimate into the entry; a singular P throws
  // "<op>: state covariance is singular".
  void buildInformation(InfoFilterData& data, const math::SquareMatrix& P, const core::State& state, const char* op);
  void update(InfoFilterData& data, math::SquareMatrix& P, core::State& state);

  std::vector<boost::shared_ptr<InfoFilterData>> mTargetData;
};

}  // namespace tracker
}  // namespace zorvek

#endif
