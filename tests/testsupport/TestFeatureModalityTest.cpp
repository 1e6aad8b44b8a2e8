/*
 * Checks the measurement record that a point-based test modality fills for a box target seen by
 * one camera. Each test builds a scene, updates the warp from the target's state and then calls
 * matchFeatLevel(), which writes into the record passed in. The Jacobian is compared with finite
 * differences of the prediction; the other fields are compared with the configured values.
 */
#include "support/TestFeatureModality.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/ShapeFactory.h"
#include "zorvek/core/cvdata/pose/Pose3DRigid.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/math/Vector.h"
#include "zorvek/modelprojection/Warp.h"
#include "support/FiniteDiff.h"
#include "support/TestTargets.h"

#include <gtest/gtest.h>

#include <memory>

using zorvek::core::cvdata::T_MEAS_FEAT;
using zorvek::core::cvdata::T_MEAS_FEATPtrVector;
using zorvek::test::TestFeatureModality;
using zorvek::test::TestTargets;

namespace {

// The member order matters: sensors stores the address of cam, and warp is built from sensors.
struct RigidScene {
  zorvek::input::ImageSensor cam{640, 480, 500.0, 520.0, 320.0, 240.0};
  std::vector<zorvek::input::ImageSensor*> sensors{&cam};
  zorvek::modelprojection::Warp warp{sensors};
  std::unique_ptr<TestTargets> targets;

  RigidScene() {
    zorvek::math::Vector data(6);
    const double d[6] = {0.05, -0.02, 1.5, 0.2, -0.3, 0.1};
    for (unsigned k = 0; k < 6; ++k) data[k] = d[k];
    targets.reset(new TestTargets(1, zorvek::core::cvdata::Pose3DRigid(data),
                                  zorvek::core::cvdata::ShapeFactory::box(0.2, 0.2, 0.2)));
  }
};

// Four point pairs with two coordinates each give the 8 measurement rows that the tests expect.
TestFeatureModality::Config fourPoints() {
  TestFeatureModality::Config c;
  c.modelPoints = {{0.1, 0.1, 0.1}, {-0.1, 0.1, 0.0}, {0.1, -0.1, -0.1}, {-0.05, -0.1, 0.1}};
  c.imagePoints = {{330, 250}, {300, 240}, {340, 230}, {310, 260}};
  c.precision = 0.25;
  return c;
}

}  // namespace

TEST(TestFeatureModalityTest, JacobianIsTheDerivativeOfThePrediction) {
  RigidScene s;
  TestFeatureModality m(&s.warp, 0, fourPoints());
  zorvek::core::State& state = *s.targets->list[0]->activeState(0);
  T_MEAS_FEATPtrVector meas{boost::shared_ptr<T_MEAS_FEAT>(new T_MEAS_FEAT(1, 0, 0, nullptr))};

  // H as a function of the state increment.
  auto predict = [&](const std::vector<double>& inc) {
    zorvek::math::Vector v(inc);
    state.setIncDataFromVector(v, -1);
    // The warp has to be updated after the increment is set and before matching, otherwise the
    // prediction would still belong to the previous pose.
    s.warp.warpUpdate(state, -1);
    m.matchFeatLevel(s.targets->list, meas, 0);
    return meas[0]->H;
  };
  const std::vector<double> zero(6, 0.0);
  predict(zero);
  // A copy is needed because checkJacobian() below calls predict() again, which overwrites the
  // shared record.
  const T_MEAS_FEAT rec = *meas[0];
  ASSERT_EQ(rec.nMeas, 4u);
  ASSERT_EQ(rec.featElementDim, 2u);
  ASSERT_EQ(rec.jacSize, 6u);
  zorvek::test::Jacobian analytic(8, std::vector<double>(6));
  for (size_t k = 0; k < 8; ++k) {
    EXPECT_DOUBLE_EQ(rec.E[k], rec.Z[k] - rec.H[k]);
    EXPECT_EQ(rec.R[k], 0.25);
    EXPECT_EQ(rec.assoc[k], 1);
    // The record stores the Jacobian by parameter first and row second, so it is transposed here.
    for (size_t j = 0; j < 6; ++j) analytic[k][j] = rec.Jac[j][k];
  }
  // Z alternates u and v, so index 2 is the u of the second image point.
  EXPECT_EQ(rec.Z[2], 300.0);
  EXPECT_TRUE(zorvek::test::checkJacobian(predict, zero, analytic, 1e-5, 1e-3, 1e-5));
}

TEST(TestFeatureModalityTest, BlockPrecisionsPerTargetTruthAndResult) {
  RigidScene s;
  TestFeatureModality::Config c = fourPoints();
  c.blockR = true;
  // The configured result is handed back as it is, yet the record is still filled, as the checks
  // on R and Z show.
  c.result = -1;
  c.perTarget = {{{1, 2}, {3, 4}, {5, 6}, {7, 8}}};
  TestFeatureModality m(&s.warp, 0, c);
  s.warp.warpUpdate(*s.targets->list[0]->activeState(0), -1);
  T_MEAS_FEATPtrVector meas{boost::shared_ptr<T_MEAS_FEAT>(new T_MEAS_FEAT(1, 0, 0, nullptr))};
  EXPECT_EQ(m.matchFeatLevel(s.targets->list, meas, 0), -1);
  // With blockR each point has a 2x2 precision block, so point i starts at R[4 * i].
  const std::vector<double> block{0.25, 0.0, 0.0, 0.25};
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(std::vector<double>(meas[0]->R.begin() + 4 * i, meas[0]->R.begin() + 4 * i + 4), block);
  // Index 7 is the v of the fourth point: 8 from the perTarget list, which takes precedence over
  // the 260 in imagePoints.
  EXPECT_EQ(meas[0]->Z[7], 8.0);
  std::unique_ptr<zorvek::modalities::Modality> copy(m.clone());
  EXPECT_EQ(static_cast<TestFeatureModality&>(*copy).config.perTarget.size(), 1u);
}
