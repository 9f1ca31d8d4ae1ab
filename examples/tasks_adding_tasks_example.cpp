// Tasks that add tasks: counting the primes below a bound by splitting the
// range in halves. A task whose range is still large hands both halves back
// to its manager as new tasks; a small range is counted at once. The added
// tasks run in the same run_tasks_and_wait, in both kinds of run.
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "rycotaskmanager.h"

namespace {

class CountPrimes : public RyCoRunnableTask {
 public:
  CountPrimes(RyCoTaskManager& manager, std::atomic<std::uint64_t>& primes, std::uint64_t first,
              std::uint64_t last)
      : manager_(manager), primes_(primes), first_(first), last_(last) {}

  void run(std::uint64_t) override {
    if (last_ - first_ > 20000) {
      const std::uint64_t middle = first_ + (last_ - first_) / 2;
      manager_.add_task(new CountPrimes(manager_, primes_, first_, middle));
      manager_.add_task(new CountPrimes(manager_, primes_, middle, last_));
      return;  // the manager deletes this task; the halves run later in the same run
    }
    std::uint64_t count = 0;
    for (std::uint64_t n = first_; n < last_; ++n) {
      if (is_prime(n)) ++count;
    }
    primes_ += count;
  }

 private:
  static bool is_prime(std::uint64_t n) {
    if (n < 2) return false;
    for (std::uint64_t d = 2; d * d <= n; ++d) {
      if (n % d == 0) return false;
    }
    return true;
  }

  RyCoTaskManager& manager_;
  std::atomic<std::uint64_t>& primes_;
  std::uint64_t first_;
  std::uint64_t last_;
};

}  // namespace

int main() {
  const std::uint64_t bound = 1000000;
  bool right = true;
  const std::uint64_t worker_counts[] = {1, 4};  // a direct run, then a pool run
  for (std::uint64_t workers : worker_counts) {
    std::atomic<std::uint64_t> primes{0};
    RyCoTaskManager manager(workers);
    manager.add_task(new CountPrimes(manager, primes, 0, bound));
    manager.run_tasks_and_wait();  // returns once the added tasks have run too
    std::printf("%llu worker(s): %llu primes below %llu\n", static_cast<unsigned long long>(workers),
                static_cast<unsigned long long>(primes.load()), static_cast<unsigned long long>(bound));
    right = right && primes.load() == 78498;
  }
  return right ? 0 : 1;
}
