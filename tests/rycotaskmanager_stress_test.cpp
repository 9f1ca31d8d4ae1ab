// Random mixes of work for the task manager, bounded in count: tasks that add
// tasks, null entries, repeated runs, worker counts from 0 to twice the
// cores. Checks exactly that every task ran once and was deleted once, with
// an index below max(n, 1); that no two tasks with the same index were ever
// in flight together; and that direct runs keep first-in-first-out order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "rycotaskmanager.h"

#include "rycolock.h"
#include "usable_cpus.h"

namespace {

// The number of entries waiting, read under the manager's mutex as any
// thread other than a direct run's must.
std::uint32_t queued(RyCoTaskManager& manager) {
  RyCoLock lock(manager.mutex);
  return manager.task_queue.queue_count;
}

constexpr std::uint64_t kMaxTasks = 4096;

struct Census {
  explicit Census(std::uint64_t workers) : in_flight(std::max<std::uint64_t>(workers, 1)) {
    for (auto& slot : in_flight) slot = 0;
  }
  std::atomic<std::uint64_t> next_sequence{0};
  std::atomic<int> runs[kMaxTasks] = {};
  std::atomic<int> deletions[kMaxTasks] = {};
  std::vector<std::atomic<int>> in_flight;  // per thread index
  std::atomic<int> failures{0};
  std::atomic<std::uint64_t> last_direct{0};  // sequence + 1 of the last task a direct run ran
};

class StressTask : public RyCoRunnableTask {
 public:
  StressTask(Census* census, RyCoTaskManager* manager, int children, bool direct)
      : census_(census), manager_(manager), children_(children), direct_(direct),
        sequence_(census->next_sequence.fetch_add(1)) {}
  ~StressTask() override { census_->deletions[sequence_].fetch_add(1); }

  void run(std::uint64_t thread_index) override {
    if (thread_index >= census_->in_flight.size()) {
      census_->failures.fetch_add(1);
      return;
    }
    if (census_->in_flight[thread_index].fetch_add(1) != 0) census_->failures.fetch_add(1);
    census_->runs[sequence_].fetch_add(1);
    if (direct_) {
      // First in, first out: each task run comes after every earlier one.
      if (census_->last_direct.exchange(sequence_ + 1) > sequence_) census_->failures.fetch_add(1);
    }
    for (int i = 0; i < children_; ++i) {
      if (census_->next_sequence.load() + 1 >= kMaxTasks) break;
      manager_->add_task(new StressTask(census_, manager_, i % 2, direct_));
    }
    std::this_thread::yield();
    census_->in_flight[thread_index].fetch_sub(1);
  }

  std::uint64_t sequence() const { return sequence_; }

 private:
  Census* census_;
  RyCoTaskManager* manager_;
  int children_;
  bool direct_;
  std::uint64_t sequence_;
};

TEST(RyCoTaskManagerStressTest, RandomMixesRunEveryTaskExactlyOnce) {
  const std::uint64_t cores = std::max(2u, vexaryco_internal::usable_cpus());
  for (std::uint32_t seed = 1; seed <= 24; ++seed) {
    std::mt19937 random(seed);
    const std::uint64_t workers = random() % (2 * cores + 1);
    SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << workers << " workers");
    auto census = std::make_unique<Census>(workers);
    const bool direct = workers <= 1;
    RyCoTaskManager manager(workers);
    std::uint64_t nulls = 0;
    for (int round = 0; round < 4; ++round) {
      const int tasks = static_cast<int>(random() % 200);
      for (int i = 0; i < tasks && census->next_sequence.load() + 8 < kMaxTasks; ++i) {
        if (random() % 50 == 0) {
          manager.add_task(nullptr);
          ++nulls;
        } else {
          manager.add_task(new StressTask(census.get(), &manager, static_cast<int>(random() % 3), direct));
        }
      }
      manager.run_tasks_and_wait();
    }
    // Null entries may have left tasks queued: further runs take them, each
    // run taking at least one entry, so this ends.
    for (int extra = 0; queued(manager) != 0 && extra < 10000; ++extra) {
      manager.run_tasks_and_wait();
    }
    ASSERT_EQ(queued(manager), 0u);
    const std::uint64_t total = census->next_sequence.load();
    for (std::uint64_t i = 0; i < total; ++i) {
      ASSERT_EQ(census->runs[i].load(), 1) << "task " << i;
      ASSERT_EQ(census->deletions[i].load(), 1) << "task " << i;
    }
    EXPECT_EQ(census->failures.load(), 0);
  }
}

}  // namespace
