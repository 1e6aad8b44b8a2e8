#ifndef ZORVEK_TESTS_SUPPORT_VISIBLEEDGES_H
#define ZORVEK_TESTS_SUPPORT_VISIBLEEDGES_H

#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/math/Transform.h"
#include "zorvek/math/Vector2.h"
#include "zorvek/math/Vector4.h"

namespace zorvek {
namespace test {

// CPU reference of which parts of a mesh's edges a pinhole camera sees: ray casting against
// every face, independent of OpenGL. The shape is taken as one rigid body posed by camFromObj
// (camera frame x right, y down, z forward; pixels u = fx x / z + cx, v = fy y / z + cy).
class VisibleEdges {
public:
  VisibleEdges(const core::cvdata::ShapeAppearance& shape, const math::Transform& camFromObj, double fx, double fy,
               double cx, double cy, int width, int height);

  math::Vector2 project(const math::Vector4& pointInObj) const;
  // The model point at fraction s in [0, 1] of edge e.
  math::Vector4 pointOn(unsigned e, double s) const;
  // In front of the camera, inside the image and not hidden by any face.
  bool visible(unsigned e, double s) const;
  // Crease (the face normals' dot product below -cos(ridgeDegrees)), contour (one face turned
  // to the camera, the other away) or boundary edge; with silhouetteOnly only contour and
  // boundary edges. Convex bodies only (valleys are not told apart).
  bool isFeature(unsigned e, bool silhouetteOnly, double ridgeDegrees = 120.0) const;
  bool isContour(unsigned e) const;
  // Projected length in pixels of the visible parts of edge e (sampled at 1000 fractions).
  double visiblePixels(unsigned e) const;
  // Distance in pixels along the projected edge from fraction s to the nearest change of
  // visibility (a large value when there is none).
  double pixelsToVisibilityChange(unsigned e, double s) const;
  // Unit normal (-d.y, d.x) of the projected edge, d its pixel direction.
  math::Vector2 screenNormal(unsigned e) const;

private:
  bool faceFacesCamera(unsigned face) const;
  bool hiddenBy(unsigned face, const math::Vector4& pointInObj) const;

  const core::cvdata::ShapeAppearance& mShape;
  math::Transform mCamFromObj;
  math::Vector4 mEyeInObj;
  double mFx, mFy, mCx, mCy;
  int mWidth, mHeight;
};

}  // namespace test
}  // namespace zorvek

#endif
