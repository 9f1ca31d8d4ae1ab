// Median and spread of a run's repeated samples.
#ifndef VEXARYCO_BENCH_STATISTICS_H
#define VEXARYCO_BENCH_STATISTICS_H

#include <algorithm>
#include <vector>

namespace vexaryco_bench {

struct Summary {
  double median = 0;
  double min = 0;
  double max = 0;
  // (max - min) / median, in percent.
  double spread_percent() const { return median == 0 ? 0 : 100.0 * (max - min) / median; }
};

inline Summary summarise(std::vector<double> samples) {
  Summary summary;
  if (samples.empty()) return summary;
  std::sort(samples.begin(), samples.end());
  const std::size_t middle = samples.size() / 2;
  summary.median = samples.size() % 2 == 1 ? samples[middle] : (samples[middle - 1] + samples[middle]) / 2;
  summary.min = samples.front();
  summary.max = samples.back();
  return summary;
}

}  // namespace vexaryco_bench

#endif  // VEXARYCO_BENCH_STATISTICS_H
