// Cost of a typed parameter read against a plain vector element read, as done once per measured
// value inside the likelihood's loops.
#include "zorvek/core/util/ParameterContainer.h"
#include "bench/BenchTable.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// The two parameters' values, as a plain vector holds them.
const std::vector<double> kValues{1.0, 31.0};

class Holder : public zorvek::core::util::ParameterContainer {
public:
  Holder() {
    addParameter<double>(0x10000, kValues[0]);
    addParameter<int>(0, static_cast<int>(kValues[1]));
    init();
  }
  void init() override { clearParameterStatus(); }
};

void onlineDoubleRead(benchmark::State& state) {
  Holder h;
  if (!zorvek::bench::sameOutput(state, {h.getParameter<double>(0x10000)}, {kValues[0]}, 0.0, "online read")) return;
  for (auto _ : state) benchmark::DoNotOptimize(h.getParameter<double>(0x10000));
}
ZORVEK_BENCHMARK("ParamRead_online_ours", "online parameter read", onlineDoubleRead);

void offlineIntRead(benchmark::State& state) {
  Holder h;
  if (!zorvek::bench::sameOutput(state, {static_cast<double>(h.getParameter<int>(0))}, {kValues[1]}, 0.0,
                                 "offline read"))
    return;
  for (auto _ : state) benchmark::DoNotOptimize(h.getParameter<int>(0));
}
ZORVEK_BENCHMARK("ParamRead_offline_ours", "offline parameter read", offlineIntRead);

void plainVectorRead(benchmark::State& state) {
  std::vector<double> values = kValues;
  benchmark::DoNotOptimize(values.data());
  for (auto _ : state) benchmark::DoNotOptimize(values[0]);
}
ZORVEK_BENCHMARK("ParamRead_plain", "std::vector element", plainVectorRead);

}  // namespace

BENCHMARK_MAIN();
