#ifndef ZORVEK_DETECTOR_HANDDETECTORPARTS_H
#define ZORVEK_DETECTOR_HANDDETECTORPARTS_H

// Small helpers shared by the hand detector's source files; not part of its interface.

#include "zorvek/math/Vector3.h"

#include <opencv2/core/core_c.h>

#include <memory>

namespace zorvek {
namespace detector {
namespace handparts {

constexpr double kPi = 3.141592653589793;

// The window of the keyboard pose mode.
constexpr const char* kDetectionWindow = "Detection";

// A scratch image that frees itself.
struct IplImageRelease {
  void operator()(IplImage* i) const { cvReleaseImage(&i); }
};
using IplImagePtr = std::unique_ptr<IplImage, IplImageRelease>;

inline math::Vector3 homogeneous(const CvPoint& p) { return math::Vector3(p.x, p.y, 1.0); }

}  // namespace handparts
}  // namespace detector
}  // namespace zorvek

#endif
