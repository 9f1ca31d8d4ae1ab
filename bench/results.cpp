/*
 * Collects measured samples into rows and turns them into ratios, ordered listings and a CSV file.
 * add() files each value under its workload, metric, peer and thread count, and also notes each
 * name's first appearance in the order lists. sorted() ranks rows by those lists, and rows_of()
 * and write_csv() both go through it. The row pointers handed out point into rows_, so an add()
 * that creates a row may invalidate them.
 */
#include "results.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <tuple>

namespace vexaryco_bench {
namespace {

// Registers the name at the end when it is new, so an index, once given, never changes.
std::size_t position_of(std::vector<std::string>& order, const std::string& name) {
  auto it = std::find(order.begin(), order.end(), name);
  if (it != order.end()) return static_cast<std::size_t>(it - order.begin());
  order.push_back(name);
  return order.size() - 1;
}

// Gives order.size() for an unknown name; add() registers the names of each row, so sorted()
// always finds them.
std::size_t position_in(const std::vector<std::string>& order, const std::string& name) {
  return static_cast<std::size_t>(std::find(order.begin(), order.end(), name) - order.begin());
}

}  // namespace

void Results::add(const Measure& measure, const PeerName& peer, unsigned threads, double value) {
  position_of(workload_order_, measure.workload);
  position_of(metric_order_, measure.metric);
  position_of(peer_order_, peer.id);
  // Only these four fields identify a row: on a match the unit, direction, base peer and label of
  // the first add() stay. Samples keep their order of arrival, which ratio() relies on to pair
  // them.
  for (Row& row : rows_) {
    if (row.measure.workload == measure.workload && row.measure.metric == measure.metric &&
        row.peer.id == peer.id && row.threads == threads) {
      row.samples.push_back(value);
      return;
    }
  }
  rows_.push_back(Row{measure, peer, threads, {value}});
}

const Row* Results::find(const std::string& workload, const std::string& metric, const std::string& peer,
                         unsigned threads) const {
  for (const Row& row : rows_) {
    if (row.measure.workload == workload && row.measure.metric == metric && row.peer.id == peer &&
        row.threads == threads) {
      return &row;
    }
  }
  return nullptr;
}

double Results::ratio_to_base(const Row& row) const {
  // A base peer's own row finds itself here and gives 1, or 0 if its median is 0.
  const Row* base = find(row.measure.workload, row.measure.metric, row.measure.base_peer, row.threads);
  return base == nullptr ? 0 : ratio(row, *base);
}

double Results::ratio(const Row& row, const Row& base) {
  const double median = row.summary().median;
  const double base_median = base.summary().median;
  if (median == 0 || base_median == 0) return 0;
  // With unequal counts, sample k of one row has no sure partner in the other.
  if (row.samples.size() != base.samples.size()) return median / base_median;
  std::vector<double> ratios;
  for (std::size_t k = 0; k < row.samples.size(); ++k) {
    // One zero base sample discards the pairs gathered so far, avoiding a division by zero.
    if (base.samples[k] == 0) return median / base_median;
    ratios.push_back(row.samples[k] / base.samples[k]);
  }
  // Samples {2, 6, 9} over {1, 2, 9} give 2, 3 and 1, so the result is 2, whereas the medians
  // alone would give 6 / 2 = 3.
  return summarise(ratios).median;
}

std::vector<const Row*> Results::sorted() const {
  std::vector<const Row*> rows;
  for (const Row& row : rows_) rows.push_back(&row);
  auto key = [this](const Row* row) {
    // Tuples compare left to right, so threads decide only between rows of the same workload,
    // metric and peer.
    return std::make_tuple(position_in(workload_order_, row->measure.workload),
                           position_in(metric_order_, row->measure.metric), position_in(peer_order_, row->peer.id),
                           row->threads);
  };
  std::stable_sort(rows.begin(), rows.end(), [&](const Row* a, const Row* b) { return key(a) < key(b); });
  return rows;
}

std::vector<const Row*> Results::rows_of(const std::string& workload, const std::string& metric) const {
  std::vector<const Row*> rows;
  for (const Row* row : sorted()) {
    if (row->measure.workload == workload && row->measure.metric == metric) rows.push_back(row);
  }
  return rows;
}

void Results::write_csv(const std::string& path) const {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(EXIT_FAILURE);
  }
  std::fprintf(file, "workload,metric,unit,better,peer,label,threads,samples,median,min,max,spread_pct,ratio_to_base\n");
  for (const Row* row : sorted()) {
    const Summary s = row->summary();
    // A label's commas become semicolons: gnuplot, which draws the plot from
    // this file, splits a field at every separator, quoted or not.
    std::string label = row->peer.label;
    std::replace(label.begin(), label.end(), ',', ';');
    // Only the label has its commas replaced; the other text fields must contain none, or the
    // columns shift.
    std::fprintf(file, "%s,%s,%s,%s,%s,%s,%u,%zu,%.6g,%.6g,%.6g,%.3g,%.4g\n", row->measure.workload.c_str(),
                 row->measure.metric.c_str(), row->measure.unit.c_str(),
                 row->measure.higher_is_better ? "higher" : "lower", row->peer.id.c_str(), label.c_str(),
                 row->threads, row->samples.size(), s.median, s.min, s.max, s.spread_percent(),
                 ratio_to_base(*row));
  }
  std::fclose(file);
}

}  // namespace vexaryco_bench
