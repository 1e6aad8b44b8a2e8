#include "zorvek/modalities/DataFusion.h"

#include "support/TestFeatureModality.h"
#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/pose/Pose3DRigid.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/modalities/Likelihood.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/models/RandomWalkModel.h"
#include "zorvek/models/Target.h"
#include "zorvek/tracker/Kalman.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

using namespace zorvek;
using test::TestFeatureModality;

namespace {

typedef std::vector<std::array<double, 2>> ImagePoints;

// The test feature modality measuring against image points that the test changes every frame;
// its clones (made by the tracker's likelihood) read the same points.
class LiveFeatureModality : public TestFeatureModality {
public:
  LiveFeatureModality(modelprojection::Warp* warp, int cam, const Config& config, std::shared_ptr<ImagePoints> live)
      : TestFeatureModality(warp, cam, config), mLive(std::move(live)) {}
  LiveFeatureModality(const LiveFeatureModality& other) : TestFeatureModality(other), mLive(other.mLive) {}
  Modality* clone() const override { return new LiveFeatureModality(*this); }
  int matchFeatLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_FEATPtrVector& meas,
                     size_t part) override {
    config.imagePoints = *mLive;
    return TestFeatureModality::matchFeatLevel(targets, meas, part);
  }

private:
  std::shared_ptr<ImagePoints> mLive;
};

// Truth of frame k: the object moves along x and turns about z.
math::Vector truthAt(int k) {
  math::Vector d(6);
  d[0] = 0.1 + 0.02 * k;
  d[1] = -0.2;
  d[2] = 6.0 - 0.03 * k;
  d[3] = 0.3;
  d[4] = -0.4;
  d[5] = 0.2 + 0.01 * k;
  return d;
}

TEST(DataFusionKalman, KalmanFilterFedWithTheFusedRecordTracksTheTruth) {
  input::ImageSensor sensor(640, 480, 800.0, 800.0, 320.0, 240.0);
  std::vector<input::ImageSensor*> sensors{&sensor};
  modelprojection::Warp warp(sensors);

  std::mt19937 rng(8);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  TestFeatureModality::Config config;
  std::vector<cv::Point3d> obj;
  for (int i = 0; i < 12; ++i) {
    config.modelPoints.push_back({u(rng), u(rng), u(rng)});
    obj.emplace_back(config.modelPoints.back()[0], config.modelPoints.back()[1], config.modelPoints.back()[2]);
  }
  config.blockR = true;
  config.precision = 25.0;  // 0.2 px standard deviation
  auto live = std::make_shared<ImagePoints>();
  auto projectTruth = [&](int k) {
    const math::Vector t = truthAt(k);
    std::vector<cv::Point2d> p;
    cv::projectPoints(obj, cv::Vec3d(t[3], t[4], t[5]), cv::Vec3d(t[0], t[1], t[2]), sensor.k_3x3().mat(),
                      cv::noArray(), p);
    live->clear();
    for (const cv::Point2d& q : p) live->push_back({q.x, q.y});
  };

  LiveFeatureModality feature(&warp, 0, config, live);
  modalities::DataFusion fusion(&warp, 0);
  fusion.setParameter<modalities::DataFusion::T_FUSION_ALGO>(modalities::DataFusion::fusionAlgorithm,
                                                              modalities::DataFusion::OBJECT_UPGRADE);
  fusion.init();
  fusion.addChild(&feature, core::cvdata::FEATURE_LEVEL);
  modalities::Likelihood likelihood;
  likelihood.addChild(&fusion, core::cvdata::OBJECT_LEVEL, 1.0);
  likelihood.init();

  boost::shared_ptr<models::DynamicModel> dynamics(new models::RandomWalkModel(6));
  math::SquareMatrix q(6);
  q.setIdentity();
  q *= 1e-3;  // per frame: about 3 cm and 2 degrees of random walk
  dynamics->setCovariance(q);
  models::ObjModel model(boost::shared_ptr<core::cvdata::ShapeAppearance>(), dynamics,
                         core::cvdata::Pose3DRigid(truthAt(-2)));
  models::TargetPtrVector targets;
  model.addNewTargets(1, targets);
  std::vector<boost::shared_ptr<math::SquareMatrix>> covs(1, boost::shared_ptr<math::SquareMatrix>(new math::SquareMatrix(6)));
  covs[0]->setIdentity();
  *covs[0] *= 0.01;

  tracker::Kalman kalman(&likelihood, &warp);
  kalman.init(targets, nullptr, &covs, nullptr);
  for (int k = 0; k < 10; ++k) {
    SCOPED_TRACE(k);
    projectTruth(k);
    kalman.predict(targets);
    kalman.correct(targets);
    math::Vector est(6);
    targets[0]->state(0)->getPoseData(est);
    const math::Vector truth = truthAt(k);
    // Noise-free points: the fused increment is exact to the fusion's convergence threshold, and
    // its precision (depth, the weakest, about 1e-5 m^2 in variance) dwarfs the predicted
    // covariance, so the filter follows the measurement with a lag far below 1e-3.
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(est[j], truth[j], 1e-3) << "translation " << j;
    for (int j = 3; j < 6; ++j) EXPECT_NEAR(est[j], truth[j], 1e-3) << "rotation " << j;
    for (unsigned j = 0; j < 6; ++j) EXPECT_LT((*targets[0]->stateCov())(j, j), 1e-3);
  }
}

}  // namespace
