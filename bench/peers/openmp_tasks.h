// OpenMP: a parallel region of n threads per run (the runtime keeps its
// threads between regions); one thread adds the tasks inside a single
// construct while the others run them; the region's closing barrier waits
// for every task, those added by tasks included. The runtime runs a task at
// once on the adding thread instead of queueing it when many are queued
// already (libgomp: more than 64 per thread).
#ifndef VEXARYCO_BENCH_PEERS_OPENMP_TASKS_H
#define VEXARYCO_BENCH_PEERS_OPENMP_TASKS_H

#include <utility>

#include "support.h"

namespace vexaryco_bench {

class OpenMpTasksPeer {
 public:
  static constexpr const char* id = "openmp_tasks";
  static constexpr const char* label = "OpenMP tasks";
  static constexpr bool runs_while_adding = true;
  // Holding its threads back does not keep tasks queued: past its limit the
  // runtime runs them on the adding thread, which would then wait for itself.
  static constexpr bool can_hold_workers = false;

  explicit OpenMpTasksPeer(unsigned threads) : threads_(static_cast<int>(threads)) {}

  template <class F>
  void add(F body) {
#pragma omp task firstprivate(body)
    body();
  }

  template <class Produce>
  Phases run(Produce&& produce) {
    const auto start = now_ns();
    std::int64_t added = 0;
#pragma omp parallel num_threads(threads_)
    {
#pragma omp single
      {
        produce();
        added = now_ns();
      }
    }
    return {added - start, now_ns() - added};
  }

 private:
  int threads_;
};

}  // namespace vexaryco_bench

#endif  // VEXARYCO_BENCH_PEERS_OPENMP_TASKS_H
