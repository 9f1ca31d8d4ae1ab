// Runs of the range helpers (rycocallabletask.h) that end early or return
// more than nothing: exceptions from tasks the helpers made, cancellation
// through a stop token, chunk bodies, reductions, parallel_invoke, and a run
// started from the code of one of the manager's own workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "latch.h"
#include "rycocallabletask.h"
#include "rycolock.h"

// gtest names a schedule in its messages by this (found through the
// schedule's own namespace, the global one).
void PrintTo(const RyCoRangeSchedule& schedule, std::ostream* out) {
  *out << (schedule.kind() == RyCoRangeSchedule::Kind::guided ? "guided(" : "dynamic(") << schedule.grain() << ")";
}

namespace {

using vexaryco_test::eventually;

constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
const std::uint64_t kWorkerCounts[] = {0, 1, 2, 8};

std::uint32_t queued(RyCoTaskManager& manager) {
  RyCoLock lock(manager.mutex);
  return manager.task_queue.queue_count;
}

std::uint64_t index_bound(std::uint64_t workers) { return workers > 1 ? workers : 1; }

std::string workers_name(const ::testing::TestParamInfo<std::uint64_t>& param) {
  return std::to_string(param.param) + "Workers";
}

struct Failure {
  std::uint64_t where;
};

// Burns a little time, the same on every thread.
void spin(int rounds) {
  std::atomic<int> sink{0};
  for (int i = 0; i < rounds; ++i) sink.fetch_add(1, std::memory_order_relaxed);
}

// --- Exceptions from tasks the helpers made ----------------------------------

enum class Source { kCallable, kAddedRange, kCallableAddingACallable, kEveryCallable };

struct SourceCase {
  const char* name;
  Source source;
};

using SourceParam = std::tuple<SourceCase, std::uint64_t>;

class HelperTaskExceptions : public ::testing::TestWithParam<SourceParam> {};

// Outside every run, a helper's task that throws passes its exception on
// through run_tasks_and_wait, pool run or direct; nothing runs twice, the
// body's copy and the task are freed (the shared probe's count, and the leak
// checker of the sanitizer builds), and the manager runs again.
TEST_P(HelperTaskExceptions, TheExceptionReachesTheCallerAndNothingLeaks) {
  const auto& [c, workers] = GetParam();
  constexpr std::uint64_t kIndices = 500;
  std::vector<std::atomic<int>> visits(kIndices);
  auto probe = std::make_shared<int>(0);
  RyCoTaskManager manager(workers);
  for (int i = 0; i < 3; ++i) add_callable_task(manager, [probe] {});
  switch (c.source) {
    case Source::kCallable:
      add_callable_task(manager, [probe] { throw Failure{1}; });
      break;
    case Source::kAddedRange:
      add_range_tasks(manager, 0, kIndices, RyCoRangeSchedule::dynamic(1), [&visits, probe](std::uint64_t index) {
        visits[static_cast<std::size_t>(index)].fetch_add(1);
        if (index == kIndices / 2) throw Failure{index};
      });
      break;
    case Source::kCallableAddingACallable:
      add_callable_task(manager, [&manager, probe] { add_callable_task(manager, [probe] { throw Failure{2}; }); });
      break;
    case Source::kEveryCallable:
      for (std::uint64_t i = 0; i < 50; ++i) {
        add_callable_task(manager, [&visits, probe, i] {
          visits[static_cast<std::size_t>(i)].fetch_add(1);
          throw Failure{i};
        });
      }
      break;
  }
  for (int i = 0; i < 3; ++i) add_callable_task(manager, [probe] {});
  int caught = 0;
  int rounds = 0;
  for (; rounds < 100 && queued(manager) != 0; ++rounds) {
    try {
      manager.run_tasks_and_wait();
    } catch (const Failure&) {
      ++caught;
    }
  }
  if (c.source == Source::kEveryCallable) {
    // Side by side in a pool run several throw, and one passes on; every
    // run throws but perhaps the last, which may find only the tasks queued
    // behind the throwers.
    EXPECT_GE(caught, rounds - 1);
    EXPECT_LE(caught, rounds);
    if (workers <= 1) {
      EXPECT_EQ(caught, 50);
    }
    for (std::uint64_t i = 0; i < 50; ++i) ASSERT_EQ(visits[static_cast<std::size_t>(i)].load(), 1) << i;
  } else {
    EXPECT_EQ(caught, 1);
  }
  EXPECT_EQ(queued(manager), 0u);
  for (std::uint64_t i = 0; i < kIndices; ++i) ASSERT_LE(visits[static_cast<std::size_t>(i)].load(), 1) << i;
  EXPECT_EQ(probe.use_count(), 1) << "a task of the helpers, or a copy of its callable, was not freed";

  std::atomic<int> again{0};
  run_range_and_wait(manager, 0, 100, [&again](std::uint64_t) { again.fetch_add(1); });
  EXPECT_EQ(again.load(), 100);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HelperTaskExceptions,
    ::testing::Combine(::testing::Values(SourceCase{"Callable", Source::kCallable},
                                         SourceCase{"AddedRange", Source::kAddedRange},
                                         SourceCase{"CallableAddingACallable", Source::kCallableAddingACallable},
                                         SourceCase{"EveryCallable", Source::kEveryCallable}),
                       ::testing::ValuesIn(kWorkerCounts)),
    [](const ::testing::TestParamInfo<SourceParam>& param) {
      return std::string(std::get<0>(param.param).name) + "_" + std::to_string(std::get<1>(param.param)) + "Workers";
    });

class RangeStops : public ::testing::TestWithParam<std::uint64_t> {};

// A range only added, in a pool run: its body throws once every worker is
// inside it (each held at its first index until then), and the others then
// start no further index once the range has stopped, though most of the
// range is still to come.
TEST_P(RangeStops, AnAddedRangeStopsWhenItsBodyThrows) {
  const std::uint64_t workers = GetParam();
  if (workers < 2) GTEST_SKIP() << "a direct run has one task per range";
  constexpr std::uint64_t kIndices = 200000;
  std::atomic<std::uint64_t> started{0};
  std::vector<std::atomic<int>> seen(workers);
  std::atomic<bool> thrown{false};
  std::atomic<bool> waited_in_time{true};
  RyCoTaskManager manager(workers);
  add_range_tasks(manager, 0, kIndices, RyCoRangeSchedule::dynamic(1),
                  [&](std::uint64_t index, std::uint64_t thread_index) {
                    started.fetch_add(1);
                    seen[static_cast<std::size_t>(thread_index)].store(1);
                    if (index == 0) {
                      if (!eventually([&] {
                            return std::all_of(seen.begin(), seen.end(), [](const auto& s) { return s.load() == 1; });
                          })) {
                        waited_in_time = false;
                      }
                      thrown = true;
                      throw Failure{index};
                    }
                    if (!thrown.load() && !eventually([&] { return thrown.load(); })) waited_in_time = false;
                    spin(100);
                  });
  EXPECT_THROW(manager.run_tasks_and_wait(), Failure);
  EXPECT_TRUE(waited_in_time.load());
  EXPECT_LT(started.load(), kIndices / 2) << "the others went on taking indices after the throw";
  EXPECT_EQ(queued(manager), 0u);
}

// A run whose run_tasks_and_wait throws (a task made by hand, queued before
// the range) stops its range: what of it is still queued runs no index at
// the next run, when the body's references may no longer hold.
TEST_P(RangeStops, ARunThatThrowsLeavesItsRangeHandingOutNoIndex) {
  const std::uint64_t workers = GetParam();
  struct Thrower : RyCoRunnableTask {
    void run(std::uint64_t) override { throw Failure{7}; }
  };
  std::atomic<std::uint64_t> visits{0};
  RyCoTaskManager manager(workers);
  auto* thrower = new Thrower;
  manager.add_task(thrower);
  EXPECT_THROW(run_range_and_wait(manager, 0, 100000, [&visits](std::uint64_t) { visits.fetch_add(1); }), Failure);
  if (workers <= 1) {
    delete thrower;  // a direct run leaves a task made by hand to the caller
    EXPECT_EQ(visits.load(), 0u);
  }
  const std::uint64_t after_the_run = visits.load();
  manager.run_tasks_and_wait();
  EXPECT_EQ(visits.load(), after_the_run) << "the range ran indices after its run had thrown";
  EXPECT_EQ(queued(manager), 0u);
}

INSTANTIATE_TEST_SUITE_P(Workers, RangeStops, ::testing::ValuesIn(kWorkerCounts), workers_name);

// --- The cursor near the largest index ---------------------------------------

// Ranges that end at the largest index, with grains in the narrow band
// where the cursor's fetch_add would overflow if its margin were one add
// short: the chunks, taken by a chunk body, must tile the range exactly
// once. With p workers sharing c chunks, the cursor makes c successful adds,
// a failed one per worker and one for the caller's look after the run; the
// last of them returns (c + p) grains, which must fit.
class CursorMargin : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(CursorMargin, ChunksTileARangeEndingAtTheLargestIndex) {
  const std::uint64_t workers = GetParam();
  const std::uint64_t parts = index_bound(workers);
  for (const std::uint64_t chunks : {std::max<std::uint64_t>(parts, 2), parts + 3}) {
    // size = (chunks - 1) * grain + 1, so that the last chunk is one index;
    // grain the largest with (c + p - 1) grains fitting, so that (c + p) do
    // not.
    const std::uint64_t grain = kLargest / (chunks + parts - 1);
    ASSERT_LT(kLargest / grain, chunks + parts) << "not in the band";
    const std::uint64_t size = (chunks - 1) * grain + 1;
    const std::uint64_t begin = kLargest - size;
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> taken;
    RyCoTaskManager manager(workers);
    const RyCoRangeResult result = run_range_and_wait(
        manager, begin, kLargest, RyCoRangeSchedule::dynamic(grain), [&](std::uint64_t first, std::uint64_t last, std::uint64_t) {
          std::lock_guard<std::mutex> lock(mutex);
          taken.emplace_back(first, last);
        });
    std::sort(taken.begin(), taken.end());
    ASSERT_EQ(taken.size(), chunks) << "grain " << grain;
    std::uint64_t next = begin;
    for (const auto& [first, last] : taken) {
      ASSERT_EQ(first, next) << "a chunk taken twice or skipped, grain " << grain;
      ASSERT_GT(last, first);
      next = last;
    }
    EXPECT_EQ(next, kLargest);
    EXPECT_EQ(result.ran, size);
    EXPECT_FALSE(result.cancelled);
  }
}

INSTANTIATE_TEST_SUITE_P(Workers, CursorMargin, ::testing::ValuesIn(kWorkerCounts), workers_name);

// --- Chunk bodies ----------------------------------------------------------------

const RyCoRangeSchedule kSchedules[] = {RyCoRangeSchedule::guided(1), RyCoRangeSchedule::dynamic(1),
                                        RyCoRangeSchedule::guided(5), RyCoRangeSchedule::dynamic(7)};

std::string schedule_name(const RyCoRangeSchedule& schedule) {
  return std::string(schedule.kind() == RyCoRangeSchedule::Kind::guided ? "Guided" : "Dynamic") +
         std::to_string(schedule.grain());
}

using ScheduleParam = std::tuple<RyCoRangeSchedule, std::uint64_t>;

std::string schedule_param_name(const ::testing::TestParamInfo<ScheduleParam>& param) {
  return schedule_name(std::get<0>(param.param)) + "_" + std::to_string(std::get<1>(param.param)) + "Workers";
}

class ChunkBody : public ::testing::TestWithParam<ScheduleParam> {};

// A chunk body is given each index once, in chunks that start at whole
// grains from the range's begin and are a grain long but for the last.
TEST_P(ChunkBody, ChunksCoverTheRangeOnceInWholeGrains) {
  const RyCoRangeSchedule schedule = std::get<0>(GetParam());
  const std::uint64_t workers = std::get<1>(GetParam());
  constexpr std::uint64_t kBegin = 13;
  constexpr std::uint64_t kEnd = 5013;
  std::vector<std::atomic<int>> visits(kEnd);
  std::atomic<int> misplaced{0};
  std::atomic<int> bad_index{0};
  RyCoTaskManager manager(workers);
  const RyCoRangeResult result = run_range_and_wait(
      manager, kBegin, kEnd, schedule, [&, grain = schedule.grain()](std::uint64_t first, std::uint64_t last, std::uint64_t thread_index) {
        if ((first - kBegin) % grain != 0 || (last != kEnd && (last - first) % grain != 0) || last <= first) {
          misplaced.fetch_add(1);
        }
        if (thread_index >= index_bound(workers)) bad_index.fetch_add(1);
        for (std::uint64_t i = first; i < last; ++i) visits[static_cast<std::size_t>(i)].fetch_add(1);
      });
  EXPECT_EQ(misplaced.load(), 0);
  EXPECT_EQ(bad_index.load(), 0);
  for (std::uint64_t i = 0; i < kEnd; ++i) ASSERT_EQ(visits[static_cast<std::size_t>(i)].load(), i >= kBegin ? 1 : 0) << i;
  EXPECT_EQ(result.ran, kEnd - kBegin);
  EXPECT_FALSE(result.cancelled);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChunkBody,
                         ::testing::Combine(::testing::ValuesIn(kSchedules), ::testing::ValuesIn(kWorkerCounts)),
                         schedule_param_name);

// --- Cancellation ------------------------------------------------------------------

enum class When { kBefore, kDuring, kAfter };

struct CancelCase {
  const char* name;
  When when;
  bool chunk_body;
};

using CancelParam = std::tuple<CancelCase, RyCoRangeSchedule, std::uint64_t>;

class Cancellation : public ::testing::TestWithParam<CancelParam> {};

constexpr std::uint64_t kCancelIndices = 20000;
constexpr std::uint64_t kStopAt = 300;

// A stop requested before the run runs no index; during it, from the body
// at one index, no index starts once the request has returned (a worker
// that read the flag just before may start one); after it, the run is
// whole. The result counts exactly the indices that ran, and is cancelled
// exactly when some did not. Tasks queued before the call are not the run's
// and run regardless.
TEST_P(Cancellation, WhatRanIsWhatTheResultSays) {
  const CancelCase c = std::get<0>(GetParam());
  const RyCoRangeSchedule schedule = std::get<1>(GetParam());
  const std::uint64_t workers = std::get<2>(GetParam());
  std::vector<std::atomic<int>> visits(kCancelIndices);
  std::atomic<std::uint64_t> sequence{0};
  std::atomic<std::uint64_t> requested_at{kLargest};
  std::atomic<std::uint64_t> started_after{0};
  std::atomic<int> queued_before{0};
  RyCoStopSource source;
  if (c.when == When::kBefore) source.request_stop();
  RyCoTaskManager manager(workers);
  add_callable_task(manager, [&queued_before] { queued_before.fetch_add(1); });
  auto visit = [&](std::uint64_t index) {
    const std::uint64_t turn = sequence.fetch_add(1);
    if (turn > requested_at.load()) started_after.fetch_add(1);
    visits[static_cast<std::size_t>(index)].fetch_add(1);
    if (c.when == When::kDuring && index == kStopAt) {
      source.request_stop();
      requested_at = sequence.fetch_add(1);
    }
    spin(20);
  };
  RyCoRangeResult result;
  if (c.chunk_body) {
    result = run_range_and_wait(manager, source.get_token(), 0, kCancelIndices, schedule,
                                [&](std::uint64_t first, std::uint64_t last, std::uint64_t) {
                                  for (std::uint64_t i = first; i < last; ++i) visit(i);
                                });
  } else {
    result = run_range_and_wait(manager, source.get_token(), 0, kCancelIndices, schedule, visit);
  }
  if (c.when == When::kAfter) source.request_stop();
  std::uint64_t ran = 0;
  for (std::uint64_t i = 0; i < kCancelIndices; ++i) {
    const int runs = visits[static_cast<std::size_t>(i)].load();
    ASSERT_LE(runs, 1) << "index " << i;
    ran += static_cast<std::uint64_t>(runs);
  }
  EXPECT_EQ(result.ran, ran);
  EXPECT_EQ(result.cancelled, ran < kCancelIndices);
  EXPECT_EQ(queued_before.load(), 1);
  EXPECT_EQ(queued(manager), 0u);
  switch (c.when) {
    case When::kBefore:
      EXPECT_EQ(ran, 0u);
      EXPECT_TRUE(result.cancelled);
      break;
    case When::kDuring:
      EXPECT_GE(visits[kStopAt].load(), 1);
      EXPECT_TRUE(result.cancelled);
      if (!c.chunk_body) {
        EXPECT_LE(started_after.load(), index_bound(workers) - 1) << "indices started after the request returned";
      }
      break;
    case When::kAfter:
      EXPECT_EQ(ran, kCancelIndices);
      EXPECT_FALSE(result.cancelled);
      break;
  }
  // The manager runs again; with the stop requested, the range runs nothing.
  const RyCoRangeResult again =
      run_range_and_wait(manager, source.get_token(), 0, 10, [&](std::uint64_t index) { visit(index); });
  EXPECT_EQ(again.ran, 0u);
  EXPECT_TRUE(again.cancelled);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Cancellation,
    ::testing::Combine(::testing::Values(CancelCase{"Before", When::kBefore, false},
                                         CancelCase{"During", When::kDuring, false},
                                         CancelCase{"After", When::kAfter, false},
                                         CancelCase{"BeforeByChunk", When::kBefore, true},
                                         CancelCase{"DuringByChunk", When::kDuring, true},
                                         CancelCase{"AfterByChunk", When::kAfter, true}),
                       ::testing::Values(RyCoRangeSchedule::guided(1), RyCoRangeSchedule::dynamic(1),
                                         RyCoRangeSchedule::dynamic(7)),
                       ::testing::ValuesIn(kWorkerCounts)),
    [](const ::testing::TestParamInfo<CancelParam>& param) {
      return std::string(std::get<0>(param.param).name) + "_" + schedule_name(std::get<1>(param.param)) + "_" +
             std::to_string(std::get<2>(param.param)) + "Workers";
    });

class CancelledHelpers : public ::testing::TestWithParam<std::uint64_t> {};

// Ranges and callables only added obey their token; those the body adds
// stop with the run that the request cancels, which then says so.
TEST_P(CancelledHelpers, AddedWorkObeysTheToken) {
  const std::uint64_t workers = GetParam();
  RyCoTaskManager manager(workers);
  RyCoStopSource source;
  std::atomic<int> ran_range{0};
  std::atomic<int> ran_callable{0};
  std::atomic<int> ran_free{0};
  add_range_tasks(manager, source.get_token(), 0, 1000, RyCoRangeSchedule::dynamic(1),
                  [&ran_range](std::uint64_t) { ran_range.fetch_add(1); });
  add_callable_task(manager, source.get_token(), [&ran_callable] { ran_callable.fetch_add(1); });
  add_callable_task(manager, [&ran_free] { ran_free.fetch_add(1); });
  source.request_stop();
  manager.run_tasks_and_wait();
  EXPECT_EQ(ran_range.load(), 0);
  EXPECT_EQ(ran_callable.load(), 0);
  EXPECT_EQ(ran_free.load(), 1);

  // The body's first index requests the stop, then adds a callable to the
  // run: it does not start, and the run is cancelled though every index of
  // the range had been taken (a range of one index).
  RyCoStopSource inner;
  std::atomic<int> added{0};
  const RyCoRangeResult result = run_range_and_wait(manager, inner.get_token(), 0, 1, [&](std::uint64_t) {
    inner.request_stop();
    add_callable_task(manager, [&added] { added.fetch_add(1); });
  });
  EXPECT_EQ(result.ran, 1u);
  EXPECT_TRUE(result.cancelled);
  EXPECT_EQ(added.load(), 0);
  EXPECT_EQ(queued(manager), 0u);
}

// parallel_invoke with a token: a request from the first callable keeps
// those not yet started from starting; in a direct run, all the others.
TEST_P(CancelledHelpers, ParallelInvokeStopsStartingCallables) {
  const std::uint64_t workers = GetParam();
  RyCoTaskManager manager(workers);
  RyCoStopSource source;
  std::atomic<int> calls{0};
  auto count = [&calls] { calls.fetch_add(1); };
  const RyCoRangeResult result = parallel_invoke(
      manager, source.get_token(),
      [&] {
        calls.fetch_add(1);
        source.request_stop();
      },
      count, count, count, count, count, count, count, count, count);
  EXPECT_EQ(result.ran, static_cast<std::uint64_t>(calls.load()));
  if (workers <= 1) {
    EXPECT_EQ(calls.load(), 1);
  }
  EXPECT_EQ(result.cancelled, calls.load() < 10);
  const RyCoRangeResult none = parallel_invoke(manager, source.get_token(), count);
  EXPECT_EQ(none.ran, 0u);
  EXPECT_TRUE(none.cancelled);
}

INSTANTIATE_TEST_SUITE_P(Workers, CancelledHelpers, ::testing::ValuesIn(kWorkerCounts), workers_name);

// --- Reductions ----------------------------------------------------------------------

class Reduction : public ::testing::TestWithParam<ScheduleParam> {};

// Integer sums are exact, empty ranges give the identity, and a combine that
// is not commutative (concatenation) sees its operands in index order.
TEST_P(Reduction, IntegerSumsAreExactAndOrderIsKept) {
  const auto& [schedule, workers] = GetParam();
  RyCoTaskManager manager(workers);
  for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1000}, std::uint64_t{100003}}) {
    const std::uint64_t sum = reduce_range_and_wait(
        manager, 0, n, schedule, std::uint64_t{0}, [](std::uint64_t i) { return i; }, std::plus<>());
    EXPECT_EQ(sum, n == 0 ? 0 : n * (n - 1) / 2) << n;
  }
  EXPECT_EQ(reduce_range_and_wait(manager, 9, 3, schedule, 42, [](std::uint64_t) { return 1; }, std::plus<>()), 42);
  std::string expected;
  for (std::uint64_t i = 0; i < 3000; ++i) expected += static_cast<char>('a' + i % 26);
  const std::string joined = reduce_range_and_wait(
      manager, 0, 3000, schedule, std::string(),
      [](std::uint64_t i) { return std::string(1, static_cast<char>('a' + i % 26)); },
      [](std::string left, const std::string& right) { return left + right; });
  EXPECT_EQ(joined, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Reduction,
                         ::testing::Combine(::testing::ValuesIn(kSchedules), ::testing::ValuesIn(kWorkerCounts)),
                         schedule_param_name);

// A floating-point sum depends on the range and the grain alone: the same to
// the bit whatever the worker count, the schedule and the run.
TEST(ReductionOrder, AFloatingPointSumIsTheSameForTheSameRangeAndGrain) {
  constexpr std::uint64_t kN = 250001;
  auto term = [](std::uint64_t i) { return 1.0 / (1.0 + static_cast<double>(i) * 0.37); };
  for (const std::uint64_t grain : {std::uint64_t{1}, std::uint64_t{64}, std::uint64_t{1000}}) {
    bool first = true;
    double reference = 0.0;
    for (const std::uint64_t workers : kWorkerCounts) {
      RyCoTaskManager manager(workers);
      for (const RyCoRangeSchedule schedule : {RyCoRangeSchedule::guided(grain), RyCoRangeSchedule::dynamic(grain)}) {
        for (int round = 0; round < 3; ++round) {
          const double sum = reduce_range_and_wait(manager, 0, kN, schedule, 0.0, term, std::plus<>());
          if (first) {
            reference = sum;
            first = false;
          }
          ASSERT_EQ(sum, reference) << "grain " << grain << ", " << workers << " workers, "
                                    << schedule_name(schedule);
        }
      }
    }
  }
}

// A reduction's exception reaches the caller; the manager then reduces again.
TEST(ReductionExceptions, TheFirstExceptionIsRethrown) {
  for (const std::uint64_t workers : kWorkerCounts) {
    RyCoTaskManager manager(workers);
    EXPECT_THROW(reduce_range_and_wait(
                     manager, 0, 100000, 0,
                     [](std::uint64_t i) -> int {
                       if (i == 777) throw Failure{i};
                       return 1;
                     },
                     std::plus<>()),
                 Failure);
    EXPECT_EQ(reduce_range_and_wait(manager, 0, 1000, 0, [](std::uint64_t) { return 1; }, std::plus<>()), 1000);
  }
}

// --- parallel_invoke ---------------------------------------------------------------

class ParallelInvoke : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(ParallelInvoke, EachCallableRunsOnceAndTheFirstExceptionPassesOn) {
  const std::uint64_t workers = GetParam();
  RyCoTaskManager manager(workers);
  std::atomic<int> a{0};
  std::atomic<int> b{0};
  std::atomic<std::uint64_t> index{kLargest};
  const RyCoRangeResult result = parallel_invoke(
      manager, [&a] { a.fetch_add(1); }, [&b, &index](std::uint64_t thread_index) {
        b.fetch_add(1);
        index = thread_index;
      });
  EXPECT_EQ(result.ran, 2u);
  EXPECT_FALSE(result.cancelled);
  EXPECT_EQ(a.load(), 1);
  EXPECT_EQ(b.load(), 1);
  EXPECT_LT(index.load(), index_bound(workers));
  EXPECT_EQ(parallel_invoke(manager).ran, 0u);
  std::atomic<int> after{0};
  EXPECT_THROW(parallel_invoke(
                   manager, [] { throw Failure{1}; }, [&after] { after.fetch_add(1); }),
               Failure);
  if (workers <= 1) {
    EXPECT_EQ(after.load(), 0) << "a callable started after the exception";
  }
  EXPECT_EQ(parallel_invoke(manager, [&a] { a.fetch_add(1); }).ran, 1u);
}

INSTANTIATE_TEST_SUITE_P(Workers, ParallelInvoke, ::testing::ValuesIn(kWorkerCounts), workers_name);

// --- Runs from the code of the manager's own workers ----------------------------------

class NestedRun : public ::testing::TestWithParam<std::uint64_t> {};

// A range's body, and a callable task, run ranges, reductions and
// parallel_invoke on their own manager: each runs on the calling thread,
// with its thread index, and everything runs once.
TEST_P(NestedRun, RunsOnTheCallingWorker) {
  const std::uint64_t workers = GetParam();
  constexpr std::uint64_t kOuter = 64;
  constexpr std::uint64_t kInner = 50;
  std::vector<std::atomic<int>> visits(kOuter * kInner);
  std::atomic<int> wrong_thread{0};
  std::atomic<int> wrong_sum{0};
  RyCoTaskManager manager(workers);
  run_range_and_wait(manager, 0, kOuter, RyCoRangeSchedule::dynamic(1), [&](std::uint64_t outer, std::uint64_t thread_index) {
    const std::thread::id self = std::this_thread::get_id();
    run_range_and_wait(manager, 0, kInner, [&](std::uint64_t inner, std::uint64_t inner_index) {
      if (workers > 1 && (std::this_thread::get_id() != self || inner_index != thread_index)) wrong_thread.fetch_add(1);
      visits[static_cast<std::size_t>(outer * kInner + inner)].fetch_add(1);
    });
    const int sum = reduce_range_and_wait(manager, 0, 10, 0, [](std::uint64_t i) { return static_cast<int>(i); },
                                          std::plus<>());
    if (sum != 45) wrong_sum.fetch_add(1);
  });
  for (std::size_t i = 0; i < visits.size(); ++i) ASSERT_EQ(visits[i].load(), 1) << i;
  EXPECT_EQ(wrong_thread.load(), 0);
  EXPECT_EQ(wrong_sum.load(), 0);

  // From a callable task, with an exception that passes on through both.
  std::atomic<int> invoked{0};
  add_callable_task(manager, [&] {
    parallel_invoke(manager, [&invoked] { invoked.fetch_add(1); }, [&invoked] { invoked.fetch_add(1); });
    run_range_and_wait(manager, 0, 10, [](std::uint64_t i) {
      if (i == 3) throw Failure{i};
    });
  });
  EXPECT_THROW(manager.run_tasks_and_wait(), Failure);
  EXPECT_EQ(invoked.load(), 2);
  EXPECT_EQ(queued(manager), 0u);
}

INSTANTIATE_TEST_SUITE_P(Workers, NestedRun, ::testing::ValuesIn(kWorkerCounts), workers_name);

}  // namespace
