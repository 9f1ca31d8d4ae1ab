#include "rycotaskmanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <poll.h>
#endif

#include "allocation_failure.h"
#include "exclusion.h"
#include "latch.h"
#include "ledger_fixture.h"
#include "rycolock.h"
#include "thread_census.h"
#include "thread_refusal.h"

namespace {

// The number of entries waiting, read under the manager's mutex as any
// thread other than a direct run's must.
std::uint32_t queued(RyCoTaskManager& manager) {
  RyCoLock lock(manager.mutex);
  return manager.task_queue.queue_count;
}

using vexaryco_test::AllocationPause;
using vexaryco_test::Latch;

// Everything the tasks of one test did.
struct Ledger {
  std::mutex mutex;
  std::vector<int> ran;            // task names in the order they ran
  std::vector<std::uint64_t> indices;
  std::vector<std::thread::id> threads;
  std::atomic<int> alive{0};
  std::atomic<int> deleted_after_run{0};
};

class LedgerTask : public RyCoRunnableTask {
 public:
  LedgerTask(Ledger* ledger, int name, RyCoTaskManager* adds_to = nullptr, int children = 0)
      : ledger_(ledger), name_(name), manager_(adds_to), children_(children) {
    ledger_->alive.fetch_add(1);
  }
  ~LedgerTask() override {
    if (has_run_) ledger_->deleted_after_run.fetch_add(1);
    ledger_->alive.fetch_sub(1);
  }
  void run(std::uint64_t thread_index) override {
    {
      std::lock_guard<std::mutex> lock(ledger_->mutex);
      ledger_->ran.push_back(name_);
      ledger_->indices.push_back(thread_index);
      ledger_->threads.push_back(std::this_thread::get_id());
    }
    for (int i = 0; i < children_; ++i) manager_->add_task(new LedgerTask(ledger_, name_ * 10 + i));
    has_run_ = true;
  }

 private:
  Ledger* ledger_;
  int name_;
  RyCoTaskManager* manager_;
  int children_;
  bool has_run_ = false;
};

class ThrowingTask : public RyCoRunnableTask {
 public:
  void run(std::uint64_t) override { throw std::runtime_error("task failed"); }
};

// A task that only counts its runs.
class CountingTask : public RyCoRunnableTask {
 public:
  explicit CountingTask(std::atomic<int>* runs) : runs_(runs) {}
  void run(std::uint64_t) override { runs_->fetch_add(1); }

 private:
  std::atomic<int>* runs_;
};

// Checks, without failing allocations, that a manager works: its mutex
// excludes, and a run of many tiny tasks runs each of them exactly once.
void expect_working(RyCoTaskManager& manager) {
  AllocationPause pause;
  constexpr std::int64_t kRounds = 200;
  EXPECT_EQ(vexaryco_test::count_under_lock(manager.mutex, kRounds), 2 * kRounds);
  constexpr std::size_t kTasks = 500;
  std::vector<std::atomic<int>> runs(kTasks);
  for (auto& count : runs) manager.add_task(new CountingTask(&count));
  manager.run_tasks_and_wait();
  EXPECT_EQ(queued(manager), 0u);
  const auto wrong = std::count_if(runs.begin(), runs.end(), [](const std::atomic<int>& count) {
    return count.load() != 1;
  });
  EXPECT_EQ(wrong, 0) << "tasks that did not run exactly once";
}

class RyCoTaskManagerTest
    : public vexaryco_test::LedgerTest<Ledger, ::testing::TestWithParam<std::uint64_t>> {};

// Worker counts 0, 1, 2 and many.
INSTANTIATE_TEST_SUITE_P(WorkerCounts, RyCoTaskManagerTest, ::testing::Values(0u, 1u, 2u, 8u));

TEST_P(RyCoTaskManagerTest, EveryTaskRunsOnceWithAValidIndexAndIsDeleted) {
  const std::uint64_t n = GetParam();
  RyCoTaskManager manager(n);
  EXPECT_EQ(manager.thread_group.number_of_threads(), n);
  for (int i = 0; i < 100; ++i) manager.add_task(new LedgerTask(&ledger_, i));
  const auto created = vexaryco_test::threads_created();
  manager.run_tasks_and_wait();
  EXPECT_EQ(queued(manager), 0u);
  EXPECT_EQ(ledger_.deleted_after_run, 100);
  std::vector<int> sorted = ledger_.ran;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(sorted[static_cast<std::size_t>(i)], i);
  for (std::uint64_t index : ledger_.indices) EXPECT_LT(index, std::max<std::uint64_t>(n, 1));
  if (n <= 1) {
    // A direct run: on this thread, in order, index 0, no system thread.
    EXPECT_EQ(vexaryco_test::threads_created(), created);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(ledger_.ran[static_cast<std::size_t>(i)], i);
    for (auto id : ledger_.threads) EXPECT_EQ(id, std::this_thread::get_id());
  } else {
    EXPECT_EQ(vexaryco_test::threads_created() - created, static_cast<std::int64_t>(n));
  }
}

TEST_P(RyCoTaskManagerTest, EmptyQueueAndRepeatedRuns) {
  RyCoTaskManager manager(GetParam());
  manager.run_tasks_and_wait();
  manager.add_task(new LedgerTask(&ledger_, 1));
  manager.run_tasks_and_wait();
  manager.add_task(new LedgerTask(&ledger_, 2));
  manager.run_tasks_and_wait();
  EXPECT_EQ(ledger_.ran.size(), 2u);
  EXPECT_EQ(ledger_.deleted_after_run, 2);
}

TEST_P(RyCoTaskManagerTest, TasksAddedByTasksRunInTheSameCall) {
  RyCoTaskManager manager(GetParam());
  manager.add_task(new LedgerTask(&ledger_, 1, &manager, 3));
  manager.add_task(new LedgerTask(&ledger_, 2));
  manager.run_tasks_and_wait();
  EXPECT_EQ(ledger_.ran.size(), 5u);
  EXPECT_EQ(queued(manager), 0u);
  if (GetParam() <= 1) {
    EXPECT_EQ(ledger_.ran, (std::vector<int>{1, 2, 10, 11, 12}));
  }
}

TEST_P(RyCoTaskManagerTest, RefusedWorkerThreadsLeaveTheWorkToTheOthersOrToALaterRun) {
  const std::uint64_t n = GetParam();
  if (n < 2) GTEST_SKIP() << "a direct run creates no thread";
  RyCoTaskManager manager(n);
  for (int i = 0; i < 20; ++i) manager.add_task(new LedgerTask(&ledger_, i));
  vexaryco_test::refuse_thread_creations(static_cast<std::int64_t>(n));  // all of them
  manager.run_tasks_and_wait();
  EXPECT_EQ(queued(manager), 20u);
  vexaryco_test::refuse_thread_creations(static_cast<std::int64_t>(n) - 1);  // all but one
  manager.run_tasks_and_wait();
  EXPECT_EQ(queued(manager), 0u);
  EXPECT_EQ(ledger_.deleted_after_run, 20);
}

// One worker thread only (the others refused) takes the last entry, a task
// that adds another: the worker looks at the queue again after running it,
// so the added task runs in the same call.
TEST_P(RyCoTaskManagerTest, TheLastWorkerLooksAtTheQueueAgainAfterEachTask) {
  const std::uint64_t n = GetParam();
  if (n < 2) GTEST_SKIP() << "a direct run has no workers";
  RyCoTaskManager manager(n);
  manager.add_task(new LedgerTask(&ledger_, 1, &manager, 1));
  vexaryco_test::refuse_thread_creations(static_cast<std::int64_t>(n) - 1);
  manager.run_tasks_and_wait();
  EXPECT_EQ(ledger_.ran, (std::vector<int>{1, 10}));
  EXPECT_EQ(queued(manager), 0u);
}

// n tasks that each wait until all n have started: each of the n workers
// holds one, so every index from 0 to n-1 is seen exactly once.
TEST_P(RyCoTaskManagerTest, EachWorkerPassesItsOwnIndex) {
  const std::uint64_t n = GetParam();
  if (n < 2) GTEST_SKIP() << "a direct run passes index 0";
  struct Meeting : RyCoRunnableTask {
    Meeting(Latch* all, Ledger* ledger) : all_(all), task_(ledger, 0) {}
    void run(std::uint64_t index) override {
      all_->count_down();
      EXPECT_TRUE(all_->wait());
      task_.run(index);
    }
    Latch* all_;
    LedgerTask task_;
  };
  Latch all(static_cast<std::int64_t>(n));
  RyCoTaskManager manager(n);
  for (std::uint64_t i = 0; i < n; ++i) manager.add_task(new Meeting(&all, &ledger_));
  manager.run_tasks_and_wait();
  std::vector<std::uint64_t> indices = ledger_.indices;
  std::sort(indices.begin(), indices.end());
  std::vector<std::uint64_t> expected(n);
  for (std::uint64_t i = 0; i < n; ++i) expected[i] = i;
  EXPECT_EQ(indices, expected);
}

// add_task() from another thread waits while the manager's mutex is held.
TEST_P(RyCoTaskManagerTest, AddTaskTakesTheManagersMutex) {
  RyCoTaskManager manager(GetParam());
  std::atomic<std::int64_t> adder_id{0};
  std::atomic<bool> added{false};
  Latch done;
  std::thread adder;
  {
    RyCoLock lock(manager.mutex);
    adder = std::thread([&] {
      adder_id = vexaryco_test::kernel_thread_id();
      manager.add_task(new LedgerTask(&ledger_, 1));
      added = true;
      done.count_down();
    });
    // Until the adder has added, or sleeps in the kernel on the held mutex.
    EXPECT_TRUE(vexaryco_test::eventually([&] {
      return added || (adder_id != 0 && vexaryco_test::is_asleep(adder_id));
    }));
    EXPECT_FALSE(added) << "add_task() went ahead while another thread held the mutex";
  }
  EXPECT_TRUE(done.wait());
  adder.join();
  EXPECT_TRUE(added);
  manager.run_tasks_and_wait();
  EXPECT_EQ(ledger_.ran, std::vector<int>{1});
}

// Every allocation point of the constructor, the system layer's own record for
// the mutex included: either std::bad_alloc with everything built so far
// undone (LeakSanitizer checks that), or a manager that works.
TEST_P(RyCoTaskManagerTest, OutOfMemoryInConstructionThrowsOrGivesAWorkingManager) {
  const std::uint64_t n = GetParam();
  std::uint64_t thrown = 0;
  const auto points = vexaryco_test::fail_each_allocation([&] {
    try {
      RyCoTaskManager manager(n);
      EXPECT_EQ(manager.thread_group.number_of_threads(), n);
      expect_working(manager);
    } catch (const std::bad_alloc&) {
      ++thrown;
    }
  });
  EXPECT_GE(points, 1 + 2 * n);
  EXPECT_EQ(thrown, points) << "a failed allocation gave a manager instead of std::bad_alloc";
}

TEST_P(RyCoTaskManagerTest, OutOfMemoryInAddTaskLeavesTheQueueAndTheTaskToTheCaller) {
  RyCoTaskManager manager(GetParam());
  manager.add_task(new LedgerTask(&ledger_, 1));
  LedgerTask* task;
  {
    AllocationPause pause;
    task = new LedgerTask(&ledger_, 2);
  }
  {
    vexaryco_test::FailingAllocation failure(1);
    EXPECT_THROW(manager.add_task(task), std::bad_alloc);
  }
  EXPECT_EQ(queued(manager), 1u);
  delete task;
  manager.add_task(new LedgerTask(&ledger_, 3));  // the mutex was released
  manager.run_tasks_and_wait();
  EXPECT_EQ(ledger_.ran.size(), 2u);
}

TEST_P(RyCoTaskManagerTest, CopiesAreManagersOfTheirOwn) {
  const std::uint64_t n = GetParam();
  RyCoTaskManager source(n);
  source.add_task(new LedgerTask(&ledger_, 1));
  RyCoTaskManager copy(source);
  EXPECT_EQ(copy.thread_group.number_of_threads(), n);
  EXPECT_EQ(queued(copy), 0u);
  EXPECT_NE(copy.mutex.handle_box, source.mutex.handle_box);
  copy.add_task(new LedgerTask(&ledger_, 2));
  copy.run_tasks_and_wait();
  EXPECT_EQ(ledger_.ran, std::vector<int>{2});
  EXPECT_EQ(queued(source), 1u);
  source.run_tasks_and_wait();
  EXPECT_EQ(ledger_.ran, (std::vector<int>{2, 1}));
}

TEST_P(RyCoTaskManagerTest, AssignmentTakesTheWorkerCountAndKeepsTheTargetsTasks) {
  RyCoTaskManager source(GetParam());
  RyCoTaskManager target(3);
  target.add_task(new LedgerTask(&ledger_, 7));
  target = source;
  EXPECT_EQ(target.thread_group.number_of_threads(), GetParam());
  EXPECT_EQ(queued(target), 1u);
  target.run_tasks_and_wait();
  EXPECT_EQ(ledger_.ran, std::vector<int>{7});
  const RyCoTaskManager& same = target;
  target = same;
  EXPECT_EQ(target.thread_group.number_of_threads(), GetParam());
}

TEST_P(RyCoTaskManagerTest, OutOfMemoryInACopyThrowsOrGivesAWorkingManager) {
  const std::uint64_t n = GetParam();
  RyCoTaskManager source(n);
  std::uint64_t thrown = 0;
  const auto points = vexaryco_test::fail_each_allocation([&] {
    try {
      RyCoTaskManager copy(source);
      EXPECT_EQ(copy.thread_group.number_of_threads(), n);
      expect_working(copy);
    } catch (const std::bad_alloc&) {
      ++thrown;
    }
  });
  EXPECT_GE(points, 1 + 2 * n);
  EXPECT_EQ(thrown, points) << "a failed allocation gave a copy instead of std::bad_alloc";
  expect_working(source);
}

TEST_P(RyCoTaskManagerTest, OutOfMemoryInAssignmentLeavesTheTargetUnchangedAndWorking) {
  const std::uint64_t n = GetParam();
  RyCoTaskManager source(n + 1);
  vexaryco_test::fail_each_allocation([&] {
    RyCoTaskManager* target;
    {
      AllocationPause pause;
      target = new RyCoTaskManager(n);
    }
    RyCoThread* const first = n > 0 ? target->thread_group.thread_array[0] : nullptr;
    try {
      *target = source;
      EXPECT_EQ(target->thread_group.number_of_threads(), n + 1);
    } catch (const std::bad_alloc&) {
      EXPECT_EQ(target->thread_group.number_of_threads(), n);
      if (n > 0) {
        EXPECT_EQ(target->thread_group.thread_array[0], first);
      }
    }
    expect_working(*target);
    AllocationPause pause;
    delete target;
  });
  expect_working(source);
}

TEST_P(RyCoTaskManagerTest, DestroyingAManagerLeavesQueuedTasksToTheCaller) {
  auto* task = new LedgerTask(&ledger_, 1);
  {
    RyCoTaskManager manager(GetParam());
    manager.add_task(task);
  }
  EXPECT_EQ(ledger_.alive, 1);
  EXPECT_TRUE(ledger_.ran.empty());
  delete task;
}

TEST(RyCoTaskManagerDirectRunTest, NullEntriesAreSkipped) {
  Ledger ledger;
  RyCoTaskManager manager(1);
  manager.add_task(new LedgerTask(&ledger, 1));
  manager.add_task(nullptr);
  manager.add_task(new LedgerTask(&ledger, 2));
  manager.run_tasks_and_wait();
  EXPECT_EQ(ledger.ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(queued(manager), 0u);
}

TEST(RyCoTaskManagerDirectRunTest, AnExceptionFromATaskReachesTheCallerAndLeavesTheRestQueued) {
  Ledger ledger;
  RyCoTaskManager manager(0);
  auto* thrower = new ThrowingTask;
  manager.add_task(new LedgerTask(&ledger, 1));
  manager.add_task(thrower);
  manager.add_task(new LedgerTask(&ledger, 2));
  EXPECT_THROW(manager.run_tasks_and_wait(), std::runtime_error);
  EXPECT_EQ(ledger.ran, std::vector<int>{1});
  EXPECT_EQ(queued(manager), 1u);
  delete thrower;  // not deleted by the manager: the caller's again
  manager.run_tasks_and_wait();
  EXPECT_EQ(ledger.ran, (std::vector<int>{1, 2}));
}

// ---------------------------------------------------------------------------
// A body stopped in a direct run: a direct run lets stops into its tasks, so
// the stop ends the body in the task it runs, which is then the test's to
// delete, or as the next task is let in when the stop came between tasks.

// What a task of the body did; outlives the task.
struct TaskTrace {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<std::uint64_t> turns{0};
  std::atomic<bool> deleted{false};
};

// Loops in its own code until the test releases it, or until twice the
// bound of the test's own waits has passed: a stop that never comes fails
// the test (its wait for the stop runs out first) instead of hanging it.
class LoopingTask : public RyCoRunnableTask {
 public:
  explicit LoopingTask(TaskTrace* trace) : trace_(trace) {}
  ~LoopingTask() override { trace_->deleted = true; }
  void run(std::uint64_t) override {
    trace_->entered = true;
    const auto bound = std::chrono::steady_clock::now() + 2 * vexaryco_test::kGenerousBound;
    while (!trace_->release.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < bound) {
      trace_->turns.fetch_add(1, std::memory_order_relaxed);
    }
  }

 private:
  TaskTrace* const trace_;
};

class DirectRunBody : public RyCoThread {
 public:
  explicit DirectRunBody(std::uint64_t workers) : manager(workers) {}
  void run() override {
    manager.run_tasks_and_wait();
    returned = true;
  }
  RyCoTaskManager manager;
  std::atomic<bool> returned{false};
};

class RyCoTaskManagerDirectRunStopTest : public ::testing::TestWithParam<std::uint64_t> {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer delivers a signal only when the thread calls into its "
                    "runtime, so a stop cannot reach a task that computes";
#endif
  }
};

INSTANTIATE_TEST_SUITE_P(DirectRuns, RyCoTaskManagerDirectRunStopTest, ::testing::Values(0u, 1u));

// Stops `body` from another thread; true once the stop has returned, within
// the generous bound, while the looping task was still kept looping.
bool stop_returns_while_looping(DirectRunBody& body, TaskTrace& looping) {
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    body.stop();
    stopped = true;
  });
  const bool in_time = vexaryco_test::eventually([&] { return stopped.load(); });
  looping.release = true;  // lets a run that the stop missed come to its end
  stopper.join();
  return in_time;
}

TEST_P(RyCoTaskManagerDirectRunStopTest, ATaskLoopingInItsOwnCodeIsStopped) {
  TaskTrace trace;
  auto* task = new LoopingTask(&trace);
  DirectRunBody body(GetParam());
  body.manager.add_task(task);
  body.start();
  ASSERT_TRUE(vexaryco_test::eventually([&] { return trace.turns.load() != 0; }));
  EXPECT_TRUE(stop_returns_while_looping(body, trace)) << "the task ran with stops held";
  EXPECT_FALSE(body.returned);
  if (!trace.deleted) delete task;  // the stopped task is the test's again
}

#if !defined(_WIN32)
// A member of a group, never started, whose destruction runs a direct run.
// The group's destructor holds stops while it deletes its members, so a stop
// that comes while this destructor sleeps (before the run) is pending as
// the run lets its first task in. The sleep is in poll(), which is never
// resumed after a signal's handler: its return tells that the stop's
// handler has run.
class RunsWhenDestroyed : public RyCoThread {
 public:
  explicit RunsWhenDestroyed(RyCoTaskManager* manager) : manager_(manager) {}
  ~RunsWhenDestroyed() override {
    thread_id = vexaryco_test::kernel_thread_id();
    interrupted = poll(nullptr, 0, 60000) == -1 && errno == EINTR;
    manager_->run_tasks_and_wait();
    run_returned = true;
  }
  void run() override {}
  static std::atomic<std::int64_t> thread_id;
  static std::atomic<bool> interrupted;
  static std::atomic<bool> run_returned;

 private:
  RyCoTaskManager* const manager_;
};

std::atomic<std::int64_t> RunsWhenDestroyed::thread_id{0};
std::atomic<bool> RunsWhenDestroyed::interrupted{false};
std::atomic<bool> RunsWhenDestroyed::run_returned{false};

class DestroysAGroup : public RyCoThread {
 public:
  void run() override {
    delete group;
    returned = true;
  }
  RyCoThreadGroup* group = new RyCoThreadGroup;
  std::atomic<bool> returned{false};
};

// What the stopped destructors never freed, kept reachable up to the
// process's end (a plain array: nothing of it is destroyed before the leak
// check at exit).
constexpr int kGroupsKept = 64;
RyCoThreadGroup* groups_cut_off[kGroupsKept] = {};
std::atomic<int> groups_cut_off_count{0};

// A stop pending as a direct run lets a task in acts there, before any of
// the task's code.
TEST_P(RyCoTaskManagerDirectRunStopTest, AStopPendingAsATaskIsLetInActsBeforeItsCode) {
  RunsWhenDestroyed::thread_id = 0;
  RunsWhenDestroyed::interrupted = false;
  RunsWhenDestroyed::run_returned = false;
  RyCoTaskManager manager(GetParam());
  TaskTrace trace;
  auto* task = new LoopingTask(&trace);
  manager.add_task(task);
  DestroysAGroup body;
  body.group->add_thread(new RunsWhenDestroyed(&manager));
  body.start();
  ASSERT_TRUE(vexaryco_test::eventually([&] {
    const std::int64_t id = RunsWhenDestroyed::thread_id.load();
    return id != 0 && vexaryco_test::is_asleep(id);
  }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    body.stop();
    stopped = true;
  });
  EXPECT_TRUE(vexaryco_test::eventually([&] { return stopped.load() || trace.entered.load(); }));
  EXPECT_FALSE(trace.entered) << "the task ran although a stop was pending";
  trace.release = true;
  stopper.join();
  EXPECT_TRUE(RunsWhenDestroyed::interrupted) << "the stop's signal did not come in the hold";
  EXPECT_FALSE(RunsWhenDestroyed::run_returned);
  EXPECT_FALSE(body.returned);
  const int slot = groups_cut_off_count.fetch_add(1);
  if (slot < kGroupsKept) groups_cut_off[slot] = body.group;
  if (!trace.deleted) delete task;  // taken from the queue, never run: the test's again
}
#endif

TEST(RyCoTaskManagerPoolRunTest, NullEntriesEndOneWorkerEach) {
  Ledger ledger;
  {
    // Fewer null entries than workers: every task runs.
    RyCoTaskManager manager(3);
    manager.add_task(new LedgerTask(&ledger, 1));
    manager.add_task(nullptr);
    manager.add_task(new LedgerTask(&ledger, 2));
    manager.add_task(nullptr);
    for (int i = 3; i < 10; ++i) manager.add_task(new LedgerTask(&ledger, i));
    manager.run_tasks_and_wait();
    EXPECT_EQ(ledger.ran.size(), 9u);
    EXPECT_EQ(queued(manager), 0u);
  }
  ledger.ran.clear();
  {
    // As many null entries as workers: the run ends at the second one.
    RyCoTaskManager manager(2);
    manager.add_task(new LedgerTask(&ledger, 1));
    manager.add_task(new LedgerTask(&ledger, 2));
    manager.add_task(nullptr);
    manager.add_task(new LedgerTask(&ledger, 3));
    manager.add_task(nullptr);
    manager.add_task(new LedgerTask(&ledger, 4));
    manager.add_task(new LedgerTask(&ledger, 5));
    manager.run_tasks_and_wait();
    std::sort(ledger.ran.begin(), ledger.ran.end());
    EXPECT_EQ(ledger.ran, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(queued(manager), 2u);
    manager.run_tasks_and_wait();
    EXPECT_EQ(ledger.ran.size(), 5u);
  }
  EXPECT_EQ(ledger.alive, 0);
}

}  // namespace
