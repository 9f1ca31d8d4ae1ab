// The exactly-once check. Every task of every workload calls
// Tally::record(id) with an id unique within its run; after each run the
// suite compares what was recorded with what the run handed out: the number
// of runs and a sum of mixed ids. A task run twice and another never would
// keep the count right but change the sum.
//
// record() writes to a cell of the calling thread's own (a cache line per
// thread, no atomic operation, no line shared between workers), so the check
// costs every peer the same few nanoseconds and adds no contention. A thread
// takes a free cell at its first record() and gives it back when it ends;
// cells keep their sums, so threads created per run reuse them.
//
// collect_and_reset() is called between runs only, when no task is running:
// every peer's wait for its tasks orders their records before it.
#ifndef VEXARYCO_BENCH_TALLY_H
#define VEXARYCO_BENCH_TALLY_H

#include <cstdint>
#include <string>

namespace vexaryco_bench {

struct TallyTotals {
  std::uint64_t count = 0;
  std::uint64_t sum = 0;
  bool operator==(const TallyTotals& other) const { return count == other.count && sum == other.sum; }
};

class Tally {
 public:
  struct alignas(64) Cell {
    TallyTotals totals;
  };

  static inline void record(std::uint64_t id) {
    Cell& cell = own_cell();
    ++cell.totals.count;
    cell.totals.sum += mix(id);
  }

  // What a run that records each id in [first, first + count) once leaves.
  static TallyTotals expected_for_ids(std::uint64_t first, std::uint64_t count);

  static TallyTotals collect_and_reset();

  // Collects, and ends the whole suite with a message naming the peer, the
  // workload and the worker count unless exactly `expected` was recorded.
  static void check(const TallyTotals& expected, const std::string& peer, const std::string& workload,
                    unsigned threads);

  static std::uint64_t mix(std::uint64_t id) {
    id += 0x9e3779b97f4a7c15u;
    id = (id ^ (id >> 30)) * 0xbf58476d1ce4e5b9u;
    id = (id ^ (id >> 27)) * 0x94d049bb133111ebu;
    return id ^ (id >> 31);
  }

 private:
  static Cell& own_cell();
};

}  // namespace vexaryco_bench

#endif  // VEXARYCO_BENCH_TALLY_H
