#include "config.h"

#include <algorithm>
#include <thread>

namespace vexaryco_bench {
namespace {

std::vector<unsigned> counts_up_to(unsigned cores, std::vector<unsigned> wanted) {
  std::vector<unsigned> counts;
  for (unsigned n : wanted) {
    if (n >= 1 && n <= cores && std::find(counts.begin(), counts.end(), n) == counts.end()) counts.push_back(n);
  }
  std::sort(counts.begin(), counts.end());
  return counts;
}

}  // namespace

Config make_config(bool quick) {
  Config config;
  config.quick = quick;
  config.cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned cores = config.cores;
  if (quick) {
    config.repetitions = 3;
    config.thread_counts = counts_up_to(cores, {1, 4, cores});
    config.cpu_thread_counts = counts_up_to(cores, {1, 4, cores - 1, cores});
    config.tiny_tasks = 200000;
    config.cpu_tasks = 5000;
    config.batch_rounds = 200;
    config.spawn_depth = 14;
    config.memory_tasks = 1000000;
    config.memory_repetitions = 1;
    config.mutex_min_seconds = 0.05;
  } else {
    config.repetitions = 5;
    config.thread_counts = counts_up_to(cores, {1, 2, 4, 8, cores});
    config.cpu_thread_counts = counts_up_to(cores, {1, 2, 4, 8, cores - 1, cores});
    config.tiny_tasks = 1000000;
    config.cpu_tasks = 20000;
    config.batch_rounds = 1000;
    config.spawn_depth = 16;
    config.memory_tasks = 1000000;
    config.memory_repetitions = 3;
    config.mutex_min_seconds = 0.2;
  }
  config.cpu_task_microseconds = 20;
  config.batch_size = 64;
  return config;
}

}  // namespace vexaryco_bench
