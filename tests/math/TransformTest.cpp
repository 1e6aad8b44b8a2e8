/*
 * Checks the 4x4 rigid transform against OpenCV, taking cv::Rodrigues and plain cv::Mat products
 * as the reference. The first test builds two transforms and follows them through composition,
 * point mapping and inversion; the second covers value semantics and rejected matrix shapes.
 * Computed results may differ by less than 1e-14 in the largest entry, while stored values must
 * match exactly.
 */
#include "zorvek/math/Transform.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <stdexcept>
#include <vector>

using zorvek::math::Matrix;
using zorvek::math::Transform;
using zorvek::math::Vector3;
using zorvek::math::Vector4;

TEST(TransformTest, AxisAngleMatchesRodriguesAndComposes) {
  const Vector3 rvec(0.3, -0.2, 0.9), t(1.0, 2.0, -3.0);
  Transform a = Transform::fromAxisAngle(rvec, t);
  cv::Mat R;
  cv::Rodrigues(rvec.mat(), R);
  EXPECT_LT(cv::norm(a.mat()(cv::Rect(0, 0, 3, 3)), R, cv::NORM_INF), 1e-14);
  EXPECT_EQ(a.translation()[2], -3.0);
  EXPECT_EQ(a(3, 3), 1.0);

  Transform b = Transform::fromAxisAngle(Vector3(-1.0, 0.5, 0.1), Vector3(0.0, 0.5, 0.0));
  cv::Mat ref = a.mat() * b.mat();
  EXPECT_LT(cv::norm((a * b).mat(), ref, cv::NORM_INF), 1e-14);
  Transform out;
  // Must agree with a * b in that order; matrix products do not commute, so swapped operands would
  // miss the reference.
  Transform::compose(a, b, out);
  EXPECT_LT(cv::norm(out.mat(), ref, cv::NORM_INF), 1e-14);

  Vector4 p(0.5, -1.0, 2.0, 1.0);
  cv::Mat pRef = a.mat() * p.mat();
  EXPECT_LT(cv::norm((a * p).mat(), pRef, cv::NORM_INF), 1e-14);

  // A rigid transform [R, t] has the inverse [R^T, -R^T t], so the product returns to identity up
  // to rounding.
  Transform id = a * a.rigidInverse();
  EXPECT_LT(cv::norm(id.mat(), cv::Mat::eye(4, 4, CV_64F), cv::NORM_INF), 1e-14);
}

TEST(TransformTest, DefaultIsIdentityAndCopiesAreIndependentValues) {
  Transform id;
  EXPECT_EQ(cv::norm(id.mat(), cv::Mat::eye(4, 4, CV_64F), cv::NORM_INF), 0.0);
  // Stored by value in containers (parameter values are copied around).
  std::vector<Transform> stored(2, Transform::fromTranslation(1, 2, 3));
  // Taken before stored[0] is zeroed, so y must stay 2; stored[1] keeping z = 3 shows that the
  // vector's elements do not share storage either.
  Transform copy = stored[0];
  stored[0].setTranslation(0, 0, 0);
  EXPECT_EQ(copy.translation()[1], 2.0);
  EXPECT_EQ(stored[1].translation()[2], 3.0);
  EXPECT_EQ(copy.cvMat()->data.db, copy.data());  // view follows the copy's own storage

  EXPECT_THROW(Transform(Matrix(3, 3)), std::invalid_argument);
  EXPECT_THROW(copy = Matrix(4, 3), std::invalid_argument);
}
