/*
 * Turns the quick flag and an optional list of thread counts into a filled Config. The sizes and
 * repetitions depend on the flag, the default thread counts on the usable CPUs; explicit counts
 * are applied last and so override the defaults of either mode.
 */
#include "config.h"

#include <algorithm>

#include "usable_cpus.h"

namespace vexaryco_bench {
namespace {

// Filters, deduplicates and sorts the candidates; Config::largest_count() takes the last element
// and relies on the ascending order.
std::vector<unsigned> counts_up_to(unsigned cores, std::vector<unsigned> wanted) {
  std::vector<unsigned> counts;
  for (unsigned n : wanted) {
    if (n >= 1 && n <= cores && std::find(counts.begin(), counts.end(), n) == counts.end()) counts.push_back(n);
  }
  std::sort(counts.begin(), counts.end());
  return counts;
}

}  // namespace

Config make_config(bool quick, const std::vector<unsigned>& threads) {
  Config config;
  config.quick = quick;
  config.cores = vexaryco_internal::usable_cpus();
  const unsigned cores = config.cores;
  if (quick) {
    config.repetitions = 3;
    config.fine_repetitions = 3;
    config.thread_counts = counts_up_to(cores, {1, 4, cores});
    // With 4 cores the candidates 1, 4, 3, 4 become 1, 3, 4; with 1 core, cores - 1 is 0 and is
    // dropped.
    config.cpu_thread_counts = counts_up_to(cores, {1, 4, cores - 1, cores});
    config.tiny_tasks = 200000;
    config.cpu_tasks = 5000;
    // Items get fewer as they get dearer: 256 x 160 at 1 us is about 41 ms on one thread, 40 x 25
    // at 100 us is 100 ms.
    config.fine_levels = {{1, 256, 160}, {10, 128, 80}, {100, 40, 25}};
    config.mandelbrot_width = 512;
    config.mandelbrot_height = 384;
    config.batch_rounds = 200;
    config.spawn_depth = 14;
    config.memory_tasks = 1000000;
    config.memory_repetitions = 1;
    config.mutex_min_seconds = 0.05;
    config.fairness_seconds = 0.5;
  } else {
    config.repetitions = 5;
    config.fine_repetitions = 9;
    config.thread_counts = counts_up_to(cores, {1, 2, 4, 8, cores});
    config.cpu_thread_counts = counts_up_to(cores, {1, 2, 4, 8, cores - 1, cores});
    config.tiny_tasks = 1000000;
    config.cpu_tasks = 20000;
    // About half a second of work on one thread at each level but the
    // cheapest (0.2 s).
    config.fine_levels = {{1, 512, 384}, {10, 256, 192}, {100, 96, 64}};
    config.mandelbrot_width = 1024;
    config.mandelbrot_height = 768;
    config.batch_rounds = 1000;
    config.spawn_depth = 16;
    config.memory_tasks = 1000000;
    config.memory_repetitions = 3;
    config.mutex_min_seconds = 0.2;
    config.fairness_seconds = 2;
  }
  if (!threads.empty()) {
    // The limit ~0u lets requested counts exceed the usable CPUs; 4,1,4 still becomes 1, 4.
    config.thread_counts = counts_up_to(~0u, threads);
    config.cpu_thread_counts = config.thread_counts;
  }
  config.cpu_task_microseconds = 20;
  config.mandelbrot_limit = 1000;
  config.batch_size = 64;
  config.fairness_threads = 8;
  return config;
}

}  // namespace vexaryco_bench
