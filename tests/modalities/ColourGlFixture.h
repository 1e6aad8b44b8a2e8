#ifndef ZORVEK_TESTS_MODALITIES_COLOURGLFIXTURE_H
#define ZORVEK_TESTS_MODALITIES_COLOURGLFIXTURE_H

#include "support/GlTest.h"

#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/modelprojection/GLScene.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/models/Target.h"

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zorvek {
namespace test {

const int kW = 640;
const int kH = 480;
const double kF = 500.0;

// Two cameras of 640 x 480 (f = 500, centred principal point), one box model with a rigid 3-D
// pose, and an initialised GLScene. Tests call ZORVEK_SKIP_WITHOUT_DISPLAY() and then build().
class ColourGlTest : public ::testing::Test {
protected:
  ColourGlTest();
  ~ColourGlTest() override;

  // The scene over the box model (sizes in metres).
  void build(double sx = 0.2, double sy = 0.1, double sz = 0.15);
  // A new target of the box model (id given) with hypothesis 0 at translation t, rotation r.
  boost::shared_ptr<models::Target> target(uint32_t id, cv::Vec3d t, cv::Vec3d r = cv::Vec3d(0.3, -0.2, 0.1));
  // Moves target's hypothesis 0 and warps it for both cameras.
  void move(models::Target& target, cv::Vec3d t, cv::Vec3d r);
  // CPU silhouette: the box's projected corners, convex hull filled with 255 (pixel centres at
  // integers, as in the camera model and the renderer).
  cv::Mat cpuSilhouette(const models::Target& target) const;

  input::ImageSensor mSensor0;
  input::ImageSensor mSensor1;
  std::vector<input::ImageSensor*> mSensors;
  modelprojection::Warp mWarp;
  core::cvdata::ShapeAppearance mShape;
  std::unique_ptr<models::ObjModel> mModel;
  std::vector<models::ObjModel*> mModels;
  std::unique_ptr<modelprojection::GLScene> mScene;
};

}  // namespace test
}  // namespace zorvek

#endif
