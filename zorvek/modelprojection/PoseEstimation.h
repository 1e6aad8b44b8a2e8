#ifndef ZORVEK_MODELPROJECTION_POSEESTIMATION_H
#define ZORVEK_MODELPROJECTION_POSEESTIMATION_H

#include "zorvek/math/Matrix.h"
#include "zorvek/math/Vector.h"

namespace zorvek {
namespace core {
class State;
namespace util {
class GaussNewton;
}
}  // namespace core

namespace modelprojection {

class Warp;

// Pose of a target from pairs of 3-D model points and their image points in one camera: the
// pose class's closed form (Pose::initFromPoints), optionally refined by Gauss-Newton on the
// image residuals. Owns its solver, borrows the Warp (which must outlive it). One thread at a
// time: the solver is shared by the calls.
class PoseEstimation {
public:
  // warp must not be null (ModelProjectionException).
  explicit PoseEstimation(Warp* warp);
  ~PoseEstimation();
  PoseEstimation(const PoseEstimation&) = delete;
  PoseEstimation& operator=(const PoseEstimation&) = delete;

  // Sets the pose of state from obj (3 x N model points, column j on link linkIds[j], or on
  // link 0 when linkIds is null) and img (2 x N image points in pixels) of camera
  // cam. The state must have been through Warp::warpUpdate (its camera tables give K).
  // With refine, the closed form is refined by Gauss-Newton steps on the image residuals with
  // precision 1 / sigma per coordinate (the solver's defaults: Huber weights for points beyond
  // 5 standard deviations), until a step is below 1e-8 or after 21 steps (then
  // "Gauss-Newton: max. number of iterations exceeded" on standard output); the refined pose is
  // written into the state's pose (increment zero).
  // Either way the state's camera tables are not refreshed: warpUpdate it before projecting.
  // Returns 0, or -1 when the closed form fails or a link id is an integer outside
  // [0, links()) of the pose (the pose is then unchanged).
  // Throws ModelProjectionException for mismatched sizes, a camera index outside the warp's
  // sensors, a link id that is not a finite integer, or sigma not positive and finite.
  int poseFromPoints(const core::State& state, const math::Matrix& obj, const math::Matrix& img, int cam,
                     const math::Vector* linkIds, bool refine, double sigma);

private:
  core::util::GaussNewton* mGaussNewton;  // owned
  Warp* mWarp;                            // borrowed
};

}  // namespace modelprojection
}  // namespace zorvek

#endif
