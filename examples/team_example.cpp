// A team of four sums a million squares twice: first as a region, where
// each thread index takes every fourth number, then with the team's loop,
// which shares the range out among the members. Each index keeps its own
// partial sum without a lock, since two bodies with the same index never
// run at once. The first run starts the three member threads, the second
// finds them waiting, and the team's destructor ends them.
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <vector>

#include "vexaryco.h"

int main() {
  constexpr std::uint64_t kCount = 1000000;
  RyCoTeam team(4);  // the calling thread is index 0; three member threads
  const std::uint64_t n = team.number_of_threads();

  std::vector<std::uint64_t> by_region(n, 0);
  team.run([&](std::uint64_t thread_index) {
    for (std::uint64_t i = 1 + thread_index; i <= kCount; i += n) by_region[thread_index] += i * i;
  });

  std::vector<std::uint64_t> by_loop(n, 0);
  run_range_and_wait(team, 1, kCount + 1, 1024, [&by_loop](std::uint64_t i, std::uint64_t thread_index) {
    by_loop[thread_index] += i * i;
  });

  const std::uint64_t expected = kCount * (kCount + 1) * (2 * kCount + 1) / 6;
  const std::uint64_t region = std::accumulate(by_region.begin(), by_region.end(), std::uint64_t{0});
  const std::uint64_t loop = std::accumulate(by_loop.begin(), by_loop.end(), std::uint64_t{0});
  std::printf("sum of squares 1..%llu: %llu as a region, %llu as a loop (%s)\n",
              static_cast<unsigned long long>(kCount), static_cast<unsigned long long>(region),
              static_cast<unsigned long long>(loop), region == expected && loop == expected ? "right" : "WRONG");
  return region == expected && loop == expected ? 0 : 1;
}
