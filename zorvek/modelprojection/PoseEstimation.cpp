/*
 * Solves for a target pose in two stages: a closed form writes a first estimate into the caller's
 * pose, and an optional Gauss-Newton loop improves it on a cloned state. All argument checks come
 * before the first write to the pose. Each pass of the loop projects the points with the Warp,
 * fills one measurement with residuals and Jacobians, lets the solver change the cloned pose, and
 * then refreshes the camera transforms for the next pass. The solver is created once and reused by
 * later calls.
 */
#include "zorvek/modelprojection/PoseEstimation.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/measurement/T_MEAS_FEAT.h"
#include "zorvek/core/cvdata/pose/Pose.h"
#include "zorvek/core/util/GaussNewton.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/modelprojection/ModelProjectionException.h"
#include "zorvek/modelprojection/Warp.h"

#include <boost/shared_ptr.hpp>

#include <cmath>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace zorvek {
namespace modelprojection {

namespace {
constexpr double kMinStep = 1e-8;
constexpr int kMaxUpdates = 20;  // stop once the update counter exceeds this
}  // namespace

PoseEstimation::PoseEstimation(Warp* warp) : mGaussNewton(nullptr), mWarp(warp) {
  if (warp == nullptr) throw ModelProjectionException("PoseEstimation::PoseEstimation(): the warp is null");
  mGaussNewton = new core::util::GaussNewton();
  mGaussNewton->init();
}

PoseEstimation::~PoseEstimation() { delete mGaussNewton; }

int PoseEstimation::poseFromPoints(const core::State& state, const math::Matrix& obj, const math::Matrix& img,
                                   int cam, const math::Vector* linkIds, bool refine, double sigma) {
  const unsigned n = obj.cols();
  if (obj.rows() != 3 || img.rows() != 2 || img.cols() != n || (linkIds != nullptr && linkIds->dimension() != n))
    throw ModelProjectionException("PoseEstimation::poseFromPoints(): expected obj 3 x N, img 2 x N and N link ids");
  if (cam < 0 || static_cast<unsigned>(cam) >= mWarp->getImageSensorCount())
    throw ModelProjectionException("PoseEstimation::poseFromPoints(): camera index " + std::to_string(cam) +
                                   " is not below the sensor count " + std::to_string(mWarp->getImageSensorCount()));
  // The negated comparison also rejects NaN, and isfinite rejects infinity.
  if (!(sigma > 0.0) || !std::isfinite(sigma))
    throw ModelProjectionException("PoseEstimation::poseFromPoints(): sigma must be positive and finite, got " +
                                   std::to_string(sigma));
  // Link ids are cast below: each a finite integer, else no pose; points on a link the pose does
  // not have, no pose either.
  bool onLinksOfThePose = true;
  // The loop runs on after an id outside the pose's links, so a later malformed id still throws:
  // with two links, ids 5 and 0.5 give the exception, not -1.
  for (unsigned j = 0; linkIds != nullptr && j < n; ++j) {
    const double id = (*linkIds)[j];
    if (!core::cvdata::Pose::isIntegerId(id)) {
      std::ostringstream msg;
      msg << "PoseEstimation::poseFromPoints(): link id " << id << " of point " << j << " is not a finite integer";
      throw ModelProjectionException(msg.str());
    }
    onLinksOfThePose = onLinksOfThePose && core::cvdata::Pose::isLinkIndex(id, state.pose()->links());
  }
  if (!onLinksOfThePose) return -1;

  // Closed form with the left 3 x 3 block of the column-major 3 x 4 intrinsics.
  core::cvdata::Pose& pose = *state.pose();
  const auto K = pose.getCamK(static_cast<size_t>(cam));
  math::Matrix K3(3, 3);
  // The storage is column-major, so K3(0, 2) comes from K[6]; the fourth column, K[9] to K[11], is
  // left out.
  for (unsigned r = 0; r < 3; ++r)
    for (unsigned c = 0; c < 3; ++c) K3(r, c) = K[3 * c + r];
  const math::Transform camFromWorld(mWarp->getImageSensor(static_cast<unsigned>(cam))->sensorPosition());
  if (pose.initFromPoints(obj, img, K3, linkIds, &camFromWorld) < 0) return -1;
  if (!refine) return 0;

  // Refinement on a clone of the state.
  std::vector<boost::shared_ptr<core::State>> states(1, boost::shared_ptr<core::State>(state.clone()));
  // The loop's first projection reads the clone's camera transforms, so they must be computed from
  // the closed-form pose first; -1 covers every sensor.
  mWarp->warpUpdate(states, -1);
  core::cvdata::Pose& refined = *states[0]->pose();
  const unsigned dof = refined.dof();
  core::cvdata::T_MEAS_FEAT meas(1, 0, 0, nullptr);
  meas.resizeAll(n, 2, dof, nullptr);
  const std::vector<core::cvdata::T_MEAS_FEAT*> measList(1, &meas);
  for (unsigned j = 0; j < n; ++j) {
    // Each point has a 2 x 2 block with zeros off the diagonal, so u and v are weighted
    // independently; sigma = 2 puts 0.5 on the diagonal.
    double* R = &meas.R[4 * j];
    R[0] = R[3] = 1.0 / sigma;
    R[1] = R[2] = 0.0;
  }
  std::vector<double> du, dv;
  int updates = 0;
  for (;;) {
    // Point j fills entries 2j (u) and 2j + 1 (v), so point 3 uses 6 and 7.
    for (unsigned j = 0; j < n; ++j) {
      const double xyz[3] = {obj(0, j), obj(1, j), obj(2, j)};
      double uv[2];
      const int link = linkIds ? static_cast<int>((*linkIds)[j]) : 0;  // checked above
      mWarp->warpPoint(refined, xyz, uv, &du, &dv, cam, link);
      for (unsigned a = 0; a < 2; ++a) {
        meas.Z[2 * j + a] = img(a, j);
        meas.H[2 * j + a] = uv[a];
        meas.E[2 * j + a] = img(a, j) - uv[a];
      }
      for (unsigned k = 0; k < dof; ++k) {
        meas.Jac[k][2 * j] = du[k];
        meas.Jac[k][2 * j + 1] = dv[k];
      }
    }
    const double step = mGaussNewton->gaussNewtonUpdate(measList, refined, nullptr, nullptr, nullptr);
    // The step made the camera transforms stale. This recomputes them for the one camera in use
    // and flags its screen Jacobians, which the next warpPoint then rebuilds.
    mWarp->warpUpdate(states, cam);
    ++updates;
    if (step < kMinStep) break;
    // The counter is already raised here: 20 lets another step run, 21 stops.
    if (updates > kMaxUpdates) {
      std::cout << "Gauss-Newton: max. number of iterations exceeded" << std::endl;
      break;
    }
  }

  // The refined pose goes back to the caller's state.
  math::Vector data(refined.dimension());
  // Both exits of the loop lead here, so a run stopped by the step limit also hands back its last
  // pose.
  refined.getData(data);
  pose.setData(data);
  return 0;
}

}  // namespace modelprojection
}  // namespace zorvek
