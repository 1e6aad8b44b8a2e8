/*
 * Draws the edges of a shape as line segments, placed by the pose and projected through the warp.
 * Arguments and edge links are checked before anything is drawn, so a call refused by these checks
 * leaves the image as it was. When only front faces of a 3-D pose are wanted, a first pass marks
 * each face as visible or hidden, and the drawing loop then skips edges without a visible face.
 */
#include "zorvek/output/Output.h"

#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/core/cvdata/pose/Pose.h"
#include "zorvek/core/util/Exception.h"
#include "zorvek/math/Transform.h"
#include "zorvek/math/Vector2.h"
#include "zorvek/math/Vector4.h"
#include "zorvek/modelprojection/Warp.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace zorvek {
namespace output {

namespace {

// Fractional bits of the line end points handed to OpenCV.
constexpr int kShiftBits = 4;
// Sixteen steps per pixel: coordinate 2.53 becomes 40.48, is rounded to 40, and cv::line reads it
// as 2.5.
constexpr double kShiftScale = 1 << kShiftBits;

// Camera-frame point of the model point p of one link: camT p.
void toCamera(const math::Transform& camT, const math::Vector4& p, double out[3]) {
  for (unsigned r = 0; r < 3; ++r) out[r] = camT(r, 0) * p[0] + camT(r, 1) * p[1] + camT(r, 2) * p[2] + camT(r, 3);
}

// The camera model and OpenCV drawing both put integer coordinates at pixel centres.
cv::Point toCvPoint(const math::Vector2& uv) {
  return cv::Point(static_cast<int>(std::lround(uv[0] * kShiftScale)),
                   static_cast<int>(std::lround(uv[1] * kShiftScale)));
}

// Finite and small enough for OpenCV's fixed-point line end points; OpenCV clips the rest.
bool drawable(const math::Vector2& uv) {
  // At this limit the scaled value is 1.6e7, which fits an int, so the casts in toCvPoint cannot
  // overflow. NaN and infinity fail the comparisons below.
  constexpr double kLimit = 1e6;
  return std::fabs(uv[0]) < kLimit && std::fabs(uv[1]) < kLimit;
}

}  // namespace

void Output::drawPose(core::cvdata::Image& image, const core::cvdata::ShapeAppearance* shape,
                      const modelprojection::Warp* warp, core::cvdata::Pose& pose, int thickness, CvScalar colour,
                      bool frontFacesOnly, bool antiAliased, int cam) {
  if (image.iplImage() == nullptr) throw core::Exception("Output::drawPose(): the image is empty");
  if (shape == nullptr) throw core::Exception("Output::drawPose(): no shape given");
  if (warp == nullptr) throw core::Exception("Output::drawPose(): no warp given");
  if (cam < 0 || static_cast<unsigned>(cam) >= warp->getImageSensorCount()) {
    throw core::Exception("Output::drawPose(): camera index " + std::to_string(cam) +
                          " is not below the sensor count " + std::to_string(warp->getImageSensorCount()));
  }
  if (thickness < 1) {
    throw core::Exception("Output::drawPose(): thickness " + std::to_string(thickness) + " is below 1");
  }

  // A pose with both bits set, or neither, is handled as an image-plane pose: no face is hidden
  // and no depth is tested.
  const bool is3D = (pose.type() & core::cvdata::CvData::POSE_3D_BIT) != 0 &&
                    (pose.type() & core::cvdata::CvData::POSE_2D_BIT) == 0;
  const std::vector<core::cvdata::ShapeAppearance::Edge>& edges = shape->edges();
  for (const core::cvdata::ShapeAppearance::Edge& e : edges) {
    if (e.link >= pose.links()) {
      throw core::Exception("Output::drawPose(): edge link " + std::to_string(e.link) + " is not below the pose's " +
                            std::to_string(pose.links()) + " links");
    }
  }

  // Front faces of a 3-D pose: the camera-frame normal points towards the camera centre.
  std::vector<bool> faceVisible(shape->faces().size(), true);
  if (is3D && frontFacesOnly) {
    for (size_t f = 0; f < shape->faces().size(); ++f) {
      const core::cvdata::ShapeAppearance::Face& face = *shape->faces()[f];
      // Such a face stays marked visible: it has no edge point to test, or no link to place it by.
      if (face.edges.empty() || face.link >= pose.links()) continue;
      math::Transform camT;
      warp->getPoseCameraT(pose, camT, cam, face.link);
      double p[3];
      toCamera(camT, face.edges[0].point1, p);
      // The normal is a direction, so the translation column of camT is left out, unlike in
      // toCamera.
      double n[3];
      for (unsigned r = 0; r < 3; ++r)
        n[r] = camT(r, 0) * face.normal[0] + camT(r, 1) * face.normal[1] + camT(r, 2) * face.normal[2];
      // The camera centre is the origin here, so p is also the ray to the face. At p = (0, 0, 5) a
      // normal (0, 0, -1) gives -5, visible, and (0, 0, 1) gives 5, hidden. A face seen edge-on
      // gives 0 and counts as hidden.
      faceVisible[f] = n[0] * p[0] + n[1] * p[1] + n[2] * p[2] < 0.0;
    }
  }

  cv::Mat canvas = image.mat();
  const cv::Scalar cvColour(colour.val[0], colour.val[1], colour.val[2], colour.val[3]);
  const int lineType = antiAliased ? cv::LINE_AA : cv::LINE_8;
  for (size_t i = 0; i < edges.size(); ++i) {
    const core::cvdata::ShapeAppearance::Edge& e = edges[i];
    if (is3D && frontFacesOnly) {
      // One visible face is enough, so the outline between a visible and a hidden face is drawn.
      // An edge that no face refers to is skipped.
      bool visible = false;
      for (const auto& ref : shape->edgeReferredByFace(static_cast<unsigned>(i)))
        visible = visible || (ref.first < faceVisible.size() && faceVisible[ref.first]);
      if (!visible) continue;
    }
    if (is3D) {
      math::Transform camT;
      warp->getPoseCameraT(pose, camT, cam, e.link);
      double a[3], b[3];
      toCamera(camT, e.point1, a);
      toCamera(camT, e.point2, b);
      // The negated tests also catch a NaN depth. An edge with one end behind the camera is
      // dropped whole, not cut at the camera plane.
      if (!(a[2] > 0.0) || !(b[2] > 0.0)) continue;
    }
    math::Vector2 uv1, uv2;
    warp->warpPoint(pose, e.point1, uv1, nullptr, cam, e.link);
    warp->warpPoint(pose, e.point2, uv2, nullptr, cam, e.link);
    if (!drawable(uv1) || !drawable(uv2)) continue;
    cv::line(canvas, toCvPoint(uv1), toCvPoint(uv2), cvColour, thickness, lineType, kShiftBits);
  }
}

}  // namespace output
}  // namespace zorvek
