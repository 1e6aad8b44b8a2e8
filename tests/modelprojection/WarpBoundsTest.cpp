/*
 * Checks the screen extents that Warp reports for a model: the axis-aligned box, the rotated box,
 * the enclosing circle and the box of a single face. The tests build a TwoCameraRig, a State
 * holding a pose and an ObjModel around the shape, call warpUpdate, and then query by camera and
 * link index. Expected values come either from hand arithmetic on the camera's focal lengths and
 * image centre, or from points projected one by one with warpPoint. When setData changes a pose,
 * warpUpdate runs again before the next query.
 */
#include "modelprojection/WarpFixtures.h"

#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/core/cvdata/ShapeFactory.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/models/RandomWalkModel.h"
#include "zorvek/modelprojection/ModelProjectionException.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace zorvek {
namespace test {
namespace {

using core::State;
using core::cvdata::Pose;
using core::cvdata::ShapeAppearance;
using core::cvdata::ShapeFactory;
using modelprojection::ModelProjectionException;

// The model receives its own heap copy of the shape, so a test can keep using its const local for
// the expected values. The motion model is sized by the pose's degrees of freedom, which keeps the
// two in step for whichever pose class is passed.
models::ObjModel makeModel(const ShapeAppearance& shape, const Pose& pose) {
  return models::ObjModel(boost::shared_ptr<ShapeAppearance>(new ShapeAppearance(shape)),
                          boost::shared_ptr<models::DynamicModel>(new models::RandomWalkModel(pose.dof())), pose);
}

// Brute force: every corner of the link's box projected with warpPoint.
std::vector<math::Vector2> projectedCorners(const TwoCameraRig& rig, Pose& pose, const ShapeAppearance& shape,
                                            int cam, int link) {
  // Rows of the box matrix are the x, y and z axes and its two columns are the two ends along each
  // axis. The three 0/1 loops therefore pick one end per axis, giving 2 * 2 * 2 = 8 corners.
  const math::Matrix& box = shape.getBoundingBox(link);
  std::vector<math::Vector2> out;
  for (int iz = 0; iz < 2; ++iz) {
    for (int iy = 0; iy < 2; ++iy) {
      for (int ix = 0; ix < 2; ++ix) {
        math::Vector2 uv;
        rig.warp.warpPoint(pose, math::Vector4(box(0, ix), box(1, iy), box(2, iz), 1.0), uv, nullptr, cam, link);
        out.push_back(uv);
      }
    }
  }
  return out;
}

// With the pose at zero the box is centred on the image centre (320, 240) of camera 0, and model
// units map one to one to pixels. A 20 x 10 rectangle thus starts at 310, 235.
TEST(WarpBounds, ImagePlaneBoxIsTheShiftedModelBox) {
  TwoCameraRig rig;
  const ShapeAppearance shape = ShapeFactory::rectangle(20.0, 10.0);
  boost::shared_ptr<State> state(new State(core::cvdata::Pose2DTranslation(0.0, 0.0)));
  const models::ObjModel model = makeModel(shape, *state->pose());
  rig.warp.warpUpdate(*state, -1);
  double x, y, w, h;
  rig.warp.getScreenBoundingLimits(state, model, x, y, w, h, 0, 0);
  EXPECT_DOUBLE_EQ(x, 320.0 - 10.0);
  EXPECT_DOUBLE_EQ(y, 240.0 - 5.0);
  EXPECT_DOUBLE_EQ(w, 20.0);
  EXPECT_DOUBLE_EQ(h, 10.0);

  // Partly left of and below the image: not clipped.
  state->pose()->setData(vec({-325.0, 238.0}));
  // The new pose data must go through warpUpdate before the box is read again.
  rig.warp.warpUpdate(*state, 0);
  rig.warp.getScreenBoundingLimits(state, model, x, y, w, h, 0, 0);
  // Left edge: 320 - 325 - 10 = -15. The lower edge is 240 + 238 + 5 = 483, beyond the 480 rows of
  // the image, and the width remains the full 20.
  EXPECT_DOUBLE_EQ(x, -15.0);
  EXPECT_DOUBLE_EQ(y + h, 240.0 + 238.0 + 5.0);
  EXPECT_GT(y + h, 480.0);
  EXPECT_DOUBLE_EQ(w, 20.0);
}

// The 3-D box is the extent of all 8 projected corners, near and far face alike.
TEST(WarpBounds, SpatialBoxEnclosesEveryProjectedCorner) {
  TwoCameraRig rig;
  const ShapeAppearance shape = ShapeFactory::box(0.2, 0.1, 0.3);
  // The first three values are the translation with depth 0.6, the last three the rotation.
  // Turning the box this close to the camera makes perspective differ clearly between its corners.
  boost::shared_ptr<State> state(new State(core::cvdata::Pose3DRigid(vec({0.05, 0.02, 0.6, 0.4, -0.6, 0.3}))));
  Pose& pose = *state->pose();
  const models::ObjModel model = makeModel(shape, pose);
  rig.warp.warpUpdate(*state, -1);
  for (int cam = 0; cam < 2; ++cam) {
    const std::vector<math::Vector2> corners = projectedCorners(rig, pose, shape, cam, 0);
    // The extremes start from the first corner, so no artificial start value can survive into the
    // result.
    double minU = corners[0][0], maxU = minU, minV = corners[0][1], maxV = minV;
    for (const math::Vector2& c : corners) {
      minU = std::min(minU, c[0]);
      maxU = std::max(maxU, c[0]);
      minV = std::min(minV, c[1]);
      maxV = std::max(maxV, c[1]);
    }
    // Extremes from the near and from the far face: the 8 corners are needed.
    double x, y, w, h;
    rig.warp.getScreenBoundingLimits(state, model, x, y, w, h, cam, 0);
    EXPECT_NEAR(x, minU, 1e-9) << cam;
    EXPECT_NEAR(y, minV, 1e-9) << cam;
    EXPECT_NEAR(x + w, maxU, 1e-9) << cam;
    EXPECT_NEAR(y + h, maxV, 1e-9) << cam;
  }
}

// OpenCV 4.6 fits an axis-aligned 40 x 20 rectangle as a 20 x 40 box at 90 degrees; the
// operation hands the sizes out exchanged, so w = 40 and h = 20.
TEST(WarpBounds, RotatedBoxOfAxisAlignedRectangleExchangesSizes) {
  TwoCameraRig rig;
  const ShapeAppearance shape = ShapeFactory::rectangle(40.0, 20.0);
  boost::shared_ptr<State> state(new State(core::cvdata::Pose2DTranslation(10.0, -20.0)));
  const models::ObjModel model = makeModel(shape, *state->pose());
  rig.warp.warpUpdate(*state, 0);
  double cx, cy, w, h, angle;
  rig.warp.getScreenRotatedBoundingLimits(state, model, cx, cy, w, h, angle, 0, 0);
  // The centre is the image centre moved by the pose: 320 + 10 = 330 and 240 - 20 = 220. The
  // tolerance is wider than in the axis-aligned tests because OpenCV's RotatedRect stores
  // single-precision floats.
  EXPECT_NEAR(cx, 330.0, 1e-4);
  EXPECT_NEAR(cy, 220.0, 1e-4);
  EXPECT_NEAR(w, 40.0, 1e-4);
  EXPECT_NEAR(h, 20.0, 1e-4);
  EXPECT_NEAR(angle, 90.0, 1e-4);
}

// The rotated box of a turned 3-D box covers every projected corner (rounded to pixels) and is
// no larger than the axis-aligned box.
TEST(WarpBounds, RotatedBoxCoversProjectedCorners) {
  TwoCameraRig rig;
  const ShapeAppearance shape = ShapeFactory::box(0.3, 0.1, 0.05);
  boost::shared_ptr<State> state(new State(core::cvdata::Pose3DRigid(vec({0.0, 0.05, 0.8, 0.2, 0.1, 0.6}))));
  Pose& pose = *state->pose();
  const models::ObjModel model = makeModel(shape, pose);
  rig.warp.warpUpdate(*state, -1);
  for (int cam = 0; cam < 2; ++cam) {
    double cx, cy, w, h, angle, x, y, bw, bh;
    rig.warp.getScreenRotatedBoundingLimits(state, model, cx, cy, w, h, angle, cam, 0);
    rig.warp.getScreenBoundingLimits(state, model, x, y, bw, bh, cam, 0);
    EXPECT_GT(angle, 0.0);
    EXPECT_LE(angle, 90.0);
    EXPECT_LT(w * h, bw * bh);  // a turned box: the fitted rectangle is tighter
    // Rebuild OpenCV's box from the outputs (its width is our h) and test the corners.
    const cv::RotatedRect rect(cv::Point2f(static_cast<float>(cx), static_cast<float>(cy)),
                               cv::Size2f(static_cast<float>(h), static_cast<float>(w)), static_cast<float>(angle));
    cv::Point2f quad[4];
    // points() writes the four corners in order around the rectangle, so the array can serve
    // directly as a closed polygon.
    rect.points(quad);
    const std::vector<cv::Point2f> contour(quad, quad + 4);
    for (const math::Vector2& c : projectedCorners(rig, pose, shape, cam, 0)) {
      // The corners are rounded as the fitted ones are; an unrounded corner may lie up to half a
      // pixel further out on each axis and fail the check below.
      const cv::Point2f p(static_cast<float>(cvRound(c[0])), static_cast<float>(cvRound(c[1])));
      // With the last argument true the result is a signed distance, positive inside and negative
      // outside. The limit lets a corner on the border fall 0.01 pixel outside through float
      // rounding.
      EXPECT_GE(cv::pointPolygonTest(contour, p, true), -1e-2) << cam << " " << p;
    }
  }
}

TEST(WarpBounds, CircleScalesWithDepthAndImagePlaneExtent) {
  TwoCameraRig rig;
  const ShapeAppearance box = ShapeFactory::box(0.2, 0.1, 0.3);
  double sizeX, sizeY, sizeZ, radius;
  // The radius of link 0 is taken from the shape itself and scaled by hand below, so the test does
  // not depend on how the shape derives it.
  box.getShapeBoundingLimits(sizeX, sizeY, sizeZ, radius, 0);
  boost::shared_ptr<State> state(new State(core::cvdata::Pose3DRigid(vec({0.05, -0.02, 1.0, 0.1, 0.2, 0.3}))));
  const models::ObjModel model = makeModel(box, *state->pose());
  rig.warp.warpUpdate(*state, -1);
  double cx, cy, r;
  rig.warp.getScreenBoundingCircle(state, model, cx, cy, r, 0, 0);
  // At depth 1 the offsets are focal length times position: 320 + 500 * 0.05 = 345 and 240 - 510 *
  // 0.02 = 229.8.
  EXPECT_NEAR(cx, 320.0 + 500.0 * 0.05, 1e-9);
  EXPECT_NEAR(cy, 240.0 - 510.0 * 0.02, 1e-9);
  EXPECT_NEAR(r, 510.0 * radius / 1.0, 1e-9);  // the vertical focal length

  // All three translation values are doubled while the rotation stays. The ratios 0.05 and -0.02
  // to the depth are unchanged, so the centre keeps its place, while the radius is divided by 2
  // instead of 1.
  state->pose()->setData(vec({0.1, -0.04, 2.0, 0.1, 0.2, 0.3}));
  rig.warp.warpUpdate(*state, -1);
  double cx2, cy2, r2;
  rig.warp.getScreenBoundingCircle(state, model, cx2, cy2, r2, 0, 0);
  EXPECT_NEAR(r2, 0.5 * r, 1e-9);
  EXPECT_NEAR(cx2, cx, 1e-9);  // same viewing ray
  EXPECT_NEAR(cy2, cy, 1e-9);

  // Image plane: the largest projected half-extent, here the scaled half-width along x.
  const ShapeAppearance rect = ShapeFactory::rectangle(40.0, 20.0);
  boost::shared_ptr<State> plane(new State(core::cvdata::Pose2DRotScale(vec({5.0, 6.0, 10.0, 0.0, 30.0}))));
  const models::ObjModel planeModel = makeModel(rect, *plane->pose());
  rig.warp.warpUpdate(*plane, 0);
  rig.warp.getScreenBoundingCircle(plane, planeModel, cx, cy, r, 0, 0);
  EXPECT_NEAR(cx, 325.0, 1e-9);
  EXPECT_NEAR(cy, 246.0, 1e-9);
  // The third pose value acts as an exponent of 1.01: 1.01^10 is about 1.105, which turns the
  // half-width 20 into about 22.1 pixels.
  EXPECT_NEAR(r, 20.0 * std::pow(1.01, 10.0), 1e-9);
}

// One face is queried under both link indices. The expected box moves with the link argument,
// which shows that the argument, not the link stored in the face, selects the transform.
TEST(WarpBounds, FaceBoxUsesTheGivenLinkAndChecksTheFaceId) {
  TwoCameraRig rig;
  const ShapeAppearance part0 = ShapeFactory::box(0.1, 0.1, 0.1);
  const ShapeAppearance part1 = ShapeFactory::box(0.05, 0.2, 0.05);
  const ShapeAppearance shape = ShapeFactory::join({{&part0, 0}, {&part1, 1}});
  boost::shared_ptr<State> state(new State(core::cvdata::Pose3DArticulated(
      {math::Transform::fromTranslation(0.15, 0.0, 0.0)}, {math::Vector3(0.0, 0.0, 1.0)})));
  Pose& pose = *state->pose();
  // Six values place the base and the seventh is the angle of the single joint. At 0.7 it gives
  // link 1 another orientation than link 0, on top of the 0.15 offset.
  pose.setData(vec({0.0, 0.0, 1.0, 0.3, -0.2, 0.1, 0.7}));
  const models::ObjModel model = makeModel(shape, pose);
  rig.warp.warpUpdate(*state, -1);

  const unsigned faceCount = static_cast<unsigned>(shape.faces().size());
  const unsigned faceId = faceCount - 1;  // a face of link 1
  // Stops the test if join ever orders the faces differently, since the loop below needs a face
  // that belongs to link 1.
  ASSERT_EQ(shape.faces()[faceId]->link, 1);
  for (int link = 0; link < 2; ++link) {
    double minU = 1e300, maxU = -1e300, minV = 1e300, maxV = -1e300;
    // Projecting point1 alone is enough as long as the edges run round the face in a closed loop,
    // because each corner then begins one edge.
    for (const ShapeAppearance::Edge& e : shape.faces()[faceId]->edges) {
      math::Vector2 uv;
      rig.warp.warpPoint(pose, e.point1, uv, nullptr, 1, link);
      minU = std::min(minU, uv[0]);
      maxU = std::max(maxU, uv[0]);
      minV = std::min(minV, uv[1]);
      maxV = std::max(maxV, uv[1]);
    }
    double x, y, w, h;
    rig.warp.getScreenBoundingLimitsOfFace(state, model, faceId, x, y, w, h, 1, link);
    EXPECT_NEAR(x, minU, 1e-9) << link;
    EXPECT_NEAR(y, minV, 1e-9) << link;
    EXPECT_NEAR(w, maxU - minU, 1e-9) << link;
    EXPECT_NEAR(h, maxV - minV, 1e-9) << link;
  }

  // The -1 values act as markers: if they survive the failing call, the outputs were not written
  // before the exception. The id passed is faceCount, the smallest one out of range, as valid ids
  // end at faceCount - 1.
  double x = -1.0, y = -1.0, w = -1.0, h = -1.0;
  try {
    rig.warp.getScreenBoundingLimitsOfFace(state, model, faceCount, x, y, w, h, 0, 0);
    FAIL() << "no exception";
  } catch (const ModelProjectionException& e) {
    EXPECT_STREQ(e.what(), "ERROR: Face id is too high!");
  }
  EXPECT_EQ(x, -1.0);
  EXPECT_EQ(h, -1.0);
}

TEST(WarpBounds, UnsupportedPoseOrMissingInputsThrow) {
  TwoCameraRig rig;
  const ShapeAppearance shape = ShapeFactory::rectangle(20.0, 10.0);
  boost::shared_ptr<State> state(new State(UnsupportedPose{}));
  const models::ObjModel model = makeModel(shape, *state->pose());
  // The update itself is expected to accept this pose; the refusal comes from the queries that
  // follow.
  rig.warp.warpUpdate(*state, -1);
  // Only x is preset because it is the one output compared afterwards, to show that the refused
  // queries left it untouched.
  double x = -1.0, y, w, h, a;
  EXPECT_THROW(rig.warp.getScreenBoundingLimits(state, model, x, y, w, h, 0, 0), ModelProjectionException);
  EXPECT_THROW(rig.warp.getScreenRotatedBoundingLimits(state, model, x, y, w, h, a, 0, 0), ModelProjectionException);
  EXPECT_THROW(rig.warp.getScreenBoundingCircle(state, model, x, y, w, 0, 0), ModelProjectionException);
  EXPECT_EQ(x, -1.0);

  const models::ObjModel noShape(boost::shared_ptr<ShapeAppearance>(),
                                 boost::shared_ptr<models::DynamicModel>(new models::RandomWalkModel(2)),
                                 core::cvdata::Pose2DTranslation());
  EXPECT_THROW(rig.warp.getScreenBoundingLimits(state, noShape, x, y, w, h, 0, 0), ModelProjectionException);
  // A null state must be reported through the same exception type instead of being dereferenced.
  EXPECT_THROW(rig.warp.getScreenBoundingLimits(boost::shared_ptr<State>(), model, x, y, w, h, 0, 0),
               ModelProjectionException);
}

}  // namespace
}  // namespace test
}  // namespace zorvek
