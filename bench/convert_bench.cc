// The core in memory over each sample: input bytes per second.
#include <benchmark/benchmark.h>

#include "memory_io.h"
#include "pump.h"
#include "samples.h"

namespace {

void BM_Convert(benchmark::State& state, const std::string& name) {
  // Built before the timed loop, so generating the 8 MiB document is not measured; each iteration
  // gets a fresh source and fresh sinks.
  const std::string doc = detag::bench::make_sample(name, 8 << 20);
  for (auto _ : state) {
    detag::MemorySource in(doc);
    detag::DiscardSink text, tags;
    benchmark::DoNotOptimize(detag::convert(in, &text, &tags, detag::ConvertOptions()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}

// Runs during static initialization, so the benchmarks are registered before the main that
// BENCHMARK_MAIN defines looks for them.
const bool registered = [] {
  for (const std::string& name : detag::bench::sample_names()) {
    benchmark::RegisterBenchmark(("Convert/" + name).c_str(), BM_Convert, name)->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
