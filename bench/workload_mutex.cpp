// mutex: RyCoMutex against std::mutex, on Google Benchmark. Each iteration
// locks, increments a counter the mutex guards, and unlocks. One thread
// measures the uncontended cost; n threads on one mutex measure contended
// throughput (Google Benchmark reports the wall time divided by the pairs of
// all threads together, so the inverse is the throughput). RyCoLock, the
// scoped guard, is timed uncontended beside them. Repetitions of different
// benchmarks are interleaved at random, as the other workloads rotate.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "rycolock.h"
#include "rycomutex.h"
#include "workloads.h"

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
}

}  // namespace vexaryco_bench
