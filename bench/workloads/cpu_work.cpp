/*
 * Times a fixed-length spin on the calling thread and scales its step count linearly to the wanted
 * duration.
 */
#include "workloads/cpu_work.h"

#include <algorithm>
#include <cstdint>

#include "support.h"


namespace vexaryco_bench {

std::uint64_t steps_for(double microseconds) {
  const std::uint64_t probe = 1u << 20;
  std::int64_t fastest = INT64_MAX;
  for (int attempt = 0; attempt < 10; ++attempt) {
    const auto start = now_ns();
    keep(spin(probe, static_cast<std::uint64_t>(attempt)));
    fastest = std::min(fastest, now_ns() - start);
  }
  // In nanoseconds: 20 us with a fastest probe of 2097152 ns gives 10000 steps.
  const double steps = microseconds * 1000.0 * static_cast<double>(probe) / static_cast<double>(fastest);
  // The cast truncates, so a very short duration would otherwise give 0 steps.
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(steps));
}

}  // namespace vexaryco_bench
