// OpenMP: a dynamically scheduled parallel loop over the tasks.
#include <omp.h>

#include "workload.h"

namespace {

void BM_OpenMP(benchmark::State& state) {
  const auto workers = static_cast<int>(state.range(0));
  const auto tasks = static_cast<std::int64_t>(state.range(1));
  std::atomic<std::uint64_t> total{0};
  // Without a chunk size, dynamic scheduling hands out one iteration at a time, so each task pays
  // for its own dispatch.
  for (auto _ : state) {
#pragma omp parallel for schedule(dynamic) num_threads(workers)
    for (std::int64_t i = 0; i < tasks; ++i) vexaryco_bench::add_work(total, static_cast<std::uint64_t>(i));
  }
  // The loop's implicit barrier has ended every task, so total is complete here.
  vexaryco_bench::finish(state, total);
}

}  // namespace

BENCHMARK(BM_OpenMP)->Apply(vexaryco_bench::worker_and_task_counts);
