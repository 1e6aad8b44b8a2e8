/*
 * Generates ready-made shapes (box, rectangle, prism, flat hand) and joins existing ones into one.
 * Each method checks its own arguments, feeds points and faces to a local ShapeBuilder and returns
 * what build() makes of them, so merging, normals and mesh checks happen there. Textured faces get
 * a material that is registered with the same builder and passed on by name. Joining takes shapes
 * apart into the same kinds of calls, with shifted links, and relies on exact coordinates to merge
 * the points again.
 */
#include "zorvek/core/cvdata/ShapeFactory.h"

#include "zorvek/core/cvdata/ShapeBuilder.h"
#include "zorvek/core/cvdata/ShapeException.h"
#include "zorvek/core/cvdata/pose/Pose2DHand.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace zorvek {
namespace core {
namespace cvdata {

namespace {

constexpr double kPi = 3.141592653589793;

// Checking here names the parameter at fault. Left to build(), a zero size or an infinity would
// surface as a problem with some point or face number.
void checkSize(const char* operation, const char* name, double value) {
  if (!(std::isfinite(value) && value > 0.0)) {
    throw ShapeException(std::string("ShapeFactory::") + operation + "(): " + name +
                         " must be positive and finite, not " + std::to_string(value));
  }
}

// A full list may still contain null entries; faceMaterial() leaves those faces without a
// material.
void checkTextureCount(const char* operation, size_t given, size_t expected) {
  if (given != 0 && given != expected) {
    throw ShapeException(std::string("ShapeFactory::") + operation + "(): " + std::to_string(given) +
                         " textures given, expected 0 or " + std::to_string(expected));
  }
}

// Material "<prefix><k>" for a textured face, or "" when the face has no texture.
std::string faceMaterial(ShapeBuilder& builder, const std::vector<boost::shared_ptr<Image>>& textures, size_t k,
                         const std::string& prefix) {
  // The index test also covers the empty list, where no face is textured.
  if (k >= textures.size() || !textures[k]) {
    return std::string();
  }
  ShapeAppearance::Material m;
  m.name = prefix + std::to_string(k);
  m.image = textures[k];
  // Registering the material is a side effect and its name must be new, so call this once per k
  // and reuse the returned name for further faces.
  builder.addMaterial(m);
  return m.name;
}

// Lower left, lower right, upper right, upper left: quads that use this list must give their
// corners in the same order.
const std::vector<math::Vector2> kQuadTexCoords = {math::Vector2(0, 0), math::Vector2(1, 0), math::Vector2(1, 1),
                                                   math::Vector2(0, 1)};

// Meant for two materials of the same name, so the name itself is not compared. Images are
// compared as pointers: two separate images with equal pixels count as different.
bool sameMaterial(const ShapeAppearance::Material& a, const ShapeAppearance::Material& b) {
  return a.image == b.image && a.textureFile == b.textureFile && std::equal(a.ambient, a.ambient + 4, b.ambient) &&
         std::equal(a.diffuse, a.diffuse + 4, b.diffuse);
}

}  // namespace

ShapeAppearance ShapeFactory::box(double sizeX, double sizeY, double sizeZ, uint16_t link,
                                  const std::vector<boost::shared_ptr<Image>>& textures,
                                  const std::string& materialPrefix) {
  checkSize("box", "sizeX", sizeX);
  checkSize("box", "sizeY", sizeY);
  checkSize("box", "sizeZ", sizeZ);
  checkTextureCount("box", textures.size(), 6);
  const double hx = sizeX / 2, hy = sizeY / 2, hz = sizeZ / 2;
  // Corner index bits: 1 = +x, 2 = +y, 4 = +z.
  ShapeBuilder builder;
  // The builder is new, so the returned indices equal c and the face table can use corner numbers
  // directly. Corner 5 (bits 1 and 4) is (hx, -hy, hz).
  for (unsigned c = 0; c < 8; ++c) {
    builder.addPoint((c & 1) ? hx : -hx, (c & 2) ? hy : -hy, (c & 4) ? hz : -hz, link);
  }
  // Each face from its lower-left corner, counter-clockwise seen from outside.
  const unsigned faces[6][4] = {
      {1, 3, 7, 5},  // +x: right is +y
      {2, 0, 4, 6},  // -x: right is -y
      {3, 2, 6, 7},  // +y: right is -x
      {0, 1, 5, 4},  // -y: right is +x
      {4, 5, 7, 6},  // +z: right is +x, up +y
      {1, 0, 2, 3},  // -z: right is -x, up +y
  };
  // Texture k belongs to row k of the table, which fixes the order +x, -x, +y, -y, +z, -z.
  // Neighbouring rows run along their shared edge in opposite directions, as build() demands: +x
  // goes from 1 to 3, -z closes from 3 to 1.
  for (size_t k = 0; k < 6; ++k) {
    builder.addFace(std::vector<unsigned>(faces[k], faces[k] + 4), kQuadTexCoords,
                    faceMaterial(builder, textures, k, materialPrefix));
  }
  return builder.build();
}

ShapeAppearance ShapeFactory::rectangle(double sizeX, double sizeY, uint16_t link,
                                        const boost::shared_ptr<Image>& texture, const std::string& materialPrefix) {
  checkSize("rectangle", "sizeX", sizeX);
  checkSize("rectangle", "sizeY", sizeY);
  const double hx = sizeX / 2, hy = sizeY / 2;
  ShapeBuilder builder;
  // Counter-clockwise seen from +z, so the single face has the normal (0, 0, 1).
  const unsigned a = builder.addPoint(-hx, -hy, 0, link);
  const unsigned b = builder.addPoint(hx, -hy, 0, link);
  const unsigned c = builder.addPoint(hx, hy, 0, link);
  const unsigned d = builder.addPoint(-hx, hy, 0, link);
  std::vector<boost::shared_ptr<Image>> textures;
  if (texture) {
    textures.push_back(texture);
  }
  builder.addFace({a, b, c, d}, kQuadTexCoords, faceMaterial(builder, textures, 0, materialPrefix));
  return builder.build();
}

ShapeAppearance ShapeFactory::prism(double radius, double height, unsigned sides, uint16_t link,
                                    const std::vector<boost::shared_ptr<Image>>& textures,
                                    const std::string& materialPrefix) {
  checkSize("prism", "radius", radius);
  checkSize("prism", "height", height);
  if (sides < 3) {
    throw ShapeException("ShapeFactory::prism(): at least 3 sides are needed, not " + std::to_string(sides));
  }
  checkTextureCount("prism", textures.size(), 3);
  const double hz = height / 2;
  std::vector<double> c(sides), s(sides);
  ShapeBuilder builder;
  std::vector<unsigned> bottom(sides), top(sides);
  // The radius reaches the corners, not the flat sides, and the first corner lies on +x. With
  // radius 1 and 4 sides the corners are (1, 0), (0, 1), (-1, 0) and (0, -1), and the sides are
  // about 0.707 from the axis.
  for (unsigned k = 0; k < sides; ++k) {
    const double a = 2.0 * kPi * k / sides;
    c[k] = std::cos(a);
    s[k] = std::sin(a);
    bottom[k] = builder.addPoint(radius * c[k], radius * s[k], -hz, link);
    top[k] = builder.addPoint(radius * c[k], radius * s[k], hz, link);
  }
  // All side faces share one material, so it is made once before the loop; textures are taken in
  // the order sides, top, bottom.
  const std::string mantle = faceMaterial(builder, textures, 0, materialPrefix);
  const std::string topMaterial = faceMaterial(builder, textures, 1, materialPrefix);
  const std::string bottomMaterial = faceMaterial(builder, textures, 2, materialPrefix);
  for (unsigned k = 0; k < sides; ++k) {
    const unsigned n = (k + 1) % sides;
    // The upper limit uses k + 1 and not the wrapped n: with 4 sides the last face spans 0.75 to
    // 1, while n would make it run back from 0.75 to 0.
    const double u0 = double(k) / sides, u1 = double(k + 1) / sides;
    builder.addFace({bottom[k], bottom[n], top[n], top[k]},
                    {math::Vector2(u0, 0), math::Vector2(u1, 0), math::Vector2(u1, 1), math::Vector2(u0, 1)}, mantle);
  }
  // Caps: the image fills the unit disc; seen from outside, up is +y on both.
  std::vector<math::Vector2> topTex, bottomTex;
  std::vector<unsigned> bottomReversed;
  for (unsigned k = 0; k < sides; ++k) {
    topTex.push_back(math::Vector2(0.5 + 0.5 * c[k], 0.5 + 0.5 * s[k]));
  }
  // The bottom runs backwards so that its normal points to -z and its edges oppose those of the
  // side faces. The test before the decrement lets the unsigned counter reach 0 and stop.
  for (unsigned k = sides; k-- > 0;) {
    bottomReversed.push_back(bottom[k]);
    // u is mirrored because +x lies to the left when the cap is seen from below with +y up.
    bottomTex.push_back(math::Vector2(0.5 - 0.5 * c[k], 0.5 + 0.5 * s[k]));
  }
  builder.addFace(top, topTex, topMaterial);
  builder.addFace(bottomReversed, bottomTex, bottomMaterial);
  return builder.build();
}

ShapeAppearance ShapeFactory::hand(double palmSize) {
  checkSize("hand", "palmSize", palmSize);
  const double S = palmSize, h = S / 2;
  const std::vector<Pose2DHand::Joint> joints = Pose2DHand::standardJoints(S);
  const double lengths[5] = {0.8 * S, 0.7 * S, 0.8 * S, 0.75 * S, 0.6 * S};
  const double baseHalf[5] = {0.12 * S, 0.09 * S, 0.09 * S, 0.09 * S, 0.09 * S};
  // How far the finger polygon reaches back into the palm from its joint.
  const double overlap[5] = {0.15 * S, 0.05 * S, 0.05 * S, 0.05 * S, 0.05 * S};
  const double tipHalf = 0.03 * S, tipLength = 0.06 * S;

  ShapeBuilder builder;
  const unsigned p0 = builder.addPoint(-h, -h, 0, 0), p1 = builder.addPoint(h, -h, 0, 0);
  const unsigned p2 = builder.addPoint(h, h, 0, 0), p3 = builder.addPoint(-h, h, 0, 0);
  // Counter-clockwise with y up, as for the rectangle.
  builder.addFace({p0, p1, p2, p3});

  // Finger k in model coordinates: joint + along * u + across * v, u = the rest direction
  // R(t) (0, -1), v = R(t) (1, 0), R(t) = [[c, s], [-s, c]].
  std::vector<double> innerX(5), innerY(5);
  for (unsigned k = 0; k < 5; ++k) {
    const Pose2DHand::Joint& j = joints[k];
    const double c = std::cos(j.direction * kPi / 180.0), s = std::sin(j.direction * kPi / 180.0);
    // With direction 0 the finger points to -y and across is +x; with 90 degrees it points to -x
    // and across is -y.
    const double ux = -s, uy = -c, vx = c, vy = -s;
    auto at = [&](double along, double across, double* out) {
      out[0] = j.x + along * ux + across * vx;
      out[1] = j.y + along * uy + across * vy;
    };
    // Link 0 is the palm. Fingers overlap it in the plane, but points of different links are never
    // merged, so their polygons stay independent.
    const uint16_t link = static_cast<uint16_t>(k + 1);
    double corners[5][2];
    // The outline goes from the base on the positive side over the shoulder to the tip and back.
    // For S = 100 and finger 1 the base is 18 wide and starts 5 behind the joint, the shoulders
    // are 6 wide at 64, and the tip is at 70.
    at(-overlap[k], baseHalf[k], corners[0]);
    at(lengths[k] - tipLength, tipHalf, corners[1]);
    at(lengths[k], 0.0, corners[2]);
    at(lengths[k] - tipLength, -tipHalf, corners[3]);
    at(-overlap[k], -baseHalf[k], corners[4]);
    std::vector<unsigned> ids;
    // Reversed: counter-clockwise with y up.
    for (int i = 5; i-- > 0;) ids.push_back(builder.addPoint(corners[i][0], corners[i][1], 0, link));
    builder.addFace(ids);

    // The borders' end points: where each border leaves the palm (the palm's top edge y = -h
    // for the fingers, its left edge x = -h for the thumb), then the tip shoulder.
    builder.addModelPoint(corners[2][0], corners[2][1], 0, link);
    // Each finger thus gets five model points in a fixed order: the tip, then palm crossing and
    // shoulder for side 0, then the same for side 4.
    for (int side : {0, 4}) {
      const double* a = corners[side];
      const double* b = corners[side == 0 ? 1 : 3];
      // t is the fraction of the way from base corner to shoulder at which the border crosses the
      // palm edge. With h = 50, a base corner at y = -40 and a shoulder at y = -100, t = -10 / -60
      // = 1/6. The border must not be parallel to that edge, or the divisor is 0.
      const double t = k == 0 ? (-h - a[0]) / (b[0] - a[0]) : (-h - a[1]) / (b[1] - a[1]);
      const double ex = a[0] + t * (b[0] - a[0]), ey = a[1] + t * (b[1] - a[1]);
      builder.addModelPoint(ex, ey, 0, link);
      builder.addModelPoint(b[0], b[1], 0, link);
      if (side == 0) {
        innerX[k] = ex;
        innerY[k] = ey;
      }
    }
  }
  // Valleys: the thumb's inner border at the palm, then both ends of each gap along the top.
  builder.addModelPoint(innerX[0], innerY[0], 0, 0);
  // Three gaps between fingers 1 to 4 give six points, so link 0 has seven with the thumb's.
  // Finger k + 1 is taken to lie on the +x side of finger k.
  for (unsigned k = 1; k + 1 < 5; ++k) {
    builder.addModelPoint(joints[k].x + baseHalf[k], -h, 0, 0);
    builder.addModelPoint(joints[k + 1].x - baseHalf[k + 1], -h, 0, 0);
  }
  return builder.build();
}

ShapeAppearance ShapeFactory::join(const std::vector<std::pair<const ShapeAppearance*, uint16_t>>& parts) {
  if (parts.empty()) {
    throw ShapeException("ShapeFactory::join(): no parts given");
  }
  ShapeBuilder builder;
  // Kept across all parts, so that a material name brought by several parts is noticed.
  std::map<std::string, ShapeAppearance::Material> materials;
  boost::shared_ptr<Image> objTexture;
  for (size_t k = 0; k < parts.size(); ++k) {
    const ShapeAppearance* part = parts[k].first;
    if (!part) {
      throw ShapeException("ShapeFactory::join(): part " + std::to_string(k) + " is null");
    }
    const unsigned base = parts[k].second;
    auto linkOf = [&](unsigned link) {
      // Checked on the wide sum, before the cast to 16 bits could wrap it. A part with links 0 to
      // 5 and base 6 occupies links 6 to 11.
      if (base + link > 0xFFFFu) {
        throw ShapeException("ShapeFactory::join(): link " + std::to_string(base + link) + " of part " +
                             std::to_string(k) + " is above 65535");
      }
      return static_cast<uint16_t>(base + link);
    };
    auto addPoint = [&](const math::Vector4& p, unsigned link) {
      return builder.addPoint(p[0], p[1], p[2], linkOf(link));
    };

    for (const auto& entry : part->materials()) {
      // A texture name belongs to a renderer's upload; the joined shape starts without one.
      ShapeAppearance::Material m = entry.second;
      m.textureId = 0;
      // Faces refer to materials by name, so one name must mean one material. An identical repeat,
      // as when the same textured shape is joined twice, is simply shared.
      auto found = materials.emplace(m.name, m);
      if (found.second) {
        builder.addMaterial(m);
      } else if (!sameMaterial(found.first->second, m)) {
        throw ShapeException("ShapeFactory::join(): part " + std::to_string(k) + " brings another material named '" +
                             m.name + "'");
      }
    }
    // Points that no face uses would otherwise be lost, and with them their share in the link's
    // box and radius.
    for (const ShapeAppearance::Point& p : part->points()) {
      addPoint(p.point, p.link);
    }
    for (const ShapeAppearance::FacePtr& face : part->faces()) {
      std::vector<unsigned> ids;
      std::vector<math::Vector2> tex;
      // The start of each edge is enough, since its end is the start of the next. Every call adds
      // a new point, and build() merges the copies because their coordinates are exactly equal.
      for (const ShapeAppearance::Edge& e : face->edges) {
        ids.push_back(addPoint(e.point1, face->link));
        tex.push_back(e.texCoord1);
      }
      builder.addFace(ids, tex, face->material ? face->material->name : std::string(), face->flag);
    }
    // Edges are found again through their end points, not their old indices, which need not hold
    // in the joined shape. Flag 0 is what new edges start with, so it is skipped.
    for (const ShapeAppearance::Edge& e : part->edges()) {
      if (e.flag != 0) {
        builder.setEdgeFlag(addPoint(e.point1, e.link), addPoint(e.point2, e.link), e.flag);
      }
    }
    for (const ShapeAppearance::Point& p : part->modelPoints()) {
      builder.addModelPoint(p.point[0], p.point[1], p.point[2], linkOf(p.link));
    }
    // The first part that has an object texture supplies it for the whole shape.
    if (!objTexture) {
      objTexture = part->getObjTexture();
    }
  }
  builder.setObjTexture(objTexture);
  // Parts that touch on the same resulting link are merged there as well, so build() can reject a
  // join whose parts are valid on their own, for instance when three faces meet at one edge.
  return builder.build();
}

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek
