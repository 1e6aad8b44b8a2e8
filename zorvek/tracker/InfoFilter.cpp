/*
 * Tracks each target as a single Gaussian and corrects it in information form, where measurement
 * rows add up instead of passing through a gain. init() sizes the per-target table and the records
 * and must run before predict(), which looks its entry up by target id. predict() moves state and
 * covariance P, then derives the pair Y, y from them. correct() lets the likelihood fill one
 * stacked record per target, copies the usable rows into the work data and hands them to update(),
 * which writes P and the increment back. mInfoCurrent links the steps: it tells whether Y and y
 * still match the estimate.
 */
#include "zorvek/tracker/InfoFilter.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/measurement/T_LEVEL.h"
#include "zorvek/math/Matrix.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/math/Vector.h"
#include "zorvek/modalities/Likelihood.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/Target.h"
#include "zorvek/tracker/FilterSupport.h"
#include "zorvek/tracker/TrackerException.h"

#include <string>

namespace zorvek {
namespace tracker {

using core::State;
using core::cvdata::T_MEAS_LIK;
using math::Matrix;
using math::SquareMatrix;
using math::Vector;
using models::Target;

namespace {

const char* const kSingleStateInit = "ERROR: Information Filter works only with a single-state internal distribution!";
const char* const kSingleState = "ERROR: Information Filter works only with a single-state (Gaussian) distribution!";
const char* const kInitOp = "InfoFilter::init()";
const char* const kPredictOp = "InfoFilter::predict()";
const char* const kCorrectOp = "InfoFilter::correct()";
// The three quantities correct() reads from a record: Jac, E and R. Precision is used as
// delivered, since update() weights H^T with it directly.
const int kExplicitFlags = core::cvdata::MEAS_JACOBIAN | core::cvdata::MEAS_RESIDUAL | core::cvdata::MEAS_PRECISION;

}  // namespace

InfoFilter::InfoFilterData::InfoFilterData()
    : mMeasDim(0),
      mStateDim(0),
      mInfoMatrix(nullptr),
      mInfoVector(nullptr),
      mInfoMatrixPost(nullptr),
      mInfoVectorPost(nullptr),
      mTransition(nullptr),
      mProcessNoise(nullptr),
      mMeasPrecision(nullptr),
      mJacobian(nullptr),
      mJacobianTPrec(nullptr),
      mResidual(nullptr),
      mInfoIncrement(nullptr),
      mInnovation(nullptr),
      mInfoCurrent(false) {}

InfoFilter::InfoFilterData::~InfoFilterData() { deleteData(); }

// The two groups are remade independently, so a change of M alone keeps Y and y: going from (6, 1)
// to (6, 40) replaces the measurement objects and leaves mInfoCurrent as it was. A change of N
// replaces both groups.
void InfoFilter::InfoFilterData::resizeData(int stateDim, int measDim) {
  const unsigned n = static_cast<unsigned>(stateDim);
  const unsigned m = static_cast<unsigned>(measDim);
  // The null test covers an entry that has nothing allocated although the stored size already
  // equals the requested one, as with N = 0 on a fresh entry.
  if (stateDim != mStateDim || mInfoMatrix == nullptr) {
    delete mInfoMatrix;
    delete mInfoVector;
    delete mInfoMatrixPost;
    delete mInfoVectorPost;
    mInfoMatrix = new SquareMatrix(n);
    mInfoVector = new Vector(n);
    mInfoMatrixPost = new SquareMatrix(n);
    mInfoVectorPost = new Vector(n);
    mInfoCurrent = false;
  }
  if (stateDim != mStateDim || measDim != mMeasDim || mJacobian == nullptr) {
    delete mMeasPrecision;
    delete mJacobian;
    delete mJacobianTPrec;
    delete mResidual;
    delete mInfoIncrement;
    delete mInnovation;
    mMeasPrecision = new Vector(m);
    mJacobian = new Matrix(m, n);
    mJacobianTPrec = new Matrix(n, m);
    mResidual = new Vector(m);
    mInfoIncrement = new Matrix(n, n);
    mInnovation = new Vector(m);
  }
  mStateDim = stateDim;
  mMeasDim = measDim;
}

// Pointers and sizes are reset along with the deletion, so a later resizeData() allocates again
// and the destructor can run after an explicit call without deleting twice.
void InfoFilter::InfoFilterData::deleteData() {
  delete mInfoMatrix;
  delete mInfoVector;
  delete mInfoMatrixPost;
  delete mInfoVectorPost;
  delete mMeasPrecision;
  delete mJacobian;
  delete mJacobianTPrec;
  delete mResidual;
  delete mInfoIncrement;
  delete mInnovation;
  mInfoMatrix = nullptr;
  mInfoVector = nullptr;
  mInfoMatrixPost = nullptr;
  mInfoVectorPost = nullptr;
  mMeasPrecision = nullptr;
  mJacobian = nullptr;
  mJacobianTPrec = nullptr;
  mResidual = nullptr;
  mInfoIncrement = nullptr;
  mInnovation = nullptr;
  mStateDim = 0;
  mMeasDim = 0;
  mInfoCurrent = false;
}

InfoFilter::InfoFilter(modalities::Likelihood* likelihoodTemplate, modelprojection::Warp* warp)
    : Tracker(likelihoodTemplate, warp) {
  addExplicitLikelihoodInstances(1);
}

InfoFilter::~InfoFilter() {}

// Targets are set up one after the other, so a throw inside the loop, for example for a singular
// covariance of the third target, leaves the first two already initialised and output() not
// called.
void InfoFilter::init(models::TargetPtrVector& targets, std::vector<boost::shared_ptr<State>>* states,
                      std::vector<boost::shared_ptr<SquareMatrix>>* covariances, std::vector<int>* particleCounts) {
  const size_t n = filtersupport::checkInitArguments(targets, states, covariances, particleCounts, kInitOp);
  resizeExplicitMeasurements(static_cast<int>(n));
  filtersupport::sizeTargetTable(mTargetData);

  for (size_t i = 0; i < targets.size(); ++i) {
    Target& target = *targets[i];
    if (target.nofStates() != 1) throw TrackerException(kSingleStateInit);
    if (target.getTargetId() >= mTargetData.size()) throw TrackerException("ERROR: too high target ID!");
    InfoFilterData& data = *mTargetData[target.getTargetId()];
    boost::shared_ptr<State> state = target.state(0);
    // M = 1 is only a placeholder, as the real number of rows is known once correct() has a
    // record.
    data.resizeData(static_cast<int>(state->stateIncDimension()), 1);
    if (states == nullptr) {
      throw TrackerException("ERROR: Information Filter must be initialized with a state for each target!");
    }
    *state = *(*states)[i];
    // Must precede buildInformation(), which reads the increment to form y.
    state->resetIncData();
    if (covariances == nullptr) {
      throw TrackerException("ERROR: Information Filter must be initialized with a covariance matrix for each target!");
    }
    *target.stateCov() = *(*covariances)[i];
    // N is read again after the state assignment, so that the work data and the covariance check
    // follow the state now in place.
    const unsigned N = state->stateIncDimension();
    data.resizeData(static_cast<int>(N), data.mMeasDim);
    buildInformation(data, filtersupport::stateCovariance(target, N, kInitOp), *state, kInitOp);
    *data.mInfoMatrixPost = *data.mInfoMatrix;
    *data.mInfoVectorPost = *data.mInfoVector;
    target.resizeActivePartitions(1);
    target.setActiveState(0, state);
    mWarp->warpUpdate(*target.stateVec(), -1);
    mWarp->warpUpdate(*target.outputState(), -1);
  }
  output(targets);
}

InfoFilter::InfoFilterData& InfoFilter::targetData(const Target& target) {
  return filtersupport::targetEntry(mTargetData, target);
}

// The flag is set last, once both parts of the pair are written. Example: P = diag(4, 0.25) and x
// = (2, 1) give Y = diag(0.25, 4) and y = (0.5, 4).
void InfoFilter::buildInformation(InfoFilterData& data, const SquareMatrix& P, const State& state, const char* op) {
  if (!P.invert(*data.mInfoMatrix)) throw TrackerException(std::string(op) + ": state covariance is singular");
  Vector x;
  state.getStateIncData(x, -1);
  Matrix::mult(*data.mInfoMatrix, x, *data.mInfoVector);
  data.mInfoCurrent = true;
}

void InfoFilter::predict(models::TargetPtrVector& targets) {
  for (boost::shared_ptr<Target>& t : targets) {
    Target& target = *t;
    if (target.nofStates() != 1) throw TrackerException(kSingleState);
    InfoFilterData& data = targetData(target);
    State& state = *target.state(0);
    const unsigned N = state.stateIncDimension();
    SquareMatrix& P = filtersupport::stateCovariance(target, N, kPredictOp);
    models::DynamicModel& dynamics = filtersupport::dynamicModel(target, kPredictOp);
    // Keeps the M of an entry that has one and falls back to 1 for an entry that was never sized.
    if (data.mStateDim != static_cast<int>(N) || data.mInfoMatrix == nullptr) {
      data.resizeData(static_cast<int>(N), data.mMeasDim > 0 ? data.mMeasDim : 1);
    }

    // P = F P F^T + Q, then the predicted information pair.
    filtersupport::predictLinearised(dynamics, state, P, data.mTransition, data.mProcessNoise, kPredictOp);
    // Has to follow the propagation, because both the moved increment and the new P enter the
    // pair. This also replaces a pair that a preceding correction left outdated.
    buildInformation(data, P, state, kPredictOp);
    mWarp->warpUpdate(*target.stateVec(), -1);
  }
  output(targets);
}

void InfoFilter::correct(models::TargetPtrVector& targets) {
  // A negative result returns before the loop, so neither the warp update nor output() runs.
  if (mLikelihoods[0]->explicitModel(targets, mExplicitMeas[0], kExplicitFlags, 0) < 0) return;
  while (mTargetData.size() < targets.size()) mTargetData.push_back(boost::shared_ptr<InfoFilterData>(new InfoFilterData()));

  for (size_t j = 0; j < targets.size(); ++j) {
    Target& target = *targets[j];
    if (target.nofStates() != 1) throw TrackerException(kSingleState);
    InfoFilterData& data = targetData(target);
    State& state = *target.state(0);
    const unsigned N = state.stateIncDimension();
    const T_MEAS_LIK& rec = *mExplicitMeas[0][j];
    const unsigned M = static_cast<unsigned>(rec.measDim);
    SquareMatrix& P = filtersupport::stateCovariance(target, N, kCorrectOp);
    // Has to come before the row loops: they index E, R and Jac by M and N without checks of their
    // own.
    filtersupport::checkStackedMeasurement(rec, N, true, kCorrectOp);

    // Counting first means that a bad precision throws before this target's work data is touched,
    // and that a target without usable rows skips the update with P, increment and information
    // pair intact. Targets earlier in the list have been corrected by then.
    unsigned usable = 0;
    for (unsigned r = 0; r < M; ++r) usable += filtersupport::rowIsUsable(rec, r, kCorrectOp) ? 1 : 0;
    if (usable > 0) {
      data.resizeData(static_cast<int>(N), static_cast<int>(M));
      // Comes after resizeData(), which clears the flag when N changes. It is needed when the last
      // step was a correction, since that leaves Y and y describing the estimate before it.
      if (!data.mInfoCurrent) buildInformation(data, P, state, kCorrectOp);
      // With unchanged sizes the buffers still hold the previous correction's rows, so a row
      // skipped below would otherwise bring old values back in.
      data.mMeasPrecision->setZero();
      data.mJacobian->setZero();
      data.mResidual->setZero();
      Matrix& H = *data.mJacobian;
      for (unsigned r = 0; r < M; ++r) {
        if (!filtersupport::rowIsUsable(rec, r, kCorrectOp)) continue;  // zero row: adds no information
        (*data.mResidual)[r] = rec.E[r];
        (*data.mMeasPrecision)[r] = rec.R[r];
        // The record stores the Jacobian by state dimension first, H by measurement row first,
        // hence the swapped indices.
        for (unsigned c = 0; c < N; ++c) H(r, c) = rec.Jac[c][r];
      }
      update(data, P, state);
    }
    mWarp->warpUpdate(*target.stateVec(), -1);
  }
  output(targets);
}

// Example with N = M = 1, Y = 0.25 (P = 4), x = 1, H = 1, R = 1, e = 2: Y+ = 1.25, v = 1 + 2 = 3,
// y+ = 3 + 0.25 = 3.25, so P = 0.8 and the increment is 0.8 * 3.25 = 2.6. Y and y are only read,
// so they still fit the unchanged estimate if the inversion throws.
void InfoFilter::update(InfoFilterData& data, SquareMatrix& P, State& state) {
  const unsigned N = static_cast<unsigned>(data.mStateDim);
  const unsigned M = static_cast<unsigned>(data.mMeasDim);
  const Matrix& H = *data.mJacobian;
  Matrix& HtR = *data.mJacobianTPrec;

  // H^T diag(R), Y+ = Y + H^T diag(R) H.
  H.transpose(HtR);
  // Scaling column c by its precision equals multiplying by diag(R), without building an M x M
  // matrix.
  for (unsigned c = 0; c < M; ++c) {
    const double prec = (*data.mMeasPrecision)[c];
    for (unsigned r = 0; r < N; ++r) HtR(r, c) *= prec;
  }
  Matrix::mult(HtR, H, *data.mInfoIncrement);
  Matrix::add(*data.mInfoMatrix, *data.mInfoIncrement, *data.mInfoMatrixPost);

  // y+ = y + H^T diag(R) (e + H x): e is measured at the current estimate x.
  Vector x;
  state.getStateIncData(x, -1);
  Vector& v = *data.mInnovation;
  Matrix::mult(H, x, v);
  v += *data.mResidual;
  Matrix::mult(HtR, v, *data.mInfoVectorPost);
  *data.mInfoVectorPost += *data.mInfoVector;

  // P = (Y+)^-1 (P is left as it was when the inverse fails), increment = P y+.
  if (!data.mInfoMatrixPost->invert(P)) throw TrackerException("ERROR: The information matrix is singular!");
  Vector increment(N);
  Matrix::mult(P, *data.mInfoVectorPost, increment);
  // The increment is replaced, not added to: the old x is already contained in y+ through y and H
  // x.
  state.setIncDataFromVector(increment, -1);
  // P and the increment have moved on while Y and y hold the values from before, so the next
  // correct() must rebuild them unless a predict() does so first.
  data.mInfoCurrent = false;
}

void InfoFilter::output(models::TargetPtrVector& targets) { Tracker::output(targets); }

T_MEAS_LIK* InfoFilter::getExplicitMeas(size_t i) {
  return filtersupport::explicitRecord(mExplicitMeas, i);
}

}  // namespace tracker
}  // namespace zorvek
