#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/ShapeFactory.h"
#include "zorvek/core/cvdata/features/VisContourSamplePts.h"
#include "zorvek/core/cvdata/pose/Pose3DRigid.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/math/Vector.h"
#include "zorvek/modalities/ContourPointsGPU.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modelprojection/GLScene.h"
#include "zorvek/modelprojection/ModelProjectionException.h"
#include "zorvek/modelprojection/VisibilityCheck.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/models/RandomWalkModel.h"
#include "zorvek/models/Target.h"

#include "support/FiniteDiff.h"
#include "support/GlTest.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zorvek {
namespace {

using core::cvdata::T_MEAS_FEAT;
using core::cvdata::T_MEAS_FEATPtrVector;
using core::cvdata::VisContourSamplePts;
using modalities::ContourPointsGPU;
using modalities::ModalitiesException;

const int kW = 640;
const int kH = 480;
const double kF = 500.0;
const std::vector<double> kTrue = {0.01, -0.02, 0.6, 0.35, -0.45, 0.15};

// One camera, a 10 cm box, its scene and one target whose states all sit at a pose.
struct ContourRig {
  input::ImageSensor camera;
  std::vector<input::ImageSensor*> sensors;
  modelprojection::Warp warp;
  core::cvdata::ShapeAppearance shape;
  std::unique_ptr<models::ObjModel> model;
  std::vector<models::ObjModel*> models;
  std::unique_ptr<modelprojection::GLScene> scene;
  models::TargetPtrVector targets;

  ContourRig()
      : camera(kW, kH, kF, kF, kW / 2.0, kH / 2.0),
        sensors{&camera},
        warp(sensors),
        shape(core::cvdata::ShapeFactory::box(0.1, 0.1, 0.1)) {
    core::cvdata::Pose3DRigid pose;
    model.reset(new models::ObjModel(boost::shared_ptr<core::cvdata::ShapeAppearance>(new core::cvdata::ShapeAppearance(shape)),
                                     boost::shared_ptr<models::DynamicModel>(new models::RandomWalkModel(pose.dof())), pose));
    models = {model.get()};
    scene.reset(new modelprojection::GLScene(models));
    scene->init();
    targets.push_back(boost::shared_ptr<models::Target>(new models::Target(model.get(), 0)));
    setPose(*targets[0]->outputState(), kTrue);
    setPose(*targets[0]->state(0), kTrue);
  }
  ~ContourRig() {
    targets.clear();
    scene.reset();
  }
  void setPose(core::State& s, const std::vector<double>& d) {
    s.pose()->setData(math::Vector(d));
    warp.createPoseCamData(*s.pose());
    warp.warpUpdate(s, 0);
  }
  // The box's silhouette, bright on dark, as an RGB image.
  core::cvdata::Image render(const std::vector<double>& d) const {
    std::vector<cv::Point3f> pts;
    for (const auto& p : shape.points())
      pts.emplace_back(static_cast<float>(p.point[0]), static_cast<float>(p.point[1]), static_cast<float>(p.point[2]));
    const cv::Matx33d K(kF, 0, kW / 2.0, 0, kF, kH / 2.0, 0, 0, 1);
    std::vector<cv::Point2f> uv, hull;
    cv::projectPoints(pts, cv::Vec3d(d[3], d[4], d[5]), cv::Vec3d(d[0], d[1], d[2]), K, cv::noArray(), uv);
    cv::convexHull(uv, hull);
    // Drawn 8 times larger and area-averaged, pixel k covering [k - 0.5, k + 0.5] on screen.
    const int scale = 8, shift = 8;
    std::vector<cv::Point> fixed;
    for (const auto& p : hull)
      fixed.emplace_back(cvRound(((p.x + 0.5) * scale - 0.5) * (1 << shift)),
                         cvRound(((p.y + 0.5) * scale - 0.5) * (1 << shift)));
    cv::Mat big = cv::Mat::zeros(kH * scale, kW * scale, CV_8UC1);
    cv::fillConvexPoly(big, fixed, cv::Scalar(200), cv::LINE_8, shift);
    cv::Mat grey, img;
    cv::resize(big, grey, cv::Size(kW, kH), 0, 0, cv::INTER_AREA);
    cv::cvtColor(grey, img, cv::COLOR_GRAY2RGB);
    return core::cvdata::Image(img);
  }
  // A modality with Jacobians on, contour edges only and a 15 pixel search for link 0.
  std::unique_ptr<ContourPointsGPU> modality(std::function<void(ContourPointsGPU&)> configure = nullptr) {
    std::unique_ptr<ContourPointsGPU> m(new ContourPointsGPU(models, &warp, scene.get(), 0, nullptr));
    m->setParameter<bool>(ContourPointsGPU::computeJacobians, true);
    m->setParameter<bool>(ContourPointsGPU::construct_SilhouetteOnly, true);
    m->setParameter<std::vector<unsigned>>(ContourPointsGPU::searchLength, {15u});
    if (configure) configure(*m);
    m->init();
    return m;
  }
  T_MEAS_FEATPtrVector records() const {
    return T_MEAS_FEATPtrVector{boost::shared_ptr<T_MEAS_FEAT>(new T_MEAS_FEAT(0, 1, 0, nullptr))};
  }
  // The point projected at the pose d moved by the increment inc.
  math::Vector2 project(const std::vector<double>& d, const math::Vector4& point,
                        const std::vector<double>& inc = std::vector<double>(6, 0.0)) {
    const math::Vector data(d);
    core::cvdata::Pose3DRigid pose(data);
    pose.setIncrement(math::Vector(inc));
    warp.createPoseCamData(pose);
    core::State s(pose);
    warp.warpUpdate(s, 0);
    math::Vector2 uv;
    warp.warpPoint(*s.pose(), point, uv, nullptr, 0, 0);
    return uv;
  }
};

// Residuals along the normals at the true pose (about zero) and at shifted poses (the shift of
// each projected point along its normal); Jacobian rows against central differences.
TEST(ContourPointsGPU, EdgeSearchFindsTheRenderedSilhouette) {
  ZORVEK_SKIP_WITHOUT_DISPLAY();
  ContourRig rig;
  std::unique_ptr<ContourPointsGPU> m = rig.modality([](ContourPointsGPU& c) {
    c.setParameter<double>(ContourPointsGPU::outlierProbability, 0.25);
    // Half the response of the silhouette's step: only pixels next to it.
    c.setParameter<double>(ContourPointsGPU::sobelThreshold, 400.0);
  });
  ASSERT_EQ(m->preProcess(rig.render(kTrue)), 0);
  ASSERT_EQ(m->sampleModelFeatures(rig.targets), 0);
  T_MEAS_FEATPtrVector meas = rig.records();

  struct Case {
    const char* label;
    std::vector<double> delta;
  } cases[] = {{"true pose", {0, 0, 0, 0, 0, 0}},
               {"shift x", {0.004, 0, 0, 0, 0, 0}},
               {"shift y and z", {0, -0.003, 0.01, 0, 0, 0}},
               {"rotation", {0, 0, 0, 0, 0.02, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<double> moved = kTrue;
    for (size_t k = 0; k < 6; ++k) moved[k] += c.delta[k];
    rig.setPose(*rig.targets[0]->state(0), moved);
    ASSERT_EQ(m->matchFeatLevel(rig.targets, meas, 0), 0);
    const T_MEAS_FEAT& r = *meas[0];
    VisContourSamplePts* set = m->getVisibilityCheck()->getContourData(0);
    ASSERT_GT(r.nMeas, 20u);
    EXPECT_EQ(r.p0, 0.25);
    ASSERT_EQ(r.E.size(), r.nMeas);
    ASSERT_EQ(r.Jac.size(), 6u);
    size_t j = 0, close = 0, associated = 0;
    double bias = 0.0;
    for (const VisContourSamplePts::Edge& edge : set->mEdges) {
      for (const VisContourSamplePts::CPOINT* p : edge.points) {
        const math::Vector2 truth = rig.project(kTrue, p->point);
        const double expected =
            edge.normal[0] * (truth[0] - p->screenPoint[0]) + edge.normal[1] * (truth[1] - p->screenPoint[1]);
        if (r.assoc[j] == 1 && std::fabs(r.E[j] - expected) <= 1.0) ++close;
        if (r.assoc[j] == 1) {
          bias += r.E[j] - expected;
          ++associated;
        }
        EXPECT_EQ(r.Z[j], r.E[j]);
        EXPECT_EQ(r.R[j], 1.0);
        ++j;
      }
    }
    ASSERT_EQ(j, r.nMeas);
    // Points within a few pixels of a corner may see the neighbouring edge first.
    EXPECT_GE(close, r.nMeas * 9 / 10) << close << " of " << r.nMeas;
    // No drift along the search line (hits at their sample positions).
    EXPECT_LT(std::fabs(bias / associated), 0.3);
  }

  // Jacobian rows: the normal times the derivative of the projected point (at the last pose),
  // one row per associated point; points without a hit have zero rows.
  std::vector<double> at = kTrue;
  at[4] += 0.02;
  VisContourSamplePts* set = m->getVisibilityCheck()->getContourData(0);
  const T_MEAS_FEAT& r = *meas[0];
  test::Jacobian analytic;
  std::vector<std::pair<math::Vector4, math::Vector2>> associated;  // model point, its edge's normal
  size_t j = 0;
  for (const VisContourSamplePts::Edge& edge : set->mEdges) {
    for (const VisContourSamplePts::CPOINT* p : edge.points) {
      if (r.assoc[j] == 1) {
        analytic.emplace_back();
        for (size_t c = 0; c < 6; ++c) analytic.back().push_back(r.Jac[c][j]);
        associated.emplace_back(p->point, edge.normal);
      } else {
        for (size_t c = 0; c < 6; ++c) EXPECT_EQ(r.Jac[c][j], 0.0);
      }
      ++j;
    }
  }
  ASSERT_FALSE(associated.empty());
  const test::VectorFunction alongNormals = [&](const std::vector<double>& inc) {
    std::vector<double> out;
    for (const auto& a : associated) {
      const math::Vector2 uv = rig.project(at, a.first, inc);
      out.push_back(a.second[0] * uv[0] + a.second[1] * uv[1]);
    }
    return out;
  };
  // Within 1e-3 of the entry's size, of one pixel per unit for small entries.
  EXPECT_TRUE(test::checkJacobian(alongNormals, std::vector<double>(6, 0.0), analytic, 1e-3, 1.0, 1e-6));
}

// Multiple hypotheses: lists as long as the hits, in visiting order (nearer the centre first),
// association only with hits; precision modes.
TEST(ContourPointsGPU, HypothesesAndPrecisions) {
  ZORVEK_SKIP_WITHOUT_DISPLAY();
  ContourRig rig;
  std::unique_ptr<ContourPointsGPU> m = rig.modality([](ContourPointsGPU& c) {
    c.setParameter<bool>(ContourPointsGPU::singleHypothesis, false);
    c.setParameter<bool>(ContourPointsGPU::constantVariance, false);
  });
  m->preProcess(rig.render(kTrue));
  m->sampleModelFeatures(rig.targets);
  T_MEAS_FEATPtrVector meas = rig.records();
  m->matchFeatLevel(rig.targets, meas, 0);
  const T_MEAS_FEAT& r = *meas[0];
  ASSERT_TRUE(r.getUseMHypos());
  ASSERT_EQ(r.Emh.size(), r.nMeas);
  VisContourSamplePts* set = m->getVisibilityCheck()->getContourData(0);
  size_t j = 0, multi = 0;
  for (const VisContourSamplePts::Edge& edge : set->mEdges) {
    for (const VisContourSamplePts::CPOINT* p : edge.points) {
      ASSERT_EQ(r.Emh[j].size(), p->hypotheses.size());
      EXPECT_EQ(r.Zmh[j], r.Emh[j]);
      EXPECT_EQ(r.assoc[j], p->hypotheses.empty() ? 0 : 1);
      if (r.Emh[j].size() > 1) ++multi;
      // Hits from the line's middle (the rounded point) outwards, against the normal first.
      const double qx = std::round(p->screenPoint[0]), qy = std::round(p->screenPoint[1]);
      double lastDist = -1.0, lastSide = 0.0;
      for (size_t t = 0; t < p->hypotheses.size(); ++t) {
        const math::Vector2& hit = p->hypotheses[t];
        EXPECT_NEAR(r.Emh[j][t],
                    edge.normal[0] * (hit[0] - p->screenPoint[0]) + edge.normal[1] * (hit[1] - p->screenPoint[1]),
                    1e-12);
        const double dist = std::hypot(hit[0] - qx, hit[1] - qy);
        const double side = edge.normal[0] * (hit[0] - qx) + edge.normal[1] * (hit[1] - qy);
        EXPECT_GE(dist, lastDist - 1e-9) << "point " << j << " hit " << t;
        if (std::fabs(dist - lastDist) < 1e-9) {  // the two sides at one distance, each sample once
          EXPECT_LT(lastSide, 0.0) << "point " << j;
          EXPECT_GT(side, 0.0) << "point " << j;
        }
        lastDist = dist;
        lastSide = side;
      }
      // Default precision: 1 / (L / 2)^2 with L = 15.
      EXPECT_DOUBLE_EQ(r.R[j], 1.0 / (7.5 * 7.5));
      ++j;
    }
  }
  // A Sobel step response covers two pixels, but each run of edge samples gives one hit: with
  // the silhouette the only edge in reach, no point has two.
  EXPECT_EQ(multi, 0u);

  // Robust precision from the spread of the single-hypothesis residuals.
  std::unique_ptr<ContourPointsGPU> robust = rig.modality([](ContourPointsGPU& c) {
    c.setParameter<bool>(ContourPointsGPU::constantVariance, false);
    c.setParameter<bool>(ContourPointsGPU::robustVariance, true);
  });
  std::vector<double> moved = kTrue;
  moved[0] += 0.003;
  rig.setPose(*rig.targets[0]->state(0), moved);
  robust->preProcess(rig.render(kTrue));
  robust->sampleModelFeatures(rig.targets);
  robust->matchFeatLevel(rig.targets, meas, 0);
  const T_MEAS_FEAT& q = *meas[0];
  ASSERT_FALSE(q.getUseMHypos());
  math::Vector e(static_cast<unsigned>(q.nMeas));
  for (size_t k = 0; k < q.nMeas; ++k) e[static_cast<unsigned>(k)] = q.E[k];
  const double sigma = e.calcStdDeviation();
  ASSERT_GT(sigma, 0.0);
  for (size_t k = 0; k < q.nMeas; ++k) EXPECT_DOUBLE_EQ(q.R[k], 1.0 / std::pow(std::fabs(q.E[k]) + 4 * sigma, 2));

  // Constant variance wins over the robust flag; a request without Jacobians needs none.
  std::unique_ptr<ContourPointsGPU> constant = rig.modality([](ContourPointsGPU& c) {
    c.setParameter<bool>(ContourPointsGPU::robustVariance, true);
    c.setParameter<double>(ContourPointsGPU::variance, 4.0);
    c.setParameter<bool>(ContourPointsGPU::computeJacobians, false);
    c.setParameter<int>(modalities::Modality::construct_MeasRequest, 31 & ~4);
  });
  constant->preProcess(rig.render(kTrue));
  constant->sampleModelFeatures(rig.targets);
  T_MEAS_FEATPtrVector fresh = rig.records();
  constant->matchFeatLevel(rig.targets, fresh, 0);
  ASSERT_GT(fresh[0]->nMeas, 0u);
  EXPECT_TRUE(fresh[0]->Jac.empty());
  for (size_t k = 0; k < fresh[0]->nMeas; ++k) EXPECT_EQ(fresh[0]->R[k], 0.25);
}

// Canny and Canny + Sobel find the same silhouette near zero residual; a clone shares the
// visibility check; sampling runs only at iteration 0.
TEST(ContourPointsGPU, CannyFiltersClonesAndIterations) {
  ZORVEK_SKIP_WITHOUT_DISPLAY();
  ContourRig rig;
  for (ContourPointsGPU::FeatDetectFilterType type : {ContourPointsGPU::CANNY, ContourPointsGPU::CANNY_SOBEL}) {
    SCOPED_TRACE(type);
    std::unique_ptr<ContourPointsGPU> m = rig.modality([type](ContourPointsGPU& c) {
      c.setParameter<ContourPointsGPU::FeatDetectFilterType>(ContourPointsGPU::construct_FilterType, type);
      c.setParameter<double>(ContourPointsGPU::gradientAngle, 30.0);
      c.setParameter<bool>(ContourPointsGPU::debugDraw, true);
    });
    m->preProcess(rig.render(kTrue));
    m->sampleModelFeatures(rig.targets);
    T_MEAS_FEATPtrVector meas = rig.records();
    m->matchFeatLevel(rig.targets, meas, 0);
    size_t close = 0;
    for (size_t j = 0; j < meas[0]->nMeas; ++j)
      if (meas[0]->assoc[j] == 1 && std::fabs(meas[0]->E[j]) <= 1.0) ++close;
    EXPECT_GE(close, meas[0]->nMeas * 9 / 10);
    EXPECT_GT(cv::countNonZero(m->getDebugImage()->mat()), 0);

    std::unique_ptr<modalities::Modality> copy(m->clone());
    ContourPointsGPU* clone = dynamic_cast<ContourPointsGPU*>(copy.get());
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->getVisibilityCheck(), m->getVisibilityCheck());
    EXPECT_FALSE(clone->getParameter<bool>(ContourPointsGPU::construct_GenerateVisCheck));
    EXPECT_EQ(clone->getParameter<ContourPointsGPU::FeatDetectFilterType>(ContourPointsGPU::construct_FilterType), type);
  }

  std::unique_ptr<ContourPointsGPU> m = rig.modality();
  m->preProcess(rig.render(kTrue));
  m->sampleModelFeatures(rig.targets);
  T_MEAS_FEATPtrVector meas = rig.records();
  m->matchFeatLevel(rig.targets, meas, 0);
  EXPECT_EQ(m->getIter(), 1u);
  // Sampling starts a new frame, also after a match has left the sets current: the counter is
  // back at 0 and the contour is sampled afresh at the new output state.
  const std::vector<double> far = {0.03, 0.02, 0.9, 0.1, 0.5, 0.0};
  rig.setPose(*rig.targets[0]->outputState(), far);
  EXPECT_EQ(m->sampleModelFeatures(rig.targets), 0);
  EXPECT_EQ(m->getIter(), 0u);
  VisContourSamplePts* set = m->getVisibilityCheck()->getContourData(0);
  ASSERT_GT(set->mNumSamplePoints, 20u);
  for (const VisContourSamplePts::Edge& edge : set->mEdges)
    for (const VisContourSamplePts::CPOINT* p : edge.points) {
      const math::Vector2 expected = rig.project(far, p->point);
      ASSERT_NEAR(p->screenPoint[0], expected[0], 1e-6);
      ASSERT_NEAR(p->screenPoint[1], expected[1], 1e-6);
    }
}

// Colour frames are BGR: red beside blue gives the gradient of OpenCV's BGR grey conversion
// (red the brighter grey), not the one of red and blue swapped.
TEST(ContourPointsGPU, ColourFramesAreReadAsBgr) {
  ZORVEK_SKIP_WITHOUT_DISPLAY();
  ContourRig rig;
  std::unique_ptr<ContourPointsGPU> m = rig.modality();
  cv::Mat frame(kH, kW, CV_8UC3, cv::Scalar(0, 0, 255));         // red
  frame(cv::Rect(kW / 2, 0, kW / 2, kH)).setTo(cv::Scalar(255, 0, 0));  // blue
  ASSERT_EQ(m->preProcess(core::cvdata::Image(frame)), 0);
  cv::Mat grey, gx;
  cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  cv::Sobel(grey, gx, CV_16S, 1, 0, 3);
  const cv::Mat ours = ContourPointsGPU::mContourPointsGPUSobelXImages[0]->mat();
  EXPECT_EQ(cv::norm(ours, gx, cv::NORM_INF), 0.0);
  EXPECT_LT(ours.at<short>(kH / 2, kW / 2), 0);  // red (left) is the brighter grey
}

// A visibility check given to the constructor is borrowed: used with construct_GenerateVisCheck
// false, replaced (not freed) by init otherwise, and never deleted by the modality.
TEST(ContourPointsGPU, GivenVisibilityCheckIsBorrowed) {
  ZORVEK_SKIP_WITHOUT_DISPLAY();
  ContourRig rig;
  std::unique_ptr<modelprojection::VisibilityCheck> given(
      new modelprojection::VisibilityCheck(rig.models, &rig.warp, rig.scene.get(), 0));
  given->setParameter<bool>(modelprojection::VisibilityCheck::computeJacobians, true);
  given->init();
  {
    ContourPointsGPU unused(rig.models, &rig.warp, rig.scene.get(), 0, given.get());
  }
  {
    std::unique_ptr<ContourPointsGPU> generated = rig.modality();
    EXPECT_NE(generated->getVisibilityCheck(), given.get());
  }
  std::unique_ptr<ContourPointsGPU> m(new ContourPointsGPU(rig.models, &rig.warp, rig.scene.get(), 0, given.get()));
  m->setParameter<bool>(ContourPointsGPU::construct_GenerateVisCheck, false);
  m->setParameter<std::vector<unsigned>>(ContourPointsGPU::searchLength, {15u});
  m->init();
  EXPECT_EQ(m->getVisibilityCheck(), given.get());
  m->preProcess(rig.render(kTrue));
  m->sampleModelFeatures(rig.targets);
  T_MEAS_FEATPtrVector meas = rig.records();
  m->matchFeatLevel(rig.targets, meas, 0);
  EXPECT_GT(meas[0]->nMeas, 0u);
  m.reset();
  EXPECT_EQ(given->numberOfSampleSets(), 1u);
}

// A target out of view has no samples: an empty record with p0 set, in every precision mode.
// Samples whose search lines leave the image get no hits.
TEST(ContourPointsGPU, TargetOutOfViewGetsAnEmptyRecord) {
  ZORVEK_SKIP_WITHOUT_DISPLAY();
  ContourRig rig;
  const std::vector<double> away = {3.0, 0.0, 0.6, 0.0, 0.0, 0.0};
  rig.setPose(*rig.targets[0]->outputState(), away);
  rig.setPose(*rig.targets[0]->state(0), away);
  for (bool robust : {false, true}) {
    std::unique_ptr<ContourPointsGPU> m = rig.modality([robust](ContourPointsGPU& c) {
      c.setParameter<bool>(ContourPointsGPU::constantVariance, false);
      c.setParameter<bool>(ContourPointsGPU::robustVariance, robust);
      c.setParameter<double>(ContourPointsGPU::outlierProbability, 0.1);
    });
    m->preProcess(rig.render(kTrue));
    m->sampleModelFeatures(rig.targets);
    T_MEAS_FEATPtrVector meas = rig.records();
    meas[0]->pFA = 0.5;
    EXPECT_EQ(m->matchFeatLevel(rig.targets, meas, 0), 0);
    EXPECT_EQ(meas[0]->nMeas, 0u);
    EXPECT_TRUE(meas[0]->E.empty() && meas[0]->Z.empty() && meas[0]->R.empty() && meas[0]->assoc.empty());
    EXPECT_EQ(meas[0]->p0, 0.1);
    EXPECT_EQ(meas[0]->pFA, 0.0);
  }

  // Samples in view, the active state far to the side: every search line is clipped away.
  rig.setPose(*rig.targets[0]->outputState(), kTrue);
  std::unique_ptr<ContourPointsGPU> m = rig.modality([](ContourPointsGPU& c) {
    c.setParameter<bool>(ContourPointsGPU::constantVariance, false);
  });
  m->preProcess(rig.render(kTrue));
  m->sampleModelFeatures(rig.targets);
  T_MEAS_FEATPtrVector meas = rig.records();
  m->matchFeatLevel(rig.targets, meas, 0);
  const T_MEAS_FEAT& r = *meas[0];
  ASSERT_GT(r.nMeas, 0u);
  for (size_t j = 0; j < r.nMeas; ++j) {
    EXPECT_EQ(r.assoc[j], 0);
    EXPECT_EQ(r.E[j], 0.0);
    EXPECT_EQ(r.Z[j], 0.0);
    EXPECT_DOUBLE_EQ(r.R[j], 1.0 / (7.5 * 7.5));
    for (size_t c = 0; c < r.Jac.size(); ++c) EXPECT_EQ(r.Jac[c][j], 0.0);
  }

  // An active state with a NaN value (brought by a step, which Pose::moveBy does not check): no
  // point is searched (under UBSan, rounding a NaN screen point to an int would fail the test).
  rig.setPose(*rig.targets[0]->state(0), kTrue);
  const double nanStep[6] = {std::nan(""), 0.0, 0.0, 0.0, 0.0, 0.0};
  rig.targets[0]->state(0)->pose()->moveBy(nanStep);
  rig.warp.warpUpdate(*rig.targets[0]->state(0), 0);
  EXPECT_EQ(m->matchFeatLevel(rig.targets, meas, 0), 0);
  ASSERT_GT(meas[0]->nMeas, 0u);
  for (size_t j = 0; j < meas[0]->nMeas; ++j) {
    EXPECT_EQ(meas[0]->assoc[j], 0);
    EXPECT_EQ(meas[0]->E[j], 0.0);
  }
}

void expectThrows(const std::function<void()>& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no exception: " << message;
  } catch (const ModalitiesException& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST(ContourPointsGPU, Errors) {
  ZORVEK_SKIP_WITHOUT_DISPLAY();
  ContourRig rig;
  expectThrows([&] { rig.modality([](ContourPointsGPU& c) { c.setParameter<bool>(ContourPointsGPU::singleHypothesis, false);
                                                            c.setParameter<bool>(ContourPointsGPU::robustVariance, true); }); },
               "ERROR: cannot use the robust estimator with multiple hypotheses!");
  expectThrows([&] { rig.modality([](ContourPointsGPU& c) { c.setParameter<bool>(ContourPointsGPU::construct_GenerateVisCheck, false); }); },
               "ContourPointsGPU::init(): no visibility check given and construct_GenerateVisCheck is false");
  {
    std::unique_ptr<ContourPointsGPU> bad = rig.modality([](ContourPointsGPU& c) {
      c.setParameter<ContourPointsGPU::FeatDetectFilterType>(ContourPointsGPU::construct_FilterType,
                                                             static_cast<ContourPointsGPU::FeatDetectFilterType>(3));
    });
    expectThrows([&] { bad->preProcess(rig.render(kTrue)); },
                 "ERROR: ContourPointsGPU::preProcess() Filter type not implemented!");
  }

  // A check cannot be made without a scene, and a negative camera has no per-camera images.
  {
    ContourPointsGPU noScene(rig.models, &rig.warp, nullptr, 0, nullptr);
    noScene.setParameter<std::vector<unsigned>>(ContourPointsGPU::searchLength, {15u});
    EXPECT_THROW(noScene.init(), modelprojection::ModelProjectionException);
  }
  EXPECT_THROW(ContourPointsGPU(rig.models, &rig.warp, rig.scene.get(), -1, nullptr), ModalitiesException);

  std::unique_ptr<ContourPointsGPU> m = rig.modality();
  m->preProcess(rig.render(kTrue));
  m->sampleModelFeatures(rig.targets);
  T_MEAS_FEATPtrVector none;
  expectThrows([&] { m->matchFeatLevel(rig.targets, none, 0); },
               "ERROR: target and output measurement vectors must have the same size! ContourPointsGPU");
  std::unique_ptr<ContourPointsGPU> noJac = rig.modality([](ContourPointsGPU& c) {
    c.setParameter<bool>(ContourPointsGPU::computeJacobians, false);
  });
  noJac->sampleModelFeatures(rig.targets);
  T_MEAS_FEATPtrVector meas = rig.records();
  expectThrows([&] { noJac->matchFeatLevel(rig.targets, meas, 0); },
               "ERROR: Jacobians have been required, but the parameter in VisibilityCheck is set to false!");
  EXPECT_EQ(noJac->getIter(), 0u);
  EXPECT_EQ(meas[0]->nMeas, 0u);

  std::unique_ptr<ContourPointsGPU> shortList = rig.modality([](ContourPointsGPU& c) {
    c.setParameter<std::vector<unsigned>>(ContourPointsGPU::searchLength, {});
  });
  shortList->preProcess(rig.render(kTrue));
  shortList->sampleModelFeatures(rig.targets);
  expectThrows([&] { shortList->matchFeatLevel(rig.targets, meas, 0); },
               "ContourPointsGPU::matchFeatLevel(): searchLength holds 0 entries, none for link 0");

  core::cvdata::Image small(320, 240, 0, 8);
  expectThrows([&] { m->preProcess(small); },
               "ContourPointsGPU::preProcess(): image of 320 x 240, 8 bits, 1 channels for a camera of 640 x 480 "
               "(8-bit grey or colour needed)");

  // Before init(), and after an init() that failed, every operation that needs it refuses,
  // also with a visibility check given to the constructor.
  std::unique_ptr<modelprojection::VisibilityCheck> given(
      new modelprojection::VisibilityCheck(rig.models, &rig.warp, rig.scene.get(), 0));
  given->setParameter<bool>(modelprojection::VisibilityCheck::computeJacobians, true);
  given->init();
  ContourPointsGPU fresh(rig.models, &rig.warp, rig.scene.get(), 0, given.get());
  fresh.setParameter<bool>(ContourPointsGPU::construct_GenerateVisCheck, false);
  fresh.setParameter<std::vector<unsigned>>(ContourPointsGPU::searchLength, {15u});
  for (bool failedInit : {false, true}) {
    SCOPED_TRACE(failedInit);
    if (failedInit) {
      fresh.setParameter<bool>(ContourPointsGPU::singleHypothesis, false);
      fresh.setParameter<bool>(ContourPointsGPU::robustVariance, true);
      EXPECT_THROW(fresh.init(), ModalitiesException);
    }
    expectThrows([&] { fresh.preProcess(rig.render(kTrue)); }, "ContourPointsGPU::preProcess(): init() must run first");
    expectThrows([&] { fresh.sampleModelFeatures(rig.targets); },
                 "ContourPointsGPU::sampleModelFeatures(): init() must run first");
    expectThrows([&] { fresh.matchFeatLevel(rig.targets, meas, 0); },
                 "ContourPointsGPU::matchFeatLevel(): init() must run first");
  }
  fresh.setParameter<bool>(ContourPointsGPU::robustVariance, false);
  fresh.init();
  EXPECT_EQ(fresh.preProcess(rig.render(kTrue)), 0);

  // A child given with addChild stays the caller's.
  std::unique_ptr<modalities::Modality> child(m->clone());
  m->addChild(child.get(), core::cvdata::FEATURE_LEVEL);
  expectThrows([&] { m->preProcess(rig.render(kTrue)); }, "not yet implemented");
}

}  // namespace
}  // namespace zorvek
