// The suite's workloads, and the loop the task workloads share. Each runs
// its peers at every thread count of the configuration and adds its figures
// to the results; each checks after every repetition that each task ran
// exactly once (tally.h).
#ifndef VEXARYCO_BENCH_WORKLOADS_WORKLOADS_H
#define VEXARYCO_BENCH_WORKLOADS_WORKLOADS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "peers/peers.h"
#include "results.h"
#include "support.h"

namespace vexaryco_bench {

// tiny: many empty tasks added, then run; add, run and total per task.
void run_tiny(const Config& config, Results& results);
// cpu: tasks of about 20 us of arithmetic; time, speedup over a plain loop
// on one thread, and that speedup as a share of the thread count.
void run_cpu(const Config& config, Results& results);
// fine: pictures rendered one item per pixel, at about 1, 10 and 100 us a
// pixel, and the Mandelbrot set by pixel and by row: the library's range
// helpers (both schedules) and one task per item against OpenMP's parallel
// for with schedule(dynamic, 1), oneTBB's parallel_for (simple and auto
// partitioner) and oneTBB's task_group.
void run_fine(const Config& config, Results& results);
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
// Benchmark; and the fairness of each over a fixed time.
void run_mutex(const Config& config, Results& results);
// ends: a pool run and a thread's start and wait with 0 to 10^6 live
// mutexes; mutexes made and destroyed by n threads at once.
void run_ends(const Config& config, Results& results);
// stop_latency: how long a forced stop takes, for a body that computes,
// sleeps, waits on a condition variable or reads a pipe.
void run_stop_latency(const Config& config, Results& results);

// stop: 100 sleeping threads stopped, one after another and all at once.
void run_stop(const Config& config, Results& results);
// team: a fork-join run's fixed cost (no work, 64 tiny items, 64 items of
// 10 us, 4,096 trivial indices) for RyCoTeam beside OpenMP, oneTBB and the
// manager, and the processor time an idle team uses.
void run_team(const Config& config, Results& results);

// range_ends: a loop ended by a stop request or a throw from its body, the
// time from that to the loop's return; and a sum of doubles, the library's
// reduction beside oneTBB's parallel_reduce and OpenMP's reduction(+).
void run_range_ends(const Config& config, Results& results);

// The loop of the task workloads: for each thread count, build every peer of
// Peers, then run them one after another, repeatedly, in the same process
// (run_rotated). body(peer, n) runs one repetition of the workload on a peer
// of n threads and records its figures; extra(n, runners) may add reference
// runners for n.
template <class Peers = AllPeers, class Body, class Extra>
void sweep(const std::string& workload, const std::vector<unsigned>& thread_counts, unsigned repetitions,
           Body&& body, Extra&& extra) {
  for (unsigned threads : thread_counts) {
    std::vector<Runner> runners;
    Peers::for_each([&](auto type) {
      using Peer = typename decltype(type)::type;
      auto peer = std::make_shared<Peer>(threads);
      runners.push_back({Peer::label, [peer, threads, &body] { body(*peer, threads); }});
    });
    extra(threads, runners);
    run_rotated(runners, repetitions, workload + ", " + std::to_string(threads) + " threads");
  }
}

inline void no_references(unsigned, std::vector<Runner>&) {}

}  // namespace vexaryco_bench

#endif  // VEXARYCO_BENCH_WORKLOADS_WORKLOADS_H
