#ifndef ZORVEK_TESTS_SUPPORT_TESTFEATUREMODALITY_H
#define ZORVEK_TESTS_SUPPORT_TESTFEATUREMODALITY_H

#include "zorvek/modalities/Modality.h"

#include <array>
#include <vector>

namespace zorvek {
namespace test {

// Feature-level test modality: for every target it projects known model points (object
// coordinates of one link) with the Warp into its camera and measures them against known image
// points. Per target t and point i (featElementDim 2, values 2i and 2i + 1 = u and v):
//   Z = the true image point, H = the projection of the target's active state of partition
//   part, E = Z - H, Jac[j] = dH/dq_j from Warp's screen Jacobians (jacSize = the state's
//   increment dimension; rows beyond the pose's dof stay 0), assoc 1, p0 = config.p0.
//   R: per-value layout (config.blockR false): R[k] = precision; block layout (true): one 2 x 2
//   block per point, precision on its diagonal, row by row.
// The target's state must have been through Warp::warpUpdate for this camera. Image points are
// the same for every target unless perTarget holds one list per target position.
class TestFeatureModality : public modalities::Modality {
public:
  struct Config {
    std::vector<std::array<double, 3>> modelPoints;
    std::vector<std::array<double, 2>> imagePoints;                   // true positions, pixels
    std::vector<std::vector<std::array<double, 2>>> perTarget;        // optional, per target index
    double precision = 1.0;
    double p0 = 0.0;
    bool blockR = false;
    int link = 0;
    int result = 0;  // what matchFeatLevel returns
  };

  TestFeatureModality(modelprojection::Warp* warp, int cam, const Config& config);
  TestFeatureModality(const TestFeatureModality& other);  // copies the config, runs init()
  Modality* clone() const override { return new TestFeatureModality(*this); }

  int matchFeatLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_FEATPtrVector& meas,
                     size_t part) override;

  Config config;
  int matchCalls = 0;
};

}  // namespace test
}  // namespace zorvek

#endif
