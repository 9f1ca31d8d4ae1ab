// stop_latency: how long RyCoThread::stop() takes, from the call to its
// return, for a body that computes, one asleep in std::this_thread::sleep_for,
// one waiting on a std::condition_variable and one blocked in a read of an
// empty pipe. Each figure is the median of its repetitions' means. (The stop
// workload stops 100 sleeping bodies, one after another and all at once.)
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "rycothread.h"
#include "workloads/workloads.h"

namespace vexaryco_bench {
namespace {

class Body : public RyCoThread {
 public:
  explicit Body(std::function<void(Body&)> work) : work_(std::move(work)) {}
  void run() override {
    started.store(true, std::memory_order_release);
    work_(*this);
  }
  std::atomic<bool> started{false};
  std::atomic<std::uint64_t> spins{0};

 private:
  const std::function<void(Body&)> work_;
};

struct Shape {
  PeerName name;
  std::function<void(Body&)> work;
};

std::mutex cv_mutex;
std::condition_variable cv;
int pipe_ends[2] = {-1, -1};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> made = {
      {{"computing", "computing"}, [](Body& body) {
         for (;;) body.spins.fetch_add(1, std::memory_order_relaxed);
       }},
      {{"asleep", "asleep (sleep_for)"}, [](Body&) {
         for (;;) std::this_thread::sleep_for(std::chrono::seconds(10));
       }},
      {{"condition", "condition variable wait"}, [](Body&) {
         std::unique_lock<std::mutex> lock(cv_mutex);
         for (;;) cv.wait(lock);
       }},
      {{"pipe_read", "pipe read"}, [](Body&) {
         char byte = 0;
         for (;;) (void)!read(pipe_ends[0], &byte, 1);
       }},
  };
  return made;
}

// Microseconds from stop() to its return, averaged over `rounds` bodies,
// each given a moment to settle into its work first.
double stop_us(const Shape& shape, int rounds) {
  double total = 0;
  for (int round = 0; round < rounds; ++round) {
    Body body(shape.work);
    body.start();
    while (!body.started.load(std::memory_order_acquire)) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::int64_t start = now_ns();
    body.stop();
    total += static_cast<double>(now_ns() - start) / 1e3;
  }
  return total / rounds;
}

}  // namespace

void run_stop_latency(const Config& config, Results& results) {
  if (pipe(pipe_ends) != 0) return;
  const int rounds = config.quick ? 10 : 50;
  const Measure latency{"stop_latency", "stop", "us", false, "computing"};
  std::vector<Runner> runners;
  for (const Shape& shape : shapes()) {
    runners.push_back({shape.name.label, [&, rounds] { results.add(latency, shape.name, 1, stop_us(shape, rounds)); }});
  }
  run_rotated(runners, config.repetitions, "stop latency, one body at a time");
}

}  // namespace vexaryco_bench
