// SIR particle filter: one predict plus correct per iteration with a cheap likelihood (the
// distance of a 2-D translation pose to a point, one pixel-level child), for N particles, beside
// a hand-written SIR loop on plain arrays doing the same arithmetic: deterministic resampling,
// random-walk propagation with Gaussian noise from the same generator, the same likelihood
// factor, normalisation and the weighted mean. All report the time per particle; the summary
// prints the ratios per N from the fastest repetition (on a shared machine run e.g.
// --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true).
//
// SIR_calls/N is a hand-written SIR loop making the same calls on the same objects as the filter
// (state copies for resampling, dynamic model, projection, likelihood, normalisation, pose data
// for the mean): SIR_ours / SIR_calls is the filter's own overhead. SIR_parts/N splits the library's
// step into predict (resampling, propagation and projection), weighting and output.
#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/pose/Pose2DTranslation.h"
#include "zorvek/core/util/Random.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/modalities/Likelihood.h"
#include "zorvek/modalities/Modality.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/models/RandomWalkModel.h"
#include "zorvek/tracker/SIRParticle.h"
#include "bench/BenchTable.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

using namespace zorvek;

namespace {

constexpr double kSigma = 3.0;       // likelihood width, pixels
constexpr double kNoise = 2.0;       // random-walk step, pixels
constexpr double kTargetX = 10.0;    // where the likelihood peaks
constexpr double kTargetY = -5.0;
constexpr double kInvSqrt2Pi = 0.3989422804014327;

// residual = distance / kSigma, R = 1, p0 = 0: factor exp(-d^2 / (2 kSigma^2)) / sqrt(2 pi).
class DistanceCue : public modalities::Modality {
public:
  explicit DistanceCue(modelprojection::Warp* warp) : modalities::Modality(warp, 0) {}
  DistanceCue(const DistanceCue& o) : modalities::Modality(o) { init(); }
  Modality* clone() const override { return new DistanceCue(*this); }
  int matchPixLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_PIXPtrVector& meas,
                    size_t part) override {
    for (size_t t = 0; t < targets.size(); ++t) {
      targets[t]->activeState(part)->getPoseData(mData);
      meas[t]->residual = std::hypot(mData[0] - kTargetX, mData[1] - kTargetY) / kSigma;
      meas[t]->R = 1.0;
      meas[t]->p0 = 0.0;
    }
    return 0;
  }

private:
  math::Vector mData{2};  // kept, so that the cue itself allocates nothing per call
};

struct Setup {
  Setup()
      : camera(640, 480, 500.0, 500.0, 320.0, 240.0),
        sensors{&camera},
        warp(sensors),
        walk(new models::RandomWalkModel(2)),
        model(boost::shared_ptr<core::cvdata::ShapeAppearance>(), boost::shared_ptr<models::DynamicModel>(walk),
              core::cvdata::Pose2DTranslation()),
        cue(&warp) {
    math::SquareMatrix cov(2);
    cov(0, 0) = cov(1, 1) = kNoise * kNoise;
    walk->setCovariance(cov);
    cue.init();
    likelihood.addChild(&cue, core::cvdata::PIXEL_LEVEL, 1.0);
  }
  input::ImageSensor camera;
  std::vector<input::ImageSensor*> sensors;
  modelprojection::Warp warp;
  models::RandomWalkModel* walk;
  models::ObjModel model;
  DistanceCue cue;
  modalities::Likelihood likelihood;
};

// The filter over one target of n particles, started from seed 1.
struct SirRig {
  explicit SirRig(int n) : filter(&s.likelihood, &s.warp) {
    s.model.addNewTargets(1, targets);
    std::vector<boost::shared_ptr<core::State>> init{
        boost::shared_ptr<core::State>(s.model.prototypeState().clone())};
    std::vector<int> counts{n};
    core::util::Random::seed(1);
    filter.init(targets, &init, nullptr, &counts);
  }
  Setup s;
  tracker::SIRParticle filter;
  models::TargetPtrVector targets;
};

std::map<std::string, double> gPerParticleNs;

void record(benchmark::State& state, const std::string& key, double seconds, int64_t particles) {
  const double ns = seconds * 1e9 / static_cast<double>(particles);
  state.counters["ns_per_particle"] = ns;
  auto it = gPerParticleNs.find(key);
  if (it == gPerParticleNs.end() || ns < it->second) gPerParticleNs[key] = ns;
}

bool sirOutputsAgree(benchmark::State& state, int n);

void sirLibrary(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  if (!sirOutputsAgree(state, n)) return;
  SirRig rig(n);
  tracker::SIRParticle& filter = rig.filter;
  models::TargetPtrVector& targets = rig.targets;
  double seconds = 0.0;
  int64_t particles = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    filter.predict(targets);
    filter.correct(targets);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    particles += n;
    benchmark::DoNotOptimize(targets[0]->outputState().get());
  }
  record(state, "library/" + std::to_string(n), seconds, particles);
}

// The same step on plain arrays. Draw points (l + 1) / (n + 1) against the cumulative weights;
// propagation by two Gaussian draws per particle; weights by the likelihood factor; normalised;
// the weighted mean is the output.
struct PlainSir {
  explicit PlainSir(size_t n) : n(n), x(n, 0.0), y(n, 0.0), w(n, 1.0 / n), xs(n), ys(n), cum(n) {}

  void step() {
    // resample
    cum[0] = w[0];
    for (size_t j = 1; j < n; ++j) cum[j] = cum[j - 1] + w[j];
    size_t k = 0;
    for (size_t l = 0; l < n; ++l) {
      const double u = static_cast<double>(l + 1) / static_cast<double>(n + 1);
      while (u > cum[k] && k < n - 1) ++k;
      xs[l] = x[k];
      ys[l] = y[k];
    }
    x.swap(xs);
    y.swap(ys);
    // propagate
    for (size_t l = 0; l < n; ++l) {
      x[l] += kNoise * core::util::Random::gaussian();
      y[l] += kNoise * core::util::Random::gaussian();
    }
    // weigh and normalise
    double sum = 0.0;
    for (size_t l = 0; l < n; ++l) {
      const double r = std::hypot(x[l] - kTargetX, y[l] - kTargetY) / kSigma;
      w[l] = kInvSqrt2Pi * std::exp(-(r * r) / 2.0);
      sum += w[l];
    }
    for (size_t l = 0; l < n; ++l) w[l] /= sum;
    // output
    meanX = meanY = 0.0;
    for (size_t l = 0; l < n; ++l) {
      meanX += w[l] * x[l];
      meanY += w[l] * y[l];
    }
  }

  size_t n;
  std::vector<double> x, y, w, xs, ys, cum;
  double meanX = 0.0, meanY = 0.0;
};

// Output means of the filter and of the plain loop over a few steps from one seed; false (and the
// benchmark skipped) unless they agree.
bool sirOutputsAgree(benchmark::State& state, int n) {
  constexpr int kSteps = 5;
  constexpr double kTolerance = 1e-9;  // pixels: rounding of the sums in another order
  SirRig rig(n);
  tracker::SIRParticle& filter = rig.filter;
  models::TargetPtrVector& targets = rig.targets;
  // The plain loop starts from the filter's initial particles; both then draw from one seed.
  PlainSir loop(static_cast<size_t>(n));
  math::Vector mean(2);
  for (int l = 0; l < n; ++l) {
    targets[0]->state(l)->getPoseData(mean);
    loop.x[l] = mean[0];
    loop.y[l] = mean[1];
    loop.w[l] = (*targets[0]->weightVec())[l];
  }
  std::vector<double> ours, plain;
  core::util::Random::seed(2);
  for (int i = 0; i < kSteps; ++i) {
    filter.predict(targets);
    filter.correct(targets);
    targets[0]->outputState()->getPoseData(mean);
    ours.push_back(mean[0]);
    ours.push_back(mean[1]);
  }
  core::util::Random::seed(2);
  for (int i = 0; i < kSteps; ++i) {
    loop.step();
    plain.push_back(loop.meanX);
    plain.push_back(loop.meanY);
  }
  return bench::sameOutput(state, ours, plain, kTolerance, "SIR output means over 5 steps");
}

void sirPlain(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  PlainSir loop(n);
  core::util::Random::seed(1);
  double seconds = 0.0;
  int64_t particles = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    loop.step();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    particles += n;
    benchmark::DoNotOptimize(loop.meanX);
    benchmark::DoNotOptimize(loop.meanY);
  }
  record(state, "plain/" + std::to_string(n), seconds, particles);
}

// The filter's step written out by hand on the same objects.
void sirSameCalls(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  SirRig rig(n);
  Setup& s = rig.s;
  tracker::SIRParticle& filter = rig.filter;
  models::TargetPtrVector& targets = rig.targets;
  modalities::Likelihood* likelihood = filter.getLikelihood(0);
  models::Target& target = *targets[0];
  std::vector<double> cum(n);
  math::Vector mean(2), data(2);
  double seconds = 0.0;
  int64_t particles = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<double>& w = *target.weightVec();
    cum[0] = w[0];
    for (int j = 1; j < n; ++j) cum[j] = cum[j - 1] + w[j];
    int k = 0;
    for (int l = 0; l < n; ++l) {
      const double u = static_cast<double>(l + 1) / static_cast<double>(n + 1);
      while (u > cum[k] && k < n - 1) ++k;
      *target.stateAux(l) = *target.state(k);
      w[l] = 1.0 / n;
    }
    target.swapStateAndAuxVec();
    for (const boost::shared_ptr<core::State>& p : *target.stateVec()) s.walk->propagate(*p, 1);
    s.warp.warpUpdate(*target.stateVec(), -1);
    for (int p = 0; p < n; ++p) {
      target.setActiveState(0, target.state(p));
      likelihood->implicitModel(targets, 0);
      w[p] = target.activeWeight(0);
    }
    target.normalizeWeights();
    mean.setZero();
    for (int p = 0; p < n; ++p) {
      target.state(p)->getPoseData(data);
      mean += data * w[p];
    }
    target.outputState()->setPoseData(mean);
    target.outputState()->resetIncData();
    s.warp.warpUpdate(*target.outputState(), -1);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    particles += n;
  }
  record(state, "calls/" + std::to_string(n), seconds, particles);
}

// The library's step split into the filter's predict (resampling, propagation and projection in
// one pass, then its output), the weighting of correct and correct's output.
void sirParts(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  SirRig rig(n);
  tracker::SIRParticle& filter = rig.filter;
  models::TargetPtrVector& targets = rig.targets;
  models::Target& target = *targets[0];
  modalities::Likelihood& likelihood = *filter.getLikelihood(0);
  double t[3] = {0, 0, 0};
  int64_t particles = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    filter.predict(targets);
    auto t1 = std::chrono::steady_clock::now();
    for (int p = 0; p < n; ++p) {
      target.setActiveState(0, target.state(p));
      likelihood.implicitModel(targets, 0);
      target.setWeight(p, target.activeWeight(0));
    }
    target.normalizeWeights();
    auto t2 = std::chrono::steady_clock::now();
    filter.output(targets);
    auto t3 = std::chrono::steady_clock::now();
    t[0] += std::chrono::duration<double>(t1 - t0).count();
    t[1] += std::chrono::duration<double>(t2 - t1).count();
    t[2] += std::chrono::duration<double>(t3 - t2).count();
    particles += n;
  }
  const char* names[3] = {"predict", "weigh", "output"};
  for (int i = 0; i < 3; ++i) state.counters[std::string(names[i]) + "_ns"] = t[i] * 1e9 / particles;
}

void particleCounts(benchmark::internal::Benchmark* b) {
  b->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
}

ZORVEK_BENCHMARK("SIR_ours", "SIR predict + correct, n particles", sirLibrary)->Apply(particleCounts);
ZORVEK_BENCHMARK("SIR_plain", "plain-array loop", sirPlain)->Apply(particleCounts);
ZORVEK_BENCHMARK("SIR_calls", "same calls by hand", sirSameCalls)->Apply(particleCounts);
ZORVEK_BENCHMARK("SIR_parts", "SIR step timed in parts (counters in the JSON)", sirParts)->Apply(particleCounts);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nns per particle (fastest repetition): library, same calls by hand, plain arrays;"
              " library / calls, library / plain\n");
  for (int n : {100, 1000, 10000, 100000}) {
    const std::string a = "library/" + std::to_string(n), b = "calls/" + std::to_string(n),
                      c = "plain/" + std::to_string(n);
    if (gPerParticleNs.count(a) && gPerParticleNs.count(b) && gPerParticleNs.count(c)) {
      std::printf("N = %6d: %9.1f %9.1f %9.1f %7.2f %7.2f\n", n, gPerParticleNs[a], gPerParticleNs[b],
                  gPerParticleNs[c], gPerParticleNs[a] / gPerParticleNs[b], gPerParticleNs[a] / gPerParticleNs[c]);
    }
  }
  return 0;
}
