#include "zorvek/input/ImageSensor.h"

#include <opencv2/core/persistence.hpp>

#include <cmath>
#include <stdexcept>
#include <string>

namespace zorvek {
namespace input {

namespace {

math::SquareMatrix intrinsics(double fx, double fy, double cx, double cy) {
  math::SquareMatrix K(3);
  K(0, 0) = fx;
  K(0, 2) = cx;
  K(1, 1) = fy;
  K(1, 2) = cy;
  K(2, 2) = 1.0;
  return K;
}

[[noreturn]] void calibrationError(const std::string& file, const std::string& what) {
  throw std::runtime_error("ImageSensor: calibration file \"" + file + "\": " + what);
}

int readSize(const cv::FileStorage& fs, const std::string& file, const char* key) {
  const cv::FileNode n = fs[key];
  if (n.empty()) calibrationError(file, std::string("no ") + key);
  if (!n.isInt() && !n.isReal()) calibrationError(file, std::string(key) + " is not a number");
  const double v = n.real();
  if (!(v >= 1.0) || v != std::floor(v) || v > 1e9) {
    calibrationError(file, std::string(key) + " is not a positive integer");
  }
  return static_cast<int>(v);
}

}  // namespace

ImageSensor::ImageSensor(int width, int height, double fx, double fy, double cx, double cy,
                         const math::Transform& camFromWorld)
    : AbstractSensor(camFromWorld), mWidth(0), mHeight(0) {
  if (width <= 0 || height <= 0) throw std::invalid_argument("ImageSensor: the image size must be positive");
  if (!(fx > 0.0) || !(fy > 0.0)) throw std::invalid_argument("ImageSensor: the focal lengths must be positive");
  if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(fx) || !std::isfinite(fy)) {
    throw std::invalid_argument("ImageSensor: the intrinsics must be finite");
  }
  setIntrinsics(width, height, intrinsics(fx, fy, cx, cy));
}

ImageSensor::ImageSensor(const std::string& calibrationFile, const math::Transform& camFromWorld)
    : AbstractSensor(camFromWorld), mWidth(0), mHeight(0) {
  cv::FileStorage fs;
  try {
    if (!fs.open(calibrationFile, cv::FileStorage::READ)) calibrationError(calibrationFile, "cannot be opened");
  } catch (const cv::Exception& e) {
    calibrationError(calibrationFile, std::string("cannot be parsed: ") + e.what());
  }
  cv::Mat m;
  try {
    fs["camera_matrix"] >> m;
  } catch (const cv::Exception&) {
    calibrationError(calibrationFile, "camera_matrix is not a matrix");
  }
  if (m.empty()) calibrationError(calibrationFile, "no camera_matrix");
  if (m.rows != 3 || m.cols != 3 || m.channels() != 1) calibrationError(calibrationFile, "camera_matrix is not 3 x 3");
  m.convertTo(m, CV_64F);
  math::SquareMatrix K(3);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      K(r, c) = m.at<double>(r, c);
      if (!std::isfinite(K(r, c))) calibrationError(calibrationFile, "camera_matrix holds a value that is not finite");
    }
  if (K(1, 0) != 0.0 || K(2, 0) != 0.0 || K(2, 1) != 0.0 || K(2, 2) != 1.0) {
    calibrationError(calibrationFile, "camera_matrix is not an intrinsic matrix [fx s cx; 0 fy cy; 0 0 1]");
  }
  if (!(K(0, 0) > 0.0) || !(K(1, 1) > 0.0)) {
    calibrationError(calibrationFile, "camera_matrix has a focal length that is not positive");
  }
  const int width = readSize(fs, calibrationFile, "image_width");
  const int height = readSize(fs, calibrationFile, "image_height");
  setIntrinsics(width, height, K);
}

ImageSensor::~ImageSensor() {}

void ImageSensor::setIntrinsics(int width, int height, const math::SquareMatrix& K) {
  mWidth = width;
  mHeight = height;
  mK3 = K;
  mK4.resize(3, 4);
  for (unsigned r = 0; r < 3; ++r)
    for (unsigned c = 0; c < 3; ++c) mK4(r, c) = K(r, c);
}

void ImageSensor::projectionLayerSize(int& width, int& height) const {
  width = mWidth;
  height = mHeight;
}

void ImageSensor::projectionLayerSize(int& width, int& height, double& focal) const {
  width = mWidth;
  height = mHeight;
  focal = mK3(1, 1);
}

}  // namespace input
}  // namespace zorvek
