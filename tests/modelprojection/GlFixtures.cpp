/*
 * Builds one camera, object models over raw pointers and a GLScene for the OpenGL tests, and gives
 * CPU references to compare the rendering with. Models go in through addModel() before
 * setUpScene() hands the pointer list to the scene; place() then makes a warped state, and
 * project() and cpuSilhouette() turn that state into OpenCV results. differencesOutsideEdgeBand()
 * counts where a rendered mask departs from such a reference.
 */
#include "modelprojection/GlFixtures.h"

#include "zorvek/models/RandomWalkModel.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace zorvek {
namespace test {

GlSceneTest::GlSceneTest()
    : mSensor(kWidth, kHeight, kFocal, kFocal, kWidth / 2.0, kHeight / 2.0), mSensors{&mSensor}, mWarp(mSensors) {}

// The scene was built over raw pointers into mOwnedModels, so it goes before the models do.
GlSceneTest::~GlSceneTest() { mScene.reset(); }

size_t GlSceneTest::addModel(const core::cvdata::ShapeAppearance& shape) {
  return addModel(shape, core::cvdata::Pose3DRigid());
}

size_t GlSceneTest::addModel(const core::cvdata::ShapeAppearance& shape, const core::cvdata::Pose& pose) {
  mOwnedModels.emplace_back(new models::ObjModel(
      boost::shared_ptr<core::cvdata::ShapeAppearance>(new core::cvdata::ShapeAppearance(shape)),
      boost::shared_ptr<models::DynamicModel>(new models::RandomWalkModel(pose.dof())), pose));
  mModels.push_back(mOwnedModels.back().get());
  return mModels.size() - 1;
}

void GlSceneTest::setUpScene() {
  mScene.reset(new modelprojection::GLScene(mModels));
  mScene->init();
}

RigidState GlSceneTest::place(size_t m, cv::Vec3d t, cv::Vec3d r) {
  RigidState s;
  s.state.reset(mModels[m]->prototypeState().clone());
  // Translation first, then rotation vector: model m must have a pose of six parameters in this
  // order.
  s.state->pose()->setData(math::Vector(std::vector<double>{t[0], t[1], t[2], r[0], r[1], r[2]}));
  mWarp.warpUpdate(*s.state, 0);
  s.t = t;
  s.r = r;
  return s;
}

std::vector<cv::Point2f> GlSceneTest::project(const RigidState& s, const std::vector<cv::Point3f>& pts) const {
  const cv::Matx33d K(kFocal, 0, kWidth / 2.0, 0, kFocal, kHeight / 2.0, 0, 0, 1);
  std::vector<cv::Point2f> out;
  cv::projectPoints(pts, s.r, s.t, K, cv::noArray(), out);
  return out;
}

cv::Mat GlSceneTest::cpuSilhouette(const RigidState& s, const core::cvdata::ShapeAppearance& shape) const {
  std::vector<cv::Point3f> pts;
  for (const auto& p : shape.points())
    pts.emplace_back(static_cast<float>(p.point[0]), static_cast<float>(p.point[1]), static_cast<float>(p.point[2]));
  std::vector<cv::Point2f> uv = project(s, pts);
  std::vector<cv::Point2f> hull;
  cv::convexHull(uv, hull);
  std::vector<cv::Point> fixedHull;
  const int shift = 8;
  // Corners are passed in units of 1/256 pixel to keep their fractions: 100.5 becomes 25728.
  for (const auto& p : hull) fixedHull.emplace_back(cvRound(p.x * (1 << shift)), cvRound(p.y * (1 << shift)));
  cv::Mat mask = cv::Mat::zeros(kHeight, kWidth, CV_8UC1);
  cv::fillConvexPoly(mask, fixedHull, cv::Scalar(255), cv::LINE_8, shift);
  return mask;
}

int GlSceneTest::differencesOutsideEdgeBand(const cv::Mat& a, const cv::Mat& b, int band) {
  // With band 1 the kernel is 3 x 3: a pixel of b with both 0 and 255 among its neighbours dilates
  // to 255 and erodes to 0, and is left out of the count.
  cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * band + 1, 2 * band + 1));
  cv::Mat grown, shrunk;
  cv::dilate(b, grown, kernel);
  cv::erode(b, shrunk, kernel);
  int count = 0;
  for (int y = 0; y < a.rows; ++y)
    for (int x = 0; x < a.cols; ++x) {
      if (grown.at<uchar>(y, x) != shrunk.at<uchar>(y, x)) continue;  // inside the edge band
      if (std::abs(int(a.at<uchar>(y, x)) - int(b.at<uchar>(y, x))) > 127) ++count;
    }
  return count;
}

}  // namespace test
}  // namespace zorvek
