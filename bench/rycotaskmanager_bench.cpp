// The task manager against the standard library's threads on the same job:
// many small tasks, each summing a short range.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "rycotaskmanager.h"

namespace {

std::uint64_t work(std::uint64_t seed) {
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < 256; ++i) sum += (seed ^ i) * 2654435761u;
  return sum;
}

class WorkTask : public RyCoRunnableTask {
 public:
  WorkTask(std::atomic<std::uint64_t>* total, std::uint64_t seed) : total_(total), seed_(seed) {}
  void run(std::uint64_t) override { total_->fetch_add(work(seed_), std::memory_order_relaxed); }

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
  benchmark::DoNotOptimize(total.load());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(tasks));
}

// The same job on std::thread workers draining a std::queue under a std::mutex.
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
          total.fetch_add(work(seed), std::memory_order_relaxed);
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  benchmark::DoNotOptimize(total.load());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(tasks));
}

}  // namespace

BENCHMARK(BM_TaskManager)->ArgsProduct({{2, 4, 8}, {1000, 10000}})->UseRealTime();
BENCHMARK(BM_StdThreads)->ArgsProduct({{2, 4, 8}, {1000, 10000}})->UseRealTime();
