#ifndef ZORVEK_CORE_CVDATA_SHAPEBUILDER_H
#define ZORVEK_CORE_CVDATA_SHAPEBUILDER_H

#include "zorvek/core/cvdata/ShapeAppearance.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zorvek {
namespace core {
namespace cvdata {

// Collects a polygon mesh (points, faces by point index, materials, model points) and builds a
// complete ShapeAppearance from it: points at equal coordinates of one link are merged, edges
// shared by faces are merged, face normals, edge-face references and per-link boxes are
// computed. Coordinates in the model's units and in the frame of each point's link.
class ShapeBuilder {
public:
  // Index of the new point, for addFace.
  unsigned addPoint(double x, double y, double z, uint16_t link);

  // A face through the given points in counter-clockwise order seen from outside. texCoords is
  // empty (all (0, 0)) or holds one (u, v) per point; material is empty (none) or the name of a
  // material added with addMaterial. flag: see ShapeAppearance::Face.
  void addFace(const std::vector<unsigned>& pointIds, const std::vector<math::Vector2>& texCoords = {},
               const std::string& material = std::string(), uint8_t flag = 0);

  // A material for faces or for appearance only. The name must be new.
  void addMaterial(const ShapeAppearance::Material& material);

  // Flag of the model edge between two points (in either direction); the points must be the
  // ends of an edge of some face when the shape is built.
  void setEdgeFlag(unsigned pointA, unsigned pointB, uint8_t flag);

  void addModelPoint(double x, double y, double z, uint16_t link);
  void setObjTexture(const boost::shared_ptr<Image>& image) { mObjTexture = image; }

  // The complete shape, or ShapeException naming the face, edge or material at fault when a
  // point index is out of range, a face has fewer than three distinct points, mixes links,
  // repeats a point, has no area or is not convex, an edge is used by more than two faces or
  // twice in the same direction (faces oriented inconsistently), a material is unknown, or the
  // mesh has no face. The builder is left unchanged.
  ShapeAppearance build() const;

private:
  // Model edges met so far, keyed by their unordered pair of (merged) points.
  struct EdgeTable {
    std::map<std::pair<unsigned, unsigned>, unsigned> edgeOf;
    std::vector<unsigned> edgeStart;  // per model edge, its first end point
  };

  // Phases of build(): each writes its part of shape and throws as build() describes.
  std::vector<unsigned> mergePoints(ShapeAppearance& shape, unsigned& maxLink) const;
  std::vector<unsigned> faceCorners(size_t f, const std::vector<unsigned>& merged, const ShapeAppearance& shape) const;
  ShapeAppearance::FacePtr buildFace(size_t f, const std::vector<unsigned>& merged, ShapeAppearance& shape,
                                     EdgeTable& edges) const;
  void addFaceEdges(size_t f, const std::vector<unsigned>& ids, ShapeAppearance::Face& face, ShapeAppearance& shape,
                    EdgeTable& edges) const;
  void applyEdgeFlags(const std::vector<unsigned>& merged, const EdgeTable& edges, ShapeAppearance& shape) const;
  static void computeLinkBounds(unsigned maxLink, ShapeAppearance& shape);

  struct FaceDesc {
    std::vector<unsigned> pointIds;
    std::vector<math::Vector2> texCoords;
    std::string material;
    uint8_t flag;
  };
  struct EdgeFlagDesc {
    unsigned a;
    unsigned b;
    uint8_t flag;
  };
  struct PointDesc {
    double x, y, z;
    uint16_t link;
  };

  std::vector<PointDesc> mPoints;
  std::vector<FaceDesc> mFaces;
  std::vector<ShapeAppearance::Material> mMaterials;
  std::vector<EdgeFlagDesc> mEdgeFlags;
  std::vector<PointDesc> mModelPoints;
  boost::shared_ptr<Image> mObjTexture;
};

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek

#endif
