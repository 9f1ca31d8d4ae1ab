// ends: what a thread's end costs once the program has many mutexes, and
// making and destroying mutexes from several threads at once.
//
// With 0, 10^3, 10^5 and 10^6 live RyCoMutex objects (each locked and
// unlocked once, so that every one has been used), a pool run of 64 empty
// tasks on n workers and a RyCoThread start + wait of an empty body, each
// timed over many rounds; the ratio is to the same with no live mutex, which
// a thread's end should not notice.
//
// Mutexes made and destroyed, each locked once in between, by n threads at
// once for a fixed count each: millions a second over all threads, RyCoMutex
// beside std::mutex.
//
// A thread's start and end beside std::thread's: RyCoThread start + wait of
// an empty body against std::thread create + join, one at a time (n = 1) and
// 8 at once (n = 8: all started, then all waited for), each figure the
// median over many rounds of one round's time, the two peers one after the
// other in each repetition.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rycocallabletask.h"
#include "rycolock.h"
#include "rycomutex.h"
#include "rycotaskmanager.h"
#include "rycothread.h"
#include "workloads/workloads.h"

namespace vexaryco_bench {
namespace {

const PeerName rycomutex{"rycomutex", "RyCoMutex"};
const PeerName std_mutex{"std_mutex", "std::mutex"};

struct LiveCount {
  std::uint64_t count;
  PeerName name;
};

const std::vector<LiveCount>& live_counts(bool quick) {
  static const std::vector<LiveCount> full = {
      {0, {"live_0", "no live mutex"}},
      {1000, {"live_1e3", "10^3 live mutexes"}},
      {100000, {"live_1e5", "10^5 live mutexes"}},
      {1000000, {"live_1e6", "10^6 live mutexes"}},
  };
  static const std::vector<LiveCount> small(full.begin(), full.begin() + 3);
  return quick ? small : full;
}

class Empty : public RyCoThread {
 public:
  void run() override {}
};

constexpr int kTasksPerRun = 64;

// Microseconds per pool run of 64 empty tasks on n workers, over `rounds`.
double pool_run_us(unsigned workers, int rounds) {
  RyCoTaskManager manager(workers);
  std::atomic<int> ran{0};
  const std::int64_t start = now_ns();
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < kTasksPerRun; ++i) add_callable_task(manager, [&ran] { ran.fetch_add(1); });
    manager.run_tasks_and_wait();
  }
  const std::int64_t elapsed = now_ns() - start;
  if (ran != rounds * kTasksPerRun) throw std::runtime_error("ends: a task did not run once");
  return static_cast<double>(elapsed) / 1e3 / rounds;
}

double start_wait_us(int rounds) {
  Empty thread;
  const std::int64_t start = now_ns();
  for (int round = 0; round < rounds; ++round) {
    thread.start();
    thread.wait();
  }
  return static_cast<double>(now_ns() - start) / 1e3 / rounds;
}

double median_of(std::vector<double>& samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// The median over `rounds` of the microseconds to start `count` threads of
// an empty body and wait for them all.
double library_start_wait_us(unsigned count, int rounds) {
  std::vector<Empty> threads(count);
  std::vector<double> samples;
  for (int round = 0; round < rounds; ++round) {
    const std::int64_t start = now_ns();
    for (Empty& thread : threads) thread.start();
    for (Empty& thread : threads) thread.wait();
    samples.push_back(static_cast<double>(now_ns() - start) / 1e3);
  }
  return median_of(samples);
}

double std_thread_create_join_us(unsigned count, int rounds) {
  std::vector<std::thread> threads(count);
  std::vector<double> samples;
  for (int round = 0; round < rounds; ++round) {
    const std::int64_t start = now_ns();
    for (std::thread& thread : threads) thread = std::thread([] {});
    for (std::thread& thread : threads) thread.join();
    samples.push_back(static_cast<double>(now_ns() - start) / 1e3);
  }
  return median_of(samples);
}

template <class Mutex>
double create_destroy_per_second(unsigned threads, std::uint64_t each) {
  const std::int64_t elapsed = run_together_ns(threads, [each] {
    for (std::uint64_t k = 0; k < each; ++k) {
      auto mutex = std::make_unique<Mutex>();
      mutex->lock();
      mutex->unlock();
    }
  });
  return static_cast<double>(each) * threads / (static_cast<double>(elapsed) / 1e9) / 1e6;
}

}  // namespace

void run_ends(const Config& config, Results& results) {
  const int rounds = config.quick ? 50 : 400;
  const Measure pool{"ends", "pool_run_64_tasks", "us/run", false, "live_0"};
  const Measure start_wait{"ends", "start_and_wait", "us", false, "live_0"};
  for (const LiveCount& live : live_counts(config.quick)) {
    std::unique_ptr<RyCoMutex[]> mutexes(new RyCoMutex[live.count]);
    for (std::uint64_t i = 0; i < live.count; ++i) RyCoLock lock(mutexes[i]);
    for (unsigned n : config.thread_counts) {
      if (n < 2) continue;  // one worker runs the tasks on the caller's thread
      std::vector<Runner> runners;
      runners.push_back({live.name.label, [&, n] { results.add(pool, live.name, n, pool_run_us(n, rounds)); }});
      run_rotated(runners, config.repetitions,
                  "ends, pool run, " + live.name.label + ", " + std::to_string(n) + " workers");
    }
    std::vector<Runner> runners;
    runners.push_back({live.name.label, [&] { results.add(start_wait, live.name, 1, start_wait_us(rounds)); }});
    run_rotated(runners, config.repetitions, "ends, start and wait, " + live.name.label);
  }

  const PeerName library_thread{"rycothread", "RyCoThread start + wait"};
  const PeerName std_thread{"std_thread", "std::thread create + join"};
  const Measure thread_start{"ends", "thread_start", "us", false, std_thread.id};
  for (unsigned n : {1u, 8u}) {
    std::vector<Runner> runners;
    runners.push_back({library_thread.label, [&, n] {
      results.add(thread_start, library_thread, n, library_start_wait_us(n, rounds));
    }});
    runners.push_back({std_thread.label, [&, n] {
      results.add(thread_start, std_thread, n, std_thread_create_join_us(n, rounds));
    }});
    run_rotated(runners, config.repetitions, "ends, thread start and end, " + std::to_string(n) + " at once");
  }

  const Measure made{"ends", "create_destroy", "M mutexes/s over all threads", true, rycomutex.id};
  const std::uint64_t each = config.quick ? 100000 : 1000000;
  for (unsigned n : config.thread_counts) {
    std::vector<Runner> runners;
    runners.push_back({rycomutex.label, [&, n] {
      results.add(made, rycomutex, n, create_destroy_per_second<RyCoMutex>(n, each / n));
    }});
    runners.push_back({std_mutex.label, [&, n] {
      results.add(made, std_mutex, n, create_destroy_per_second<std::mutex>(n, each / n));
    }});
    run_rotated(runners, config.repetitions, "ends, create and destroy, " + std::to_string(n) + " threads");
  }
}

}  // namespace vexaryco_bench
