// Correction of a 12-dimensional state (rigid 3-D pose and its velocity) from M stacked
// measurements: Kalman::correct and InfoFilter::correct (likelihood stacking, update, warp and
// output included) beside cv::KalmanFilter::correct on the same H, residual, P and R.
// Each iteration restores P and the increment first, so every correction starts from the same
// estimate (a few hundred copies, small beside the update). cv::KalmanFilter inverts the M x M
// innovation covariance by SVD: at M = 2000 one call takes many seconds, so expect a long run.

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/measurement/T_LEVEL.h"
#include "zorvek/core/cvdata/pose/Pose3DRigid.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/math/Vector.h"
#include "zorvek/modalities/Likelihood.h"
#include "zorvek/modalities/Modality.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/ConstantVelocityModel.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/models/Target.h"
#include "zorvek/tracker/InfoFilter.h"
#include "zorvek/tracker/Kalman.h"
#include "bench/BenchTable.h"

#include <benchmark/benchmark.h>
#include <opencv2/video/tracking.hpp>

#include <cmath>
#include <memory>
#include <random>
#include <map>
#include <vector>

namespace {

using namespace zorvek;

const unsigned kN = 12;

// The fixed stacked measurement: Jacobian H (M x N), residual e, precisions R.
struct Problem {
  explicit Problem(unsigned m) : M(m), H(m, kN), e(m), R(m), P(kN) {
    std::mt19937 rng(3);
    std::normal_distribution<double> g;
    std::uniform_real_distribution<double> u(0.5, 2.0);
    for (unsigned r = 0; r < M; ++r) {
      for (unsigned c = 0; c < kN; ++c) H(r, c) = g(rng);
      e[r] = g(rng);
      R[r] = u(rng);
    }
    math::Matrix A(kN, kN);
    for (unsigned r = 0; r < kN; ++r)
      for (unsigned c = 0; c < kN; ++c) A(r, c) = 0.3 * g(rng);
    math::Matrix::mult(A, A, P, false, true);
    for (unsigned i = 0; i < kN; ++i) P(i, i) += 1.0;
  }
  unsigned M;
  math::Matrix H;
  math::Vector e;
  math::Vector R;
  math::SquareMatrix P;
};

// Feature-level modality that reports the problem's rows (one value per feature).
class StackedModality : public modalities::Modality {
public:
  StackedModality(modelprojection::Warp* warp, const Problem* problem) : Modality(warp, 0), mProblem(problem) {
    init();
  }
  StackedModality(const StackedModality& other) : Modality(other), mProblem(other.mProblem) { init(); }
  Modality* clone() const override { return new StackedModality(*this); }

  int matchFeatLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_FEATPtrVector& meas,
                     size_t) override {
    const Problem& p = *mProblem;
    for (size_t t = 0; t < targets.size(); ++t) {
      core::cvdata::T_MEAS_FEAT& m = *meas[t];
      m.resizeAll(p.M, 1, kN, nullptr);
      for (unsigned r = 0; r < p.M; ++r) {
        m.E[r] = p.e[r];
        m.R[r] = p.R[r];
        for (unsigned c = 0; c < kN; ++c) m.Jac[c][r] = p.H(r, c);
      }
    }
    return 0;
  }

private:
  const Problem* mProblem;
};

// A tracker of one rigid target with its velocity, measured by StackedModality.
template <class Filter>
struct TrackerSetup {
  explicit TrackerSetup(const Problem& problem)
      : sensor(640, 480, 500, 500, 320, 240), sensors(1, &sensor), warp(sensors), modality(&warp, &problem) {
    likelihood.addChild(&modality, core::cvdata::FEATURE_LEVEL, 1.0);
    likelihood.init();
    model.reset(new models::ObjModel(boost::shared_ptr<core::cvdata::ShapeAppearance>(),
                                     boost::shared_ptr<models::DynamicModel>(new models::ConstantVelocityModel(6)),
                                     core::cvdata::Pose3DRigid()));
    model->addNewTargets(1, targets);
    filter.reset(new Filter(&likelihood, &warp));
    std::vector<boost::shared_ptr<core::State>> states{boost::shared_ptr<core::State>(model->prototypeState().clone())};
    std::vector<boost::shared_ptr<math::SquareMatrix>> covs{boost::shared_ptr<math::SquareMatrix>(new math::SquareMatrix(problem.P))};
    filter->init(targets, &states, &covs, nullptr);
    zero = math::Vector(kN);
  }

  void restore(const Problem& problem) {
    *targets[0]->stateCov() = problem.P;
    targets[0]->state(0)->setIncDataFromVector(zero, -1);
  }

  input::ImageSensor sensor;
  std::vector<input::ImageSensor*> sensors;
  modelprojection::Warp warp;
  StackedModality modality;
  modalities::Likelihood likelihood;
  std::unique_ptr<models::ObjModel> model;
  models::TargetPtrVector targets;
  std::unique_ptr<Filter> filter;
  math::Vector zero;
};

// cv::KalmanFilter with the same matrices; the measurement z = H x + e gives the residual e.
struct CvSetup {
  explicit CvSetup(const Problem& p) : kf(kN, p.M, 0, CV_64F) {
    kf.measurementMatrix = p.H.mat().clone();
    kf.measurementNoiseCov = cv::Mat::zeros(p.M, p.M, CV_64F);
    for (unsigned r = 0; r < p.M; ++r) kf.measurementNoiseCov.at<double>(r, r) = 1.0 / p.R[r];
    kf.errorCovPre = p.P.mat().clone();
    kf.statePre = cv::Mat::zeros(kN, 1, CV_64F);
    z = p.e.mat().clone();
  }
  cv::KalmanFilter kf;
  cv::Mat z;
};

// cv::KalmanFilter's corrected estimate of the problem: statePost, then errorCovPost row by row.
// Made once per M and kept for both filters, since at M = 2000 one correction takes seconds.
const std::vector<double>& cvEstimate(const Problem& p) {
  static std::map<unsigned, std::vector<double>> estimates;
  auto it = estimates.find(p.M);
  if (it == estimates.end()) {
    CvSetup s(p);
    s.kf.correct(s.z);
    std::vector<double> v = bench::values(s.kf.statePost);
    const std::vector<double> cov = bench::values(s.kf.errorCovPost);
    v.insert(v.end(), cov.begin(), cov.end());
    it = estimates.emplace(p.M, v).first;
  }
  return it->second;
}

// The filter's corrected increment and covariance, laid out as cvEstimate.
template <class Filter>
std::vector<double> estimate(TrackerSetup<Filter>& s) {
  math::Vector inc;
  s.targets[0]->state(0)->getStateIncData(inc, -1);
  std::vector<double> v(inc.data(), inc.data() + kN);
  const std::vector<double> cov = bench::values(s.targets[0]->stateCov()->mat());
  v.insert(v.end(), cov.begin(), cov.end());
  return v;
}

template <class Filter>
void BM_Correct(benchmark::State& state) {
  const Problem problem(static_cast<unsigned>(state.range(0)));
  TrackerSetup<Filter> s(problem);
  s.filter->correct(s.targets);
  // The same update in another form (information or covariance) and another inversion: entries
  // of order 1 agree to within 1e-12 up to M = 2000.
  if (!bench::sameOutput(state, estimate(s), cvEstimate(problem), 1e-8, "corrected increment and covariance")) return;
  for (auto _ : state) {
    s.restore(problem);
    s.filter->correct(s.targets);
    benchmark::DoNotOptimize(s.targets[0]->stateCov()->data());
  }
  state.counters["M"] = problem.M;
}

void BM_CvKalmanFilterCorrect(benchmark::State& state) {
  const Problem problem(static_cast<unsigned>(state.range(0)));
  CvSetup s(problem);
  for (auto _ : state) {
    const cv::Mat& x = s.kf.correct(s.z);
    benchmark::DoNotOptimize(x.data);
  }
  state.counters["M"] = problem.M;
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(20)->Arg(200)->Arg(2000)->Unit(benchmark::kMicrosecond);
}

ZORVEK_BENCHMARK("Correct_Kalman_ours", "Kalman correct, 12-d state, n measurements", BM_Correct<tracker::Kalman>)
    ->Apply(sizes);
ZORVEK_BENCHMARK("Correct_InfoFilter_ours", "information filter correct, 12-d state, n measurements",
                 BM_Correct<tracker::InfoFilter>)
    ->Apply(sizes);
ZORVEK_BENCHMARK("Correct_opencv", "cv::KalmanFilter", BM_CvKalmanFilterCorrect)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
