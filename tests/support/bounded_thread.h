// A thread whose end a test waits for within a bound: when a fault keeps the
// body from returning (a lock that never comes free, say), the test fails
// instead of hanging. Such a thread is then left running, detached, so what
// its body uses must outlive the test: hand it shared state (std::shared_ptr),
// not references to locals.
#ifndef VEXARYCO_TEST_BOUNDED_THREAD_H
#define VEXARYCO_TEST_BOUNDED_THREAD_H

#include <memory>
#include <thread>
#include <utility>

#include "latch.h"

namespace vexaryco_test {

class BoundedThread {
 public:
  template <typename Body>
  explicit BoundedThread(Body body) : done_(std::make_shared<Latch>()) {
    thread_ = std::thread([done = done_, body = std::move(body)]() mutable {
      body();
      done->count_down();
    });
  }
  BoundedThread(const BoundedThread&) = delete;
  BoundedThread& operator=(const BoundedThread&) = delete;
  ~BoundedThread() { (void)finish(); }

  // True once the body has returned, the thread then being joined; false if
  // kGenerousBound passed first, the thread then being detached.
  bool finish() {
    if (thread_.joinable()) {
      finished_ = done_->wait();
      if (finished_) {
        thread_.join();
      } else {
        thread_.detach();
      }
    }
    return finished_;
  }

 private:
  std::shared_ptr<Latch> done_;
  std::thread thread_;
  bool finished_ = false;
};

}  // namespace vexaryco_test

#endif  // VEXARYCO_TEST_BOUNDED_THREAD_H
