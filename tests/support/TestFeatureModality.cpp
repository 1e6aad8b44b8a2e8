/*
 * Produces feature measurements from real projections, so that fitting code can be tested against
 * known image points. For each target the match takes the pose of its active state, projects every
 * configured model point through the warp, and writes the residual, Jacobian and precision entries
 * into that target's measurement. The configuration is read afresh on each call, so changes to it
 * take effect at the next match.
 */
#include "support/TestFeatureModality.h"

#include "zorvek/core/State.h"
#include "zorvek/modelprojection/Warp.h"

#include <stdexcept>

namespace zorvek {
namespace test {

TestFeatureModality::TestFeatureModality(modelprojection::Warp* warp, int cam, const Config& cfg)
    : Modality(warp, cam), config(cfg) {
  init();
}

TestFeatureModality::TestFeatureModality(const TestFeatureModality& other) : Modality(other), config(other.config) {
  init();
}

int TestFeatureModality::matchFeatLevel(const models::TargetPtrVector& targets,
                                        core::cvdata::T_MEAS_FEATPtrVector& meas, size_t part) {
  ++matchCalls;
  const size_t n = config.modelPoints.size();
  for (size_t t = 0; t < targets.size(); ++t) {
    // Targets past the end of perTarget fall back to imagePoints; an empty list inside perTarget
    // does not, and fails the size check unless there are no model points.
    const std::vector<std::array<double, 2>>& truth =
        (t < config.perTarget.size()) ? config.perTarget[t] : config.imagePoints;
    if (truth.size() != n) throw std::invalid_argument("TestFeatureModality: one image point per model point");
    boost::shared_ptr<core::State> state = targets[t]->activeState(part);
    core::cvdata::Pose& pose = *state->pose();
    const size_t J = state->stateIncDimension();
    core::cvdata::T_MEAS_FEAT& m = *meas[t];
    m.resizeAll(n, 2, J, nullptr);
    m.p0 = config.p0;
    std::vector<double> du, dv;
    for (size_t i = 0; i < n; ++i) {
      double uv[2];
      getWarp()->warpPoint(pose, config.modelPoints[i].data(), uv, &du, &dv, mCamIdx, config.link);
      for (size_t c = 0; c < 2; ++c) {
        // Values are interleaved by point: the v of point 3 is entry 7.
        const size_t k = 2 * i + c;
        m.Z[k] = truth[i][c];
        m.H[k] = uv[c];
        m.E[k] = truth[i][c] - uv[c];
        m.assoc[k] = 1;
        const std::vector<double>& d = (c == 0) ? du : dv;
        for (size_t j = 0; j < J; ++j) m.Jac[j][k] = (j < d.size()) ? d[j] : 0.0;
      }
      if (config.blockR) {
        // Four entries per point, so point 2 fills R[8] to R[11].
        const size_t b = 4 * i;
        m.R[b] = config.precision;
        m.R[b + 1] = 0.0;
        m.R[b + 2] = 0.0;
        m.R[b + 3] = config.precision;
      } else {
        m.R[2 * i] = config.precision;
        m.R[2 * i + 1] = config.precision;
      }
    }
  }
  return config.result;
}

}  // namespace test
}  // namespace zorvek
