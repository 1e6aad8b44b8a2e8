// Small dense products and inverses of the math component against cv::Mat on the same data.
// Each case runs as a pair "<case>_ours" and "<case>_opencv"; the summary prints opencv / ours
// (above 1: ours is faster), from the fastest of the repetitions
// (e.g. --benchmark_repetitions=5).
#include "zorvek/math/Matrix.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/math/Transform.h"

#include "bench/BenchTable.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <cstdio>
#include <map>
#include <random>
#include <string>

using zorvek::math::Matrix;
using zorvek::math::SquareMatrix;
using zorvek::math::Transform;
using zorvek::math::Vector3;

namespace {

// Builds square matrices from fixed seeds and two constant transforms, so both sides of a pair
// compute from equal inputs without sharing any. Each library case computes its result once,
// compares it with OpenCV's and returns before timing if they differ; only then does the measuring
// loop run. While the benchmarks run, RatioReporter stores the fastest time per benchmark name,
// and its Finalize looks these names up to print the table. The names in the registrations and in
// that table must therefore stay equal.
SquareMatrix randomSquare(unsigned n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  SquareMatrix m(n);
  for (unsigned i = 0; i < n; ++i)
    for (unsigned j = 0; j < n; ++j) m(i, j) = u(rng);
  // The diagonal ends up between n - 1 and n + 1. For n = 6 it is at least 5, against five other
  // entries in the row of size at most 1, so it dominates the row and LU meets no tiny pivots.
  for (unsigned i = 0; i < n; ++i) m(i, i) += n;  // well conditioned
  return m;
}

// Entries of the test matrices are at most n + 1 in size: products and inverses agree with
// OpenCV's to rounding, far below this.
constexpr double kTolerance = 1e-11;

void productOurs(benchmark::State& state) {
  const unsigned n = static_cast<unsigned>(state.range(0));
  const SquareMatrix a = randomSquare(n, 1), b = randomSquare(n, 2);
  Matrix out(n, n);
  Matrix::mult(a, b, out);
  cv::Mat reference;
  // With factor 1, no third matrix and factor 0 for it, gemm is the plain product a b.
  cv::gemm(a.mat(), b.mat(), 1.0, cv::noArray(), 0.0, reference);
  if (!zorvek::bench::sameOutput(state, out.mat(), reference, kTolerance, "product")) return;
  for (auto _ : state) {
    Matrix::mult(a, b, out);
    // Nothing reads out after the loop, so without this and the clobber the compiler could drop
    // the product as dead work.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

void productOpenCv(benchmark::State& state) {
  const unsigned n = static_cast<unsigned>(state.range(0));
  const SquareMatrix a = randomSquare(n, 1), b = randomSquare(n, 2);
  const cv::Mat ma = a.mat().clone(), mb = b.mat().clone();
  // Already has the size and type gemm needs, so the loop reuses this buffer and times no
  // allocation.
  cv::Mat out(static_cast<int>(n), static_cast<int>(n), CV_64F);
  for (auto _ : state) {
    cv::gemm(ma, mb, 1.0, cv::noArray(), 0.0, out);
    benchmark::DoNotOptimize(out.data);
    benchmark::ClobberMemory();
  }
}

void inverseOurs(benchmark::State& state) {
  const unsigned n = static_cast<unsigned>(state.range(0));
  const SquareMatrix a = randomSquare(n, 3);
  SquareMatrix out(n);
  a.invert(out, 0);
  cv::Mat reference;
  // The same LU method that inverseOpenCv times, so the check and the ratio refer to one
  // algorithm.
  cv::invert(a.mat(), reference, cv::DECOMP_LU);
  if (!zorvek::bench::sameOutput(state, out.mat(), reference, kTolerance, "inverse")) return;
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.invert(out, 0));
    benchmark::ClobberMemory();
  }
}

void inverseOpenCv(benchmark::State& state) {
  const unsigned n = static_cast<unsigned>(state.range(0));
  // The matrix from randomSquare dies at the end of this statement; clone leaves a with values of
  // its own.
  const cv::Mat a = randomSquare(n, 3).mat().clone();
  cv::Mat out(static_cast<int>(n), static_cast<int>(n), CV_64F);
  for (auto _ : state) {
    benchmark::DoNotOptimize(cv::invert(a, out, cv::DECOMP_LU));
    benchmark::ClobberMemory();
  }
}

Transform transformA() { return Transform::fromAxisAngle(Vector3(0.3, -0.2, 0.9), Vector3(1.0, 2.0, -3.0)); }
Transform transformB() { return Transform::fromAxisAngle(Vector3(-1.0, 0.5, 0.1), Vector3(0.0, 0.5, 0.2)); }

// transformA() transformB() by cv::gemm.
cv::Mat referenceTransform() {
  cv::Mat out;
  // The order matters: A is the left factor here, as in compose(a, b, out) and a * b.
  cv::gemm(transformA().mat(), transformB().mat(), 1.0, cv::noArray(), 0.0, out);
  return out;
}

void transformOurs(benchmark::State& state) {
  const Transform a = transformA(), b = transformB();
  Transform out;
  Transform::compose(a, b, out);
  if (!zorvek::bench::sameOutput(state, out.mat(), referenceTransform(), kTolerance, "compose")) return;
  for (auto _ : state) {
    Transform::compose(a, b, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

void transformOursOperator(benchmark::State& state) {
  const Transform a = transformA(), b = transformB();
  if (!zorvek::bench::sameOutput(state, (a * b).mat(), referenceTransform(), kTolerance, "operator*")) return;
  for (auto _ : state) {
    // The result is a new object in each pass, so its construction is timed too; transformOurs
    // writes into one kept object.
    Transform out = a * b;
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

void transformOpenCv(benchmark::State& state) {
  const cv::Mat a = transformA().mat().clone(), b = transformB().mat().clone();
  cv::Mat out(4, 4, CV_64F);
  for (auto _ : state) {
    cv::gemm(a, b, 1.0, cv::noArray(), 0.0, out);
    benchmark::DoNotOptimize(out.data);
    benchmark::ClobberMemory();
  }
}

// Console output plus a closing table of opencv / ours per case.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const std::string name = r.benchmark_name();
      // "Product_ours/6" splits at index 12 into "Product_ours" and "/6"; "Transform_ours" has no
      // slash and gives an empty arg. Joined again, the two parts form the key.
      const size_t slash = name.find('/');
      const std::string what = name.substr(0, slash);
      const std::string arg = slash == std::string::npos ? "" : name.substr(slash);
      // With repetitions the library also reports aggregates such as the standard deviation, which
      // is usually small and would win as the fastest time.
      if (r.run_type != Run::RT_Iteration) continue;
      // Fastest repetition: the least disturbed by other load on the machine.
      const double t = r.GetAdjustedRealTime();
      auto it = mTimes.find(what + arg);
      if (it == mTimes.end() || t < it->second) mTimes[what + arg] = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    // Transform_opencv is the reference of two rows, since compose and operator* compute the same
    // product.
    const struct {
      const char* label;
      const char* ours;
      const char* ref;
    } pairs[] = {{"product 6x6", "Product_ours/6", "Product_opencv/6"},
                 {"product 12x12", "Product_ours/12", "Product_opencv/12"},
                 {"inverse 6x6", "Inverse_ours/6", "Inverse_opencv/6"},
                 {"inverse 12x12", "Inverse_ours/12", "Inverse_opencv/12"},
                 {"transform 4x4 (compose)", "Transform_ours", "Transform_opencv"},
                 {"transform 4x4 (operator*)", "Transform_operator_ours", "Transform_opencv"}};
    std::printf("\n%-28s %12s %12s %8s\n", "case", "ours", "opencv", "ratio");
    for (const auto& p : pairs) {
      // A benchmark left out by a filter gets no row. Testing first also keeps operator[] below
      // from inserting a time of 0.
      if (!mTimes.count(p.ours) || !mTimes.count(p.ref)) continue;
      const double o = mTimes[p.ours], c = mTimes[p.ref];
      std::printf("%-28s %12.1f %12.1f %8.2f\n", p.label, o, c, c / o);
    }
  }

private:
  std::map<std::string, double> mTimes;
};

}  // namespace

// Each Arg reaches the function as state.range(0) and adds "/6" or "/12" to the name, which the
// table in Finalize expects.
ZORVEK_BENCHMARK("Product_ours", "matrix product n x n", productOurs)->Arg(6)->Arg(12);
ZORVEK_BENCHMARK("Product_opencv", "cv::gemm", productOpenCv)->Arg(6)->Arg(12);
ZORVEK_BENCHMARK("Inverse_ours", "matrix inverse n x n", inverseOurs)->Arg(6)->Arg(12);
ZORVEK_BENCHMARK("Inverse_opencv", "cv::invert", inverseOpenCv)->Arg(6)->Arg(12);
ZORVEK_BENCHMARK("Transform_ours", "4x4 transform product", transformOurs);
ZORVEK_BENCHMARK("Transform_operator_ours", "4x4 transform operator*", transformOursOperator);
ZORVEK_BENCHMARK("Transform_opencv", "cv::gemm", transformOpenCv);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows, so whatever is left is a mistyped option
  // and ends the run with code 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
