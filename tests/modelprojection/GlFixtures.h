#ifndef ZORVEK_TESTS_MODELPROJECTION_GLFIXTURES_H
#define ZORVEK_TESTS_MODELPROJECTION_GLFIXTURES_H

#include "support/GlTest.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/core/cvdata/pose/Pose3DRigid.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/modelprojection/GLScene.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/ObjModel.h"

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zorvek {
namespace test {

// Camera of the OpenGL tests: 640 x 480, f = 500, principal point at the image centre.
const int kWidth = 640;
const int kHeight = 480;
const double kFocal = 500.0;

// A rigid pose (translation, rotation vector) with its state, warped for camera 0.
struct RigidState {
  boost::shared_ptr<core::State> state;
  cv::Vec3d t, r;
};

// One camera, object models and a GLScene over them, initialised (the context is made or
// reused). Tests call ZORVEK_SKIP_WITHOUT_DISPLAY() first, then setUpScene().
class GlSceneTest : public ::testing::Test {
protected:
  GlSceneTest();
  ~GlSceneTest() override;

  // Adds an object model of the shape (copied) with the pose class of prototype (a 3-D rigid
  // pose by default); returns its index.
  size_t addModel(const core::cvdata::ShapeAppearance& shape);
  size_t addModel(const core::cvdata::ShapeAppearance& shape, const core::cvdata::Pose& prototype);
  // Builds and initialises the scene over the models added so far.
  void setUpScene();
  // A state of model m at translation t and rotation vector r, warped for camera 0.
  RigidState place(size_t m, cv::Vec3d t, cv::Vec3d r);

  // cv::projectPoints of object points through the camera for the pose.
  std::vector<cv::Point2f> project(const RigidState& s, const std::vector<cv::Point3f>& pts) const;
  // CPU silhouette of a convex shape: the projected mesh points' convex hull filled with 255.
  cv::Mat cpuSilhouette(const RigidState& s, const core::cvdata::ShapeAppearance& shape) const;
  // Pixels of a and b (8-bit, one channel) that differ by more than 127, ignoring a band of
  // `band` pixels around the edges of the reference b.
  static int differencesOutsideEdgeBand(const cv::Mat& a, const cv::Mat& b, int band = 1);

  input::ImageSensor mSensor;
  std::vector<input::ImageSensor*> mSensors;
  modelprojection::Warp mWarp;
  std::vector<models::ObjModel*> mModels;
  std::vector<std::unique_ptr<models::ObjModel>> mOwnedModels;
  std::unique_ptr<modelprojection::GLScene> mScene;
};

}  // namespace test
}  // namespace zorvek

#endif
