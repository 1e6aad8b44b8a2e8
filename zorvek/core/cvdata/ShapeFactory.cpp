#include "zorvek/core/cvdata/ShapeFactory.h"

#include "zorvek/core/cvdata/ShapeBuilder.h"
#include "zorvek/core/cvdata/ShapeException.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace zorvek {
namespace core {
namespace cvdata {

namespace {

constexpr double kPi = 3.141592653589793;

void checkSize(const char* operation, const char* name, double value) {
  if (!(std::isfinite(value) && value > 0.0)) {
    throw ShapeException(std::string("ShapeFactory::") + operation + ": " + name + " must be positive and finite, not " +
                         std::to_string(value));
  }
}

void checkTextureCount(const char* operation, size_t given, size_t expected) {
  if (given != 0 && given != expected) {
    throw ShapeException(std::string("ShapeFactory::") + operation + ": " + std::to_string(given) +
                         " textures given, expected 0 or " + std::to_string(expected));
  }
}

// Material "<prefix><k>" for a textured face, or "" when the face has no texture.
std::string faceMaterial(ShapeBuilder& builder, const std::vector<boost::shared_ptr<Image>>& textures, size_t k,
                         const std::string& prefix) {
  if (k >= textures.size() || !textures[k]) {
    return std::string();
  }
  ShapeAppearance::Material m;
  m.name = prefix + std::to_string(k);
  m.image = textures[k];
  builder.addMaterial(m);
  return m.name;
}

const std::vector<math::Vector2> kQuadTexCoords = {math::Vector2(0, 0), math::Vector2(1, 0), math::Vector2(1, 1),
                                                   math::Vector2(0, 1)};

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
    throw ShapeException("ShapeFactory::prism: at least 3 sides are needed, not " + std::to_string(sides));
  }
  checkTextureCount("prism", textures.size(), 3);
  const double hz = height / 2;
  std::vector<double> c(sides), s(sides);
  ShapeBuilder builder;
  std::vector<unsigned> bottom(sides), top(sides);
  for (unsigned k = 0; k < sides; ++k) {
    const double a = 2.0 * kPi * k / sides;
    c[k] = std::cos(a);
    s[k] = std::sin(a);
    bottom[k] = builder.addPoint(radius * c[k], radius * s[k], -hz, link);
    top[k] = builder.addPoint(radius * c[k], radius * s[k], hz, link);
  }
  const std::string mantle = faceMaterial(builder, textures, 0, materialPrefix);
  const std::string topMaterial = faceMaterial(builder, textures, 1, materialPrefix);
  const std::string bottomMaterial = faceMaterial(builder, textures, 2, materialPrefix);
  for (unsigned k = 0; k < sides; ++k) {
    const unsigned n = (k + 1) % sides;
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
  for (unsigned k = sides; k-- > 0;) {
    bottomReversed.push_back(bottom[k]);
    bottomTex.push_back(math::Vector2(0.5 - 0.5 * c[k], 0.5 + 0.5 * s[k]));
  }
  builder.addFace(top, topTex, topMaterial);
  builder.addFace(bottomReversed, bottomTex, bottomMaterial);
  return builder.build();
}

ShapeAppearance ShapeFactory::join(const std::vector<std::pair<const ShapeAppearance*, uint16_t>>& parts) {
  if (parts.empty()) {
    throw ShapeException("ShapeFactory::join: no parts given");
  }
  ShapeBuilder builder;
  std::map<std::string, ShapeAppearance::Material> materials;
  boost::shared_ptr<Image> objTexture;
  for (size_t k = 0; k < parts.size(); ++k) {
    const ShapeAppearance* part = parts[k].first;
    if (!part) {
      throw ShapeException("ShapeFactory::join: part " + std::to_string(k) + " is null");
    }
    const unsigned base = parts[k].second;
    auto linkOf = [&](unsigned link) {
      if (base + link > 0xFFFFu) {
        throw ShapeException("ShapeFactory::join: link " + std::to_string(base + link) + " of part " +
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
      auto found = materials.emplace(m.name, m);
      if (found.second) {
        builder.addMaterial(m);
      } else if (!sameMaterial(found.first->second, m)) {
        throw ShapeException("ShapeFactory::join: part " + std::to_string(k) + " brings another material named '" +
                             m.name + "'");
      }
    }
    for (const ShapeAppearance::Point& p : part->points()) {
      addPoint(p.point, p.link);
    }
    for (const ShapeAppearance::FacePtr& face : part->faces()) {
      std::vector<unsigned> ids;
      std::vector<math::Vector2> tex;
      for (const ShapeAppearance::Edge& e : face->edges) {
        ids.push_back(addPoint(e.point1, face->link));
        tex.push_back(e.texCoord1);
      }
      builder.addFace(ids, tex, face->material ? face->material->name : std::string(), face->flag);
    }
    for (const ShapeAppearance::Edge& e : part->edges()) {
      if (e.flag != 0) {
        builder.setEdgeFlag(addPoint(e.point1, e.link), addPoint(e.point2, e.link), e.flag);
      }
    }
    for (const ShapeAppearance::Point& p : part->modelPoints()) {
      builder.addModelPoint(p.point[0], p.point[1], p.point[2], linkOf(p.link));
    }
    if (!objTexture) {
      objTexture = part->getObjTexture();
    }
  }
  builder.setObjTexture(objTexture);
  return builder.build();
}

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek
