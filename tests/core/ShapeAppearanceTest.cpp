/*
 * Checks the meshes that ShapeFactory, ShapeBuilder and ObjLoader produce and the ShapeAppearance
 * objects that hold them. Valid shapes go through two helpers: expectConsistentMesh follows face
 * records to model edges and back, and expectBox compares the extents and radius of one link with
 * values worked out by hand. Tests for bad input feed wrong sizes, meshes or files and look for an
 * exception, in the table-driven tests also for a fragment of its message. The only variable the
 * tests share is the constant data folder path, so each one builds its own shapes and can run
 * alone.
 */
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/ObjLoader.h"
#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/core/cvdata/ShapeBuilder.h"
#include "zorvek/core/cvdata/ShapeException.h"
#include "zorvek/core/cvdata/ShapeFactory.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using zorvek::core::cvdata::Image;
using zorvek::core::cvdata::ObjLoader;
using zorvek::core::cvdata::ShapeAppearance;
using zorvek::core::cvdata::ShapeBuilder;
using zorvek::core::cvdata::ShapeException;
using zorvek::core::cvdata::ShapeFactory;
using zorvek::math::Vector2;
using zorvek::math::Vector4;

namespace {

// Folder that holds cube.obj, cube.mtl and checker.ppm. Give it without a trailing slash: the uses
// below add their own, and one test compares a texture path built this way character for
// character.
const std::string kDataDir = ZORVEK_TEST_DATA_DIR;

// Compares all four components without a tolerance, because the points compared are expected to be
// equal copies and not recomputed values. A NaN component makes the result false, even for a point
// compared with itself.
bool samePoint(const Vector4& a, const Vector4& b) {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3];
}

// Checks the invariants the renderers rely on, from the face records alone: chained records,
// counter-clockwise winding about the unit normal, edge references that match the records with
// reference 0 running along the model edge. closed: a convex solid around its link origin, so
// every edge has two faces and every normal points away from the origin.
void expectConsistentMesh(const ShapeAppearance& shape, bool closed) {
  const auto& faces = shape.faces();
  const auto& edges = shape.edges();
  // There must be one reference list per model edge, since the second loop uses the same index for
  // both. A failing ASSERT returns from this helper only; the test that called it carries on with
  // its next statement.
  ASSERT_EQ(edges.size(), shape.edgeReferredByFace().size());
  for (size_t f = 0; f < faces.size(); ++f) {
    const ShapeAppearance::Face& face = *faces[f];
    const size_t n = face.edges.size();
    ASSERT_GE(n, 3u);
    const Vector4& nrm = face.normal;
    // The length uses the first three components. The fourth has to be 0, which marks a direction,
    // while points carry 1 there.
    EXPECT_NEAR(std::sqrt(nrm[0] * nrm[0] + nrm[1] * nrm[1] + nrm[2] * nrm[2]), 1.0, 1e-12);
    EXPECT_EQ(nrm[3], 0.0);
    double centre[3] = {0, 0, 0};
    for (size_t k = 0; k < n; ++k) {
      const ShapeAppearance::Edge& e = face.edges[k];
      // The index wraps round, so the last record is compared with record 0. That is what proves
      // the outline closed: for n = 4 the pairs are 0-1, 1-2, 2-3 and 3-0.
      const ShapeAppearance::Edge& next = face.edges[(k + 1) % n];
      EXPECT_TRUE(samePoint(e.point2, next.point1)) << "face " << f << " record " << k;
      EXPECT_EQ(e.point1[3], 1.0);
      EXPECT_EQ(e.link, face.link);
      // Turn at the vertex between this record and the next: positive about the normal.
      double a[3], b[3];
      for (int c = 0; c < 3; ++c) {
        a[c] = e.point2[c] - e.point1[c];
        b[c] = next.point2[c] - next.point1[c];
        // Each start point adds 1/n of itself, so after the loop centre is the mean of the face's
        // corners. The closed check below needs it.
        centre[c] += e.point1[c] / n;
      }
      // Cross product of two successive edge vectors. On a square in z = 0, (1,0,0) followed by
      // (0,1,0) gives (0,0,1), and its dot product with the normal (0,0,1) is 1. A clockwise or
      // concave corner gives a negative value and a straight one gives 0, so the strict comparison
      // refuses all three.
      const double turn[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
      EXPECT_GT(turn[0] * nrm[0] + turn[1] * nrm[1] + turn[2] * nrm[2], 0.0) << "face " << f << " vertex " << k;
      // The record names its model edge, and that edge refers back to (f, k).
      ASSERT_LT(e.modelEdge, edges.size());
      // The bound is asserted before this lookup because edgeReferredByFace throws for an index
      // past the last edge.
      const auto& refs = shape.edgeReferredByFace(e.modelEdge);
      bool found = false;
      for (const auto& r : refs) {
        found = found || (r.first == f && r.second == k);
      }
      EXPECT_TRUE(found) << "face " << f << " record " << k;
    }
    if (closed) {
      // For a convex solid with the origin inside, the vector from the origin to the face centre
      // leans the same way as the outward normal. The +x face of a 2 x 4 x 6 box has centre
      // (1,0,0) and normal (1,0,0), which gives 1; a flipped normal would give -1.
      EXPECT_GT(centre[0] * nrm[0] + centre[1] * nrm[1] + centre[2] * nrm[2], 0.0) << "face " << f << " points inward";
    }
  }
  // The first loop went from records to edges; this one goes from edges to records, so that an
  // edge no face uses is also found.
  for (size_t i = 0; i < edges.size(); ++i) {
    const auto& refs = shape.edgeReferredByFace(i);
    ASSERT_GE(refs.size(), 1u);
    // One reference means a boundary edge and two a shared edge. More than two would leave no
    // single neighbour across the edge, and ShapeBuilder refuses such meshes.
    ASSERT_LE(refs.size(), 2u);
    if (closed) {
      EXPECT_EQ(refs.size(), 2u) << "edge " << i;
    }
    const ShapeAppearance::Edge& first = faces[refs[0].first]->edges[refs[0].second];
    EXPECT_TRUE(samePoint(first.point1, edges[i].point1) && samePoint(first.point2, edges[i].point2)) << "edge " << i;
    EXPECT_EQ(edges[i].link, faces[refs[0].first]->link);
    if (refs.size() == 2) {
      // The two references must come from different faces. Both faces wind counter-clockwise seen
      // from outside, so they run along their common edge in opposite directions, which is why the
      // second record is compared with its end points swapped.
      EXPECT_NE(refs[0].first, refs[1].first);
      const ShapeAppearance::Edge& second = faces[refs[1].first]->edges[refs[1].second];
      EXPECT_TRUE(samePoint(second.point1, edges[i].point2) && samePoint(second.point2, edges[i].point1))
          << "edge " << i;
    }
  }
}

// Expects the box of one link as a 3 x 2 matrix, with rows x, y, z and columns minimum, maximum.
// The same numbers are then checked through getShapeBoundingLimits, which returns side lengths, so
// x from -1 to 1 must come back as 2. The radius is asked for in two ways that have to agree.
void expectBox(const ShapeAppearance& shape, int link, double x0, double x1, double y0, double y1, double z0,
               double z1, double radius) {
  const zorvek::math::Matrix& box = shape.getBoundingBox(link);
  ASSERT_EQ(box.rows(), 3u);
  ASSERT_EQ(box.cols(), 2u);
  const double expected[3][2] = {{x0, x1}, {y0, y1}, {z0, z1}};
  for (unsigned r = 0; r < 3; ++r) {
    for (unsigned c = 0; c < 2; ++c) {
      EXPECT_NEAR(box(r, c), expected[r][c], 1e-12) << "row " << r << " col " << c;
    }
  }
  double sx, sy, sz, rad;
  shape.getShapeBoundingLimits(sx, sy, sz, rad, link);
  EXPECT_NEAR(sx, x1 - x0, 1e-12);
  EXPECT_NEAR(sy, y1 - y0, 1e-12);
  EXPECT_NEAR(sz, z1 - z0, 1e-12);
  EXPECT_NEAR(rad, radius, 1e-12);
  EXPECT_NEAR(shape.getCircumCircleRadius(link), radius, 1e-12);
}

using zorvek::test::TempDir;

// Reads through stream buffer iterators, which keep spaces and newlines; the tests cut and edit
// this text at exact positions. A file that can't be opened gives an empty string and no error
// here.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(ShapeFactoryTest, BoxHasTwelveSharedEdgesAndOutwardFaces) {
  const ShapeAppearance box = ShapeFactory::box(2.0, 4.0, 6.0);
  EXPECT_EQ(box.links(), 1u);
  EXPECT_EQ(box.points().size(), 8u);
  // Six faces of four records make 24 records, and each edge is shared by two faces, which leaves
  // 12.
  EXPECT_EQ(box.edges().size(), 12u);
  ASSERT_EQ(box.faces().size(), 6u);
  expectConsistentMesh(box, true);
  // Faces in the order +x, -x, +y, -y, +z, -z.
  const double normals[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  for (size_t f = 0; f < 6; ++f) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(box.faces()[f]->normal[c], normals[f][c], 1e-12) << "face " << f;
    }
    EXPECT_EQ(box.faces()[f]->material, nullptr);
  }
  // The arguments of box are full side lengths, so 2, 4, 6 reach 1, 2, 3 either side of the
  // origin. The corner distance is sqrt(1 + 4 + 9) = sqrt(14).
  expectBox(box, 0, -1, 1, -2, 2, -3, 3, std::sqrt(14.0));
}

TEST(ShapeFactoryTest, BoxOnHigherLinkLeavesLowerLinksEmpty) {
  const ShapeAppearance box = ShapeFactory::box(1.0, 1.0, 1.0, 3);
  // Links count from 0 up to the highest one used, so a shape on link 3 has four. The unused links
  // 0 to 2 are valid to ask about and answer with zeros.
  EXPECT_EQ(box.links(), 4u);
  expectBox(box, 0, 0, 0, 0, 0, 0, 0, 0);
  expectBox(box, 3, -0.5, 0.5, -0.5, 0.5, -0.5, 0.5, std::sqrt(0.75));
  for (const auto& face : box.faces()) {
    EXPECT_EQ(face->link, 3);
  }
  double s;
  // With four links, 4 is the first index past the end and -1 the first before the start. The
  // limits call can pass s for all four outputs because it has to throw.
  EXPECT_THROW(box.getBoundingBox(4), ShapeException);
  EXPECT_THROW(box.getShapeBoundingLimits(s, s, s, s, -1), ShapeException);
  EXPECT_THROW(box.getCircumCircleRadius(4), ShapeException);
}

TEST(ShapeFactoryTest, PrismAndRectangle) {
  const double r = 2.0, h = 3.0;
  const ShapeAppearance prism = ShapeFactory::prism(r, h, 6);
  // A prism with n corners has 2n points, 3n edges (two outlines and the uprights) and n + 2 faces
  // (the sides and two caps). For n = 6 that is 12, 18 and 8.
  EXPECT_EQ(prism.points().size(), 12u);
  EXPECT_EQ(prism.edges().size(), 18u);
  EXPECT_EQ(prism.faces().size(), 8u);
  expectConsistentMesh(prism, true);
  const double sy = r * std::sqrt(3.0) / 2;  // corners at multiples of 60 degrees, corner 0 on +x
  // The y extent is smaller than r because no hexagon corner lies on the y axis: 2 * sin(60
  // degrees) is about 1.732. The radius is sqrt(4 + 9/4) = 2.5, the distance from the origin to a
  // cap corner.
  expectBox(prism, 0, -r, r, -sy, sy, -h / 2, h / 2, std::sqrt(r * r + h * h / 4));

  const ShapeAppearance rect = ShapeFactory::rectangle(20.0, 10.0);
  ASSERT_EQ(rect.faces().size(), 1u);
  EXPECT_EQ(rect.edges().size(), 4u);
  // The rectangle lies in z = 0 around the origin, so its centre times its normal is 0, and the
  // outward test of a closed solid could not hold.
  expectConsistentMesh(rect, false);  // boundary edges only, one reference each
  EXPECT_NEAR(rect.faces()[0]->normal[2], 1.0, 1e-12);
  expectBox(rect, 0, -10, 10, -5, 5, 0, 0, std::sqrt(125.0));
}

TEST(ShapeFactoryTest, RejectsBadSizes) {
  // NaN needs a case of its own because every ordered comparison with it is false, so a test such
  // as size <= 0 would let it through.
  const double nan = std::nan("");
  EXPECT_THROW(ShapeFactory::box(0.0, 1.0, 1.0), ShapeException);
  EXPECT_THROW(ShapeFactory::box(1.0, -1.0, 1.0), ShapeException);
  EXPECT_THROW(ShapeFactory::box(1.0, 1.0, nan), ShapeException);
  // Textures go one to a face. Six entries are accepted in MaterialsByNameAndTextures, some of
  // them null, while two cannot be matched to the six faces.
  EXPECT_THROW(ShapeFactory::box(1.0, 1.0, 1.0, 0, std::vector<boost::shared_ptr<Image>>(2)), ShapeException);
  EXPECT_THROW(ShapeFactory::prism(1.0, 1.0, 2), ShapeException);
  EXPECT_THROW(ShapeFactory::prism(1.0, INFINITY, 8), ShapeException);
  EXPECT_THROW(ShapeFactory::rectangle(1.0, 0.0), ShapeException);
}

TEST(ShapeFactoryTest, JoinPutsPartsOnTheirLinks) {
  ShapeAppearance box = ShapeFactory::box(2.0, 2.0, 2.0);
  // The flag and the model point mark the box, so that the joined shape shows whether both are
  // carried over with each copy of it.
  box.setEdgeFlag(5, 1);
  box.addModelPoint(Vector4(1, 1, 1, 1), 0);
  const ShapeAppearance prism = ShapeFactory::prism(1.0, 4.0, 5);
  // A second box with the same coordinates on link 2: nothing merges across links.
  const ShapeAppearance joined = ShapeFactory::join({{&box, 0}, {&prism, 1}, {&box, 2}});
  EXPECT_EQ(joined.links(), 3u);
  EXPECT_EQ(joined.points().size(), 8u + 10u + 8u);
  EXPECT_EQ(joined.edges().size(), 12u + 15u + 12u);
  EXPECT_EQ(joined.faces().size(), 6u + 7u + 6u);
  expectConsistentMesh(joined, true);
  expectBox(joined, 0, -1, 1, -1, 1, -1, 1, std::sqrt(3.0));
  expectBox(joined, 2, -1, 1, -1, 1, -1, 1, std::sqrt(3.0));
  // The five-sided prism tells the radius about the link origin from half the diagonal of its box.
  // Its corners are at sqrt(1 + 4) = sqrt(5), while its box, which is not centred on x = 0, has a
  // half diagonal of about 2.39.
  EXPECT_NEAR(joined.getCircumCircleRadius(1), std::sqrt(5.0), 1e-12);
  std::map<unsigned, unsigned> edgesPerLink, flagged;
  for (const auto& e : joined.edges()) {
    ++edgesPerLink[e.link];
    // Each flagged edge must have the end points of box edge 5. Comparing the whole map below also
    // proves that no prism edge on link 1 became flagged, since that would add a key.
    if (e.flag) {
      ++flagged[e.link];
      EXPECT_TRUE(samePoint(e.point1, box.edges()[5].point1) && samePoint(e.point2, box.edges()[5].point2));
    }
  }
  EXPECT_EQ(edgesPerLink, (std::map<unsigned, unsigned>{{0, 12}, {1, 15}, {2, 12}}));
  EXPECT_EQ(flagged, (std::map<unsigned, unsigned>{{0, 1}, {2, 1}}));
  ASSERT_EQ(joined.modelPoints().size(), 2u);
  // The number beside each part is added to the part's own links: the model point was on link 0
  // and the second copy moves it to 2. Model points follow the order of the parts.
  EXPECT_EQ(joined.modelPoints()[1].link, 2);

  EXPECT_THROW(ShapeFactory::join({}), ShapeException);
  EXPECT_THROW(ShapeFactory::join({{nullptr, 0}}), ShapeException);
  const ShapeAppearance onLink3 = ShapeFactory::box(1.0, 1.0, 1.0, 3);
  // The sum is 3 + 65533 = 65536, the first value that no longer fits in 16 bits.
  EXPECT_THROW(ShapeFactory::join({{&onLink3, 0xFFFD}}), ShapeException);  // link 0x10000
  // Two equal boxes on one link coincide: every edge would be used by four faces.
  EXPECT_THROW(ShapeFactory::join({{&box, 0}, {&box, 0}}), ShapeException);
}

TEST(ShapeAppearanceTest, MaterialsByNameAndTextures) {
  const boost::shared_ptr<Image> top(new Image(4, 2, 2, 8));
  const boost::shared_ptr<Image> side(new Image(2, 2, 2, 8));
  // The vector is indexed by face, and null entries leave their faces without a material. Only
  // faces 0 and 4 get one here, named by the prefix and the face index.
  std::vector<boost::shared_ptr<Image>> textures(6);
  textures[4] = top;
  textures[0] = side;
  ShapeAppearance box = ShapeFactory::box(1.0, 1.0, 1.0, 0, textures, "crate");
  ASSERT_EQ(box.materials().size(), 2u);
  EXPECT_EQ(box.materials().begin()->first, "crate0");  // sorted by name
  ASSERT_NE(box.getMaterialByName("crate4"), nullptr);
  EXPECT_EQ(box.getMaterialByName("crate4")->image, top);
  EXPECT_EQ(box.faces()[4]->material, box.getMaterialByName("crate4"));
  EXPECT_EQ(box.faces()[1]->material, nullptr);
  EXPECT_EQ(box.getMaterialByName("crate1"), nullptr);
  EXPECT_EQ(box.getObjTexture(), side);  // first textured material by name

  ShapeAppearance::Material histo;
  histo.name = "ColourHist2D00";
  histo.image = top;
  ASSERT_NE(box.addMaterial(histo), nullptr);
  EXPECT_EQ(box.getMaterialByName("ColourHist2D00")->image, top);
  // Names are unique keys, so adding a second material under the same name throws.
  EXPECT_THROW(box.addMaterial(histo), ShapeException);
  box.setObjTexture(top);
  EXPECT_EQ(box.getObjTexture(), top);

  // A copy's faces point into the copy's own materials; the id is kept.
  box.getMaterialByName("crate4")->textureId = 7;
  const ShapeAppearance copy = box;
  EXPECT_EQ(copy.getShapeId(), box.getShapeId());
  // Faces hold plain pointers to materials. Copying those pointers unchanged would leave the
  // copy's faces tied to the materials of the source shape, so they have to be redirected to the
  // copy's own.
  EXPECT_EQ(copy.faces()[4]->material, copy.getMaterialByName("crate4"));
  EXPECT_NE(copy.faces()[4]->material, box.faces()[4]->material);
  EXPECT_EQ(copy.faces()[4]->material->textureId, 7u);
  EXPECT_NE(copy.faces()[4].get(), box.faces()[4].get());
  // A moved shape keeps valid material pointers.
  ShapeAppearance moved = std::move(box);
  EXPECT_EQ(moved.faces()[4]->material, moved.getMaterialByName("crate4"));

  EXPECT_EQ(ShapeFactory::box(1, 1, 1).getObjTexture(), nullptr);
  // Each newly built shape gets its own id, whereas the copy above keeps the id of its source.
  EXPECT_NE(ShapeFactory::box(1, 1, 1).getShapeId(), ShapeFactory::box(1, 1, 1).getShapeId());
}

TEST(ShapeAppearanceTest, EdgeFlagReachesFaceRecords) {
  ShapeAppearance box = ShapeFactory::box(1.0, 1.0, 1.0);
  box.setEdgeFlag(3, 2);
  EXPECT_EQ(box.edges()[3].flag, 2);
  // The flag is stored in the model edge and again in each face record that runs along it, so
  // setEdgeFlag has to update them all through the references.
  for (const auto& ref : box.edgeReferredByFace(3)) {
    EXPECT_EQ(box.faces()[ref.first]->edges[ref.second].flag, 2);
  }
  // A box has 12 edges, so 11 is the last valid index.
  EXPECT_THROW(box.setEdgeFlag(12, 1), ShapeException);
  EXPECT_THROW(box.edgeReferredByFace(12), ShapeException);
}

TEST(ShapeBuilderTest, RejectsMalformedMeshes) {
  // The faces list points by the order in which they were added, and expected is a fragment that
  // the exception message must contain.
  struct Case {
    const char* name;
    std::vector<std::vector<unsigned>> faces;
    const char* expected;
  };
  // Points: 0..3 a unit square in z = 0, 4 above it, 5 below, 6 on the line through 0 and 1,
  // 7..12 an L-shaped hexagon, 13 on link 1.
  const Case cases[] = {
      {"no faces", {}, "no faces"},
      {"two points", {{0, 1}}, "at least 3"},
      {"point out of range", {{0, 1, 99}}, "point 99"},
      {"repeated point", {{0, 1, 2, 1}}, "twice"},
      {"collinear", {{0, 6, 1}}, "no area"},
      {"not convex", {{7, 8, 9, 10, 11, 12}}, "not convex"},
      {"mixed links", {{0, 1, 13}}, "different links"},
      {"three faces on an edge", {{0, 1, 4}, {1, 0, 5}, {1, 0, 2}}, "more than two faces"},
      {"inconsistent orientation", {{0, 1, 2, 3}, {0, 1, 4}}, "same direction"},
  };
  // In the L shape the corner at (1,1) turns the wrong way: (-1,0) followed by (0,1) gives -1,
  // while the other corners give positive values. In the last case both faces run from point 0 to
  // point 1, although neighbours must use a shared edge in opposite directions.
  for (const Case& c : cases) {
    ShapeBuilder b;
    const double pts[][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0.5, 0, 1}, {0.5, 0, -1}, {0.5, 0, 0},
                             {0, 0, 5}, {2, 0, 5},  {2, 1, 5}, {1, 1, 5}, {1, 2, 5},   {0, 2, 5}};
    for (const auto& p : pts) {
      b.addPoint(p[0], p[1], p[2], 0);
    }
    b.addPoint(0, 0, 1, 1);
    for (const auto& f : c.faces) {
      // This call is outside the try block, so addFace has to accept even a malformed face. The
      // checks belong to build, which sees all points and faces together.
      b.addFace(f);
    }
    try {
      b.build();
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const ShapeException& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << c.name << ": " << e.what();
    }
  }

  ShapeBuilder b;
  b.addPoint(0, 0, 0, 0);
  b.addPoint(1, 0, 0, 0);
  b.addPoint(0, 1, 0, 0);
  b.addFace({0, 1, 2}, {Vector2(0, 0)});
  EXPECT_THROW(b.build(), ShapeException);  // one texture coordinate for three points
  ShapeBuilder m;
  m.addPoint(0, 0, 0, 0);
  m.addPoint(1, 0, 0, 0);
  m.addPoint(0, 1, 0, 0);
  // No material was added to this builder, so the name given with the face refers to nothing and
  // build refuses it.
  m.addFace({0, 1, 2}, {}, "missing");
  EXPECT_THROW(m.build(), ShapeException);
  m.addPoint(NAN, 0, 0, 0);
  EXPECT_THROW(m.build(), ShapeException);
}

TEST(ObjLoaderTest, CubeMatchesTheFactoryBox) {
  const ShapeAppearance obj = ObjLoader::load(kDataDir + "/cube.obj");
  const ShapeAppearance box = ShapeFactory::box(2.0, 2.0, 2.0);
  expectConsistentMesh(obj, true);
  // The counts are asserted first because the loops below use indices from the factory box on the
  // loaded shape.
  ASSERT_EQ(obj.links(), box.links());
  ASSERT_EQ(obj.points().size(), box.points().size());
  ASSERT_EQ(obj.edges().size(), box.edges().size());
  ASSERT_EQ(obj.faces().size(), box.faces().size());
  // The file lists the corners and faces in the factory's order, so everything matches in order.
  for (size_t i = 0; i < box.edges().size(); ++i) {
    EXPECT_TRUE(samePoint(obj.edges()[i].point1, box.edges()[i].point1)) << "edge " << i;
    EXPECT_TRUE(samePoint(obj.edges()[i].point2, box.edges()[i].point2)) << "edge " << i;
    // Compares the lists of (face, record) pairs, so both the order of the faces and the corner
    // each face starts at have to agree.
    EXPECT_EQ(obj.edgeReferredByFace(i), box.edgeReferredByFace(i)) << "edge " << i;
  }
  for (size_t f = 0; f < box.faces().size(); ++f) {
    const auto& a = *obj.faces()[f];
    const auto& b = *box.faces()[f];
    ASSERT_EQ(a.edges.size(), b.edges.size());
    for (int c = 0; c < 4; ++c) {
      EXPECT_NEAR(a.normal[c], b.normal[c], 1e-12) << "face " << f;
    }
    for (size_t k = 0; k < a.edges.size(); ++k) {
      EXPECT_TRUE(samePoint(a.edges[k].point1, b.edges[k].point1)) << "face " << f << " vertex " << k;
      // The factory box was made without textures but still carries texture coordinates, and these
      // have to equal the ones in the file.
      EXPECT_EQ(a.edges[k].texCoord1[0], b.edges[k].texCoord1[0]);
      EXPECT_EQ(a.edges[k].texCoord1[1], b.edges[k].texCoord1[1]);
    }
  }
  expectBox(obj, 0, -1, 1, -1, 1, -1, 1, std::sqrt(3.0));

  const ShapeAppearance onLink = ObjLoader::load(kDataDir + "/cube.obj", 2);
  EXPECT_EQ(onLink.links(), 3u);
  expectBox(onLink, 2, -1, 1, -1, 1, -1, 1, std::sqrt(3.0));
}

TEST(ObjLoaderTest, MaterialsTexturesAndModelPoints) {
  const ShapeAppearance obj = ObjLoader::load(kDataDir + "/cube.obj");
  ASSERT_EQ(obj.materials().size(), 2u);
  const ShapeAppearance::Material* red = obj.getMaterialByName("red");
  const ShapeAppearance::Material* textured = obj.getMaterialByName("textured");
  ASSERT_NE(red, nullptr);
  ASSERT_NE(textured, nullptr);
  EXPECT_EQ(obj.getMaterialByName("blue"), nullptr);
  EXPECT_FLOAT_EQ(red->ambient[0], 0.1f);
  EXPECT_FLOAT_EQ(red->diffuse[0], 0.9f);
  EXPECT_FLOAT_EQ(red->diffuse[3], 1.0f);
  EXPECT_FLOAT_EQ(textured->diffuse[3], 0.5f);
  EXPECT_EQ(red->image, nullptr);
  for (size_t f = 0; f < 6; ++f) {
    // Compares addresses: a face must point to the very material that a lookup by name returns,
    // not to an equal copy.
    EXPECT_EQ(obj.faces()[f]->material, f < 3 ? red : textured) << "face " << f;
  }
  ASSERT_NE(textured->image, nullptr);
  // The material's texture path has to come back joined to the data folder, not as a bare file
  // name.
  EXPECT_EQ(textured->textureFile, kDataDir + "/checker.ppm");
  EXPECT_EQ(obj.getObjTexture(), textured->image);
  const Image& img = *textured->image;
  ASSERT_EQ(img.width(), 2);
  ASSERT_EQ(img.height(), 2);
  // Top-left pixel is red (BGR order), bottom-left blue.
  EXPECT_EQ(*img(0, 0, 2), 255);
  EXPECT_EQ(*img(0, 0, 0), 0);
  // The arguments are column, row and channel. Row 1 is the bottom row of this 2 x 2 image, and
  // channel 0 is blue.
  EXPECT_EQ(*img(0, 1, 0), 255);

  ASSERT_EQ(obj.modelPoints().size(), 2u);
  EXPECT_TRUE(samePoint(obj.modelPoints()[0].point, Vector4(1, 1, 1, 1)));
  EXPECT_TRUE(samePoint(obj.modelPoints()[1].point, Vector4(-1, -1, -1, 1)));
  EXPECT_EQ(obj.modelPoints()[0].link, 0);
}

TEST(ObjLoaderTest, DuplicatedVerticesAreMergedIntoSharedEdges) {
  // Two triangles of a square in two groups, each with its own copy of the diagonal's corners;
  // the second refers to its points relative to the end of the list.
  TempDir dir;
  // With six vertices read so far, -3 -2 -1 mean 4, 5 and 6. The first triangle runs along the
  // diagonal from (1,1) to (0,0) and the second from (0,0) to (1,1), so they agree in orientation
  // once the corners are merged.
  const std::string file = dir.write("split.obj",
                                     "g first\nv 0 0 0\nv 1 0 0\nv 1 1 0\nf 1 2 3\n"
                                     "g second\nv 0 0 0\nv 1 1 0\nv 0 1 0\nf -3 -2 -1\n");
  const ShapeAppearance shape = ObjLoader::load(file);
  EXPECT_EQ(shape.points().size(), 4u);
  // Six vertices merge into four points. Two triangles have six sides, and the shared diagonal
  // counts once, which leaves five edges.
  EXPECT_EQ(shape.edges().size(), 5u);
  unsigned shared = 0;
  for (const auto& refs : shape.edgeReferredByFace()) {
    shared += refs.size() == 2;
  }
  EXPECT_EQ(shared, 1u);
  expectConsistentMesh(shape, false);
}

TEST(ObjLoaderTest, MalformedFilesAreClearErrors) {
  const std::string cube = readFile(kDataDir + "/cube.obj");
  const std::string mtl = readFile(kDataDir + "/cube.mtl");
  const std::string ppm = readFile(kDataDir + "/checker.ppm");
  // rfind takes the last place where this text occurs. It is 9 characters long, so the cut at
  // lastFace + 9 ends the file after the face's second corner with no newline.
  const size_t lastFace = cube.rfind("f 2/1 1/2");
  struct Case {
    const char* name;
    std::string obj;
    std::string mtl;
    const char* expected;  // part of the message besides the file name
  };
  // Takes the text by value, so the original stays intact for the other cases. Only the first
  // match is replaced. If the text is absent, find gives npos and replace throws
  // std::out_of_range, so a change to the data files can't silently turn a case into a valid
  // model.
  auto replaced = [](std::string s, const std::string& from, const std::string& to) {
    return s.replace(s.find(from), from.size(), to);
  };
  // The cube has 8 vertices and 4 texture coordinates, so 9 and 5 are the first indices past the
  // end, -9 reaches before the start, and 0 is invalid because OBJ counts from 1. The endless line
  // holds 2 << 20 = 2097152 characters after its comment sign.
  const Case cases[] = {
      {"truncated in a face", cube.substr(0, lastFace + 9), mtl, "cut short"},
      {"truncated in a vertex", cube.substr(0, cube.find("v 1 1 1") + 5), mtl, "cut short"},
      {"vertex index out of range", replaced(cube, "f 2/1 4/2 8/3 6/4", "f 2/1 4/2 9/3 6/4"), mtl, "index 9 out of range"},
      {"relative index out of range", replaced(cube, "f 2/1 4/2 8/3 6/4", "f -9 4 8 6"), mtl, "out of range"},
      {"texture coordinate index out of range", replaced(cube, "f 2/1 4/2 8/3 6/4", "f 2/1 4/2 8/5 6/4"), mtl,
       "texture coordinate index 5"},
      {"index zero", replaced(cube, "f 2/1 4/2 8/3 6/4", "f 0 4 8 6"), mtl, "out of range"},
      {"not a number", replaced(cube, "v 1 1 1", "v 1 x 1"), mtl, "not a number"},
      {"missing texture", cube, replaced(mtl, "checker.ppm", "missing.ppm"), "missing.ppm"},
      {"missing material file", replaced(cube, "mtllib cube.mtl", "mtllib other.mtl"), mtl, "other.mtl"},
      {"unknown material", replaced(cube, "usemtl red", "usemtl blue"), mtl, "'blue'"},
      {"reversed face", replaced(cube, "f 2/1 4/2 8/3 6/4", "f 6/4 8/3 4/2 2/1"), mtl, "same direction"},
      {"no faces", "v 0 0 0\n", mtl, "no faces"},
      // An unused but huge vertex would make the radius and bounding limits infinite.
      {"huge coordinate", cube + "v 0 0 1e308\n", mtl, "coordinate limit"},
      {"huge texture coordinate", cube + "vt 1e12 0\n", mtl, "coordinate limit"},
      {"endless line", cube + "# " + std::string(2u << 20, 'x') + "\n", mtl, "longer than the limit"},
      {"material file is a folder", replaced(cube, "mtllib cube.mtl", "mtllib ."), mtl, "is a directory"},
  };
  for (const Case& c : cases) {
    // A new folder for each case keeps files of an earlier case from being picked up. The three
    // files lie side by side because the model names its material file, and that file its texture,
    // by bare name.
    TempDir dir;
    const std::string file = dir.write("model.obj", c.obj);
    dir.write("cube.mtl", c.mtl);
    dir.write("checker.ppm", ppm);
    try {
      ObjLoader::load(file);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const zorvek::core::Exception& e) {
      const std::string what = e.what();
      // Whichever of the three files is at fault, the message has to name the model passed to load
      // as well as the cause.
      EXPECT_NE(what.find(file), std::string::npos) << c.name << ": " << what;
      EXPECT_NE(what.find(c.expected), std::string::npos) << c.name << ": " << what;
    }
  }
  // Paths that name no regular file say so.
  const std::pair<std::string, const char*> paths[] = {{kDataDir + "/no_such_model.obj", "does not exist"},
                                                       {kDataDir, "is a directory"},
                                                       {"/dev/zero", "not a regular file"}};
  // /dev/zero opens and reads without an error but never ends, so the loader has to refuse it by
  // its file type and not wait for the end of the data.
  for (const auto& p : paths) {
    try {
      ObjLoader::load(p.first);
      ADD_FAILURE() << p.first << ": no exception";
    } catch (const ShapeException& e) {
      EXPECT_NE(std::string(e.what()).find(p.second), std::string::npos) << e.what();
    }
  }
}
