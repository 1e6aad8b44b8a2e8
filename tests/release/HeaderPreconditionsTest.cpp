// Compiled as an application's release build is, with NDEBUG: the preconditions of the
// installed header code still stop the program with their messages.
#define NDEBUG

#include "zorvek/core/cvdata/features/HarrisKeypoints.h"
#include "zorvek/core/cvdata/measurement/T_MEAS_FEAT.h"
#include "zorvek/core/cvdata/measurement/T_MEAS_OBJ.h"
#include "zorvek/core/cvdata/pose/Pose2DTranslation.h"
#include "zorvek/core/util/ParameterContainer.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/models/RandomWalkModel.h"
#include "zorvek/models/Target.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <cassert>
#include <vector>

using namespace zorvek;

namespace {

// Reading parameter 0 dies until init() has cleared the parameter status; after that it yields 31,
// the value given in the constructor.
class Configurable : public core::util::ParameterContainer {
public:
  Configurable() { addParameter<int>(0, 31); }
  void init() override { clearParameterStatus(); }
};

// Counts real calls of countedTrue(), so the test can tell an assert that was compiled out from
// one that ran and passed.
int assertArgumentEvaluations = 0;
// With NDEBUG the assert expands without its argument, leaving this function with no caller; the
// attribute keeps the compiler from warning about that.
[[maybe_unused]] bool countedTrue() {
  ++assertArgumentEvaluations;
  return true;
}

}  // namespace

// The build this file stands for: the standard assert is compiled out.
TEST(ReleaseBuild, StandardAssertIsOff) {
  // Were assert active, its argument would run once and the counter would read 1 instead of 0.
  assert(countedTrue());
  EXPECT_EQ(assertArgumentEvaluations, 0);
}

// Each EXPECT_DEATH runs its statement in a child process and matches the pattern against the
// child's stderr, so the objects here stay unchanged and serve the next check.
TEST(ReleaseBuildDeathTest, HeaderPreconditionsHoldWithTheirMessages) {
  models::ObjModel model(boost::shared_ptr<core::cvdata::ShapeAppearance>(),
                         boost::make_shared<models::RandomWalkModel>(2), core::cvdata::Pose2DTranslation());
  models::Target target(&model, 3);
  EXPECT_DEATH(target.state(1), "zorvek/models/Target.*ERROR: State index is too high!");
  EXPECT_DEATH(target.stateAux(0), "zorvek/models/Target.*ERROR: State index is too high!");
  EXPECT_DEATH(target.setWeight(1, 0.5), "zorvek/models/Target.*ERROR: State index is too high!");
  EXPECT_DEATH(target.activeState(1), "zorvek/models/Target.*uPartition < mActiveStates.size\\(\\)");
  // state(0) is a valid index, so the partition index 1 is the only cause of death here.
  EXPECT_DEATH(target.setActiveState(1, target.state(0)), "zorvek/models/Target.*ERROR: Partition index is too high!");
  EXPECT_DEATH(target.activeWeight(1), "zorvek/models/Target.*uPartition < mActiveWeights.size\\(\\)");
  EXPECT_DEATH(target.setActiveWeight(1, 0.5), "zorvek/models/Target.*uPartition < mActiveWeights.size\\(\\)");

  core::cvdata::Pose2DTranslation pose;
  // The pose has two parameters, so a vector of three cannot take its data; likewise parameter
  // index 2 is the first one refused below.
  math::Vector wrong(3);
  math::Transform T;
  EXPECT_DEATH(pose.getData(wrong), "zorvek/core/cvdata/pose/Pose.*ERROR: getData - vector sizes does not match!");
  EXPECT_DEATH(pose.getCamT(0, 0), "zorvek/core/cvdata/pose/Pose.*ERROR: camera data must be first created!");
  EXPECT_DEATH(pose.getCamK(0), "ERROR: camera data must be first created!");
  EXPECT_DEATH(pose.getJacScreenRefreshFlag(0), "ERROR: too high camera index!");
  EXPECT_DEATH(pose.getJacT(T, 0, 1), "ERROR: too high link number!");
  EXPECT_DEATH(pose.getJacT(T, 2, 0), "ERROR: too high parameter index!");
  // A negative link number is stopped by the same message as one that is too high.
  EXPECT_DEATH(pose.getWorldT(T, -1), "ERROR: too high link number!");

  Configurable container;
  // This must come before init(), which runs in the parent process and makes every later read
  // succeed.
  EXPECT_DEATH(container.getParameter<int>(0),
               "zorvek/core/util/ParameterContainer.*No init after setting an offline parameter\\.");
  container.init();
  EXPECT_EQ(container.getParameter<int>(0), 31);

  // Three entries, which differ from the number of measurements in both constructor calls below.
  std::vector<size_t> hypotheses{1, 2, 3};
  EXPECT_DEATH(core::cvdata::T_MEAS_FEAT(2, 2, 0, &hypotheses),
               "zorvek/core/cvdata/measurement/T_MEAS_FEAT.*ERROR: vector of multiple hypothesis sizes has different "
               "length from the number of measurements!");
  EXPECT_DEATH(core::cvdata::T_MEAS_OBJ(2, 0, &hypotheses),
               "zorvek/core/cvdata/measurement/T_MEAS_OBJ.*ERROR: vector of multiple hypothesis sizes has different "
               "length from the number of measurements!");

  core::cvdata::HarrisKeypoints keypoints(64, 48, 5, 4);
  EXPECT_DEATH(keypoints.setDimension(5),
               "Attempt to set the current feature set dimension higher than the allocated space!");
}
