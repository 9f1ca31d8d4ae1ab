// The suite's results: one row per workload, metric, peer and thread count,
// holding every repetition's sample. Each row's figures are also given as a
// ratio to the same figure of the row's base peer (the library, or for the
// fine-grained workload OpenMP's loop, the target it is held to) at the same
// thread count, because absolute times drift on a shared machine while the
// peers, run one after another in each repetition, drift together. So a
// ratio is taken within each repetition, sample k over sample k, and the
// median of those is the figure.
#ifndef VEXARYCO_BENCH_RESULTS_H
#define VEXARYCO_BENCH_RESULTS_H

#include <string>
#include <vector>

#include "support.h"

namespace vexaryco_bench {

// One quantity a workload reports, e.g. tiny/total in ns per task.
struct Measure {
  std::string workload;
  std::string metric;
  std::string unit;
  bool higher_is_better;
  // The peer every ratio of this quantity is taken against.
  std::string base_peer;
};

struct PeerName {
  std::string id;     // short, for the CSV and the plot
  std::string label;  // for tables and legends
};

struct Row {
  Measure measure;
  PeerName peer;
  unsigned threads;
  std::vector<double> samples;
  Summary summary() const { return summarise(samples); }
};

class Results {
 public:
  void add(const Measure& measure, const PeerName& peer, unsigned threads, double value);

  // Null when there is no such row.
  const Row* find(const std::string& workload, const std::string& metric, const std::string& peer,
                  unsigned threads) const;

  // The row over the base peer's row at the same thread count (ratio());
  // 0 when the base peer has no such row.
  double ratio_to_base(const Row& row) const;

  // The median of the repetitions' ratios of row to base, sample k over
  // sample k; where the two hold different numbers of samples, the ratio of
  // their medians. 0 when a median is 0.
  static double ratio(const Row& row, const Row& base);

  // Rows in a stable order: workloads, metrics and peers in the order they
  // first appeared, then by thread count.
  std::vector<const Row*> sorted() const;

  // Every row of one workload and metric, sorted.
  std::vector<const Row*> rows_of(const std::string& workload, const std::string& metric) const;

  void write_csv(const std::string& path) const;

 private:
  std::vector<Row> rows_;
  std::vector<std::string> workload_order_;
  std::vector<std::string> metric_order_;
  std::vector<std::string> peer_order_;
};

}  // namespace vexaryco_bench

#endif  // VEXARYCO_BENCH_RESULTS_H
