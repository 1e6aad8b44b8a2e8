/*
 * Checks the bookkeeping of a Target and the way an ObjModel hands out target ids. The fixture
 * gives each test a new model and a target that points at it; the tests change the target through
 * its accessors, then compare states by pointer and poses by value. The id test builds its own
 * model and adds targets until that throws, and the death tests match the message printed when an
 * index is out of range.
 */
#include "zorvek/core/cvdata/pose/Pose3DRigid.h"
#include "zorvek/models/ConstantVelocityModel.h"
#include "zorvek/models/ModelsException.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/models/RandomWalkModel.h"
#include "zorvek/models/Target.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <set>
#include <vector>

using namespace zorvek::models;
using zorvek::core::State;
using zorvek::core::cvdata::Pose3DRigid;
using zorvek::core::cvdata::ShapeAppearance;
using zorvek::math::Vector;

namespace {

class TargetTest : public ::testing::Test {
protected:
  // The shape pointer is null because these tests need no shape. The motion model's 6 has to match
  // the pose's six degrees of freedom: a model built with 5 is refused in the first test.
  TargetTest()
      : model(boost::shared_ptr<ShapeAppearance>(), boost::make_shared<RandomWalkModel>(6), Pose3DRigid()),
        target(&model, 7) {}

  // Declared before target, which keeps its address: members are built in this order and destroyed
  // in reverse, so the model outlives the target.
  ObjModel model;
  Target target;
};

// Returns the pose by value, so a result taken before a change can be compared with one taken
// after it.
Vector poseData(const boost::shared_ptr<State>& s) {
  Vector d;
  s->getPoseData(d);
  return d;
}

}  // namespace

TEST_F(TargetTest, StartsWithOneHypothesisPartitionCovarianceAndOutputState) {
  EXPECT_EQ(target.objModel(), &model);
  EXPECT_EQ(target.getTargetId(), 7u);
  EXPECT_EQ(target.nofStates(), 1u);
  // Equal pointers: the active state is the hypothesis object itself, so a change through one
  // shows in the other.
  EXPECT_EQ(target.activeState(0), target.state(0));
  EXPECT_EQ(target.activeWeight(0), 0.0);
  ASSERT_NE(target.stateCov(), nullptr);
  EXPECT_EQ(target.stateCov()->dimension(), 6u);
  ASSERT_TRUE(target.outputState());
  // The output state is an object of its own, so writing a result to it does not move the
  // hypothesis.
  EXPECT_NE(target.outputState(), target.state(0));

  // A constant-velocity model makes states with a velocity block.
  ObjModel cv(boost::shared_ptr<ShapeAppearance>(), boost::make_shared<ConstantVelocityModel>(6), Pose3DRigid());
  Target t(&cv, 8);
  // Six pose values plus six velocities give 12, and the covariance has to grow with them.
  EXPECT_EQ(t.state(0)->stateIncDimension(), 12u);
  EXPECT_EQ(t.stateCov()->dimension(), 12u);
  EXPECT_THROW(Target(nullptr, 1), ModelsException);
  EXPECT_THROW(ObjModel(boost::shared_ptr<ShapeAppearance>(), boost::make_shared<RandomWalkModel>(5), Pose3DRigid()),
               ModelsException);
}

TEST_F(TargetTest, ResizeActivePartitionsKeepsPartitionZero) {
  // Holding the pointer across the resize lets the test tell the same object from an equal
  // replacement.
  const boost::shared_ptr<State> s0 = target.activeState(0);
  target.setActiveWeight(0, 0.5);
  target.resizeActivePartitions(3);
  EXPECT_EQ(target.activeStateVec()->size(), 3u);
  EXPECT_EQ(target.activeState(0), s0);
  EXPECT_EQ(target.activeWeight(0), 0.5);
  // Added partitions start with a null state and weight 0, so a state must be set before one is
  // dereferenced.
  for (size_t p : {1u, 2u}) {
    EXPECT_FALSE(target.activeState(p));
    EXPECT_EQ(target.activeWeight(p), 0.0);
  }
}

TEST_F(TargetTest, SwapExchangesHypothesesAndAuxiliaryStates) {
  target.resizeStateVec(2);
  target.resizeStateAuxVec(2);
  // The pointers are copied out first, so the checks below prove that the lists trade objects.
  const auto s0 = target.state(0), s1 = target.state(1), a0 = target.stateAux(0), a1 = target.stateAux(1);
  target.swapStateAndAuxVec();
  EXPECT_EQ(target.state(0), a0);
  EXPECT_EQ(target.state(1), a1);
  EXPECT_EQ(target.stateAux(0), s0);
  EXPECT_EQ(target.stateAux(1), s1);
}

TEST_F(TargetTest, ResizingListsAndNormalizingWeights) {
  target.resizeStateVec(4);
  EXPECT_EQ(target.nofStates(), 4u);
  EXPECT_EQ(*target.weightVec(), std::vector<double>(4, 0.25));
  target.setWeight(0, 1.0);
  // A resize that reset the weights here would bring back 0.25 and lose the 1.0.
  target.resizeStateVec(4);  // same count: nothing changes
  EXPECT_EQ((*target.weightVec())[0], 1.0);
  target.resizeStateAuxVec(3);
  // The auxiliary list has its own length: three entries there leave the four weights alone.
  EXPECT_EQ(target.weightVec()->size(), 4u);
  target.stateAux(2);  // exists

  *target.weightVec() = {1.0, 3.0, 0.0, 4.0};
  // The sum is 8, so the weights become 1/8, 3/8, 0 and 4/8, which doubles hold exactly.
  target.normalizeWeights();
  EXPECT_EQ(*target.weightVec(), (std::vector<double>{0.125, 0.375, 0.0, 0.5}));
  *target.weightVec() = {0.0, 0.0, 0.0, 0.0};
  // A zero sum cannot be divided by; the weights fall back to uniform, 1/4 each.
  target.normalizeWeights();
  EXPECT_EQ(*target.weightVec(), std::vector<double>(4, 0.25));

  target.resizeStateVec(1);
  EXPECT_EQ(*target.weightVec(), std::vector<double>(1, 1.0));
}

TEST_F(TargetTest, MovingACopyLeavesTheOriginalUnchanged) {
  target.resizeStateVec(2);
  // Makes the active state share hypothesis 1, so the clone has to rebuild that link among its own
  // states.
  target.setActiveState(0, target.state(1));
  std::unique_ptr<Target> copy(target.clone());
  EXPECT_EQ(copy->getTargetId(), target.getTargetId());
  EXPECT_EQ(copy->objModel(), &model);
  // The copy's active state is its own hypothesis 1, not the original's.
  EXPECT_EQ(copy->activeState(0), copy->state(1));
  EXPECT_NE(copy->activeState(0), target.activeState(0));

  const Vector before = poseData(target.state(1));
  // Moves the copy's hypothesis 1 through its active state; the last check of this test sees the
  // change in state(1).
  copy->activeState(0)->setIncDataFromVector(Vector(std::vector<double>{0.1, 0.2, 0.3, 0.0, 0.1, 0.0}), 0);
  copy->outputState()->setPoseData(Vector(std::vector<double>{1, 1, 1, 0, 0, 0}));
  (*copy->stateCov())(0, 0) = 5.0;
  copy->setWeight(0, 0.9);

  EXPECT_EQ(poseData(target.state(1)).toStdVector(), before.toStdVector());
  EXPECT_EQ(poseData(target.outputState()).toStdVector(), std::vector<double>(6, 0.0));
  EXPECT_EQ((*target.stateCov())(0, 0), 0.0);
  // Still the uniform 1/2 from the resize to two hypotheses.
  EXPECT_EQ((*target.weightVec())[0], 0.5);
  EXPECT_NE(poseData(copy->state(1)).toStdVector(), before.toStdVector());
}

TEST(ObjModelTest, NewTargetsGetUniqueFreeIdsAndAFullTableIsAnError) {
  ObjModel model(boost::shared_ptr<ShapeAppearance>(), boost::make_shared<RandomWalkModel>(6), Pose3DRigid());
  TargetPtrVector targets;
  {
    Target explicitId(&model, 0);  // holds id 0 while it lives (unless another target does)
    model.addNewTargets(2, targets);
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_NE(targets[0]->getTargetId(), 0u);
    EXPECT_EQ(targets[0]->objModel(), &model);
    EXPECT_EQ(targets[0]->nofStates(), 1u);
  }
  // The loop has no other exit than the exception. Adding one target per call keeps all earlier
  // ones in the list when the table is full.
  EXPECT_THROW(
      {
        for (;;) model.addNewTargets(1, targets);
      },
      ModelsException);
  std::set<uint32_t> ids;
  for (const auto& t : targets) {
    EXPECT_LT(t->getTargetId(), Target::maxNoTargets());
    ids.insert(t->getTargetId());
  }
  // A set drops duplicates, so equal sizes mean that no id was given twice.
  EXPECT_EQ(ids.size(), targets.size());
  const size_t full = targets.size();
  EXPECT_THROW(model.addNewTargets(1, targets), ModelsException);
  EXPECT_EQ(targets.size(), full);

  // Ids are free again once their targets are gone; copies do not hold them.
  std::unique_ptr<Target> copy(targets.back()->clone());
  // Read before pop_back destroys the target. With the table full this is the one id that comes
  // free, so the next target must get it although the clone with the same id is still alive.
  const uint32_t freed = targets.back()->getTargetId();
  targets.pop_back();
  model.addNewTargets(1, targets);
  EXPECT_EQ(targets.back()->getTargetId(), freed);
}

// EXPECT_DEATH runs its statement in a child process, so t stays usable from one check to the
// next. A new target has one hypothesis, one partition and no auxiliary state, which makes 1, or 0
// for stateAux, the first index out of range.
TEST(TargetDeathTest, AccessorAssertions) {
  ObjModel model(boost::shared_ptr<ShapeAppearance>(), boost::make_shared<RandomWalkModel>(6), Pose3DRigid());
  Target t(&model, 3);
  EXPECT_DEATH(t.state(1), "zorvek/models/Target.*ERROR: State index is too high!");
  EXPECT_DEATH(t.stateAux(0), "zorvek/models/Target.*ERROR: State index is too high!");
  EXPECT_DEATH(t.setWeight(1, 0.5), "zorvek/models/Target.*ERROR: State index is too high!");
  EXPECT_DEATH(t.activeState(1), "zorvek/models/Target.*uPartition < mActiveStates.size\\(\\)");
  EXPECT_DEATH(t.setActiveState(1, t.state(0)), "zorvek/models/Target.*ERROR: Partition index is too high!");
  EXPECT_DEATH(t.activeWeight(1), "zorvek/models/Target.*uPartition < mActiveWeights.size\\(\\)");
  EXPECT_DEATH(t.setActiveWeight(1, 0.5), "zorvek/models/Target.*uPartition < mActiveWeights.size\\(\\)");
}
