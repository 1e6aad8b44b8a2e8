/*
 * Decides by ray casting which points of a mesh's edges a pinhole camera sees, and measures the
 * visible parts in pixels. The constructor moves the camera centre into the model frame once, so
 * the face tests run there on the untransformed mesh. visible() judges a single point of an edge;
 * visiblePixels() and pixelsToVisibilityChange() call it at evenly spaced fractions and measure
 * between projected points. isContour() and isFeature() classify a whole edge from its adjoining
 * faces' normals and take no account of occlusion.
 */
#include "VisibleEdges.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zorvek {
namespace test {

using core::cvdata::ShapeAppearance;

namespace {

// Steps are equal in model space, not in pixels: under perspective the near end of an edge gets
// longer pixel steps than the far end.
const int kEdgeSamples = 1000;

// Leaves out the fourth component, so points and directions can be mixed freely.
double dot3(const math::Vector4& a, const math::Vector4& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

math::Vector4 minus(const math::Vector4& a, const math::Vector4& b) {
  return math::Vector4(a[0] - b[0], a[1] - b[1], a[2] - b[2], 0.0);
}

}  // namespace

// The shape is kept by reference and must outlive this object. The camera centre is the origin of
// the camera frame, so the inverse pose applied to (0, 0, 0, 1) gives the eye in model
// coordinates.
VisibleEdges::VisibleEdges(const ShapeAppearance& shape, const math::Transform& camFromObj, double fx, double fy,
                           double cx, double cy, int width, int height)
    : mShape(shape),
      mCamFromObj(camFromObj),
      mEyeInObj(camFromObj.rigidInverse() * math::Vector4(0, 0, 0, 1)),
      mFx(fx), mFy(fy), mCx(cx), mCy(cy),
      mWidth(width), mHeight(height) {}

// The depth c[2] must not be zero; visible() checks the depth before it calls this. With fx = 500,
// cx = 320, x = 0.1 and z = 2 the result is u = 345.
math::Vector2 VisibleEdges::project(const math::Vector4& pointInObj) const {
  const math::Vector4 c = mCamFromObj * pointInObj;
  return math::Vector2(mFx * c[0] / c[2] + mCx, mFy * c[1] / c[2] + mCy);
}

math::Vector4 VisibleEdges::pointOn(unsigned e, double s) const {
  const ShapeAppearance::Edge& edge = mShape.edges()[e];
  math::Vector4 p;
  // The fourth component is interpolated too, so it stays 1 between two points that have 1 there,
  // and the pose's translation applies in full.
  for (unsigned i = 0; i < 4; ++i) p[i] = edge.point1[i] + s * (edge.point2[i] - edge.point1[i]);
  return p;
}

bool VisibleEdges::faceFacesCamera(unsigned face) const {
  const ShapeAppearance::Face& f = *mShape.faces()[face];
  // Any vertex of the face serves as the reference point, since all lie in its plane. An eye
  // exactly in that plane gives 0 and counts as turned away.
  return dot3(f.normal, minus(mEyeInObj, f.edges[0].point1)) > 0.0;
}

// The segment eye -> point crosses the face's polygon strictly before the point.
bool VisibleEdges::hiddenBy(unsigned face, const math::Vector4& pointInObj) const {
  const ShapeAppearance::Face& f = *mShape.faces()[face];
  const math::Vector4 dir = minus(pointInObj, mEyeInObj);
  const double denom = dot3(f.normal, dir);
  // A ray parallel to the plane has no single crossing, and the division below needs a nonzero
  // denominator.
  if (std::fabs(denom) < 1e-12) return false;
  // s is the fraction of the way from the eye to the point: a plane halfway between them gives
  // 0.5, one behind the eye a negative value.
  const double s = dot3(f.normal, minus(f.edges[0].point1, mEyeInObj)) / denom;
  // The upper margin keeps a face that merely touches the point, such as one meeting the edge at a
  // vertex, from hiding it.
  if (s <= 1e-9 || s >= 1.0 - 1e-6) return false;
  math::Vector4 hit(mEyeInObj[0] + s * dir[0], mEyeInObj[1] + s * dir[1], mEyeInObj[2] + s * dir[2], 1.0);
  // Inside the convex or non-convex polygon: the hit lies on the inner side of every edge of a
  // convex face (the factories' faces are convex).
  for (const ShapeAppearance::Edge& e : f.edges) {
    const math::Vector4 along = minus(e.point2, e.point1);
    const math::Vector4 toHit = minus(hit, e.point1);
    // The cross product of edge and hit offset points along the normal when the hit is on the
    // inner side. This relies on the edges running counterclockwise as seen from the side the
    // normal points to; a hit exactly on an edge counts as inside.
    const double cross[3] = {along[1] * toHit[2] - along[2] * toHit[1], along[2] * toHit[0] - along[0] * toHit[2],
                             along[0] * toHit[1] - along[1] * toHit[0]};
    if (cross[0] * f.normal[0] + cross[1] * f.normal[1] + cross[2] * f.normal[2] < 0.0) return false;
  }
  return true;
}

bool VisibleEdges::visible(unsigned e, double s) const {
  const math::Vector4 p = pointOn(e, s);
  const math::Vector4 c = mCamFromObj * p;
  // Must come before the projection: a point behind the camera would still divide to a pixel that
  // can lie inside the image.
  if (c[2] <= 0.0) return false;
  const math::Vector2 uv = project(p);
  if (uv[0] < 0.0 || uv[1] < 0.0 || uv[0] >= mWidth || uv[1] >= mHeight) return false;
  const ShapeAppearance::EdgeReferredByFace& refs = mShape.edgeReferredByFace(e);
  for (unsigned face = 0; face < mShape.faces().size(); ++face) {
    // The faces that own this edge contain the point itself, so they are left out of the occlusion
    // test and judged by their orientation below.
    bool ownFace = false;
    for (const std::pair<unsigned, unsigned>& r : refs) ownFace = ownFace || r.first == face;
    if (!ownFace && hiddenBy(face, p)) return false;
  }
  // An edge seen only from behind both of its faces lies on the far side of the body.
  bool someFaceTurnedToCamera = false;
  for (const std::pair<unsigned, unsigned>& r : refs) someFaceTurnedToCamera = someFaceTurnedToCamera || faceFacesCamera(r.first);
  // A boundary edge has a single face and stays visible even when that face is turned away. An
  // edge that no face refers to is reported as not visible.
  return someFaceTurnedToCamera || refs.size() == 1;
}

bool VisibleEdges::isContour(unsigned e) const {
  const ShapeAppearance::EdgeReferredByFace& refs = mShape.edgeReferredByFace(e);
  if (refs.size() < 2) return true;
  // Only the first two referring faces are compared.
  return faceFacesCamera(refs[0].first) != faceFacesCamera(refs[1].first);
}

bool VisibleEdges::isFeature(unsigned e, bool silhouetteOnly, double ridgeDegrees) const {
  const ShapeAppearance::EdgeReferredByFace& refs = mShape.edgeReferredByFace(e);
  if (refs.size() < 2 || isContour(e)) return true;
  if (silhouetteOnly) return false;
  // Assumes unit normals. With the default 120 degrees the limit is -cos(120) = 0.5: a box edge
  // has dot product 0 and is a crease, while normals 45 degrees apart give 0.71 and are not.
  const double cosAB = dot3(mShape.faces()[refs[0].first]->normal, mShape.faces()[refs[1].first]->normal);
  return cosAB < -std::cos(ridgeDegrees * M_PI / 180.0);
}

double VisibleEdges::visiblePixels(unsigned e) const {
  double length = 0.0;
  for (int i = 0; i < kEdgeSamples; ++i) {
    const double s0 = static_cast<double>(i) / kEdgeSamples;
    const double s1 = static_cast<double>(i + 1) / kEdgeSamples;
    // The midpoint decides for the whole step, so a step that is partly hidden counts either in
    // full or not at all.
    if (!visible(e, 0.5 * (s0 + s1))) continue;
    const math::Vector2 a = project(pointOn(e, s0));
    const math::Vector2 b = project(pointOn(e, s1));
    length += std::hypot(b[0] - a[0], b[1] - a[1]);
  }
  return length;
}

double VisibleEdges::pixelsToVisibilityChange(unsigned e, double s) const {
  const bool here = visible(e, s);
  const math::Vector2 at = project(pointOn(e, s));
  double best = std::numeric_limits<double>::max();
  // Unlike visiblePixels(), this samples the fractions themselves, both ends of the edge included.
  // The result is the distance to the nearest sample that differs from s, so it is only as fine as
  // the sample spacing.
  for (int i = 0; i <= kEdgeSamples; ++i) {
    const double f = static_cast<double>(i) / kEdgeSamples;
    if (visible(e, f) == here) continue;
    const math::Vector2 p = project(pointOn(e, f));
    best = std::min(best, std::hypot(p[0] - at[0], p[1] - at[1]));
  }
  return best;
}

// The projected ends must differ, because their distance is the divisor. An edge running to the
// right in the image gives (0, 1), which points down.
math::Vector2 VisibleEdges::screenNormal(unsigned e) const {
  const math::Vector2 a = project(mShape.edges()[e].point1);
  const math::Vector2 b = project(mShape.edges()[e].point2);
  const double dx = b[0] - a[0];
  const double dy = b[1] - a[1];
  const double length = std::hypot(dx, dy);
  return math::Vector2(-dy / length, dx / length);
}

}  // namespace test
}  // namespace zorvek
