/*
 * Runs the given runners in rotation, with a pause and a fresh watchdog start before each run.
 */
#include "sweep.h"

#include <cstdio>

#include "clock.h"
#include "watchdog.h"

namespace vexaryco_bench {

void run_rotated(const std::vector<Runner>& runners, unsigned repetitions, const std::string& what) {
  const auto start = now_ns();
  for (unsigned repetition = 0; repetition < repetitions; ++repetition) {
    for (std::size_t k = 0; k < runners.size(); ++k) {
      settle();
      const Runner& runner = runners[(repetition + k) % runners.size()];
      watch(runner.name + ", " + what + ", repetition " + std::to_string(repetition + 1));
      runner.run();
    }
  }
  // Without this the watchdog would keep timing the last run and could end the process during
  // later, unwatched work.
  finished();
  std::fprintf(stderr, "  %-28s %6.1f s\n", what.c_str(), static_cast<double>(now_ns() - start) / 1e9);
}

}  // namespace vexaryco_bench
