/*
 * Random or hand-picked pose data goes into a truth pose, project() turns the model points of
 * ShapeFactory::hand() into pixels, and a second, fresh pose has to find the data again through
 * initFromPoints() or initFromPointsAndLines(). Exact pixels are judged on the pose data, noisy
 * ones on the image distance. Refusals are tested in two kinds: -1 for correspondences that fix no
 * pose, with the pose data left as they were, and an exception for sizes or link ids that are
 * malformed. The helpers depend on the order in which the shape lists its points, five per finger
 * and then the palm, which the last test pins down.
 */
#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/core/cvdata/ShapeFactory.h"
#include "zorvek/core/cvdata/pose/Pose2DHand.h"
#include "zorvek/core/util/Exception.h"
#include "zorvek/math/Matrix.h"
#include "zorvek/math/Transform.h"
#include "zorvek/math/Vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace zorvek::core::cvdata;
using zorvek::math::Matrix;
using zorvek::math::Transform;
using zorvek::math::Vector;

namespace {

// Shared by intrinsics() and project(). If the two used different centres, a recovered translation
// would be off by the difference.
const double kCx = 320.0, kCy = 240.0;

// The entries not set here are expected to be zero from the constructor. The focal length of 500
// does not enter project(), which uses the principal point alone.
Matrix intrinsics() {
  Matrix K(3, 3);
  K(0, 0) = 500.0;
  K(1, 1) = 500.0;
  K(0, 2) = kCx;
  K(1, 2) = kCy;
  K(2, 2) = 1.0;
  return K;
}

struct ModelPoint {
  double x, y;
  int link;
};

// The tests index this list by position: 5 * k is the tip of finger k, 5 * k + 1 to 5 * k + 4 are
// its border end points, and the palm points start at 25. Reordering the shape's points breaks
// them.
std::vector<ModelPoint> handPoints() {
  const ShapeAppearance shape = ShapeFactory::hand();
  std::vector<ModelPoint> out;
  for (const ShapeAppearance::Point& p : shape.modelPoints()) out.push_back({p.point[0], p.point[1], p.link});
  return out;
}

// Pixel position of a model point under the pose.
void project(Pose& pose, const ModelPoint& p, double& u, double& v) {
  // There is no division by depth: the world transform already yields pixels relative to the
  // principal point. Model z is taken as 0, so column 2 of T is left out.
  Transform T;
  pose.getWorldT(T, p.link);
  u = T(0, 0) * p.x + T(0, 1) * p.y + T(0, 3) + kCx;
  v = T(1, 0) * p.x + T(1, 1) * p.y + T(1, 3) + kCy;
}

// Pose data of a plausible hand, for each dimension.
Vector truthData(unsigned dim, std::mt19937& rng) {
  // The values come from the caller's generator, so adding or reordering draws changes the data of
  // later trials as well.
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Vector d(dim);
  if (dim == 20) {
    d[0] = 1.2 + 0.2 * u(rng);
    d[1] = 1.0 + 0.2 * u(rng);
    d[2] = 30.0 * u(rng);
    d[3] = 40.0 * u(rng);
    d[4] = 30.0 * u(rng);
    // Three values per finger follow the five of the palm: finger 0 takes d[5] to d[7], finger 4
    // takes d[17] to d[19], which fills the 20 entries.
    for (unsigned k = 0; k < 5; ++k) {
      d[5 + 3 * k] = 1.0 + 0.2 * u(rng);
      d[6 + 3 * k] = 1.0 + 0.2 * u(rng);
      d[7 + 3 * k] = 15.0 * u(rng);
    }
  } else {
    // Here the first value is the scale, which stays between 0.9 and 1.7 and so clear of zero.
    // From index 4 on there is one angle per finger; with dim = 4 that loop does not run.
    d[0] = 1.3 + 0.4 * u(rng);
    d[1] = 40.0 * u(rng);
    d[2] = 50.0 * u(rng);
    d[3] = 40.0 * u(rng);
    for (unsigned i = 4; i < dim; ++i) d[i] = 20.0 * u(rng);
  }
  return d;
}

// Column j of obj, column j of img and links[j] describe the same point.
struct Pairs {
  Matrix obj, img;
  Vector links;
};

Pairs pointPairs(Pose& truth, const std::vector<ModelPoint>& pts, double noise, std::mt19937& rng) {
  std::normal_distribution<double> n(0.0, noise);
  Pairs p{Matrix(3, pts.size()), Matrix(2, pts.size()), Vector(pts.size())};
  for (unsigned j = 0; j < pts.size(); ++j) {
    double u, v;
    project(truth, pts[j], u, v);
    p.obj(0, j) = pts[j].x;
    p.obj(1, j) = pts[j].y;
    // Without noise nothing is drawn, so an exact call does not advance the generator.
    p.img(0, j) = u + (noise > 0 ? n(rng) : 0.0);
    p.img(1, j) = v + (noise > 0 ? n(rng) : 0.0);
    p.links[j] = pts[j].link;
  }
  return p;
}

// Runs over the dimension of a, so b must be at least as long. Equal vectors give exactly 0, which
// the tests for an untouched pose rely on.
double maxDiff(const Vector& a, const Vector& b) {
  double m = 0.0;
  for (unsigned i = 0; i < a.dimension(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// Largest image distance between the two poses over the model points.
double maxImageDistance(Pose& a, Pose& b, const std::vector<ModelPoint>& pts) {
  double m = 0.0;
  for (const ModelPoint& p : pts) {
    double ua, va, ub, vb;
    project(a, p, ua, va);
    project(b, p, ub, vb);
    m = std::max(m, std::hypot(ua - ub, va - vb));
  }
  return m;
}

}  // namespace

TEST(Pose2DHand, ReferencePoseAndTypeCode) {
  EXPECT_EQ(Pose2DHand::TYPE, 0x80000011u);
  for (unsigned dim : {4u, 9u, 20u}) {
    Pose2DHand pose(dim);
    EXPECT_EQ(pose.type(), 0x80000011u);
    EXPECT_EQ(pose.links(), 6u);
    EXPECT_EQ(pose.dof(), dim);
    // The reference pose maps every link's model points onto themselves.
    Transform T;
    // Link 0 is the palm and links 1 to 5 are the fingers, which is why links() is 6 in the
    // smallest pose too.
    for (int l = 0; l < 6; ++l) {
      pose.getWorldT(T, l);
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(T(r, c), r == c ? 1.0 : 0.0, 1e-15) << dim << " link " << l;
    }
  }
  // 5 is not one of the dimensions 4, 9 and 20, and four joints are one short of the five fingers.
  EXPECT_THROW(Pose2DHand(5), zorvek::core::Exception);
  EXPECT_THROW(Pose2DHand(9, std::vector<Pose2DHand::Joint>(4, Pose2DHand::Joint{0, 0, 0})), zorvek::core::Exception);
}

TEST(Pose2DHand, FingerTurnsAboutItsJoint) {
  // d = 9: a finger angle moves the finger's points on a circle about its joint, counter-clockwise
  // on screen, and leaves the palm and the other fingers alone.
  Pose2DHand pose(9);
  Vector d(9);
  d[0] = 2.0;
  d[2] = 10.0;
  d[3] = -5.0;
  // Finger angles start at index 4 and joints at index 0, so link 3 has its angle in d[6] and its
  // joint in joints()[2]. The palm angle d[1] stays 0, which keeps the expected values simple.
  d[4 + 2] = 90.0;  // middle finger, link 3
  pose.setData(d);
  const Pose2DHand::Joint j = pose.joints()[2];
  double u, v;
  // The finger's turn takes (j.x, j.y - 40) to (j.x - 40, j.y); then come the scale 2, the shift
  // (10, -5) and the principal point.
  project(pose, {j.x, j.y - 40.0, 3}, u, v);  // 40 above the joint turns to 40 left of it
  EXPECT_NEAR(u, kCx + 10.0 + 2.0 * (j.x - 40.0), 1e-12);
  EXPECT_NEAR(v, kCy - 5.0 + 2.0 * j.y, 1e-12);
  // The same model point on link 2, whose angle is 0, gets only the palm's scale and shift.
  project(pose, {j.x, j.y - 40.0, 2}, u, v);
  EXPECT_NEAR(u, kCx + 10.0 + 2.0 * j.x, 1e-12);
  EXPECT_NEAR(v, kCy - 5.0 + 2.0 * (j.y - 40.0), 1e-12);
}

TEST(Pose2DHand, PointsRecoverExactPosesOfEveryDimension) {
  std::mt19937 rng(3);
  const std::vector<ModelPoint> pts = handPoints();
  for (unsigned dim : {4u, 9u, 20u}) {
    for (int trial = 0; trial < 5; ++trial) {
      Pose2DHand truth(dim);
      const Vector data = truthData(dim, rng);
      truth.setData(data);
      const Pairs p = pointPairs(truth, pts, 0.0, rng);
      Pose2DHand pose(dim);
      // The new pose starts at the reference, so a match with the truth cannot come from data it
      // already held.
      ASSERT_EQ(pose.initFromPoints(p.obj, p.img, intrinsics(), &p.links), 0) << dim;
      Vector got(dim);
      pose.getData(got);
      EXPECT_LT(maxDiff(got, data), 1e-7) << dim << " trial " << trial;
    }
  }
}

TEST(Pose2DHand, LinesReplaceTheMissingFingerPoints) {
  // What the hand detector has: the tips, the valleys and the palm centre as points, and the
  // two border lines of every finger.
  std::mt19937 rng(5);
  const std::vector<ModelPoint> all = handPoints();
  for (unsigned dim : {9u, 20u}) {
    for (double noise : {0.0, 0.5}) {
      Pose2DHand truth(dim);
      const Vector data = truthData(dim, rng);
      truth.setData(data);
      std::vector<ModelPoint> points;
      std::vector<ModelPoint> lineEnds;
      // The tip goes in as a point, the four border points as line ends. For d = 20 a finger has
      // three values and its tip gives two equations, so the lines must supply the rest.
      for (unsigned k = 0; k < 5; ++k) {
        points.push_back(all[5 * k]);
        for (unsigned e = 1; e < 5; ++e) lineEnds.push_back(all[5 * k + e]);
      }
      for (unsigned i = 25; i < all.size(); ++i) points.push_back(all[i]);
      points.push_back({0.0, 0.0, 0});
      const Pairs p = pointPairs(truth, points, noise, rng);

      // Two consecutive entries of lineEnds form one line: 20 ends make 10 lines. Both ends belong
      // to the same finger, so the link of the first serves for the line.
      const unsigned m = lineEnds.size() / 2;
      Matrix objLines(3, 2 * m), imgLines(3, m);
      Vector lineLinks(m);
      std::normal_distribution<double> n(0.0, noise);
      for (unsigned i = 0; i < m; ++i) {
        double u[2], v[2];
        for (unsigned e = 0; e < 2; ++e) {
          const ModelPoint& q = lineEnds[2 * i + e];
          objLines(0, 2 * i + e) = q.x;
          objLines(1, 2 * i + e) = q.y;
          project(truth, q, u[e], v[e]);
          // The ends move independently, so noise tilts a line as well as shifting it.
          if (noise > 0) {
            u[e] += n(rng);
            v[e] += n(rng);
          }
        }
        // Line through the two image points, scaled arbitrarily.
        imgLines(0, i) = 3.0 * (v[0] - v[1]);
        // The coefficients are the cross product of (u0, v0, 1) and (u1, v1, 1). The ends (1, 2)
        // and (4, 2) give (0, 9, -18), that is v = 2; the factor 3 cancels.
        imgLines(1, i) = 3.0 * (u[1] - u[0]);
        imgLines(2, i) = 3.0 * (u[0] * v[1] - u[1] * v[0]);
        lineLinks[i] = lineEnds[2 * i].link;
      }

      Pose2DHand pose(dim);
      ASSERT_EQ(pose.initFromPointsAndLines(p.obj, p.img, objLines, imgLines, intrinsics(), &p.links, &lineLinks), 0)
          << dim;
      if (noise == 0.0) {
        Vector got(dim);
        pose.getData(got);
        EXPECT_LT(maxDiff(got, data), 1e-7) << dim;
      } else {
        // Measured at the border end points too, which the fit saw only as lines.
        EXPECT_LT(maxImageDistance(pose, truth, all), 3.0) << dim;
      }
    }
  }
}

TEST(Pose2DHand, NoisyPointsGiveANearbyPose) {
  std::mt19937 rng(9);
  const std::vector<ModelPoint> pts = handPoints();
  for (unsigned dim : {4u, 9u, 20u}) {
    Pose2DHand truth(dim);
    truth.setData(truthData(dim, rng));
    const Pairs p = pointPairs(truth, pts, 0.5, rng);
    Pose2DHand pose(dim);
    ASSERT_EQ(pose.initFromPoints(p.obj, p.img, intrinsics(), &p.links), 0);
    EXPECT_LT(maxImageDistance(pose, truth, pts), 3.0) << dim;
  }
}

TEST(Pose2DHand, RefusesCorrespondencesThatDoNotFixThePose) {
  std::mt19937 rng(1);
  const std::vector<ModelPoint> all = handPoints();
  Pose2DHand truth(9);
  truth.setData(truthData(9, rng));
  const Matrix K = intrinsics();
  // Projects without noise, so a refusal is due to the choice of points and not to their accuracy.
  auto attempt = [&](Pose& pose, const std::vector<ModelPoint>& pts) {
    const Pairs p = pointPairs(truth, pts, 0.0, rng);
    return pose.initFromPoints(p.obj, p.img, K, &p.links);
  };
  std::vector<ModelPoint> tips;
  for (unsigned k = 0; k < 5; ++k) tips.push_back(all[5 * k]);

  Pose2DHand pose(9);
  Vector before(9), after(9);
  pose.getData(before);
  // One palm point: scale and angle open.
  std::vector<ModelPoint> pts = tips;
  pts.push_back({0.0, 0.0, 0});
  EXPECT_EQ(attempt(pose, pts), -1);
  // Two palm points, but the ring finger without any.
  pts.push_back(all[25]);
  std::vector<ModelPoint> noRing;
  for (const ModelPoint& q : pts)
    if (q.link != 4) noRing.push_back(q);
  EXPECT_EQ(attempt(pose, noRing), -1);
  // A point on the joint itself says nothing about the finger's angle.
  std::vector<ModelPoint> onJoint = noRing;
  // joints()[3] belongs to link 4, the ring finger. Turning the finger leaves this point in place,
  // so its pixel is the same for any angle.
  onJoint.push_back({pose.joints()[3].x, pose.joints()[3].y, 4});
  EXPECT_EQ(attempt(pose, onJoint), -1);
  // A link above 5.
  {
    Pairs p = pointPairs(truth, pts, 0.0, rng);
    // These points are enough with their proper links, as the last attempt on this pose shows, so
    // the id 6 is what gets refused.
    p.links[0] = 6;
    EXPECT_EQ(pose.initFromPoints(p.obj, p.img, K, &p.links), -1);
  }
  // Must come before the successful attempt below, which changes the pose data.
  pose.getData(after);
  EXPECT_EQ(maxDiff(before, after), 0.0);
  EXPECT_EQ(attempt(pose, pts), 0);

  // d = 20: a mirrored palm is no pose of the class.
  Pose2DHand affine(20);
  Pairs mirrored = pointPairs(truth, all, 0.0, rng);
  // Reflects about the principal point's column: u = 300 becomes 2 * 320 - 300 = 340. This flips
  // the orientation of the palm, which no rotation with positive scales can do.
  for (unsigned j = 0; j < mirrored.img.cols(); ++j) mirrored.img(0, j) = 2 * kCx - mirrored.img(0, j);
  EXPECT_EQ(affine.initFromPoints(mirrored.obj, mirrored.img, K, &mirrored.links), -1);

  // Lines without a direction; sizes that do not fit.
  Pairs p = pointPairs(truth, pts, 0.0, rng);
  Matrix objLines(3, 2), imgLines(3, 1);
  Vector lineLinks(1);
  lineLinks[0] = 2;
  // The image line (0, 0, 1) has a zero normal, and both object ends are the same point.
  imgLines(2, 0) = 1.0;
  EXPECT_EQ(pose.initFromPointsAndLines(p.obj, p.img, objLines, imgLines, K, &p.links, &lineLinks), -1);
  // One line needs two object columns, so a single column is a size error and throws instead of
  // returning -1.
  Matrix shortObj(3, 1);
  EXPECT_THROW(pose.initFromPointsAndLines(p.obj, p.img, shortObj, imgLines, K, &p.links, &lineLinks),
               zorvek::core::Exception);
  EXPECT_THROW(pose.initFromPoints(p.obj, Matrix(2, 1), K, &p.links), zorvek::core::Exception);
}

TEST(Pose2DHand, RefusesAPalmCollapsedIntoOnePoint) {
  // Every image point at the same pixel: no scale fits, in any dimension; with the lines too.
  std::mt19937 rng(3);
  const std::vector<ModelPoint> all = handPoints();
  for (unsigned dim : {4u, 9u, 20u}) {
    Pose2DHand truth(dim), pose(dim);
    truth.setData(truthData(dim, rng));
    Pairs p = pointPairs(truth, all, 0.0, rng);
    for (unsigned j = 0; j < p.img.cols(); ++j) {
      p.img(0, j) = 301.0;
      p.img(1, j) = 188.0;
    }
    Vector before(dim), after(dim);
    pose.getData(before);
    EXPECT_EQ(pose.initFromPoints(p.obj, p.img, intrinsics(), &p.links), -1) << dim;
    Matrix objLines(3, 2), imgLines(3, 1);
    objLines(0, 1) = 10.0;  // a palm line through the same pixel
    imgLines(0, 0) = 1.0;
    // The line is u - 301 = 0. It passes through the common pixel, so it agrees with the points
    // and adds nothing that could fix a scale.
    imgLines(2, 0) = -301.0;
    Vector lineLinks(1);
    EXPECT_EQ(pose.initFromPointsAndLines(p.obj, p.img, objLines, imgLines, intrinsics(), &p.links, &lineLinks), -1)
        << dim;
    pose.getData(after);
    EXPECT_EQ(maxDiff(before, after), 0.0) << dim;
  }
}

TEST(Pose2DHand, LinkIdsMustBeIntegersOfTheHand) {
  std::mt19937 rng(4);
  Pose2DHand truth(9), pose(9);
  truth.setData(truthData(9, rng));
  const Pairs good = pointPairs(truth, handPoints(), 0.0, rng);
  const Matrix objLines(3, 2), imgLines(3, 1);
  // A fractional or non-finite id throws. 1e300 is a finite integer value, so it counts as a link
  // the hand does not have and gives -1, like -1 and 6.
  const struct Case {
    double id;
    bool throws;  // else -1
  } cases[] = {{std::nan(""), true}, {INFINITY, true}, {-INFINITY, true}, {2.5, true},
               {1e300, false},       {-1.0, false},    {6.0, false}};
  for (const Case& c : cases) {
    Pairs p = good;
    // The changed column must be 3, because the expected message names it.
    p.links[3] = c.id;
    Vector lineLinks(1);
    lineLinks[0] = c.id;
    Matrix lineImg = imgLines;
    // Gives the image line a direction; a line without one is refused with -1 whatever its link.
    lineImg(0, 0) = 1.0;
    if (c.throws) {
      // Written out instead of EXPECT_THROW because the message is checked as well.
      try {
        pose.initFromPoints(p.obj, p.img, intrinsics(), &p.links);
        ADD_FAILURE() << c.id << ": no exception";
      } catch (const zorvek::core::Exception& e) {
        EXPECT_NE(std::string(e.what()).find("Pose2DHand::initFromPoints(): point link id"), std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("of column 3 is not a finite integer"), std::string::npos) << e.what();
      }
      // The points are good here, so the exception can only come from the id of the line.
      EXPECT_THROW(pose.initFromPointsAndLines(good.obj, good.img, objLines, lineImg, intrinsics(), &good.links,
                                               &lineLinks),
                   zorvek::core::Exception)
          << c.id;
    } else {
      EXPECT_EQ(pose.initFromPoints(p.obj, p.img, intrinsics(), &p.links), -1) << c.id;
      EXPECT_EQ(pose.initFromPointsAndLines(good.obj, good.img, objLines, lineImg, intrinsics(), &good.links,
                                            &lineLinks),
                -1)
          << c.id;
    }
  }
  EXPECT_EQ(pose.initFromPoints(good.obj, good.img, intrinsics(), &good.links), 0);
}

TEST(Pose2DHand, ShapeHasTheModelPointsTheDetectorReads) {
  const ShapeAppearance shape = ShapeFactory::hand(100.0);
  EXPECT_EQ(shape.links(), 6u);
  const std::vector<ModelPoint> pts = handPoints();
  // Per finger: tip and four border end points; then one thumb valley and two per gap.
  ASSERT_EQ(pts.size(), 5u * 5u + 1u + 6u);
  // handPoints() uses the default size of hand(), so comparing with joints for 100 holds only
  // while that default is 100.
  const std::vector<Pose2DHand::Joint> joints = Pose2DHand::standardJoints(100.0);
  for (unsigned k = 0; k < 5; ++k) {
    for (unsigned e = 0; e < 5; ++e) EXPECT_EQ(pts[5 * k + e].link, static_cast<int>(k) + 1);
    // The tip is the point farthest from the joint along the rest direction.
    const double c = std::cos(joints[k].direction * M_PI / 180.0), s = std::sin(joints[k].direction * M_PI / 180.0);
    // Distance from the joint along (-s, -c). Direction 0 points up on screen: a tip 40 above its
    // joint gives 40. Direction 90 points left.
    const double along = -s * (pts[5 * k].x - joints[k].x) - c * (pts[5 * k].y - joints[k].y);
    for (unsigned e = 1; e < 5; ++e) {
      EXPECT_LT(-s * (pts[5 * k + e].x - joints[k].x) - c * (pts[5 * k + e].y - joints[k].y), along);
    }
    // Border end points where the border leaves the palm lie on the palm's edge.
    for (unsigned e : {1u, 3u}) {
      // The thumb leaves the palm at the left edge, x = -50, the other fingers at the top edge, y
      // = -50, half the size of 100.
      const double edge = k == 0 ? pts[5 * k + e].x : pts[5 * k + e].y;
      EXPECT_NEAR(edge, -50.0, 1e-12);
    }
  }
  for (unsigned i = 25; i < pts.size(); ++i) EXPECT_EQ(pts[i].link, 0);
}
