// Counts primes in four ranges on four threads while a fifth thread searches
// for ever longer Collatz chains until it is stopped. Everything runs through
// the toolkit's thread objects: started, one stopped, all waited for.
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "vexaryco.h"

namespace {

class PrimeCounter : public RyCoThread {
 public:
  PrimeCounter(std::uint64_t first, std::uint64_t last) : first_(first), last_(last) {}

  void run() override {
    for (std::uint64_t n = first_; n < last_; ++n) {
      if (is_prime(n)) ++primes_;
    }
  }

  void print() const {
    std::printf("primes in [%8llu, %8llu): %llu\n", static_cast<unsigned long long>(first_),
                static_cast<unsigned long long>(last_), static_cast<unsigned long long>(primes_));
  }

 private:
  static bool is_prime(std::uint64_t n) {
    if (n < 2) return false;
    for (std::uint64_t d = 2; d * d <= n; ++d) {
      if (n % d == 0) return false;
    }
    return true;
  }

  std::uint64_t first_;
  std::uint64_t last_;
  std::uint64_t primes_ = 0;
};

// Never finishes by itself: it keeps looking for longer chains until stopped.
class CollatzSearch : public RyCoThread {
 public:
  void run() override {
    for (std::uint64_t start = 1;; ++start) {
      std::uint64_t steps = 0;
      for (std::uint64_t n = start; n != 1; n = (n % 2 == 0) ? n / 2 : 3 * n + 1) ++steps;
      if (steps > longest_steps.load(std::memory_order_relaxed)) {
        longest_start.store(start, std::memory_order_relaxed);
        longest_steps.store(steps, std::memory_order_relaxed);
      }
      searched.store(start, std::memory_order_relaxed);
    }
  }

  std::atomic<std::uint64_t> searched{0};
  std::atomic<std::uint64_t> longest_start{0};
  std::atomic<std::uint64_t> longest_steps{0};
};

}  // namespace

int main() {
  const std::uint64_t span = 500000;
  PrimeCounter counters[] = {{0, span}, {span, 2 * span}, {2 * span, 3 * span}, {3 * span, 4 * span}};
  CollatzSearch search;

  search.start();
  for (PrimeCounter& counter : counters) counter.start();
  for (PrimeCounter& counter : counters) counter.wait();
  search.stop();
  search.wait();  // returns at once: the search holds no thread after stop

  for (const PrimeCounter& counter : counters) counter.print();
  std::printf("collatz search stopped after %llu starts; longest chain from %llu: %llu steps\n",
              static_cast<unsigned long long>(search.searched.load()),
              static_cast<unsigned long long>(search.longest_start.load()),
              static_cast<unsigned long long>(search.longest_steps.load()));
  return 0;
}
