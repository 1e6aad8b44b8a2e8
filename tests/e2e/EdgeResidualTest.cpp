#include "TrackingRig.h"

#include "support/GlTest.h"
#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/ShapeFactory.h"
#include "zorvek/core/cvdata/features/VisContourSamplePts.h"
#include "zorvek/core/cvdata/pose/Pose3DRigid.h"
#include "zorvek/core/util/DebugDisplay.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/modalities/ContourPointsGPU.h"
#include "zorvek/modalities/DataFusion.h"
#include "zorvek/modelprojection/GLScene.h"
#include "zorvek/modelprojection/VisibilityCheck.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/models/RandomWalkModel.h"
#include "zorvek/models/Target.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

namespace zorvek {
namespace {

using modalities::ContourPointsGPU;

struct ResidualStats {
  double mean = 0.0;
  double within = 0.0;  // share of associated residuals within 0.5 px
  double outward = 0.0;  // mean residual (less the offset) along the outward normals
  size_t n = 0;
  cv::Vec2d shift;  // least-squares image shift explaining the residuals along the normals
};

// One camera of the sequence, the box model, its scene and target, and the edge search on the
// box's silhouette (200 samples, search length 12, Jacobians on; init() left to the caller).
struct EdgeRig {
  explicit EdgeRig(const test::BoxSequence::Options& o)
      : frames(o),
        camera(frames.sequence().makeSensor(0)),
        sensors{camera.get()},
        warp(sensors),
        model(boost::make_shared<core::cvdata::ShapeAppearance>(
                  core::cvdata::ShapeFactory::box(o.sizeX, o.sizeY, o.sizeZ)),
              boost::make_shared<models::RandomWalkModel>(6), core::cvdata::Pose3DRigid()),
        models{&model},
        scene(models) {
    scene.init();
    model.addNewTargets(1, targets);
    edges = std::make_unique<ContourPointsGPU>(models, &warp, &scene, 0, nullptr);
    edges->setParameter<bool>(ContourPointsGPU::computeJacobians, true);
    edges->setParameter<bool>(ContourPointsGPU::construct_SilhouetteOnly, true);
    edges->setParameter<int>(ContourPointsGPU::construct_SamplePointsPerTarget, 200);
    edges->setParameter<std::vector<unsigned>>(ContourPointsGPU::searchLength, {12u});
  }

  // The target's output state and its first state at pose, projected.
  void setPose(const math::Vector& pose) {
    for (const boost::shared_ptr<core::State>& st : {targets[0]->outputState(), targets[0]->state(0)}) {
      st->setPoseData(pose);
      warp.warpUpdate(*st, 0);
    }
  }

  test::FrameCache frames;
  std::unique_ptr<input::ImageSensor> camera;
  std::vector<input::ImageSensor*> sensors;
  modelprojection::Warp warp;
  models::ObjModel model;
  std::vector<models::ObjModel*> models;
  modelprojection::GLScene scene;
  models::TargetPtrVector targets;
  std::unique_ptr<ContourPointsGPU> edges;
};

// Residuals of the edge search at the true pose of every tenth frame of a sequence, or at the
// true pose moved parallel to the image plane by offsetPx pixels (at the box's depth).
ResidualStats residualsAt(const test::BoxSequence::Options& o, double sobelThreshold, cv::Vec2d offsetPx = {0, 0}) {
  EdgeRig rig(o);
  test::FrameCache& frames = rig.frames;
  const test::BoxSequence& seq = frames.sequence();
  models::TargetPtrVector& targets = rig.targets;
  ContourPointsGPU& m = *rig.edges;
  m.setParameter<double>(ContourPointsGPU::sobelThreshold, sobelThreshold);
  m.init();

  ResidualStats s;
  size_t within = 0;
  double sum = 0.0, outSum = 0.0;
  cv::Matx22d A = cv::Matx22d::zeros();
  cv::Vec2d b(0, 0);
  for (int k = 0; k < 100; k += 10) {
    math::Vector pose = seq.truth(k);
    for (int a = 0; a < 2; ++a) pose[a] += offsetPx[a] * pose[2] / o.focal;
    rig.setPose(pose);
    m.preProcess(core::cvdata::Image(frames.frame(k, 0)));
    m.sampleModelFeatures(targets);
    core::cvdata::T_MEAS_FEATPtrVector meas{boost::make_shared<core::cvdata::T_MEAS_FEAT>(0, 1, 0, nullptr)};
    m.matchFeatLevel(targets, meas, 0);
    std::vector<cv::Vec2d> normals;
    for (const auto& edge : m.getVisibilityCheck()->getContourData(0)->mEdges)
      for (size_t p = 0; p < edge.points.size(); ++p) normals.emplace_back(edge.normal[0], edge.normal[1]);
    // +1 where the normal points outwards (away from the mean of the contour points), so that
    // sign times residual says outwards (+) or inwards (-).
    cv::Vec2d centre(0, 0);
    std::vector<cv::Vec2d> points;
    for (const auto& edge : m.getVisibilityCheck()->getContourData(0)->mEdges)
      for (const auto* p : edge.points) points.emplace_back(p->screenPoint[0], p->screenPoint[1]);
    for (const cv::Vec2d& p : points) centre += p / static_cast<double>(points.size());
    std::vector<double> outwards(normals.size());
    for (size_t j = 0; j < normals.size(); ++j) outwards[j] = normals[j].dot(points[j] - centre) < 0 ? -1.0 : 1.0;
    for (size_t j = 0; j < meas[0]->nMeas; ++j) {
      // Hits farther than 1.5 px from the expected residual belong to other edges (texture, corners).
      if (meas[0]->assoc[j] != 1 || std::fabs(meas[0]->E[j] + normals[j].dot(offsetPx)) > 1.5) continue;
      A += normals[j] * normals[j].t();
      b += normals[j] * meas[0]->E[j];
      sum += meas[0]->E[j];
      outSum += outwards[j] * (meas[0]->E[j] + normals[j].dot(offsetPx));
      within += std::fabs(meas[0]->E[j] + normals[j].dot(offsetPx)) <= 0.5;
      ++s.n;
    }
  }
  s.mean = sum / static_cast<double>(s.n);
  s.outward = outSum / static_cast<double>(s.n);
  s.shift = A.inv() * b;
  s.within = static_cast<double>(within) / static_cast<double>(s.n);
  return s;
}

// At the true pose the residuals along the normals are centred on zero, whether or not a plain
// band runs along the box's edges and for thresholds from a quarter to the whole of the
// silhouette's typical response. Moved off the truth, they measure the whole offset: a hit on the
// near flank of the edge's response (the first edge sample seen from the middle of the search
// line) would fall short by about half a pixel.
TEST(EdgeResidual, ResidualsAreCentredAtTheTruthAndMeasureTheWholeOffset) {
  ZORVEK_SKIP_WITHOUT_DISPLAY();
  struct Case {
    double band, threshold;
    cv::Vec2d offset;
  } cases[] = {{0.012, 50.0, {0, 0}},   {0.012, 200.0, {0, 0}},  {0.0, 100.0, {0, 0}},
               {0.012, 100.0, {2.0, -1.5}}, {0.0, 100.0, {-1.5, 2.0}}, {0.012, 400.0, {2.5, 2.5}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "band " << c.band << " threshold " << c.threshold << " offset " << c.offset);
    test::BoxSequence::Options o;
    o.bandWidth = c.band;
    const ResidualStats s = residualsAt(o, c.threshold, c.offset);
    std::printf("band %.3f threshold %4.0f offset %+.1f %+.1f: n %zu mean %+.3f outward %+.3f within %.2f shift %+.3f %+.3f\n",
                c.band, c.threshold, c.offset[0], c.offset[1], s.n, s.mean, s.outward, s.within, s.shift[0], s.shift[1]);
    ASSERT_GT(s.n, 500u);
    // At the truth the mean residual, and the mean along the outward normals (a scale error of
    // the silhouette, that is a depth error), are a few thousandths of a pixel; 0.05 px of scale
    // is about 0.3 mm of depth.
    if (c.offset == cv::Vec2d(0, 0)) {
      EXPECT_LT(std::fabs(s.mean), 0.05);
      EXPECT_GT(s.within, 0.95);
    }
    EXPECT_LT(std::fabs(s.outward), 0.05);
    // The fitted image shift is minus the offset within 0.1 px (the near-flank rule fell short
    // by 0.3 to 0.5 px).
    EXPECT_NEAR(s.shift[0], -c.offset[0], 0.1);
    EXPECT_NEAR(s.shift[1], -c.offset[1], 0.1);
  }
}

// The fusion of the edge search, started 4 mm off in depth (0.7 px of silhouette scale) at
// the first frame, comes back to the true depth: each hit measures the whole offset, and the
// solver keeps stepping while its steps exceed a micrometre.
TEST(EdgeResidual, FusionStartedOffInDepthReturnsToTheTruth) {
  ZORVEK_SKIP_WITHOUT_DISPLAY();
  test::BoxSequence::Options o;
  o.bandWidth = 0.012;
  EdgeRig rig(o);
  test::FrameCache& frames = rig.frames;
  const test::BoxSequence& seq = frames.sequence();
  models::TargetPtrVector& targets = rig.targets;
  ContourPointsGPU& edges = *rig.edges;
  edges.init();
  modalities::DataFusion fusion(&rig.warp, 0);
  fusion.setParameter<modalities::DataFusion::T_FUSION_ALGO>(modalities::DataFusion::fusionAlgorithm,
                                                              modalities::DataFusion::OBJECT_UPGRADE);
  fusion.setParameter<double>(modalities::DataFusion::convergenceThreshold, 1e-6);
  fusion.init();
  fusion.addChild(&edges, core::cvdata::FEATURE_LEVEL);

  for (double dz : {0.004, -0.004}) {
    SCOPED_TRACE(dz);
    math::Vector start = seq.truth(0);
    start[2] += dz;
    rig.setPose(start);
    edges.preProcess(core::cvdata::Image(frames.frame(0, 0)));
    ASSERT_EQ(fusion.sampleModelFeatures(targets), 0);
    core::cvdata::T_MEAS_OBJPtrVector meas{boost::make_shared<core::cvdata::T_MEAS_OBJ>(0, 0, nullptr)};
    ASSERT_EQ(fusion.matchObjLevel(targets, meas, 0), 0);
    // Within 0.3 mm of the true depth (the run stops about 0.09 mm short on either side; with
    // the first edge sample from the middle as the hit, each step fell short by about half the
    // offset).
    std::printf("depth error %+.4f mm\n", (start[2] + meas[0]->Z[2] - seq.truth(0)[2]) * 1e3);
    EXPECT_NEAR(start[2] + meas[0]->Z[2], seq.truth(0)[2], 3e-4);
  }
}

}  // namespace
}  // namespace zorvek
