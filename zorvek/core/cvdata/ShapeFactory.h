#ifndef ZORVEK_CORE_CVDATA_SHAPEFACTORY_H
#define ZORVEK_CORE_CVDATA_SHAPEFACTORY_H

#include "zorvek/core/cvdata/ShapeAppearance.h"

#include <string>
#include <utility>
#include <vector>

namespace zorvek {
namespace core {
namespace cvdata {

// Ready-made shapes, centred on their link origin, with outward normals. Sizes are in the
// model's units (metres, say). A textured face gets a material "<prefix><k>" holding its image
// (k = the face's index in the factory's face order); untextured faces have no material.
// Texture coordinates put the image upright on each face seen from outside. Every operation
// throws ShapeException for sizes that are not positive and finite or a wrong texture count.
class ShapeFactory {
public:
  // Box with x in [-sizeX/2, sizeX/2], y and z likewise. Faces in the order +x, -x, +y, -y,
  // +z, -z; image up is +z on the four sides and +y on the top and bottom faces. textures: empty
  // or 6 entries, null entries leaving their face untextured.
  static ShapeAppearance box(double sizeX, double sizeY, double sizeZ, uint16_t link = 0,
                             const std::vector<boost::shared_ptr<Image>>& textures = {},
                             const std::string& materialPrefix = "box");

  // Flat rectangle in the plane z = 0, x in [-sizeX/2, sizeX/2], y likewise, normal +z: the
  // model of an image-plane target. One face; texture: null for none.
  static ShapeAppearance rectangle(double sizeX, double sizeY, uint16_t link = 0,
                                   const boost::shared_ptr<Image>& texture = boost::shared_ptr<Image>(),
                                   const std::string& materialPrefix = "rectangle");

  // Closed right prism around the z axis, z in [-height/2, height/2], with a regular polygon of
  // `sides` corners on the circle of the given radius (corner 0 on +x); many sides approximate a
  // cylinder. Faces: the sides (k = 0 .. sides-1, counter-clockwise seen from +z), then the top
  // (+z) and the bottom (-z). textures: empty or 3 entries (mantle, top, bottom); the mantle
  // image wraps once around the sides, u growing counter-clockwise seen from +z. sides >= 3.
  static ShapeAppearance prism(double radius, double height, unsigned sides, uint16_t link = 0,
                               const std::vector<boost::shared_ptr<Image>>& textures = {},
                               const std::string& materialPrefix = "prism");

  // Flat image-plane hand in the plane z = 0 (x right, y down, as in the image), posed by
  // Pose2DHand with Pose2DHand::standardJoints(palmSize): a square palm of side palmSize centred
  // on the origin (link 0), the thumb on its left side pointing up and left (link 1) and the
  // index, middle, ring and little fingers along its top (links 2 to 5), each a convex tapered
  // polygon with straight borders and a pointed tip, and gaps of 0.07 palmSize between the
  // fingers. Model points, finger by finger (thumb first): the tip, then the two end points of
  // the finger's first border and of its second (where the border leaves the palm, then near
  // the tip), all on the finger's link; then on link 0 the valley points: where the thumb's
  // inner border meets the palm, and both ends of the gap between each pair of neighbouring
  // fingers. Fingers have lengths 0.8, 0.7, 0.8, 0.75 and 0.6 palmSize.
  static ShapeAppearance hand(double palmSize = 100.0);

  // One shape from several: every link l of part k becomes link parts[k].second + l, the parts'
  // materials, model points and edge flags come along, and the object texture of the first part
  // that has one. Parts may share a link (a compound rigid body). Throws ShapeException for an
  // empty list, a null part, two different materials of one name, a link above 65535, or when
  // the joined mesh breaks a rule of ShapeBuilder::build (an edge used by three faces, say).
  static ShapeAppearance join(const std::vector<std::pair<const ShapeAppearance*, uint16_t>>& parts);
};

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek

#endif
