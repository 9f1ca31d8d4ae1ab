// Ends the suite with a message when one measured run takes far longer than
// any should (a peer that hangs, say a lost wake-up), instead of leaving it
// hanging. A background thread looks once a second.
#ifndef VEXARYCO_BENCH_WATCHDOG_H
#define VEXARYCO_BENCH_WATCHDOG_H

#include <string>

namespace vexaryco_bench {

// Marks the start of a run described by `what`; the run must end (the next
// call, or finished()) within the limit.
void watch(const std::string& what);
void finished();

}  // namespace vexaryco_bench

#endif  // VEXARYCO_BENCH_WATCHDOG_H
