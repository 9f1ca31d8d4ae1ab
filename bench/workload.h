// The job every benchmark here runs: `tasks` small independent pieces of
// work, each mixing a short range of numbers into a shared total. The same
// job on each runtime, so that their overheads compare.
#ifndef VEXARYCO_BENCH_WORKLOAD_H
#define VEXARYCO_BENCH_WORKLOAD_H

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

namespace vexaryco_bench {

inline std::uint64_t work(std::uint64_t seed) {
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < 256; ++i) sum += (seed ^ i) * 2654435761u;
  return sum;
}

inline void add_work(std::atomic<std::uint64_t>& total, std::uint64_t seed) {
  total.fetch_add(work(seed), std::memory_order_relaxed);
}

// Worker counts and task counts every runtime is measured at.
inline void worker_and_task_counts(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgsProduct({{2, 4, 8}, {1000, 10000}})->ArgNames({"workers", "tasks"})->UseRealTime();
}

inline void finish(benchmark::State& state, const std::atomic<std::uint64_t>& total) {
  benchmark::DoNotOptimize(total.load());
  state.SetItemsProcessed(state.iterations() * state.range(1));
}

}  // namespace vexaryco_bench

#endif  // VEXARYCO_BENCH_WORKLOAD_H
