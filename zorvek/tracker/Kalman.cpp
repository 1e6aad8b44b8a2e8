#include "zorvek/tracker/Kalman.h"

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

const char* const kSingleStateInit = "ERROR: Kalman Filter works only with a single-state internal distribution!";
const char* const kSingleState = "ERROR: Kalman Filter works only with a single-state (Gaussian) distribution!";
const char* const kInitOp = "Kalman::init()";
const char* const kPredictOp = "Kalman::predict()";
const char* const kCorrectOp = "Kalman::correct()";
// The record delivers precisions; correct() inverts them into the variances that update() works
// with.
const int kExplicitFlags = core::cvdata::MEAS_JACOBIAN | core::cvdata::MEAS_RESIDUAL | core::cvdata::MEAS_PRECISION;

// I - K H of the covariance form with its part in the row space of H recomputed. H (I - K H) =
// diag(1/R) S^-1 H holds exactly and has no difference in it, while A0 = I - K H formed directly
// is a difference of values near 1 wherever H P H^T dwarfs diag(1/R): its rounding, carried
// through a prior of the prior's size, would swamp the measured variance. With H^+ = H^T (H
// H^T)^-1, A = A0 + H^+ (diag(1/R) S^-1 H - H A0) keeps A0 off the row space and takes the exact
// value on it; when the rows span the whole state (H square and invertible) that is all of A,
// A = H^-1 diag(1/R) S^-1 H. Rows without information (zero rows of H) drop out; linearly
// dependent rows leave A0 as it is.
void refineGainJacobian(const Matrix& H, const Vector& variance, const SquareMatrix& Sinv, SquareMatrix& A) {
  const unsigned M = H.rows();
  const unsigned N = H.cols();
  SquareMatrix G(M);
  Matrix::mult(H, H, G, false, true);
  unsigned used = 0;
  for (unsigned r = 0; r < M; ++r) {
    if (G(r, r) == 0.0) {
      G(r, r) = 1.0;  // a zero row: its part of T below is 0 as well
    } else {
      ++used;
    }
  }
  SquareMatrix Ginv(M);
  if (!G.invert(Ginv)) return;
  const bool spansState = used == N;

  // T = diag(1/R) S^-1 H, less H A0 unless the rows span the state.
  Matrix VSinv(Sinv);
  for (unsigned r = 0; r < M; ++r)
    for (unsigned c = 0; c < M; ++c) VSinv(r, c) *= variance[r];
  Matrix T(M, N);
  Matrix::mult(VSinv, H, T);
  if (!spansState) {
    Matrix HA(M, N);
    Matrix::mult(H, A, HA);
    T -= HA;
  }
  Matrix GinvT(M, N);
  Matrix::mult(Ginv, T, GinvT);
  SquareMatrix rowSpacePart(N);
  Matrix::mult(H, GinvT, rowSpacePart, true, false);
  if (spansState) {
    A = rowSpacePart;
  } else {
    A += rowSpacePart;
  }
}

}  // namespace

Kalman::KalmanData::KalmanData()
    : mMeasDim(0),
      mStateDim(0),
      mGain(nullptr),
      mTransition(nullptr),
      mProcessNoise(nullptr),
      mMeasVariance(nullptr),
      mIdentity(nullptr),
      mJacobian(nullptr),
      mJacobianT(nullptr),
      mResidual(nullptr),
      mInnovationCov(nullptr),
      mJacobianCov(nullptr),
      mGainJacobian(nullptr) {}

Kalman::KalmanData::~KalmanData() { deleteData(); }

// Unlike a partial resize, a change of N or M remakes all owned objects and loses their contents.
// With equal sizes nothing is touched, so the caller must clear old values itself.
void Kalman::KalmanData::resizeData(int stateDim, int measDim) {
  if (stateDim == mStateDim && measDim == mMeasDim) return;
  deleteData();
  const unsigned n = static_cast<unsigned>(stateDim);
  const unsigned m = static_cast<unsigned>(measDim);
  mGain = new Matrix(n, m);
  mMeasVariance = new Vector(m);
  mIdentity = new SquareMatrix(n);
  // Set once per allocation and only read afterwards; update() adds it when forming I - K H or I +
  // B H.
  mIdentity->setIdentity();
  mJacobian = new Matrix(m, n);
  mJacobianT = new Matrix(n, m);
  mResidual = new Vector(m);
  // S is only formed when the covariance form is used (M <= N); with more rows it would be a
  // large matrix that the information form never needs.
  mInnovationCov = new SquareMatrix(m <= n ? m : 0);
  mJacobianCov = new Matrix(m, n);
  mGainJacobian = new SquareMatrix(n);
  mStateDim = stateDim;
  mMeasDim = measDim;
}

void Kalman::KalmanData::deleteData() {
  delete mGain;
  delete mMeasVariance;
  delete mIdentity;
  delete mJacobian;
  delete mJacobianT;
  delete mResidual;
  delete mInnovationCov;
  delete mJacobianCov;
  delete mGainJacobian;
  mGain = nullptr;
  mMeasVariance = nullptr;
  mIdentity = nullptr;
  mJacobian = nullptr;
  mJacobianT = nullptr;
  mResidual = nullptr;
  mInnovationCov = nullptr;
  mJacobianCov = nullptr;
  mGainJacobian = nullptr;
  // Zero sizes keep the early return in resizeData() from taking a deleted set for a usable one
  // when the same N and M are asked for again.
  mStateDim = 0;
  mMeasDim = 0;
}

Kalman::Kalman(modalities::Likelihood* likelihoodTemplate, modelprojection::Warp* warp)
    : Tracker(likelihoodTemplate, warp) {
  addExplicitLikelihoodInstances(1);
}

Kalman::~Kalman() {}

// States and covariances are optional: without them a target keeps the state and covariance it
// already has, but its increment is reset either way. The matrices of KalmanData are not allocated
// here, because M is unknown until the first record arrives.
void Kalman::init(models::TargetPtrVector& targets, std::vector<boost::shared_ptr<State>>* states,
                  std::vector<boost::shared_ptr<SquareMatrix>>* covariances, std::vector<int>* particleCounts) {
  const size_t n = filtersupport::checkInitArguments(targets, states, covariances, particleCounts, kInitOp);
  resizeExplicitMeasurements(static_cast<int>(n));
  filtersupport::sizeTargetTable(mTargetData);

  for (size_t i = 0; i < targets.size(); ++i) {
    Target& target = *targets[i];
    if (target.nofStates() != 1) throw TrackerException(kSingleStateInit);
    boost::shared_ptr<State> state = target.state(0);
    if (states != nullptr) *state = *(*states)[i];
    state->resetIncData();
    if (covariances != nullptr) *target.stateCov() = *(*covariances)[i];
    target.resizeActivePartitions(1);
    target.setActiveState(0, state);
    mWarp->warpUpdate(*target.stateVec(), -1);
  }
  output(targets);
}

Kalman::KalmanData& Kalman::targetData(const Target& target) {
  return filtersupport::targetEntry(mTargetData, target);
}

void Kalman::predict(models::TargetPtrVector& targets) {
  for (boost::shared_ptr<Target>& t : targets) {
    Target& target = *t;
    if (target.nofStates() != 1) throw TrackerException(kSingleState);
    KalmanData& data = targetData(target);
    State& state = *target.state(0);
    // Covariance and dynamic model are both checked before the propagation, so a failure of either
    // leaves this target's state and P as they were.
    SquareMatrix& P = filtersupport::stateCovariance(target, state.stateIncDimension(), kPredictOp);
    models::DynamicModel& dynamics = filtersupport::dynamicModel(target, kPredictOp);

    filtersupport::predictLinearised(dynamics, state, P, data.mTransition, data.mProcessNoise, kPredictOp);
    mWarp->warpUpdate(*target.stateVec(), -1);
  }
  output(targets);
}

void Kalman::correct(models::TargetPtrVector& targets) {
  // A negative result ends the call before any estimate is corrected, and output() is not run.
  if (mLikelihoods[0]->explicitModel(targets, mExplicitMeas[0], kExplicitFlags, 0) < 0) return;

  for (size_t j = 0; j < targets.size(); ++j) {
    Target& target = *targets[j];
    if (target.nofStates() != 1) throw TrackerException(kSingleState);
    KalmanData& data = targetData(target);
    State& state = *target.state(0);
    const unsigned N = state.stateIncDimension();
    const T_MEAS_LIK& rec = *mExplicitMeas[0][j];
    const unsigned M = static_cast<unsigned>(rec.measDim);
    SquareMatrix& P = filtersupport::stateCovariance(target, N, kCorrectOp);
    filtersupport::checkStackedMeasurement(rec, N, true, kCorrectOp);

    // This pass also throws on a bad precision before the work data changes. With no usable row
    // the target keeps its increment and P, and only its warp is updated.
    unsigned usable = 0;
    for (unsigned r = 0; r < M; ++r) usable += filtersupport::rowIsUsable(rec, r, kCorrectOp) ? 1 : 0;
    if (usable > 0) {
      data.resizeData(static_cast<int>(N), static_cast<int>(M));
      // The buffers keep the last correction's values when the sizes match, and skipped rows below
      // write only their variance, relying on these zeros.
      data.mMeasVariance->setZero();
      data.mJacobian->setZero();
      data.mResidual->setZero();
      Vector& e = *data.mResidual;
      Vector& variance = *data.mMeasVariance;
      Matrix& H = *data.mJacobian;
      for (unsigned r = 0; r < M; ++r) {
        if (!filtersupport::rowIsUsable(rec, r, kCorrectOp)) {
          // No information: zero Jacobian row and residual; any positive variance then leaves
          // the gain column at zero.
          variance[r] = 1.0;
          continue;
        }
        e[r] = rec.E[r];
        // No division by zero here, since a usable row has a positive precision; R = 4 becomes a
        // variance of 0.25.
        variance[r] = 1.0 / rec.R[r];
        for (unsigned c = 0; c < N; ++c) H(r, c) = rec.Jac[c][r];
      }
      update(data, P, state);
    }
    mWarp->warpUpdate(*target.stateVec(), -1);
  }
  output(targets);
}

void Kalman::update(KalmanData& data, SquareMatrix& P, State& state) {
  const unsigned N = static_cast<unsigned>(data.mStateDim);
  const unsigned M = static_cast<unsigned>(data.mMeasDim);
  const Matrix& H = *data.mJacobian;
  Matrix& K = *data.mGain;
  SquareMatrix& IminusKH = *data.mGainJacobian;

  if (M <= N) {
    // Covariance form: S = H P H^T + diag(1/R), K = P H^T S^-1, then I - K H.
    Matrix::mult(H, P, *data.mJacobianCov);
    SquareMatrix& S = *data.mInnovationCov;
    Matrix::mult(*data.mJacobianCov, H, S, false, true);
    for (unsigned r = 0; r < M; ++r) S(r, r) += (*data.mMeasVariance)[r];
    H.transpose(*data.mJacobianT);
    SquareMatrix Sinv(M);
    if (!S.invert(Sinv)) throw TrackerException(std::string(kCorrectOp) + ": innovation covariance is singular");
    Matrix::mult(*data.mJacobianT, Sinv, K);
    Matrix::mult(P, K, K);
    Matrix::mult(K, H, IminusKH);
    IminusKH *= -1.0;
    IminusKH += *data.mIdentity;
    refineGainJacobian(H, *data.mMeasVariance, Sinv, IminusKH);
  } else {
    // Information form of the same gain, no M x M matrix: with B = P H^T R,
    // K = (I + B H)^-1 B and I - K H = (I + B H)^-1.
    Matrix::mult(P, H, K, false, true);
    for (unsigned c = 0; c < M; ++c) {
      const double w = 1.0 / (*data.mMeasVariance)[c];
      for (unsigned r = 0; r < N; ++r) K(r, c) *= w;
    }
    Matrix::mult(K, H, IminusKH);
    IminusKH += *data.mIdentity;
    if (!IminusKH.invert(IminusKH))
      throw TrackerException(std::string(kCorrectOp) + ": innovation covariance is singular");
    Matrix::mult(IminusKH, K, K);
  }

  // Increment += K e.
  Vector dx(N);
  Matrix::mult(K, *data.mResidual, dx);
  Vector increment;
  state.getStateIncData(increment, -1);
  dx += increment;
  state.setIncDataFromVector(dx, -1);

  if (M <= N) {
    // Joseph form P = (I - K H) P (I - K H)^T + K diag(1/R) K^T. The same covariance as (I - K H) P,
    // but that product subtracts two values of the prior's size: a prior far wider than the
    // measurement (K H rounding to I) leaves P at 0 in the measured directions, where the second
    // term here keeps the measurement's own variance and the first, with I - K H exact on the
    // row space of H, adds no more than rounding.
    Matrix& KV = *data.mJacobianT;  // H^T is no longer needed
    for (unsigned r = 0; r < N; ++r)
      for (unsigned c = 0; c < M; ++c) KV(r, c) = K(r, c) * (*data.mMeasVariance)[c];
    Matrix::mult(IminusKH, P, P);
    Matrix::mult(P, IminusKH, P, false, true);
    Matrix KVKt(N, N);
    Matrix::mult(KV, K, KVKt, false, true);
    P += KVKt;
  } else {
    // I - K H = (I + B H)^-1 comes from an inverse, not a difference: P = (I - K H) P cancels nothing.
    Matrix::mult(IminusKH, P, P);
  }
}

void Kalman::output(models::TargetPtrVector& targets) { Tracker::output(targets); }

T_MEAS_LIK* Kalman::getExplicitMeas(size_t i) {
  return filtersupport::explicitRecord(mExplicitMeas, i);
}

}  // namespace tracker
}  // namespace zorvek
