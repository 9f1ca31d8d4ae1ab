// Tasks made from callables and ranges (rycocallabletask.h): which form of
// the callable is called, what becomes of the callable, how the workers
// share a range out, what becomes of the body's exceptions, and what running
// out of memory while adding leaves behind.
#include "rycocallabletask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <tuple>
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

// --- Ranges ------------------------------------------------------------------

const RyCoRangeSchedule kSchedules[] = {RyCoRangeSchedule::guided(1), RyCoRangeSchedule::dynamic(1),
                                        RyCoRangeSchedule::guided(5), RyCoRangeSchedule::dynamic(7)};
const std::uint64_t kWorkerCounts[] = {0, 1, 2, 8};

std::string schedule_name(const RyCoRangeSchedule& schedule) {
  return std::string(schedule.kind() == RyCoRangeSchedule::Kind::guided ? "Guided" : "Dynamic") +
         std::to_string(schedule.grain());
}

}  // namespace

// gtest names a schedule in its messages by this (found through the
// schedule's own namespace, the global one).
void PrintTo(const RyCoRangeSchedule& schedule, std::ostream* out) { *out << schedule_name(schedule); }

namespace {

struct RangeCase {
  const char* name;
  std::uint64_t begin;
  std::uint64_t end;
};

void PrintTo(const RangeCase& range, std::ostream* out) { *out << range.name; }

using RangeParam = std::tuple<RangeCase, RyCoRangeSchedule, std::uint64_t>;

class RangeTasks : public ::testing::TestWithParam<RangeParam> {};

// What one index saw: how often it ran, on which thread index, and where it
// stood in the order of the indices its thread ran.
struct Visit {
  std::atomic<int> runs{0};
  std::atomic<std::uint64_t> thread_index{kNoIndex};
  std::atomic<std::uint64_t> turn{kNoIndex};
};

// Every index of the range runs once, on a worker's index, in chunks as the
// schedule says: a chunk is a run of consecutive indices one thread took in
// increasing order, so every maximal such run of a thread starts at a
// multiple of the grain from the range's begin and, but for the last, is at
// least a grain long.
// The range costs at most one task per worker, and its copy of the body goes
// with the last of them.
TEST_P(RangeTasks, VisitEveryIndexOnceInChunksOfTheSchedule) {
  const auto& [range, schedule, workers] = GetParam();
  const std::uint64_t size = range.end > range.begin ? range.end - range.begin : 0;
  std::vector<Visit> visits(static_cast<std::size_t>(size));
  std::vector<std::atomic<std::uint64_t>> turns(index_bound(workers));
  auto shared = std::make_shared<int>(0);

  RyCoTaskManager manager(workers);
  add_range_tasks(manager, range.begin, range.end, schedule,
                  [&, shared, begin = range.begin](std::uint64_t index, std::uint64_t thread_index) {
                    Visit& visit = visits[static_cast<std::size_t>(index - begin)];
                    visit.runs.fetch_add(1);
                    visit.thread_index = thread_index;
                    if (thread_index < turns.size()) visit.turn = turns[thread_index].fetch_add(1);
                  });
  EXPECT_LE(queued(manager), index_bound(workers));
  EXPECT_EQ(queued(manager) == 0, size == 0);
  manager.run_tasks_and_wait();
  EXPECT_EQ(queued(manager), 0u);
  EXPECT_EQ(shared.use_count(), 1) << "the range's copy of the body outlived its tasks";

  const std::uint64_t grain = schedule.grain();
  std::uint64_t chunk_start = 0;
  for (std::uint64_t offset = 0; offset < size; ++offset) {
    const Visit& visit = visits[static_cast<std::size_t>(offset)];
    ASSERT_EQ(visit.runs.load(), 1) << "index " << range.begin + offset;
    ASSERT_LT(visit.thread_index.load(), index_bound(workers)) << "index " << range.begin + offset;
    const bool continues = offset > 0 && visits[static_cast<std::size_t>(offset - 1)].thread_index.load() ==
                                             visit.thread_index.load() &&
                           visits[static_cast<std::size_t>(offset - 1)].turn.load() + 1 == visit.turn.load();
    if (continues) continue;
    // A maximal run of one thread ended at offset - 1.
    EXPECT_EQ(offset % grain, 0u) << "a chunk ends inside a run of a grain, before index " << range.begin + offset;
    if (offset > 0) {
      EXPECT_GE(offset - chunk_start, grain) << "a chunk shorter than the grain before " << range.begin + offset;
    }
    chunk_start = offset;
  }
}

// The same through run_range_and_wait, with a body that takes the index only.
TEST_P(RangeTasks, RunRangeAndWaitReturnsWithEveryIndexVisited) {
  const auto& [range, schedule, workers] = GetParam();
  const std::uint64_t size = range.end > range.begin ? range.end - range.begin : 0;
  std::vector<std::atomic<int>> visits(static_cast<std::size_t>(size));
  RyCoTaskManager manager(workers);
  run_range_and_wait(manager, range.begin, range.end, schedule, [&visits, begin = range.begin](std::uint64_t index) {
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
    ::testing::Combine(::testing::Values(RangeCase{"Uneven", 0, 100}, RangeCase{"OneIndex", 5, 6},
                                         RangeCase{"Empty", 10, 10}, RangeCase{"Reversed", 10, 5},
                                         RangeCase{"FewerIndicesThanWorkers", 3, 6},
                                         RangeCase{"EndingAtTheLargestIndex", kLargest - 10, kLargest},
                                         RangeCase{"Many", 0, 5000}),
                       ::testing::ValuesIn(kSchedules), ::testing::ValuesIn(kWorkerCounts)),
    [](const ::testing::TestParamInfo<RangeParam>& param) {
      return std::string(std::get<0>(param.param).name) + "_" + schedule_name(std::get<1>(param.param)) + "_" +
             std::to_string(std::get<2>(param.param)) + "Workers";
    });

// A bare grain is the default schedule with that grain, and a grain of 0
// counts as 1; a grain beyond the range, up to the largest, takes it whole.
TEST(RangeSchedule, AGrainOfZeroCountsAsOne) {
  EXPECT_EQ(RyCoRangeSchedule::dynamic(0).grain(), 1u);
  EXPECT_EQ(RyCoRangeSchedule::guided(0).grain(), 1u);
  EXPECT_EQ(RyCoRangeSchedule::by_default(0).grain(), 1u);
  for (const std::uint64_t grain : {std::uint64_t{0}, std::uint64_t{1000}, kLargest}) {
    std::vector<std::atomic<int>> visits(10);
    RyCoTaskManager manager(4);
    run_range_and_wait(manager, kLargest - 10, kLargest, grain, [&visits](std::uint64_t index) {
      visits[static_cast<std::size_t>(index - (kLargest - 10))].fetch_add(1);
    });
    for (std::size_t i = 0; i < visits.size(); ++i) ASSERT_EQ(visits[i].load(), 1) << "grain " << grain;
  }
}

// A direct run visits the indices in increasing order, whatever the
// schedule.
TEST(RangeTasksOrder, ADirectRunVisitsTheIndicesInOrder) {
  for (const RyCoRangeSchedule& schedule : kSchedules) {
    std::vector<std::uint64_t> order;
    RyCoTaskManager manager(1);
    run_range_and_wait(manager, 20, 45, schedule, [&order](std::uint64_t index) { order.push_back(index); });
    ASSERT_EQ(order.size(), 25u) << schedule_name(schedule);
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], 20 + i) << schedule_name(schedule);
  }
}

class RangeRunWorkers : public ::testing::TestWithParam<std::uint64_t> {};

struct Thrown {
  std::uint64_t index;
};

// Two calls of the body with the same thread index never overlap, so the
// index can pick per-worker data without a lock: each call marks its
// worker's slot busy and stays a moment, long enough for an overlap to show.
TEST_P(RangeRunWorkers, CallsWithTheSameThreadIndexNeverOverlap) {
  const std::uint64_t workers = GetParam();
  std::vector<std::atomic<int>> busy(index_bound(workers));
  std::atomic<int> overlaps{0};
  std::atomic<std::uint64_t> calls{0};
  RyCoTaskManager manager(workers);
  run_range_and_wait(manager, 0, 2000, RyCoRangeSchedule::dynamic(1),
                     [&](std::uint64_t, std::uint64_t thread_index) {
                       std::atomic<int>& slot = busy[static_cast<std::size_t>(thread_index)];
                       if (slot.fetch_add(1) != 0) overlaps.fetch_add(1);
                       for (int spin = 0; spin < 200; ++spin) calls.fetch_add(0, std::memory_order_relaxed);
                       slot.fetch_sub(1);
                       calls.fetch_add(1);
                     });
  EXPECT_EQ(calls.load(), 2000u);
  EXPECT_EQ(overlaps.load(), 0);
}

// Tasks queued before the call and tasks the body adds run in the same run,
// the added ones also when the body adds a range of its own.
TEST_P(RangeRunWorkers, QueuedTasksAndTasksTheBodyAddsRunInTheSameRun) {
  const std::uint64_t workers = GetParam();
  constexpr std::uint64_t kIndices = 300;
  std::atomic<int> before{0};
  std::vector<std::atomic<int>> visits(kIndices);
  std::vector<std::atomic<int>> added(kIndices);
  std::vector<std::atomic<int>> nested(kIndices);
  RyCoTaskManager manager(workers);
  for (int i = 0; i < 5; ++i) add_callable_task(manager, [&before] { before.fetch_add(1); });
  run_range_and_wait(manager, 0, kIndices, 1, [&](std::uint64_t index) {
    visits[static_cast<std::size_t>(index)].fetch_add(1);
    if (index % 10 == 0) {
      add_callable_task(manager, [&added, index] { added[static_cast<std::size_t>(index)].fetch_add(1); });
    }
    if (index == kIndices - 1) {
      add_range_tasks(manager, 0, kIndices, RyCoRangeSchedule::dynamic(3),
                      [&nested](std::uint64_t i) { nested[static_cast<std::size_t>(i)].fetch_add(1); });
    }
  });
  EXPECT_EQ(before.load(), 5);
  EXPECT_EQ(queued(manager), 0u);
  for (std::uint64_t i = 0; i < kIndices; ++i) {
    const auto at = static_cast<std::size_t>(i);
    ASSERT_EQ(visits[at].load(), 1) << "index " << i;
    ASSERT_EQ(added[at].load(), i % 10 == 0 ? 1 : 0) << "index " << i;
    ASSERT_EQ(nested[at].load(), 1) << "index " << i;
  }
}

// A body that throws at every index stops its range at once: each task
// sharing the range throws in its first chunk and takes no other.
TEST_P(RangeRunWorkers, AThrowingRangeTakesNoFurtherChunk) {
  const std::uint64_t workers = GetParam();
  for (const RyCoRangeSchedule& schedule : kSchedules) {
    std::atomic<std::uint64_t> runs{0};
    RyCoTaskManager manager(workers);
    EXPECT_THROW(run_range_and_wait(manager, 0, 400, schedule,
                                    [&runs](std::uint64_t index) {
                                      runs.fetch_add(1);
                                      throw Thrown{index};
                                    }),
                 Thrown);
    EXPECT_GE(runs.load(), 1u) << schedule_name(schedule);
    EXPECT_LE(runs.load(), index_bound(workers)) << schedule_name(schedule);
  }
}

INSTANTIATE_TEST_SUITE_P(Workers, RangeRunWorkers, ::testing::ValuesIn(kWorkerCounts),
                         [](const ::testing::TestParamInfo<std::uint64_t>& param) {
                           return std::to_string(param.param) + "Workers";
                         });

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

// --- Exceptions of run_range_and_wait ------------------------------------------

constexpr std::uint64_t kThrowIndices = 400;

// Where the exceptions come from.
enum class Source {
  kBody,         // the body, at the indices `throws_at` picks
  kAddedTask,    // a callable task the body adds at those indices
  kAddedRange,   // a range the body adds at those indices, at its first index
};

struct ThrowCase {
  const char* name;
  Source source;
  bool (*throws_at)(std::uint64_t index);
  // In a direct run, the indices that run are exactly those before the
  // first that throws (the body's own throws only).
  bool direct_runs_a_prefix;
};

void PrintTo(const ThrowCase& c, std::ostream* out) { *out << c.name; }

bool first_index(std::uint64_t index) { return index == 0; }
bool last_index(std::uint64_t index) { return index == kThrowIndices - 1; }
bool middle_index(std::uint64_t index) { return index == kThrowIndices / 2; }
bool every_index(std::uint64_t) { return true; }

using ThrowParam = std::tuple<ThrowCase, RyCoRangeSchedule, std::uint64_t>;

class RangeExceptions : public ::testing::TestWithParam<ThrowParam> {};

// Exactly one exception reaches the caller, one of those thrown; no index
// runs twice; the tasks queued before still run; and the manager runs a
// range whole afterwards.
TEST_P(RangeExceptions, TheFirstExceptionReachesTheCallerOnce) {
  const auto& [c, schedule, workers] = GetParam();
  std::vector<std::atomic<int>> visits(kThrowIndices);
  std::vector<std::atomic<int>> thrown(kThrowIndices);
  std::atomic<int> before{0};
  RyCoTaskManager manager(workers);
  add_callable_task(manager, [&before] { before.fetch_add(1); });

  auto body = [&, c = c, schedule = schedule](std::uint64_t index) {
    visits[static_cast<std::size_t>(index)].fetch_add(1);
    if (!c.throws_at(index)) return;
    auto mark = [&thrown, index] {
      thrown[static_cast<std::size_t>(index)].fetch_add(1);
      throw Thrown{index};
    };
    switch (c.source) {
      case Source::kBody:
        mark();
        break;
      case Source::kAddedTask:
        add_callable_task(manager, mark);
        break;
      case Source::kAddedRange:
        add_range_tasks(manager, 0, 3, schedule, [mark](std::uint64_t i) {
          if (i == 0) mark();
        });
        break;
    }
  };
  int caught = 0;
  std::uint64_t caught_index = kNoIndex;
  try {
    run_range_and_wait(manager, 0, kThrowIndices, schedule, body);
  } catch (const Thrown& exception) {
    ++caught;
    caught_index = exception.index;
  }
  ASSERT_EQ(caught, 1);
  ASSERT_LT(caught_index, kThrowIndices);
  EXPECT_GE(thrown[static_cast<std::size_t>(caught_index)].load(), 1) << "the exception caught was never thrown";
  EXPECT_EQ(before.load(), 1);
  EXPECT_EQ(queued(manager), 0u);

  std::uint64_t first_throw = kThrowIndices;
  for (std::uint64_t i = kThrowIndices; i-- > 0;) {
    if (c.throws_at(i)) first_throw = i;
  }
  for (std::uint64_t i = 0; i < kThrowIndices; ++i) {
    const int runs = visits[static_cast<std::size_t>(i)].load();
    ASSERT_LE(runs, 1) << "index " << i;
    ASSERT_LE(thrown[static_cast<std::size_t>(i)].load(), 1) << "index " << i;
    if (workers <= 1 && c.direct_runs_a_prefix) {
      EXPECT_EQ(runs, i <= first_throw ? 1 : 0) << "index " << i;
    }
  }

  std::vector<std::atomic<int>> again(kThrowIndices);
  run_range_and_wait(manager, 0, kThrowIndices, schedule,
                     [&again](std::uint64_t index) { again[static_cast<std::size_t>(index)].fetch_add(1); });
  for (std::uint64_t i = 0; i < kThrowIndices; ++i) ASSERT_EQ(again[static_cast<std::size_t>(i)].load(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RangeExceptions,
    ::testing::Combine(::testing::Values(ThrowCase{"FirstIndex", Source::kBody, first_index, true},
                                         ThrowCase{"LastIndex", Source::kBody, last_index, true},
                                         ThrowCase{"MiddleIndex", Source::kBody, middle_index, true},
                                         ThrowCase{"EveryIndex", Source::kBody, every_index, true},
                                         ThrowCase{"AddedTaskAtFirstIndex", Source::kAddedTask, first_index, false},
                                         ThrowCase{"AddedTasksAtEveryIndex", Source::kAddedTask, every_index, false},
                                         ThrowCase{"AddedRangeAtLastIndex", Source::kAddedRange, last_index, false},
                                         ThrowCase{"AddedRangesAtEveryIndex", Source::kAddedRange, every_index,
                                                   false}),
                       ::testing::Values(RyCoRangeSchedule::guided(1), RyCoRangeSchedule::dynamic(1)),
                       ::testing::ValuesIn(kWorkerCounts)),
    [](const ::testing::TestParamInfo<ThrowParam>& param) {
      return std::string(std::get<0>(param.param).name) + "_" + schedule_name(std::get<1>(param.param)) + "_" +
             std::to_string(std::get<2>(param.param)) + "Workers";
    });

// --- Running out of memory -------------------------------------------------------

// add_range_tasks runs out of memory at each of its allocations in turn: it
// lets std::bad_alloc through, and what it queued before runs no index at
// the next run, which deletes it with the range's copy of the body.
TEST(RangeTasksOutOfMemory, AFailedAddRunsNoIndex) {
  constexpr std::uint64_t kBegin = 10;
  constexpr std::uint64_t kEnd = 60;
  auto shared = std::make_shared<int>(0);
  std::uint64_t failures = 0;
  const std::uint64_t points = fail_each_allocation([&] {
    std::unique_ptr<std::vector<int>> counts;
    std::unique_ptr<RyCoTaskManager> pool;
    {
      AllocationPause pause;
      counts = std::make_unique<std::vector<int>>(kEnd, 0);
      pool = std::make_unique<RyCoTaskManager>(4);
    }
    std::vector<int>& visits = *counts;
    RyCoTaskManager& manager = *pool;
    bool failed = false;
    std::uint64_t tasks = 0;
    try {
      add_range_tasks(manager, kBegin, kEnd, RyCoRangeSchedule::dynamic(8),
                      [&visits, shared](std::uint64_t index) { ++visits[static_cast<std::size_t>(index)]; });
    } catch (const std::bad_alloc&) {
      failed = true;
      ++failures;
    }
    AllocationPause pause;
    tasks = queued(manager);
    EXPECT_EQ(shared.use_count(), tasks == 0 ? 1 : 2) << "the tasks share one copy of the body";
    manager.run_tasks_and_wait();
    EXPECT_EQ(shared.use_count(), 1);
    for (std::uint64_t index = 0; index < kEnd; ++index) {
      EXPECT_EQ(visits[static_cast<std::size_t>(index)], !failed && index >= kBegin ? 1 : 0)
          << "index " << index << " after " << tasks << " tasks were queued";
    }
  });
  EXPECT_GE(points, 9u) << "the range, then four tasks, each made and queued";
  EXPECT_EQ(failures, points);
}

// run_range_and_wait runs out of memory at each of its allocations in turn:
// out of memory while adding, nothing runs, and the manager runs the range
// whole afterwards; where the run itself finds no memory to start its
// workers, the range still runs whole before the call returns, and its
// tasks left queued run nothing at the next run.
TEST(RangeTasksOutOfMemory, AFailedRunRangeRunsNothing) {
  std::uint64_t failures = 0;
  const std::uint64_t points = fail_each_allocation([&] {
    std::unique_ptr<std::vector<std::atomic<int>>> counts;
    std::unique_ptr<RyCoTaskManager> pool;
    {
      AllocationPause pause;
      counts = std::make_unique<std::vector<std::atomic<int>>>(50);
      pool = std::make_unique<RyCoTaskManager>(3);
    }
    std::vector<std::atomic<int>>& visits = *counts;
    auto body = [&visits](std::uint64_t index) { visits[static_cast<std::size_t>(index)].fetch_add(1); };
    try {
      run_range_and_wait(*pool, 0, 50, 1, body);
    } catch (const std::bad_alloc&) {
      ++failures;
      AllocationPause pause;
      for (auto& visit : visits) ASSERT_EQ(visit.load(), 0);
      run_range_and_wait(*pool, 0, 50, 1, body);
    }
    AllocationPause pause;
    for (auto& visit : visits) ASSERT_EQ(visit.load(), 1);
    // Tasks of the range no worker took stay queued, and run no index.
    pool->run_tasks_and_wait();
    EXPECT_EQ(queued(*pool), 0u);
    for (auto& visit : visits) ASSERT_EQ(visit.load(), 1);
  });
  EXPECT_GE(points, 3u);
  EXPECT_LT(failures, points) << "the run's own allocation starts no worker and throws nothing";
}

}  // namespace
