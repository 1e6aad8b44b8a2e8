#ifndef ZORVEK_TESTS_MODALITIES_TEMPLATEMAPFIXTURES_H
#define ZORVEK_TESTS_MODALITIES_TEMPLATEMAPFIXTURES_H

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/core/cvdata/ShapeFactory.h"
#include "zorvek/core/cvdata/pose/Pose3DRigid.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/math/Vector.h"
#include "zorvek/modalities/TemplateMap.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/models/RandomWalkModel.h"
#include "zorvek/models/Target.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zorvek {
namespace test {

// Exposes the modality's internals that the measures and the level choice work on.
class TemplateMapProbe : public modalities::TemplateMap {
public:
  using modalities::TemplateMap::TemplateMap;
  TemplateMapProbe(const TemplateMapProbe& other) : modalities::TemplateMap(other) {}
  Modality* clone() const override { return new TemplateMapProbe(*this); }

  core::cvdata::T_MEAS_FEAT& internal() { return *mSimplexMeas[0]; }
  // Similarity-mode matching of one target on the internal record.
  void matchInternal(const boost::shared_ptr<models::Target>& target, size_t part = 0) {
    mSimplexTargets[0] = target;
    matchFeatLevel(mSimplexTargets, mSimplexMeas, part);
  }
  const std::vector<int>& binTable() const { return mBinTable; }
  void setCurrentLevel(uint32_t level) { mCurrentLevel = level; }
  void setSubsampling(uint32_t step, uint32_t offset) {
    mSubsampleStep = step;
    mSubsampleOffset = offset;
  }
  void resetIteration() { resetIter(); }
};

// A temporary file name, unique per process, removed afterwards.
struct TempPath {
  explicit TempPath(const std::string& name)
      : path((std::filesystem::temp_directory_path() / ("tmapmod_" + std::to_string(::getpid()) + "_" + name))
                 .string()) {}
  ~TempPath() { std::remove(path.c_str()); }
  std::string path;
};

// A textured planar square (side 0.2, in z = 0) seen by a 320 x 240 pinhole camera at the world
// origin, and frames of it drawn with OpenCV alone: the texture is mapped by the homography of
// its corners' projections (cv::projectPoints), independent of the library's projection.
struct TexturedSquareScene {
  static constexpr int kWidth = 320, kHeight = 240, kTexture = 64;
  static constexpr double kSide = 0.2;

  TexturedSquareScene()
      : sensor(kWidth, kHeight, 400.0, 400.0, 160.0, 120.0), sensors{&sensor}, warp(sensors) {
    cv::RNG rng(7);
    cv::Mat noise(kTexture, kTexture, CV_8UC3);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(noise, texture, cv::Size(0, 0), 2.0);
    cv::normalize(texture, texture, 0, 255, cv::NORM_MINMAX);
    textureImage.reset(new core::cvdata::Image(texture));
    shape.reset(new core::cvdata::ShapeAppearance(core::cvdata::ShapeFactory::rectangle(kSide, kSide, 0, textureImage)));
    model.reset(new models::ObjModel(shape, boost::shared_ptr<models::DynamicModel>(new models::RandomWalkModel(6)),
                                     core::cvdata::Pose3DRigid()));
  }

  // n targets at the pose data (tx, ty, tz, rx, ry, rz), warped for the camera.
  models::TargetPtrVector targets(size_t n, const std::vector<double>& pose) {
    models::TargetPtrVector list;
    model->addNewTargets(n, list);
    for (auto& t : list) setPose(*t, pose);
    return list;
  }

  void setPose(models::Target& t, const std::vector<double>& pose) {
    t.activeState(0)->setPoseData(math::Vector(pose));
    warp.warpUpdate(*t.activeState(0), -1);
  }

  // The frame with the square at pose over a uniform grey background, three channels.
  cv::Mat render(const std::vector<double>& pose) const {
    const double h = kSide / 2;
    std::vector<cv::Point3d> corners = {{-h, -h, 0}, {h, -h, 0}, {h, h, 0}, {-h, h, 0}};
    std::vector<cv::Point2d> img;
    cv::projectPoints(corners, cv::Vec3d(pose[3], pose[4], pose[5]), cv::Vec3d(pose[0], pose[1], pose[2]),
                      sensor.k_3x3().mat(), cv::noArray(), img);
    // Texture coordinates (0,0), (1,0), (1,1), (0,1) with v = 0 on the bottom row.
    const double T = kTexture;
    std::vector<cv::Point2f> src = {{0.f, float(T)}, {float(T), float(T)}, {float(T), 0.f}, {0.f, 0.f}};
    std::vector<cv::Point2f> dst;
    for (const auto& p : img) dst.emplace_back(float(p.x), float(p.y));
    cv::Mat frame(kHeight, kWidth, CV_8UC3, cv::Scalar(128, 128, 128));
    cv::warpPerspective(texture, frame, cv::getPerspectiveTransform(src, dst), frame.size(), cv::INTER_LINEAR,
                        cv::BORDER_TRANSPARENT);
    return frame;
  }

  input::ImageSensor sensor;
  std::vector<input::ImageSensor*> sensors;
  modelprojection::Warp warp;
  cv::Mat texture;  // CV_8UC3
  boost::shared_ptr<core::cvdata::Image> textureImage;
  boost::shared_ptr<core::cvdata::ShapeAppearance> shape;
  std::unique_ptr<models::ObjModel> model;
};

}  // namespace test
}  // namespace zorvek

#endif
