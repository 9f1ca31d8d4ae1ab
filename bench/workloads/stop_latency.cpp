// stop_latency: how long RyCoThread::stop() takes, from the call to its
// return, for a body that computes, one asleep in std::this_thread::sleep_for,
// one waiting on a std::condition_variable and one blocked in a read of an
// empty pipe. Each figure is the median of its repetitions' means. (The stop
// workload stops 100 sleeping bodies, one after another and all at once.)
//
// Beside them, for the three blocked bodies, the peer: a plain pthread in the
// same call, ended by pthread_cancel + pthread_join (the calls are
// cancellation points). For both, the median and the 99th percentile of the
// rounds of each repetition.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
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

struct Times {
  double mean;
  double median;
  double p99;
};

Times times_of(std::vector<double>& samples) {
  double total = 0;
  for (double sample : samples) total += sample;
  std::sort(samples.begin(), samples.end());
  const std::size_t p99 = std::min(samples.size() - 1, samples.size() * 99 / 100);
  return {total / static_cast<double>(samples.size()), samples[samples.size() / 2], samples[p99]};
}

// Microseconds from stop() to its return, over `rounds` bodies, each given a
// moment to settle into its work first.
Times stop_us(const Shape& shape, int rounds) {
  std::vector<double> samples;
  for (int round = 0; round < rounds; ++round) {
    Body body(shape.work);
    body.start();
    while (!body.started.load(std::memory_order_acquire)) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::int64_t start = now_ns();
    body.stop();
    samples.push_back(static_cast<double>(now_ns() - start) / 1e3);
  }
  return times_of(samples);
}

// The peer's bodies: the same blocking calls on a plain pthread, with a
// mutex and condition variable of their own.
pthread_mutex_t peer_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t peer_cv = PTHREAD_COND_INITIALIZER;
std::atomic<bool> peer_started{false};

extern "C" void unlock_peer_mutex(void*) { (void)pthread_mutex_unlock(&peer_mutex); }

extern "C" void* peer_asleep(void*) {
  peer_started.store(true, std::memory_order_release);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(10));
}

extern "C" void* peer_condition(void*) {
  peer_started.store(true, std::memory_order_release);
  (void)pthread_mutex_lock(&peer_mutex);
  pthread_cleanup_push(&unlock_peer_mutex, nullptr);
  for (;;) (void)pthread_cond_wait(&peer_cv, &peer_mutex);
  pthread_cleanup_pop(1);
  return nullptr;
}

extern "C" void* peer_pipe_read(void*) {
  peer_started.store(true, std::memory_order_release);
  char byte = 0;
  for (;;) (void)!read(pipe_ends[0], &byte, 1);
}

struct PeerShape {
  PeerName name;
  void* (*body)(void*);
};

const std::vector<PeerShape>& peer_shapes() {
  static const std::vector<PeerShape> made = {
      {{"cancel_asleep", "pthread_cancel + join, asleep (sleep_for)"}, &peer_asleep},
      {{"cancel_condition", "pthread_cancel + join, condition variable wait"}, &peer_condition},
      {{"cancel_pipe_read", "pthread_cancel + join, pipe read"}, &peer_pipe_read},
  };
  return made;
}

// Microseconds from pthread_cancel to pthread_join's return, over `rounds`
// threads settled into their call as the library's bodies are.
Times cancel_us(const PeerShape& shape, int rounds) {
  std::vector<double> samples;
  for (int round = 0; round < rounds; ++round) {
    peer_started.store(false);
    pthread_t thread{};
    if (pthread_create(&thread, nullptr, shape.body, nullptr) != 0) {
      throw std::runtime_error("stop_latency: pthread_create failed");
    }
    while (!peer_started.load(std::memory_order_acquire)) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::int64_t start = now_ns();
    if (pthread_cancel(thread) != 0 || pthread_join(thread, nullptr) != 0) {
      throw std::runtime_error("stop_latency: pthread_cancel or pthread_join failed");
    }
    samples.push_back(static_cast<double>(now_ns() - start) / 1e3);
  }
  return times_of(samples);
}

}  // namespace

void run_stop_latency(const Config& config, Results& results) {
  if (pipe(pipe_ends) != 0) return;
  const int rounds = config.quick ? 20 : 100;
  const Measure latency{"stop_latency", "stop", "us", false, "computing"};
  // The blocked bodies beside pthread_cancel of the same call: each shape
  // its own row, so that the ratio is to its own peer.
  auto median_of = [](const std::string& shape) {
    return Measure{"stop_latency", "median_" + shape, "us", false, "cancel_" + shape};
  };
  auto p99_of = [](const std::string& shape) {
    return Measure{"stop_latency", "p99_" + shape, "us", false, "cancel_" + shape};
  };
  std::vector<Runner> runners;
  for (const Shape& shape : shapes()) {
    runners.push_back({shape.name.label, [&, rounds] {
      const Times seen = stop_us(shape, rounds);
      results.add(latency, shape.name, 1, seen.mean);
      if (shape.name.id == "computing") return;
      results.add(median_of(shape.name.id), shape.name, 1, seen.median);
      results.add(p99_of(shape.name.id), shape.name, 1, seen.p99);
    }});
  }
  for (const PeerShape& shape : peer_shapes()) {
    runners.push_back({shape.name.label, [&, rounds] {
      const Times seen = cancel_us(shape, rounds);
      const std::string id = shape.name.id.substr(std::string("cancel_").size());
      results.add(median_of(id), shape.name, 1, seen.median);
      results.add(p99_of(id), shape.name, 1, seen.p99);
    }});
  }
  run_rotated(runners, config.repetitions, "stop latency, one body at a time");
}

}  // namespace vexaryco_bench
