// What the figures were measured on: the machine, the compiler, the peers'
// versions, and the machine's load before and after the run (the suite may
// share the machine with other work, which makes absolute figures noisy).
#ifndef VEXARYCO_BENCH_MACHINE_H
#define VEXARYCO_BENCH_MACHINE_H

#include <string>

namespace vexaryco_bench {

struct Machine {
  unsigned cores = 0;
  std::string cpu_model;
  std::string system;
  std::string compiler;
  std::string build_type;
  std::string peers;  // oneTBB, Boost and OpenMP versions
  std::string date;   // UTC, when the suite started
  std::string load_at_start;
  std::string load_at_end;
};

// Everything but load_at_end, which the caller fills in with load_average().
Machine describe_machine();
// The one-minute load average, as /proc/loadavg gives it.
std::string load_average();

}  // namespace vexaryco_bench

#endif  // VEXARYCO_BENCH_MACHINE_H
