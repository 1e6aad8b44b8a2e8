/*
 * Model points are projected with a known pose, by OpenCV for the rigid 3-D class and by the
 * pose's own world transform for the image-plane classes, and initFromPoints() must find that pose
 * again from the point pairs. The tests go from exact points to noisy ones and then to input that
 * must be refused. Points that do not determine a pose give -1, malformed shapes and link ids
 * throw, and where the pose data are compared they have to be unchanged. The image-plane helpers
 * and expected values repeat the principal point of intrinsics() as the literals 320 and 240, so
 * these have to change together.
 */
#include "zorvek/core/cvdata/pose/Pose2DProjective.h"
#include "zorvek/core/cvdata/pose/Pose2DRotScale.h"
#include "zorvek/core/cvdata/pose/Pose2DTranslation.h"
#include "zorvek/core/cvdata/pose/Pose3DArticulated.h"
#include "zorvek/core/cvdata/pose/Pose3DRigid.h"
#include "zorvek/core/util/Exception.h"
#include "support/MatrixDiff.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace zorvek;
using core::cvdata::Pose;
using core::cvdata::Pose2DProjective;
using core::cvdata::Pose2DRotScale;
using core::cvdata::Pose2DTranslation;
using core::cvdata::Pose3DArticulated;
using core::cvdata::Pose3DRigid;
using math::Matrix;
using math::Transform;
using math::Vector;
using math::Vector3;
using test::maxAbsDiff;

namespace {

// The two focal lengths differ, so mixing up the axes would show in a recovered pose. Entries not
// set are expected to be zero from the constructor.
Matrix intrinsics() {
  Matrix K(3, 3);
  K(0, 0) = 800.0;
  K(1, 1) = 780.0;
  K(0, 2) = 320.0;
  K(1, 2) = 240.0;
  K(2, 2) = 1.0;
  return K;
}

// Random model points in a box of half-size 1 (z = 0 when planar), 3 x n.
Matrix modelPoints(unsigned n, std::mt19937& rng, bool planar = false, double scale = 1.0) {
  // The half-size is scale, 1 by default; the image-plane tests use 50 because their model units
  // are close to pixels.
  std::uniform_real_distribution<double> u(-scale, scale);
  Matrix obj(3, n);
  for (unsigned j = 0; j < n; ++j) {
    obj(0, j) = u(rng);
    obj(1, j) = u(rng);
    // Planar points skip the draw for z, so they advance the generator by two values per point
    // instead of three.
    obj(2, j) = planar ? 0.0 : u(rng);
  }
  return obj;
}

// Image points of a 3-D pose through OpenCV's projection (camFromObj as rotation vector and
// translation), with Gaussian pixel noise.
Matrix projectRigid(const Matrix& obj, const cv::Vec3d& r, const cv::Vec3d& t, double noise, std::mt19937& rng) {
  std::vector<cv::Point3d> o;
  for (unsigned j = 0; j < obj.cols(); ++j) o.emplace_back(obj(0, j), obj(1, j), obj(2, j));
  std::vector<cv::Point2d> p;
  // The projection does not go through a Pose class, so a convention error there cannot cancel out
  // between making the points and fitting them. No distortion is applied.
  cv::projectPoints(o, r, t, intrinsics().mat(), cv::noArray(), p);
  std::normal_distribution<double> g(0.0, noise);
  Matrix img(2, obj.cols());
  for (unsigned j = 0; j < obj.cols(); ++j) {
    img(0, j) = p[j].x + (noise > 0.0 ? g(rng) : 0.0);
    img(1, j) = p[j].y + (noise > 0.0 ? g(rng) : 0.0);
  }
  return img;
}

// Image points of an image-plane pose: (X / W, Y / W) of its world transform plus the principal
// point.
Matrix projectPlanar(Pose& pose, const Matrix& obj) {
  Transform T;
  pose.getWorldT(T, 0);
  Matrix img(2, obj.cols());
  for (unsigned j = 0; j < obj.cols(); ++j) {
    const math::Vector4 q = T * math::Vector4(obj(0, j), obj(1, j), obj(2, j), 1.0);
    // The division matters for the homography, whose W varies from point to point.
    img(0, j) = q[0] / q[3] + 320.0;
    img(1, j) = q[1] / q[3] + 240.0;
  }
  return img;
}

Transform worldT(Pose& p) {
  Transform T;
  p.getWorldT(T, 0);
  return T;
}

// A corner of the box with half-size 1 is at most 1.74 from its centre, so at depth 6 every point
// stays more than 4 units in front of the camera.
const cv::Vec3d kRot(0.3, -0.4, 0.2), kTrans(0.1, -0.2, 6.0);

TEST(PoseFromPoints, RigidFromExactPointsIsTheTruthAlsoPlanarAndWithASensorPose) {
  std::mt19937 rng(3);
  const Transform camFromObj = Transform::fromAxisAngle(Vector3(kRot[0], kRot[1], kRot[2]),
                                                        Vector3(kTrans[0], kTrans[1], kTrans[2]));
  // A sensor pose with both a turn and a shift, so a wrong order of multiplication or a missing
  // inverse would show in the result.
  const Transform camFromWorld = Transform::fromAxisAngle(Vector3(0.0, 0.5, 0.0), Vector3(1.0, 0.0, 2.0));
  for (bool planar : {false, true})
    for (unsigned n : {4u, 6u, 50u}) {
      SCOPED_TRACE(::testing::Message() << "planar " << planar << ", n " << n);
      const Matrix obj = modelPoints(n, rng, planar);
      const Matrix img = projectRigid(obj, kRot, kTrans, 0.0, rng);
      Pose3DRigid pose;
      ASSERT_EQ(pose.initFromPoints(obj, img, intrinsics(), nullptr), 0);
      EXPECT_LT(maxAbsDiff(worldT(pose), camFromObj), 1e-7);
      Vector inc;
      pose.getIncrement(inc);
      // The fit must end up in the pose data, with no increment left pending.
      EXPECT_EQ(inc.normL2(), 0.0);

      Pose3DRigid world;
      ASSERT_EQ(world.initFromPoints(obj, img, intrinsics(), nullptr, &camFromWorld), 0);
      // With a sensor pose the result is relative to the world, so it is compared after mapping
      // back: camera from world times world from object is camera from object.
      EXPECT_LT(maxAbsDiff(camFromWorld * worldT(world), camFromObj), 1e-7);
    }
}

TEST(PoseFromPoints, RigidFromNoisyPointsIsNearTheTruth) {
  std::mt19937 rng(5);
  const Matrix obj = modelPoints(200, rng);
  const Matrix img = projectRigid(obj, kRot, kTrans, 0.5, rng);
  Pose3DRigid pose;
  ASSERT_EQ(pose.initFromPoints(obj, img, intrinsics(), nullptr), 0);
  // Translation is in data[0] to data[2], the rotation vector in data[3] to data[5].
  Vector data(6);
  pose.getData(data);
  // 0.5 px noise on 200 points of a 2-unit object at depth 6 with f = 800: the pose is known to
  // about 1e-3 in rotation and translation (x, y); depth is ~8x weaker.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(data[3 + i], kRot[i], 3e-3) << i;
  EXPECT_NEAR(data[0], kTrans[0], 3e-3);
  EXPECT_NEAR(data[1], kTrans[1], 3e-3);
  EXPECT_NEAR(data[2], kTrans[2], 2e-2);
}

TEST(PoseFromPoints, RigidPointsThatDoNotDetermineThePoseGiveMinusOneAndLeaveThePose) {
  std::mt19937 rng(9);
  Matrix line(3, 6);
  // Points (0.2 j, 0.2 j, 0) lie on one line through the origin; turning the object about that
  // line leaves the image as it is.
  for (unsigned j = 0; j < 6; ++j) line(0, j) = line(1, j) = 0.2 * j;
  const Matrix four = modelPoints(4, rng);
  Vector onLink1(4, 0.0);
  // One point of four on link 1 is enough for a refusal, since the rigid pose has link 0 only and
  // three points can fit up to four poses.
  onLink1[2] = 1.0;
  struct Case {
    const char* name;
    Matrix obj;
    Matrix img;
    const Vector* links;
  } cases[] = {
      {"three points", modelPoints(3, rng), Matrix(2, 3, 1.0), nullptr},
      {"collinear", line, projectRigid(line, kRot, kTrans, 0.0, rng), nullptr},
      {"point on another link", four, projectRigid(four, kRot, kTrans, 0.0, rng), &onLink1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts away from the default pose, so a reset on failure would be noticed as well as a
    // partial write.
    Pose3DRigid pose(Vector(6, 0.1));
    EXPECT_EQ(pose.initFromPoints(c.obj, c.img, intrinsics(), c.links), -1);
    Vector data(6);
    pose.getData(data);
    EXPECT_EQ(maxAbsDiff(data, Vector(6, 0.1)), 0.0);
  }
}

TEST(PoseFromPoints, MismatchedShapesThrow) {
  Pose3DRigid pose;
  Pose2DTranslation t;
  const Vector twoLinks(2);
  // In order: different numbers of points, object points with two rows, a 3 x 4 camera matrix, and
  // two link ids for five points.
  EXPECT_THROW(pose.initFromPoints(Matrix(3, 5), Matrix(2, 4), intrinsics(), nullptr), zorvek::core::Exception);
  EXPECT_THROW(pose.initFromPoints(Matrix(2, 5), Matrix(2, 5), intrinsics(), nullptr), zorvek::core::Exception);
  EXPECT_THROW(t.initFromPoints(Matrix(3, 5), Matrix(2, 5), Matrix(3, 4), nullptr), zorvek::core::Exception);
  EXPECT_THROW(t.initFromPoints(Matrix(3, 5), Matrix(2, 5), intrinsics(), &twoLinks), zorvek::core::Exception);
}

// Link ids that are not finite integers are refused before anything casts them; integers
// other than 0 put points on another link (no pose); either way the pose stays.
TEST(PoseFromPoints, LinkIdsThatAreNotIntegersThrow) {
  std::mt19937 rng(5);
  const Matrix obj = modelPoints(6, rng);
  const Matrix img = projectRigid(obj, kRot, kTrans, 0.0, rng);
  Pose3DRigid rigid(Vector(6, 0.1));
  Pose2DTranslation t(3.0, 4.0);
  Pose2DRotScale rs;
  Pose2DProjective h;
  // The same checks run through the base class for four pose classes, whose dimensions differ;
  // before and after are sized for each one.
  Pose* poses[] = {&rigid, &t, &rs, &h};
  // Some ids would pass as link 0 after a careless cast: -0.5 truncates to 0, and 4294967296 is
  // 2^32, whose low 32 bits are 0. The first must throw, the second must give -1.
  struct Case {
    double id;
    bool throws;
  } cases[] = {{std::nan(""), true}, {HUGE_VAL, true}, {-HUGE_VAL, true}, {2.5, true}, {-0.5, true},
               {1e300, false},       {-1e300, false},  {-1.0, false},     {1.0, false}, {4294967296.0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Too few points too: the ids are checked first.
    for (unsigned n : {6u, 1u}) {
      Vector ids(n, 0.0);
      // The bad id is in the last column, so a check that stops at the first column would miss it
      // when n is 6.
      ids[n - 1] = c.id;
      Matrix o(3, n), i(2, n);
      for (unsigned j = 0; j < n; ++j) {
        for (unsigned r = 0; r < 3; ++r) o(r, j) = obj(r, j);
        for (unsigned r = 0; r < 2; ++r) i(r, j) = img(r, j);
      }
      for (Pose* pose : poses) {
        Vector before(pose->dimension()), after(pose->dimension());
        pose->getData(before);
        if (c.throws) {
          try {
            pose->initFromPoints(o, i, intrinsics(), &ids);
            ADD_FAILURE() << "no exception";
          } catch (const core::Exception& e) {
            EXPECT_NE(std::string(e.what()).find("is not a finite integer"), std::string::npos) << e.what();
          }
        } else {
          // A single point is enough for the translation class, so with n = 1 its -1 is due to the
          // link id and not to the number of points.
          EXPECT_EQ(pose->initFromPoints(o, i, intrinsics(), &ids), -1);
        }
        pose->getData(after);
        EXPECT_EQ(maxAbsDiff(before, after), 0.0);
      }
    }
  }
  // Link 0 written as -0.0 is link 0.
  Vector zero(6, -0.0);
  // Succeeds with the same points that were refused above, so the refusals came from the ids.
  EXPECT_EQ(rigid.initFromPoints(obj, img, intrinsics(), &zero), 0);
}

TEST(PoseFromPoints, ImagePlaneClassesRecoverTheTruthFromExactPoints) {
  std::mt19937 rng(11);
  Vector rs(5);
  // Entries 0 and 1 are the position, 2 and 3 are scales as exponents of 1.01, and 4 is the angle
  // in degrees. 20 means 1.01^20, about 1.22, and -15 means about 0.86.
  rs[0] = 12.0, rs[1] = -7.0, rs[2] = 20.0, rs[3] = -15.0, rs[4] = 35.0;
  Vector h(8);
  h[0] = 1.1, h[1] = 0.2, h[2] = 15.0, h[3] = -0.1, h[4] = 0.9, h[5] = -8.0, h[6] = 1e-3, h[7] = -2e-3;
  // n is the smallest number of points that can fix the class, at two equations per point: 1 for
  // two values, 3 for five, 4 for eight. The last case has many more points than needed.
  struct Case {
    const char* name;
    std::function<Pose*()> truth;
    std::function<Pose*()> fresh;
    unsigned n;
  } cases[] = {
      {"translation", [] { return new Pose2DTranslation(30.0, -12.0); }, [] { return new Pose2DTranslation(); }, 1},
      {"rotation and scale", [&] { return new Pose2DRotScale(rs); }, [] { return new Pose2DRotScale(); }, 3},
      {"homography", [&] { return new Pose2DProjective(h); }, [] { return new Pose2DProjective(); }, 4},
      {"homography, many points", [&] { return new Pose2DProjective(h); }, [] { return new Pose2DProjective(); }, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The factories return new objects, and these pointers take ownership of them.
    std::unique_ptr<Pose> truth(c.truth()), pose(c.fresh());
    const Matrix obj = modelPoints(c.n, rng, false, 50.0);
    // The model points have random z as well; the truth is recovered only if z has no influence on
    // the image.
    const Matrix img = projectPlanar(*truth, obj);
    ASSERT_EQ(pose->initFromPoints(obj, img, intrinsics(), nullptr), 0);
    Vector got(pose->dimension()), want(truth->dimension());
    pose->getData(got);
    truth->getData(want);
    EXPECT_LT(maxAbsDiff(got, want), 1e-6);
  }
}

TEST(PoseFromPoints, ImagePlaneClassesFromNoisyPointsAreNearTheTruth) {
  std::mt19937 rng(13);
  std::normal_distribution<double> g(0.0, 0.5);
  Vector rs(5);
  rs[0] = 12.0, rs[1] = -7.0, rs[2] = 20.0, rs[3] = -15.0, rs[4] = 35.0;
  Pose2DRotScale truth(rs), pose;
  const Matrix obj = modelPoints(100, rng, false, 50.0);
  Matrix img = projectPlanar(truth, obj);
  for (unsigned j = 0; j < img.cols(); ++j) img(0, j) += g(rng), img(1, j) += g(rng);
  ASSERT_EQ(pose.initFromPoints(obj, img, intrinsics(), nullptr), 0);
  Vector got(5);
  pose.getData(got);
  // 0.5 px on 100 points spread over 100 px: about 0.05 px in position, 1e-3 in relative scale
  // (0.1 in exponents of 1.01) and 0.05 degrees.
  EXPECT_NEAR(got[0], rs[0], 0.3);
  EXPECT_NEAR(got[1], rs[1], 0.3);
  // A tolerance of 0.5 in the exponent is a factor of 1.01^0.5, about 1.005, or half a percent of
  // scale.
  EXPECT_NEAR(got[2], rs[2], 0.5);
  EXPECT_NEAR(got[3], rs[3], 0.5);
  EXPECT_NEAR(got[4], rs[4], 0.2);
}

TEST(PoseFromPoints, ImagePlanePointsThatDoNotDetermineThePoseGiveMinusOne) {
  std::mt19937 rng(17);
  Matrix line(3, 5);
  for (unsigned j = 0; j < 5; ++j) line(0, j) = line(1, j) = 10.0 * j;
  Matrix mirrored = modelPoints(6, rng, false, 50.0);
  Matrix mirroredImg(2, 6);
  // x = 10 lands at 310 and y = 10 at 250. One axis is flipped and the other is not, so rotation
  // and positive scales cannot reproduce it.
  for (unsigned j = 0; j < 6; ++j) mirroredImg(0, j) = 320.0 - mirrored(0, j), mirroredImg(1, j) = 240.0 + mirrored(1, j);
  Vector onLink1(3, 1.0);
  const Matrix three = modelPoints(3, rng, false, 50.0);

  Pose2DTranslation t;
  Pose2DRotScale rs;
  Pose2DProjective h;
  // No points at all is a matter of -1, not of an exception, because the shapes still agree.
  EXPECT_EQ(t.initFromPoints(Matrix(3, 0), Matrix(2, 0), intrinsics(), nullptr), -1);
  EXPECT_EQ(rs.initFromPoints(line, Matrix(2, 5, 3.0), intrinsics(), nullptr), -1);
  EXPECT_EQ(rs.initFromPoints(mirrored, mirroredImg, intrinsics(), nullptr), -1);  // a reflection
  EXPECT_EQ(rs.initFromPoints(three, Matrix(2, 3, 1.0), intrinsics(), &onLink1), -1);
  // Three points give six equations for the eight values of a homography.
  EXPECT_EQ(h.initFromPoints(three, Matrix(2, 3, 1.0), intrinsics(), nullptr), -1);
  Pose2DProjective identity;
  // The image points are consistent with a real homography, the default one, so the refusal is due
  // to the points lying on one line.
  EXPECT_EQ(h.initFromPoints(line, projectPlanar(identity, line), intrinsics(), nullptr), -1);

  // A class without a closed form.
  Pose3DArticulated arm({Transform(), Transform()}, {Vector3(0, 0, 1), Vector3(0, 1, 0)});
  // The shapes match and ten points are given, yet the answer is -1, so a caller can handle this
  // class in the same way as points that fix no pose.
  EXPECT_EQ(arm.initFromPoints(modelPoints(10, rng), Matrix(2, 10), intrinsics(), nullptr), -1);
}

}  // namespace
