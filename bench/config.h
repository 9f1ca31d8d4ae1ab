// What the suite runs: thread counts, sizes and repetitions, for the full run
// and for the quick one.
#ifndef VEXARYCO_BENCH_CONFIG_H
#define VEXARYCO_BENCH_CONFIG_H

#include <cstdint>
#include <vector>

namespace vexaryco_bench {

// One cost level of the fine-grained workload: a picture of width x height
// items, each of about `microseconds`.
struct FineLevel {
  double microseconds;
  unsigned width;
  unsigned height;
  std::uint64_t items() const { return std::uint64_t{width} * height; }
};

struct Config {
  bool quick = false;
  unsigned repetitions = 0;
  // The CPUs this process may use (its affinity mask and cgroup quota).
  unsigned cores = 0;
  // 1, 2, 4, 8 (those below the core count) and the core count; or those of
  // --threads.
  std::vector<unsigned> thread_counts;
  // The same and the core count minus one, where the cpu target ends.
  std::vector<unsigned> cpu_thread_counts;

  std::uint64_t tiny_tasks = 0;
  std::uint64_t cpu_tasks = 0;
  double cpu_task_microseconds = 0;
  std::vector<FineLevel> fine_levels;
  // The fine workload's runs are short beside the machine's jitter, so it
  // repeats them more often than the rest.
  unsigned fine_repetitions = 0;
  // The fine workload's uneven picture: the Mandelbrot set at this size,
  // with this iteration limit.
  unsigned mandelbrot_width = 0;
  unsigned mandelbrot_height = 0;
  unsigned mandelbrot_limit = 0;
  std::uint64_t batch_rounds = 0;
  std::uint64_t batch_size = 0;
  unsigned spawn_depth = 0;
  std::uint64_t memory_tasks = 0;
  unsigned memory_repetitions = 0;
  double mutex_min_seconds = 0;
  // The fairness run: this many threads on one mutex for this long.
  unsigned fairness_threads = 0;
  double fairness_seconds = 0;

  // The largest of thread_counts, where the memory workload runs.
  unsigned largest_count() const { return thread_counts.empty() ? 1 : thread_counts.back(); }
};

// `threads`, when not empty, replaces both lists of thread counts.
Config make_config(bool quick, const std::vector<unsigned>& threads);

}  // namespace vexaryco_bench

#endif  // VEXARYCO_BENCH_CONFIG_H
