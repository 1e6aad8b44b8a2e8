#include "modelprojection/GlFixtures.h"

#include "zorvek/core/cvdata/ShapeBuilder.h"
#include "zorvek/core/cvdata/ShapeFactory.h"
#include "zorvek/modelprojection/ModelProjectionException.h"
#include "zorvek/modelprojection/WarpBack.h"

#include <GL/glew.h>

#include <opencv2/calib3d.hpp>

#include <cmath>
#include <limits>
#include <random>

namespace zorvek {
namespace test {
namespace {

using core::cvdata::ShapeAppearance;
using core::cvdata::ShapeFactory;
using modelprojection::ModelProjectionException;
using modelprojection::WarpBack;

// Points, outputs and their storage for one backWarpPoints call.
struct Query {
  explicit Query(const std::vector<cv::Point2d>& uv, int expected = -1)
      : pts(uv.size()), objPts(uv.size()), normals(uv.size()), ids(uv.size(), expected), linkIds(uv.size(), 5) {
    for (size_t i = 0; i < uv.size(); ++i) {
      ptStore.emplace_back(new math::Vector2());
      (*ptStore.back())[0] = uv[i].x;
      (*ptStore.back())[1] = uv[i].y;
      objStore.emplace_back(new math::Vector4());
      normalStore.emplace_back(new math::Vector4());
      for (unsigned c = 0; c < 4; ++c) (*objStore.back())[c] = (*normalStore.back())[c] = 9.0;  // untouched marker
      pts[i] = ptStore[i].get();
      objPts[i] = objStore[i].get();
      normals[i] = normalStore[i].get();
    }
  }
  std::vector<std::unique_ptr<math::Vector2>> ptStore;
  std::vector<std::unique_ptr<math::Vector4>> objStore, normalStore;
  std::vector<math::Vector2*> pts;
  std::vector<math::Vector4*> objPts, normals;
  std::vector<int> ids, linkIds;
};

// CPU truth of a box of half sizes `half` at pose (t, r): the first face that the camera ray
// through pixel position (x, y) (OpenCV convention, pixel centres at integers) meets.
struct BoxHit {
  bool hit = false;
  bool nearEdge = false;  // the ray passes within `margin` of a face boundary: hit or miss is ambiguous
  cv::Vec3d point;        // object coordinates
  cv::Vec3d normal;
  double camZ = 0.0;      // depth of the point in the camera frame
};

BoxHit castRay(const RigidState& s, cv::Vec3d half, double x, double y, double margin = 1e-3) {
  cv::Matx33d R;
  cv::Rodrigues(s.r, R);
  const cv::Vec3d dirCam((x - kWidth / 2.0) / kFocal, (y - kHeight / 2.0) / kFocal, 1.0);
  const cv::Vec3d origin = -(R.t() * s.t), dir = R.t() * dirCam;
  BoxHit best;
  double bestLambda = std::numeric_limits<double>::infinity();
  for (int axis = 0; axis < 3; ++axis)
    for (double sign : {1.0, -1.0}) {
      if (std::abs(dir[axis]) < 1e-12) continue;
      const double lambda = (sign * half[axis] - origin[axis]) / dir[axis];
      if (lambda <= 0.0) continue;
      const cv::Vec3d p = origin + lambda * dir;
      bool inside = true, inGrown = true, inShrunk = true;
      for (int j = 0; j < 3; ++j) {
        if (j == axis) continue;
        inside = inside && std::abs(p[j]) <= half[j];
        inGrown = inGrown && std::abs(p[j]) <= half[j] + margin;
        inShrunk = inShrunk && std::abs(p[j]) <= half[j] - margin;
      }
      if (inGrown && !inShrunk) best.nearEdge = true;
      if (inside && lambda < bestLambda) {
        bestLambda = lambda;
        best.hit = true;
        best.point = p;
        best.normal = cv::Vec3d(0, 0, 0);
        best.normal[axis] = sign;
        best.camZ = lambda;  // dirCam has z = 1
      }
    }
  return best;
}

// Pixel position of the centre of the pixel whose colour and depth back-projection reads for
// the point (x, y): the pixel that holds it, centred at the nearest integers.
cv::Point2d sampledCentre(double x, double y) { return {std::floor(x + 0.5), std::floor(y + 0.5)}; }

class WarpBackTest : public GlSceneTest {
protected:
  void SetUp() override { ZORVEK_SKIP_WITHOUT_DISPLAY(); }
  void TearDown() override { warpBack.reset(); }

  void makeWarpBack() {
    setUpScene();
    warpBack.reset(new WarpBack(mSensors, *mScene));
  }

  void run(const std::vector<RigidState>& targets, const std::vector<size_t>& modelOf, const std::vector<int>& targetIds,
           Query& q) {
    WarpBack::StateVector states;
    WarpBack::ModelVector models;
    for (size_t k = 0; k < targets.size(); ++k) {
      states.push_back(targets[k].state);
      models.push_back(mModels[modelOf[k]]);
    }
    warpBack->backWarpPoints(states, models, targetIds, q.pts, q.objPts, q.normals, q.ids, q.linkIds, 0);
  }

  std::unique_ptr<WarpBack> warpBack;
};

// A turned box: every point of a dense grid (more points than one row of the viewport) gets the
// hit or miss of the CPU ray cast, the face normal and the surface point, which lies on the
// point's own camera ray at the depth of the sampled pixel.
TEST_F(WarpBackTest, BoxPointsMatchRayCastOnTheFaces) {
  const cv::Vec3d half(0.1, 0.05, 0.075);
  addModel(ShapeFactory::box(2 * half[0], 2 * half[1], 2 * half[2]));
  makeWarpBack();
  const RigidState s = place(0, {0.03, -0.02, 0.8}, {0.5, -0.6, 0.3});

  std::mt19937 rng(7);
  std::uniform_real_distribution<double> jitter(-0.45, 0.45);
  std::vector<cv::Point2d> uv;
  for (int y = 4; y < kHeight - 4; y += 6)
    for (int x = 4; x < kWidth - 4; x += 6) uv.emplace_back(x + jitter(rng), y + jitter(rng));
  ASSERT_GT(uv.size(), static_cast<size_t>(2 * kWidth));
  Query q(uv, 42);
  run({s}, {0}, {42}, q);

  cv::Matx33d R;
  cv::Rodrigues(s.r, R);
  int hits = 0, checked = 0;
  for (size_t m = 0; m < uv.size(); ++m) {
    const cv::Point2d c = sampledCentre(uv[m].x, uv[m].y);
    const BoxHit truth = castRay(s, half, c.x, c.y);
    if (truth.nearEdge) continue;
    ++checked;
    ASSERT_EQ(q.ids[m], truth.hit ? 42 : -1) << "point " << uv[m];
    ASSERT_EQ(q.linkIds[m], truth.hit ? 0 : -1);
    const math::Vector4& o = *q.objPts[m];
    const math::Vector4& nrm = *q.normals[m];
    if (!truth.hit) {
      EXPECT_EQ(o[0], 9.0);
      EXPECT_EQ(nrm[2], 9.0);
      continue;
    }
    ++hits;
    for (int j = 0; j < 3; ++j) ASSERT_NEAR(nrm[j], truth.normal[j], 1e-9);
    EXPECT_EQ(o[3], 1.0);
    // The point on the ray through uv[m] at the sampled depth.
    const cv::Vec3d rayCam((uv[m].x - kWidth / 2.0) / kFocal, (uv[m].y - kHeight / 2.0) / kFocal, 1.0);
    const cv::Vec3d expected = R.t() * (truth.camZ * rayCam - s.t);
    for (int j = 0; j < 3; ++j) ASSERT_NEAR(o[j], expected[j], 2e-4) << "point " << uv[m];
  }
  EXPECT_GT(hits, 250);
  EXPECT_GT(checked, static_cast<int>(uv.size()) * 9 / 10);
}

// Model points on the faces of a turned box whose camera-model projections are pixel centres:
// back-projecting the projected points returns the model points themselves (the depth is read
// at the very pixel the point projects into, not at a neighbour half a pixel along the face).
TEST_F(WarpBackTest, ProjectedModelPointsComeBackAsThemselves) {
  const cv::Vec3d half(0.1, 0.05, 0.075);
  addModel(ShapeFactory::box(2 * half[0], 2 * half[1], 2 * half[2]));
  makeWarpBack();
  const RigidState s = place(0, {-0.02, 0.03, 0.7}, {0.6, -0.5, 0.2});
  std::vector<cv::Vec3d> model;
  std::vector<cv::Point2d> uv;
  for (int y = 150; y < 330; y += 5)
    for (int x = 220; x < 420; x += 5) {
      const BoxHit h = castRay(s, half, x, y, 2e-3);
      if (!h.hit || h.nearEdge) continue;
      math::Vector2 p;
      mWarp.warpPoint(*s.state->pose(), math::Vector4(h.point[0], h.point[1], h.point[2], 1.0), p, nullptr, 0, 0);
      ASSERT_NEAR(p[0], x, 1e-9);
      ASSERT_NEAR(p[1], y, 1e-9);
      model.push_back(h.point);
      uv.emplace_back(p[0], p[1]);
    }
  ASSERT_GT(model.size(), 300u);
  Query q(uv, 1);
  run({s}, {0}, {1}, q);
  for (size_t m = 0; m < uv.size(); ++m) {
    ASSERT_EQ(q.ids[m], 1) << "point " << uv[m];
    // 24-bit depth over the box's depth range resolves a few micrometres; half a pixel along
    // these faces is about a millimetre.
    for (int j = 0; j < 3; ++j) ASSERT_NEAR((*q.objPts[m])[j], model[m][j], 5e-5) << "point " << uv[m];
  }
}

// A sensor with its principal point off the image centre and fx != fy: the points found under
// image positions lie on the camera model's rays through them, so that the camera model projects
// them back onto those positions (the renderer uses the sensor's own intrinsics).
TEST_F(WarpBackTest, OffCentreSensorPointsProjectBackOntoTheirPixels) {
  mSensor = input::ImageSensor(kWidth, kHeight, 1.04 * kFocal, 0.96 * kFocal, kWidth / 2.0 - 23.0, kHeight / 2.0 + 17.5);
  addModel(ShapeFactory::box(0.2, 0.15, 0.1));
  makeWarpBack();
  const RigidState s = place(0, {0.01, 0.02, 0.7}, {0.4, -0.5, 0.2});
  std::vector<cv::Point2d> uv;
  for (int y = 0; y < kHeight; y += 7)
    for (int x = 0; x < kWidth; x += 7) uv.emplace_back(x + 0.3, y - 0.2);
  Query q(uv, 3);
  run({s}, {0}, {3}, q);
  int hits = 0;
  for (size_t m = 0; m < uv.size(); ++m) {
    if (q.ids[m] != 3) continue;
    ++hits;
    math::Vector2 back;
    mWarp.warpPoint(*s.state->pose(), *q.objPts[m], back, nullptr, 0, 0);
    ASSERT_NEAR(back[0], uv[m].x, 1e-3) << "point " << uv[m];
    ASSERT_NEAR(back[1], uv[m].y, 1e-3) << "point " << uv[m];
  }
  EXPECT_GT(hits, 300);
}

// Expected ids, background and flagged faces: box 0 (id 7) on the left, box 1 (id 9, its +x
// face flagged) on the right.
TEST_F(WarpBackTest, ExpectedIdsBackgroundAndFlaggedFaces) {
  addModel(ShapeFactory::box(0.1, 0.1, 0.1));
  addModel(ShapeFactory::box(0.1, 0.1, 0.1));
  mModels[1]->getShapeApp()->faces()[0]->flag = 1;  // +x
  makeWarpBack();
  const RigidState left = place(0, {-0.15, 0, 1.0}, {0, 0, 0});
  // Turned about y so that its +x face looks at the camera.
  const RigidState right = place(1, {0.15, 0, 1.0}, {0, M_PI / 2, 0});
  const cv::Point2d onLeft(245, 240), onRight(395, 240), background(320, 240), corner(10, 10);

  Query anyTarget({onLeft, onRight, background, corner});
  // Front-face culling left on by earlier drawing must not hide the faces.
  glEnable(GL_CULL_FACE);
  glCullFace(GL_FRONT);
  run({left, right}, {0, 1}, {7, 9}, anyTarget);
  glCullFace(GL_BACK);
  EXPECT_EQ(anyTarget.ids, (std::vector<int>{7, -1, -1, -1}));  // the right box shows its flagged face
  EXPECT_EQ(anyTarget.linkIds, (std::vector<int>{0, -1, -1, -1}));
  EXPECT_NEAR((*anyTarget.normals[0])[2], -1.0, 1e-9);  // the -z face looks at the camera
  EXPECT_NEAR((*anyTarget.objPts[0])[2], -0.05, 2e-4);
  EXPECT_EQ((*anyTarget.objPts[2])[0], 9.0);
  EXPECT_EQ((*anyTarget.normals[3])[0], 9.0);

  // Unturned, the right box shows its unflagged -z face.
  const RigidState rightFront = place(1, {0.15, 0, 1.0}, {0, 0, 0});
  Query expect7({onLeft, onRight}, 7);
  run({left, rightFront}, {0, 1}, {7, 9}, expect7);
  EXPECT_EQ(expect7.ids, (std::vector<int>{7, -1}));
  EXPECT_EQ(expect7.linkIds, (std::vector<int>{0, -1}));

  Query mixed({onLeft, onRight});
  mixed.ids = {-1, 9};
  run({left, rightFront}, {0, 1}, {7, 9}, mixed);
  EXPECT_EQ(mixed.ids, (std::vector<int>{7, 9}));
  EXPECT_EQ(mixed.linkIds, (std::vector<int>{0, 0}));
  // On the front face z = 0.95 in the camera frame: x = 75 / 500 * 0.95 - 0.15 in the box frame.
  EXPECT_NEAR((*mixed.objPts[1])[0], 75.0 / 500.0 * 0.95 - 0.15, 2e-3);
  EXPECT_NEAR((*mixed.objPts[1])[2], -0.05, 2e-4);
}

// A call reads the pixels under its own points, whatever an earlier call with other points and
// another pose read: a small box under a grid of points, then a box filling the view under a few
// points at, and beyond, the image corners (read at the clamped edge pixels) and in the centre.
TEST_F(WarpBackTest, EveryCallReadsThePixelsUnderItsOwnPoints) {
  addModel(ShapeFactory::box(0.1, 0.1, 0.1));
  makeWarpBack();
  // First a grid over the whole image: the small box in the centre, background elsewhere.
  std::vector<cv::Point2d> grid;
  for (int y = 0; y < kHeight + 20; y += 20)
    for (int x = 0; x < kWidth + 20; x += 20)
      grid.emplace_back(std::min(x, kWidth - 1), std::min(y, kHeight - 1));
  Query central(grid);
  run({place(0, {0.0, 0.0, 1.0}, {0, 0, 0})}, {0}, {3}, central);
  EXPECT_EQ(central.ids.front(), -1);
  EXPECT_EQ(central.ids.back(), -1);

  const RigidState near = place(0, {0.0, 0.0, 0.1}, {0, 0, 0});  // the -z face fills the view
  Query corners({cv::Point2d(0, 0), cv::Point2d(kWidth - 1, kHeight - 1), cv::Point2d(-20, kHeight + 5),
                 cv::Point2d(kWidth + 7, -3), cv::Point2d(320, 240)});
  run({near}, {0}, {3}, corners);
  EXPECT_EQ(corners.ids, (std::vector<int>(5, 3)));
  for (size_t m = 0; m < 5; ++m) {
    EXPECT_NEAR((*corners.normals[m])[2], -1.0, 1e-9) << m;
    EXPECT_NEAR((*corners.objPts[m])[2], -0.05, 2e-4) << m;  // on the -z face: its depth was read
  }

  // And back: points on the background around the small box read the background again.
  Query around({cv::Point2d(5, 5), cv::Point2d(320, 240), cv::Point2d(kWidth - 5, kHeight - 5)});
  run({place(0, {0.0, 0.0, 1.0}, {0, 0, 0})}, {0}, {3}, around);
  EXPECT_EQ(around.ids, (std::vector<int>{-1, 3, -1}));
}

// 254 small boxes are told apart; a 255th target is refused before anything is drawn.
TEST_F(WarpBackTest, TellsApart254Targets) {
  addModel(ShapeFactory::box(0.02, 0.02, 0.02));
  makeWarpBack();
  std::vector<RigidState> targets;
  std::vector<size_t> modelOf;
  std::vector<int> targetIds;
  std::vector<cv::Point2d> centres;
  for (int k = 0; k < 254; ++k) {
    const double x = -0.30 + 0.035 * (k % 18), y = -0.23 + 0.035 * (k / 18);
    targets.push_back(place(0, {x, y, 1.0}, {0, 0, 0}));
    modelOf.push_back(0);
    targetIds.push_back(1000 + k);
    centres.emplace_back(kWidth / 2.0 + kFocal * x, kHeight / 2.0 + kFocal * y);
  }
  Query q(centres);
  run(targets, modelOf, targetIds, q);
  for (int k = 0; k < 254; ++k) ASSERT_EQ(q.ids[k], 1000 + k) << "target " << k;

  targets.push_back(place(0, {0.4, 0.3, 1.0}, {0, 0, 0}));
  modelOf.push_back(0);
  targetIds.push_back(2000);
  Query refused(centres);
  EXPECT_THROW(
      {
        try {
          run(targets, modelOf, targetIds, refused);
        } catch (const ModelProjectionException& e) {
          EXPECT_STREQ(e.what(), "WarpBack::backWarpPoints(): 255 targets; more than 254 cannot be told apart");
          throw;
        }
      },
      ModelProjectionException);
  EXPECT_EQ(refused.ids, std::vector<int>(centres.size(), -1));
  EXPECT_EQ(refused.linkIds, std::vector<int>(centres.size(), 5));
}

// A flat grid of 16 x 4096 quads of 1 cm (65,536 faces, index = 16 row + column) with every
// third face flagged: at both ends of the index range, the centre of every visible face is a hit
// exactly when its face is not flagged, so the red and green bytes decode the index. A shape of
// 65,537 faces is refused.
TEST_F(WarpBackTest, DecodesFaceIndicesUpTo65535) {
  const int columns = 16, rows = 4096;
  auto grid = [&](int faces) {
    core::cvdata::ShapeBuilder b;
    for (int r = 0; r <= rows; ++r)
      for (int c = 0; c <= columns; ++c) b.addPoint(0.01 * c, 0.01 * r, 0.0, 0);
    auto id = [&](int r, int c) { return static_cast<unsigned>(r * (columns + 1) + c); };
    for (int k = 0; k < std::min(faces, columns * rows); ++k) {
      const int r = k / columns, c = k % columns;
      b.addFace({id(r, c), id(r + 1, c), id(r + 1, c + 1), id(r, c + 1)}, {}, std::string(), k % 3 == 0 ? 1 : 0);
    }
    if (faces > columns * rows) {
      const unsigned a = b.addPoint(0, -1, 0, 0), c = b.addPoint(0.01, -1, 0, 0), d = b.addPoint(0, -1.01, 0, 0);
      b.addFace({a, d, c});
    }
    return b.build();
  };
  addModel(grid(65536));
  makeWarpBack();
  ASSERT_EQ(mModels[0]->getShapeApp()->faces().size(), 65536u);

  for (int firstRow : {12, 4088}) {
    // Object point (0.08, 0.01 (firstRow + 4)) straight ahead at 0.5 m: 1 cm = 10 pixels.
    const double x0 = 0.08, y0 = 0.01 * (firstRow + 4);
    const RigidState s = place(0, {-x0, -y0, 0.5}, {0, 0, 0});
    std::vector<cv::Point2d> uv;
    std::vector<int> faceOf;
    for (int r = firstRow; r < std::min(firstRow + 8, rows); ++r)
      for (int c = 0; c < columns; ++c) {
        uv.emplace_back(kWidth / 2.0 + 1000.0 * (0.01 * (c + 0.5) - x0), kHeight / 2.0 + 1000.0 * (0.01 * (r + 0.5) - y0));
        faceOf.push_back(r * columns + c);
      }
    Query q(uv);
    run({s}, {0}, {3}, q);
    for (size_t m = 0; m < uv.size(); ++m) ASSERT_EQ(q.ids[m], faceOf[m] % 3 == 0 ? -1 : 3) << "face " << faceOf[m];
    EXPECT_EQ(faceOf.back(), firstRow == 4088 ? 65535 : 12 * 16 + 127);
  }

  const size_t big = addModel(grid(65537));
  const RigidState s = place(big, {0, 0, 0.5}, {0, 0, 0});
  Query q({cv::Point2d(320, 240)});
  try {
    run({s}, {big}, {3}, q);
    FAIL() << "no exception";
  } catch (const ModelProjectionException& e) {
    EXPECT_STREQ(e.what(), "WarpBack::backWarpPoints(): the shape of target 0 has more than 65536 faces");
  }
}

// The size checks throw their messages, leaving ids and linkIds as they were.
TEST_F(WarpBackTest, SizeChecksThrowTheirMessages) {
  addModel(ShapeFactory::box(0.1, 0.1, 0.1));
  makeWarpBack();
  const RigidState s = place(0, {0, 0, 1.0}, {0, 0, 0});
  auto message = [&](Query& q, const std::vector<int>& targetIds) -> std::string {
    try {
      run({s}, {0}, targetIds, q);
    } catch (const ModelProjectionException& e) {
      return e.what();
    }
    return "no exception";
  };
  Query ids({cv::Point2d(320, 240), cv::Point2d(10, 10)});
  ids.ids.resize(1);
  EXPECT_EQ(message(ids, {1}), "ERROR: Target Id size mismatch!");
  Query links({cv::Point2d(320, 240)});
  links.linkIds.clear();
  EXPECT_EQ(message(links, {1}), "ERROR: Link Id size mismatch!");
  Query noTargetId({cv::Point2d(320, 240)});
  EXPECT_EQ(message(noTargetId, {}), "WarpBack::backWarpPoints(): 0 target ids for 1 states");
  Query shortOutput({cv::Point2d(320, 240)});
  shortOutput.normals.clear();
  EXPECT_EQ(message(shortOutput, {1}), "WarpBack::backWarpPoints(): objPts and normals must hold a vector for each of the 1 points");

  std::vector<cv::Point2d> tooMany(static_cast<size_t>(kWidth) * kHeight + 1, cv::Point2d(320, 240));
  Query q(tooMany);
  EXPECT_EQ(message(q, {1}), "ERROR: Too many screen points!");
  EXPECT_EQ(q.ids, std::vector<int>(tooMany.size(), -1));
  EXPECT_EQ(q.linkIds, std::vector<int>(tooMany.size(), 5));
}

}  // namespace
}  // namespace test
}  // namespace zorvek
