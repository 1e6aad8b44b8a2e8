// Cost of a typed parameter read against a plain vector element read, as done once per measured
// value inside the likelihood's loops.
#include "zorvek/core/util/ParameterContainer.h"
#include "bench/BenchTable.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

class Holder : public zorvek::core::util::ParameterContainer {
public:
  Holder() {
    addParameter<double>(0x10000, 1.0);
    addParameter<int>(0, 31);
    init();
  }
  void init() override { clearParameterStatus(); }
};

void onlineDoubleRead(benchmark::State& state) {
  Holder h;
  for (auto _ : state) benchmark::DoNotOptimize(h.getParameter<double>(0x10000));
}
ZORVEK_BENCHMARK("ParamRead_online_ours", "online parameter read", onlineDoubleRead);

void offlineIntRead(benchmark::State& state) {
  Holder h;
  for (auto _ : state) benchmark::DoNotOptimize(h.getParameter<int>(0));
}
ZORVEK_BENCHMARK("ParamRead_offline_ours", "offline parameter read", offlineIntRead);

void plainVectorRead(benchmark::State& state) {
  std::vector<double> values(1, 1.0);
  benchmark::DoNotOptimize(values.data());
  for (auto _ : state) benchmark::DoNotOptimize(values[0]);
}
ZORVEK_BENCHMARK("ParamRead_plain", "std::vector element", plainVectorRead);

}  // namespace

BENCHMARK_MAIN();
