/*
 * Keeps the current run's description and start time under a mutex, and ends the process from a
 * detached polling thread once the run exceeds 300 s. The first watch() or finished() starts that
 * thread; later calls only update the shared state.
 */
#include "watchdog.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace vexaryco_bench {
namespace {

constexpr auto limit = std::chrono::seconds(300);

struct State {
  std::mutex mutex;
  bool watching = false;
  std::string what;
  std::chrono::steady_clock::time_point started;
};

State& state() {
  static State* instance = [] {
    auto* s = new State;  // never destroyed: the watching thread outlives main
    std::thread([s] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->watching && std::chrono::steady_clock::now() - s->started > limit) {
          std::fprintf(stderr, "\nbenchmark suite stopped: %s has not finished after %lld s\n", s->what.c_str(),
                       static_cast<long long>(limit.count()));
          std::_Exit(EXIT_FAILURE);
        }
      }
    }).detach();
    return s;
  }();
  return *instance;
}

}  // namespace

void watch(const std::string& what) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.watching = true;
  s.what = what;
  // Each call restarts the clock, so the limit applies to a single run and not to a whole series.
  s.started = std::chrono::steady_clock::now();
}

void finished() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.watching = false;
}

}  // namespace vexaryco_bench
