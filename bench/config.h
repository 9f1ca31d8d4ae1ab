// What the suite runs: thread counts, sizes and repetitions, for the full run
// and for the quick one.
#ifndef VEXARYCO_BENCH_CONFIG_H
#define VEXARYCO_BENCH_CONFIG_H

#include <cstdint>
#include <vector>

namespace vexaryco_bench {

struct Config {
  bool quick = false;
  unsigned repetitions = 0;
  unsigned cores = 0;
  // 1, 2, 4, 8 (those below the core count) and the core count.
  std::vector<unsigned> thread_counts;
  // The same and the core count minus one, where the cpu target ends.
  std::vector<unsigned> cpu_thread_counts;

  std::uint64_t tiny_tasks = 0;
  std::uint64_t cpu_tasks = 0;
  double cpu_task_microseconds = 0;
  std::uint64_t batch_rounds = 0;
  std::uint64_t batch_size = 0;
  unsigned spawn_depth = 0;
  std::uint64_t memory_tasks = 0;
  unsigned memory_repetitions = 0;
  double mutex_min_seconds = 0;
};

Config make_config(bool quick);

}  // namespace vexaryco_bench

#endif  // VEXARYCO_BENCH_CONFIG_H
