// A worker asleep on a queue of its own, woken by the stop request: the
// worker registers a callback on its run's token that wakes the queue, so
// the request ends the wait at once and nothing is stopped by force. The
// token is also handed to the code that handles each item, which asks it
// between steps.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "vexaryco.h"

namespace {

// Handles one item in small steps, giving up between them once a stop is
// requested: it needs the token, not the thread.
int handle(int item, const RyCoStopToken& stop) {
  int steps = 0;
  for (int i = 0; i < item && !stop.stop_requested(); ++i) ++steps;
  return steps;
}

class Worker : public RyCoStoppableThread {
 public:
  // The body uses the queue, a member of this class: stop it here, before
  // the members go.
  ~Worker() override { (void)stop_within(std::chrono::seconds(1)); }

  void push(int item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(item);
    }
    ready_.notify_one();
  }

  void body() override {
    const RyCoStopToken stop = stop_token();
    RyCoStopCallback wake(stop, [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      ready_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return stop.stop_requested() || !items_.empty(); });
      if (stop.stop_requested()) return;
      const int item = items_.front();
      items_.pop_front();
      lock.unlock();
      steps += handle(item, stop);
      lock.lock();
    }
  }

  long steps = 0;  // read once the body has ended

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<int> items_;
};

}  // namespace

int main() {
  Worker worker;
  worker.start();
  for (int i = 1; i <= 100; ++i) worker.push(i);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The worker may be asleep on its queue or in the middle of an item: the
  // request wakes it either way, and it ends by itself.
  const RyCoStopOutcome outcome = worker.stop_within(std::chrono::seconds(10));
  std::printf("the worker %s after %ld steps\n",
              outcome == RyCoStopOutcome::ended_by_itself ? "ended by itself" : "was stopped by force", worker.steps);
  return outcome == RyCoStopOutcome::ended_by_itself ? 0 : 1;
}
