// Boost.Asio: a thread_pool made per run, one posted handler per task.
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "workload.h"

namespace {

void BM_BoostAsio(benchmark::State& state) {
  const auto workers = static_cast<std::size_t>(state.range(0));
  const auto tasks = static_cast<std::uint64_t>(state.range(1));
  std::atomic<std::uint64_t> total{0};
  for (auto _ : state) {
    // Built inside the timed loop, so starting and ending the threads counts towards each
    // iteration.
    boost::asio::thread_pool pool(workers);
    for (std::uint64_t i = 0; i < tasks; ++i) {
      boost::asio::post(pool, [&total, i] { vexaryco_bench::add_work(total, i); });
    }
    // Waits for every posted handler; the destructor alone would stop the pool and drop handlers
    // not yet started, leaving total short.
    pool.join();
  }
  vexaryco_bench::finish(state, total);
}

}  // namespace

BENCHMARK(BM_BoostAsio)->Apply(vexaryco_bench::worker_and_task_counts);
