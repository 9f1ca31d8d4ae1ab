// oneTBB: one task_group per run, in an arena of the given concurrency.
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "workload.h"

namespace {

void BM_OneTBB(benchmark::State& state) {
  const auto workers = static_cast<int>(state.range(0));
  const auto tasks = static_cast<std::uint64_t>(state.range(1));
  // Built outside the timed loop. By default one slot is reserved for the calling thread, so 4
  // means that thread and up to 3 workers.
  tbb::task_arena arena(workers);
  std::atomic<std::uint64_t> total{0};
  for (auto _ : state) {
    arena.execute([&] {
      tbb::task_group group;
      // i is copied because the loop moves on before the task may run.
      for (std::uint64_t i = 0; i < tasks; ++i) group.run([&total, i] { vexaryco_bench::add_work(total, i); });
      group.wait();
    });
  }
  vexaryco_bench::finish(state, total);
}

}  // namespace

BENCHMARK(BM_OneTBB)->Apply(vexaryco_bench::worker_and_task_counts);
