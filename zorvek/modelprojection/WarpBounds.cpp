// Screen bounds of one link in one camera: the four bound operations of Warp.
#include "zorvek/modelprojection/Warp.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/core/cvdata/pose/Pose.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/modelprojection/ModelProjectionException.h"

#include <opencv2/core/core_c.h>
#include <opencv2/imgproc/imgproc_c.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace zorvek {
namespace modelprojection {

using core::cvdata::Pose;
using core::cvdata::ShapeAppearance;

namespace {

// op names the Warp operation in the messages.
core::cvdata::Pose& poseOf(const boost::shared_ptr<core::State>& state, const char* op) {
  // The pointer is tested before pose() is called through it, so a null state ends in the
  // exception and not in a null dereference.
  if (!state || !state->pose()) {
    throw ModelProjectionException(std::string("Warp::") + op + "(): the state or its pose is null");
  }
  return *state->pose();
}

// Hands out a reference to the shape the model points to, so the result is usable just as long as
// the model keeps that shape.
const ShapeAppearance& shapeOf(const models::ObjModel& model, const char* op) {
  const ShapeAppearance* shape = model.getShapeApp();
  if (!shape) {
    throw ModelProjectionException(std::string("Warp::") + op + "(): the object model has no shape appearance");
  }
  return *shape;
}

// The cast reads the type as a signed 32-bit number, so a type whose bit 31 is set comes out
// negative and counts as an image-plane pose: 0x80000000 becomes -2147483648.
bool isImagePlane(const Pose& pose) { return static_cast<int32_t>(pose.type()) < 0; }

// Corners of the link's bounding box (rows x, y, z; column 0 = minimum, 1 = maximum): 4 at
// z = 0 for image-plane poses, else 8 with z = zmin for the first four and zmax for the rest.
// Returns their number; xyz[i] holds corner i.
int boxCorners(const ShapeAppearance& shape, const Pose& pose, int link, double (&xyz)[8][3]) {
  double sizeX, sizeY, sizeZ, radius;
  shape.getShapeBoundingLimits(sizeX, sizeY, sizeZ, radius, link);
  const math::Matrix& box = shape.getBoundingBox(link);
  const double x0 = box(0, 0), x1 = box(0, 1), y0 = box(1, 0), y1 = box(1, 1);
  const bool flat = isImagePlane(pose);
  // An image-plane pose gets one layer at z = 0, whatever z range the box has, so callers must
  // loop to the returned count: entries 4 to 7 of xyz stay unset then.
  const int layers = flat ? 1 : 2;
  int n = 0;
  for (int i = 0; i < layers; ++i) {
    const double z = flat ? 0.0 : box(2, i);
    // x changes fastest, then y, then the layer. Corner 5 is thus the second corner of the second
    // layer: (x1, y0, zmax).
    const double corners[4][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}};
    for (const auto& c : corners) {
      xyz[n][0] = c[0];
      xyz[n][1] = c[1];
      xyz[n][2] = z;
      ++n;
    }
  }
  return n;
}

// Axis-aligned box of projected points; the first point initialises the extremes.
class ScreenBox {
public:
  void add(const math::Vector2& uv) { add(uv[0], uv[1]); }
  void add(const double* uv) { add(uv[0], uv[1]); }
  // Starting from the first point, and not from the zeros in the fields, keeps the image origin
  // out of the box: points with u = 12 and u = 30 must give x = 12 and w = 18, not x = 0 and w =
  // 30.
  void add(double u, double v) {
    if (mEmpty) {
      mMinU = mMaxU = u;
      mMinV = mMaxV = v;
      mEmpty = false;
      return;
    }
    mMinU = std::min(mMinU, u);
    mMaxU = std::max(mMaxU, u);
    mMinV = std::min(mMinV, v);
    mMaxV = std::max(mMaxV, v);
  }
  // Without a point all four results are 0, which looks like a real box at the origin; callers
  // that may have added nothing must ask empty() first.
  void get(double& x, double& y, double& w, double& h) const {
    x = mMinU;
    y = mMinV;
    w = mMaxU - mMinU;
    h = mMaxV - mMinV;
  }
  bool empty() const { return mEmpty; }

private:
  bool mEmpty = true;
  double mMinU = 0.0, mMaxU = 0.0, mMinV = 0.0, mMaxV = 0.0;
};

}  // namespace

// Projects the box corners and takes their extremes, so the result encloses the bounding box of
// the link and can be larger than the outline of its faces. The outputs are written last; an
// exception from the checks leaves them as they were.
void Warp::getScreenBoundingLimits(const boost::shared_ptr<core::State>& state, const models::ObjModel& model,
                                   double& x, double& y, double& w, double& h, int cam, int link) const {
  Pose& pose = poseOf(state, "getScreenBoundingLimits");
  ScreenBox box;
  double corners[8][3], uv[2];
  const int n = boxCorners(shapeOf(model, "getScreenBoundingLimits"), pose, link, corners);
  for (int i = 0; i < n; ++i) {
    warpPoint(pose, corners[i], uv, nullptr, nullptr, cam, link);
    box.add(uv);
  }
  box.get(x, y, w, h);
}

// The circle is centred on the projected link origin, not on the middle of the box. For poses
// outside the image plane the radius comes from similar triangles and needs a depth above zero:
// focal 800, sphere radius 50 and depth 1000 give 800 * 50 / 1000 = 40 pixels.
void Warp::getScreenBoundingCircle(const boost::shared_ptr<core::State>& state, const models::ObjModel& model,
                                   double& cx, double& cy, double& r, int cam, int link) const {
  Pose& pose = poseOf(state, "getScreenBoundingCircle");
  const ShapeAppearance& shape = shapeOf(model, "getScreenBoundingCircle");
  int width = 0, height = 0;
  double focal = 0.0;
  // Of the three results just the focal length is used, for the sphere case below.
  getImageSensor(static_cast<unsigned>(cam))->projectionLayerSize(width, height, focal);
  math::Vector2 centre, uv;
  warpPoint(pose, math::Vector4(0.0, 0.0, 0.0, 1.0), centre, nullptr, cam, link);
  double sizeX, sizeY, sizeZ, radius;
  shape.getShapeBoundingLimits(sizeX, sizeY, sizeZ, radius, link);
  double radiusOut;
  if (isImagePlane(pose)) {
    // Largest distance from the centre to the projected half-extents along x and y.
    const math::Vector4 ends[4] = {math::Vector4(-0.5 * sizeX, 0.0, 0.0, 1.0), math::Vector4(0.5 * sizeX, 0.0, 0.0, 1.0),
                                   math::Vector4(0.0, -0.5 * sizeY, 0.0, 1.0), math::Vector4(0.0, 0.5 * sizeY, 0.0, 1.0)};
    // Squared distances are compared, so one root at the end is enough. With the centre at (100,
    // 50) and ends at (104, 50) and (100, 53), r2 becomes max(16, 9) = 16 and the radius 4.
    double r2 = 0.0;
    for (const math::Vector4& end : ends) {
      warpPoint(pose, end, uv, nullptr, cam, link);
      const double du = uv[0] - centre[0], dv = uv[1] - centre[1];
      r2 = std::max(r2, du * du + dv * dv);
    }
    radiusOut = std::sqrt(r2);
  } else {
    // Pinhole scale of the bounding sphere at the depth of the link origin.
    radiusOut = focal * radius / pose.getCamTDepth(cam, link);
  }
  cx = centre[0];
  cy = centre[1];
  r = radiusOut;
}

void Warp::getScreenRotatedBoundingLimits(const boost::shared_ptr<core::State>& state, const models::ObjModel& model,
                                          double& cx, double& cy, double& w, double& h, double& angle, int cam,
                                          int link) const {
  Pose& pose = poseOf(state, "getScreenRotatedBoundingLimits");
  double corners[8][3], uv[2];
  const int n = boxCorners(shapeOf(model, "getScreenRotatedBoundingLimits"), pose, link, corners);
  std::vector<CvPoint> pixels;
  for (int i = 0; i < n; ++i) {
    warpPoint(pose, corners[i], uv, nullptr, nullptr, cam, link);
    // The point matrix below holds 32-bit integer pairs, so corners are rounded to the nearest
    // pixel first: (10.6, 20.2) becomes (11, 20). The rectangle can therefore differ slightly from
    // the one around the exact projections.
    pixels.push_back(cvPoint(cvRound(uv[0]), cvRound(uv[1])));
  }
  // Releases the matrix on each way out of the function, also when one of the OpenCV calls below
  // throws.
  struct MatRelease {
    CvMat* mat;
    ~MatRelease() { cvReleaseMat(&mat); }
  } guard{cvCreateMat(1, static_cast<int>(pixels.size()), CV_32SC2)};
  CvMat* points = guard.mat;
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    CV_MAT_ELEM(*points, CvPoint, 0, static_cast<int>(i)) = pixels[i];
  }
  // The sequence is built in these two local headers and refers to the matrix data without copying
  // it, so header, block and points must all live until cvMinAreaRect2 has returned.
  CvContour header;
  CvSeqBlock block;
  CvSeq* seq = cvPointSeqFromMat(CV_SEQ_KIND_CURVE | CV_SEQ_FLAG_CLOSED, points, &header, &block);
  const CvBox2D rect = cvMinAreaRect2(seq, nullptr);
  cx = rect.center.x;
  cy = rect.center.y;
  // Sizes handed out exchanged.
  w = rect.size.height;
  h = rect.size.width;
  // The angle is passed on as OpenCV gives it, although the sizes are exchanged: it belongs to the
  // side rect.size.width, which the caller receives as h. A 30 x 10 rectangle arrives as w = 10, h
  // = 30.
  angle = rect.angle;
}

void Warp::getScreenBoundingLimitsOfFace(const boost::shared_ptr<core::State>& state, const models::ObjModel& model,
                                         unsigned faceId, double& x, double& y, double& w, double& h, int cam,
                                         int link) const {
  Pose& pose = poseOf(state, "getScreenBoundingLimitsOfFace");
  const std::vector<ShapeAppearance::FacePtr>& faces = shapeOf(model, "getScreenBoundingLimitsOfFace").faces();
  // Ids count from 0, so 12 faces allow 0 to 11, and a shape without faces rejects any id.
  if (faceId >= faces.size()) {
    throw ModelProjectionException("ERROR: Face id is too high!");
  }
  ScreenBox box;
  math::Vector2 uv;
  // Taking the first point of each edge is enough for a closed outline, where the end of one edge
  // is the start of another. The link chooses the transformation and is not compared with the
  // face, so the caller must pass the link the face belongs to.
  for (const ShapeAppearance::Edge& edge : faces[faceId]->edges) {
    warpPoint(pose, edge.point1, uv, nullptr, cam, link);
    box.add(uv);
  }
  if (box.empty()) {
    return;  // a face without edges: outputs untouched
  }
  box.get(x, y, w, h);
}

}  // namespace modelprojection
}  // namespace zorvek
