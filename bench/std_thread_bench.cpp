// The standard library: std::thread workers started per run, draining a
// std::queue under a std::mutex, the same shape as a task manager's pool run.
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "workload.h"

namespace {

void BM_StdThreads(benchmark::State& state) {
  const auto workers = static_cast<std::uint64_t>(state.range(0));
  const auto tasks = static_cast<std::uint64_t>(state.range(1));
  std::atomic<std::uint64_t> total{0};
  for (auto _ : state) {
    std::mutex mutex;
    std::queue<std::uint64_t> queue;
    for (std::uint64_t i = 0; i < tasks; ++i) queue.push(i);
    std::vector<std::thread> threads;
    for (std::uint64_t w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        for (;;) {
          std::uint64_t seed;
          {
            std::lock_guard<std::mutex> lock(mutex);
            if (queue.empty()) return;
            seed = queue.front();
            queue.pop();
          }
          vexaryco_bench::add_work(total, seed);
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  vexaryco_bench::finish(state, total);
}

}  // namespace

BENCHMARK(BM_StdThreads)->Apply(vexaryco_bench::worker_and_task_counts);
