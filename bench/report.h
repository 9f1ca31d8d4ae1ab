// The Markdown report of a run: a summary for the README (the machine, each
// target of the task manager's design with its measured ratio, and the
// headline tables) and the full tables with every figure's spread.
#ifndef VEXARYCO_BENCH_REPORT_H
#define VEXARYCO_BENCH_REPORT_H

#include <string>

#include "config.h"
#include "support.h"
#include "results.h"

namespace vexaryco_bench {

void write_report(const Results& results, const Config& config, const Machine& machine,
                  const std::string& summary_path, const std::string& full_path);

}  // namespace vexaryco_bench

#endif  // VEXARYCO_BENCH_REPORT_H
