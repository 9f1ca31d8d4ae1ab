// Tasks that add tasks: summing the Collatz chain lengths of every start below
// a bound by splitting the range in halves. A task whose range is still large
// hands both halves back to its manager as new tasks; a small range is summed
// at once. The added tasks run in the same run_tasks_and_wait, in both kinds
// of run.
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "rycocallabletask.h"
#include "rycotaskmanager.h"

namespace {

// The sum of the chain lengths of the starts in [first, last).
std::uint64_t chain_lengths(std::uint64_t first, std::uint64_t last) {
  std::uint64_t steps = 0;
  for (std::uint64_t start = first; start < last; ++start) {
    for (std::uint64_t n = start; n > 1; n = (n % 2 == 0) ? n / 2 : 3 * n + 1) ++steps;
  }
  return steps;
}

// Hands the manager a task that sums the chains of [first, last), or, while
// the range is still large, hands it one task for each half instead.
void add_chain_sum(RyCoTaskManager& manager, std::atomic<std::uint64_t>& total, std::uint64_t first,
                   std::uint64_t last) {
  add_callable_task(manager, [&manager, &total, first, last] {
    if (last - first > 10000) {
      const std::uint64_t middle = first + (last - first) / 2;
      add_chain_sum(manager, total, first, middle);
      add_chain_sum(manager, total, middle, last);
      return;  // the manager deletes this task; the halves run later in the same run
    }
    total += chain_lengths(first, last);
  });
}

}  // namespace

int main() {
  const std::uint64_t bound = 300000;
  const std::uint64_t expected = chain_lengths(1, bound);
  bool right = true;
  const std::uint64_t worker_counts[] = {1, 4};  // a direct run, then a pool run
  for (std::uint64_t workers : worker_counts) {
    std::atomic<std::uint64_t> total{0};
    RyCoTaskManager manager(workers);
    add_chain_sum(manager, total, 1, bound);
    manager.run_tasks_and_wait();  // returns once the added tasks have run too
    std::printf("%llu worker(s): the chains from 1 to %llu take %llu steps in all\n",
                static_cast<unsigned long long>(workers), static_cast<unsigned long long>(bound - 1),
                static_cast<unsigned long long>(total.load()));
    right = right && total.load() == expected;
  }
  return right ? 0 : 1;
}
