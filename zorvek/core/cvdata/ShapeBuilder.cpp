/*
 * Turns recorded points, faces, materials and edge flags into a finished ShapeAppearance. The add
 * and set methods just append to member lists; the mesh is checked in build(), which fills a local
 * shape. Its phases depend on their order: points are merged first, faces then refer to the merged
 * indices and fill the edge table, and edge flags are looked up in that table once it is complete.
 * Boxes and radii per link come from the merged points. A phase that finds a fault throws, so a
 * partly filled shape is never returned.
 */
#include "zorvek/core/cvdata/ShapeBuilder.h"

#include "zorvek/core/cvdata/ShapeException.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

namespace zorvek {
namespace core {
namespace cvdata {

namespace {

struct V3 {
  double x, y, z;
  V3 operator-(const V3& b) const { return {x - b.x, y - b.y, z - b.z}; }
  double dot(const V3& b) const { return x * b.x + y * b.y + z * b.z; }
  V3 cross(const V3& b) const { return {y * b.z - z * b.y, z * b.x - x * b.z, x * b.y - y * b.x}; }
  double norm() const { return std::sqrt(dot(*this)); }
};

// Relative tolerance of the convexity test: a vertex may lie this far (relative to the sizes
// involved) on the outer side of an edge line, for rounding and slightly non-planar faces.
constexpr double kConvexTolerance = 1e-6;
// A face whose doubled area is below this fraction of its squared longest edge has no area.
constexpr double kDegenerateTolerance = 1e-12;

std::string faceName(size_t f) { return "face " + std::to_string(f); }

// Unit normal by Newell's method (sum of the edges' cross terms), robust for any polygon.
V3 newellNormal(const std::vector<V3>& v, double& length) {
  V3 n{0.0, 0.0, 0.0};
  // For the unit square (0,0), (1,0), (1,1), (0,1) at z = 0 only the third edge adds to n.z, (1 -
  // 0) * (1 + 1) = 2: twice the area, pointing to +z because the corners run counter-clockwise.
  for (size_t k = 0; k < v.size(); ++k) {
    const V3& a = v[k];
    const V3& b = v[(k + 1) % v.size()];
    n.x += (a.y - b.y) * (a.z + b.z);
    n.y += (a.z - b.z) * (a.x + b.x);
    n.z += (a.x - b.x) * (a.y + b.y);
  }
  length = n.norm();
  // With no area the vector stays zero instead of becoming NaN, so the caller has to look at
  // length before it relies on a unit normal.
  if (length > 0.0) {
    n = {n.x / length, n.y / length, n.z / length};
  }
  return n;
}

// Every vertex on the inner side of (or on) every edge line: convex and winding once.
bool isConvex(const std::vector<V3>& v, const V3& n) {
  for (size_t k = 0; k < v.size(); ++k) {
    const V3& a = v[k];
    const V3 e = v[(k + 1) % v.size()] - a;
    // Testing all vertices against each edge, not just the next corner, also rejects a star
    // polygon, which turns the same way at every corner but winds twice.
    for (size_t j = 0; j < v.size(); ++j) {
      if (j == k || j == (k + 1) % v.size()) {
        continue;
      }
      const V3 d = v[j] - a;
      // The cross product grows with both lengths, so scaling the tolerance by them bounds the
      // sine of the angle and makes the test independent of the model's units.
      if (e.cross(d).dot(n) < -kConvexTolerance * e.norm() * d.norm()) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// The returned index counts added points, not merged ones: adding the same position twice gives
// two indices, which mergePoints() later maps to one point of the shape.
unsigned ShapeBuilder::addPoint(double x, double y, double z, uint16_t link) {
  mPoints.push_back({x, y, z, link});
  return static_cast<unsigned>(mPoints.size() - 1);
}

// Nothing is checked here, so the points and the material a face refers to may also be added after
// it, as long as they are there when build() runs.
void ShapeBuilder::addFace(const std::vector<unsigned>& pointIds, const std::vector<math::Vector2>& texCoords,
                           const std::string& material, uint8_t flag) {
  mFaces.push_back({pointIds, texCoords, material, flag});
}

void ShapeBuilder::addMaterial(const ShapeAppearance::Material& material) { mMaterials.push_back(material); }

void ShapeBuilder::setEdgeFlag(unsigned pointA, unsigned pointB, uint8_t flag) {
  mEdgeFlags.push_back({pointA, pointB, flag});
}

void ShapeBuilder::addModelPoint(double x, double y, double z, uint16_t link) {
  mModelPoints.push_back({x, y, z, link});
}

ShapeAppearance ShapeBuilder::build() const {
  if (mFaces.empty()) {
    throw ShapeException("ShapeBuilder::build(): the shape has no faces");
  }
  ShapeAppearance shape;
  // Materials go in before the faces because buildFace() looks them up in the shape by name.
  for (const ShapeAppearance::Material& m : mMaterials) {
    shape.addMaterial(m);
  }

  unsigned maxLink = 0;
  const std::vector<unsigned> merged = mergePoints(shape, maxLink);
  // A link that has model points but no mesh points still needs an entry in the per-link arrays;
  // its radius stays 0.
  for (const PointDesc& p : mModelPoints) {
    maxLink = std::max<unsigned>(maxLink, p.link);
  }

  EdgeTable edges;
  // Faces are appended in the order they were added, so the face numbers stored in the edge
  // references and used in messages are also indices into the shape's faces.
  for (size_t f = 0; f < mFaces.size(); ++f) {
    shape.mFaces.push_back(buildFace(f, merged, shape, edges));
  }
  applyEdgeFlags(merged, edges, shape);
  computeLinkBounds(maxLink, shape);

  for (const PointDesc& p : mModelPoints) {
    shape.addModelPoint(math::Vector4(p.x, p.y, p.z, 1.0), p.link);
  }
  shape.setObjTexture(mObjTexture);
  return shape;
}

// Points with equal coordinates and link become one; the shape's index of every added point.
std::vector<unsigned> ShapeBuilder::mergePoints(ShapeAppearance& shape, unsigned& maxLink) const {
  std::vector<unsigned> merged(mPoints.size());
  std::map<std::tuple<double, double, double, uint16_t>, unsigned> byPosition;
  for (size_t i = 0; i < mPoints.size(); ++i) {
    const PointDesc& p = mPoints[i];
    // This must come before the map lookup: a NaN in the key would break the ordering std::map
    // relies on.
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
      throw ShapeException("ShapeBuilder::build(): point " + std::to_string(i) +
                           " has a coordinate that is not finite");
    }
    // The candidate index is used only if the key is new; otherwise emplace keeps the earlier
    // entry. Adding A, B, A gives merged = {0, 1, 0}. The comparison is exact, so positions that
    // differ by rounding stay separate points.
    auto found = byPosition.emplace(std::make_tuple(p.x, p.y, p.z, p.link), unsigned(shape.mPoints.size()));
    if (found.second) {
      shape.mPoints.push_back({math::Vector4(p.x, p.y, p.z, 1.0), p.link});
      maxLink = std::max<unsigned>(maxLink, p.link);
    }
    merged[i] = found.first->second;
  }
  return merged;
}

// The merged points of face f in order: at least three, known, distinct, of one link.
std::vector<unsigned> ShapeBuilder::faceCorners(size_t f, const std::vector<unsigned>& merged,
                                                const ShapeAppearance& shape) const {
  const FaceDesc& desc = mFaces[f];
  const size_t n = desc.pointIds.size();
  if (n < 3) {
    throw ShapeException("ShapeBuilder::build(): " + faceName(f) + " has " + std::to_string(n) +
                         " points, at least 3 are needed");
  }
  if (!desc.texCoords.empty() && desc.texCoords.size() != n) {
    throw ShapeException("ShapeBuilder::build(): " + faceName(f) + " has " + std::to_string(desc.texCoords.size()) +
                         " texture coordinates for " + std::to_string(n) + " points");
  }
  std::vector<unsigned> ids(n);
  std::set<unsigned> seen;
  for (size_t k = 0; k < n; ++k) {
    if (desc.pointIds[k] >= mPoints.size()) {
      throw ShapeException("ShapeBuilder::build(): " + faceName(f) + " refers to point " +
                           std::to_string(desc.pointIds[k]) + ", only " + std::to_string(mPoints.size()) +
                           " points exist");
    }
    ids[k] = merged[desc.pointIds[k]];
    // Distinctness is tested on merged indices, so two separately added points at the same place
    // are caught as well.
    if (!seen.insert(ids[k]).second) {
      throw ShapeException("ShapeBuilder::build(): " + faceName(f) + " passes through one point twice");
    }
  }
  // Since the link is part of the merge key, points of two links at one position stay distinct,
  // and a face that mixes them ends up here.
  const uint16_t link = shape.mPoints[ids[0]].link;
  for (unsigned id : ids) {
    if (shape.mPoints[id].link != link) {
      throw ShapeException("ShapeBuilder::build(): " + faceName(f) + " has points of different links");
    }
  }
  return ids;
}

// Face f checked (corners, material, area, convexity) with its normal and its edges.
ShapeAppearance::FacePtr ShapeBuilder::buildFace(size_t f, const std::vector<unsigned>& merged, ShapeAppearance& shape,
                                                 EdgeTable& edges) const {
  const FaceDesc& desc = mFaces[f];
  const std::vector<unsigned> ids = faceCorners(f, merged, shape);
  const size_t n = ids.size();
  ShapeAppearance::Material* material = nullptr;
  if (!desc.material.empty()) {
    material = shape.getMaterialByName(desc.material);
    if (!material) {
      throw ShapeException("ShapeBuilder::build(): " + faceName(f) + " uses the unknown material '" + desc.material +
                           "'");
    }
  }

  std::vector<V3> v(n);
  for (size_t k = 0; k < n; ++k) {
    const math::Vector4& p = shape.mPoints[ids[k]].point;
    v[k] = V3{p[0], p[1], p[2]};
  }
  double longest = 0.0;
  for (size_t k = 0; k < n; ++k) {
    longest = std::max(longest, (v[(k + 1) % n] - v[k]).norm());
  }
  double doubledArea = 0.0;
  const V3 normal = newellNormal(v, doubledArea);
  // Both sides are areas, so the limit does not depend on scale: with a longest edge of 10 the
  // doubled area must exceed 1e-10. The negated form also rejects NaN. It has to precede
  // isConvex(), where a zero normal would make every product 0 and let any polygon pass.
  if (!(doubledArea > kDegenerateTolerance * longest * longest)) {
    throw ShapeException("ShapeBuilder::build(): " + faceName(f) + " has no area");
  }
  if (!isConvex(v, normal)) {
    throw ShapeException("ShapeBuilder::build(): " + faceName(f) + " is not convex");
  }

  ShapeAppearance::FacePtr face(new ShapeAppearance::Face());
  face->normal = math::Vector4(normal.x, normal.y, normal.z, 0.0);
  face->link = shape.mPoints[ids[0]].link;
  face->flag = desc.flag;
  face->material = material;
  // addFaceEdges() writes the records by position, so they must exist before the call.
  face->edges.resize(n);
  addFaceEdges(f, ids, *face, shape, edges);
  return face;
}

// The edge records of face f; a model edge is new, or met before by one face running back along it.
void ShapeBuilder::addFaceEdges(size_t f, const std::vector<unsigned>& ids, ShapeAppearance::Face& face,
                                ShapeAppearance& shape, EdgeTable& edges) const {
  const FaceDesc& desc = mFaces[f];
  const size_t n = ids.size();
  for (size_t k = 0; k < n; ++k) {
    const unsigned a = ids[k];
    const unsigned b = ids[(k + 1) % n];
    // The smaller index goes first in the key, so 5 to 2 and 2 to 5 find the same model edge.
    // mEdges, mEdgeReferredByFace and edgeStart grow together, which lets e index all three.
    auto found = edges.edgeOf.emplace(std::make_pair(std::min(a, b), std::max(a, b)), unsigned(shape.mEdges.size()));
    const unsigned e = found.first->second;
    if (found.second) {
      shape.mEdges.push_back({shape.mPoints[a].point, shape.mPoints[b].point, math::Vector2(), math::Vector2(),
                              face.link, 0, e});
      shape.mEdgeReferredByFace.emplace_back();
      edges.edgeStart.push_back(a);
    } else {
      // If face (0, 1, 2) came first, its edge runs from 0 to 1. A neighbour (1, 0, 3) runs from 1
      // to 0 and is accepted; (0, 1, 3) repeats the direction and is rejected.
      ShapeAppearance::EdgeReferredByFace& refs = shape.mEdgeReferredByFace[e];
      if (refs.size() >= 2) {
        throw ShapeException("ShapeBuilder::build(): the edge between points " + std::to_string(a) + " and " +
                             std::to_string(b) + " is used by more than two faces (" + faceName(refs[0].first) +
                             ", " + faceName(refs[1].first) + ", " + faceName(f) + ")");
      }
      // The first face runs along the edge from point1 to point2; a second one must run back.
      if (edges.edgeStart[e] == a) {
        throw ShapeException("ShapeBuilder::build(): " + faceName(refs[0].first) + " and " + faceName(f) +
                             " run along a shared edge in the same direction (inconsistent orientation)");
      }
    }
    // The pair holds the face and the position of the edge within it, so face.edges[k] is the
    // matching record.
    shape.mEdgeReferredByFace[e].push_back({unsigned(f), unsigned(k)});

    ShapeAppearance::Edge& record = face.edges[k];
    // This record follows the face's own direction, whereas the model edge keeps the direction of
    // the first face that used it. Texture coordinates belong to the face corner, so two faces may
    // differ along a shared edge.
    record.point1 = shape.mPoints[a].point;
    record.point2 = shape.mPoints[b].point;
    if (!desc.texCoords.empty()) {
      record.texCoord1 = desc.texCoords[k];
      record.texCoord2 = desc.texCoords[(k + 1) % n];
    }
    record.link = face.link;
    record.flag = 0;
    record.modelEdge = e;
  }
}

// Flags set with setEdgeFlag, on the model edges between their (merged) points.
void ShapeBuilder::applyEdgeFlags(const std::vector<unsigned>& merged, const EdgeTable& edges,
                                  ShapeAppearance& shape) const {
  for (const EdgeFlagDesc& flag : mEdgeFlags) {
    // The range check protects the lookups in merged that follow.
    if (flag.a >= mPoints.size() || flag.b >= mPoints.size()) {
      throw ShapeException("ShapeBuilder::build(): edge flag for points " + std::to_string(flag.a) + " and " +
                           std::to_string(flag.b) + " refers to a point that does not exist");
    }
    const unsigned a = merged[flag.a];
    const unsigned b = merged[flag.b];
    // Two points that were merged into one give a key (a, a), which no face can create, so they
    // are reported like any other pair that is not an edge.
    auto found = edges.edgeOf.find(std::make_pair(std::min(a, b), std::max(a, b)));
    if (found == edges.edgeOf.end()) {
      throw ShapeException("ShapeBuilder::build(): edge flag for points " + std::to_string(flag.a) + " and " +
                           std::to_string(flag.b) + ", which are not the ends of an edge");
    }
    shape.setEdgeFlag(found->second, flag.flag);
  }
}

// Per-link bounding boxes and circum-circle radii about the link origin, over the mesh points.
void ShapeBuilder::computeLinkBounds(unsigned maxLink, ShapeAppearance& shape) {
  // Links index these arrays directly, hence one entry more than the highest link; unused links in
  // between get entries too. A box has one row per axis, with the minimum in column 0 and the
  // maximum in column 1.
  shape.mBoundingBox.assign(maxLink + 1u, math::Matrix(3, 2));
  shape.mRadius.assign(maxLink + 1u, 0.0);
  std::vector<bool> filled(maxLink + 1u, false);
  for (const ShapeAppearance::Point& p : shape.mPoints) {
    math::Matrix& box = shape.mBoundingBox[p.link];
    for (unsigned axis = 0; axis < 3; ++axis) {
      const double c = p.point[axis];
      // The first point of a link sets both limits whatever the box held before. A link whose x
      // runs from 2 to 5 therefore gets 2 and 5, without 0 being drawn in.
      if (!filled[p.link] || c < box(axis, 0)) {
        box(axis, 0) = c;
      }
      if (!filled[p.link] || c > box(axis, 1)) {
        box(axis, 1) = c;
      }
    }
    // Set after the axis loop, because the first point has to initialise all three rows.
    filled[p.link] = true;
    // Measured from the link origin and not from the centre of the box: a point at (3, 4, 0) gives
    // 5.
    const double r = std::sqrt(p.point[0] * p.point[0] + p.point[1] * p.point[1] + p.point[2] * p.point[2]);
    shape.mRadius[p.link] = std::max(shape.mRadius[p.link], r);
  }
}

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek
