// Wall-clock time for the suite: a monotonic nanosecond count, and the pause
// taken before each measured run so that the threads of the run before it
// (oneTBB and OpenMP workers spin for a while once they run dry) have gone
// to sleep and leave the cores free.
#ifndef VEXARYCO_BENCH_CLOCK_H
#define VEXARYCO_BENCH_CLOCK_H

#include <chrono>
#include <cstdint>
#include <thread>

namespace vexaryco_bench {

inline std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// How long the adding and the running of one run took. Peers that start
// tasks as soon as they are added (oneTBB, Boost.Asio, OpenMP, the
// std::function pool) run tasks during add_ns already; total_ns() is the
// figure that compares across all of them.
struct Phases {
  std::int64_t add_ns;
  std::int64_t run_ns;
  std::int64_t total_ns() const { return add_ns + run_ns; }
};

}  // namespace vexaryco_bench

#endif  // VEXARYCO_BENCH_CLOCK_H
