#include "zorvek/input/ImageSensor.h"

#include "zorvek/core/util/FileLimits.h"
#include "zorvek/input/CalibrationNesting.h"
#include "zorvek/input/InputException.h"

#include <opencv2/core/persistence.hpp>

#include <cmath>
#include <string>
#include <vector>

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
  throw InputException("ImageSensor::ImageSensor(): calibration file \"" + file + "\": " + what);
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

// OpenCV's YAML parser loops forever on some damaged files: after the first document it skips
// three bytes and can land on a lone '-' or a "..." marker it never leaves. A calibration file is
// one document, so only that layout is passed on: "%YAML:1.x" (or "%YAML 1.x") on the first
// line, at most one "---" line before the content, the content starting in column 0, and no other
// line starting with '-', '.' or '%' in column 0. Empty when the text keeps to it.
std::string yamlLayoutProblem(const std::string& text) {
  if (text.compare(0, 8, "%YAML:1.") != 0 && text.compare(0, 8, "%YAML 1.") != 0) {
    return "does not start with %YAML:1.0";
  }
  size_t pos = text.find('\n');
  bool content = false, marker = false;
  size_t line = 1;
  while (pos != std::string::npos && pos + 1 < text.size()) {
    const size_t start = pos + 1;
    pos = text.find('\n', start);
    const std::string l = text.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    ++line;
    const size_t first = l.find_first_not_of(" \t\r");
    if (first == std::string::npos || l[first] == '#') continue;
    const std::string where = " (line " + std::to_string(line) + ")";
    if (l.compare(0, 3, "---") == 0 && l.find_first_not_of(" \t\r", 3) == std::string::npos) {
      if (content || marker) return "holds more than one YAML document" + where;
      marker = true;
      continue;
    }
    if (l[0] == '-' || l[0] == '.' || l[0] == '%') return "has a line the YAML reader does not take" + where;
    if (!content && first != 0) return "does not start its content in the first column" + where;
    content = true;
  }
  return std::string();
}

// OpenCV's XML parser reads through a null pointer on some damaged files (a declaration cut off
// before its "?>", found by fuzzing). Only the layout it writes is passed on: the declaration
// closed on its own line, then the <opencv_storage> element as the whole rest of the text.
// Empty when the text keeps to it.
std::string xmlLayoutProblem(const std::string& text) {
  static const std::string kOpen = "<opencv_storage>", kClose = "</opencv_storage>";
  const size_t lineEnd = text.find('\n');
  const size_t declEnd = text.find("?>");
  if (declEnd == std::string::npos || (lineEnd != std::string::npos && declEnd > lineEnd)) {
    return "has an XML declaration that does not close on its first line";
  }
  const size_t root = text.find_first_not_of(" \t\r\n", declEnd + 2);
  if (root == std::string::npos || text.compare(root, kOpen.size(), kOpen) != 0) {
    return "does not hold an <opencv_storage> element after its XML declaration";
  }
  const size_t last = text.find_last_not_of(" \t\r\n");
  if (last + 1 < root + kOpen.size() + kClose.size() ||
      text.compare(last + 1 - kClose.size(), kClose.size(), kClose) != 0) {
    return "does not end with </opencv_storage>";
  }
  return std::string();
}

// The opencv-matrix node (rows, cols, dt, data) checked before any value is read: a garbled
// size must not decide an allocation.
math::SquareMatrix readCameraMatrix(const cv::FileNode& n, const std::string& file) {
  if (n.empty() || n.isNone()) calibrationError(file, "no camera_matrix");
  if (!n.isMap()) calibrationError(file, "camera_matrix is not a matrix");
  const cv::FileNode rows = n["rows"], cols = n["cols"], dt = n["dt"], data = n["data"];
  if (!rows.isInt() || !cols.isInt() || !dt.isString() || !data.isSeq()) {
    calibrationError(file, "camera_matrix is not a matrix (rows, cols, dt and data are needed)");
  }
  if (static_cast<int>(rows) != 3 || static_cast<int>(cols) != 3) calibrationError(file, "camera_matrix is not 3 x 3");
  const std::string type = static_cast<std::string>(dt);
  if (type.size() != 1 || std::string("ucwsifd").find(type[0]) == std::string::npos) {
    calibrationError(file, "camera_matrix has the element type '" + type + "' (one channel is needed)");
  }
  if (data.size() != 9) {
    calibrationError(file, "camera_matrix holds " + std::to_string(data.size()) + " values where 9 are needed");
  }
  math::SquareMatrix K(3);
  for (int i = 0; i < 9; ++i) {
    const cv::FileNode v = data[i];
    if (!v.isInt() && !v.isReal()) calibrationError(file, "camera_matrix holds a value that is not a number");
    K(i / 3, i % 3) = v.real();
    if (!std::isfinite(K(i / 3, i % 3))) calibrationError(file, "camera_matrix holds a value that is not finite");
  }
  if (K(1, 0) != 0.0 || K(2, 0) != 0.0 || K(2, 1) != 0.0 || K(2, 2) != 1.0) {
    calibrationError(file, "camera_matrix is not an intrinsic matrix [fx s cx; 0 fy cy; 0 0 1]");
  }
  if (!(K(0, 0) > 0.0) || !(K(1, 1) > 0.0)) {
    calibrationError(file, "camera_matrix has a focal length that is not positive");
  }
  return K;
}

}  // namespace

ImageSensor::ImageSensor(int width, int height, double fx, double fy, double cx, double cy,
                         const math::Transform& camFromWorld)
    : AbstractSensor(camFromWorld), mWidth(0), mHeight(0) {
  if (width <= 0 || height <= 0) {
    throw InputException("ImageSensor::ImageSensor(): image size " + std::to_string(width) + " x " +
                         std::to_string(height) + " is not positive");
  }
  if (!(fx > 0.0) || !(fy > 0.0)) {
    throw InputException("ImageSensor::ImageSensor(): focal lengths " + std::to_string(fx) + ", " + std::to_string(fy) +
                         " are not both positive");
  }
  if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(fx) || !std::isfinite(fy)) {
    throw InputException("ImageSensor::ImageSensor(): the intrinsics must be finite");
  }
  setIntrinsics(width, height, intrinsics(fx, fy, cx, cy));
}

ImageSensor::ImageSensor(const std::string& calibrationFile, const math::Transform& camFromWorld)
    : AbstractSensor(camFromWorld), mWidth(0), mHeight(0) {
  // Read from memory so that the size limit bounds what the parser sees.
  std::vector<unsigned char> bytes;
  const std::string problem =
      core::util::readWholeFile(calibrationFile, core::util::FileLimits::kMaxCalibrationFileBytes, bytes);
  if (!problem.empty()) calibrationError(calibrationFile, problem);
  if (bytes.empty()) calibrationError(calibrationFile, "is empty");
  const std::string text(bytes.begin(), bytes.end());
  if (text.find('\0') != std::string::npos) calibrationError(calibrationFile, "holds a zero byte");

  // The parser may throw other standard exceptions (std::length_error, std::bad_alloc) on
  // damaged text; every one becomes this constructor's error.
  // The parser tells the formats apart by the first bytes; anything but XML and JSON is YAML.
  const bool xml = text.compare(0, 5, "<?xml") == 0;
  const bool json = !xml && text[0] == '{';
  if (!json) {
    const std::string layout = xml ? xmlLayoutProblem(text) : yamlLayoutProblem(text);
    if (!layout.empty()) calibrationError(calibrationFile, layout);
  }
  // The parser recurses once per level: deep nesting would overflow the stack.
  const std::string nesting = calibrationNestingProblem(
      text, xml ? CalibrationFormat::Xml : json ? CalibrationFormat::Json : CalibrationFormat::Yaml,
      core::util::FileLimits::kMaxCalibrationNesting);
  if (!nesting.empty()) calibrationError(calibrationFile, nesting);

  cv::FileStorage fs;
  math::SquareMatrix K(3);
  int width = 0, height = 0;
  try {
    if (!fs.open(text, cv::FileStorage::READ | cv::FileStorage::MEMORY)) {
      calibrationError(calibrationFile, "cannot be parsed");
    }
    K = readCameraMatrix(fs["camera_matrix"], calibrationFile);
    width = readSize(fs, calibrationFile, "image_width");
    height = readSize(fs, calibrationFile, "image_height");
  } catch (const InputException&) {
    throw;
  } catch (const cv::Exception& e) {
    calibrationError(calibrationFile, std::string("cannot be parsed: ") + e.what());
  } catch (const std::exception& e) {
    calibrationError(calibrationFile, std::string("cannot be parsed: ") + e.what());
  }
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
