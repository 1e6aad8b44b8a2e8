#include "modelprojection/GlFixtures.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/core/cvdata/ShapeFactory.h"
#include "zorvek/core/cvdata/pose/Pose2DHand.h"
#include "zorvek/math/Transform.h"
#include "zorvek/modelprojection/GLRenderer.h"
#include "zorvek/modelprojection/Warp.h"

#include "support/GlTest.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <vector>

namespace zorvek {
namespace test {
namespace {

using core::cvdata::Pose2DHand;
using core::cvdata::ShapeAppearance;

// The hand pose drawn filled by the renderer matches the CPU fill of every face, each through
// its own link's transform: palm, turned fingers, scale and rotation.
TEST_F(GlSceneTest, RendererDrawsTheHandPoseLinkByLink) {
  ZORVEK_SKIP_WITHOUT_DISPLAY();
  const ShapeAppearance hand = core::cvdata::ShapeFactory::hand(100.0);
  addModel(hand, Pose2DHand(9));
  setUpScene();
  modelprojection::GLRenderer renderer(&mWarp, mScene.get());
  renderer.init();

  boost::shared_ptr<core::State> state(new core::State(Pose2DHand(9)));
  state->setPoseData(math::Vector(std::vector<double>{1.3, -15.0, 25.0, 20.0, 20.0, -10.0, 8.0, 12.0, -20.0}));
  mWarp.warpUpdate(*state, 0);
  modelprojection::GLRenderer::StateVector states{state};
  modelprojection::GLRenderer::ModelVector models{mModels[0]};
  std::vector<int> links{-1};
  core::cvdata::Image out(kWidth, kHeight, 0, 8);
  renderer.drawObjectsIntoImage(states, models, 0, links, out, modelprojection::GLRenderer::DRAW_FILLED,
                                modelprojection::GLRenderer::HIDDEN_SHOW, nullptr, false);
  const cv::Mat gl = out.mat().clone();

  cv::Mat cpu = cv::Mat::zeros(kHeight, kWidth, CV_8UC1);
  const int shift = 8;
  for (const ShapeAppearance::FacePtr& face : hand.faces()) {
    math::Transform T;
    state->pose()->getWorldT(T, face->link);
    std::vector<cv::Point> poly;
    for (const ShapeAppearance::Edge& e : face->edges) {
      const double u = T(0, 0) * e.point1[0] + T(0, 1) * e.point1[1] + T(0, 3) + kWidth / 2.0;
      const double v = T(1, 0) * e.point1[0] + T(1, 1) * e.point1[1] + T(1, 3) + kHeight / 2.0;
      poly.emplace_back(cvRound(u * (1 << shift)), cvRound(v * (1 << shift)));
    }
    cv::fillConvexPoly(cpu, poly, cv::Scalar(255), cv::LINE_8, shift);
  }
  ASSERT_GT(cv::countNonZero(cpu), 15000);
  // Off the edges the two agree but for a few pixels at the pointed finger tips (a finger
  // drawn through another link's transform would differ by hundreds).
  EXPECT_LT(differencesOutsideEdgeBand(gl, cpu), 8);
  EXPECT_NEAR(cv::countNonZero(gl), cv::countNonZero(cpu), 0.03 * cv::countNonZero(cpu));
}

}  // namespace
}  // namespace test
}  // namespace zorvek
