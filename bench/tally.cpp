/*
 * Gives each recording thread a cell of its own and adds the cells up to check the tasks of a run.
 * own_cell() takes a cell from a mutex-guarded pool at a thread's first use, and the thread-local
 * owner returns it, sums intact, when the thread ends. collect_and_reset() goes over idle cells
 * too, so records of ended threads still count.
 */
#include "tally.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace vexaryco_bench {
namespace {

struct Cells {
  std::mutex mutex;
  // Owns the cells and never shrinks; when it grows, only the pointers move, so cell addresses
  // held by threads and by the free list stay valid.
  std::vector<std::unique_ptr<Tally::Cell>> all;
  std::vector<Tally::Cell*> free;
};

Cells& cells() {
  static Cells* instance = new Cells;  // never destroyed: threads give cells back at exit
  return *instance;
}

Tally::Cell* take_cell() {
  Cells& c = cells();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (c.free.empty()) {
    c.all.push_back(std::make_unique<Tally::Cell>());
    return c.all.back().get();
  }
  Tally::Cell* cell = c.free.back();
  c.free.pop_back();
  return cell;
}

struct CellOwner {
  Tally::Cell* cell = nullptr;
  ~CellOwner() {
    if (cell == nullptr) return;
    Cells& c = cells();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.free.push_back(cell);
  }
};

thread_local CellOwner owner;

}  // namespace

Tally::Cell& Tally::own_cell() {
  if (owner.cell == nullptr) owner.cell = take_cell();
  return *owner.cell;
}

TallyTotals Tally::expected_for_ids(std::uint64_t first, std::uint64_t count) {
  TallyTotals totals;
  totals.count = count;
  // The unsigned sum wraps and does not depend on order, so tasks may record their ids in any
  // order.
  for (std::uint64_t id = first; id < first + count; ++id) totals.sum += mix(id);
  return totals;
}

TallyTotals Tally::collect_and_reset() {
  Cells& c = cells();
  std::lock_guard<std::mutex> lock(c.mutex);
  TallyTotals totals;
  // The mutex guards the lists, not the totals, which record() changes without locking.
  for (auto& cell : c.all) {
    totals.count += cell->totals.count;
    totals.sum += cell->totals.sum;
    cell->totals = TallyTotals{};
  }
  return totals;
}

void Tally::check(const TallyTotals& expected, const std::string& peer, const std::string& workload,
                  unsigned threads) {
  const TallyTotals got = collect_and_reset();
  if (got == expected) return;
  if (got.count != expected.count) {
    std::fprintf(stderr,
                 "\nbenchmark suite stopped: %s, workload %s, %u threads: %llu task runs, expected %llu "
                 "(each task exactly once)\n",
                 peer.c_str(), workload.c_str(), threads, static_cast<unsigned long long>(got.count),
                 static_cast<unsigned long long>(expected.count));
  } else {
    std::fprintf(stderr,
                 "\nbenchmark suite stopped: %s, workload %s, %u threads: %llu task runs as expected, but not "
                 "each task exactly once (some ran twice, others never)\n",
                 peer.c_str(), workload.c_str(), threads, static_cast<unsigned long long>(got.count));
  }
  std::exit(EXIT_FAILURE);
}

}  // namespace vexaryco_bench
