// A thread group: four threads each sum a quarter of a table, started
// together and waited for together. The group owns the threads and deletes
// them when it is destroyed.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "rycothreadgroup.h"

namespace {

class PartialSum : public RyCoThread {
 public:
  PartialSum(const std::vector<std::uint64_t>& table, std::size_t first, std::size_t last,
             std::uint64_t* result)
      : table_(table), first_(first), last_(last), result_(result) {}

  void run() override {
    std::uint64_t sum = 0;
    for (std::size_t i = first_; i < last_; ++i) sum += table_[i];
    *result_ = sum;  // each thread writes its own slot: no lock needed
  }

 private:
  const std::vector<std::uint64_t>& table_;
  std::size_t first_;
  std::size_t last_;
  std::uint64_t* result_;
};

}  // namespace

int main() {
  std::vector<std::uint64_t> table(4000000);
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = i % 1000;

  const std::size_t parts = 4;
  std::vector<std::uint64_t> sums(parts);
  RyCoThreadGroup group;
  for (std::size_t p = 0; p < parts; ++p) {
    group.add_thread(new PartialSum(table, p * table.size() / parts, (p + 1) * table.size() / parts,
                                    &sums[p]));  // the group owns it from here
  }
  group.run_all_and_wait();  // starts all four, then waits for each

  std::uint64_t total = 0;
  for (std::size_t p = 0; p < parts; ++p) {
    std::printf("part %zu: %llu\n", p, static_cast<unsigned long long>(sums[p]));
    total += sums[p];
  }
  std::printf("%llu threads summed %zu numbers: %llu\n",
              static_cast<unsigned long long>(group.number_of_threads()), table.size(),
              static_cast<unsigned long long>(total));
  return total == 4000ull * 499500ull ? 0 : 1;
}  // the group deletes its four threads here
