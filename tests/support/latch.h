// Explicit sequencing for concurrency tests: a one-shot latch whose waits are
// bounded generously, so that a broken test fails instead of hanging.
#ifndef VEXARYCO_TEST_LATCH_H
#define VEXARYCO_TEST_LATCH_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace vexaryco_test {

// How long any test waits for an event that should come at once.
constexpr std::chrono::seconds kGenerousBound{60};

class Latch {
 public:
  explicit Latch(std::int64_t count = 1) : count_(count) {}

  void count_down() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ > 0 && --count_ == 0) released_.notify_all();
  }

  // True once the count has reached zero; false if kGenerousBound passed first.
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return released_.wait_for(lock, kGenerousBound, [this] { return count_ == 0; });
  }

  bool is_released() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_ == 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::int64_t count_;
};

// Polls `condition` until it holds; false if kGenerousBound passed first. For
// states that no latch can signal, such as a thread's end seen from outside.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kGenerousBound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Runs `work` on a thread of its own; true once it has returned within
// kGenerousBound. For waits that have no bound of their own, such as the
// toolkit's. A thread that hangs cannot be joined, so a hang ends the test
// program with a message.
template <typename Work>
bool returns_in_time(Work work) {
  Latch done;
  std::thread runner([&] {
    work();
    done.count_down();
  });
  if (!done.wait()) {
    std::fprintf(stderr, "a wait that should have returned hangs\n");
    std::abort();
  }
  runner.join();
  return true;
}

}  // namespace vexaryco_test

#endif  // VEXARYCO_TEST_LATCH_H
