// A persistent pool as users commonly write it on the standard library: n
// std::threads, built once per thread count, waiting on a
// std::condition_variable for a std::queue<std::function<void()>> guarded by
// a std::mutex. Each add locks, pushes and notifies one worker; a run waits
// until every task added, those added by tasks included, has finished.
#ifndef VEXARYCO_BENCH_PEERS_STD_FUNCTION_POOL_H
#define VEXARYCO_BENCH_PEERS_STD_FUNCTION_POOL_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

#include "support.h"

namespace vexaryco_bench {

class StdFunctionPoolPeer {
 public:
  static constexpr const char* id = "std_function_pool";
  static constexpr const char* label = "pool: std::function + condition_variable";
  static constexpr bool runs_while_adding = true;
  static constexpr bool can_hold_workers = true;

  explicit StdFunctionPoolPeer(unsigned threads) {
    workers_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }

  ~StdFunctionPoolPeer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  StdFunctionPoolPeer(const StdFunctionPoolPeer&) = delete;
  StdFunctionPoolPeer& operator=(const StdFunctionPoolPeer&) = delete;

  template <class F>
  void add(F body) {
    unfinished_.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.emplace(std::move(body));
    }
    work_ready_.notify_one();
  }

  template <class Produce>
  Phases run(Produce&& produce) {
    const auto start = now_ns();
    produce();
    const auto added = now_ns();
    std::unique_lock<std::mutex> lock(mutex_);
    all_done_.wait(lock, [this] { return unfinished_.load(std::memory_order_acquire) == 0; });
    return {added - start, now_ns() - added};
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop();
      }
      task();
      task = nullptr;
      if (unfinished_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard<std::mutex> lock(mutex_);
        all_done_.notify_all();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable all_done_;
  std::queue<std::function<void()>> queue_;
  std::atomic<std::size_t> unfinished_{0};
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace vexaryco_bench

#endif  // VEXARYCO_BENCH_PEERS_STD_FUNCTION_POOL_H
