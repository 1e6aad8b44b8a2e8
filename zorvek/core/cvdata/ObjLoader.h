#ifndef ZORVEK_CORE_CVDATA_OBJLOADER_H
#define ZORVEK_CORE_CVDATA_OBJLOADER_H

#include "zorvek/core/cvdata/ShapeAppearance.h"

#include <cstdint>
#include <string>

namespace zorvek {
namespace core {
namespace cvdata {

// Reads a Wavefront OBJ model with its MTL materials and their texture images.
class ObjLoader {
public:
  // The shape of the file, every element on the given link, coordinates as the file gives them
  // (the model's units). Faces are triangles or convex polygons in counter-clockwise order seen
  // from outside (the file's "vn" normals are not read; normals follow the winding); vertices at
  // equal coordinates and edges shared by faces are merged. "vt" coordinates go with the face
  // vertices; "p" statements give the model points. Materials keep their MTL name, Ka and Kd
  // as the two colours (alpha = d) and map_Kd (else map_Ka) as the image, read from a path
  // relative to the OBJ file's folder. "l" statements are not read.
  //
  // Throws ShapeException naming the file (and the line where one is known) when the OBJ file,
  // an MTL file it names or a texture cannot be read, a statement is cut short or holds
  // something that is not a number, an index is 0 or out of range, a face uses a material
  // that no MTL file defines, or the mesh breaks a rule of ShapeBuilder::build. Limits
  // (util::FileLimits): the OBJ and MTL files must be regular files of at most
  // kMaxTextFileBytes, OBJ lines at most kMaxLineBytes long, "v" and "vt" values within
  // +-kMaxModelCoordinate; textures follow Image::load. Nothing is returned half-built.
  static ShapeAppearance load(const std::string& fileName, uint16_t link = 0);
};

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek

#endif
