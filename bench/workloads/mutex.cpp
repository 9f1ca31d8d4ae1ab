// mutex: RyCoMutex against std::mutex, on Google Benchmark. Each iteration
// locks, increments a counter the mutex guards, and unlocks. One thread
// measures the uncontended cost; n threads on one mutex measure contended
// throughput (Google Benchmark reports the wall time divided by the pairs of
// all threads together, so the inverse is the throughput). RyCoLock, the
// scoped guard, is timed uncontended beside them. Repetitions of different
// benchmarks are interleaved at random, as the other workloads rotate.
//
// The plain loop: what a program built as CMake's RelWithDebInfo (-O2, as
// distributions build) sees, without Google Benchmark's loop around it: a
// loop of lock, increment, unlock, timed as a whole, on a mutex at namespace
// scope and on one on the stack, on the main thread and on another thread.
// The peers alternate within each repetition.
//
// Fairness: a fixed number of threads lock, increment and unlock one mutex
// as fast as they can for a fixed time; each counts its own acquisitions.
// The figure is the smallest thread's share as a percentage of a fair share
// (the total over the thread count): 100 is perfectly fair, 0 a thread that
// never got the lock. The same runs give the contended throughput.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "rycolock.h"
#include "rycomutex.h"
#include "workloads/workloads.h"

namespace vexaryco_bench {
namespace {

const PeerName rycomutex{"rycomutex", "RyCoMutex"};
const PeerName rycolock{"rycolock", "RyCoLock (scoped)"};
const PeerName std_mutex{"std_mutex", "std::mutex"};

void bench_rycomutex(benchmark::State& state) {
  static RyCoMutex mutex;
  static std::uint64_t counter = 0;
  for (auto _ : state) {
    mutex.lock();
    benchmark::DoNotOptimize(++counter);
    mutex.unlock();
  }
}

void bench_rycolock(benchmark::State& state) {
  static RyCoMutex mutex;
  static std::uint64_t counter = 0;
  for (auto _ : state) {
    RyCoLock lock(mutex);
    benchmark::DoNotOptimize(++counter);
  }
}

void bench_std_mutex(benchmark::State& state) {
  static std::mutex mutex;
  static std::uint64_t counter = 0;
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(mutex);
    benchmark::DoNotOptimize(++counter);
  }
}

RyCoMutex plain_static_rycomutex;
std::mutex plain_static_std_mutex;
std::uint64_t plain_counter = 0;

// Nanoseconds per pair of `pairs` lock, increment, unlock on `mutex`. Not
// inlined, so that the loop is the same for every peer and mutex.
template <class Mutex>
__attribute__((noinline)) double plain_loop_ns(Mutex& mutex, std::uint64_t pairs) {
  const std::int64_t start = now_ns();
  for (std::uint64_t i = 0; i < pairs; ++i) {
    mutex.lock();
    ++plain_counter;
    mutex.unlock();
  }
  return static_cast<double>(now_ns() - start) / static_cast<double>(pairs);
}

template <class Mutex>
double plain_loop_on(Mutex* shared, bool other_thread, std::uint64_t pairs) {
  double ns = 0;
  auto run = [&] {
    if (shared != nullptr) {
      ns = plain_loop_ns(*shared, pairs);
    } else {
      Mutex local;
      ns = plain_loop_ns(local, pairs);
    }
  };
  if (other_thread) {
    std::thread thread(run);
    thread.join();
  } else {
    run();
  }
  return ns;
}

void run_plain_loop(const Config& config, Results& results) {
  const std::uint64_t pairs = config.quick ? 2000000 : 20000000;
  for (const bool other_thread : {false, true}) {
    for (const bool local : {false, true}) {
      const std::string where = std::string(local ? "local" : "static") + (other_thread ? "_other_thread" : "_main_thread");
      const Measure measure{"mutex", "plain_loop_" + where, "ns/pair", false, rycomutex.id};
      std::vector<Runner> runners;
      runners.push_back({rycomutex.label, [&, other_thread, local] {
                           results.add(measure, rycomutex, 1,
                                       plain_loop_on<RyCoMutex>(local ? nullptr : &plain_static_rycomutex,
                                                                other_thread, pairs));
                         }});
      runners.push_back({std_mutex.label, [&, other_thread, local] {
                           results.add(measure, std_mutex, 1,
                                       plain_loop_on<std::mutex>(local ? nullptr : &plain_static_std_mutex,
                                                                 other_thread, pairs));
                         }});
      run_rotated(runners, config.repetitions, "mutex, plain loop, " + where);
    }
  }
}

// Keeps every repetition's time per lock/unlock pair, by benchmark and thread
// count, and prints Google Benchmark's usual table on standard error.
// Repetitions arrive in random order; add() hands them to the results with
// the peers and thread counts in a fixed order, so that tables keep theirs.
class Collector : public benchmark::ConsoleReporter {
 public:
  Collector() : ConsoleReporter(OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const std::string& name = run.run_name.function_name;
      const int peer = name == rycomutex.id ? 0 : name == std_mutex.id ? 1 : 2;
      samples_.push_back({peer, static_cast<unsigned>(run.threads), run.GetAdjustedRealTime()});
    }
  }

  void add(Results& results) {
    std::stable_sort(samples_.begin(), samples_.end(), [](const Sample& a, const Sample& b) {
      return a.peer != b.peer ? a.peer < b.peer : a.threads < b.threads;
    });
    const PeerName* peers[] = {&rycomutex, &std_mutex, &rycolock};
    for (const Sample& sample : samples_) {
      const Measure measure{"mutex", sample.threads == 1 ? "uncontended" : "contended", "ns/pair", false,
                            rycomutex.id};
      results.add(measure, *peers[sample.peer], sample.threads, sample.ns);
    }
  }

 private:
  struct Sample {
    int peer;
    unsigned threads;
    double ns;
  };
  std::vector<Sample> samples_;
};

// One fairness run on a mutex of type Mutex: the smallest share in percent,
// and the throughput in million lock/unlock pairs a second.
template <class Mutex>
void fairness_run(unsigned threads, double seconds, double& min_share, double& throughput) {
  Mutex mutex;
  std::uint64_t guarded = 0;
  std::vector<std::uint64_t> counts(threads, 0);
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      std::uint64_t own = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        mutex.lock();
        benchmark::DoNotOptimize(++guarded);
        mutex.unlock();
        ++own;
      }
      counts[i] = own;
    });
  }
  while (ready.load() != threads) std::this_thread::yield();
  const auto start = now_ns();
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  const auto elapsed = now_ns() - start;
  for (std::thread& worker : workers) worker.join();
  std::uint64_t total = 0;
  for (std::uint64_t count : counts) total += count;
  const std::uint64_t least = *std::min_element(counts.begin(), counts.end());
  min_share = total == 0 ? 0 : 100.0 * static_cast<double>(least) * threads / static_cast<double>(total);
  throughput = static_cast<double>(total) / (static_cast<double>(elapsed) / 1e9) / 1e6;
}

void run_fairness(const Config& config, Results& results) {
  const unsigned threads = config.fairness_threads;
  const Measure share{"mutex", "fairness", "% of a fair share, smallest thread", true, rycomutex.id};
  const Measure throughput{"mutex", "fair_throughput", "M pairs/s", true, rycomutex.id};
  std::vector<Runner> runners;
  auto runner = [&](const PeerName& peer, auto run) {
    runners.push_back({peer.label, [&, peer, run] {
      double min_share = 0;
      double pairs = 0;
      run(threads, config.fairness_seconds, min_share, pairs);
      results.add(share, peer, threads, min_share);
      results.add(throughput, peer, threads, pairs);
    }});
  };
  runner(rycomutex, fairness_run<RyCoMutex>);
  runner(std_mutex, fairness_run<std::mutex>);
  run_rotated(runners, config.repetitions, "mutex fairness, " + std::to_string(threads) + " threads");
}

// A waiter's processor time while the mutex is held for long: a holder takes
// the mutex for 1 to 20 ms at a time (a fixed sequence), lets go for 100 us;
// a waiter locks and unlocks it over and over. The figure is the waiter's
// processor time per lock, in microseconds: what it burns spinning and
// sleeping while it waits.
template <class Mutex>
double cpu_per_long_wait_us(int holds) {
  Mutex mutex;
  std::atomic<bool> done{false};
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    for (int i = 0; i < holds; ++i) {
      mutex.lock();
      holding = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1 + (i * 7) % 20));
      holding = false;
      mutex.unlock();
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    done = true;
  });
  std::uint64_t waits = 0;
  double spent = 0;
  auto cpu_us = [] {
    timespec now{};
    (void)clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
  };
  while (!done) {
    if (!holding) {
      std::this_thread::yield();
      continue;
    }
    const double before = cpu_us();
    mutex.lock();
    spent += cpu_us() - before;
    mutex.unlock();
    ++waits;
    while (holding && !done) std::this_thread::yield();  // the holder's next turn
  }
  holder.join();
  return waits == 0 ? 0 : spent / static_cast<double>(waits);
}

// n threads drain one shared queue of items under the mutex until it is
// empty, each item a short piece of work outside the lock: millions of items
// a second.
template <class Mutex>
double drain_per_second(unsigned threads, std::uint64_t items) {
  Mutex mutex;
  std::vector<std::uint64_t> queue(items);
  std::size_t next = 0;
  std::atomic<std::uint64_t> sum{0};
  const std::int64_t elapsed = run_together_ns(threads, [&] {
    std::uint64_t local = 0;
    for (;;) {
      mutex.lock();
      if (next == queue.size()) {
        mutex.unlock();
        break;
      }
      const std::uint64_t item = queue[next] + next;
      ++next;
      mutex.unlock();
      for (int k = 0; k < 50; ++k) local = local * 31 + item;
    }
    sum.fetch_add(local);
  });
  benchmark::DoNotOptimize(sum.load());
  return static_cast<double>(items) / (static_cast<double>(elapsed) / 1e9) / 1e6;
}

void run_waits(const Config& config, Results& results) {
  const int holds = config.quick ? 10 : 40;
  const Measure cpu{"mutex", "cpu_per_long_wait", "us of CPU per wait", false, rycomutex.id};
  std::vector<Runner> runners;
  runners.push_back({rycomutex.label, [&] { results.add(cpu, rycomutex, 2, cpu_per_long_wait_us<RyCoMutex>(holds)); }});
  runners.push_back({std_mutex.label, [&] { results.add(cpu, std_mutex, 2, cpu_per_long_wait_us<std::mutex>(holds)); }});
  run_rotated(runners, config.repetitions, "mutex, waits for long holds");

  const Measure drain{"mutex", "drain_queue", "M items/s", true, rycomutex.id};
  const std::uint64_t items = config.quick ? 200000 : 1000000;
  for (unsigned n : config.thread_counts) {
    if (n < 2) continue;
    std::vector<Runner> drains;
    drains.push_back({rycomutex.label, [&, n] { results.add(drain, rycomutex, n, drain_per_second<RyCoMutex>(n, items)); }});
    drains.push_back({std_mutex.label, [&, n] { results.add(drain, std_mutex, n, drain_per_second<std::mutex>(n, items)); }});
    run_rotated(drains, config.repetitions, "mutex, draining a queue, " + std::to_string(n) + " threads");
  }
}

}  // namespace

void run_mutex(const Config& config, Results& results) {
  std::vector<int> contended;
  for (unsigned n : config.thread_counts) {
    if (n > 1) contended.push_back(static_cast<int>(n));
  }
  auto threads = [&](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kNanosecond)->UseRealTime()->Threads(1);
    for (int n : contended) b->Threads(n);
  };
  threads(benchmark::RegisterBenchmark(rycomutex.id.c_str(), bench_rycomutex));
  threads(benchmark::RegisterBenchmark(std_mutex.id.c_str(), bench_std_mutex));
  benchmark::RegisterBenchmark(rycolock.id.c_str(), bench_rycolock)
      ->Unit(benchmark::kNanosecond)
      ->UseRealTime()
      ->Threads(1);

  std::vector<std::string> arguments = {
      "vexaryco_bench",
      "--benchmark_repetitions=" + std::to_string(config.repetitions),
      "--benchmark_min_time=" + std::to_string(config.mutex_min_seconds),
      "--benchmark_enable_random_interleaving=true",
  };
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(&argument[0]);
  int argc = static_cast<int>(argv.size());
  benchmark::Initialize(&argc, argv.data());
  Collector collector;
  collector.SetOutputStream(&std::cerr);
  collector.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  collector.add(results);
  run_plain_loop(config, results);
  run_fairness(config, results);
  run_waits(config, results);
}

}  // namespace vexaryco_bench
