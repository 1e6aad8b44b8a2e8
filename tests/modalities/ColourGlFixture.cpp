/*
 * Builds the scene the colour tests share and gives them a silhouette to compare renderings with.
 * build() makes the box model and its GLScene, target() places an instance of it, and move()
 * changes the pose and refreshes the warp. cpuSilhouette() reads the same pose but projects it
 * with OpenCV, so it doesn't depend on the warp or the renderer.
 */
#include "modalities/ColourGlFixture.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/ShapeFactory.h"
#include "zorvek/core/cvdata/pose/Pose3DRigid.h"
#include "zorvek/math/Vector.h"
#include "zorvek/models/RandomWalkModel.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace zorvek {
namespace test {

ColourGlTest::ColourGlTest()
    : mSensor0(kW, kH, kF, kF, kW / 2.0, kH / 2.0),
      mSensor1(kW, kH, kF, kF, kW / 2.0, kH / 2.0),
      mSensors{&mSensor0, &mSensor1},
      mWarp(mSensors) {}

// Releases the scene while the models it was built from still exist.
ColourGlTest::~ColourGlTest() { mScene.reset(); }

void ColourGlTest::build(double sx, double sy, double sz) {
  mShape = core::cvdata::ShapeFactory::box(sx, sy, sz);
  core::cvdata::Pose3DRigid pose;
  mModel.reset(new models::ObjModel(
      boost::shared_ptr<core::cvdata::ShapeAppearance>(new core::cvdata::ShapeAppearance(mShape)),
      boost::shared_ptr<models::DynamicModel>(new models::RandomWalkModel(pose.dof())), pose));
  mModels = {mModel.get()};
  mScene.reset(new modelprojection::GLScene(mModels));
  mScene->init();
}

// Keeps a raw pointer to the model, so build() must run first.
boost::shared_ptr<models::Target> ColourGlTest::target(uint32_t id, cv::Vec3d t, cv::Vec3d r) {
  boost::shared_ptr<models::Target> tg(new models::Target(mModel.get(), id));
  move(*tg, t, r);
  return tg;
}

// Pose data holds translation first, then rotation. The warp updates must follow setData(), or the
// projections would belong to the old pose.
void ColourGlTest::move(models::Target& target, cv::Vec3d t, cv::Vec3d r) {
  target.state(0)->pose()->setData(math::Vector(std::vector<double>{t[0], t[1], t[2], r[0], r[1], r[2]}));
  mWarp.warpUpdate(*target.state(0), 0);
  mWarp.warpUpdate(*target.state(0), 1);
}

cv::Mat ColourGlTest::cpuSilhouette(const models::Target& target) const {
  math::Vector d(6);
  target.state(0)->getPoseData(d);
  std::vector<cv::Point3f> pts;
  for (const auto& p : mShape.points())
    pts.emplace_back(static_cast<float>(p.point[0]), static_cast<float>(p.point[1]), static_cast<float>(p.point[2]));
  const cv::Matx33d K(kF, 0, kW / 2.0, 0, kF, kH / 2.0, 0, 0, 1);
  std::vector<cv::Point2f> uv;
  // projectPoints() takes rotation before translation, the reverse of the pose order.
  cv::projectPoints(pts, cv::Vec3d(d[3], d[4], d[5]), cv::Vec3d(d[0], d[1], d[2]), K, cv::noArray(), uv);
  std::vector<cv::Point2f> hull;
  // A box is convex, so the hull of its projected corners is its whole outline.
  cv::convexHull(uv, hull);
  std::vector<cv::Point> fixed;
  const int shift = 8;
  // Keeps 8 fractional bits for fillConvexPoly(): 100.5 becomes 25728.
  for (const auto& p : hull) fixed.emplace_back(cvRound(p.x * (1 << shift)), cvRound(p.y * (1 << shift)));
  cv::Mat mask = cv::Mat::zeros(kH, kW, CV_8UC1);
  cv::fillConvexPoly(mask, fixed, cv::Scalar(255), cv::LINE_8, shift);
  return mask;
}

}  // namespace test
}  // namespace zorvek
