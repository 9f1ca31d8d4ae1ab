// stop() on bodies of every common shape and in every state, each case in a
// child process of its own, so that a stop that ends, aborts or freezes the
// process fails that case by name. Each case stops its body many times, at
// varied moments, checks what the body left behind, and then that the
// process still allocates, starts threads and locks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "child_process.h"
#include "latch.h"
#include "recording_hook.h"
#include "rycolock.h"
#include "rycomutex.h"
#include "rycorunnabletask.h"
#include "rycotaskmanager.h"
#include "rycothread.h"
#include "rycothreadgroup.h"
#include "rycothread_stop_in_wait.h"
#include "thread_census.h"

namespace {

using vexaryco_test::eventually;
using vexaryco_test::returns_in_time;

constexpr int kRounds = 20;

// A call the compiler cannot see through, which may throw: the frames around
// it keep their unwinding tables and their destructors' landing pads.
void (*volatile opaque_call)(std::string&) = [](std::string& text) {
  if (text.size() == 12345) throw std::runtime_error("never");
};

// The body of a case: the shape's work, which never returns, and a count of
// its progress that tells the stopper it is under way.
class Body : public RyCoThread {
 public:
  void run() override {
    work();
    returned = true;
  }
  virtual void work() = 0;
  // Whether the body is where its case stops it, once under way.
  virtual bool settled() { return true; }
  void bump() { progress.fetch_add(1, std::memory_order_relaxed); }

  std::atomic<std::uint64_t> progress{0};
  std::atomic<bool> returned{false};
};

// Starts `body`, waits until it is under way, lets it run on for a varied
// while, stops it and checks that the stop ended it there.
void start_and_stop(Body& body, std::mt19937& random) {
  const std::uint64_t before = body.progress.load();
  body.start();
  ASSERT_TRUE(eventually([&] { return body.progress.load() > before && body.settled(); }));
  const auto run_on = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 2000)(random));
  const auto until = std::chrono::steady_clock::now() + run_on;
  while (std::chrono::steady_clock::now() < until) {
  }
  ASSERT_TRUE(returns_in_time([&] { body.stop(); }));
  EXPECT_FALSE(body.returned) << "the body ran on to its end";
  body.wait();  // holds no thread: at once
}

class CountTask : public RyCoRunnableTask {
 public:
  explicit CountTask(std::atomic<int>* ran, int spin = 0) : ran_(ran), spin_(spin) {}
  void run(std::uint64_t) override {
    for (volatile int i = 0; i < spin_; i = i + 1) {
    }
    ran_->fetch_add(1);
  }

 private:
  std::atomic<int>* ran_;
  int spin_;
};

class Short : public RyCoThread {
 public:
  void run() override {
    running.fetch_add(1);
    for (volatile int i = 0; i < 1000; i = i + 1) {
    }
    runs.fetch_add(1);
    running.fetch_sub(1);
  }
  std::atomic<int> running{0};
  std::atomic<int> runs{0};
};

// After the case: the process goes on as usual.
void expect_process_usable() {
  auto strings = std::make_unique<std::vector<std::string>>(100, std::string(100, 'x'));
  EXPECT_EQ(strings->size(), 100u);
  std::thread([] {}).join();
  std::mutex plain;
  { std::lock_guard<std::mutex> lock(plain); }
  RyCoMutex mutex;
  { RyCoLock lock(mutex); }
  Short thread;
  thread.start();
  EXPECT_TRUE(returns_in_time([&] { thread.wait(); }));
  EXPECT_EQ(thread.runs.load(), 1);
  std::atomic<int> ran{0};
  RyCoTaskManager manager(2);
  for (int i = 0; i < 10; ++i) manager.add_task(new CountTask(&ran));
  EXPECT_TRUE(returns_in_time([&] { manager.run_tasks_and_wait(); }));
  EXPECT_EQ(ran.load(), 10);
  std::printf("the process is usable after the stops\n");
}

// Runs kRounds rounds of a body made by `make`, checking after each stop
// with `after` (which may be empty).
template <typename Made>
void stop_rounds(std::function<std::unique_ptr<Made>()> make,
                 std::function<void(Made&)> after = nullptr) {
  std::mt19937 random(20261224);
  for (int round = 0; round < kRounds && !::testing::Test::HasFatalFailure(); ++round) {
    SCOPED_TRACE(round);
    std::unique_ptr<Made> body = make();
    start_and_stop(*body, random);
    if (after) after(*body);
  }
}

template <typename Made>
void stop_rounds_of() {
  stop_rounds<Made>([] { return std::make_unique<Made>(); });
}

// ---------------------------------------------------------------------------
// Bodies that compute

struct Spin : Body {
  void work() override {
    for (;;) bump();
  }
};

struct SpinInNoexcept : Body {
  static void spin(Body* body) noexcept {
    for (;;) body->bump();
  }
  void work() override { spin(this); }
};

struct FrameWithADestructor : Body {
  void work() override {
    std::string text(64, 'x');
    opaque_call(text);
    for (;;) bump();
  }
};

struct Tracked {
  explicit Tracked(Body* b) : body(b) {}
  ~Tracked() { body->bump(); }
  Body* body;
};

struct LocalEachTurn : Body {
  void work() override {
    for (;;) {
      Tracked tracked(this);
      std::string text(48, 'y');
      opaque_call(text);
    }
  }
};

struct Allocating : Body {
  void work() override {
    for (;;) {
      std::vector<std::string> strings;
      for (int i = 0; i < 8; ++i) strings.emplace_back(40, 'z');
      bump();
    }
  }
};

struct LoopingDestructor {
  explicit LoopingDestructor(Body* b) : body(b) {}
  ~LoopingDestructor() {
    for (;;) body->bump();
  }
  Body* body;
};

struct LoopInADestructor : Body {
  void work() override { LoopingDestructor looping(this); }
};

struct UnderCatchAll : Body {
  void work() override {
    try {
      for (;;) {
        std::string text(32, 'w');
        opaque_call(text);
        bump();
      }
    } catch (...) {
    }
  }
};

// ---------------------------------------------------------------------------
// Bodies that lock

struct ScopedLockLoop : Body {
  explicit ScopedLockLoop(RyCoMutex* m) : mutex(m) {}
  void work() override {
    for (;;) {
      RyCoLock lock(*mutex);
      bump();
    }
  }
  RyCoMutex* mutex;
};

// Another thread locks and unlocks `mutex` in time, and a third after it:
// the second found it free, whatever depth the first left.
void expect_lockable(RyCoMutex& mutex) {
  EXPECT_TRUE(returns_in_time([&] {
    mutex.lock();
    mutex.unlock();
  }));
  EXPECT_TRUE(returns_in_time([&] {
    mutex.lock();
    mutex.unlock();
  }));
}

struct OwnsTwiceAndComputes : Body {
  explicit OwnsTwiceAndComputes(RyCoMutex* m) : mutex(m) {}
  void work() override VEXARYCO_NO_THREAD_SAFETY_ANALYSIS {
    mutex->lock();
    mutex->lock();
    for (;;) bump();
  }
  RyCoMutex* mutex;
};

struct InStdMutexLock : Body {
  explicit InStdMutexLock(std::mutex* m) : mutex(m) {}
  void work() override {
    bump();
    std::lock_guard<std::mutex> lock(*mutex);
    for (;;) bump();
  }
  std::mutex* mutex;
};

// ---------------------------------------------------------------------------
// Bodies that block in the runtime

#if defined(_WIN32)
struct Pipe {
  Pipe() { EXPECT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0)); }
  ~Pipe() {
    CloseHandle(read_end);
    CloseHandle(write_end);
  }
  void read_one() {
    char byte = 0;
    DWORD got = 0;
    (void)ReadFile(read_end, &byte, 1, &got, nullptr);
  }
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
};
#else
struct Pipe {
  Pipe() { EXPECT_EQ(pipe(ends), 0); }
  ~Pipe() {
    close(ends[0]);
    close(ends[1]);
  }
  void read_one() {
    char byte = 0;
    (void)!read(ends[0], &byte, 1);
  }
  int ends[2] = {-1, -1};
};
#endif

struct InARead : Body {
  void work() override {
    bump();
    pipe.read_one();
  }
  Pipe pipe;
};

struct Asleep : Body {
  void work() override {
    Tracked tracked(this);
    bump();
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
};

// A body cut off inside a condition variable's wait, once the grace time is
// up, leaves neither the wait's mutex locked nor itself counted among the
// condition variable's waiters: the owner locks, notifies and destroys both.
// On Windows (winpthreads' condition variable, in the program's own image)
// the condition variable still counts the waiter, and its destruction would
// wait for it for ever: it is not destroyed there.
struct OnAConditionVariable : Body {
  void work() override {
    std::unique_lock<std::mutex> lock(*mutex);
    bump();
    condition->wait(lock, [] { return false; });
  }
  // In the wait once it has let go of the mutex it locked first: a stop
  // before that ends it in its own code, where it holds the mutex.
  bool settled() override {
    if (!mutex->try_lock()) return false;
    mutex->unlock();
    return true;
  }
  std::unique_ptr<std::mutex> mutex = std::make_unique<std::mutex>();
  std::unique_ptr<std::condition_variable> condition = std::make_unique<std::condition_variable>();
};

void destroy_condition(OnAConditionVariable& body) {
#if defined(_WIN32)
  (void)body.condition.release();
#else
  body.condition.reset();
#endif
}

void after_condition_wait(OnAConditionVariable& body) {
  EXPECT_TRUE(returns_in_time([&] {
    { std::lock_guard<std::mutex> lock(*body.mutex); }
    body.condition->notify_all();
    destroy_condition(body);
    body.mutex.reset();
  })) << "the wait's mutex stayed locked, or the condition variable counts the stopped waiter";
}

// ---------------------------------------------------------------------------
// Bodies inside the toolkit's own calls

struct Adding : Body {
  static constexpr int kTasks = 200000;
  Adding() {
    for (int i = 0; i < kTasks; ++i) tasks.push_back(new CountTask(&ran));
  }
  void work() override {
    for (int i = 0; i < kTasks; ++i) {
      manager.add_task(tasks[static_cast<std::size_t>(i)]);
      handed.store(i + 1);
      bump();
    }
    for (;;) bump();
  }
  std::atomic<int> ran{0};
  std::atomic<int> handed{0};
  std::vector<CountTask*> tasks;
  RyCoTaskManager manager{1};
};

// Every task handed over, and no other, is queued whole: a direct run runs
// each once; the rest are still the test's.
void after_adding(Adding& body) {
  const int handed = body.handed.load();
  EXPECT_TRUE(returns_in_time([&] { body.manager.run_tasks_and_wait(); }));
  const int ran = body.ran.load();
  EXPECT_TRUE(ran == handed || ran == handed + 1) << ran << " ran of " << handed << " handed over";
  for (int i = ran; i < Adding::kTasks; ++i) delete body.tasks[static_cast<std::size_t>(i)];
}

struct StartingAnother : Body {
  void work() override {
    for (;;) {
      inner.start();
      inner.wait();
      bump();
    }
  }
  Short inner;
};

// The object the body started holds the thread it started last: waiting for
// it leaves none of its threads running.
void after_starting(StartingAnother& body) {
  EXPECT_TRUE(returns_in_time([&] { body.inner.wait(); }));
  EXPECT_EQ(body.inner.running.load(), 0) << "a thread of the object runs on unheld";
}

struct StoppingAnother : Body {
  void work() override {
    for (;;) {
      victim.start();
      (void)eventually([&] { return victim.progress.load() != 0; });
      victim.stop();
      bump();
    }
  }
  Spin victim;
};

void after_stopping(StoppingAnother& body) {
  EXPECT_TRUE(returns_in_time([&] { body.victim.stop(); }));
  const std::uint64_t progress = body.victim.progress.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(body.victim.progress.load(), progress) << "the victim runs on";
}

class Sleeper : public RyCoThread {
 public:
  void run() override { (void)release.wait(); }
  vexaryco_test::Latch release;
};

struct WaitingForAnother : Body {
  void work() override {
    inner.start();
    bump();
    inner.wait();
    for (;;) bump();
  }
  Sleeper inner;
};

void after_waiting(WaitingForAnother& body) {
  body.inner.release.count_down();
  EXPECT_TRUE(returns_in_time([&] { body.inner.wait(); }));
}

template <std::uint64_t Workers>
struct Running : Body {
  void work() override {
    for (;;) {
      for (int i = 0; i < 20; ++i) {
        manager.add_task(new CountTask(&ran, 2000));
        created.fetch_add(1);
      }
      manager.run_tasks_and_wait();
      bump();
    }
  }
  std::atomic<int> ran{0};
  std::atomic<int> created{0};
  RyCoTaskManager manager{Workers};
};

// The manager is whole: a run from here drains what is queued. A direct run
// may have lost the task it was running when the stop came.
template <std::uint64_t Workers>
void after_running(Running<Workers>& body) VEXARYCO_NO_THREAD_SAFETY_ANALYSIS {
  EXPECT_TRUE(returns_in_time([&] { body.manager.run_tasks_and_wait(); }));
  EXPECT_EQ(body.manager.task_queue.queue_count, 0u);
  const int lost = Workers > 1 ? 0 : 1;
  EXPECT_GE(body.ran.load(), body.created.load() - lost);
}

struct RunningAGroup : Body {
  RunningAGroup() {
    for (int i = 0; i < 3; ++i) {
      auto* member = new Short;
      members.push_back(member);
      group.add_thread(member);
    }
  }
  void work() override {
    for (;;) {
      group.run_all_and_wait();
      bump();
    }
  }
  std::vector<Short*> members;
  RyCoThreadGroup group;
};

// The run was finished before the stop took effect: no member runs.
void after_group_run(RunningAGroup& body) {
  for (Short* member : body.members) EXPECT_EQ(member->running.load(), 0);
  EXPECT_TRUE(returns_in_time([&] { body.group.run_all_and_wait(); }));
}

// ---------------------------------------------------------------------------
// Stops of stops

class StopsTheOther : public RyCoThread {
 public:
  void run() override {
    (void)go->wait();
    stopping = true;
    other->stop();
    stop_returned = true;
    for (;;) progress.fetch_add(1, std::memory_order_relaxed);
  }
  RyCoThread* other = nullptr;
  std::shared_ptr<vexaryco_test::Latch> go;  // once both starts have returned
  std::atomic<bool> stopping{false};
  std::atomic<bool> stop_returned{false};
  std::atomic<std::uint64_t> progress{0};
};

// Two bodies that stop each other at the same moment: neither stop hangs,
// and once the survivor, if any, is stopped from here, both have ended.
void stop_each_other() {
  for (int round = 0; round < kRounds && !::testing::Test::HasFatalFailure(); ++round) {
    SCOPED_TRACE(round);
    auto go = std::make_shared<vexaryco_test::Latch>();
    StopsTheOther first;
    StopsTheOther second;
    first.other = &second;
    second.other = &first;
    first.go = go;
    second.go = go;
    first.start();
    second.start();
    go->count_down();
    ASSERT_TRUE(eventually([&] {
      return (first.stopping && second.stopping) || first.stop_returned || second.stop_returned;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(returns_in_time([&] {
      first.stop();
      second.stop();
      first.wait();
      second.wait();
    }));
    const std::uint64_t progress = first.progress.load() + second.progress.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(first.progress.load() + second.progress.load(), progress);
  }
}

// Several threads stop one body at once while others wait for it.
void stop_and_wait_at_once() {
  std::mt19937 random(7);
  for (int round = 0; round < kRounds && !::testing::Test::HasFatalFailure(); ++round) {
    SCOPED_TRACE(round);
    Spin body;
    body.start();
    ASSERT_TRUE(eventually([&] { return body.progress.load() != 0; }));
    vexaryco_test::Latch go;
    std::vector<std::thread> controllers;
    for (int i = 0; i < 4; ++i) controllers.emplace_back([&] {
      (void)go.wait();
      body.stop();
    });
    for (int i = 0; i < 3; ++i) controllers.emplace_back([&] {
      (void)go.wait();
      body.wait();
    });
    go.count_down();
    EXPECT_TRUE(returns_in_time([&] {
      for (std::thread& controller : controllers) controller.join();
    }));
    const std::uint64_t progress = body.progress.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(body.progress.load(), progress);
  }
}

// ---------------------------------------------------------------------------
// The table

struct StopCase {
  const char* name;
  std::function<void()> run;
  // Stops told through the assertion hook, on Windows: each one that ends a
  // waiter inside winpthreads' condition-variable wait (cond_clean_up_unknown).
  std::size_t windows_reports = 0;
};

const std::vector<StopCase>& stop_cases() {
  static const std::vector<StopCase> cases = {
      {"ALoop", [] { stop_rounds_of<Spin>(); }},
      {"ALoopInANoexceptFunction", [] { stop_rounds_of<SpinInNoexcept>(); }},
      {"AFrameWithADestructorThenALoop", [] { stop_rounds_of<FrameWithADestructor>(); }},
      {"ALocalWithADestructorEachTurn", [] { stop_rounds_of<LocalEachTurn>(); }},
      {"AnAllocatingLoop", [] { stop_rounds_of<Allocating>(); }},
      {"ALoopInADestructor", [] { stop_rounds_of<LoopInADestructor>(); }},
      {"ALoopUnderCatchAll", [] { stop_rounds_of<UnderCatchAll>(); }},
      {"AScopedLockEachTurn",
       [] {
         RyCoMutex mutex;
         stop_rounds<ScopedLockLoop>([&] { return std::make_unique<ScopedLockLoop>(&mutex); },
                                     [&](ScopedLockLoop&) { expect_lockable(mutex); });
       }},
      {"OwningAMutexTwice",
       [] {
         RyCoMutex mutex;
         stop_rounds<OwnsTwiceAndComputes>(
             [&] { return std::make_unique<OwnsTwiceAndComputes>(&mutex); },
             [&](OwnsTwiceAndComputes&) { expect_lockable(mutex); });
       }},
      {"InStdMutexLock",
       [] {
         std::mutex mutex;
         stop_rounds<InStdMutexLock>(
             [&] {
               mutex.lock();
               return std::make_unique<InStdMutexLock>(&mutex);
             },
             [&](InStdMutexLock&) {
               mutex.unlock();
               EXPECT_TRUE(returns_in_time([&] { std::lock_guard<std::mutex> lock(mutex); }));
             });
       }},
      {"InABlockingRead", [] { stop_rounds_of<InARead>(); }},
      {"Asleep", [] { stop_rounds_of<Asleep>(); }},
      {"OnAConditionVariable",
       [] {
         stop_rounds<OnAConditionVariable>([] { return std::make_unique<OnAConditionVariable>(); },
                                           &after_condition_wait);
       },
       kRounds},
      {"InAddTask",
       [] { stop_rounds<Adding>([] { return std::make_unique<Adding>(); }, &after_adding); }},
      {"InStartOfAnother",
       [] {
         stop_rounds<StartingAnother>([] { return std::make_unique<StartingAnother>(); },
                                      &after_starting);
       }},
      {"InStopOfAnother",
       [] {
         stop_rounds<StoppingAnother>([] { return std::make_unique<StoppingAnother>(); },
                                      &after_stopping);
       }},
      {"InWaitForAnother",
       [] {
         stop_rounds<WaitingForAnother>([] { return std::make_unique<WaitingForAnother>(); },
                                        &after_waiting);
       }},
      {"InAPoolRun",
       [] { stop_rounds<Running<4>>([] { return std::make_unique<Running<4>>(); }, &after_running<4>); }},
      {"InADirectRun",
       [] { stop_rounds<Running<1>>([] { return std::make_unique<Running<1>>(); }, &after_running<1>); }},
      {"InAGroupRun",
       [] {
         stop_rounds<RunningAGroup>([] { return std::make_unique<RunningAGroup>(); },
                                    &after_group_run);
       }},
      {"TwoBodiesStoppingEachOther", &stop_each_other},
      {"SeveralStopsAndWaitsAtOnce", &stop_and_wait_at_once},
  };
  return cases;
}

class RyCoThreadStopTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RyCoThreadStopTest, EndsOnlyTheBody) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer delivers a signal only when the thread calls into its runtime, "
                  "so a stop cannot reach a body that computes";
#endif
  const StopCase& stop_case = stop_cases()[GetParam()];
  const vexaryco_test::ChildOutcome outcome = vexaryco_test::run_in_child(
      "RyCoThreadStopChild.DISABLED_Case", stop_case.name, std::chrono::seconds(240));
  EXPECT_TRUE(outcome.finished) << stop_case.name << ": the process hung";
  EXPECT_EQ(outcome.exit_code, 0) << stop_case.name << ": the process failed or ended";
}

INSTANTIATE_TEST_SUITE_P(Shapes, RyCoThreadStopTest, ::testing::Range<std::size_t>(0, stop_cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& param_info) {
                           return std::string(stop_cases()[param_info.param].name);
                         });

// The child's side: runs the case named in its environment, then ends the
// process with the outcome.
TEST(RyCoThreadStopChild, DISABLED_Case) {
  const std::string name = vexaryco_test::child_case();
  for (const StopCase& stop_case : stop_cases()) {
    if (name != stop_case.name) continue;
    {
      vexaryco_test::RecordingHook hook;
      stop_case.run();
#if defined(_WIN32)
      EXPECT_EQ(hook.count(), stop_case.windows_reports);
      for (const vexaryco_test::Report& report : hook.reports()) {
        EXPECT_NE(report.source_line().find("cond_clean_up_unknown"), std::string::npos) << report.source_line();
      }
#else
      EXPECT_EQ(hook.count(), 0u);
#endif
    }
    expect_process_usable();
    vexaryco_test::end_child(::testing::Test::HasFailure() ? 1 : 0);
  }
  ADD_FAILURE() << "no case named '" << name << "'";
  vexaryco_test::end_child(1);
}

INSTANTIATE_TEST_SUITE_P(Blockages, StopInAWaitTest,
                         ::testing::Values(BlockageCase{"LockOfAHeldMutex",
                                                        &make_blockage<InLockOfAHeldMutex>}),
                         &blockage_name);

}  // namespace
