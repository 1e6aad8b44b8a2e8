/*
 * Tests the filter that keeps its estimate in information form, Y = P^-1 and y = Y x, both through
 * the targets' states and covariances and through its internal matrices. A probe subclass opens
 * the per-target data, and a small scene starts one target at the zero state. The tests cover a
 * hand-computed correction, refused arguments, numerical failures that must leave the estimate
 * alone, and which internal objects survive a change in the number of measurements.
 */
#include "FilterTestUtil.h"

#include <cmath>

#include "zorvek/core/State.h"
#include "zorvek/math/Matrix.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/math/Vector.h"
#include "zorvek/tracker/InfoFilter.h"

#include <functional>

namespace zorvek {
namespace test {
namespace {

using core::State;
using math::SquareMatrix;

class InfoFilterProbe : public tracker::InfoFilter {
public:
  using InfoFilter::InfoFilter;
  // Looks the entry up by target id without a check, so it may be called only after init() has set
  // up that target.
  InfoFilterData& data(size_t id) { return *mTargetData[id]; }
};

// The scene is declared before the filter because the filter's constructor takes pointers to the
// scene's likelihood and warp.
struct InfoScene {
  InfoScene() : filter(scene.likelihood.get(), scene.warp.get()) {}

  // Takes the four variances of the diagonal. Since the state is zero, y = Y x starts at zero
  // whatever the covariance.
  models::TargetPtrVector initOne(const std::vector<double>& covDiagonal) {
    models::TargetPtrVector targets = scene.makeTargets(1);
    std::vector<boost::shared_ptr<State>> states{scene.makeState(0, 0, 0, 0)};
    std::vector<boost::shared_ptr<SquareMatrix>> covs{LinearScene::makeCov(covDiagonal)};
    filter.init(targets, &states, &covs, nullptr);
    return targets;
  }

  LinearScene scene;
  InfoFilterProbe filter;
};

TEST(InfoFilter, UnitExampleInInformationForm) {
  InfoScene s;
  models::TargetPtrVector targets = s.initOne({1, 1, 1, 1});  // Y = I, y = 0
  s.scene.config->A = {{1, 0, 0, 0}};
  s.scene.config->precision = {1.0};
  s.scene.config->z = {2.0};
  s.filter.correct(targets);

  tracker::InfoFilter::InfoFilterData& d = s.filter.data(targets[0]->getTargetId());
  // One measurement z = 2 of x with precision 1 adds 1 to Y(0, 0) and 1 * 2 to y[0]. So Y goes
  // from 1 to 2, y from 0 to 2, the variance becomes 1/2 and the estimate 2/2 = 1.
  EXPECT_DOUBLE_EQ(2.0, (*d.mInfoMatrixPost)(0, 0));
  EXPECT_DOUBLE_EQ(2.0, (*d.mInfoVectorPost)[0]);
  EXPECT_DOUBLE_EQ(0.5, (*targets[0]->stateCov())(0, 0));
  math::Vector inc;
  targets[0]->state(0)->getStateIncData(inc, -1);
  expectNearVec({1, 0, 0, 0}, inc.toStdVector(), 1e-15, "increment");
  // The predicted pair is what init built.
  EXPECT_DOUBLE_EQ(1.0, (*d.mInfoMatrix)(0, 0));
  EXPECT_DOUBLE_EQ(0.0, (*d.mInfoVector)[0]);
}

TEST(InfoFilter, InitRejectsBadArguments) {
  struct Case {
    const char* name;
    std::function<void(InfoScene&, models::TargetPtrVector&)> call;
    const char* message;
  };
  const Case cases[] = {
      {"particle counts",
       [](InfoScene& s, models::TargetPtrVector& t) {
         // Even a count of 1 is refused.
         std::vector<int> counts(1, 1);
         s.filter.init(t, nullptr, nullptr, &counts);
       },
       "ERROR: Only one target hypothesis for this tracker!"},
      {"covariances but no states",
       [](InfoScene& s, models::TargetPtrVector& t) {
         std::vector<boost::shared_ptr<SquareMatrix>> covs{LinearScene::makeCov({1, 1, 1, 1})};
         s.filter.init(t, nullptr, &covs, nullptr);
       },
       "ERROR: Information Filter must be initialized with a state for each target!"},
      {"a singular covariance",
       [](InfoScene& s, models::TargetPtrVector& t) {
         std::vector<boost::shared_ptr<State>> states{s.scene.makeState(1, 2, 0, 0)};
         // The zero variance in the second place makes the matrix impossible to invert, and the
         // information form needs its inverse.
         std::vector<boost::shared_ptr<SquareMatrix>> covs{LinearScene::makeCov({1, 0, 1, 1})};
         s.filter.init(t, &states, &covs, nullptr);
       },
       "InfoFilter::init(): state covariance is singular"},
      {"an id outside the table",
       [](InfoScene& s, models::TargetPtrVector& t) {
         // maxNoTargets() itself is already too high as an id, so this tests the limit exactly.
         t[0].reset(new models::Target(s.scene.model.get(), models::Target::maxNoTargets()));
         std::vector<boost::shared_ptr<State>> states{s.scene.makeState(1, 2, 0, 0)};
         std::vector<boost::shared_ptr<SquareMatrix>> covs{LinearScene::makeCov({1, 1, 1, 1})};
         s.filter.init(t, &states, &covs, nullptr);
       },
       "ERROR: too high target ID!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own scene and filter, so that nothing left behind by a refused init()
    // reaches the next one.
    InfoScene s;
    models::TargetPtrVector targets = s.scene.makeTargets(1);
    expectTrackerError([&] { c.call(s, targets); }, c.message);
  }

  // The covariance check comes after hypothesis 0 received its state.
  InfoScene s;
  models::TargetPtrVector targets = s.scene.makeTargets(1);
  std::vector<boost::shared_ptr<State>> states{s.scene.makeState(1, 2, 3, 4)};
  expectTrackerError([&] { s.filter.init(targets, &states, nullptr, nullptr); },
                     "ERROR: Information Filter must be initialized with a covariance matrix for each target!");
  // The state was assigned before the exception, so a failed init() does not leave the target as
  // it was.
  EXPECT_EQ(std::vector<double>({1, 2, 3, 4}), stateData(*targets[0]->state(0)));
}

TEST(InfoFilter, NonFiniteResidualThrowsAndKeepsTheEstimate) {
  InfoScene s;
  models::TargetPtrVector targets = s.initOne({1, 1, 1, 1});
  s.scene.config->A = {{1, 0, 0, 0}};
  s.scene.config->precision = {1.0};
  // The NaN reaches the residual z - A x of row 0, the row that the message names.
  s.scene.config->z = {std::nan("")};
  expectTrackerError([&] { s.filter.correct(targets); },
                     "InfoFilter::correct(): residual or Jacobian value of measurement row 0 not finite");
  // Exact comparison: the check must fire before anything is written to the target's covariance or
  // state.
  EXPECT_EQ(toMat(*LinearScene::makeCov({1, 1, 1, 1})), toMat(*targets[0]->stateCov()));
  EXPECT_EQ(std::vector<double>(4, 0.0), stateData(*targets[0]->state(0)));
}

TEST(InfoFilter, SingularInformationMatrixThrowsAndKeepsTheEstimate) {
  // Y = 1e-20 I is invertible on its own; one measurement of x makes Y+ = diag(1, 1e-20, ...),
  // numerically singular.
  InfoScene s;
  models::TargetPtrVector targets = s.initOne({1e20, 1e20, 1e20, 1e20});
  s.scene.config->A = {{1, 0, 0, 0}};
  s.scene.config->precision = {1.0};
  s.scene.config->z = {2.0};
  // In double precision 1 + 1e-20 is just 1, while the components that were not measured keep
  // 1e-20. Elements 20 orders of magnitude apart are what the filter refuses to invert.
  expectTrackerError([&] { s.filter.correct(targets); }, "ERROR: The information matrix is singular!");
  EXPECT_EQ(toMat(*LinearScene::makeCov({1e20, 1e20, 1e20, 1e20})), toMat(*targets[0]->stateCov()));
  EXPECT_EQ(std::vector<double>(4, 0.0), stateData(*targets[0]->state(0)));
}

TEST(InfoFilter, NewMeasurementCountRemakesOnlyMeasurementObjects) {
  InfoScene s;
  models::TargetPtrVector targets = s.initOne({2, 2, 1, 1});
  s.scene.config->A = {{1, 0, 0, 0}, {0, 1, 0, 0}};
  s.scene.config->precision = {1.0, 1.0};
  s.scene.config->z = {1.0, 1.0};
  s.filter.predict(targets);
  tracker::InfoFilter::InfoFilterData& d = s.filter.data(targets[0]->getTargetId());
  // The address is kept to detect whether the matrix object is replaced, and the copy below to
  // detect whether its contents change.
  SquareMatrix* info = d.mInfoMatrix;
  const RefKalman::Mat predicted = toMat(*info);
  s.filter.correct(targets);
  EXPECT_EQ(2, d.mMeasDim);
  EXPECT_EQ(info, d.mInfoMatrix);
  EXPECT_EQ(predicted, toMat(*d.mInfoMatrix));
  EXPECT_EQ(2u, d.mJacobian->rows());

  s.filter.predict(targets);
  // The second prediction has written new values into the same matrix, so a new snapshot is needed
  // before the next correction.
  const RefKalman::Mat predicted2 = toMat(*d.mInfoMatrix);
  // The third row raises the measurement count from 2 to 3, which forces the Jacobian to a new
  // size.
  s.scene.config->A.push_back({0, 0, 1, 0});
  s.scene.config->precision.push_back(1.0);
  s.scene.config->z.push_back(0.5);
  s.filter.correct(targets);
  EXPECT_EQ(3, d.mMeasDim);
  EXPECT_EQ(3u, d.mJacobian->rows());
  // The information matrix depends on the state size alone, so it must be the same object as
  // before, and correct() must leave the predicted values in it untouched.
  EXPECT_EQ(info, d.mInfoMatrix);
  EXPECT_EQ(predicted2, toMat(*d.mInfoMatrix));
}

}  // namespace
}  // namespace test
}  // namespace zorvek
