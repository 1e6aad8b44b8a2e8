// HarrisKeypoints: prediction of the model keypoints, mutual-best patch matching and the
// feature- and object-level measurements.
#include "zorvek/modalities/HarrisKeypoints.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/pose/Pose.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modelprojection/PoseEstimation.h"
#include "zorvek/modelprojection/WarpBack.h"
#include "zorvek/models/Target.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>

namespace zorvek {
namespace modalities {

using core::cvdata::T_MEAS_FEAT;
using core::cvdata::T_MEAS_OBJ;

namespace {

// Patch correlation: sum of the products of corresponding elements, in row-major order.
double patchScore(const double* a, const double* b, size_t n) {
  double s = 0.0;
  for (size_t k = 0; k < n; ++k) s += a[k] * b[k];
  return s;
}

// Bilinear sample of a one-channel float image at `at`, as cv::getRectSubPix gives it for a 1 x 1
// window (the same single-precision weights and sum order); outside the interior it asks
// getRectSubPix itself, for its border handling.
float subPixel(const cv::Mat& img, cv::Point2f at, cv::Mat& scratch) {
  const int ix = cvFloor(at.x), iy = cvFloor(at.y);
  // Interpolation reads the pixel at (ix, iy) and its right and lower neighbours, so the last
  // column and row count as border. In an image 640 wide, ix may be at most 638.
  if (ix < 0 || ix >= img.cols - 1 || iy < 0 || iy >= img.rows - 1) {
    cv::getRectSubPix(img, cv::Size(1, 1), at, scratch, CV_32F);
    return scratch.at<float>(0, 0);
  }
  const float a = at.x - static_cast<float>(ix), b = at.y - static_cast<float>(iy);
  const float a11 = (1.f - a) * (1.f - b), a12 = a * (1.f - b), a21 = (1.f - a) * b, a22 = a * b;
  const float* p = img.ptr<float>(iy) + ix;
  const float* q = img.ptr<float>(iy + 1) + ix;
  return p[0] * a11 + p[1] * a12 + q[0] * a21 + q[1] * a22;
}

// Image keypoints bucketed into square cells of one search radius, so that a model keypoint's
// candidates come from the 3 x 3 cells around its prediction instead of every keypoint.
class KeypointGrid {
public:
  // The origin is the smallest x and y of the keypoints, so offsets from it are non-negative and
  // can be truncated to cell numbers. An empty list leaves all four bounds at 0 and gives a single
  // empty cell.
  KeypointGrid(const std::vector<cv::Point2d>& pos, double cell) : mCell(cell) {
    double minX = 0.0, minY = 0.0, maxX = 0.0, maxY = 0.0;
    for (size_t j = 0; j < pos.size(); ++j) {
      if (j == 0 || pos[j].x < minX) minX = pos[j].x;
      if (j == 0 || pos[j].y < minY) minY = pos[j].y;
      if (j == 0 || pos[j].x > maxX) maxX = pos[j].x;
      if (j == 0 || pos[j].y > maxY) maxY = pos[j].y;
    }
    mOriginX = minX;
    mOriginY = minY;
    // At most 512 cells a side, however far apart the keypoints lie.
    mCell = std::max({mCell, (maxX - minX) / 512.0, (maxY - minY) / 512.0});
    // Columns and rows must be counted with the cell size that cellIndex and near divide by, which
    // may be larger than the one passed in. The extra 1 gives the far edge a cell: keypoints
    // spread over 600 pixels with cells of 4 take 150 + 1 = 151 columns.
    cell = mCell;
    mCols = static_cast<int>((maxX - minX) / cell) + 1;
    mRows = static_cast<int>((maxY - minY) / cell) + 1;
    // Counting sort by cell; within a cell the keypoints stay in index order.
    mStart.assign(static_cast<size_t>(mCols * mRows + 1), 0);
    std::vector<int> cellOf(pos.size());
    for (size_t j = 0; j < pos.size(); ++j) {
      cellOf[j] = cellIndex(pos[j].x, pos[j].y);
      // Each count goes one slot up, so that after the running sum mStart[c] is the first entry of
      // cell c and mStart[c + 1] the end. Counts of 2, 0 and 3 become 0, 2, 2, 5, and the empty
      // cell 1 is the range 2 to 2.
      ++mStart[static_cast<size_t>(cellOf[j]) + 1];
    }
    for (size_t c = 1; c < mStart.size(); ++c) mStart[c] += mStart[c - 1];
    mEntries.resize(pos.size());
    // A copy of the cell starts serves as write positions, because placing a keypoint advances its
    // cell's position while near still needs the original starts.
    std::vector<int> fill(mStart.begin(), mStart.end() - 1);
    for (size_t j = 0; j < pos.size(); ++j) mEntries[static_cast<size_t>(fill[static_cast<size_t>(cellOf[j])]++)] = static_cast<int>(j);
  }

  // Indices, ascending, of the keypoints in the cells within one cell of the point's cell: a
  // superset of those closer than the cell size.
  void near(double x, double y, std::vector<int>& out) const {
    out.clear();
    const double gx = std::floor((x - mOriginX) / mCell), gy = std::floor((y - mOriginY) / mCell);
    // The range is tested in double, before the casts to int, because a prediction can lie too far
    // away to fit an int. The negated form also turns NaN away. Cells -1 and mCols are let through
    // because a point there still borders on the outermost keypoint cells.
    if (!(gx >= -1.0 && gx <= mCols && gy >= -1.0 && gy <= mRows)) return;
    const int cx = static_cast<int>(gx), cy = static_cast<int>(gy);
    for (int r = std::max(cy - 1, 0); r <= std::min(cy + 1, mRows - 1); ++r)
      for (int c = std::max(cx - 1, 0); c <= std::min(cx + 1, mCols - 1); ++c) {
        const size_t cell = static_cast<size_t>(r * mCols + c);
        out.insert(out.end(), mEntries.begin() + mStart[cell], mEntries.begin() + mStart[cell + 1]);
      }
    // The cells were appended row by row, which mixes up the indices. matchKeypointsNCC resolves
    // equal scores by visiting order, so the ascending order has to be restored.
    std::sort(out.begin(), out.end());
  }

private:
  int cellIndex(double x, double y) const {
    // The constructor alone calls this, with the keypoints that defined the origin, so the
    // quotient cannot be negative and only the upper end is clamped.
    const int c = std::min(static_cast<int>((x - mOriginX) / mCell), mCols - 1);
    const int r = std::min(static_cast<int>((y - mOriginY) / mCell), mRows - 1);
    return r * mCols + c;
  }

  // mCell can exceed the requested size for widely spread keypoints. That keeps near correct,
  // since larger cells merely yield more candidates.
  double mCell, mOriginX = 0.0, mOriginY = 0.0;
  int mCols = 1, mRows = 1;
  std::vector<int> mStart, mEntries;
};

}  // namespace

// Updates the predicted position of each keypoint for the given pose and leaves its stored patch
// alone. The Jacobian is requested only with useJacobians set, the same switch under which
// fillFeatureRecord reads it.
void HarrisKeypoints::shortBaselineWarp(KeypointSet* set, const core::State& state) {
  const bool jac = getParameter<bool>(useJacobians);
  for (unsigned k = 0; k < set->getDimension(); ++k) {
    KeypointSet::HarrisInfo* kp = set->getKeypoint(static_cast<int>(k));
    mWarpBack->warpPoint(*state.pose(), kp->point3D, kp->predPos, jac ? &kp->posJacobian : nullptr, mCamIdx,
                         kp->linkId);
  }
}

// Besides predicting positions, rebuilds each patch from the keyframe image as it should appear
// from the current pose, so that matchKeypointsNCC can correlate views taken from quite different
// directions. The previous patch contents are overwritten.
void HarrisKeypoints::wideBaselineWarp(HarrisKeyframe* keyframe, KeypointSet* set, const core::State& state) {
  // The patch runs from -b to b around its centre, so the size is taken to be odd: 7 gives b = 3
  // and 7 x 7 = 49 samples.
  const int p = getParameter<int>(construct_PatchSize), b = (p - 1) / 2;
  const math::SquareMatrix& k3 = mWarpBack->getImageSensor(static_cast<unsigned>(mCamIdx))->k_3x3();
  cv::Matx33d K;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) K(r, c) = k3(static_cast<unsigned>(r), static_cast<unsigned>(c));
  const cv::Matx33d Kinv = K.inv(cv::DECOMP_LU);

  const cv::Matx44d Tc = fromColumnMajor(state.pose()->getCamT(static_cast<size_t>(mCamIdx), 0));
  const cv::Matx44d Tk = fromColumnMajor(keyframe->mTarget->state(0)->pose()->getCamT(static_cast<size_t>(mCamIdx), 0));
  const cv::Matx33d Rc = Tc.get_minor<3, 3>(0, 0), Rk = Tk.get_minor<3, 3>(0, 0);
  const cv::Vec3d tc(Tc(0, 3), Tc(1, 3), Tc(2, 3)), tk(Tk(0, 3), Tk(1, 3), Tk(2, 3));
  // Motion from the current camera frame to the keyframe camera frame.
  const cv::Matx33d R = Rk * Rc.t();
  // With x_c = Rc X + tc and x_k = Rk X + tk, eliminating the object point X gives x_k = R x_c +
  // (tk - R tc). The transpose in R stands for the inverse, which holds because Rc is a rotation.
  const cv::Vec3d t = tk - R * tc;

  // This has to come first: the homography below is differentiated at predPos, which must already
  // belong to this pose.
  shortBaselineWarp(set, state);
  // The mean is already taken out of this image, so the sampled patches are only scaled to unit
  // length below and not centred again.
  const cv::Mat keyZeroMean = keyframe->mZeroMeanImage->mat();
  cv::Mat sample;
  for (unsigned k = 0; k < set->getDimension(); ++k) {
    KeypointSet::HarrisInfo* kp = set->getKeypoint(static_cast<int>(k));
    // Tangent plane n_c . x + d = 0 of the keypoint in the current camera frame.
    const cv::Vec3d n(kp->normal[0], kp->normal[1], kp->normal[2]), X(kp->point3D[0], kp->point3D[1], kp->point3D[2]);
    const cv::Vec3d nc = Rc * n;
    // From n . (X_o - X) = 0 and x_c = Rc X_o + tc follows nc . x_c = n . X + tc . nc, hence this
    // d. On the plane -(nc . x_c) / d equals 1, which lets the translation t be folded into the 3
    // x 3 matrix G.
    const double d = -n.dot(X) - tc.dot(nc);
    // Plane-induced homography from the current image to the keyframe view.
    const cv::Matx33d G = K * (R - cv::Matx33d(t * nc.t()) * (1.0 / d)) * Kinv;
    // Its derivative at the predicted position.
    const double x = kp->predPos[0], y = kp->predPos[1];
    // G maps (x, y) to (U / w, V / w); w is the homogeneous scale, and the four derivatives below
    // follow from the quotient rule.
    const double w = G(2, 0) * x + G(2, 1) * y + G(2, 2);
    const double U = G(0, 0) * x + G(0, 1) * y + G(0, 2), V = G(1, 0) * x + G(1, 1) * y + G(1, 2);
    const double a00 = G(0, 0) / w - U * G(2, 0) / (w * w), a01 = G(0, 1) / w - U * G(2, 1) / (w * w);
    const double a10 = G(1, 0) / w - V * G(2, 0) / (w * w), a11 = G(1, 1) / w - V * G(2, 1) / (w * w);
    // The window is centred on the keypoint's own position in the keyframe and not on the mapped
    // prediction. Only the local stretch and rotation of the homography are used, so an error in
    // the pose does not shift the patch off its keypoint.
    const double qx = kp->pos[0], qy = kp->pos[1];
    math::SquareMatrix& patch = *kp->patch;
    // Samples are written row after row, v outside and u inside, matching the element order in
    // which patchScore multiplies two patches.
    double* out = patch.data();
    for (int v = -b; v <= b; ++v)
      for (int u = -b; u <= b; ++u) {
        // Offsets in the current view are turned into offsets in the keyframe. If the object now
        // appears twice as large, a00 and a11 are 0.5, and u = 3 reads only 1.5 pixels from the
        // centre.
        const cv::Point2f at(static_cast<float>(qx + a00 * u + a01 * v), static_cast<float>(qy + a10 * u + a11 * v));
        *out++ = subPixel(keyZeroMean, at, sample);
      }
    const double norm = cv::norm(patch.mat(), cv::NORM_L2);
    // Unit length makes the plain product sum of patchScore a correlation. A uniform patch has
    // norm 0 and stays all zero, which avoids a division by zero and makes it score 0 against
    // everything.
    if (norm > 0.0) patch *= 1.0 / norm;
  }
}

// Writes matchIdx in both sets and the match count of both. Matching a second model set against
// the same image set overwrites the image side, so the code that builds the measurements follows
// the links from the model side only.
int HarrisKeypoints::matchKeypointsNCC(KeypointSet* model, KeypointSet* image) {
  const int nM = static_cast<int>(model->getDimension()), nI = static_cast<int>(image->getDimension());
  // Positions and patches gathered once; the pairs are visited in the same order as by the plain
  // double loop (model keypoints, then image keypoints, ascending), so ties resolve alike.
  std::vector<cv::Point2d> predicted(static_cast<size_t>(nM)), detected(static_cast<size_t>(nI));
  std::vector<const double*> modelPatch(static_cast<size_t>(nM)), imagePatch(static_cast<size_t>(nI));
  // One length is used for all pairs, taken from the last model patch read, so the patches of both
  // sets must have equal size.
  size_t patchSize = 0;
  for (int i = 0; i < nM; ++i) {
    KeypointSet::HarrisInfo* mk = model->getKeypoint(i);
    mk->matchIdx = -1;
    predicted[static_cast<size_t>(i)] = cv::Point2d(mk->predPos[0], mk->predPos[1]);
    modelPatch[static_cast<size_t>(i)] = mk->patch->data();
    patchSize = static_cast<size_t>(mk->patch->rows()) * mk->patch->cols();
  }
  for (int j = 0; j < nI; ++j) {
    KeypointSet::HarrisInfo* ik = image->getKeypoint(j);
    ik->matchIdx = -1;
    detected[static_cast<size_t>(j)] = cv::Point2d(ik->pos[0], ik->pos[1]);
    imagePatch[static_cast<size_t>(j)] = ik->patch->data();
  }
  std::vector<int> bestImage(static_cast<size_t>(nM), -1), bestModel(static_cast<size_t>(nI), -1);
  // Correlations of unit-length patches do not fall below -1, so -2 marks a keypoint without an
  // accepted partner and loses to the first accepted score.
  std::vector<double> bestImageScore(static_cast<size_t>(nM), -2.0), bestModelScore(static_cast<size_t>(nI), -2.0);
  const double radius = getParameter<double>(searchRadius), threshold = getParameter<double>(nccThreshold);
  // Every pair is a candidate with a negative radius; a huge radius gains nothing from the grid.
  const bool everyPair = radius < 0.0 || !(radius < 1e6);
  std::unique_ptr<KeypointGrid> grid;
  // Cells are at least 4 pixels wide, which keeps a tiny radius from producing a needlessly fine
  // grid. A radius of exactly 0 builds no grid and leaves every candidate list empty.
  if (!everyPair && radius > 0.0 && nI > 0) grid.reset(new KeypointGrid(detected, std::max(radius, 4.0)));
  std::vector<int> candidates;
  if (everyPair) {
    candidates.resize(static_cast<size_t>(nI));
    for (int j = 0; j < nI; ++j) candidates[static_cast<size_t>(j)] = j;
  }
  for (int i = 0; i < nM; ++i) {
    const cv::Point2d& pp = predicted[static_cast<size_t>(i)];
    if (!everyPair) {
      if (grid)
        grid->near(pp.x, pp.y, candidates);
      else
        candidates.clear();
    }
    for (int j : candidates) {
      const cv::Point2d& q = detected[static_cast<size_t>(j)];
      const double dx = q.x - pp.x, dy = q.y - pp.y;
      // The grid delivers whole cells, so the exact distance still has to be tested. The bound is
      // strict: with radius 10, an offset of (6, 8) gives 100 > 100 and is rejected.
      if (!(radius * radius > dx * dx + dy * dy || radius < 0.0)) continue;
      const double s = patchScore(modelPatch[static_cast<size_t>(i)], imagePatch[static_cast<size_t>(j)], patchSize);
      if (s <= threshold) continue;
      // One pass updates the best partner for both directions. The strict comparison keeps the
      // earlier index when scores are equal.
      if (s > bestImageScore[static_cast<size_t>(i)]) {
        bestImage[static_cast<size_t>(i)] = j;
        bestImageScore[static_cast<size_t>(i)] = s;
      }
      if (s > bestModelScore[static_cast<size_t>(j)]) {
        bestModel[static_cast<size_t>(j)] = i;
        bestModelScore[static_cast<size_t>(j)] = s;
      }
    }
  }
  int count = 0;
  for (int i = 0; i < nM; ++i) {
    // This also keeps the -1 in bestImage from being used as an index on the next lines.
    if (bestImageScore[static_cast<size_t>(i)] < -1.0) continue;
    const int j = bestImage[static_cast<size_t>(i)];
    // Both sides must prefer each other. If models 0 and 1 score 0.8 and 0.9 with image keypoint
    // 5, bestModel[5] is 1 and model 0 stays unmatched when 5 was its best; its second choice is
    // not tried.
    if (bestModel[static_cast<size_t>(j)] != i) continue;
    model->getKeypoint(i)->matchIdx = j;
    image->getKeypoint(j)->matchIdx = i;
    ++count;
  }
  model->setMatches(count);
  image->setMatches(count);
  return count;
}

// Match k occupies elements 2k (x) and 2k + 1 (y) of H, Z and E, offline matches before online
// ones. matchObjLevel walks the sets in the same order to pair these values with 3D points, so
// both loops must change together.
void HarrisKeypoints::fillFeatureRecord(T_MEAS_FEAT& meas, KeypointSet* off, KeypointSet* on, unsigned dof) {
  KeypointSet* current = mHarrisKeypointsStaticKeypoints[static_cast<size_t>(mCamIdx)].get();
  const int n = (off ? off->getMatches() : 0) + (on ? on->getMatches() : 0);
  meas.resizeAll(static_cast<size_t>(n), 2, dof, nullptr);
  const bool jac = getParameter<bool>(useJacobians);
  // Per-value precisions for the likelihood models; 2 x 2 blocks for the Gauss-Newton fusion
  // of a parent.
  const T_MEAS_FEAT::PrecisionLayout layout =
      mParent != nullptr ? T_MEAS_FEAT::BLOCK_PRECISION : T_MEAS_FEAT::PER_VALUE_PRECISION;
  size_t k = 0;
  for (KeypointSet* set : {off, on}) {
    if (set == nullptr) continue;
    const double s = getParameter<double>(set == off ? offlineMeasStdDev : onlineMeasStdDev);
    // The inverse variance: a standard deviation of 2 pixels gives a precision of 0.25. Offline
    // and online keypoints can thus carry different weight in one record.
    const double precision = 1.0 / (s * s);
    for (unsigned i = 0; i < set->getDimension() && k < static_cast<size_t>(n); ++i) {
      const KeypointSet::HarrisInfo* kp = set->getKeypoint(static_cast<int>(i));
      if (kp->matchIdx < 0) continue;
      const KeypointSet::HarrisInfo* partner = current->getKeypoint(kp->matchIdx);
      for (size_t c = 0; c < 2; ++c) {
        meas.H[2 * k + c] = kp->predPos[static_cast<unsigned>(c)];
        meas.Z[2 * k + c] = partner->pos[static_cast<unsigned>(c)];
        meas.E[2 * k + c] = meas.Z[2 * k + c] - meas.H[2 * k + c];
        if (jac)
          for (unsigned d = 0; d < dof && d < kp->posJacobian.size(); ++d)
            meas.Jac[d][2 * k + c] = kp->posJacobian[d][static_cast<unsigned>(c)];
      }
      meas.setFeaturePrecision(k, precision, layout);
      ++k;
    }
  }
}

// Returns -1 if at least one target has no match. That target's record is left as it was, while
// the remaining targets are still processed.
int HarrisKeypoints::matchFeatLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_FEATPtrVector& meas,
                                    size_t part) {
  mInitGuard.require<ModalitiesException>("matchFeatLevel");
  if (meas.size() != targets.size())
    throw ModalitiesException("ERROR: target and output measurement vectors have a different size!");
  KeypointSet* current = mHarrisKeypointsStaticKeypoints[static_cast<size_t>(mCamIdx)].get();
  int result = 0;
  for (size_t i = 0; i < targets.size(); ++i) {
    const int id = targetIdOf(*targets[i]);
    KeypointSet* off = offlineKeypoints(id);
    HarrisKeyframe* kf = nearestKeyframe(id);
    // Offline patches are resampled from a keyframe, so without one the offline set is left out
    // for this target.
    if (kf == nullptr) off = nullptr;
    KeypointSet* on = onlineKeypoints(id);
    const boost::shared_ptr<core::State> state = targets[i]->activeState(part);
    // Correspondences are found in iteration 0 only. Later iterations keep matchIdx and the counts
    // and just refill the record from the current predictions.
    if (mIter == 0) {
      if (off) {
        wideBaselineWarp(kf, off, *state);
        matchKeypointsNCC(off, current);
      }
      if (on) {
        shortBaselineWarp(on, *state);
        matchKeypointsNCC(on, current);
      }
    }
    const int n = (off ? off->getMatches() : 0) + (on ? on->getMatches() : 0);
    if (n == 0) {
      result = -1;
      continue;
    }
    fillFeatureRecord(*meas[i], off, on, state->poseDoF());
  }
  return result;
}

// Estimates a pose from the 2D-3D matches and reports its difference to the target's pose as the
// measurement. The estimate goes into clones, so that the original target is still there to
// compare with.
int HarrisKeypoints::matchObjLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_OBJPtrVector& meas,
                                   size_t part) {
  mInitGuard.require<ModalitiesException>("matchObjLevel");
  if (meas.size() != targets.size())
    throw ModalitiesException("ERROR: target and output measurement vectors have a different size!");
  models::TargetPtrVector copies;
  core::cvdata::T_MEAS_FEATPtrVector features;
  for (size_t i = 0; i < targets.size(); ++i) {
    copies.emplace_back(targets[i]->clone());
    core::State& s = *copies.back()->activeState(part);
    mWarpBack->warpUpdate(s, -1);
    features.emplace_back(new T_MEAS_FEAT(1, 0, 0, nullptr));
    // H is set to zero because the expected difference to the target's own pose is none; E
    // therefore equals Z further down.
    meas[i]->resizeAll(s.poseDoF(), s.stateIncDimension(), nullptr);
    std::fill(meas[i]->H.begin(), meas[i]->H.end(), 0.0);
  }
  // One target without matches ends the call for all of them, before any pose is estimated.
  if (matchFeatLevel(copies, features, part) < 0) return -1;

  int result = 0;
  for (size_t i = 0; i < targets.size(); ++i) {
    const int id = targetIdOf(*targets[i]);
    const T_MEAS_FEAT& f = *features[i];
    const unsigned n = static_cast<unsigned>(f.getNMeas());
    math::Matrix obj(3, n), img(2, n);
    unsigned c = 0;
    // The same choice of sets as in matchFeatLevel. Including an offline set that was skipped
    // there would shift the columns against f.Z.
    KeypointSet* off = nearestKeyframe(id) ? offlineKeypoints(id) : nullptr;
    for (KeypointSet* set : {off, onlineKeypoints(id)}) {
      if (set == nullptr) continue;
      for (unsigned k = 0; k < set->getDimension() && c < n; ++k) {
        const KeypointSet::HarrisInfo* kp = set->getKeypoint(static_cast<int>(k));
        if (kp->matchIdx < 0) continue;
        for (unsigned r = 0; r < 3; ++r) obj(r, c) = kp->point3D[r];
        // Column c pairs the model point with the detected position of match c, stored at 2c and
        // 2c + 1.
        img(0, c) = f.Z[2 * c];
        img(1, c) = f.Z[2 * c + 1];
        ++c;
      }
    }
    std::cout << "n. matches: " << n << std::endl;
    core::State& copyState = *copies[i]->activeState(part);
    // A pose that the matches do not determine is no measurement.
    if (mPoseEstimation->poseFromPoints(copyState, obj, img, mCamIdx, nullptr, false, 1.0) < 0) {
      result = -1;
      continue;
    }
    mWarpBack->warpUpdate(copyState, -1);
    const unsigned dof = copyState.poseDoF();
    math::Vector v(dof);
    copyState.pose()->difference(*targets[i]->activeState(part)->pose(), v, 1);
    T_MEAS_OBJ& m = *meas[i];
    const double s = getParameter<double>(objMeasStdDev);
    for (unsigned d = 0; d < dof; ++d) {
      m.Z[d] = v[d];
      m.E[d] = m.Z[d] - m.H[d];
      m.R[d] = 1.0 / (s * s);
    }
    for (size_t r = 0; r < m.Jac.size(); ++r) {
      std::fill(m.Jac[r].begin(), m.Jac[r].end(), 0.0);
      // The measurement is the pose increment itself, so its derivative is the identity over the
      // pose parameters; entries past them stay 0.
      if (r < dof) m.Jac[r][r] = 1.0;
    }
  }
  return result;
}

}  // namespace modalities
}  // namespace zorvek
