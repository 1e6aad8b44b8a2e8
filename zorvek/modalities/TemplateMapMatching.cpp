// TemplateMap: feature-level matching, the similarity measures, loss detection and the
// object-level Nelder-Mead search.
#include "zorvek/modalities/TemplateMap.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/pose/Pose.h"
#include "zorvek/core/util/DebugDisplay.h"
#include "zorvek/math/Vector.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/Target.h"

#include <gsl/gsl_errno.h>
#include <opencv2/core/core_c.h>
#include <opencv2/highgui/highgui_c.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <string>

namespace zorvek {
namespace modalities {

using core::cvdata::Image;
using core::cvdata::T_MEAS_FEAT;
using MapData = core::cvdata::TemplateMap;

namespace {

const char* const kSizeMismatch = "ERROR: target and output measurement vectors have a different size!";
// -ln 2: the measures report minus the mutual information, in the scale the cost expects.
const double kMinusLn2 = -0.69314718055995;
// Gain of the 3 x 3 Sobel kernel: it returns 8 times the intensity derivative per pixel.
const double kSobelGain = 8.0;
// Cost handed to the minimiser for a pose that could not be evaluated (finite, as GSL requires).
const double kBadCost = 1e300;
// The cap applies to one run of InfoOptimizeSimplex, so a search over 3 levels can take up to 300
// iterations.
const int kMaxSimplexIterations = 100;
// Compared with GSL's simplex size, an average distance of the corners from their centre. It is
// one number over the whole pose vector, so parameters with different units share this tolerance.
const double kSimplexSizeTolerance = 0.002;

// Bias-corrected entropy of a histogram of N samples over K bins.
double entropy(const std::vector<int>& histo, const math::Vector& xlogx, double N, double K) {
  // With xlogx[n] holding n ln n, the entropy is ln N - (sum of n ln n) / N, plus the bias term (K
  // - 1) / (2N). Counts {2, 2} with N = 4 and K = 2 give 1.386 - 0.693 + 0.125 = 0.818. N must be
  // above zero, and the table must reach the largest count, which can be N itself.
  double s = 0.0;
  for (int n : histo) s += xlogx[static_cast<unsigned>(n)];
  return std::log(N) - s / N + (K - 1.0) / (2.0 * N);
}

// GSL's default error handler aborts the process; the search reads the status codes instead.
void quietGslHandler(const char*, const char*, int, int) {}

// GSL keeps one error handler for the whole process, so the swap also affects GSL calls made
// elsewhere while this object lives. The previous handler comes back on a throw as well.
struct GslHandlerScope {
  gsl_error_handler_t* previous;
  GslHandlerScope() : previous(gsl_set_error_handler(&quietGslHandler)) {}
  ~GslHandlerScope() { gsl_set_error_handler(previous); }
};

// Frees the minimiser state of one search on every exit and leaves the pointers null.
struct SimplexScope {
  // These are references to the pointers, not copies. The scope can therefore be set up before the
  // allocations and still free whichever of them succeeded.
  gsl_multimin_fminimizer*& minimizer;
  gsl_vector*& step;
  gsl_vector*& start;
  ~SimplexScope() {
    if (minimizer) gsl_multimin_fminimizer_free(minimizer);
    if (step) gsl_vector_free(step);
    if (start) gsl_vector_free(start);
    minimizer = nullptr;
    step = nullptr;
    start = nullptr;
  }
};

}  // namespace

// Matches each target at one level picked for the whole call, writing the result for targets[i]
// into meas[i]. mIter goes up once per call, not once per target, and it drives the coarse-to-fine
// choice in chooseMatchLevel.
int TemplateMap::matchFeatLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_FEATPtrVector& meas,
                                size_t part) {
  if (targets.size() != meas.size()) throw ModalitiesException(kSizeMismatch);
  mInitGuard.require<ModalitiesException>("matchFeatLevel");
  const bool jacobian = getParameter<bool>(construct_ComputeJacobian);
  // The test compares the address of the vector, not its contents. In similarity mode matchTarget
  // ends in a measure that reads mSimplexMeas[0], so a record from another vector would be filled
  // but not evaluated.
  if (!jacobian && &meas != &mSimplexMeas)
    throw ModalitiesException(
        "TemplateMap::matchFeatLevel(): in similarity mode (construct_ComputeJacobian false) only the object-level "
        "search and LossDetect match at feature level; a feature-level parent needs Jacobian mode");
  const MatchLevel level = chooseMatchLevel(jacobian);
  if (getParameter<bool>(construct_DebugMode))
    cvMerge(level.grey->iplImage(), level.grey->iplImage(), level.grey->iplImage(), nullptr, mDebugImage->iplImage());
  for (size_t i = 0; i < targets.size(); ++i) matchTarget(*targets[i], *meas[i], part, level);
  ++mIter;
  return 0;
}

// Picks the image level for one call and bundles its pointers. The raw pointers stay owned by the
// level lists, so the result must not outlive them. Null gradients tell writeMeasurements that it
// works in similarity mode.
TemplateMap::MatchLevel TemplateMap::chooseMatchLevel(bool jacobian) const {
  const int nRes = getParameter<int>(construct_NumResolutions);
  const std::vector<boost::shared_ptr<Image>>& levels = mTemplateMapLevels[mCamIdx];
  if (nRes < 1 || levels.size() != static_cast<size_t>(nRes) ||
      (jacobian && (mTemplateMapGradX[mCamIdx].size() != levels.size() ||
                    mTemplateMapGradY[mCamIdx].size() != levels.size())))
    throw ModalitiesException(
        "TemplateMap::matchFeatLevel(): the camera has no level images of this modality; set "
        "construct_NumResolutions >= 1 and run init()");

  // Coarse to fine over the first coarseToFineIters calls, else mCurrentLevel.
  const int c = getParameter<int>(coarseToFineIters);
  int L = static_cast<int>(mCurrentLevel);
  // Uses the value of mIter before this call is counted. With nRes = 3 and c = 6, calls 0 to 5
  // give 2.5, 2, 1.5, 1, 0.5 and 0, which truncate to levels 2, 2, 1, 1, 0, 0. Later calls go
  // negative and the clamp below holds them at 0.
  if (c > 0) L = static_cast<int>(nRes * (c - static_cast<double>(mIter) - 1.0) / c);
  L = std::max(0, std::min(L, nRes - 1));
  MatchLevel level;
  level.index = L;
  level.grey = levels[L].get();
  level.gradX = jacobian ? mTemplateMapGradX[mCamIdx][L].get() : nullptr;
  level.gradY = jacobian ? mTemplateMapGradY[mCamIdx][L].get() : nullptr;
  // The bounds come from level 0, while pixels are read from level L at the same unscaled
  // coordinates. Every level image must therefore be at least as large as level 0.
  level.width = levels[0]->width();
  level.height = levels[0]->height();
  return level;
}

// Runs the steps for one target: make room, collect the visible points, project them, then read
// the image at the projections. The point lists are shared scratch members, so each target
// overwrites those of the one before.
void TemplateMap::matchTarget(models::Target& target, T_MEAS_FEAT& m, size_t part, const MatchLevel& level) {
  const bool jacobian = getParameter<bool>(construct_ComputeJacobian);
  MapData& map = mapOf(target);
  const int nRes = getParameter<int>(construct_NumResolutions);
  // writeMeasurements indexes the grey values of a point by level without a check of its own, so a
  // map with too few levels has to be stopped here.
  if (map.nLevels() < nRes)
    throw ModalitiesException("TemplateMap::matchFeatLevel(): " + fewerLevels(map.nLevels(), nRes));
  const std::vector<MapData::TMAPFEATURE>& points = map.getTmap();
  core::cvdata::Pose& pose = *target.activeState(part)->pose();
  const size_t dof = pose.dof();
  const size_t P = points.size();

  // Both sizing calls must come before the steps below, which write by index and do not grow
  // anything. P is an upper bound, since subsampling, visibility and the image border can only
  // reduce the count.
  reservePointLists(P, dof, jacobian);
  sizeRecord(m, P, dof, jacobian);
  // Jacobian mode moves the offset here, before sampling and once per target. In similarity mode
  // staticSimilarityEval moves it after an evaluation, so the first evaluation of a search uses
  // offset 0.
  if (jacobian) advanceSubsampleOffset(getParameter<bool>(rotateSubsampleOffset));
  const size_t n = collectVisiblePoints(points);
  // The derivative lists are passed only in Jacobian mode; they hold the change of u and v per
  // degree of freedom that writeMeasurements combines with the image gradient.
  mWarp->warpPoints(pose, static_cast<int>(n), mPointX, mPointY, mPointZ, mPointU, mPointV,
                    jacobian ? &mPointDu : nullptr, jacobian ? &mPointDv : nullptr, mCamIdx, 0);
  double S = 0.0;
  const size_t k = writeMeasurements(points, n, level, dof, m, S);

  if (getParameter<bool>(construct_DebugMode)) {
    std::cout << "E tot = " << (k > 0 ? std::sqrt(S) / (2.0 * k) : 0.0) << std::endl;
    showDebugImage();
  }
  // The count must be set before the similarity measure runs, because the measure loops over
  // getNMeas(). Entries beyond k may be left from an earlier call and must not be read.
  m.setNMeas(k);
  if (!jacobian) {
    m.R[0] = 1.0 / getParameter<double>(featMeasNoise);
    SimilarityFunctionNoJac();
  }
}

// The lists only grow, so they may be longer than the current target needs; the valid part is the
// first n entries reported by collectVisiblePoints. Testing mPointX is enough for the five
// coordinate lists and the index list, which are resized together here.
void TemplateMap::reservePointLists(size_t P, size_t dof, bool jacobian) {
  if (mPointX.size() < P) {
    std::cout << "RESIZE auxiliary template vectors: " << P << std::endl;
    for (std::vector<double>* v : {&mPointX, &mPointY, &mPointZ, &mPointU, &mPointV}) v->resize(P, 0.0);
    mPointIndex.resize(P, 0);
  }
  if (jacobian && mPointDu.size() < P) {
    mPointDu.resize(P, std::vector<double>(dof, 0.0));
    mPointDv.resize(P, std::vector<double>(dof, 0.0));
  }
  // A histogram count cannot exceed the number of samples, and that is at most P.
  ensureXLogXTable(P);
}

// Fits the record to P points and keeps its storage when it already fits. In similarity mode a row
// of H holds the two template values, a row of Z holds the image value in its first column, and E
// holds one result per template. In Jacobian mode each point has two residuals.
void TemplateMap::sizeRecord(T_MEAS_FEAT& m, size_t P, size_t dof, bool jacobian) {
  if (!jacobian) {
    if (m.H.size() != 2 * P || m.Z.size() < 2 * P || m.E.size() < 2 || m.R.empty()) {
      std::cout << "RESIZE template features: " << P << std::endl;
      m.resizeE(1, 2, nullptr);
      m.resizeR(1, 1);
      m.resizeH(P, 2);
      m.resizeZ(P, 2, nullptr);
      std::fill(m.H.begin(), m.H.end(), 0.0);
      std::fill(m.Z.begin(), m.Z.end(), 0.0);
    }
    return;
  }
  // A feature has two residuals, so a full precision block takes 2 x 2 = 4 values, hence 4 * P for
  // R. Larger buffers also pass, which avoids a resize when a smaller target follows.
  bool fits = m.getFeatElementDim() == 2 && m.E.size() >= 2 * P && m.R.size() >= 4 * P && m.assoc.size() >= 2 * P &&
              m.Jac.size() >= dof;
  // The loop relies on the Jac.size() >= dof test above: when that fails, fits is already false
  // and Jac[d] is not touched.
  for (size_t d = 0; fits && d < dof; ++d) fits = m.Jac[d].size() >= 2 * P;
  if (!fits) {
    std::cout << "RESIZE template features: " << P << std::endl;
    m.resizeAll(P, 2, dof, nullptr);
  }
}

// Cycles the offset through 0 .. step - 1, so that successive calls sample different points. With
// step 3 and a start at 0 the offsets run 1, 2, 0, 1, and three calls in a row cover the whole
// map. A step of 0 counts as 1.
void TemplateMap::advanceSubsampleOffset(bool rotate) {
  if (!rotate) {
    mSubsampleOffset = 0;
    return;
  }
  if (++mSubsampleOffset >= std::max<uint32_t>(1, mSubsampleStep)) mSubsampleOffset = 0;
}

// Packs the sampled points into the front of the coordinate lists and records where each came
// from. The step runs over map indices, not over visible points: for 10 points, step 3 and offset
// 1 it looks at 1, 4 and 7, and if 4 is hidden it returns 2 with mPointIndex holding 1 and 7.
size_t TemplateMap::collectVisiblePoints(const std::vector<MapData::TMAPFEATURE>& points) {
  const uint32_t step = std::max<uint32_t>(1, mSubsampleStep);
  size_t n = 0;
  for (size_t j = mSubsampleOffset; j < points.size(); j += step) {
    if (!points[j].visible) continue;
    mPointX[n] = points[j].x;
    mPointY[n] = points[j].y;
    mPointZ[n] = points[j].z;
    mPointIndex[n] = j;
    ++n;
  }
  return n;
}

// Reads the image at each projected point and writes the kept ones without gaps, so k can fall
// behind q. Index q belongs to the point lists, k to the record; mixing them would pair a
// measurement with the wrong point.
size_t TemplateMap::writeMeasurements(const std::vector<MapData::TMAPFEATURE>& points, size_t n,
                                      const MatchLevel& level, size_t dof, T_MEAS_FEAT& m, double& S) {
  const bool jacobian = level.gradX != nullptr;
  const bool debug = getParameter<bool>(construct_DebugMode);
  const double precision = 1.0 / getParameter<double>(featMeasNoise);
  // A DataFusion parent reads one precision block per feature, a likelihood one value each.
  const T_MEAS_FEAT::PrecisionLayout layout =
      mParent != nullptr ? T_MEAS_FEAT::BLOCK_PRECISION : T_MEAS_FEAT::PER_VALUE_PRECISION;
  const int W = level.width, H = level.height, L = level.index;
  size_t k = 0;
  for (size_t q = 0; q < n; ++q) {
    // Rounded pixel inside the image; written so that non-finite positions fail too.
    if (!(mPointU[q] > -1.0 && mPointU[q] < W && mPointV[q] > -1.0 && mPointV[q] < H)) continue;
    const int px = cvRound(mPointU[q]), py = cvRound(mPointV[q]);
    // Rounding can still leave the image, so the pixel is tested again. With W = 640, u = 639.7
    // passes the first test but rounds to 640 and is dropped, while u = -0.4 rounds to 0 and
    // stays.
    if (px < 0 || px >= W || py < 0 || py >= H) continue;
    const MapData::TMAPFEATURE& f = points[mPointIndex[q]];
    const double I = *(*level.grey)(px, py, 0);
    const double Tr = f.refGreyValues[L], To = f.onlineGreyValues[L];
    if (jacobian) {
      // Even entries compare the image with the reference template and odd ones with the online
      // template. The same order holds for assoc, Jac and H, and for E[0] and E[1] in similarity
      // mode.
      m.E[2 * k] = I - Tr;
      m.E[2 * k + 1] = I - To;
      m.assoc[2 * k] = 1;
      m.assoc[2 * k + 1] = 1;
      // Intensity gradient at the pixel: the Sobel response over the kernel's gain.
      const double gx = *reinterpret_cast<const int16_t*>((*level.gradX)(px, py, 0)) / kSobelGain;
      const double gy = *reinterpret_cast<const int16_t*>((*level.gradY)(px, py, 0)) / kSobelGain;
      for (size_t d = 0; d < dof; ++d) {
        // Chain rule from pose to pixel to intensity, with the sign reversed relative to the
        // residual I - T. A Sobel response of 40 gives gx = 5; with du = 2 and dv = 0 the entry is
        // -10. The templates do not depend on the pose, so both residuals share the value.
        const double v = -(mPointDu[q][d] * gx + mPointDv[q][d] * gy);
        m.Jac[d][2 * k] = v;
        m.Jac[d][2 * k + 1] = v;
      }
      m.setFeaturePrecision(k, precision, layout);
      S += (I - Tr) * (I - Tr) + (I - To) * (I - To);
    } else {
      m.H[2 * k] = Tr;
      m.H[2 * k + 1] = To;
      m.Z[2 * k] = I;
    }
    if (debug) {
      unsigned char* pixel = (*mDebugImage)(px, py, 0);
      pixel[0] = 0;
      // Draws the expected online grey value in the green channel over the grey camera image, so
      // the projected object stands out.
      pixel[1] = static_cast<unsigned char>(To);
      pixel[2] = 0;
    }
    ++k;
  }
  return k;
}

void TemplateMap::showDebugImage() {
  if (!core::util::DebugDisplay::showWindows()) return;
  cvNamedWindow("debug", 1);
  cvShowImage("debug", mDebugImage->iplImage());
  // HighGUI draws and handles window events inside cvWaitKey; without this short wait the window
  // would not refresh.
  cvWaitKey(1);
}

// Runs the selected measure on mSimplexMeas[0] and leaves the results in its E. The measures are
// arranged so that a lower value means a better match, which is what the minimiser needs. A value
// outside the three cases leaves E unchanged.
int TemplateMap::SimilarityFunctionNoJac() {
  switch (getParameter<SimFuncType>(simFunction)) {
    case MUTUAL_INFORMATION:
      return MutualInformationNoJac();
    case SUM_SQUARED_DIFF:
      return SumSquaredDiffNoJac();
    case NORMALIZED_CROSS_CORR:
      return NormalizedCrossCorrNoJac();
  }
  return 0;
}

namespace {

// simplexStepSizes and simplexSubsampleSteps hold an entry for each of the nRes levels.
void checkEntriesPerLevel(const char* op, const std::vector<std::vector<double>>& steps,
                          const std::vector<int>& subsample, int nRes) {
  if (steps.size() < static_cast<size_t>(nRes) || subsample.size() < static_cast<size_t>(nRes))
    throw ModalitiesException(std::string("TemplateMap::") + op + "(): simplexStepSizes holds " +
                              std::to_string(steps.size()) + " and simplexSubsampleSteps " +
                              std::to_string(subsample.size()) + " entries for " + std::to_string(nRes) + " levels");
}

// The internal record must hold what its measurement count announces.
T_MEAS_FEAT& similarityRecord(const core::cvdata::T_MEAS_FEATPtrVector& meas, const char* op) {
  T_MEAS_FEAT& m = *meas[0];
  const size_t N = m.getNMeas();
  if (m.H.size() < 2 * N || m.Z.size() < 2 * N || m.E.size() < 2)
    throw ModalitiesException(std::string("TemplateMap::") + op +
                              "(): the internal record holds no similarity-mode measurements; match first");
  return m;
}

}  // namespace

// Estimates how much the image values tell about each template, from joint histograms of binned
// grey values. With two bins, four samples and identical bins split 2/2, the single entropies are
// 0.818 and the joint one is 0.693 + 3/8 = 1.068, so the information is 0.568 and E becomes
// -0.394.
int TemplateMap::MutualInformationNoJac() {
  mInitGuard.require<ModalitiesException>("MutualInformationNoJac");
  T_MEAS_FEAT& m = similarityRecord(mSimplexMeas, "MutualInformationNoJac");
  const size_t N = m.getNMeas();
  // Returning early also keeps entropy() from taking the logarithm of zero and dividing by zero.
  if (N == 0) {
    // No point inside the image: no shared information.
    m.E[0] = 0.0;
    m.E[1] = 0.0;
    return 0;
  }
  ensureXLogXTable(N);
  // B is the number of bins. The joint histograms need B * B entries, and mBinTable must map grey
  // values 0 to 255 to bins below B.
  const size_t B = mHistoImage.size();
  std::fill(mJointHistoRef.begin(), mJointHistoRef.end(), 0);
  std::fill(mJointHistoOnline.begin(), mJointHistoOnline.end(), 0);
  std::fill(mHistoImage.begin(), mHistoImage.end(), 0);
  std::fill(mHistoRef.begin(), mHistoRef.end(), 0);
  std::fill(mHistoOnline.begin(), mHistoOnline.end(), 0);
  auto bin = [this](double x) {
    // Clamping keeps the table index within 0 to 255. The order of the arguments matters:
    // std::max(0.0, x) returns 0.0 for NaN.
    return static_cast<size_t>(mBinTable[static_cast<size_t>(std::min(255.0, std::max(0.0, x)))]);
  };
  for (size_t i = 0; i < N; ++i) {
    const size_t bi = bin(m.Z[2 * i]), br = bin(m.H[2 * i]), bo = bin(m.H[2 * i + 1]);
    // Joint histograms are stored by rows of image bins: with B = 16, image bin 3 and template bin
    // 5 land in entry 53.
    ++mJointHistoRef[B * bi + br];
    ++mJointHistoOnline[B * bi + bo];
    ++mHistoImage[bi];
    ++mHistoRef[br];
    ++mHistoOnline[bo];
  }
  // A joint histogram has B * B cells, so its bias term uses K2, while the single histograms use
  // K1.
  const double n = static_cast<double>(N), K1 = static_cast<double>(B), K2 = K1 * K1;
  const math::Vector& t = *mXLogXTable;
  const double hImage = entropy(mHistoImage, t, n, K1);
  m.E[0] = kMinusLn2 * (hImage + entropy(mHistoRef, t, n, K1) - entropy(mJointHistoRef, t, n, K2));
  m.E[1] = kMinusLn2 * (hImage + entropy(mHistoOnline, t, n, K1) - entropy(mJointHistoOnline, t, n, K2));
  return 0;
}

int TemplateMap::SumSquaredDiffNoJac() {
  mInitGuard.require<ModalitiesException>("SumSquaredDiffNoJac");
  T_MEAS_FEAT& m = similarityRecord(mSimplexMeas, "SumSquaredDiffNoJac");
  // Blanks the debug picture. matchTarget has already shown it by then, and the next
  // matchFeatLevel call in debug mode fills it again from the camera image.
  if (mDebugImage) cvSetZero(mDebugImage->iplImage());
  double sr = 0.0, so = 0.0;
  for (size_t i = 0; i < m.getNMeas(); ++i) {
    const double dr = m.Z[2 * i] - m.H[2 * i], d_o = m.Z[2 * i] - m.H[2 * i + 1];
    sr += dr * dr;
    so += d_o * d_o;
  }
  m.E[0] = sr;
  m.E[1] = so;
  return 0;
}

// Means are not subtracted, so the score ignores a common gain but not a brightness offset. Image
// {2, 4} against template {1, 2} gives 10 / sqrt(5 * 20) = 1, stored as -1 because the minimiser
// looks for the lowest value.
int TemplateMap::NormalizedCrossCorrNoJac() {
  mInitGuard.require<ModalitiesException>("NormalizedCrossCorrNoJac");
  T_MEAS_FEAT& m = similarityRecord(mSimplexMeas, "NormalizedCrossCorrNoJac");
  if (mDebugImage) cvSetZero(mDebugImage->iplImage());
  double ri = 0.0, oi = 0.0, rr = 0.0, oo = 0.0, ii = 0.0;
  for (size_t i = 0; i < m.getNMeas(); ++i) {
    const double I = m.Z[2 * i], Tr = m.H[2 * i], To = m.H[2 * i + 1];
    ri += Tr * I;
    oi += To * I;
    rr += Tr * Tr;
    oo += To * To;
    ii += I * I;
  }
  // An all-black template or image, or a record without points, makes the product zero; the result
  // is then 0, meaning no correlation, instead of a division by zero.
  m.E[0] = (rr * ii > 0.0) ? -ri / std::sqrt(rr * ii) : 0.0;
  m.E[1] = (oo * ii > 0.0) ? -oi / std::sqrt(oo * ii) : 0.0;
  return 0;
}

// Scores the targets at their current pose against the reference template and returns 0 when the
// score is above lossThreshold, otherwise -1. A score equal to the threshold counts as lost. It
// writes into mSimplexMeas, the record the object-level search also uses.
int TemplateMap::LossDetect(const models::TargetPtrVector& targets) {
  mInitGuard.require<ModalitiesException>("LossDetect");
  if (getParameter<bool>(construct_ComputeJacobian))
    throw ModalitiesException("TemplateMap::LossDetect(): needs similarity mode (construct_ComputeJacobian false)");

  // Saves what the check changes and puts it back on every exit.
  struct Restore {
    // The initialiser below is positional, so the order of these members must match it; level,
    // step and offset share a type and a swap would compile silently.
    TemplateMap& t;
    uint32_t level, step, offset;
    bool online;
    double weight;
    SimFuncType sim;
    ~Restore() {
      t.mCurrentLevel = level;
      t.mSubsampleStep = step;
      t.mSubsampleOffset = offset;
      t.setParameter<bool>(onlineTemplateUpdate, online);
      t.setParameter<double>(offlineTemplateWeight, weight);
      t.setParameter<SimFuncType>(simFunction, sim);
    }
  } restore{*this,
            mCurrentLevel,
            mSubsampleStep,
            mSubsampleOffset,
            getParameter<bool>(onlineTemplateUpdate),
            getParameter<double>(offlineTemplateWeight),
            getParameter<SimFuncType>(simFunction)};

  mCurrentLevel = 0;
  // Step 1 with offset 0 uses every visible point, so the score does not depend on the subsampling
  // left by a search.
  mSubsampleStep = 1;
  mSubsampleOffset = 0;
  setParameter<bool>(onlineTemplateUpdate, false);
  setParameter<double>(offlineTemplateWeight, 1.0);
  setParameter<SimFuncType>(simFunction, NORMALIZED_CROSS_CORR);

  matchFeatLevel(targets, mSimplexMeas, 0);
  // The measure stores the negated correlation; the sign is turned back so that higher means a
  // better match. E[0] belongs to the reference template.
  const double c = -mSimplexMeas[0]->E[0];
  if (getParameter<bool>(construct_DebugMode)) std::cout << "NCC: " << c << std::endl;
  return c > getParameter<double>(lossThreshold) ? 0 : -1;
}

// Searches the best pose for each target on a clone and reports its difference from the caller's
// pose as the measurement. Parameters are checked for all targets first, so a bad configuration
// throws before a record is written.
int TemplateMap::matchObjLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_OBJPtrVector& meas,
                               size_t part) {
  if (targets.size() != meas.size()) throw ModalitiesException(kSizeMismatch);
  mInitGuard.require<ModalitiesException>("matchObjLevel");
  if (getParameter<bool>(construct_ComputeJacobian))
    throw ModalitiesException(
        "TemplateMap::matchObjLevel(): object-level matching needs similarity mode (construct_ComputeJacobian false)");
  const int nRes = getParameter<int>(construct_NumResolutions);
  const std::vector<std::vector<double>> steps = getParameter<std::vector<std::vector<double>>>(simplexStepSizes);
  const std::vector<int> subsample = getParameter<std::vector<int>>(simplexSubsampleSteps);
  if (nRes < 1)
    throw ModalitiesException("TemplateMap::matchObjLevel(): construct_NumResolutions " + std::to_string(nRes) +
                              " is below 1");
  checkEntriesPerLevel("matchObjLevel", steps, subsample, nRes);
  for (const auto& target : targets) {
    const core::cvdata::Pose& pose = *target->activeState(part)->pose();
    if (pose.dimension() != pose.dof())
      throw ModalitiesException("TemplateMap::matchObjLevel(): a pose of " + std::to_string(pose.dimension()) +
                                " parameters and " + std::to_string(pose.dof()) +
                                " degrees of freedom (the search needs as many of each)");
    for (int l = 0; l < nRes; ++l)
      if (steps[l].size() < pose.dof())
        throw ModalitiesException("TemplateMap::matchObjLevel(): simplexStepSizes[" + std::to_string(l) + "] holds " +
                                  std::to_string(steps[l].size()) + " step sizes for " + std::to_string(pose.dof()) +
                                  " pose parameters");
    // The returned map is not used here; if mapOf throws for a target, it does so before the first
    // search starts.
    mapOf(*target);
  }

  mSimplexPartition = static_cast<uint32_t>(part);
  for (size_t i = 0; i < targets.size(); ++i) {
    // Restarts the coarse-to-fine count, so the iterations spent on one target do not influence
    // the next.
    resetIter();
    // The search moves this clone and leaves the caller's target at its start pose, which is
    // needed below to form the difference.
    mSimplexTargets[0].reset(targets[i]->clone());
    const boost::shared_ptr<core::State> state = mSimplexTargets[0]->activeState(part);
    // The warp keeps data derived from the pose, so each change of pose in this search is followed
    // by warpUpdate before points are projected or the method returns.
    mWarp->warpUpdate(*state, mCamIdx);
    const size_t dof = state->poseDoF(), J = state->stateIncDimension();
    core::cvdata::T_MEAS_OBJ& m = *meas[i];
    m.resizeAll(dof, J, nullptr);
    for (size_t k = 0; k < dof; ++k) m.H[k] = 0.0;

    // Stops at the first failing target; records after it have not been filled by this call.
    if (MainLoopSimplex() < 0) return -1;

    for (auto& row : m.Jac) std::fill(row.begin(), row.end(), 0.0);
    // The measurement is a pose increment, so it maps one to one onto the pose part of the state,
    // and the remaining entries stay zero. This needs a state increment of at least dof entries
    // with the pose first.
    for (size_t k = 0; k < dof; ++k) m.Jac[k][k] = 1.0;
    math::Vector d;
    state->pose()->difference(*targets[i]->activeState(part)->pose(), d, 1);
    const double precision = 1.0 / getParameter<double>(objMeasNoise);
    for (size_t k = 0; k < dof; ++k) {
      m.Z[k] = d[static_cast<unsigned>(k)];
      // H was set to zero above, so the residual equals the measured increment.
      m.E[k] = m.Z[k] - m.H[k];
      m.R[k] = precision;
    }
  }
  return 0;
}

// Runs one search per level from the coarsest to the finest. Each level starts at the pose the one
// before left in the clone, so the order of the loop matters.
int TemplateMap::MainLoopSimplex() {
  if (mSimplexTargets.empty() || !mSimplexTargets[0])
    throw ModalitiesException("TemplateMap::MainLoopSimplex(): no target copy to move; call matchObjLevel");
  const MapData& map = mapOf(*mSimplexTargets[0]);
  // Visible share of the points: a partly visible object keeps about as many samples per level.
  const double f = map.size() > 0 ? static_cast<double>(map.getNVis()) / static_cast<double>(map.size()) : 0.0;
  const int nRes = getParameter<int>(construct_NumResolutions);
  const std::vector<std::vector<double>> steps = getParameter<std::vector<std::vector<double>>>(simplexStepSizes);
  const std::vector<int> subsample = getParameter<std::vector<int>>(simplexSubsampleSteps);
  checkEntriesPerLevel("MainLoopSimplex", steps, subsample, nRes);
  for (int L = nRes - 1; L >= 0; --L) {
    mCurrentLevel = static_cast<uint32_t>(L);
    // A step of 8 with half the points visible becomes 4. The product is truncated, so 3 * 0.25
    // gives 0 and is raised to 1; the same happens when no point is visible.
    mSubsampleStep = static_cast<uint32_t>(std::max(1, static_cast<int>(subsample[L] * f)));
    mCurrentStepSizes = steps[L];
    if (InfoOptimizeSimplex() < 0) return -1;
  }
  return 0;
}

// Runs one Nelder-Mead search over the pose parameters with the level, subsampling and step sizes
// set by MainLoopSimplex. The result is left in the pose of the clone, with the warp updated to
// match.
int TemplateMap::InfoOptimizeSimplex() {
  if (mSimplexTargets.empty() || !mSimplexTargets[0])
    throw ModalitiesException("TemplateMap::InfoOptimizeSimplex(): no target copy to move; call matchObjLevel");
  const boost::shared_ptr<core::State> state = mSimplexTargets[0]->activeState(mSimplexPartition);
  core::cvdata::Pose& pose = *state->pose();
  const size_t n = pose.dof();
  if (pose.dimension() != n || mCurrentStepSizes.size() < n)
    throw ModalitiesException(
        "TemplateMap::InfoOptimizeSimplex(): needs a step size per pose parameter and a pose with as many parameters "
        "as degrees of freedom");

  // Holds the start pose until the search ends, for the restore after an error and for the case
  // where the minimiser does not start.
  math::Vector p(static_cast<unsigned>(n));
  pose.getData(p);
  mSubsampleOffset = 0;

  GslHandlerScope quiet;
  // Declared after the handler scope, so it is destroyed first and the minimiser is freed while
  // the quiet handler is still installed.
  SimplexScope scope{mSimplexMinimizer, mSimplexStepVector, mSimplexStartVector};
  mSimplexStepVector = gsl_vector_alloc(n);
  mSimplexStartVector = gsl_vector_alloc(n);
  mSimplexMinimizer = gsl_multimin_fminimizer_alloc(gsl_multimin_fminimizer_nmsimplex, n);
  if (!mSimplexStepVector || !mSimplexStartVector || !mSimplexMinimizer)
    throw ModalitiesException("TemplateMap::InfoOptimizeSimplex(): the minimiser could not be allocated");
  gsl_vector_set_all(mSimplexStepVector, 1.0);
  // The first simplex spans p - 0.3 step .. p + 0.7 step along each parameter.
  for (size_t k = 0; k < n; ++k) {
    // GSL takes the start vector as one corner and adds one step along each axis for the others. A
    // parameter of 10 with step 2 gives corners at 9.4 and 11.4, so the start pose lies inside the
    // range.
    gsl_vector_set(mSimplexStartVector, k, p[static_cast<unsigned>(k)] - 0.3 * mCurrentStepSizes[k]);
    gsl_vector_set(mSimplexStepVector, k, mCurrentStepSizes[k]);
  }
  mSimplexFunction.f = &TemplateMap::staticSimilarityEval;
  mSimplexFunction.n = n;
  // The C callback has no object of its own; this pointer is how staticSimilarityEval finds its
  // way back.
  mSimplexFunction.params = this;
  // A leftover error would make each evaluation return kBadCost at once, so it is cleared before
  // the set call, which already evaluates the corners.
  mSearchError = nullptr;

  const bool started =
      gsl_multimin_fminimizer_set(mSimplexMinimizer, &mSimplexFunction, mSimplexStartVector, mSimplexStepVector) ==
      GSL_SUCCESS;
  if (started && !mSearchError) {
    int iter = 0, status = GSL_CONTINUE;
    do {
      ++iter;
      // A GSL failure only ends the loop, and the best point so far is still used. A stored
      // exception also ends it but is rethrown further down.
      if (gsl_multimin_fminimizer_iterate(mSimplexMinimizer) != GSL_SUCCESS || mSearchError) break;
      status = gsl_multimin_test_size(gsl_multimin_fminimizer_size(mSimplexMinimizer), kSimplexSizeTolerance);
    } while (status == GSL_CONTINUE && iter < kMaxSimplexIterations);
  }
  if (mSearchError) {
    // Moves the error to a local and clears the member first, so the next search does not start in
    // the failed state. The start pose and its warp are put back before the throw.
    std::exception_ptr error = mSearchError;
    mSearchError = nullptr;
    pose.setData(p);
    mWarp->warpUpdate(*state, mCamIdx);
    std::rethrow_exception(error);
  }

  // The best point found; the start pose when the minimiser could not start.
  if (started) {
    // This vector belongs to the minimiser, which the scope frees on return, so its values are
    // copied out.
    const gsl_vector* x = gsl_multimin_fminimizer_x(mSimplexMinimizer);
    for (size_t k = 0; k < n; ++k) p[static_cast<unsigned>(k)] = gsl_vector_get(x, k);
  }
  // The last pose evaluated need not be the best one, so the best point has to be written back
  // explicitly.
  pose.setData(p);
  mWarp->warpUpdate(*state, mCamIdx);
  if (getParameter<bool>(construct_DebugMode)) std::cout << "Finished." << std::endl;
  return 0;
}

// Cost function for the minimiser: moves the clone to x, matches it and blends the two template
// scores. It changes the pose and the warp as a side effect, which is why the search sets both
// again at the end.
double TemplateMap::staticSimilarityEval(const gsl_vector* x, void* params) {
  TemplateMap& t = *static_cast<TemplateMap*>(params);
  // After a first failure the minimiser may still ask for more points in the same step; they are
  // answered without further work.
  if (t.mSearchError) return kBadCost;
  try {
    const size_t n = x->size;
    math::Vector p(static_cast<unsigned>(n));
    for (size_t k = 0; k < n; ++k) p[static_cast<unsigned>(k)] = gsl_vector_get(x, k);
    if (t.getParameter<bool>(construct_DebugMode)) std::cout << "Pose: " << p << std::endl;
    const boost::shared_ptr<core::State> state = t.mSimplexTargets[0]->activeState(t.mSimplexPartition);
    state->pose()->setData(p);
    t.mWarp->warpUpdate(*state, t.mCamIdx);
    t.matchFeatLevel(t.mSimplexTargets, t.mSimplexMeas, t.mSimplexPartition);
    if (t.getParameter<bool>(rotateSubsampleOffset)) t.advanceSubsampleOffset(true);
    const double w = t.getParameter<double>(offlineTemplateWeight);
    const T_MEAS_FEAT& m = *t.mSimplexMeas[0];
    // E[0] is the reference score and E[1] the online one. A weight of 0.7 with scores -0.9 and
    // -0.5 gives -0.63 - 0.15 = -0.78; a weight of 1 ignores the online template.
    const double cost = w * m.E[0] + (1.0 - w) * m.E[1];
    return std::isfinite(cost) ? cost : kBadCost;
  } catch (...) {
    // Exceptions must not cross the minimiser's C frames; the search rethrows it.
    t.mSearchError = std::current_exception();
    return kBadCost;
  }
}

}  // namespace modalities
}  // namespace zorvek
