/*
 * Keeps the linked parts of a shape in step when it is copied, flagged or extended. Faces point
 * into the shape's own material map and carry their own records of the model edges, so copyFrom
 * redirects those pointers and setEdgeFlag writes to both places. The box and radius tables share
 * one size, the number of links, and checkedLink guards access to both. A bad edge or link index
 * ends in a ShapeException naming the operation.
 */
#include "zorvek/core/cvdata/ShapeAppearance.h"

#include "zorvek/core/cvdata/ShapeException.h"

#include <atomic>

namespace zorvek {
namespace core {
namespace cvdata {

namespace {

unsigned nextShapeId() {
  // Atomic, so shapes constructed in different threads still draw separate numbers.
  static std::atomic<unsigned> counter(0);
  return counter++;
}

}  // namespace

ShapeAppearance::Material::Material()
    : ambient{0.2f, 0.2f, 0.2f, 1.0f}, diffuse{0.8f, 0.8f, 0.8f, 1.0f}, textureId(0) {}

ShapeAppearance::ShapeAppearance() : mShapeId(nextShapeId()) {}

ShapeAppearance::ShapeAppearance(const ShapeAppearance& other) { copyFrom(other); }

ShapeAppearance& ShapeAppearance::operator=(const ShapeAppearance& other) {
  // copyFrom empties mFaces before reading the source's faces, so assigning a shape to itself
  // would lose them all.
  if (this != &other) {
    copyFrom(other);
  }
  return *this;
}

// std::map keeps its nodes when moved, so the faces' material pointers stay valid.
ShapeAppearance::ShapeAppearance(ShapeAppearance&&) noexcept = default;
ShapeAppearance& ShapeAppearance::operator=(ShapeAppearance&&) noexcept = default;
ShapeAppearance::~ShapeAppearance() = default;

void ShapeAppearance::copyFrom(const ShapeAppearance& other) {
  mShapeId = other.mShapeId;
  mPoints = other.mPoints;
  mEdges = other.mEdges;
  mEdgeReferredByFace = other.mEdgeReferredByFace;
  mBoundingBox = other.mBoundingBox;
  mRadius = other.mRadius;
  // Must come before the face loop, which looks materials up in this map.
  mMaterials = other.mMaterials;
  mObjTexture = other.mObjTexture;
  mModelPoints = other.mModelPoints;
  mFaces.clear();
  mFaces.reserve(other.mFaces.size());
  for (const FacePtr& face : other.mFaces) {
    // Each face is duplicated rather than shared, so a later flag change in one shape does not
    // reach the other.
    FacePtr copy(new Face(*face));
    if (copy->material) {
      // The lookup uses the name stored in the material, so that name must stay equal to its map
      // key. If it differs, at() throws.
      copy->material = &mMaterials.at(copy->material->name);
    }
    mFaces.push_back(copy);
  }
}

void ShapeAppearance::checkEdge(const char* operation, unsigned edge) const {
  if (edge >= mEdges.size()) {
    throw ShapeException(std::string("ShapeAppearance::") + operation + "(): edge index " + std::to_string(edge) +
                         " out of range (shape has " + std::to_string(mEdges.size()) + " edges)");
  }
}

const ShapeAppearance::EdgeReferredByFace& ShapeAppearance::edgeReferredByFace(unsigned edge) const {
  checkEdge("edgeReferredByFace", edge);
  return mEdgeReferredByFace[edge];
}

void ShapeAppearance::setEdgeFlag(unsigned edge, uint8_t flag) {
  checkEdge("setEdgeFlag", edge);
  mEdges[edge].flag = flag;
  // Each reference holds a face index and the position of the edge within that face, so one or two
  // records are updated.
  for (const auto& ref : mEdgeReferredByFace[edge]) {
    mFaces[ref.first]->edges[ref.second].flag = flag;
  }
}

unsigned ShapeAppearance::checkedLink(const char* operation, int link) const {
  // The sign is tested before the cast, which would turn -1 into a huge number. An empty shape has
  // no links, so even link 0 is refused.
  if (link < 0 || static_cast<unsigned>(link) >= mBoundingBox.size()) {
    throw ShapeException(std::string("ShapeAppearance::") + operation + "(): link " + std::to_string(link) +
                         " out of range (shape has " + std::to_string(mBoundingBox.size()) + " links)");
  }
  return static_cast<unsigned>(link);
}

const math::Matrix& ShapeAppearance::getBoundingBox(int link) const {
  return mBoundingBox[checkedLink("getBoundingBox", link)];
}

void ShapeAppearance::getShapeBoundingLimits(double& sizeX, double& sizeY, double& sizeZ, double& radius,
                                             int link) const {
  const unsigned l = checkedLink("getShapeBoundingLimits", link);
  const math::Matrix& box = mBoundingBox[l];
  sizeX = box(0, 1) - box(0, 0);
  sizeY = box(1, 1) - box(1, 0);
  sizeZ = box(2, 1) - box(2, 0);
  radius = mRadius[l];
}

double ShapeAppearance::getCircumCircleRadius(int link) const {
  return mRadius[checkedLink("getCircumCircleRadius", link)];
}

ShapeAppearance::Material* ShapeAppearance::getMaterialByName(const std::string& name) {
  auto it = mMaterials.find(name);
  return it == mMaterials.end() ? nullptr : &it->second;
}

const ShapeAppearance::Material* ShapeAppearance::getMaterialByName(const std::string& name) const {
  auto it = mMaterials.find(name);
  return it == mMaterials.end() ? nullptr : &it->second;
}

ShapeAppearance::Material* ShapeAppearance::addMaterial(const Material& material) {
  // emplace leaves an existing entry untouched, so a refused name does not alter the material
  // already there.
  auto inserted = mMaterials.emplace(material.name, material);
  if (!inserted.second) {
    throw ShapeException("ShapeAppearance::addMaterial(): material '" + material.name + "' exists already");
  }
  return &inserted.first->second;
}

boost::shared_ptr<Image> ShapeAppearance::getObjTexture() const {
  if (mObjTexture) {
    return mObjTexture;
  }
  // The map is sorted by name, so the choice does not depend on the order in which materials were
  // added.
  for (const auto& entry : mMaterials) {
    if (entry.second.image) {
      return entry.second.image;
    }
  }
  return boost::shared_ptr<Image>();
}

void ShapeAppearance::addModelPoint(const math::Vector4& point, uint16_t link) {
  mModelPoints.push_back(Point{point, link});
  // A model point can introduce a new link, and both tables must grow together: link 2 on an empty
  // shape gives three entries. Existing boxes and radii do not change, as model points are not
  // part of the mesh.
  if (link >= mBoundingBox.size()) {
    mBoundingBox.resize(link + 1u, math::Matrix(3, 2));
    mRadius.resize(link + 1u, 0.0);
  }
}

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek
