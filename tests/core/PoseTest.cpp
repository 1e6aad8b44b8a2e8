/*
 * Checks the behaviour shared by the planar and 3-D pose classes: parameters with a pending
 * increment on top, a world transform per link, and derivative transforms refreshed on demand.
 * Table-driven tests run one body over fresh poses from allClasses() with seeded random values,
 * while others pin conventions down with numbers worked out by hand. The usual path is setData(),
 * then setIncrement(), then getWorldT() or getJacT(), with worldValues() flattening the result for
 * comparison. Getters may refresh a pose, so tests that look at flags read them before asking for
 * data or transforms. The last tests cover copying, camera tables and the assertions that end the
 * process.
 */
#include "zorvek/core/cvdata/pose/Pose.h"
#include "zorvek/core/cvdata/pose/Pose2DHand.h"
#include "zorvek/core/cvdata/pose/Pose2DProjective.h"
#include "zorvek/core/cvdata/pose/Pose2DRotScale.h"
#include "zorvek/core/cvdata/pose/Pose2DTranslation.h"
#include "zorvek/core/cvdata/pose/Pose3DArticulated.h"
#include "zorvek/core/cvdata/pose/Pose3DRigid.h"
#include "zorvek/core/cvdata/pose/RigidMotion.h"
#include "zorvek/core/util/Exception.h"

#include "support/FiniteDiff.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace zorvek::core::cvdata;
using zorvek::math::Transform;
using zorvek::math::Vector;
using zorvek::math::Vector3;
using zorvek::test::checkJacobian;
using zorvek::test::Jacobian;

namespace {

Vector vec(const std::vector<double>& v) { return Vector(v); }

std::unique_ptr<Pose> makeArticulated() {
  // Three joints with different axes and offsets, so that every joint moves a lever arm.
  std::vector<Transform> offsets = {Transform::fromAxisAngle(Vector3(0.1, 0.2, 0.0), Vector3(0.3, 0.0, 0.1)),
                                    Transform::fromTranslation(0.0, 0.25, 0.0),
                                    Transform::fromAxisAngle(Vector3(0.0, 0.0, 0.4), Vector3(0.1, 0.1, 0.2))};
  // The third axis is neither aligned with a coordinate axis nor of unit length (its squared
  // length is 1.13), so the derivative test also covers a general joint axis.
  std::vector<Vector3> axes = {Vector3(0, 0, 1), Vector3(1, 0, 0), Vector3(0.3, 1.0, -0.2)};
  return std::unique_ptr<Pose>(new Pose3DArticulated(offsets, axes));
}

// Holds a factory instead of a pose, so each test and trial starts from a newly built object and
// cannot inherit flags or increments from an earlier one.
struct PoseCase {
  std::string name;
  std::function<std::unique_ptr<Pose>()> make;
};

// Adding an entry here puts a class through all tests that loop over the table. The names are more
// than labels: the rotation bound test selects its classes by comparing them.
std::vector<PoseCase> allClasses() {
  return {
      {"Pose2DTranslation", [] { return std::unique_ptr<Pose>(new Pose2DTranslation); }},
      {"Pose2DRotScale", [] { return std::unique_ptr<Pose>(new Pose2DRotScale); }},
      {"Pose2DProjective", [] { return std::unique_ptr<Pose>(new Pose2DProjective); }},
      {"Pose3DRigid", [] { return std::unique_ptr<Pose>(new Pose3DRigid); }},
      {"Pose3DArticulated", makeArticulated},
      {"Pose2DHand4", [] { return std::unique_ptr<Pose>(new Pose2DHand(4)); }},
      {"Pose2DHand9", [] { return std::unique_ptr<Pose>(new Pose2DHand(9)); }},
      {"Pose2DHand20", [] { return std::unique_ptr<Pose>(new Pose2DHand(20)); }},
  };
}

// A random data vector near the pose's default (rotations up to ~2 rad, homography near identity).
Vector randomData(Pose& pose, std::mt19937& rng, double spread) {
  std::uniform_real_distribution<double> u(-spread, spread);
  Vector d(pose.dimension());
  pose.getData(d);
  for (unsigned i = 0; i < d.dimension(); ++i) d[i] += u(rng);
  return d;
}

// Unlike randomData(), this draws around zero and needs no pose, because an increment of zero
// means no motion for all classes.
Vector randomInc(unsigned n, std::mt19937& rng, double spread) {
  std::uniform_real_distribution<double> u(-spread, spread);
  Vector d(n);
  for (unsigned i = 0; i < n; ++i) d[i] = u(rng);
  return d;
}

// Element i of link l lands at index 16 * l + i. The derivative test fills the rows of its
// analytic Jacobian in the same order, so the two layouts must change together. Reading the
// transforms can refresh the pose, hence the non-const reference.
std::vector<double> worldValues(Pose& pose) {
  std::vector<double> out;
  Transform T;
  for (unsigned l = 0; l < pose.links(); ++l) {
    pose.getWorldT(T, static_cast<int>(l));
    for (unsigned i = 0; i < 16; ++i) out.push_back(T.data()[i]);
  }
  return out;
}

// Gives the tests the table access that Warp has.
class TablePose : public Pose2DTranslation {
public:
  void createTables(unsigned cams) {
    createCamTables(cams);
    // The accessors test this flag before they look at the tables. While it is set they stop with
    // "camera data must be first created!", even if the tables exist.
    mForceCreateCamT = false;
  }
  // Clears the flag but creates nothing, which lets a call get past the first assertion and reach
  // the one about mCamT itself.
  void markCreatedWithoutTables() { mForceCreateCamT = false; }
};

}  // namespace

TEST(PoseTest, DerivativeTransformsMatchFiniteDifferencesForEveryClassAndLink) {
  std::mt19937 rng(7);
  for (const PoseCase& c : allClasses()) {
    for (int trial = 0; trial < 3; ++trial) {
      std::unique_ptr<Pose> pose = c.make();
      pose->setData(randomData(*pose, rng, 0.8));
      // Derivatives are taken at a non-zero increment, where composition is not additive.
      const Vector inc = randomInc(pose->dof(), rng, 0.5);
      pose->setIncrement(inc);

      // One row per transform element and one column per parameter: 16 * links by dof. With three
      // links, element 5 of link 2 is row 37.
      Jacobian analytic(16 * pose->links(), std::vector<double>(pose->dof()));
      Transform dT;
      for (unsigned l = 0; l < pose->links(); ++l)
        for (unsigned j = 0; j < pose->dof(); ++j) {
          pose->getJacT(dT, j, static_cast<int>(l));
          for (unsigned i = 0; i < 16; ++i) analytic[16 * l + i][j] = dT.data()[i];
        }

      // The numeric side varies the increment of a clone, so the pose that supplied the analytic
      // values keeps its own increment.
      std::unique_ptr<Pose> probe(pose->clone());
      auto f = [&probe](const std::vector<double>& x) {
        probe->setIncrement(Vector(x));
        return worldValues(*probe);
      };
      EXPECT_TRUE(checkJacobian(f, inc.toStdVector(), analytic, 1e-6, 1e-6))
          << c.name << " trial " << trial;
    }
  }
}

// A control for the test above: a checker that accepted everything would pass there and fail here.
// The altered entry is the derivative of the x translation by the first rotation component. A
// rotation increment turns the object about its own origin, so the true value is 0 and the added
// 0.1 must be noticed.
TEST(PoseTest, DerivativeCheckCatchesAWrongDerivative) {
  Pose3DRigid pose(vec({0.1, 0.2, 1.0, 0.3, -0.2, 0.5}));
  Jacobian analytic(16, std::vector<double>(6));
  Transform dT;
  for (unsigned j = 0; j < 6; ++j) {
    pose.getJacT(dT, j, 0);
    for (unsigned i = 0; i < 16; ++i) analytic[i][j] = dT.data()[i];
  }
  // Derivative at zero increment for a rotation component, but taken about the wrong pivot.
  analytic[3][3] += 0.1;
  std::unique_ptr<Pose> probe(pose.clone());
  auto f = [&probe](const std::vector<double>& x) {
    probe->setIncrement(Vector(x));
    return worldValues(*probe);
  };
  EXPECT_FALSE(checkJacobian(f, std::vector<double>(6, 0.0), analytic, 1e-6, 1e-6));
}

TEST(PoseTest, IncrementAndDifferenceRoundTrip) {
  std::mt19937 rng(11);
  for (const PoseCase& c : allClasses()) {
    std::unique_ptr<Pose> origin = c.make();
    origin->setData(randomData(*origin, rng, 1.0));
    std::unique_ptr<Pose> moved(origin->clone());
    const Vector inc = randomInc(origin->dof(), rng, 0.7);
    moved->setIncrement(inc);

    // Both accepted flag values must agree while the increment is still pending on the moved pose.
    // After the fold below, only flag 1 is checked.
    for (int flag : {0, 1}) {
      Vector d;
      moved->difference(*origin, d, flag);
      ASSERT_EQ(d.dimension(), origin->dof()) << c.name;
      // Components stay within 0.7, so a rotation increment is at most 0.7 * sqrt(3), about 1.21
      // rad. That is under half a turn, where the rotation vector is unique and can be recovered
      // component by component.
      for (unsigned j = 0; j < d.dimension(); ++j) EXPECT_NEAR(d[j], inc[j], 1e-12) << c.name << " " << j;
    }

    // Folding keeps the pose where it is and zeroes the increment.
    Vector before(origin->dimension()), after(origin->dimension()), d, zero;
    // getData() reports the parameters with the pending increment applied, which is why the values
    // read here must equal those read after the fold.
    moved->getData(before);
    const std::vector<double> worldBefore = worldValues(*moved);
    moved->foldIncrement();
    moved->getData(after);
    moved->getIncrement(zero);
    EXPECT_LT(cv::norm(before.mat(), after.mat(), cv::NORM_INF), 1e-15) << c.name;
    EXPECT_EQ(cv::norm(zero.mat(), cv::NORM_INF), 0.0) << c.name;
    const std::vector<double> worldAfter = worldValues(*moved);
    for (size_t i = 0; i < worldBefore.size(); ++i) EXPECT_NEAR(worldBefore[i], worldAfter[i], 1e-12) << c.name;
    // The increment is now zero, so the motion has to be recovered from the folded parameters of
    // the two poses.
    moved->difference(*origin, d, 1);
    for (unsigned j = 0; j < d.dimension(); ++j) EXPECT_NEAR(d[j], inc[j], 1e-12) << c.name;

    // A pose differenced against itself gives zero.
    origin->difference(*origin, d, 0);
    EXPECT_LT(cv::norm(d.mat(), cv::NORM_INF), 1e-15) << c.name;
  }
}

// moveBy is fold, setIncrement, fold in one call: the same values bit for bit and the same
// flags, from a pose with a pending increment and from one whose data is stale.
TEST(PoseTest, MoveByIsFoldThenIncrementThenFold) {
  std::mt19937 rng(5);
  std::vector<std::pair<std::string, std::unique_ptr<Pose>>> poses;
  for (const PoseCase& c : allClasses()) {
    std::unique_ptr<Pose> pose = c.make();
    pose->setData(randomData(*pose, rng, 1.0));
    pose->setIncrement(randomInc(pose->dof(), rng, 0.4));
    poses.emplace_back(c.name, std::move(pose));
  }
  // setWorldT() leaves the parameters behind the transform, so the first fold inside moveBy() must
  // work from data that still has to be derived.
  std::unique_ptr<Pose3DRigid> stale(new Pose3DRigid);
  stale->setWorldT(Transform::fromAxisAngle(Vector3(0.2, -0.1, 0.3), Vector3(0.5, 0.1, 2.0)));
  poses.emplace_back("Pose3DRigid with stale data", std::move(stale));

  for (const auto& named : poses) {
    const Pose& start = *named.second;
    const Vector inc = randomInc(start.dof(), rng, 0.6);
    // Both clones come from the same untouched start, so they carry the same flags and pending
    // increment into the two call sequences.
    std::unique_ptr<Pose> expected(start.clone()), moved(start.clone());
    expected->foldIncrement();
    expected->setIncrement(inc);
    expected->foldIncrement();
    moved->moveBy(inc.data());

    // The flags are compared first because getData() and worldValues() below can refresh a pose,
    // which would hide a difference between the two paths.
    EXPECT_EQ(moved->getUpdateFlag(), expected->getUpdateFlag()) << named.first;
    EXPECT_EQ(moved->getUpdateIncFlag(), expected->getUpdateIncFlag()) << named.first;
    EXPECT_EQ(moved->getJacTRefreshFlag(), expected->getJacTRefreshFlag()) << named.first;
    Vector a(start.dimension()), b(start.dimension()), incA, incB;
    expected->getData(a);
    moved->getData(b);
    expected->getIncrement(incA);
    moved->getIncrement(incB);
    // A byte comparison is stricter than ==, which treats 0.0 and -0.0 as equal.
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.dimension() * sizeof(double)), 0) << named.first;
    EXPECT_EQ(std::memcmp(incA.data(), incB.data(), incA.dimension() * sizeof(double)), 0) << named.first;
    EXPECT_EQ(worldValues(*moved), worldValues(*expected)) << named.first;
  }
}

TEST(PoseTest, DifferenceRejectsOtherClassesAndFlags) {
  Pose3DRigid a;
  Pose2DTranslation b;
  Vector d;
  EXPECT_THROW(a.difference(b, d, 1), zorvek::core::Exception);
  EXPECT_THROW(a.difference(a, d, 2), zorvek::core::Exception);
  // Sharing a class is not enough for a difference: two joints give 8 parameters and three give 9,
  // so the vectors do not correspond.
  std::unique_ptr<Pose> twoJoints(new Pose3DArticulated({Transform(), Transform()}, {Vector3(1, 0, 0), Vector3(0, 1, 0)}));
  std::unique_ptr<Pose> threeJoints = makeArticulated();
  EXPECT_THROW(twoJoints->difference(*threeJoints, d, 1), zorvek::core::Exception);
}

TEST(PoseTest, RigidPoseMatchesRodriguesAndItsIncrementConvention) {
  // Parameters are ordered translation first, then rotation vector: t = (0.5, -0.2, 2.0), w =
  // (0.3, -1.1, 0.4).
  const Vector data = vec({0.5, -0.2, 2.0, 0.3, -1.1, 0.4});
  Pose3DRigid pose(data);
  Transform T;
  pose.getWorldT(T, 0);
  cv::Mat R;
  cv::Rodrigues(cv::Vec3d(0.3, -1.1, 0.4), R);
  EXPECT_LT(cv::norm(T.mat()(cv::Rect(0, 0, 3, 3)), R, cv::NORM_INF), 1e-14);
  // Exact equality holds because the translation goes into the last column without arithmetic
  // while no increment is pending.
  EXPECT_EQ(T(2, 3), 2.0);

  // Increment: t + v in the world frame, exp(w) R about the object origin.
  pose.setIncrement(vec({0.1, 0.2, 0.3, 0.0, 0.5, 0.0}));
  pose.getWorldT(T, 0);
  cv::Mat Ri;
  cv::Rodrigues(cv::Vec3d(0.0, 0.5, 0.0), Ri);
  // The factor order is the point of this check. The two rotation axes differ, so R * Ri would be
  // another matrix.
  EXPECT_LT(cv::norm(T.mat()(cv::Rect(0, 0, 3, 3)), Ri * R, cv::NORM_INF), 1e-14);
  // The translation increment is added without being rotated: 0.5 + 0.1 = 0.6 in x, and 2.0 + 0.3
  // = 2.3 in z.
  EXPECT_NEAR(T(0, 3), 0.6, 1e-15);
  EXPECT_NEAR(T(2, 3), 2.3, 1e-15);
}

TEST(PoseTest, RotationLogInvertsExpUpToHalfATurn) {
  const Vector3 axis(0.48, -0.6, 0.64);  // unit length
  // The list crowds both ends of the range. Near 0 the axis has to come from tiny matrix entries,
  // and near pi the antisymmetric part of R vanishes, so it no longer gives the axis reliably.
  for (double angle : {0.0, 1e-12, 1e-6, 5e-3, 0.5, 2.0, 2.8, 3.1, M_PI - 1e-7, M_PI}) {
    double w[3] = {axis[0] * angle, axis[1] * angle, axis[2] * angle}, R[9], back[3], R2[9];
    RigidMotion::exp(w, R);
    RigidMotion::log(R, back);
    RigidMotion::exp(back, R2);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(R[i], R2[i], 1e-12) << angle;
    // At half a turn w and -w describe the same rotation, so log() may return either. The vectors
    // are therefore compared only below pi - 1e-3 (3.1 is still included), while the matrices are
    // compared at all angles.
    if (angle < M_PI - 1e-3) {
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], w[i], 1e-9) << angle;
    }
  }
}

TEST(PoseTest, ImagePlaneClassesMapModelPoints) {
  // Scale exponent ln 2 / ln 1.01 doubles the model along x; 90 degrees turns x towards -y
  // (counter-clockwise on screen, y pointing down).
  Pose2DRotScale rs;
  rs.setX(10.0);
  rs.setY(-5.0);
  rs.setScaleExpX(std::log(2.0) / std::log(1.01));
  rs.setAngle(90.0);
  Transform T;
  rs.getWorldT(T, 0);
  // Worked through: x = 3 doubles to 6, the quarter turn takes (6, 0) to (0, -6), and the shift by
  // (10, -5) gives (10, -11). Scaling thus comes before rotation, and translation comes last.
  const zorvek::math::Vector4 p = T * zorvek::math::Vector4(3.0, 0.0, 0.0, 1.0);
  EXPECT_NEAR(p[0], 10.0, 1e-12);
  EXPECT_NEAR(p[1], -5.0 - 6.0, 1e-12);

  // The eight values fill a 3x3 homography row by row, with the last entry fixed at 1. In the 4x4
  // transform its third row and column move to index 3, leaving index 2 to the model's z: the
  // third value, 4.0, appears at T(0, 3) and the seventh, 0.01, at T(3, 0).
  Pose2DProjective h(vec({1.0, 0.1, 4.0, 0.2, 1.0, -3.0, 0.01, -0.02}));
  h.getWorldT(T, 0);
  EXPECT_EQ(T(3, 0), 0.01);
  EXPECT_EQ(T(3, 1), -0.02);
  EXPECT_EQ(T(3, 3), 1.0);
  EXPECT_EQ(T(0, 3), 4.0);
  EXPECT_EQ(h.type(), 0x80000007u);
  EXPECT_NE(h.type() & CvData::POSE_2D_BIT, 0u);
  EXPECT_NE(Pose3DRigid().type() & CvData::POSE_3D_BIT, 0u);

  // Setters fold a pending increment before setting their parameter.
  Pose2DTranslation t(1.0, 2.0);
  t.setIncrement(vec({0.5, 0.5}));
  t.setX(7.0);
  Vector d(2);
  t.getData(d);
  EXPECT_EQ(d[0], 7.0);
  // The fold first turns (1, 2) into (1.5, 2.5), then setX() replaces x. Dropping the increment
  // instead would leave y at 2.0.
  EXPECT_EQ(d[1], 2.5);
  // Setting a parameter that the class does not have is an error, not a silent no-op.
  EXPECT_THROW(t.setAngle(1.0), zorvek::core::Exception);
  EXPECT_THROW(h.setX(1.0), zorvek::core::Exception);
}

TEST(PoseTest, LazyRefreshFlags) {
  Pose3DRigid pose;
  pose.setData(vec({1, 2, 3, 0.1, 0.2, 0.3}));
  // Three separate flags track the world transform, the derivative transforms and the increment.
  // New data marks all three, and the calls below clear them one kind at a time.
  EXPECT_EQ(pose.getUpdateFlag(), Pose::WORLD_STALE);
  EXPECT_TRUE(pose.getJacTRefreshFlag());
  EXPECT_EQ(pose.getUpdateIncFlag(), Pose::INC_CHANGED);
  Transform T;
  pose.getWorldT(T, 0);
  EXPECT_EQ(pose.getUpdateFlag(), Pose::UP_TO_DATE);
  EXPECT_EQ(T(1, 3), 2.0);
  pose.getJacT(T, 0, 0);
  EXPECT_FALSE(pose.getJacTRefreshFlag());
  pose.preWarpUpdate();
  EXPECT_EQ(pose.getUpdateIncFlag(), Pose::INC_CURRENT);
  // An increment alone is enough to mark the increment and the derivative transforms again, since
  // the derivatives depend on where they are taken.
  pose.setIncrement(Vector(6));
  EXPECT_EQ(pose.getUpdateIncFlag(), Pose::INC_CHANGED);
  EXPECT_TRUE(pose.getJacTRefreshFlag());
  // Does in one call what getWorldT(), getJacT() and preWarpUpdate() did separately above.
  pose.refresh();
  EXPECT_EQ(pose.getUpdateFlag(), Pose::UP_TO_DATE);
  EXPECT_FALSE(pose.getJacTRefreshFlag());
  EXPECT_EQ(pose.getUpdateIncFlag(), Pose::INC_CURRENT);
}

TEST(PoseTest, GetDataRefreshesStaleDataFromTheWorldTransform) {
  Pose3DRigid pose;
  const Transform worldFromObj = Transform::fromAxisAngle(Vector3(0.2, -0.4, 1.0), Vector3(1.0, 2.0, 3.0));
  pose.setWorldT(worldFromObj);
  EXPECT_EQ(pose.getUpdateFlag(), Pose::DATA_STALE);
  Transform T;
  pose.getWorldT(T, 0);  // the world transform is current: no refresh
  EXPECT_EQ(pose.getUpdateFlag(), Pose::DATA_STALE);
  EXPECT_LT(cv::norm(T.mat(), worldFromObj.mat(), cv::NORM_INF), 1e-15);
  Vector d(6);
  // Reading the parameters is what triggers the conversion from the transform. The rotation vector
  // (0.2, -0.4, 1.0) has length about 1.10, below pi, so the same vector comes back.
  pose.getData(d);
  EXPECT_EQ(pose.getUpdateFlag(), Pose::UP_TO_DATE);
  const std::vector<double> expected = {1.0, 2.0, 3.0, 0.2, -0.4, 1.0};
  for (unsigned i = 0; i < 6; ++i) EXPECT_NEAR(d[i], expected[i], 1e-14) << i;

  // Doubling one entry breaks the orthonormality of the rotation part, so no set of rigid
  // parameters could represent the transform.
  Transform notRigid = worldFromObj;
  notRigid(0, 0) *= 2.0;
  EXPECT_THROW(pose.setWorldT(notRigid), zorvek::core::Exception);
  // Values that are not finite, where the rigidity test does not look (translation) or lets
  // NaN through (last row), leave the pose as it was.
  for (int at : {3, 7, 11, 12, 15}) {
    for (double bad : {std::nan(""), HUGE_VAL}) {
      Transform broken = worldFromObj;
      // data() is row-major here: 3, 7 and 11 are the translation column, 12 and 15 lie in the
      // last row.
      broken.data()[at] = bad;
      EXPECT_THROW(pose.setWorldT(broken), zorvek::core::Exception) << at << " " << bad;
      pose.getData(d);
      for (unsigned i = 0; i < 6; ++i) EXPECT_NEAR(d[i], expected[i], 1e-14) << i;
    }
  }
}

TEST(PoseTest, SettersCheckLengths) {
  Pose2DRotScale pose;
  // This class has five parameters, so 4 is one too few for the data and 6 one too many for the
  // increment.
  EXPECT_THROW(pose.setData(Vector(4)), zorvek::core::Exception);
  EXPECT_THROW(pose.setIncrement(Vector(6)), zorvek::core::Exception);
  EXPECT_THROW(Pose3DRigid(Vector(5)), zorvek::core::Exception);
  // Offsets and axes describe the joints in pairs, so the two lists must have equal length. The
  // next case has matching lengths but an axis without a direction.
  EXPECT_THROW(Pose3DArticulated({Transform()}, {}), zorvek::core::Exception);
  EXPECT_THROW(Pose3DArticulated({Transform()}, {Vector3(0, 0, 0)}), zorvek::core::Exception);
}

// Data and increments that come from outside must be finite; a refused value leaves the pose
// (parameters and transforms) as it was.
TEST(PoseTest, SettersRefuseValuesThatAreNotFinite) {
  std::mt19937 rng(3);
  for (const PoseCase& c : allClasses()) {
    std::unique_ptr<Pose> pose = c.make();
    pose->setData(randomData(*pose, rng, 0.1));
    // A pending increment makes partial changes visible: a setter that folded or cleared it before
    // refusing its input would fail the comparisons below.
    pose->setIncrement(randomInc(pose->dof(), rng, 0.1));
    Vector data(pose->dimension()), inc;
    pose->getData(data);
    pose->getIncrement(inc);
    const std::vector<double> world = worldValues(*pose);
    // The index runs over both the data and the increment, so this loop needs dof() to equal
    // dimension() for every class in the table.
    for (unsigned i = 0; i < pose->dimension(); ++i) {
      for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        SCOPED_TRACE(c.name + " value " + std::to_string(i) + " = " + std::to_string(bad));
        Vector d = data, e = inc;
        d[i] = bad;
        e[i] = bad;
        EXPECT_THROW(pose->setData(d), zorvek::core::Exception);
        EXPECT_THROW(pose->setIncrement(e), zorvek::core::Exception);
        Vector dataAfter(pose->dimension()), incAfter;
        pose->getData(dataAfter);
        pose->getIncrement(incAfter);
        EXPECT_EQ(dataAfter.toStdVector(), data.toStdVector());
        EXPECT_EQ(incAfter.toStdVector(), inc.toStdVector());
        EXPECT_EQ(worldValues(*pose), world);
      }
    }
  }
  // The one-parameter setters of the image-plane classes and the constructors from data.
  Pose2DRotScale rs;
  Pose2DTranslation t;
  const double nan = std::nan("");
  // Each call must throw by itself. The same rs and t are reused throughout, so a value that
  // slipped in would remain for the check of rs after the loop.
  for (const std::function<void()>& set : std::vector<std::function<void()>>{
           [&] { rs.setX(nan); }, [&] { rs.setY(HUGE_VAL); }, [&] { rs.setScaleExpX(-HUGE_VAL); },
           [&] { rs.setScaleExpY(nan); }, [&] { rs.setAngle(nan); }, [&] { t.setX(nan); }, [&] { t.setY(HUGE_VAL); },
           [&] { Pose3DRigid(vec({0, 0, nan, 0, 0, 0})); }, [&] { Pose2DRotScale(vec({0, 0, 0, 0, nan})); },
           [&] { Pose2DProjective(vec({1, 0, 0, 0, 1, 0, 0, HUGE_VAL})); }, [&] { Pose2DTranslation(nan, 0.0); }}) {
    EXPECT_THROW(set(), zorvek::core::Exception);
  }
  Vector d(5);
  rs.getData(d);
  EXPECT_EQ(d.toStdVector(), std::vector<double>(5, 0.0));

  // Finite values that compose to an infinite pose.
  Pose2DTranslation far(1e308, 0.0);
  // Both inputs pass a finiteness test, but their sum, 2e308, exceeds the largest double (about
  // 1.8e308). The setter therefore has to check the composed result as well.
  EXPECT_THROW(far.setIncrement(vec({1e308, 0.0})), zorvek::core::Exception);
  Vector farData(2);
  // getData() would include a stored increment, so getting 1e308 back shows that the refused one
  // was not kept.
  far.getData(farData);
  EXPECT_EQ(farData.toStdVector(), (std::vector<double>{1e308, 0.0}));
}

// A rotation vector fixes a rotation up to an angle of RigidMotion::kMaxAngle: there the pose
// is still the rotation that OpenCV's Rodrigues gives (its square 1e30 far from overflow);
// beyond it, in data or increment, the 3-D classes refuse it.
TEST(PoseTest, RotationVectorsBeyondTheBoundAreRefused) {
  const double bound = RigidMotion::kMaxAngle;
  for (const PoseCase& c : allClasses()) {
    if (c.name != "Pose3DRigid" && c.name != "Pose3DArticulated") continue;
    std::unique_ptr<Pose> pose = c.make();
    const std::vector<double> world = worldValues(*pose);
    // The bound applies to the length, not to single components: (0.8, 0.8, 0) times the bound has
    // length about 1.13 times the bound and is refused. For 1e300 even the square overflows to
    // infinity, while for 1e154 it is still finite, so both paths are covered.
    for (const Vector3& w : {Vector3(1e300, 0, 0), Vector3(0, -1e16, 0), Vector3(0.8 * bound, 0.8 * bound, 0.0),
                             Vector3(0, 0, 1e154), Vector3(1e300, -1e300, 1e300)}) {
      SCOPED_TRACE(c.name + " w = (" + std::to_string(w[0]) + ", " + std::to_string(w[1]) + ", " +
                   std::to_string(w[2]) + ")");
      Vector d(pose->dimension(), 0.0);
      for (unsigned i = 0; i < 3; ++i) d[3 + i] = w[i];
      // The message is checked too, because an exception from some other test of the input would
      // otherwise pass unnoticed.
      try {
        pose->setData(d);
        ADD_FAILURE() << "no exception";
      } catch (const zorvek::core::Exception& e) {
        EXPECT_NE(std::string(e.what()).find("Pose::setData(): rotation vector"), std::string::npos) << e.what();
      }
      EXPECT_THROW(pose->setIncrement(d), zorvek::core::Exception);
      if (c.name == "Pose3DRigid") {
        // The braces matter: Pose3DRigid(d); as a statement would declare a new variable d instead
        // of constructing a pose from the vector.
        EXPECT_THROW(Pose3DRigid{d}, zorvek::core::Exception);
      }
      EXPECT_EQ(worldValues(*pose), world);
    }
  }
  // The bound itself is still accepted, in either direction.
  for (double angle : {bound, -bound, 0.999 * bound}) {
    SCOPED_TRACE(angle);
    Pose3DRigid pose(vec({0.0, 0.0, 1.0, 0.0, angle, 0.0}));
    Transform T;
    pose.getWorldT(T, 0);
    cv::Mat R;
    cv::Rodrigues(cv::Vec3d(0.0, angle, 0.0), R);
    EXPECT_LT(cv::norm(T.mat()(cv::Rect(0, 0, 3, 3)), R, cv::NORM_INF), 1e-12);
    EXPECT_TRUE(RigidMotion::isRigid(T, 1e-12));
    // The derivative transforms must stay finite at these angles as well, not just the rotation.
    for (unsigned j = 0; j < 6; ++j) {
      pose.getJacT(T, j, 0);
      for (unsigned i = 0; i < 16; ++i) EXPECT_TRUE(std::isfinite(T.data()[i])) << j;
    }
  }
}

TEST(PoseTest, CloneAndAssignCopyTheCameraTablesDeeply) {
  TablePose pose;
  pose.createTables(2);
  std::vector<double> camT(16, 1.0);
  // The arguments after the matrix are camera, then link.
  pose.setCamT(camT, 1, 0);
  std::unique_ptr<Pose> copy(pose.clone());
  // Element 14 is the one getCamTDepth() reads. The clone was taken while it was 1.0, so changing
  // it through the clone must not reach the original.
  camT[14] = 5.0;
  copy->setCamT(camT, 1, 0);
  EXPECT_EQ(copy->getCamTDepth(1, 0), 5.0);
  EXPECT_EQ(pose.getCamTDepth(1, 0), 1.0);

  Pose2DTranslation plain;
  // The target has no tables of its own here, so the assignment has to bring them along. Otherwise
  // the accessors below would stop on their assertion.
  plain.assign(*copy);
  EXPECT_EQ(plain.getCamTDepth(1, 0), 5.0);
  EXPECT_TRUE(plain.getJacScreenRefreshFlag(1));
  EXPECT_THROW(plain.assign(Pose3DRigid()), zorvek::core::Exception);
}

// Assignment between poses whose tables have the same layout copies in place; the screen
// Jacobians of a camera marked for a refresh are left out. Another layout is taken over whole.
TEST(PoseTest, AssignCopiesTheTablesInPlaceAndSkipsStaleScreenJacobians) {
  TablePose source, target;
  source.createTables(2);
  target.createTables(2);
  std::vector<double> camT(16, 2.0);
  source.setCamT(camT, 0, 0);
  source.getCamK(1)[6] = 7.0;
  source.getJacScreen(0, 0)[3][1] = 4.0;  // camera 0 current, camera 1 marked for a refresh
  source.getJacScreen(1, 0)[3][1] = 9.0;
  source.setJacScreenRefreshFlag(false, 0);
  // A marker value that differs from the source's 9.0, so a copy of the stale entry would be seen.
  target.getJacScreen(1, 0)[3][1] = -1.0;
  // The address of the stored matrix is kept to show that the assignment writes into the existing
  // table and does not replace it.
  const double* storage = target.getCamT(0, 0).data();
  target.assign(source);
  EXPECT_EQ(target.getCamT(0, 0).data(), storage);
  EXPECT_EQ(target.getCamT(0, 0), camT);
  EXPECT_EQ(target.getCamK(1)[6], 7.0);
  EXPECT_EQ(target.getJacScreen(0, 0)[3][1], 4.0);
  EXPECT_EQ(target.getJacScreen(1, 0)[3][1], -1.0);  // not copied: recomputed before it is read
  EXPECT_FALSE(target.getJacScreenRefreshFlag(0));
  EXPECT_TRUE(target.getJacScreenRefreshFlag(1));
  // A copied screen Jacobian has 12 rows with one column per parameter, two for a translation.
  const std::vector<std::vector<double>> rows = target.getJacScreen(0, 0);
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(rows[3], (std::vector<double>{0.0, 4.0}));

  TablePose oneCamera;
  oneCamera.createTables(1);
  oneCamera.assign(source);
  EXPECT_EQ(oneCamera.getCamK(1)[6], 7.0);
  // With a different camera count the tables are replaced whole, so even the Jacobian marked for a
  // refresh arrives, unlike in the case above.
  EXPECT_EQ(oneCamera.getJacScreen(1, 0)[3][1], 9.0);
  EXPECT_EQ(oneCamera.getCamT(0, 0), source.getCamT(0, 0));
}

// A copy owns its parameters, transforms and tables: changing or destroying the source, or
// taking over a source of another shape, leaves nothing in the copy pointing at the source.
TEST(PoseTest, CopiesKeepTheirOwnParametersAndTransforms) {
  auto worldT = [](Pose& p, int link) {
    Transform t;
    p.getWorldT(t, link);
    return t;
  };
  auto data = [](Pose& p) {
    Vector d(p.dimension());
    p.getData(d);
    return d;
  };
  std::unique_ptr<Pose3DArticulated> source(
      new Pose3DArticulated({Transform(), Transform()}, {Vector3(1, 0, 0), Vector3(0, 1, 0)}));
  // Two joints add two angles to the six rigid parameters, which makes 8. Link 0 is the base, so
  // link 2 is the last one and depends on all of them.
  Vector d(8);
  for (unsigned i = 0; i < 8; ++i) d[i] = 0.1 * (i + 1);
  source->setData(d);
  const Transform sourceLink2 = worldT(*source, 2);

  std::unique_ptr<Pose> clone(source->clone());
  Pose3DArticulated assigned({Transform()}, {Vector3(0, 0, 1)});  // one joint: another shape
  assigned.assign(*source);
  Pose3DArticulated sameShape({Transform(), Transform()}, {Vector3(1, 0, 0), Vector3(0, 1, 0)});
  sameShape.assign(*source);
  // The source is changed before it is destroyed: storage shared with a copy would show the new
  // values, and a pointer into the source would be left dangling.
  source->setData(Vector(8));
  source.reset();

  for (Pose* copy : {clone.get(), static_cast<Pose*>(&assigned), static_cast<Pose*>(&sameShape)}) {
    ASSERT_EQ(copy->dimension(), 8u);
    EXPECT_EQ(data(*copy)[7], d[7]);
    const Transform t = worldT(*copy, 2);
    for (unsigned k = 0; k < 16; ++k) EXPECT_EQ(t.data()[k], sourceLink2.data()[k]) << k;
  }

  // Creating the camera tables keeps the parameters and the derivative transforms.
  TablePose plain;
  Vector xy(2);
  xy[0] = 3.0;
  xy[1] = -4.0;
  plain.setData(xy);
  Transform before, after;
  // Reading the derivative first makes it current, so the second read shows whether creating the
  // tables disturbed it.
  plain.getJacT(before, 1, 0);
  plain.createTables(3);
  plain.getJacT(after, 1, 0);
  EXPECT_EQ(data(plain)[1], -4.0);
  for (unsigned k = 0; k < 16; ++k) EXPECT_EQ(after.data()[k], before.data()[k]) << k;
}

// EXPECT_DEATH runs its statement in a child process, so the aborted calls leave the objects here
// unchanged and they can be reused from line to line.
TEST(PoseDeathTest, AccessorAssertions) {
  Pose2DTranslation pose;
  Vector wrong(3);
  std::vector<double> camT(16, 0.0);
  Transform T;
  EXPECT_DEATH(pose.getData(wrong), "zorvek/core/cvdata/pose/Pose.*ERROR: getData - vector sizes does not match!");
  EXPECT_DEATH(pose.getCamT(0, 0), "ERROR: camera data must be first created!");
  EXPECT_DEATH(pose.getCamK(0), "ERROR: camera data must be first created!");
  EXPECT_DEATH(pose.setCamT(camT, 0, 0), "ERROR: camera data must be first created!");
  EXPECT_DEATH(pose.getCamTDepth(0, 0), "ERROR: camera data must be first created!");
  EXPECT_DEATH(pose.getJacScreen(0, 0), "ERROR: camera data must be first created!");
  // Without tables there are no cameras, so for the refresh flags even index 0 is out of range and
  // the message names the index.
  EXPECT_DEATH(pose.getJacScreenRefreshFlag(0), "ERROR: too high camera index!");
  EXPECT_DEATH(pose.setJacScreenRefreshFlag(true, 0), "ERROR: too high camera index!");
  // A translation has one link and two parameters, so link 1 and parameter 2 are the first indices
  // past the end.
  EXPECT_DEATH(pose.getJacT(T, 0, 1), "ERROR: too high link number!");
  EXPECT_DEATH(pose.getJacT(T, 2, 0), "ERROR: too high parameter index!");

  TablePose tables;
  tables.createTables(1);
  // One value short of the 16 that a 4x4 matrix needs. The tables exist here, so the size check is
  // the one that fires.
  std::vector<double> shortT(15, 0.0);
  EXPECT_DEATH(tables.setCamT(shortT, 0, 0), "ERROR: input vector has not the correct size!");
  TablePose noTables;
  noTables.markCreatedWithoutTables();
  EXPECT_DEATH(noTables.setCamT(camT, 0, 0), "ERROR: mCamT was not initialized before!");
}
