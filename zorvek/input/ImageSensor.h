#ifndef ZORVEK_INPUT_IMAGESENSOR_H
#define ZORVEK_INPUT_IMAGESENSOR_H

#include "zorvek/input/AbstractSensor.h"
#include "zorvek/math/Matrix.h"
#include "zorvek/math/SquareMatrix.h"

#include <string>

namespace zorvek {
namespace input {

// A calibrated pinhole camera: image size in pixels, intrinsics K and its placement
// (sensorPosition(), camera-from-world). Camera frame: x right, y down, z forward (the viewing
// direction); a camera-frame point (X, Y, Z) maps to pixels (u, v) = (fx X / Z + s Y / Z + cx,
// fy Y / Z + cy), s the skew (0 unless a calibration file gives one).
class ImageSensor : public AbstractSensor {
public:
  // width, height > 0; fx, fy > 0 (InputException otherwise).
  ImageSensor(int width, int height, double fx, double fy, double cx, double cy,
              const math::Transform& camFromWorld = math::Transform());
  // From an OpenCV calibration file written by cv::FileStorage (YAML, XML or JSON, told apart
  // by the content; not compressed): camera_matrix (an opencv-matrix of 3 x 3 single-channel
  // finite values, last row 0 0 1, positive focal lengths), image_width, image_height (positive
  // integers). The file must be a regular file of at most
  // core::util::FileLimits::kMaxCalibrationFileBytes whose maps, sequences or elements nest at
  // most kMaxCalibrationNesting deep (counted before parsing). A missing, unreadable, oversized or
  // malformed file throws InputException naming the file and what is wrong; the matrix node
  // is checked before any of its values is read.
  explicit ImageSensor(const std::string& calibrationFile, const math::Transform& camFromWorld = math::Transform());
  ~ImageSensor() override;

  // Image size in pixels.
  void projectionLayerSize(int& width, int& height) const;
  // Image size and focal length in pixels (fy, the vertical focal length, which sets the
  // vertical field of view).
  void projectionLayerSize(int& width, int& height, double& focal) const;

  // [fx s cx; 0 fy cy; 0 0 1].
  const math::SquareMatrix& k_3x3() const { return mK3; }
  // [K | 0], 3 x 4.
  const math::Matrix& k_3x4() const { return mK4; }

private:
  void setIntrinsics(int width, int height, const math::SquareMatrix& K);

  int mWidth;
  int mHeight;
  math::SquareMatrix mK3;
  math::Matrix mK4;
};

}  // namespace input
}  // namespace zorvek

#endif
