// HandDetector: the pose from finger correspondences and the search by cyclic shifts.

#include "zorvek/detector/HandDetector.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/core/cvdata/pose/Pose.h"
#include "zorvek/core/cvdata/pose/Pose2DHand.h"
#include "zorvek/modelprojection/PoseEstimation.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/ObjModel.h"

#include <cassert>
#include <cmath>
#include <iostream>

namespace zorvek {
namespace detector {

// Estimates the hand pose in one of two ways, both working on state 0 of the first hand model.
// computePoseFromFingerCorrespondences solves directly from five ordered fingers and their lines.
// computeBestPose instead tries cyclic assignments of image points to mModelPoints, with
// computeError solving and scoring each one. Every attempt overwrites the state's pose, so the
// search keeps its best pose aside and writes it back at the end, and warpUpdate follows such
// changes before projections use them.
bool HandDetector::computePoseFromFingerCorrespondences(std::vector<Finger>& hand, std::vector<math::Vector3>& lines) {
  assert(hand.size() == 5 && "The number of fingers given for computation is not 5");
  Correspondences c;
  buildCorrespondences(hand, lines, c);
  // The palm centre pair alone is not enough: at least one valley must have been matched.
  if (c.palmPairs == 0) {
    std::cout << "Too less palm correspondences found" << std::endl;
    return false;
  }
  core::cvdata::Pose& pose = *mHandModel[0]->state(0)->pose();
  const std::vector<double>& camK = pose.getCamK(mCamIdx);
  math::Matrix K(3, 3);
  for (int r = 0; r < 3; ++r)
    for (int col = 0; col < 3; ++col) K(r, col) = camK[3 * col + r];
  if (c.lineLinks.dimension() > 0) {
    mWarp->warpUpdate(*mHandModel[0]->stateVec(), -1);
    if (pose.initFromPointsAndLines(c.P3, c.P2, c.L3, c.Limg, K, &c.pointLinks, &c.lineLinks) == -1) {
      std::cout << "Error during initFromPointsAndLines" << std::endl;
      return false;
    }
  } else if (pose.initFromPoints(c.P3, c.P2, K, &c.pointLinks) == -1) {
    std::cout << "Error during initFromPoints" << std::endl;
    return false;
  }
  mWarp->warpUpdate(*mHandModel[0]->stateVec(), -1);
  return true;
}

// Returns true only when the new pose beats bestError; a failed estimate and a worse one both give
// false. The state keeps the tried pose either way. link limits which columns are scored, while
// the estimate itself uses all of them.
bool HandDetector::computeError(math::Matrix& P3, math::Matrix& P2, math::Vector& links, double& bestError,
                                math::Vector& bestPose, int link) {
  core::State& state = *mHandModel[0]->state(0);
  if (mPoseEstimation->poseFromPoints(state, P3, P2, mCamIdx, &links, false, 1.0) != 0) return false;
  mWarp->warpUpdate(*mHandModel[0]->stateVec(), -1);
  double e = 0.0;
  // Column k must belong to mModelPoints[k], the order in which computeBestPose builds P3.
  for (unsigned k = 0; k < P3.cols() && k < mModelPoints.size(); ++k) {
    if (link != -1 && static_cast<int>(links[k]) != link) continue;
    const core::cvdata::ShapeAppearance::Point& p = mObjectModels[0]->getShapeApp()->modelPoints()[mModelPoints[k]];
    const double xyz[3] = {p.point[0], p.point[1], p.point[2]};
    double uv[2];
    mWarp->warpPoint(*state.pose(), xyz, uv, nullptr, nullptr, 0, static_cast<int>(links[k]));
    e += std::hypot(uv[0] - P2(0, k), uv[1] - P2(1, k));
  }
  // Written as a negation so that a NaN error is rejected too; ties keep the earlier pose.
  if (!(e < bestError)) return false;
  bestError = e;
  bestPose.resize(state.pose()->dimension());
  state.pose()->getData(bestPose);
  return true;
}

// Needs mModelPoints from findModelPoints, and relies on points being in contour order, since only
// cyclic shifts are tried.
bool HandDetector::computeBestPose(CvSeq*, std::vector<CvPoint>& points, std::vector<bool>& isTip) {
  const std::vector<core::cvdata::ShapeAppearance::Point>& mp = mObjectModels[0]->getShapeApp()->modelPoints();
  const unsigned N = static_cast<unsigned>(mModelPoints.size());
  if (N == 0 || points.empty() || isTip.size() != points.size()) return false;
  math::Matrix P3(3, N), P2(2, N);
  math::Vector links(N);
  for (unsigned j = 0; j < N; ++j) {
    for (int r = 0; r < 3; ++r) P3(r, j) = mp[mModelPoints[j]].point[r];
    links[j] = mp[mModelPoints[j]].link;
  }
  core::State& state = *mHandModel[0]->state(0);
  double bestError = 1e7;
  math::Vector bestPose(state.pose()->dimension());
  bool found = false;
  auto setColumn = [&](unsigned j, const CvPoint& p) {
    P2(0, j) = p.x;
    P2(1, j) = p.y;
  };
  if (state.pose()->type() == core::cvdata::Pose2DHand::TYPE) {
    std::vector<unsigned> tips, valleys;
    for (unsigned i = 0; i < points.size(); ++i) (isTip[i] ? tips : valleys).push_back(i);
    unsigned fingerColumns = 0;
    for (unsigned j = 0; j < N; ++j) fingerColumns += links[j] > 0 ? 1 : 0;
    // Every model point needs an image point: tips for the finger points, valleys for the palm.
    if (tips.empty() || valleys.empty() || tips.size() < fingerColumns) return false;
    std::vector<unsigned> assign(N, 0), bestAssign(N, 0);
    unsigned t = 0;
    // Finger columns take the tips in order as a provisional choice while the valleys are shifted.
    // The size check above keeps t within tips.
    for (unsigned j = 0; j < N; ++j)
      if (links[j] > 0) {
        assign[j] = tips[t++];
        setColumn(j, points[assign[j]]);
      }
    bestAssign = assign;
    const unsigned V = static_cast<unsigned>(valleys.size()), T = static_cast<unsigned>(tips.size());
    // Rotates the valleys over the palm columns: with V = 4, m = 3 and three columns they get
    // valleys 3, 0 and 1. Only link 0 is scored, because the tips are not settled yet.
    for (unsigned m = 0; m < V; ++m) {
      unsigned c = 0;
      for (unsigned j = 0; j < N; ++j)
        if (links[j] == 0) {
          assign[j] = valleys[(m + c++) % V];
          setColumn(j, points[assign[j]]);
        }
      if (computeError(P3, P2, links, bestError, bestPose, 0)) {
        bestAssign = assign;
        found = true;
      }
    }
    // P2 still holds the last shift tried, so the best one is put back before the tips are
    // rotated.
    for (unsigned j = 0; j < N; ++j) setColumn(j, points[bestAssign[j]]);
    // The next errors sum over all links and cannot be compared with the palm-only ones, so the
    // limit starts anew. If no tip shift succeeds, bestPose still holds the result of the valley
    // stage.
    bestError = 1e6;
    assign = bestAssign;
    for (unsigned m = 0; m < T; ++m) {
      unsigned c = 0;
      for (unsigned j = 0; j < N; ++j)
        if (links[j] != 0) {
          assign[j] = tips[(m + c++) % T];
          setColumn(j, points[assign[j]]);
        }
      if (computeError(P3, P2, links, bestError, bestPose, -1)) {
        bestAssign = assign;
        found = true;
      }
    }
  } else {
    const unsigned P = static_cast<unsigned>(points.size());
    for (unsigned i = 0; i < P; ++i) {
      for (unsigned j = 0; j < N; ++j) setColumn(j, points[(i + j) % P]);
      // computeError stands first so that it runs for every shift even after one has succeeded.
      found = computeError(P3, P2, links, bestError, bestPose, -1) || found;
    }
  }
  if (!found) return false;
  state.pose()->setData(bestPose);
  mWarp->warpUpdate(*mHandModel[0]->stateVec(), -1);
  return true;
}
}  // namespace detector
}  // namespace zorvek
