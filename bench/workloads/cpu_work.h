// The arithmetic of the cpu workload: a chain of xorshift steps, each
// depending on the one before, so that it neither vectorises nor folds, with
// its length calibrated to a wanted duration on this machine.
#ifndef VEXARYCO_BENCH_WORKLOADS_CPU_WORK_H
#define VEXARYCO_BENCH_WORKLOADS_CPU_WORK_H

#include <cstdint>

namespace vexaryco_bench {

inline std::uint64_t spin(std::uint64_t steps, std::uint64_t seed) {
  std::uint64_t x = 2 * seed + 1;
  for (std::uint64_t i = 0; i < steps; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
  }
  return x;
}

// Keeps a result the compiler would otherwise drop.
inline void keep(std::uint64_t value) { asm volatile("" : : "r"(value)); }

// The number of steps that take about `microseconds` on one thread here (the
// fastest of several timings, so a busy moment does not inflate it).
std::uint64_t steps_for(double microseconds);

}  // namespace vexaryco_bench

#endif  // VEXARYCO_BENCH_WORKLOADS_CPU_WORK_H
