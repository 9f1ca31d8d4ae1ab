// Exceptions that tasks let out of run(), in direct and pool runs: exactly
// one reaches the caller of run_tasks_and_wait with its own type, no task
// runs twice, no task starts once the failure is recorded, the tasks that
// threw in a pool run are deleted, and the manager runs again.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "latch.h"
#include "rycocallabletask.h"
#include "rycolock.h"
#include "rycotaskmanager.h"

namespace {

using vexaryco_test::Latch;

std::uint32_t queued(RyCoTaskManager& manager) {
  RyCoLock lock(manager.mutex);
  return manager.task_queue.queue_count;
}

// Thrown by the tasks; not derived from std::exception, so that only the
// exception's own type can catch it.
struct Failure {
  int task;
};

// What the tasks of one test did. Every task counts itself alive from
// construction to deletion, so a task that was never deleted shows.
struct Record {
  explicit Record(int tasks) : runs(static_cast<std::size_t>(tasks)) {}
  std::vector<std::atomic<int>> runs;
  std::atomic<int> alive{0};
  std::mutex mutex;
  std::vector<RyCoRunnableTask*> direct_throwers;  // a direct run's, the test's to delete
};

class CountedTask : public RyCoRunnableTask {
 public:
  CountedTask(Record* record, int name, bool throws, RyCoTaskManager* adds_to = nullptr)
      : record_(record), name_(name), throws_(throws), adds_to_(adds_to) {
    record_->alive.fetch_add(1);
  }
  ~CountedTask() override { record_->alive.fetch_sub(1); }
  void run(std::uint64_t) override {
    record_->runs[static_cast<std::size_t>(name_)].fetch_add(1);
    if (adds_to_ != nullptr) {
      // Adds a thrower of its own, which runs in the same run; it has the
      // last name, which no queued task has.
      adds_to_->add_task(new CountedTask(record_, static_cast<int>(record_->runs.size()) - 1, true));
      return;
    }
    if (!throws_) return;
    {
      std::lock_guard<std::mutex> lock(record_->mutex);
      record_->direct_throwers.push_back(this);
    }
    throw Failure{name_};
  }

 private:
  Record* record_;
  int name_;
  bool throws_;
  RyCoTaskManager* adds_to_;
};

// Where the exceptions come from.
enum class Thrower {
  kRawTask,        // a task made by hand
  kCallableTask,   // a RyCoCallableTask made by hand
  kAddedByATask,   // a raw task that a task of the run adds
  kEveryTask,      // every task throws
};

struct ThrowCase {
  const char* name;
  Thrower thrower;
};

using Param = std::tuple<ThrowCase, std::uint64_t>;

class TaskExceptions : public ::testing::TestWithParam<Param> {};

constexpr int kTasks = 200;
constexpr int kThrowAt = 50;

// Queues kTasks tasks (kTasks + 1 names, the last for an added thrower), of
// which those the case picks throw, and runs until the queue is empty: each
// run lets exactly one exception out, one that a task threw, and in the end
// every task has run exactly once and none is left alive.
TEST_P(TaskExceptions, EachRunPassesOneExceptionOnAndTheRestRunLater) {
  const auto& [c, workers] = GetParam();
  Record record(kTasks + 1);
  RyCoTaskManager manager(workers);
  RyCoRunnableTask* callable_thrower = nullptr;
  for (int i = 0; i < kTasks; ++i) {
    const bool throws = c.thrower == Thrower::kEveryTask || (i == kThrowAt && c.thrower == Thrower::kRawTask);
    if (i == kThrowAt && c.thrower == Thrower::kCallableTask) {
      callable_thrower = new RyCoCallableTask([&record, i] {
        record.runs[static_cast<std::size_t>(i)].fetch_add(1);
        throw Failure{i};
      });
      manager.add_task(callable_thrower);
    } else if (i == kThrowAt && c.thrower == Thrower::kAddedByATask) {
      manager.add_task(new CountedTask(&record, i, false, &manager));
    } else {
      manager.add_task(new CountedTask(&record, i, throws));
    }
  }
  int caught = 0;
  int rounds = 0;
  for (; rounds < kTasks + 2 && queued(manager) != 0; ++rounds) {
    try {
      manager.run_tasks_and_wait();
    } catch (const Failure& failure) {
      ++caught;
      ASSERT_GE(failure.task, 0);
      ASSERT_LE(failure.task, kTasks);
      ASSERT_GE(record.runs[static_cast<std::size_t>(failure.task)].load(), 1) << "never thrown";
    }
  }
  EXPECT_EQ(queued(manager), 0u);
  if (c.thrower == Thrower::kEveryTask) {
    // Throwers side by side in one pool run: one passes on, the others drop.
    EXPECT_EQ(caught, rounds) << "a run in which tasks threw returned";
    if (workers <= 1) {
      EXPECT_EQ(caught, kTasks);
    }
  } else {
    EXPECT_EQ(caught, 1);
  }
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_EQ(record.runs[static_cast<std::size_t>(i)].load(), 1) << "task " << i;
  }
  if (c.thrower == Thrower::kAddedByATask) {
    EXPECT_EQ(record.runs[kTasks].load(), 1);
  }
  // A direct run leaves its thrower to the caller; a pool run deletes it.
  if (workers <= 1) {
    for (RyCoRunnableTask* task : record.direct_throwers) delete task;
    delete callable_thrower;
  }
  EXPECT_EQ(record.alive.load(), 0) << "tasks neither deleted by the manager nor left to the caller";

  // The manager runs again.
  std::atomic<int> again{0};
  for (int i = 0; i < 100; ++i) add_callable_task(manager, [&again] { again.fetch_add(1); });
  manager.run_tasks_and_wait();
  EXPECT_EQ(again.load(), 100);
}

INSTANTIATE_TEST_SUITE_P(Cases, TaskExceptions,
                         ::testing::Combine(::testing::Values(ThrowCase{"RawTask", Thrower::kRawTask},
                                                              ThrowCase{"CallableTask", Thrower::kCallableTask},
                                                              ThrowCase{"AddedByATask", Thrower::kAddedByATask},
                                                              ThrowCase{"EveryTask", Thrower::kEveryTask}),
                                            ::testing::Values(0u, 1u, 2u, 8u)),
                         [](const ::testing::TestParamInfo<Param>& param) {
                           return std::string(std::get<0>(param.param).name) + "_" +
                                  std::to_string(std::get<1>(param.param)) + "Workers";
                         });

// A task that waits, inside its run, until the thrower has been deleted,
// which the worker does only after it has recorded the exception.
class HeldTask : public RyCoRunnableTask {
 public:
  HeldTask(Latch* started, Latch* thrower_gone) : started_(started), thrower_gone_(thrower_gone) {}
  void run(std::uint64_t) override {
    started_->count_down();
    held_in_time = thrower_gone_->wait();
  }
  static std::atomic<bool> held_in_time;

 private:
  Latch* started_;
  Latch* thrower_gone_;
};
std::atomic<bool> HeldTask::held_in_time{true};

class GateThrower : public RyCoRunnableTask {
 public:
  GateThrower(Latch* others_started, Latch* gone) : others_started_(others_started), gone_(gone) {}
  ~GateThrower() override { gone_->count_down(); }
  void run(std::uint64_t) override {
    started_in_time = others_started_->wait();
    throw Failure{-1};
  }
  static std::atomic<bool> started_in_time;

 private:
  Latch* others_started_;
  Latch* gone_;
};
std::atomic<bool> GateThrower::started_in_time{true};

class PoolStop : public ::testing::TestWithParam<std::uint64_t> {};

// Every other worker is inside a task when the thrower throws, and stays
// there until the thrower has been deleted: once they return, no worker
// takes another task, so all the tasks behind stay queued, and the next run
// runs them.
TEST_P(PoolStop, NoTaskStartsOnceTheFailureIsRecorded) {
  const std::uint64_t workers = GetParam();
  Latch others_started(static_cast<std::int64_t>(workers - 1));
  Latch thrower_gone;
  std::atomic<int> behind{0};
  RyCoTaskManager manager(workers);
  for (std::uint64_t i = 0; i + 1 < workers; ++i) manager.add_task(new HeldTask(&others_started, &thrower_gone));
  manager.add_task(new GateThrower(&others_started, &thrower_gone));
  constexpr int kBehind = 100;
  for (int i = 0; i < kBehind; ++i) add_callable_task(manager, [&behind] { behind.fetch_add(1); });
  EXPECT_THROW(manager.run_tasks_and_wait(), Failure);
  EXPECT_TRUE(GateThrower::started_in_time.load());
  EXPECT_TRUE(HeldTask::held_in_time.load());
  EXPECT_TRUE(thrower_gone.is_released()) << "the task that threw was not deleted";
  EXPECT_EQ(behind.load(), 0);
  EXPECT_EQ(queued(manager), static_cast<std::uint32_t>(kBehind));
  manager.run_tasks_and_wait();
  EXPECT_EQ(behind.load(), kBehind);
}

INSTANTIATE_TEST_SUITE_P(Workers, PoolStop, ::testing::Values(2u, 3u, 8u),
                         [](const ::testing::TestParamInfo<std::uint64_t>& param) {
                           return std::to_string(param.param) + "Workers";
                         });

// An exception of a standard type keeps its type and message through the
// run; a copy of a manager keeps its own failures.
TEST(TaskExceptionsType, AStandardExceptionKeepsItsTypeAndMessage) {
  RyCoTaskManager manager(4);
  RyCoTaskManager copy(manager);
  add_callable_task(manager, [] { throw std::out_of_range("index 7"); });
  add_callable_task(copy, [] {});
  copy.run_tasks_and_wait();
  try {
    manager.run_tasks_and_wait();
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::out_of_range& exception) {
    EXPECT_EQ(std::string(exception.what()), "index 7");
  }
  copy.run_tasks_and_wait();
  manager.run_tasks_and_wait();
}

}  // namespace
