/*
 * Tests the Kalman tracker by itself on the linear test scene: one correction small enough to work
 * by hand, the arguments and measurements it refuses, and how long its work matrices live. A test
 * writes its measurement rows (A, precision, z) into the scene's config, and correct() receives
 * them through the likelihood the filter was built with. init() has to run before predict() and
 * correct(), since these look up data kept per target ID. Several refusal tests also compare the
 * estimate with its earlier values, because a refused call must not leave a half-made update
 * behind.
 */
#include "FilterTestUtil.h"

#include "zorvek/core/State.h"
#include "zorvek/math/Matrix.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/tracker/Kalman.h"

#include <cmath>
#include <functional>

namespace zorvek {
namespace test {
namespace {

using core::State;
using math::SquareMatrix;

// Opens the filter's per-target table to the tests; the inherited constructors keep it built
// exactly like the real filter.
class KalmanProbe : public tracker::Kalman {
public:
  using Kalman::Kalman;
  // Indexed by target ID, not by position in the target vector. There is no check, so the ID must
  // lie in the table and init() must have filled its entry.
  KalmanData& data(size_t id) { return *mTargetData[id]; }
  size_t tableSize() const { return mTargetData.size(); }
};

struct KalmanScene {
  KalmanScene() : kalman(scene.likelihood.get(), scene.warp.get()) {}

  // One target at the origin at rest with P = I.
  models::TargetPtrVector initOne() {
    models::TargetPtrVector targets = scene.makeTargets(1);
    std::vector<boost::shared_ptr<State>> states{scene.makeState(0, 0, 0, 0)};
    std::vector<boost::shared_ptr<SquareMatrix>> covs{LinearScene::makeCov({1, 1, 1, 1})};
    kalman.init(targets, &states, &covs, nullptr);
    return targets;
  }

  // Declared before kalman because the filter's constructor takes raw pointers into the scene:
  // members are built in this order and destroyed in reverse, so the scene outlives the filter.
  LinearScene scene;
  KalmanProbe kalman;
};

// With P = I, H = (1, 0, 0, 0) and precision 1, the innovation variance is 1 + 1 = 2 and the gain
// 1 / 2. Residual 2 then moves the first component by 1, and P(0, 0) drops to 1 - 0.5 = 0.5. The
// other components are uncorrelated with the measured one and keep variance 1.
TEST(Kalman, UnitExampleAddsOneToTheIncrementAndHalvesP) {
  KalmanScene s;
  models::TargetPtrVector targets = s.initOne();
  // The table is sized for every possible target ID, not for the one target given to init().
  EXPECT_EQ(models::Target::maxNoTargets(), s.kalman.tableSize());
  s.scene.config->A = {{1, 0, 0, 0}};
  s.scene.config->precision = {1.0};
  s.scene.config->z = {2.0};  // residual 2 at the origin
  s.kalman.correct(targets);

  math::Vector inc;
  targets[0]->state(0)->getStateIncData(inc, -1);
  expectNearVec({1, 0, 0, 0}, inc.toStdVector(), 1e-15, "increment");
  const SquareMatrix& P = *targets[0]->stateCov();
  EXPECT_DOUBLE_EQ(0.5, P(0, 0));
  EXPECT_DOUBLE_EQ(1.0, P(1, 1));
  EXPECT_EQ(1.0, stateData(*targets[0]->outputState())[0]);
  EXPECT_EQ(1u, s.kalman.getExplicitMeas(0)->measDim);
  expectTrackerError([&] { s.kalman.getExplicitMeas(1); },
                     "ERROR: target index too high in the explicit measurements vector!");
}

TEST(Kalman, InitRejectsBadArguments) {
  struct Case {
    const char* name;
    std::function<void(KalmanScene&, models::TargetPtrVector&)> call;
    const char* message;
  };
  // Each case breaks one argument and leaves the rest usable, so the message can only come from
  // that one check. The bad entries sit at index 1 or 2, which also tests the index named in the
  // message.
  const Case cases[] = {
      {"particle counts, even empty",
       [](KalmanScene& s, models::TargetPtrVector& t) {
         // The vector is empty but its pointer is not null, and the pointer alone is enough for
         // the refusal.
         std::vector<int> counts;
         s.kalman.init(t, nullptr, nullptr, &counts);
       },
       "ERROR: Only one target hypothesis for this tracker!"},
      {"two states for three targets",
       [](KalmanScene& s, models::TargetPtrVector& t) {
         std::vector<boost::shared_ptr<State>> states{s.scene.makeState(1, 1, 0, 0), s.scene.makeState(2, 2, 0, 0)};
         s.kalman.init(t, &states, nullptr, nullptr);
       },
       "ERROR: state and target vectors have a different size!"},
      {"two covariances for three targets",
       [](KalmanScene& s, models::TargetPtrVector& t) {
         std::vector<boost::shared_ptr<SquareMatrix>> covs{LinearScene::makeCov({1, 1, 1, 1}),
                                                          LinearScene::makeCov({1, 1, 1, 1})};
         s.kalman.init(t, nullptr, &covs, nullptr);
       },
       "ERROR: covariance and target vectors have a different size!"},
      {"no targets",
       [](KalmanScene& s, models::TargetPtrVector&) {
         models::TargetPtrVector none;
         s.kalman.init(none, nullptr, nullptr, nullptr);
       },
       "ERROR: invalid nOfTargets!"},
      {"a null state",
       [](KalmanScene& s, models::TargetPtrVector& t) {
         // Valid states surround the null one: an init() that copied states while checking them
         // would already have written (1, 1, 0, 0) into target 0, which the comparison after the
         // call would notice.
         std::vector<boost::shared_ptr<State>> states{s.scene.makeState(1, 1, 0, 0), nullptr, s.scene.makeState(2, 2, 0, 0)};
         s.kalman.init(t, &states, nullptr, nullptr);
       },
       "Kalman::init(): state 1 is null"},
      {"a null covariance",
       [](KalmanScene& s, models::TargetPtrVector& t) {
         std::vector<boost::shared_ptr<SquareMatrix>> covs{LinearScene::makeCov({1, 1, 1, 1}), nullptr,
                                                          LinearScene::makeCov({1, 1, 1, 1})};
         s.kalman.init(t, nullptr, &covs, nullptr);
       },
       "Kalman::init(): covariance 1 is null"},
      {"a NaN covariance",
       [](KalmanScene& s, models::TargetPtrVector& t) {
         std::vector<boost::shared_ptr<SquareMatrix>> covs{LinearScene::makeCov({1, 1, 1, 1}),
                                                          LinearScene::makeCov({1, 1, 1, 1}),
                                                          LinearScene::makeCov({1, std::nan(""), 1, 1})};
         s.kalman.init(t, nullptr, &covs, nullptr);
       },
       "Kalman::init(): covariance 2 holds a value that is not finite"},
      {"a null target",
       [](KalmanScene& s, models::TargetPtrVector& t) {
         // Entry 2 is the one cleared because the check after the call still reads target 0.
         t[2].reset();
         s.kalman.init(t, nullptr, nullptr, nullptr);
       },
       "Kalman::init(): target 2 is null"},
      {"a target with two hypotheses",
       [](KalmanScene& s, models::TargetPtrVector& t) {
         t[1]->resizeStateVec(2);
         s.kalman.init(t, nullptr, nullptr, nullptr);
       },
       "ERROR: Kalman Filter works only with a single-state internal distribution!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh scene for each case, since some calls reset or resize the targets.
    KalmanScene s;
    models::TargetPtrVector targets = s.scene.makeTargets(3);
    const std::vector<double> before = stateData(*targets[0]->state(0));
    expectTrackerError([&] { c.call(s, targets); }, c.message);
    EXPECT_EQ(before, stateData(*targets[0]->state(0)));
  }
}

TEST(Kalman, PredictAndCorrectRejectTargetsOutsideTheTable) {
  KalmanScene s;
  models::TargetPtrVector targets;
  // Valid IDs run from 0 to maxNoTargets() - 1, so this ID is the first one past the table. init()
  // accepts such a target; the refusal comes with predict() and correct().
  targets.push_back(boost::shared_ptr<models::Target>(new models::Target(s.scene.model.get(), models::Target::maxNoTargets())));
  s.kalman.init(targets, nullptr, nullptr, nullptr);
  const char* table = "ERROR: Data for this target ID have not been allocated with the init() function!";
  expectTrackerError([&] { s.kalman.predict(targets); }, table);
  s.scene.config->A = {{1, 0, 0, 0}};
  s.scene.config->precision = {1.0};
  s.scene.config->z = {1.0};
  expectTrackerError([&] { s.kalman.correct(targets); }, table);

  models::TargetPtrVector two = s.scene.makeTargets(1);
  s.kalman.init(two, nullptr, nullptr, nullptr);
  // Resized only after init(), which would itself refuse a target with two hypotheses.
  two[0]->resizeStateVec(2);
  const char* single = "ERROR: Kalman Filter works only with a single-state (Gaussian) distribution!";
  expectTrackerError([&] { s.kalman.predict(two); }, single);
  expectTrackerError([&] { s.kalman.correct(two); }, single);
}

TEST(Kalman, WorkMatricesLiveWhileTheSizesStay) {
  KalmanScene s;
  models::TargetPtrVector targets = s.initOne();
  s.scene.config->A = {{1, 0, 0, 0}, {0, 1, 0, 0}};
  s.scene.config->precision = {1.0, 1.0};
  s.scene.config->z = {1.0, 1.0};
  s.kalman.correct(targets);
  // A reference to the table entry, so the checks below see what later corrections do to it.
  tracker::Kalman::KalmanData& d = s.kalman.data(targets[0]->getTargetId());
  math::Matrix* gain = d.mGain;
  math::Matrix* jacobian = d.mJacobian;
  s.kalman.correct(targets);
  EXPECT_EQ(gain, d.mGain);
  EXPECT_EQ(jacobian, d.mJacobian);
  EXPECT_EQ(2, d.mMeasDim);

  // The three lists grow together, one entry per row. The new row measures the sum of the first
  // two components, and its value 2 fits their measured 1 and 1.
  s.scene.config->A.push_back({1, 1, 0, 0});
  s.scene.config->precision.push_back(1.0);
  s.scene.config->z.push_back(2.0);
  s.kalman.correct(targets);
  EXPECT_EQ(3, d.mMeasDim);
  // Only sizes are compared after the growth, as a new matrix may be given the old address. The
  // Jacobian has one row per measurement, the gain one column.
  EXPECT_EQ(3u, d.mJacobian->rows());
  EXPECT_EQ(3u, d.mGain->cols());
}

TEST(Kalman, RejectsStackedMeasurementsItCannotUse) {
  struct Case {
    const char* name;
    int jacRows;
    double precision;
    double z;
    double jac;
    const char* message;
  };
  const double nan = std::nan("");
  // The stacked Jacobian is laid out the other way round from mJacobian: one row per state
  // component, one value per measurement, hence 4 rows of 1 value here.
  const Case cases[] = {
      {"Jacobian without the velocity rows", 2, 1.0, 2.0, 1.0,
       "Kalman::correct(): stacked Jacobian holds 2 rows; 4 rows of 1 values are needed"},
      {"negative precision", -1, -1.0, 2.0, 1.0,
       "Kalman::correct(): precision -1.000000 of measurement row 0 is negative or not finite"},
      {"NaN residual", -1, 1.0, nan, 1.0,
       "Kalman::correct(): residual or Jacobian value of measurement row 0 not finite"},
      {"infinite Jacobian", -1, 1.0, 2.0, HUGE_VAL,
       "Kalman::correct(): residual or Jacobian value of measurement row 0 not finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KalmanScene s;
    models::TargetPtrVector targets = s.initOne();
    s.scene.config->A = {{c.jac, 0, 0, 0}};
    s.scene.config->precision = {c.precision};
    s.scene.config->z = {c.z};
    s.scene.config->jacRows = c.jacRows;
    expectTrackerError([&] { s.kalman.correct(targets); }, c.message);
    // Exact comparison with the values initOne() set: the refusal must come before anything is
    // written to P or the state.
    EXPECT_EQ(toMat(*LinearScene::makeCov({1, 1, 1, 1})), toMat(*targets[0]->stateCov()));
    EXPECT_EQ(std::vector<double>(4, 0.0), stateData(*targets[0]->state(0)));
  }

  // A state covariance that became NaN is named as such, not as a singular innovation.
  KalmanScene s;
  // The NaN is put in after init(), which refuses covariances that are not finite. It sits on a
  // component the row does not measure, so the check has to cover the whole of P.
  models::TargetPtrVector targets = s.initOne();
  s.scene.config->A = {{1, 0, 0, 0}};
  s.scene.config->precision = {1.0};
  s.scene.config->z = {2.0};
  (*targets[0]->stateCov())(1, 1) = nan;
  expectTrackerError([&] { s.kalman.correct(targets); }, "Kalman::correct(): state covariance value (1, 1) not finite");
}

}  // namespace
}  // namespace test
}  // namespace zorvek
