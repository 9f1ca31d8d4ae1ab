// The task manager: each iteration queues the tasks and runs them on a pool
// of the given number of workers.
#include "rycotaskmanager.h"
#include "workload.h"

namespace {

using vexaryco_bench::add_work;

class WorkTask : public RyCoRunnableTask {
 public:
  WorkTask(std::atomic<std::uint64_t>* total, std::uint64_t seed) : total_(total), seed_(seed) {}
  void run(std::uint64_t) override { add_work(*total_, seed_); }

 private:
  std::atomic<std::uint64_t>* total_;
  std::uint64_t seed_;
};

void BM_TaskManager(benchmark::State& state) {
  const auto workers = static_cast<std::uint64_t>(state.range(0));
  const auto tasks = static_cast<std::uint64_t>(state.range(1));
  RyCoTaskManager manager(workers);
  std::atomic<std::uint64_t> total{0};
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < tasks; ++i) manager.add_task(new WorkTask(&total, i));
    manager.run_tasks_and_wait();
  }
  vexaryco_bench::finish(state, total);
}

}  // namespace

BENCHMARK(BM_TaskManager)->Apply(vexaryco_bench::worker_and_task_counts);
