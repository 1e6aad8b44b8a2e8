/*
 * Tracks each target with a Gaussian estimate that is carried in two forms: mean and covariance in
 * the target, and the matching information matrix and vector in a table indexed by target ID. init
 * fills both forms and spreads 2N sigma points, which are the target's hypotheses. predict moves
 * those points through the dynamic model, rebuilds mean, covariance and information pair from
 * them, and draws new points. correct evaluates the likelihood at each point, derives a linear
 * measurement model from the residuals and adds its information. The flag mInfoCurrent links the
 * steps: it tells correct whether the stored pair still belongs to the target's present estimate.
 */
#include "zorvek/tracker/UnscentedInfoFilter.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/measurement/T_LEVEL.h"
#include "zorvek/math/Matrix.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/math/Vector.h"
#include "zorvek/modalities/Likelihood.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/DynamicModel.h"
#include "zorvek/models/Target.h"
#include "zorvek/tracker/FilterSupport.h"
#include "zorvek/tracker/TrackerException.h"

#include <cmath>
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

const char* const kNeedsStateAndCov =
    "ERROR: Information Filter must be initialized with a state and covariance for each target!";
const char* const kTwoNSigmaPoints = "ERROR: Unscented Information Filter requires 2N sigma points!";
const char* const kInitOp = "UnscentedInfoFilter::init()";
const char* const kPredictOp = "UnscentedInfoFilter::predict()";
const char* const kCorrectOp = "UnscentedInfoFilter::correct()";
const char* const kSigmaPointsOp = "UnscentedInfoFilter::computeSigmaPoints()";
// Only residuals and precisions are requested; the measurement matrix is derived from the sigma
// points in update.
const int kExplicitFlags = core::cvdata::MEAS_RESIDUAL | core::cvdata::MEAS_PRECISION;

}  // namespace

UnscentedInfoFilter::UnscentedInfoFilterData::UnscentedInfoFilterData()
    : mMeasDim(0),
      mStateDim(0),
      mInfoMatrix(nullptr),
      mInfoVector(nullptr),
      mInfoMatrixPost(nullptr),
      mInfoVectorPost(nullptr),
      mProcessNoise(nullptr),
      mSigmaPoints(nullptr),
      mResidual(nullptr),
      mMeanResidual(nullptr),
      mCrossCov(nullptr),
      mPredictedMeas(nullptr),
      mValidMask(nullptr),
      mMeasPrecision(nullptr),
      mInfoCurrent(false) {}

UnscentedInfoFilter::UnscentedInfoFilterData::~UnscentedInfoFilterData() { deleteData(); }

void UnscentedInfoFilter::UnscentedInfoFilterData::resizeData(int stateDim, int measDim) {
  const unsigned n = static_cast<unsigned>(stateDim);
  const unsigned m = static_cast<unsigned>(measDim);
  // The state-sized group is replaced only when the dimension changes or nothing is allocated yet,
  // so repeated calls with the same N keep the information pair. Fresh matrices hold no estimate,
  // hence the cleared flag, which makes correct build the pair again.
  if (stateDim != mStateDim || mInfoMatrix == nullptr) {
    delete mInfoMatrix;
    delete mInfoVector;
    delete mInfoMatrixPost;
    delete mInfoVectorPost;
    delete mSigmaPoints;
    mInfoMatrix = new SquareMatrix(n);
    mInfoVector = new Vector(n);
    mInfoMatrixPost = new SquareMatrix(n);
    mInfoVectorPost = new Vector(n);
    mSigmaPoints = new Matrix(n, 2 * n);
    mInfoCurrent = false;
  }
  if (measDim > 0 && (measDim != mMeasDim || stateDim != mStateDim || mResidual == nullptr)) {
    delete mResidual;
    delete mMeanResidual;
    delete mCrossCov;
    delete mPredictedMeas;
    delete mValidMask;
    delete mMeasPrecision;
    mResidual = new Vector(m);
    mMeanResidual = new Vector(m);
    mCrossCov = new Matrix(n, m);
    mPredictedMeas = new Vector(m);
    mValidMask = new Vector(m);
    mMeasPrecision = new Vector(m);
    mMeasDim = measDim;
  }
  mStateDim = stateDim;
}

// mProcessNoise is not deleted because it points to a matrix handed out by the dynamic model.
// Nulling the other pointers and zeroing the dimensions lets resizeData start from scratch
// afterwards and makes a second call harmless.
void UnscentedInfoFilter::UnscentedInfoFilterData::deleteData() {
  delete mInfoMatrix;
  delete mInfoVector;
  delete mInfoMatrixPost;
  delete mInfoVectorPost;
  delete mSigmaPoints;
  delete mResidual;
  delete mMeanResidual;
  delete mCrossCov;
  delete mPredictedMeas;
  delete mValidMask;
  delete mMeasPrecision;
  mInfoMatrix = nullptr;
  mInfoVector = nullptr;
  mInfoMatrixPost = nullptr;
  mInfoVectorPost = nullptr;
  mSigmaPoints = nullptr;
  mResidual = nullptr;
  mMeanResidual = nullptr;
  mCrossCov = nullptr;
  mPredictedMeas = nullptr;
  mValidMask = nullptr;
  mMeasPrecision = nullptr;
  mStateDim = 0;
  mMeasDim = 0;
  mInfoCurrent = false;
}

UnscentedInfoFilter::UnscentedInfoFilter(modalities::Likelihood* likelihoodTemplate, modelprojection::Warp* warp)
    : Tracker(likelihoodTemplate, warp) {
  // This gives one likelihood clone and one row of records; the row stays empty until init sizes
  // it to the number of targets.
  addExplicitLikelihoodInstances(1);
}

UnscentedInfoFilter::~UnscentedInfoFilter() {}

UnscentedInfoFilter::UnscentedInfoFilterData* UnscentedInfoFilter::getInfoFilterData(size_t id) {
  if (id >= mTargetData.size()) throw TrackerException("ERROR: too high target ID!");
  // The table keeps ownership, so the returned pointer must not be deleted by the caller.
  return mTargetData[id].get();
}

T_MEAS_LIK* UnscentedInfoFilter::getExplicitMeas(size_t i) {
  return filtersupport::explicitRecord(mExplicitMeas, i);
}

void UnscentedInfoFilter::buildInformation(UnscentedInfoFilterData& data, const SquareMatrix& P, const Vector& x,
                                           const char* op) {
  // Y = P^-1 and y = Y x. In one dimension, P = 4 and x = 2 give Y = 0.25 and y = 0.5. The flag is
  // set only after both are written, so a failed inversion never marks the pair as current.
  if (!P.invert(*data.mInfoMatrix)) throw TrackerException(std::string(op) + ": state covariance is singular");
  Matrix::mult(*data.mInfoMatrix, x, *data.mInfoVector);
  data.mInfoCurrent = true;
}

// Reads the mean from the output state and P from the target's covariance, so both must be up to
// date before the call. The hypotheses are overwritten, not resized, which is why their number has
// to be 2N already.
void UnscentedInfoFilter::computeSigmaPoints(boost::shared_ptr<Target> t) {
  Target& target = *t;
  const boost::shared_ptr<State> out = target.outputState();
  const unsigned N = out->stateDimension();
  if (target.nofStates() != 2 * N) throw TrackerException(kTwoNSigmaPoints);
  Vector x;
  out->getStateData(x, -1);
  UnscentedInfoFilterData& data = *getInfoFilterData(target.getTargetId());
  if (data.mStateDim != static_cast<int>(N) || data.mSigmaPoints == nullptr) data.resizeData(static_cast<int>(N), 0);

  // L = U W^0.5 from N P = U W V^T, so that L L^T = N P.
  SquareMatrix A(filtersupport::stateCovariance(target, N, kSigmaPointsOp));
  // A is a copy, so the scaling leaves the target's own covariance alone. The factor N offsets the
  // averaging over 2N points: for N = 1, P = 4 and x = 2, L is 2, the points are 4 and 0, and
  // their mean squared distance from x is (4 + 4) / 2 = 4 = P.
  A *= static_cast<double>(N);
  Matrix L;
  Matrix V;
  Vector W;
  // For a symmetric matrix without negative eigenvalues U equals V on the range of A, so scaling
  // the columns of U by the roots of W gives the wanted factor, even when A is singular.
  A.svd(L, W, V);
  for (unsigned c = 0; c < N; ++c) {
    const double s = std::sqrt(W[c]);
    for (unsigned r = 0; r < N; ++r) L(r, c) *= s;
  }

  Matrix& sigma = *data.mSigmaPoints;
  Vector point(N);
  for (unsigned k = 0; k < N; ++k) {
    for (unsigned sign = 0; sign < 2; ++sign) {
      // The plus points fill columns 0 to N - 1 and their mirror images columns N to 2N - 1; with
      // N = 2, points 0 and 2 form a pair. Hypothesis and column share the same index.
      const unsigned col = k + sign * N;
      for (unsigned r = 0; r < N; ++r) {
        point[r] = sign == 0 ? x[r] + L(r, k) : x[r] - L(r, k);
        sigma(r, col) = point[r];
      }
      State& hypo = *target.state(col);
      // The copy comes first so that the point starts from the output state before its state
      // vector is replaced.
      hypo = *out;
      hypo.setDataFromVector(point, -1);
    }
  }
  mWarp->warpUpdate(*target.stateVec(), -1);
}

void UnscentedInfoFilter::init(models::TargetPtrVector& targets, std::vector<boost::shared_ptr<State>>* states,
                               std::vector<boost::shared_ptr<SquareMatrix>>* covariances,
                               std::vector<int>* particleCounts) {
  // The argument checks down to the covariance loop run before any target is touched, so a call
  // they reject leaves the tracker and its targets as they were.
  if (particleCounts != nullptr) throw TrackerException("ERROR: Only one target hypothesis for this tracker!");
  if (states == nullptr) throw TrackerException(kNeedsStateAndCov);
  if (states->size() != targets.size()) throw TrackerException("ERROR: state and target vectors have a different size!");
  if (covariances == nullptr) throw TrackerException(kNeedsStateAndCov);
  if (covariances->size() != states->size()) {
    throw TrackerException("ERROR: covariance and target vectors have a different size!");
  }
  filtersupport::checkInitArguments(targets, states, covariances, nullptr, kInitOp);
  for (size_t i = 0; i < covariances->size(); ++i) {
    // A singular one is left to the information step and its message.
    if (!(*covariances)[i]->isCovariance(false)) {
      throw TrackerException(std::string(kInitOp) + ": covariance " + std::to_string(i) +
                             " is not a covariance (finite, symmetric, no negative eigenvalue)");
    }
  }
  // Records are assigned by position in the target list, unlike the filter data, which goes by
  // target ID. A count of 0 throws here.
  resizeExplicitMeasurements(static_cast<int>(states->size()));
  filtersupport::sizeTargetTable(mTargetData);

  for (size_t i = 0; i < targets.size(); ++i) {
    Target& target = *targets[i];
    const State& initial = *(*states)[i];
    const boost::shared_ptr<State> out = target.outputState();
    const unsigned N = out->stateDimension();
    target.resizeStateVec(2 * N);
    UnscentedInfoFilterData& data = *getInfoFilterData(target.getTargetId());
    data.resizeData(static_cast<int>(N), 0);
    // All points weigh the same: with N = 6 there are 12 hypotheses of weight 1/12. Neither
    // predict nor correct changes these weights, and output relies on them for its mean.
    const double weight = 1.0 / target.nofStates();
    for (unsigned k = 0; k < target.nofStates(); ++k) {
      *target.state(k) = initial;
      target.setWeight(k, weight);
    }
    *out = initial;
    mWarp->warpUpdate(*out, -1);
    *target.stateCov() = *(*covariances)[i];
    // Output state and covariance are set above because this call reads both; it replaces the
    // copies of the initial state with the actual sigma points.
    computeSigmaPoints(targets[i]);

    Vector x;
    initial.getStateData(x, -1);
    buildInformation(data, filtersupport::stateCovariance(target, N, kInitOp), x, kInitOp);
    *data.mInfoMatrixPost = *data.mInfoMatrix;
    *data.mInfoVectorPost = *data.mInfoVector;
    // One active slot is enough, since accumulateSigmaPoints evaluates one sigma point at a time
    // by pointing slot 0 at it.
    target.resizeActivePartitions(1);
    target.setActiveState(0, target.state(0));
  }
}

// Guards the two assumptions shared by predict and correct: a hypothesis count of 2N and a table
// entry for the target's ID.
unsigned UnscentedInfoFilter::checkedStateDim(const Target& target) {
  const unsigned N = target.outputState()->stateDimension();
  if (target.nofStates() != 2 * N) throw TrackerException(kTwoNSigmaPoints);
  if (target.getTargetId() >= mTargetData.size()) {
    throw TrackerException("ERROR: Data for this target ID have not been allocated with the init() function!");
  }
  return N;
}

void UnscentedInfoFilter::predict(models::TargetPtrVector& targets) {
  for (boost::shared_ptr<Target>& t : targets) {
    Target& target = *t;
    const unsigned N = checkedStateDim(target);
    UnscentedInfoFilterData& data = *mTargetData[target.getTargetId()];
    data.resizeData(static_cast<int>(N), 0);
    // P refers to the target's own covariance, so the assignment further down updates the target
    // directly.
    SquareMatrix& P = filtersupport::stateCovariance(target, N, kPredictOp);
    models::DynamicModel& dynamics = filtersupport::dynamicModel(target, kPredictOp);

    // Noise-free propagation of every sigma point; Q comes with the first one and is copied at
    // once, before the model's next propagate refills it.
    Matrix* Q = nullptr;
    dynamics.propagate(*target.state(0), 0, nullptr, &Q);
    if (Q == nullptr) {
      throw TrackerException(std::string(kPredictOp) + ": the dynamic model handed out no process-noise matrix");
    }
    data.mProcessNoise = Q;
    const SquareMatrix noise(*Q);
    for (unsigned k = 1; k < 2 * N; ++k) dynamics.propagate(*target.state(k), 0);
    mWarp->warpUpdate(*target.stateVec(), -1);

    // Predicted moments with weights 1 / (2N): mean m, P = Q + sum (s - m)(s - m)^T / (2N).
    Matrix& sigma = *data.mSigmaPoints;
    Vector s;
    Vector m(N);
    for (unsigned k = 0; k < 2 * N; ++k) {
      target.state(k)->getStateData(s, -1);
      // The propagated points are kept as columns because the covariance needs them again once the
      // mean is known.
      sigma.setCol(k, s);
      m += s;
    }
    m *= 1.0 / (2.0 * N);
    // The sum starts from the process noise. In one dimension, propagated points 5 and 1 with Q =
    // 1 give m = 3 and P = 1 + (4 + 4) / 2 = 5.
    SquareMatrix cov(noise);
    for (unsigned k = 0; k < 2 * N; ++k) {
      for (unsigned r = 0; r < N; ++r) {
        const double dr = (sigma(r, k) - m[r]) / (2.0 * N);
        for (unsigned c = 0; c < N; ++c) cov(r, c) += dr * (sigma(c, k) - m[c]);
      }
    }
    P = cov;
    target.outputState()->setDataFromVector(m, -1);
    buildInformation(data, P, m, kPredictOp);
    // The propagated points spread F P F^T only; the correction's statistical Jacobian Y C needs
    // points that spread the predicted P, process noise included.
    computeSigmaPoints(t);
  }
  // The new mean was written to the output state without projecting it; this call recomputes the
  // state from the redrawn points and projects it.
  output(targets);
}

bool UnscentedInfoFilter::accumulateSigmaPoints(models::TargetPtrVector& targets, size_t j,
                                                UnscentedInfoFilterData& data, const Vector& x) {
  Target& target = *targets[j];
  const unsigned N = static_cast<unsigned>(data.mStateDim);
  const double twoN = 2.0 * N;
  // The likelihood takes lists, so the target and its record are wrapped in lists of one. This
  // keeps the evaluation of one target apart from the others.
  models::TargetPtrVector one(1, targets[j]);
  std::vector<T_MEAS_LIK*> records(1, getExplicitMeas(j));
  const T_MEAS_LIK& rec = *records[0];
  long firstCount = -1;
  Vector point;

  for (unsigned k = 0; k < 2 * N; ++k) {
    target.setActiveState(0, target.state(k));
    // A negative result for any point abandons the correction of this target. Sums already
    // gathered do no harm, because the next pass clears them at its first point that has rows.
    if (mLikelihoods[0]->explicitModel(one, records, kExplicitFlags, 0) < 0) return false;
    const unsigned M = static_cast<unsigned>(rec.measDim);
    filtersupport::checkStackedMeasurement(rec, N, false, kCorrectOp);
    // The first point fixes the number of rows for the pass. If it yields 40, a later point with
    // 38 throws, since residuals could no longer be matched row by row. If every point yields 0,
    // the method returns false.
    if (k == 0) {
      firstCount = M;
      if (M == 0) continue;
      data.resizeData(static_cast<int>(N), static_cast<int>(M));
      data.mMeanResidual->setZero();
      data.mCrossCov->setZero();
      data.mValidMask->setAll(1.0);
      data.mMeasPrecision->setZero();
    } else if (static_cast<long>(M) != firstCount) {
      throw TrackerException("ERROR: Measurement length should never change between sigma points!");
    }
    if (M == 0) continue;

    // Residual sums, variance sums and C = -sum (s_k - x) e_k^T / (2N).
    Vector& e = *data.mResidual;
    for (unsigned r = 0; r < M; ++r) {
      e[r] = rec.E[r];
      // One unusable reading masks the row for the whole pass, so a row that stays valid has
      // exactly 2N variances in its sum.
      if (filtersupport::rowIsUsable(rec, r, kCorrectOp)) {
        (*data.mMeasPrecision)[r] += 1.0 / rec.R[r];
      } else {
        (*data.mValidMask)[r] = 0.0;
      }
    }
    *data.mMeanResidual += e;
    // The mean residual need not be subtracted: the points are symmetric about x, so a constant
    // part of e cancels in the sum. With x = 2, points 4 and 0 and residuals 7 - 3s, e is -5 and 7
    // and C = -(2 * -5 - 2 * 7) / 2 = 12. The minus sign turns the falling residual into a rising
    // measurement.
    Matrix& C = *data.mCrossCov;
    target.state(k)->getStateData(point, -1);
    for (unsigned r = 0; r < N; ++r) {
      const double d = (point[r] - x[r]) / twoN;
      for (unsigned c = 0; c < M; ++c) C(r, c) -= d * e[c];
    }
  }
  return firstCount > 0;
}

void UnscentedInfoFilter::update(models::TargetPtrVector& targets, size_t j, UnscentedInfoFilterData& data,
                                 const Vector& x) {
  Target& target = *targets[j];
  const unsigned N = static_cast<unsigned>(data.mStateDim);
  const unsigned M = static_cast<unsigned>(data.mMeasDim);
  const double twoN = 2.0 * N;

  // Mean residual, H^T = Y C; masked elements drop out, the others take the precision of
  // their mean variance over the sigma points.
  Vector& ebar = *data.mMeanResidual;
  ebar *= 1.0 / twoN;
  Matrix& Ht = *data.mCrossCov;
  // Ht holds C up to here and H^T afterwards. Continuing the example from accumulateSigmaPoints, Y
  // = 0.25 and C = 12 give 3, the slope of the measurement 3s.
  Matrix::mult(*data.mInfoMatrix, Ht, Ht);
  Vector& prec = *data.mMeasPrecision;
  for (unsigned c = 0; c < M; ++c) {
    // The mask holds exactly 0.0 or 1.0, so the equality test is reliable. Zeroing the column,
    // mean and precision removes the row from both sums, and skipping the division matters because
    // a masked row may have a variance sum of 0.
    if ((*data.mValidMask)[c] == 0.0) {
      for (unsigned r = 0; r < N; ++r) Ht(r, c) = 0.0;
      ebar[c] = 0.0;
      prec[c] = 0.0;
    } else {
      // prec holds the summed variances until here. Two points with variances 0.5 and 1.5 add up
      // to 2, so the precision becomes 2 / 2 = 1.
      prec[c] = twoN / prec[c];
    }
  }

  // Y+ = Y + H^T R H, y+ = y + H^T R (H x + ebar).
  Matrix HtR(Ht);
  for (unsigned c = 0; c < M; ++c) {
    // The precision is diagonal, so scaling columns replaces a full matrix product.
    for (unsigned r = 0; r < N; ++r) HtR(r, c) *= prec[c];
  }
  Matrix infoIncrement;
  Matrix::mult(HtR, Ht, infoIncrement, false, true);
  Matrix::add(*data.mInfoMatrix, infoIncrement, *data.mInfoMatrixPost);
  // H x + ebar rebuilds the measurement in absolute terms, as the information vector needs it,
  // from a residual taken around x. In the example, 3 * 2 + 1 = 7, and with precision 1 this gives
  // Y+ = 0.25 + 9 = 9.25, y+ = 0.5 + 21 = 21.5 and a mean of about 2.32.
  Matrix::mult(Ht, x, *data.mPredictedMeas, true, false);
  *data.mPredictedMeas += ebar;
  Matrix::mult(HtR, *data.mPredictedMeas, *data.mInfoVectorPost);
  *data.mInfoVectorPost += *data.mInfoVector;

  // P = (Y+)^-1 and the mean P y+; nothing of the target changes when the inverse fails.
  SquareMatrix P(N);
  if (!data.mInfoMatrixPost->invert(P)) throw TrackerException("ERROR: The information matrix is singular!");
  Vector mean(N);
  Matrix::mult(P, *data.mInfoVectorPost, mean);
  *target.stateCov() = P;
  const boost::shared_ptr<State> out = target.outputState();
  out->setDataFromVector(mean, -1);
  mWarp->warpUpdate(*out, -1);
  // The stored prior pair no longer matches the mean and covariance just written, so a second
  // correction without a prediction has to rebuild it from them.
  data.mInfoCurrent = false;
  // The new points spread the corrected covariance around the corrected mean, ready for the next
  // predict or correct.
  computeSigmaPoints(targets[j]);
}

void UnscentedInfoFilter::correct(models::TargetPtrVector& targets) {
  // Entries are only appended, so targets already known keep their data. An entry added here is
  // empty; it is sized below, and its cleared flag makes the pair get built from the target's
  // covariance.
  while (mTargetData.size() < Target::maxNoTargets()) {
    mTargetData.push_back(boost::shared_ptr<UnscentedInfoFilterData>(new UnscentedInfoFilterData()));
  }
  for (size_t j = 0; j < targets.size(); ++j) {
    Target& target = *targets[j];
    const unsigned N = checkedStateDim(target);
    UnscentedInfoFilterData& data = *mTargetData[target.getTargetId()];
    filtersupport::stateCovariance(target, N, kCorrectOp);
    Vector x;
    target.outputState()->getStateData(x, -1);
    if (data.mStateDim != static_cast<int>(N) || data.mSigmaPoints == nullptr) data.resizeData(static_cast<int>(N), 0);
    // A correction starts from the current estimate (after an earlier correction without a
    // prediction between, the stored pair belongs to the predicted one).
    if (!data.mInfoCurrent) {
      buildInformation(data, filtersupport::stateCovariance(target, N, kCorrectOp), x, kCorrectOp);
    }
    // Without usable output from the likelihood the target keeps its mean, covariance and sigma
    // points, and the loop goes on with the next target.
    if (!accumulateSigmaPoints(targets, j, data, x)) continue;
    update(targets, j, data, x);
  }
}

void UnscentedInfoFilter::output(models::TargetPtrVector& targets) { Tracker::output(targets); }

}  // namespace tracker
}  // namespace zorvek
