// Tasks made from callables and ranges (rycocallabletask.h): which form of
// the callable is called, what becomes of the callable, how a range is cut
// into tasks, and what running out of memory while adding leaves behind.
#include "rycocallabletask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "allocation_failure.h"
#include "rycolock.h"

namespace {

using vexaryco_test::AllocationPause;
using vexaryco_test::fail_each_allocation;
using vexaryco_test::FailingAllocation;

constexpr std::uint64_t kNoIndex = std::numeric_limits<std::uint64_t>::max();

std::uint32_t queued(RyCoTaskManager& manager) {
  RyCoLock lock(manager.mutex);
  return manager.task_queue.queue_count;
}

// The index a task may be given by a manager of `workers` workers.
std::uint64_t index_bound(std::uint64_t workers) { return workers > 1 ? workers : 1; }

class CallableTask : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(CallableTask, ACallableTakingTheIndexRunsOnceWithAWorkersIndex) {
  const std::uint64_t workers = GetParam();
  constexpr int kTasks = 64;
  std::vector<std::atomic<int>> runs(kTasks);
  std::vector<std::atomic<std::uint64_t>> indices(kTasks);
  for (auto& index : indices) index = kNoIndex;
  RyCoTaskManager manager(workers);
  for (int i = 0; i < kTasks; ++i) {
    manager.add_task(new RyCoCallableTask([&runs, &indices, i](std::uint64_t thread_index) {
      runs[static_cast<std::size_t>(i)].fetch_add(1);
      indices[static_cast<std::size_t>(i)] = thread_index;
    }));
  }
  manager.run_tasks_and_wait();
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_EQ(runs[static_cast<std::size_t>(i)].load(), 1) << "task " << i;
    EXPECT_LT(indices[static_cast<std::size_t>(i)].load(), index_bound(workers)) << "task " << i;
  }
  EXPECT_EQ(queued(manager), 0u);
}

TEST_P(CallableTask, ACallableTakingNothingRunsOnce) {
  std::atomic<int> runs{0};
  RyCoTaskManager manager(GetParam());
  for (int i = 0; i < 10; ++i) manager.add_task(new RyCoCallableTask([&runs] { runs.fetch_add(1); }));
  add_callable_task(manager, [&runs] { runs.fetch_add(100); });
  manager.run_tasks_and_wait();
  EXPECT_EQ(runs.load(), 110);
}

// The state a callable holds goes with its task: destroyed once, right after
// the task ran, also for a callable that can only be moved.
TEST_P(CallableTask, TheCallableIsDestroyedWithItsTaskAfterItRan) {
  struct Probe {
    bool ran = false;
    bool destroyed_after_run = false;
  };
  std::vector<Probe> probes(20);
  struct MarkOnDelete {
    Probe* probe;
    void operator()(int* value) const {
      probe->destroyed_after_run = probe->ran;
      delete value;
    }
  };
  auto shared = std::make_shared<int>(0);
  RyCoTaskManager manager(GetParam());
  for (Probe& probe : probes) {
    std::unique_ptr<int, MarkOnDelete> owned(new int(1), MarkOnDelete{&probe});
    add_callable_task(manager, [owned = std::move(owned), shared, &probe] { probe.ran = true; });
  }
  EXPECT_EQ(shared.use_count(), 21);
  manager.run_tasks_and_wait();
  EXPECT_EQ(shared.use_count(), 1);
  for (const Probe& probe : probes) {
    EXPECT_TRUE(probe.ran);
    EXPECT_TRUE(probe.destroyed_after_run);
  }
}

INSTANTIATE_TEST_SUITE_P(Workers, CallableTask, ::testing::Values(0u, 1u, 4u),
                         [](const ::testing::TestParamInfo<std::uint64_t>& param) {
                           return std::to_string(param.param) + "Workers";
                         });

// A callable that accepts both forms is given the index; a result is dropped.
TEST(CallableTaskForm, TheIndexIsPassedWhenTheCallableTakesIt) {
  struct Both {
    std::string* called;
    void operator()() const { *called += "none "; }
    int operator()(std::uint64_t index) const {
      *called += "index" + std::to_string(index) + " ";
      return 7;
    }
  };
  std::string called;
  RyCoTaskManager manager(1);
  add_callable_task(manager, Both{&called});
  add_callable_task(manager, [&called](auto index) { called += "auto" + std::to_string(index) + " "; });
  add_callable_task(manager, [&called]() -> int {
    called += "nothing ";
    return 3;
  });
  manager.run_tasks_and_wait();
  EXPECT_EQ(called, "index0 auto0 nothing ");
}

// add_task runs out of memory with a task made by hand: the task is still
// the caller's, unrun, and the queue is as it was.
TEST(CallableTaskOutOfMemory, AFailedAddTaskLeavesTheTaskWithTheCaller) {
  auto shared = std::make_shared<int>(0);
  bool ran = false;
  RyCoTaskManager manager(2);
  add_callable_task(manager, [] {});
  auto* task = new RyCoCallableTask([shared, &ran] { ran = true; });
  {
    FailingAllocation failure(1);
    EXPECT_THROW(manager.add_task(task), std::bad_alloc);
    EXPECT_TRUE(failure.fired());
  }
  EXPECT_EQ(queued(manager), 1u);
  EXPECT_EQ(shared.use_count(), 2);
  delete task;  // the caller's to free
  EXPECT_EQ(shared.use_count(), 1);
  manager.run_tasks_and_wait();
  EXPECT_FALSE(ran);
}

// add_callable_task runs out of memory at each of its allocations in turn:
// the queue is unchanged and the callable's copy is gone; the leak checker
// of the sanitizer build sees the rest.
TEST(CallableTaskOutOfMemory, AFailedAddCallableTaskLeavesNothingBehind) {
  auto shared = std::make_shared<int>(0);
  int runs = 0;
  std::uint64_t failures = 0;
  RyCoTaskManager manager(1);
  const std::uint64_t points = fail_each_allocation([&] {
    try {
      add_callable_task(manager, [shared, &runs] { ++runs; });
    } catch (const std::bad_alloc&) {
      ++failures;
      AllocationPause pause;
      EXPECT_EQ(queued(manager), 0u);
      EXPECT_EQ(shared.use_count(), 1);
      return;
    }
    AllocationPause pause;
    EXPECT_EQ(queued(manager), 1u);
    manager.run_tasks_and_wait();
  });
  EXPECT_GE(points, 2u) << "making the task and queueing it both allocate";
  EXPECT_EQ(failures, points);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(shared.use_count(), 1);
}

struct RangeCase {
  const char* name;
  std::uint64_t begin;
  std::uint64_t end;
  std::uint64_t grain;
  std::uint64_t workers;
};

void PrintTo(const RangeCase& range, std::ostream* out) { *out << range.name; }

class RangeTasks : public ::testing::TestWithParam<RangeCase> {};

// Every index of the range is visited once; the range is cut into runs of
// `grain` indices (a grain of 0 counting as 1), one task each, whose indices
// all share one thread index.
TEST_P(RangeTasks, VisitEveryIndexOnceInTasksOfAtMostTheGrain) {
  const RangeCase range = GetParam();
  const std::uint64_t size = range.end > range.begin ? range.end - range.begin : 0;
  const std::uint64_t grain = range.grain == 0 ? 1 : range.grain;
  std::vector<std::atomic<int>> visits(static_cast<std::size_t>(size));
  std::vector<std::atomic<std::uint64_t>> indices(static_cast<std::size_t>(size));

  RyCoTaskManager manager(range.workers);
  add_range_tasks(manager, range.begin, range.end, range.grain,
                  [&, begin = range.begin](std::uint64_t index, std::uint64_t thread_index) {
                    visits[static_cast<std::size_t>(index - begin)].fetch_add(1);
                    indices[static_cast<std::size_t>(index - begin)] = thread_index;
                  });
  EXPECT_EQ(queued(manager), size / grain + (size % grain != 0 ? 1 : 0));
  manager.run_tasks_and_wait();

  for (std::uint64_t offset = 0; offset < size; ++offset) {
    const auto at = static_cast<std::size_t>(offset);
    ASSERT_EQ(visits[at].load(), 1) << "index " << range.begin + offset;
    EXPECT_LT(indices[at].load(), index_bound(range.workers));
    if (offset % grain != 0) {
      EXPECT_EQ(indices[at].load(), indices[at - 1].load())
          << "index " << range.begin + offset << " ran in another task than the one before it";
    }
  }
}

// The same through run_range_and_wait, with a body that takes the index only.
TEST_P(RangeTasks, RunRangeAndWaitReturnsWithEveryIndexVisited) {
  const RangeCase range = GetParam();
  const std::uint64_t size = range.end > range.begin ? range.end - range.begin : 0;
  std::vector<std::atomic<int>> visits(static_cast<std::size_t>(size));
  RyCoTaskManager manager(range.workers);
  run_range_and_wait(manager, range.begin, range.end, range.grain,
                     [&visits, begin = range.begin](std::uint64_t index) {
                       visits[static_cast<std::size_t>(index - begin)].fetch_add(1);
                     });
  EXPECT_EQ(queued(manager), 0u);
  for (std::uint64_t offset = 0; offset < size; ++offset) {
    ASSERT_EQ(visits[static_cast<std::size_t>(offset)].load(), 1) << "index " << range.begin + offset;
  }
}

constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Cases, RangeTasks,
    ::testing::Values(RangeCase{"UnevenGrainPool", 0, 100, 7, 4},
                      RangeCase{"OneIndex", 5, 6, 1, 2},
                      RangeCase{"Empty", 10, 10, 3, 2},
                      RangeCase{"Reversed", 10, 5, 3, 2},
                      RangeCase{"GrainZero", 3, 50, 0, 3},
                      RangeCase{"GrainBeyondTheRange", 0, 10, 1000, 4},
                      RangeCase{"EndingAtTheLargestIndex", kLargest - 10, kLargest, 4, 3},
                      RangeCase{"GrainOfTheLargestSize", kLargest - 5, kLargest, kLargest, 2},
                      RangeCase{"DirectRun", 0, 64, 8, 1},
                      RangeCase{"NoWorkers", 0, 1000, 1, 0},
                      RangeCase{"ManySmallTasks", 0, 5000, 3, 8}),
    [](const ::testing::TestParamInfo<RangeCase>& param) { return std::string(param.param.name); });

// A direct run visits the indices in increasing order, the tasks being
// queued in that order.
TEST(RangeTasksOrder, ADirectRunVisitsTheIndicesInOrder) {
  std::vector<std::uint64_t> order;
  RyCoTaskManager manager(1);
  run_range_and_wait(manager, 20, 45, 4, [&order](std::uint64_t index) { order.push_back(index); });
  ASSERT_EQ(order.size(), 25u);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], 20 + i);
}

// A task of a pool run adds a range to its own manager: the range runs in
// the same run.
TEST(RangeTasksFromATask, ARangeAddedByATaskRunsInTheSameRun) {
  std::vector<std::atomic<int>> visits(300);
  RyCoTaskManager manager(4);
  add_callable_task(manager, [&manager, &visits] {
    add_range_tasks(manager, 0, visits.size(), 16,
                    [&visits](std::uint64_t index) { visits[static_cast<std::size_t>(index)].fetch_add(1); });
  });
  manager.run_tasks_and_wait();
  for (std::size_t i = 0; i < visits.size(); ++i) ASSERT_EQ(visits[i].load(), 1) << "index " << i;
}

// add_range_tasks runs out of memory at each of its allocations in turn: it
// lets std::bad_alloc through, what it queued before is a first part of the
// range, cut as usual, and the next run visits exactly that part once.
TEST(RangeTasksOutOfMemory, AFailedAddKeepsAFirstPartOfTheRangeQueued) {
  constexpr std::uint64_t kBegin = 10;
  constexpr std::uint64_t kEnd = 60;
  constexpr std::uint64_t kGrain = 8;
  auto shared = std::make_shared<int>(0);
  std::uint64_t failures = 0;
  const std::uint64_t points = fail_each_allocation([&] {
    std::unique_ptr<std::vector<int>> counts;
    std::unique_ptr<RyCoTaskManager> direct;
    {
      AllocationPause pause;
      counts = std::make_unique<std::vector<int>>(kEnd, 0);
      direct = std::make_unique<RyCoTaskManager>(1);
    }
    std::vector<int>& visits = *counts;
    RyCoTaskManager& manager = *direct;
    bool failed = false;
    try {
      add_range_tasks(manager, kBegin, kEnd, kGrain,
                      [&visits, shared](std::uint64_t index) { ++visits[static_cast<std::size_t>(index)]; });
    } catch (const std::bad_alloc&) {
      failed = true;
      ++failures;
    }
    AllocationPause pause;
    const std::uint64_t tasks = queued(manager);
    const std::uint64_t covered_end = failed ? kBegin + tasks * kGrain : kEnd;
    EXPECT_LE(covered_end, kEnd);
    EXPECT_EQ(shared.use_count(), static_cast<long>(1 + tasks));
    manager.run_tasks_and_wait();
    EXPECT_EQ(shared.use_count(), 1);
    for (std::uint64_t index = 0; index < kEnd; ++index) {
      EXPECT_EQ(visits[static_cast<std::size_t>(index)], index >= kBegin && index < covered_end ? 1 : 0)
          << "index " << index << " after " << tasks << " tasks were queued";
    }
  });
  EXPECT_GE(points, 14u) << "seven tasks, each made and queued";
  EXPECT_EQ(failures, points);
}

}  // namespace
