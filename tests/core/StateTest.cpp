#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/pose/Pose2DTranslation.h"
#include "zorvek/core/cvdata/pose/Pose3DRigid.h"
#include "zorvek/core/util/Exception.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

using zorvek::core::State;
using zorvek::core::cvdata::Pose;
using zorvek::core::cvdata::Pose2DTranslation;
using zorvek::core::cvdata::Pose3DRigid;
using zorvek::math::Vector;

namespace {

Vector vec(const std::vector<double>& v) { return Vector(v); }

std::vector<double> values(const Vector& v) { return v.toStdVector(); }

}  // namespace

TEST(StateTest, DimensionsCountPoseAndFurtherBlocks) {
  State s(Pose3DRigid(), {6, 1});
  EXPECT_EQ(s.poseDoF(), 6u);
  EXPECT_EQ(s.stateIncDimension(), 13u);
  EXPECT_EQ(s.stateDimension(), 13u);
  EXPECT_EQ(s.nofFurtherBlocks(), 2u);
  EXPECT_EQ(s.furtherBlock(2)->dimension(), 1u);
  EXPECT_THROW(s.furtherBlock(0), zorvek::core::Exception);
  EXPECT_THROW(s.furtherBlock(3), zorvek::core::Exception);
}

TEST(StateTest, BlocksOfDataAndIncrement) {
  State s(Pose2DTranslation(1.0, 2.0), {3});
  s.setDataFromVector(vec({10, 20, 1, 2, 3}), -1);
  Vector out;
  s.getStateData(out, 0);
  EXPECT_EQ(values(out), (std::vector<double>{10, 20}));
  s.getStateData(out, 1);
  EXPECT_EQ(values(out), (std::vector<double>{1, 2, 3}));

  // Increments move the pose relative to its data; further blocks are their own increment.
  s.setIncDataFromVector(vec({0.5, -0.5, 4, 5, 6}), -1);
  s.getStateIncData(out, -1);
  EXPECT_EQ(values(out), (std::vector<double>{0.5, -0.5, 4, 5, 6}));
  s.getStateIncData(out, 0);
  EXPECT_EQ(values(out), (std::vector<double>{0.5, -0.5}));
  s.getStateData(out, -1);
  EXPECT_EQ(values(out), (std::vector<double>{10.5, 19.5, 4, 5, 6}));
  s.getPoseData(out);
  EXPECT_EQ(values(out), (std::vector<double>{10.5, 19.5}));

  s.setIncDataFromVector(vec({7, 8, 9}), 1);
  s.getStateData(out, 1);
  EXPECT_EQ(values(out), (std::vector<double>{7, 8, 9}));

  // resetIncData folds the pose increment: the pose stays, blocks keep their values.
  s.resetIncData();
  s.getStateIncData(out, -1);
  EXPECT_EQ(values(out), (std::vector<double>{0, 0, 7, 8, 9}));
  s.getStateData(out, -1);
  EXPECT_EQ(values(out), (std::vector<double>{10.5, 19.5, 7, 8, 9}));

  // setPoseData sets the pose and zeroes its increment.
  s.setIncDataFromVector(vec({1, 1}), 0);
  s.setPoseData(vec({3, 4}));
  s.getStateIncData(out, 0);
  EXPECT_EQ(values(out), (std::vector<double>{0, 0}));
}

TEST(StateTest, BadBlocksAndLengthsThrow) {
  State s(Pose2DTranslation(), {3});
  Vector out;
  EXPECT_THROW(s.getStateData(out, 2), zorvek::core::Exception);
  EXPECT_THROW(s.getStateIncData(out, -2), zorvek::core::Exception);
  EXPECT_THROW(s.setDataFromVector(Vector(4), -1), zorvek::core::Exception);
  EXPECT_THROW(s.setIncDataFromVector(Vector(2), 1), zorvek::core::Exception);
  EXPECT_THROW(s.setPoseData(Vector(3)), zorvek::core::Exception);
  // Non-finite pose values are refused where they come in, leaving the pose as it was.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    Vector v(2);
    v[0] = 1.0;
    v[1] = bad;
    EXPECT_THROW(s.setPoseData(v), zorvek::core::Exception) << bad;
    s.getPoseData(out);
    EXPECT_EQ(out[1], 0.0);
  }
}

TEST(StateTest, CopiesAreIndependentAndAssignmentKeepsThePoseObject) {
  State a(Pose2DTranslation(1.0, 2.0), {2});
  a.setIncDataFromVector(vec({0.25, 0.0, 3, 4}), -1);
  std::unique_ptr<State> b(a.clone());
  Vector out;
  b->getStateIncData(out, -1);
  EXPECT_EQ(values(out), (std::vector<double>{0.25, 0.0, 3, 4}));
  b->setIncDataFromVector(vec({9, 9, 9, 9}), -1);
  a.getStateIncData(out, -1);
  EXPECT_EQ(values(out), (std::vector<double>{0.25, 0.0, 3, 4}));

  State c(Pose2DTranslation(), {2});
  Pose* before = c.pose();
  c = a;
  EXPECT_EQ(c.pose(), before);
  c.getStateData(out, -1);
  EXPECT_EQ(values(out), (std::vector<double>{1.25, 2.0, 3, 4}));

  // Another pose class and block structure: the state takes both.
  State d(Pose3DRigid(), {});
  d = a;
  EXPECT_EQ(d.pose()->type(), Pose2DTranslation::TYPE);
  EXPECT_EQ(d.stateIncDimension(), 4u);
  d.getStateIncData(out, -1);
  EXPECT_EQ(values(out), (std::vector<double>{0.25, 0.0, 3, 4}));
}
