#ifndef ZORVEK_BENCH_BENCHTABLE_H
#define ZORVEK_BENCH_BENCHTABLE_H

// Registration and output checks shared by the benchmark programs. The names follow the scheme of
// bench/README.md (<op>_ours beside <op>_opencv, <op>_plain or <op>_calls); scripts/bench_table.py
// pairs the rows by name and takes each row's words from the benchmark's label.

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace zorvek {
namespace bench {

// Registers fn (callable as fn(benchmark::State&)) under name, labelled with text: the operation
// for <op>_ours and for a benchmark without reference, the routine it runs for a reference (the
// table shows it in brackets after the operation).
template <class Fn>
benchmark::internal::Benchmark* add(const char* name, const char* text, Fn fn) {
  return benchmark::RegisterBenchmark(name, [text, fn](benchmark::State& st) {
    st.SetLabel(text);
    fn(st);
  });
}

// True when ours and reference hold as many values and every |ours[i] - reference[i]| is at most
// tol (absolute, in the values' own units). Otherwise the benchmark is skipped with a message that
// names what was compared and the worst entry, so that its loop times nothing.
inline bool sameOutput(benchmark::State& st, const std::vector<double>& ours, const std::vector<double>& reference,
                       double tol, const std::string& what) {
  char message[256];
  if (ours.size() != reference.size()) {
    std::snprintf(message, sizeof message, "%s: %zu values, reference %zu", what.c_str(), ours.size(),
                  reference.size());
    st.SkipWithError(message);
    return false;
  }
  size_t worst = 0;
  double worstDiff = 0.0;
  for (size_t i = 0; i < ours.size(); ++i) {
    const double d = std::fabs(ours[i] - reference[i]);
    const double diff = std::isnan(d) ? std::numeric_limits<double>::infinity() : d;
    if (diff > worstDiff) worst = i, worstDiff = diff;
  }
  if (worstDiff <= tol) return true;
  std::snprintf(message, sizeof message, "%s: value %zu is %.9g, reference %.9g (difference %.3g, tolerance %g)",
                what.c_str(), worst, ours[worst], reference[worst], worstDiff, tol);
  st.SkipWithError(message);
  return false;
}

// For outputs that agree except on a few outliers: true when at least the share minShare of the
// differences (absolute values, one per output element, such as point distances) is at most tol;
// otherwise skips the benchmark as sameOutput does, naming the share that agrees.
inline bool mostlySameOutput(benchmark::State& st, const std::vector<double>& differences, double tol,
                             double minShare, const std::string& what) {
  size_t within = 0;
  for (double d : differences) within += d <= tol;  // NaN counts as a disagreement
  const double share = differences.empty() ? 0.0 : static_cast<double>(within) / differences.size();
  if (share >= minShare) return true;
  char message[256];
  std::snprintf(message, sizeof message, "%s: %zu of %zu within %g (share %.3f, at least %.3f needed)", what.c_str(),
                within, differences.size(), tol, share, minShare);
  st.SkipWithError(message);
  return false;
}

// The values of m (any depth, any channels), row by row.
inline std::vector<double> values(const cv::Mat& m) {
  cv::Mat d;
  (m.isContinuous() ? m : m.clone()).reshape(1, 1).convertTo(d, CV_64F);
  return std::vector<double>(d.begin<double>(), d.end<double>());
}

// sameOutput of two matrices, compared value by value (a size mismatch fails as well).
inline bool sameOutput(benchmark::State& st, const cv::Mat& ours, const cv::Mat& reference, double tol,
                       const std::string& what) {
  if (ours.size != reference.size || ours.channels() != reference.channels()) {
    st.SkipWithError((what + ": the two outputs differ in size").c_str());
    return false;
  }
  return sameOutput(st, values(ours), values(reference), tol, what);
}

}  // namespace bench
}  // namespace zorvek

// Registers a benchmark at static initialisation: ZORVEK_BENCHMARK("Op_ours", "words", fn)->Arg(..).
#define ZORVEK_BENCHMARK(name, text, ...) \
  BENCHMARK_PRIVATE_DECLARE(zorvek_bench) = ::zorvek::bench::add(name, text, __VA_ARGS__)

#endif
