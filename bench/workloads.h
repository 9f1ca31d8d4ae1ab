// The suite's workloads. Each runs every peer at every thread count of the
// configuration and adds its figures to the results; each checks after every
// repetition that each task ran exactly once (tally.h).
#ifndef VEXARYCO_BENCH_WORKLOADS_H
#define VEXARYCO_BENCH_WORKLOADS_H

#include <string>

#include "config.h"
#include "results.h"

namespace vexaryco_bench {

// tiny: many empty tasks added, then run; add, run and total per task.
void run_tiny(const Config& config, Results& results);
// cpu: tasks of about 20 us of arithmetic; time, speedup over a plain loop
// on one thread, and that speedup as a share of the thread count.
void run_cpu(const Config& config, Results& results);
// batches: many rounds of a few tiny tasks, each round a run of its own: a
// run's fixed cost, beside creating and joining as many threads.
void run_batches(const Config& config, Results& results);
// spawn: one task that adds two children, each adding two, to a fixed depth.
void run_spawn(const Config& config, Results& results);
// memory: peak resident memory while every tiny task is queued, each peer in
// a fresh process (`self` is this program's path).
void run_memory(const Config& config, Results& results, const std::string& self);
// The child's side of the memory workload: prints its figures on standard
// output; returns the process's exit status.
int memory_child(const std::string& peer, unsigned threads, std::uint64_t tasks);
// mutex: RyCoMutex against std::mutex, uncontended and contended, on Google
// Benchmark.
void run_mutex(const Config& config, Results& results);

}  // namespace vexaryco_bench

#endif  // VEXARYCO_BENCH_WORKLOADS_H
