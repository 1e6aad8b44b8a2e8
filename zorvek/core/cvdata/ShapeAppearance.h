#ifndef ZORVEK_CORE_CVDATA_SHAPEAPPEARANCE_H
#define ZORVEK_CORE_CVDATA_SHAPEAPPEARANCE_H

#include "zorvek/math/Matrix.h"
#include "zorvek/math/Vector2.h"
#include "zorvek/math/Vector4.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zorvek {
namespace core {
namespace cvdata {

class Image;

// Shape and appearance of an object model: a polygon mesh split into rigid links, its edges
// with the faces that use them, materials with optional texture images, and model points.
//
// Units and frames: every coordinate is in the model's own units (metres for the factories
// when the sizes are given in metres), in the frame of the element's link. Points are
// homogeneous (w = 1), normals are directions (w = 0).
// Orientation: a face's edge records run counter-clockwise seen from outside; its normal is
// the outward unit normal. Every model edge is used by one face (boundary edge) or two faces
// (shared edge); reference 0 of an edge names the face that runs along the edge from its
// first to its second end point, a second face runs along it the other way.
// Texture coordinates: (u, v) in [0, 1] of the material image, v = 0 at the image's bottom row
// (the OpenGL and Wavefront convention).
//
// Built complete by ShapeBuilder (directly, or through ShapeFactory and ObjLoader); afterwards
// the geometry is fixed, flags, materials and the object texture stay writable. Copies are deep
// except for the texture images, which copies share. Not thread-safe.
class ShapeAppearance {
public:
  struct Material {
    std::string name;
    float ambient[4];                 // first colour (RGBA)
    float diffuse[4];                 // second colour (RGBA)
    boost::shared_ptr<Image> image;   // texture image; null when the material has none
    unsigned textureId;               // OpenGL texture name the renderer stores; 0 = none
    std::string textureFile;          // the file the image was read from; empty when none

    // OpenGL's default colours: ambient (0.2, 0.2, 0.2, 1), diffuse (0.8, 0.8, 0.8, 1).
    Material();
  };

  // A mesh vertex.
  struct Point {
    math::Vector4 point;  // (x, y, z, 1)
    uint16_t link;
  };

  // A model edge (in edges()) or the edge record of a face (in Face::edges). In a face record
  // point1 is the face vertex the record starts at and texCoord1 its texture coordinates;
  // point2/texCoord2 are those of the next vertex. Model edges carry no texture coordinates.
  struct Edge {
    math::Vector4 point1;
    math::Vector4 point2;
    math::Vector2 texCoord1;
    math::Vector2 texCoord2;
    uint16_t link;
    uint8_t flag;        // non-zero marks the edge (the contour shaders skip marked edges)
    unsigned modelEdge;  // index in edges() of the model edge
  };

  struct Face {
    math::Vector4 normal;     // outward unit normal, w = 0
    uint16_t link;
    uint8_t flag;             // 1 = ignored by back-projection
    std::vector<Edge> edges;  // counter-clockwise seen from outside, at least three
    Material* material;       // into this shape's material map; null when the face has none
  };
  typedef boost::shared_ptr<Face> FacePtr;

  // The faces that use one model edge: (face index, position of the edge in that face).
  typedef std::vector<std::pair<unsigned, unsigned>> EdgeReferredByFace;

  // An empty shape (no links) with a fresh shape id.
  ShapeAppearance();
  ShapeAppearance(const ShapeAppearance& other);
  ShapeAppearance& operator=(const ShapeAppearance& other);
  ShapeAppearance(ShapeAppearance&&) noexcept;
  ShapeAppearance& operator=(ShapeAppearance&&) noexcept;
  ~ShapeAppearance();

  // Identifies the shape in the renderers' per-shape tables. Every new shape gets the next id
  // of a process-wide counter (0, 1, ...); copies keep the id of their source.
  unsigned getShapeId() const { return mShapeId; }
  void setShapeId(unsigned id) { mShapeId = id; }

  // 1 + the largest link used by a point, face or model point; 0 for an empty shape.
  unsigned links() const { return static_cast<unsigned>(mBoundingBox.size()); }

  const std::vector<Point>& points() const { return mPoints; }
  const std::vector<Edge>& edges() const { return mEdges; }
  const std::vector<FacePtr>& faces() const { return mFaces; }
  // One entry per model edge, one or two references each. The indexed form throws
  // ShapeException for an edge index out of range.
  const std::vector<EdgeReferredByFace>& edgeReferredByFace() const { return mEdgeReferredByFace; }
  const EdgeReferredByFace& edgeReferredByFace(unsigned edge) const;

  // Marks a model edge; the records of the faces that use it follow. Throws ShapeException for
  // an edge index out of range.
  void setEdgeFlag(unsigned edge, uint8_t flag);

  // 3 x 2: row = axis (x, y, z), column 0 = minimum, column 1 = maximum over the link's mesh
  // points; all zero for a link without points. Throws ShapeException for a link out of range.
  const math::Matrix& getBoundingBox(int link) const;
  // Extents of the link's box along x, y and z, and the largest distance of a mesh point of
  // the link from the link origin. Throws ShapeException for a link out of range.
  void getShapeBoundingLimits(double& sizeX, double& sizeY, double& sizeZ, double& radius, int link) const;
  // Radius of the sphere about the link origin that holds every mesh point of the link (the
  // radius of getShapeBoundingLimits). Throws ShapeException for a link out of range.
  double getCircumCircleRadius(int link) const;

  // Materials sorted by name, with the faces' materials and those that only carry appearance
  // images (for example reference images of histogram cues).
  std::map<std::string, Material>& materials() { return mMaterials; }
  const std::map<std::string, Material>& materials() const { return mMaterials; }
  // Null when the shape has no material of that name. The pointer stays valid while the shape
  // lives (moves included).
  Material* getMaterialByName(const std::string& name);
  const Material* getMaterialByName(const std::string& name) const;
  // Adds a material that no face uses; throws ShapeException when the name is taken.
  Material* addMaterial(const Material& material);

  // The image the faces' texture coordinates refer to: the one set with setObjTexture, else
  // the image of the first material (by name) that has one; null when there is none.
  boost::shared_ptr<Image> getObjTexture() const;
  void setObjTexture(const boost::shared_ptr<Image>& image) { mObjTexture = image; }

  // Designated points of the model (for example the features that point correspondences use),
  // each with its link; independent of the mesh points.
  const std::vector<Point>& modelPoints() const { return mModelPoints; }
  void addModelPoint(const math::Vector4& point, uint16_t link);

private:
  friend class ShapeBuilder;

  unsigned checkedLink(const char* operation, int link) const;
  void checkEdge(const char* operation, unsigned edge) const;
  void copyFrom(const ShapeAppearance& other);

  unsigned mShapeId;
  std::vector<Point> mPoints;
  std::vector<Edge> mEdges;
  std::vector<FacePtr> mFaces;
  std::vector<EdgeReferredByFace> mEdgeReferredByFace;
  std::vector<math::Matrix> mBoundingBox;  // per link, 3 x 2
  std::vector<double> mRadius;             // per link
  std::map<std::string, Material> mMaterials;
  boost::shared_ptr<Image> mObjTexture;
  std::vector<Point> mModelPoints;
};

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek

#endif
