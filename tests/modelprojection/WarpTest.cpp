/*
 * Exercises the projection of model points into a two-camera rig, together with the screen
 * Jacobians and the error paths. A typical test builds a rig and a State, calls warpUpdate to
 * store camT (sensor position times worldT) per camera and link inside the pose, and then asks
 * warpPoint or warpPoints for pixels and derivatives. The pose carries the shared state: K, camT,
 * screen Jacobians and a refresh flag per camera, so a changed pose or camera has no effect on
 * projections until the next warpUpdate. Expected values come from other routes: OpenCV, finite
 * differences, a quotient rule written out by hand, and products of transforms.
 */
#include "modelprojection/WarpFixtures.h"
#include "support/FiniteDiff.h"
#include "support/MatrixDiff.h"

#include "zorvek/modelprojection/ModelProjectionException.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace zorvek {
namespace test {
namespace {

using core::State;
using core::cvdata::Pose;
using modelprojection::ModelProjectionException;
using test::Jacobian;

// EXPECT_STREQ compares this with the thrown text in full, so any change to the wording or spacing
// of the library message has to be made here too.
const char* const kUnsupported =
    "ERROR: Handling of requested object pose representation not yet implemented! Make sure you have called "
    "WarpUpdate before!";

// Relies on the numbering of the pose types: negative values are image-plane classes, zero and
// above are 3-D classes. modelPoints picks its units by this, and the OpenCV comparison uses it to
// decide which poses to skip.
bool isImagePlane(const Pose& pose) { return static_cast<int32_t>(pose.type()) < 0; }

// Model points of a link: pixels for image-plane classes, metres for 3-D classes.
std::vector<std::vector<double>> modelPoints(const Pose& pose) {
  if (isImagePlane(pose)) {
    // The third point has z = 2 although the class works in the image plane, so the Jacobian test
    // also covers a point with non-zero z. The last point is the origin, where terms proportional
    // to the coordinates vanish.
    return {{15.0, -8.0, 0.0}, {-12.0, 5.0, 0.0}, {3.0, 9.0, 2.0}, {0.0, 0.0, 0.0}};
  }
  return {{0.05, -0.03, 0.02}, {-0.04, 0.06, -0.01}, {0.0, 0.0, 0.0}, {0.02, 0.02, 0.08}};
}

math::Transform worldT(Pose& pose, int link) {
  math::Transform t;
  pose.getWorldT(t, link);
  return t;
}

// Reads the camT stored by the last warpUpdate for this camera and computes nothing from the
// current pose. After setData it therefore still returns the old transform, which AllCamerasOrOne
// uses to prove that camera 0 was left alone.
math::Transform camT(const modelprojection::Warp& warp, Pose& pose, int cam, int link) {
  math::Transform t;
  warp.getPoseCameraT(pose, t, cam, link);
  return t;
}

// Calls createPoseCamData directly, without warpUpdate, to see the tables in their first state:
// flags raised, K copied in, camT filled with zeros and twelve Jacobian rows with one entry per
// degree of freedom.
TEST(WarpTables, CreatePoseCamDataOnceForTheSensorsOfTheTime) {
  TwoCameraRig rig;
  State state(core::cvdata::Pose3DRigid(vec({0.0, 0.0, 1.0, 0.1, 0.2, 0.3})));
  Pose& pose = *state.pose();
  rig.warp.createPoseCamData(pose);
  for (int cam = 0; cam < 2; ++cam) {
    EXPECT_TRUE(pose.getJacScreenRefreshFlag(cam));
    const math::Matrix& k = rig.sensors[cam]->k_3x4();
    const std::vector<double>& camK = pose.getCamK(cam);
    ASSERT_EQ(camK.size(), 12u);
    for (unsigned c = 0; c < 4; ++c) {
      for (unsigned r = 0; r < 3; ++r) {
        // The pose stores the 3 x 4 matrix column by column, so k(1, 2) is found at index 3 * 2 +
        // 1 = 7.
        EXPECT_EQ(camK[3 * c + r], k(r, c));
      }
    }
    EXPECT_EQ(pose.getCamT(cam, 0), std::vector<double>(16, 0.0));
    const std::vector<std::vector<double>>& jac = pose.getJacScreen(cam, 0);
    ASSERT_EQ(jac.size(), 12u);
    EXPECT_EQ(jac[11].size(), pose.dof());
  }
  // A second call keeps the tables as they are.
  pose.getCamK(0)[6] = -1.0;
  // The altered entry 6, which is k(0, 2), and the lowered flag of camera 1 serve as marks.
  // Rebuilding the tables would restore the value from the sensor and raise the flag again, as the
  // first call did.
  pose.setJacScreenRefreshFlag(false, 1);
  rig.warp.createPoseCamData(pose);
  EXPECT_EQ(pose.getCamK(0)[6], -1.0);
  EXPECT_FALSE(pose.getJacScreenRefreshFlag(1));
}

// The articulated pose has two links and takes seven values, one more than a rigid pose for its
// single joint. This lets the test check that warpUpdate writes camT for the moved link as well as
// for the base.
TEST(WarpUpdate, AllCamerasOrOne) {
  TwoCameraRig rig;
  State state(core::cvdata::Pose3DArticulated(
      {math::Transform::fromTranslation(0.1, 0.0, 0.0)}, {math::Vector3(0.0, 0.0, 1.0)}));
  Pose& pose = *state.pose();
  pose.setData(vec({0.1, 0.0, 1.5, 0.2, 0.1, 0.0, 0.5}));
  rig.warp.warpUpdate(state, -1);
  for (int cam = 0; cam < 2; ++cam) {
    EXPECT_TRUE(pose.getJacScreenRefreshFlag(cam));
    for (int link = 0; link < 2; ++link) {
      // The order of the factors matters: worldT acts on the model point first, then the sensor
      // position takes the result into the camera's frame. Swapping them gives another transform
      // as soon as rotations are involved.
      const math::Transform expected = math::Transform(rig.sensors[cam]->sensorPosition()) * worldT(pose, link);
      EXPECT_LT(maxAbsDiff(camT(rig.warp, pose, cam, link), expected), 1e-12) << cam << " " << link;
      // The depth is element (2, 3) of camT, the z translation, which is the depth of the link's
      // origin as seen by the camera.
      EXPECT_DOUBLE_EQ(pose.getCamTDepth(cam, link), expected(2, 3));
    }
  }

  // Camera 1 only: camera 0 keeps its camT and its flag.
  pose.setJacScreenRefreshFlag(false, 0);
  // Both flags are lowered by hand so that a raised flag further down can only come from the
  // warpUpdate of that camera.
  pose.setJacScreenRefreshFlag(false, 1);
  // Held by value as a snapshot. The pose moves next, and camera 0 must still return exactly these
  // numbers, hence the comparison with 0.0 instead of a tolerance.
  const math::Transform cam0Before = camT(rig.warp, pose, 0, 1);
  pose.setData(vec({-0.1, 0.05, 2.0, 0.0, 0.3, 0.1, -0.4}));
  rig.warp.warpUpdate(state, 1);
  EXPECT_FALSE(pose.getJacScreenRefreshFlag(0));
  EXPECT_TRUE(pose.getJacScreenRefreshFlag(1));
  EXPECT_EQ(maxAbsDiff(camT(rig.warp, pose, 0, 1), cam0Before), 0.0);
  const math::Transform expected1 = math::Transform(rig.cam1.sensorPosition()) * worldT(pose, 1);
  EXPECT_LT(maxAbsDiff(camT(rig.warp, pose, 1, 1), expected1), 1e-12);
}

TEST(WarpUpdate, ListOfStatesInOrder) {
  TwoCameraRig rig;
  std::vector<boost::shared_ptr<State>> states;
  for (double z : {1.0, 2.0, 3.0}) {
    states.emplace_back(new State(core::cvdata::Pose3DRigid(vec({0.0, 0.0, z, 0.0, 0.0, 0.0}))));
  }
  rig.warp.warpUpdate(states, 0);
  for (std::size_t i = 0; i < states.size(); ++i) {
    // State i was built with z = i + 1 and camera 0 adds no depth of its own. A state that was
    // skipped, or written with the transform of its neighbour, would therefore show the wrong
    // depth.
    EXPECT_DOUBLE_EQ(states[i]->pose()->getCamTDepth(0, 0), 1.0 + i);
  }
}

// The list form and the one-state form write the same camT, bit for bit, as the product
// sensorPosition() x worldT of math::Transform, for every pose class, link and camera.
TEST(WarpUpdate, ListAndOneStateWriteTheExactProduct) {
  TwoCameraRig rig;
  // An index of -1 addresses all cameras. The value 1 covers the path for a single camera, and
  // picks one that is not the first so that an ignored index is noticed.
  for (int cam : {-1, 1}) {
    std::vector<boost::shared_ptr<State>> list;
    std::vector<std::unique_ptr<State>> single;
    for (const PoseCase& c : allPoseClasses()) {
      // The list and the single states get separate copies of the same pose, since warpUpdate
      // writes into the pose and a shared one would let one form hide an error of the other.
      list.emplace_back(new State(*c.pose));
      single.emplace_back(new State(*c.pose));
    }
    rig.warp.warpUpdate(list, cam);
    for (std::size_t i = 0; i < list.size(); ++i) {
      rig.warp.warpUpdate(*single[i], cam);
      Pose& fromList = *list[i]->pose();
      Pose& fromOne = *single[i]->pose();
      // With cam = 1 nothing has been written for camera 0 in these new states, so checking starts
      // at cam itself; for -1 it starts at 0.
      for (int k = cam < 0 ? 0 : cam; k < 2; ++k) {
        for (int link = 0; link < static_cast<int>(fromList.links()); ++link) {
          const math::Transform product = math::Transform(rig.sensors[k]->sensorPosition()) * worldT(fromList, link);
          std::vector<double> expected(16);
          // copyT2Vector lays the product out in the same element order as getCamT, which allows
          // whole vectors to be compared without a tolerance.
          rig.warp.copyT2Vector(const_cast<math::Transform&>(product), expected);
          const std::vector<double> a = fromList.getCamT(k, link), b = fromOne.getCamT(k, link);
          EXPECT_EQ(a, expected) << i << " cam " << k << " link " << link;
          EXPECT_EQ(b, expected) << i << " cam " << k << " link " << link;
        }
      }
    }
  }
}

TEST(WarpUpdate, CurrentIncrementSkipsPoseUpdateButRewritesCamT) {
  TwoCameraRig rig;
  State state(CountingRigidPose(vec({0.0, 0.0, 1.0, 0.0, 0.0, 0.0})));
  // Gets at the counter inside the state's own pose, not the temporary passed to the constructor.
  // The cast to a reference throws std::bad_cast if the state had not kept the derived class.
  auto& pose = dynamic_cast<CountingRigidPose&>(*state.pose());
  rig.warp.warpUpdate(state, 0);
  ASSERT_EQ(pose.getUpdateIncFlag(), Pose::INC_CURRENT);
  // The first warpUpdate has to ask the pose once. The later checks count from this number, so
  // they show whether a further warpUpdate asked again.
  const int calls = pose.preWarpUpdates;
  EXPECT_EQ(calls, 1);
  // Move the camera: camT must follow although the pose is not asked to update.
  rig.cam0.setSensorPosition(math::Transform::fromTranslation(0.0, 0.0, 0.5));
  rig.warp.warpUpdate(state, 0);
  EXPECT_EQ(pose.preWarpUpdates, calls);
  // The pose still has z = 1.0 and the camera now adds 0.5, giving 1.5, while the counter has not
  // moved.
  EXPECT_DOUBLE_EQ(pose.getCamTDepth(0, 0), 1.5);
  // A changed pose is updated again.
  pose.setIncrement(vec({0.0, 0.0, 0.25, 0.0, 0.0, 0.0}));
  // setIncrement ends the current status, so this update goes through the pose again. The depth
  // becomes 1.0 + 0.25 from the pose plus 0.5 from the camera, 1.75 in total.
  rig.warp.warpUpdate(state, 0);
  EXPECT_EQ(pose.preWarpUpdates, calls + 1);
  EXPECT_DOUBLE_EQ(pose.getCamTDepth(0, 0), 1.75);
}

TEST(WarpProjection, ImagePlaneIdentityAddsPrincipalPoint) {
  TwoCameraRig rig;
  State state(core::cvdata::Pose2DTranslation(0.0, 0.0));
  rig.warp.warpUpdate(state, 0);
  // The z of 11 must have no influence: an image-plane pose without translation only shifts x and
  // y by the principal point (320, 240), with no division by depth.
  const double xyz[3] = {7.0, -3.5, 11.0};
  double uv[2];
  rig.warp.warpPoint(*state.pose(), xyz, uv, nullptr, nullptr, 0, 0);
  EXPECT_DOUBLE_EQ(uv[0], 7.0 + 320.0);
  EXPECT_DOUBLE_EQ(uv[1], -3.5 + 240.0);
}

// 3-D projections of every overload against cv::projectPoints with the camera's K and camT.
TEST(WarpProjection, SpatialPosesMatchOpenCVInBothCameras) {
  TwoCameraRig rig;
  for (const PoseCase& c : allPoseClasses()) {
    // Image-plane classes work in pixels and do not follow the pinhole model with K and camT, so
    // cv::projectPoints is no reference for them.
    if (isImagePlane(*c.pose)) {
      continue;
    }
    State state(*c.pose);
    Pose& pose = *state.pose();
    rig.warp.warpUpdate(state, -1);
    const std::vector<std::vector<double>> pts = modelPoints(pose);
    std::vector<cv::Point3d> cvPts;
    std::vector<double> x, y, z;
    for (const auto& p : pts) {
      cvPts.emplace_back(p[0], p[1], p[2]);
      x.push_back(p[0]);
      y.push_back(p[1]);
      z.push_back(p[2]);
    }
    for (int cam = 0; cam < 2; ++cam) {
      for (int link = 0; link < static_cast<int>(pose.links()); ++link) {
        // The reference transform is built from the sensor and worldT instead of being read from
        // the pose, so a wrong stored camT is found here as well.
        const math::Transform camFromObj = math::Transform(rig.sensors[cam]->sensorPosition()) * worldT(pose, link);
        const std::vector<cv::Point2d> ref = projectWithOpenCV(*rig.sensors[cam], camFromObj, cvPts);
        std::vector<double> u(pts.size()), v(pts.size());
        rig.warp.warpPoints(pose, static_cast<int>(pts.size()), x, y, z, u, v, nullptr, nullptr, cam, link);
        for (std::size_t i = 0; i < pts.size(); ++i) {
          double uv[2];
          rig.warp.warpPoint(pose, pts[i].data(), uv, nullptr, nullptr, cam, link);
          math::Vector2 uv2;
          // The same point goes through the third overload, which takes homogeneous coordinates.
          // The array, homogeneous and batch forms are each held against OpenCV, so they cannot
          // drift apart unnoticed.
          rig.warp.warpPoint(pose, math::Vector4(x[i], y[i], z[i], 1.0), uv2, nullptr, cam, link);
          const std::string where = c.name + " cam " + std::to_string(cam) + " link " + std::to_string(link);
          EXPECT_NEAR(uv[0], ref[i].x, 1e-9) << where;
          EXPECT_NEAR(uv[1], ref[i].y, 1e-9) << where;
          EXPECT_NEAR(uv2[0], ref[i].x, 1e-9) << where;
          EXPECT_NEAR(uv2[1], ref[i].y, 1e-9) << where;
          EXPECT_NEAR(u[i], ref[i].x, 1e-9) << where;
          EXPECT_NEAR(v[i], ref[i].y, 1e-9) << where;
        }
      }
    }
  }
}

// Projective image-plane class: (X / W + cx, Y / W + cy) with (X, Y, W) = H (px, py, 1).
TEST(WarpProjection, ProjectiveImagePlaneDividesByW) {
  TwoCameraRig rig;
  // The eight values are the first entries of H in row order; the ninth is fixed at 1, which is
  // why W below ends in + 1.0.
  const std::vector<double> h{1.1, 0.1, 15.0, -0.05, 0.9, -8.0, 2e-3, -1e-3};
  State state(core::cvdata::Pose2DProjective(vec(h)));
  rig.warp.warpUpdate(state, 0);
  const double xyz[3] = {20.0, -10.0, 0.0};
  double uv[2];
  rig.warp.warpPoint(*state.pose(), xyz, uv, nullptr, nullptr, 0, 0);
  const double X = h[0] * 20.0 + h[1] * -10.0 + h[2];
  const double Y = h[3] * 20.0 + h[4] * -10.0 + h[5];
  const double W = h[6] * 20.0 + h[7] * -10.0 + 1.0;
  // With the numbers above X = 22 - 1 + 15 = 36, Y = -1 - 9 - 8 = -18 and W = 0.04 + 0.01 + 1 =
  // 1.05, so the pixel is about (354.286, 222.857). The principal point is added after the
  // division.
  EXPECT_NEAR(uv[0], X / W + 320.0, 1e-12);
  EXPECT_NEAR(uv[1], Y / W + 240.0, 1e-12);
}

// Jacobians of every overload, for every pose class, link and camera, against central finite
// differences of the projection with respect to the pose increment.
TEST(WarpJacobian, MatchesFiniteDifferencesForEveryPoseClass) {
  TwoCameraRig rig;
  for (const PoseCase& c : allPoseClasses()) {
    State state(*c.pose);
    Pose& pose = *state.pose();
    math::Vector inc0;
    pose.getIncrement(inc0);
    // The differences are taken around the increment the pose case starts with, not around zero,
    // so the Jacobian has to be right at that working point.
    const std::vector<double> q0 = inc0.toStdVector();
    const std::vector<std::vector<double>> pts = modelPoints(pose);
    const int n = static_cast<int>(pts.size());
    std::vector<double> x, y, z;
    for (const auto& p : pts) {
      x.push_back(p[0]);
      y.push_back(p[1]);
      z.push_back(p[2]);
    }
    for (int cam = 0; cam < 2; ++cam) {
      for (int link = 0; link < static_cast<int>(pose.links()); ++link) {
        const std::string where = c.name + " cam " + std::to_string(cam) + " link " + std::to_string(link);
        // All points of the link stacked: rows 2i, 2i + 1 = (u_i, v_i).
        const test::VectorFunction project = [&](const std::vector<double>& q) {
          // Projections use the stored camT, so each evaluation needs its own warpUpdate after
          // setIncrement. Without it every evaluation would return the same pixels and the numeric
          // Jacobian would be zero.
          pose.setIncrement(math::Vector(q));
          rig.warp.warpUpdate(state, -1);
          std::vector<double> u(n), v(n), out;
          rig.warp.warpPoints(pose, n, x, y, z, u, v, nullptr, nullptr, cam, link);
          for (int i = 0; i < n; ++i) {
            out.push_back(u[i]);
            out.push_back(v[i]);
          }
          return out;
        };
        const Jacobian numeric = test::centralDifferenceJacobian(project, q0);
        // The difference scheme leaves the pose at its last shifted increment. It has to go back
        // to inc0, followed by a warpUpdate that renews camT and marks the screen Jacobians stale,
        // before the analytic values can be compared.
        pose.setIncrement(inc0);
        rig.warp.warpUpdate(state, -1);

        Jacobian batch, single, homogeneous;
        std::vector<double> u(n), v(n);
        std::vector<std::vector<double>> du(n), dv(n);
        rig.warp.warpPoints(pose, n, x, y, z, u, v, &du, &dv, cam, link);
        for (int i = 0; i < n; ++i) {
          batch.push_back(du[i]);
          batch.push_back(dv[i]);
          std::vector<double> dui, dvi;
          double uv[2];
          rig.warp.warpPoint(pose, pts[i].data(), uv, &dui, &dvi, cam, link);
          single.push_back(dui);
          single.push_back(dvi);
          std::vector<math::Vector2> jac;
          math::Vector2 uv2;
          rig.warp.warpPoint(pose, math::Vector4(x[i], y[i], z[i], 1.0), uv2, &jac, cam, link);
          ASSERT_EQ(jac.size(), pose.dof()) << where;
          std::vector<double> ju, jv;
          // This overload returns one (du, dv) pair per degree of freedom, the transpose of the
          // other two forms. Splitting the pairs gives one u row and one v row, matching the row
          // order of the numeric Jacobian.
          for (const math::Vector2& d : jac) {
            ju.push_back(d[0]);
            jv.push_back(d[1]);
          }
          homogeneous.push_back(ju);
          homogeneous.push_back(jv);
        }
        EXPECT_TRUE(test::jacobiansMatch(batch, numeric, 1e-6, 1e-3)) << where;
        EXPECT_TRUE(test::jacobiansMatch(single, numeric, 1e-6, 1e-3)) << where;
        EXPECT_TRUE(test::jacobiansMatch(homogeneous, numeric, 1e-6, 1e-3)) << where;
      }
    }
  }
}

// The 3-D screen Jacobian is the quotient rule of (a / c, b / c), (a, b, c) = K camT p, with
// the derivative of camT taken from the pose.
TEST(WarpJacobian, SpatialIsQuotientRuleOfHomogeneousProjection) {
  TwoCameraRig rig;
  State state(core::cvdata::Pose3DRigid(vec({0.05, -0.03, 1.2, 0.3, -0.4, 0.2})));
  Pose& pose = *state.pose();
  rig.warp.warpUpdate(state, 1);
  const double p[4] = {0.05, -0.03, 0.02, 1.0};
  std::vector<double> du, dv;
  double uv[2];
  rig.warp.warpPoint(pose, p, uv, &du, &dv, 1, 0);

  const math::Matrix& K = rig.cam1.k_3x4();
  const math::Transform S(rig.cam1.sensorPosition());
  const math::Matrix KT = K * (S * worldT(pose, 0));
  double abc[3];
  for (int r = 0; r < 3; ++r) {
    abc[r] = KT(r, 0) * p[0] + KT(r, 1) * p[1] + KT(r, 2) * p[2] + KT(r, 3);
  }
  EXPECT_NEAR(uv[0], abc[0] / abc[2], 1e-9);
  EXPECT_NEAR(uv[1], abc[1] / abc[2], 1e-9);
  // getPoseWorldT does not grow this vector: it needs room for one transform per degree of freedom
  // and throws when there are fewer.
  std::vector<math::Transform> dT(pose.dof());
  math::Transform world;
  rig.warp.getPoseWorldT(pose, world, &dT, 0);
  for (unsigned j = 0; j < pose.dof(); ++j) {
    // K and the sensor position do not depend on the pose, so the derivative of K camT with
    // respect to parameter j is K times S times the derivative of worldT.
    const math::Matrix M = K * (S * dT[j]);
    double d[3];
    for (int r = 0; r < 3; ++r) {
      d[r] = M(r, 0) * p[0] + M(r, 1) * p[1] + M(r, 2) * p[2] + M(r, 3);
    }
    EXPECT_NEAR(du[j], d[0] / abc[2] - abc[0] * d[2] / (abc[2] * abc[2]), 1e-9) << j;
    EXPECT_NEAR(dv[j], d[1] / abc[2] - abc[1] * d[2] / (abc[2] * abc[2]), 1e-9) << j;
  }
}

// Screen Jacobians are computed on the first request after warpUpdate, for every link of that
// camera, and reused until the next warpUpdate.
TEST(WarpJacobian, RecomputedOncePerCameraAfterWarpUpdate) {
  TwoCameraRig rig;
  State state(core::cvdata::Pose3DArticulated(
      {math::Transform::fromTranslation(0.1, 0.0, 0.0)}, {math::Vector3(0.0, 0.0, 1.0)}));
  Pose& pose = *state.pose();
  pose.setData(vec({0.0, 0.0, 1.5, 0.1, 0.2, 0.0, 0.3}));
  rig.warp.warpUpdate(state, -1);
  const std::vector<double> x{0.01, 0.02}, y{0.0, -0.01}, z{0.03, 0.0};
  std::vector<double> u(2), v(2);
  std::vector<std::vector<double>> du(2), dv(2);

  // A request without Jacobian leaves the flags alone.
  rig.warp.warpPoints(pose, 2, x, y, z, u, v, nullptr, nullptr, 0, 0);
  EXPECT_TRUE(pose.getJacScreenRefreshFlag(0));

  rig.warp.warpPoints(pose, 2, x, y, z, u, v, &du, &dv, 0, 0);
  EXPECT_FALSE(pose.getJacScreenRefreshFlag(0));
  EXPECT_TRUE(pose.getJacScreenRefreshFlag(1));  // the other camera stays stale
  // Copied by value on purpose. A reference would follow the table in the pose, and the later
  // comparison would then hold the table against itself.
  const std::vector<std::vector<double>> link1 = pose.getJacScreen(0, 1);  // filled in the same pass
  // Only link 0 was requested, yet link 1 has non-zero entries. The lowered flag covers the whole
  // camera, so a link left out of the pass would never be filled until the next warpUpdate.
  EXPECT_NE(link1[0], std::vector<double>(pose.dof(), 0.0));

  // Without a warpUpdate the cached Jacobians (and camT) serve later requests, even when the
  // pose has moved.
  const std::vector<std::vector<double>> duBefore = du;
  pose.setData(vec({0.1, -0.1, 2.0, -0.3, 0.0, 0.2, -0.6}));
  rig.warp.warpPoints(pose, 2, x, y, z, u, v, &du, &dv, 0, 0);
  EXPECT_EQ(du, duBefore);
  EXPECT_EQ(pose.getJacScreen(0, 1), link1);

  // The next warpUpdate marks them stale; the next request recomputes them.
  rig.warp.warpUpdate(state, 0);
  EXPECT_TRUE(pose.getJacScreenRefreshFlag(0));
  rig.warp.warpPoints(pose, 2, x, y, z, u, v, &du, &dv, 0, 0);
  EXPECT_FALSE(pose.getJacScreenRefreshFlag(0));
  EXPECT_NE(du, duBefore);
}

// A state assigned from another projects like it, with the same Jacobians in every camera,
// whichever of the two had fresh or stale screen Jacobians and derivatives before.
TEST(WarpJacobian, AssignedStateProjectsLikeItsSource) {
  TwoCameraRig rig;
  auto project = [&](State& s, int cam) {
    std::vector<double> out;
    for (const std::vector<double>& p : modelPoints(*s.pose())) {
      double uv[2];
      std::vector<double> du, dv;
      // Uses the last link, which for an articulated pose depends on the joints too. Requesting
      // Jacobians also refreshes the tables of this camera, so calls to project double as setup
      // that makes one camera fresh.
      rig.warp.warpPoint(*s.pose(), p.data(), uv, &du, &dv, cam, static_cast<int>(s.pose()->links()) - 1);
      out.insert(out.end(), {uv[0], uv[1]});
      out.insert(out.end(), du.begin(), du.end());
      out.insert(out.end(), dv.begin(), dv.end());
    }
    return out;
  };
  for (const PoseCase& c : allPoseClasses()) {
    // Variant 0 leaves both states as projected, variant 1 drops the derivatives of the source,
    // and variant 2 assigns to a state that has never been through warpUpdate.
    for (int variant = 0; variant < 3; ++variant) {
      State source(*c.pose);
      rig.warp.warpUpdate(source, -1);
      project(source, 0);  // camera 0 fresh, camera 1 stale
      if (variant == 1) source.resetIncData();  // derivatives stale, screen Jacobians as they are

      // The target sits elsewhere, with fresh Jacobians in camera 1 (variant 2: no tables yet).
      State target(*c.pose);
      if (variant != 2) {
        math::Vector inc(target.poseDoF(), 0.01);
        target.pose()->setIncrement(inc);
        rig.warp.warpUpdate(target, -1);
        project(target, 1);
      }
      target = source;
      // Camera 1 comes first because it is the critical one: stale in the source but fresh in the
      // target of variants 0 and 1. If the target kept its own flag, it would answer with the
      // Jacobians of its old pose.
      for (int cam : {1, 0}) {
        EXPECT_EQ(project(target, cam), project(source, cam)) << c.name << " variant " << variant << " cam " << cam;
        EXPECT_EQ(target.pose()->getCamT(cam, 0), source.pose()->getCamT(cam, 0)) << c.name;
      }
      math::Transform a, b;
      target.pose()->getJacT(a, 0, 0);
      source.pose()->getJacT(b, 0, 0);
      EXPECT_EQ(maxAbsDiff(a, b), 0.0) << c.name << " variant " << variant;
    }
  }
}

TEST(WarpJacobian, OneNullPointerMeansNoJacobian) {
  TwoCameraRig rig;
  State state(core::cvdata::Pose3DRigid(vec({0.0, 0.0, 1.0, 0.1, 0.2, 0.3})));
  Pose& pose = *state.pose();
  rig.warp.warpUpdate(state, 0);
  const double xyz[3] = {0.01, 0.02, 0.03};
  double uv[2] = {-1.0, -1.0};
  // The 42 is a mark: it must survive, and the flag must stay raised, which shows that the request
  // was handled as a projection alone.
  std::vector<double> dv{42.0};
  rig.warp.warpPoint(pose, xyz, uv, nullptr, &dv, 0, 0);
  EXPECT_NE(uv[0], -1.0);
  EXPECT_EQ(dv, std::vector<double>{42.0});
  EXPECT_TRUE(pose.getJacScreenRefreshFlag(0));

  std::vector<double> x{0.0}, y{0.0}, z{0.0}, u(1), v(1);
  std::vector<std::vector<double>> du(1, std::vector<double>{7.0});
  rig.warp.warpPoints(pose, 1, x, y, z, u, v, &du, nullptr, 0, 0);
  EXPECT_EQ(du[0], std::vector<double>{7.0});
  EXPECT_TRUE(pose.getJacScreenRefreshFlag(0));
}

TEST(WarpErrors, UnsupportedPoseClassThrowsAndWritesNothing) {
  TwoCameraRig rig;
  State state(UnsupportedPose{});
  Pose& pose = *state.pose();
  rig.warp.warpUpdate(state, -1);  // camT can be written for any class

  const double xyz[3] = {1.0, 2.0, 3.0};
  double uv[2] = {-1.0, -2.0};
  std::vector<double> du, dv;
  // Written as try and catch because the message is checked as well. FAIL leaves the test at once
  // if nothing is thrown.
  try {
    rig.warp.warpPoint(pose, xyz, uv, &du, &dv, 0, 0);
    FAIL() << "no exception";
  } catch (const core::Exception& e) {
    EXPECT_STREQ(e.what(), kUnsupported);
  }
  // The start values -1 and -2 are still there, so the pose class is rejected before any output is
  // written; the other overloads are held to the same rule.
  EXPECT_EQ(uv[0], -1.0);
  EXPECT_EQ(uv[1], -2.0);
  EXPECT_TRUE(du.empty());

  math::Vector2 uv2(-1.0, -2.0);
  EXPECT_THROW(rig.warp.warpPoint(pose, math::Vector4(1.0, 2.0, 3.0, 1.0), uv2, nullptr, 0, 0),
               ModelProjectionException);
  EXPECT_EQ(uv2[0], -1.0);

  std::vector<double> x{1.0}, y{2.0}, z{3.0}, u{-1.0}, v{-1.0};
  EXPECT_THROW(rig.warp.warpPoints(pose, 1, x, y, z, u, v, nullptr, nullptr, 0, 0), ModelProjectionException);
  EXPECT_EQ(u[0], -1.0);
  EXPECT_THROW(rig.warp.updateScreenJacobians(pose, 0), ModelProjectionException);
}

TEST(WarpErrors, BatchVectorsShorterThanN) {
  TwoCameraRig rig;
  State state(core::cvdata::Pose3DRigid(vec({0.0, 0.0, 1.0, 0.0, 0.0, 0.0})));
  rig.warp.warpUpdate(state, 0);
  Pose& pose = *state.pose();
  // The vectors may be longer than n but not shorter. Here shortV and dv have two entries, so n =
  // 3 is refused with either of them and n = 2 passes.
  std::vector<double> x(3, 0.0), y(3, 0.0), z(3, 0.0), u(3), v(3), shortV(2);
  std::vector<std::vector<double>> du(3), dv(2);
  EXPECT_THROW(rig.warp.warpPoints(pose, 3, x, y, z, u, shortV, nullptr, nullptr, 0, 0), ModelProjectionException);
  EXPECT_THROW(rig.warp.warpPoints(pose, 3, x, y, z, u, v, &du, &dv, 0, 0), ModelProjectionException);
  // A negative count must be rejected as such; converted to an unsigned size it would become a
  // huge number.
  EXPECT_THROW(rig.warp.warpPoints(pose, -1, x, y, z, u, v, nullptr, nullptr, 0, 0), ModelProjectionException);
  EXPECT_NO_THROW(rig.warp.warpPoints(pose, 2, x, y, z, u, shortV, &du, &dv, 0, 0));  // n fits every vector
}

TEST(WarpErrors, NullArraysThrowAndDepthZeroIsNotFinite) {
  TwoCameraRig rig;
  State state(core::cvdata::Pose3DRigid(vec({0.0, 0.0, 1.0, 0.0, 0.0, 0.0})));
  rig.warp.warpUpdate(state, 0);
  Pose& pose = *state.pose();
  const double xyz[3] = {0.1, 0.2, 0.0};
  double uv[2] = {-1.0, -1.0};
  std::vector<double> du, dv;
  EXPECT_THROW(rig.warp.warpPoint(pose, nullptr, uv, nullptr, nullptr, 0, 0), ModelProjectionException);
  EXPECT_THROW(rig.warp.warpPoint(pose, xyz, nullptr, nullptr, nullptr, 0, 0), ModelProjectionException);
  EXPECT_THROW(rig.warp.warpPoint(pose, nullptr, uv, &du, &dv, 0, 0), ModelProjectionException);
  EXPECT_EQ(uv[0], -1.0);
  EXPECT_TRUE(du.empty());

  // The model point (0.1, 0.2, -1) lies on the focal plane of camera 0: no finite image.
  const double onFocalPlane[3] = {0.1, 0.2, -1.0};
  // The pose has no rotation and z = 1, so the depth is -1 + 1 = 0. The division gives infinity or
  // NaN instead of an exception, which leaves it to callers to test their pixels for finiteness.
  rig.warp.warpPoint(pose, onFocalPlane, uv, &du, &dv, 0, 0);
  EXPECT_FALSE(std::isfinite(uv[0]) && std::isfinite(uv[1]));
}

TEST(WarpDeathTest, TablesAndCameraIndexAreChecked) {
  TwoCameraRig rig;
  State state(core::cvdata::Pose3DRigid(vec({0.0, 0.0, 1.0, 0.0, 0.0, 0.0})));
  const double xyz[3] = {0.0, 0.0, 0.0};
  double uv[2];
  // This state has not been through warpUpdate, so its pose has no tables. The statement runs in a
  // child process that must end with this message, and the state seen by the following lines is
  // unchanged.
  EXPECT_DEATH(rig.warp.warpPoint(*state.pose(), xyz, uv, nullptr, nullptr, 0, 0),
               "ERROR: camera data must be first created!");
  // With two cameras the valid indices are 0 and 1, so 2 is the first one past the end.
  EXPECT_DEATH(rig.warp.warpUpdate(state, 2), "ERROR: too high camera index!");
  std::vector<boost::shared_ptr<State>> states{boost::shared_ptr<State>(new State(*state.pose()))};
  EXPECT_DEATH(rig.warp.warpUpdate(states, 2), "ERROR: too high camera index!");
}

TEST(WarpTransforms, CopyRoundTripAndPoseTransforms) {
  TwoCameraRig rig;
  math::Transform t = math::Transform::fromAxisAngle(math::Vector3(0.1, 0.2, 0.3), math::Vector3(1.0, 2.0, 3.0));
  t(3, 0) = 0.25;  // any 4 x 4, not only rigid ones
  std::vector<double> values(16);
  rig.warp.copyT2Vector(t, values);
  // The layout is column by column: element (2, 3) lands at 4 * 3 + 2 = 14 and element (3, 0) at
  // 3. Checking both catches a transposed copy, which the round trip alone would not reveal.
  EXPECT_EQ(values[14], t(2, 3));
  EXPECT_EQ(values[3], t(3, 0));
  math::Transform back;
  rig.warp.copyVector2T(values, back);
  EXPECT_EQ(maxAbsDiff(back, t), 0.0);
  std::vector<double> tooShort(15);
  EXPECT_THROW(rig.warp.copyT2Vector(t, tooShort), ModelProjectionException);
  EXPECT_THROW(rig.warp.copyVector2T(tooShort, back), ModelProjectionException);

  State state(core::cvdata::Pose3DRigid(vec({0.1, 0.2, 1.0, 0.3, 0.0, -0.2})));
  Pose& pose = *state.pose();
  rig.warp.warpUpdate(state, 1);
  math::Transform world;
  std::vector<math::Transform> dT(6);
  rig.warp.getPoseWorldT(pose, world, &dT, 0);
  EXPECT_EQ(maxAbsDiff(world, worldT(pose, 0)), 0.0);
  for (unsigned j = 0; j < 6; ++j) {
    math::Transform expected;
    pose.getJacT(expected, j, 0);
    EXPECT_EQ(maxAbsDiff(dT[j], expected), 0.0);
  }
  // Five transforms are one short of the six degrees of freedom, and the call must refuse them
  // instead of returning a partial set.
  std::vector<math::Transform> fewer(5);
  EXPECT_THROW(rig.warp.getPoseWorldT(pose, world, &fewer, 0), ModelProjectionException);
  EXPECT_LT(maxAbsDiff(camT(rig.warp, pose, 1, 0), math::Transform(rig.cam1.sensorPosition()) * world), 1e-12);
}

}  // namespace
}  // namespace test
}  // namespace zorvek
