#include "rycothread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>

#include "allocation_failure.h"
#include "latch.h"
#include "recording_hook.h"
#include "rycolock.h"
#include "rycomutex.h"
#include "rycorunnabletask.h"
#include "rycotaskmanager.h"
#include "thread_census.h"
#include "thread_refusal.h"

namespace {

using vexaryco_test::Latch;
using vexaryco_test::RecordingHook;

// A body that records each run and the system thread it ran on, and can be
// held inside run() until the test lets it go.
class RecordingThread : public RyCoThread {
 public:
  void run() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      thread_ids_.insert(std::this_thread::get_id());
    }
    runs.fetch_add(1);
    if (hold) {
      entered.count_down();
      release.wait();
    }
    finished.fetch_add(1);
  }

  std::size_t distinct_threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_ids_.size();
  }

  std::atomic<int> runs{0};
  std::atomic<int> finished{0};
  bool hold = false;
  Latch entered;
  Latch release;

 private:
  std::mutex mutex_;
  std::set<std::thread::id> thread_ids_;
};

// A body that waits forever at a cancellation point, so that stop() has
// something to cut off; the body never returns by itself.
class SleepingThread : public RyCoThread {
 public:
  void run() override {
    entries.fetch_add(1);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  bool entered(int times) {
    return vexaryco_test::eventually([&] { return entries.load() >= times; });
  }
  std::atomic<int> entries{0};
};

class RyCoThreadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    vexaryco_test::refuse_thread_creations(0);
    EXPECT_EQ(hook_.count(), 0u) << "a check was reported";
  }
  RecordingHook hook_;
};

TEST_F(RyCoThreadTest, NewObjectHoldsNoThread) {
  RecordingThread thread;
  thread.wait();
  thread.stop();
  EXPECT_EQ(thread.runs, 0);
}

TEST_F(RyCoThreadTest, WaitReturnsOnlyAfterRunHasReturned) {
  RecordingThread thread;
  thread.start();
  thread.wait();
  EXPECT_EQ(thread.finished, 1);
  thread.wait();  // at once
  EXPECT_EQ(thread.finished, 1);
}

TEST_F(RyCoThreadTest, WaitBlocksWhileTheBodyRuns) {
  RecordingThread thread;
  thread.hold = true;
  thread.start();
  ASSERT_TRUE(thread.entered.wait());
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    thread.wait();
    waited = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(waited);
  EXPECT_EQ(thread.finished, 0);
  thread.release.count_down();
  waiter.join();
  EXPECT_EQ(thread.finished, 1);
}

TEST_F(RyCoThreadTest, StartAfterWaitRunsTheBodyAgainOnANewSystemThread) {
  RecordingThread thread;
  const auto created = vexaryco_test::threads_created();
  thread.start();
  thread.wait();
  thread.start();
  thread.wait();
  EXPECT_EQ(thread.finished, 2);
  EXPECT_EQ(vexaryco_test::threads_created() - created, 2);
}

TEST_F(RyCoThreadTest, TwoStartsRunTwoBodiesAndWaitConcernsTheNewest) {
  RecordingThread thread;
  thread.hold = true;
  thread.start();
  ASSERT_TRUE(thread.entered.wait());  // the first body is held inside run
  thread.hold = false;                 // read only by the second body, which starts after this
  thread.start();
  thread.wait();  // returns though the first body is still held
  EXPECT_EQ(thread.runs, 2);
  EXPECT_EQ(thread.finished, 1);
  thread.release.count_down();
  while (thread.finished.load() < 2) std::this_thread::yield();
  EXPECT_EQ(thread.distinct_threads(), 2u);
}

TEST_F(RyCoThreadTest, StopEndsABodyBlockedInsideRun) {
  SleepingThread thread;
  thread.start();
  ASSERT_TRUE(thread.entered(1));
  thread.stop();   // returns once the body is cut off
  thread.wait();   // holds no thread now: at once
  thread.stop();   // nothing to stop
  EXPECT_EQ(thread.entries, 1);
}

TEST_F(RyCoThreadTest, StoppedThreadCanBeStartedAgain) {
  SleepingThread sleeping;
  sleeping.start();
  ASSERT_TRUE(sleeping.entered(1));
  sleeping.stop();
  sleeping.start();
  ASSERT_TRUE(sleeping.entered(2));
  sleeping.stop();
  sleeping.wait();
}

TEST_F(RyCoThreadTest, RefusedStartIsSilentAndLeavesTheObjectIdle) {
  RecordingThread thread;
  vexaryco_test::refuse_thread_creations(1);
  thread.start();
  thread.wait();
  thread.stop();
  EXPECT_EQ(thread.runs, 0);
  thread.start();  // the next creation succeeds
  thread.wait();
  EXPECT_EQ(thread.runs, 1);
}

TEST_F(RyCoThreadTest, OutOfMemoryInTheConstructorLetsBadAllocThrough) {
  const auto points = vexaryco_test::fail_each_allocation([] {
    try {
      RecordingThread thread;
      thread.start();  // the layer's own allocation failing is a refused start
      thread.wait();
    } catch (const std::bad_alloc&) {
    }
  });
  EXPECT_GE(points, 2u);
}

// A copyable thread: its state lives outside, so copies of the C++ object are
// cheap and each object says which one ran.
struct Runs {
  std::atomic<int> by_first{0};
  std::atomic<int> by_second{0};
  Latch entered;
  Latch release;
};

class NamedThread : public RyCoThread {
 public:
  NamedThread(Runs* runs, bool first, bool hold = false) : runs_(runs), first_(first), hold_(hold) {}
  void run() override {
    if (hold_) {
      runs_->entered.count_down();
      runs_->release.wait();
    }
    (first_ ? runs_->by_first : runs_->by_second).fetch_add(1);
  }

 private:
  Runs* runs_;
  bool first_;
  bool hold_;
};

TEST_F(RyCoThreadTest, AnAssignedObjectRunsTheSourcesBodyAndSharesItsThread) {
  Runs runs;
  NamedThread source(&runs, true, /*hold=*/true);
  NamedThread target(&runs, false);
  RyCoThread& target_base = target;
  target_base = source;  // only the RyCoThread part: the record
  EXPECT_EQ(target.thread_record, source.thread_record);
  target.start();  // runs source.run()
  ASSERT_TRUE(runs.entered.wait());
  runs.release.count_down();
  source.wait();  // waits for the thread the target started
  EXPECT_EQ(runs.by_first, 1);
  EXPECT_EQ(runs.by_second, 0);
}

TEST_F(RyCoThreadTest, ACopyOutlivingItsOriginalReportsStartAndRunsNothing) {
  Runs runs;
  runs.release.count_down();
  auto* original = new NamedThread(&runs, true);
  auto* copy = new NamedThread(*original);
  EXPECT_EQ(copy->thread_record, original->thread_record);
  copy->start();
  copy->wait();
  EXPECT_EQ(runs.by_first, 1);
  delete original;
  copy->start();
  copy->wait();
  EXPECT_EQ(runs.by_first, 1);
  ASSERT_EQ(hook_.count(), 1u);
  EXPECT_EQ(hook_.reports()[0].file_name(), "rycothread.cpp");
  hook_.clear();
  delete copy;
}

TEST_F(RyCoThreadTest, SelfAssignmentChangesNothing) {
  Runs runs;
  NamedThread thread(&runs, true);
  RyCoThreadRecord* const record = thread.thread_record;
  const NamedThread& same = thread;
  thread = same;
  EXPECT_EQ(thread.thread_record, record);
  thread.start();
  thread.wait();
  EXPECT_EQ(runs.by_first, 1);
}

// A body that calls stop() on its own object: misuse, reported, and the
// thread goes on running and can still be waited for.
class SelfStopper : public RyCoThread {
 public:
  explicit SelfStopper(bool after_start) : after_start_(after_start) {}
  void run() override {
    if (after_start_) {
      EXPECT_TRUE(go.wait());
    }
    stop();
    stopped.count_down();
    if (after_start_) {
      EXPECT_TRUE(release.wait());
    }
    finished = true;
  }
  Latch go;        // lets the body on once start() has returned
  Latch stopped;   // its stop() has returned
  Latch release;
  std::atomic<bool> finished{false};

 private:
  const bool after_start_;
};

TEST_F(RyCoThreadTest, ABodyStoppingItsOwnObjectIsReportedAndGoesOn) {
  SelfStopper thread(/*after_start=*/true);
  thread.start();
  thread.go.count_down();
  ASSERT_TRUE(thread.stopped.wait());
  ASSERT_EQ(hook_.count(), 1u);
  EXPECT_EQ(hook_.reports()[0].file_name(), "rycothread.cpp");
  EXPECT_NE(hook_.reports()[0].source_line().find("is_calling_thread"), std::string::npos);
  hook_.clear();
  std::atomic<bool> waited{false};
  Latch done;
  std::thread waiter([&] {
    thread.wait();  // still waits for the body
    waited = true;
    done.count_down();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(waited) << "wait() returned while the body still ran";
  thread.release.count_down();
  ASSERT_TRUE(done.wait());
  waiter.join();
  EXPECT_TRUE(thread.finished);
}

TEST_F(RyCoThreadTest, ABodyStoppingItsOwnObjectAtOnceLeavesItWaitable) {
  for (int round = 0; round < 20; ++round) {
    SelfStopper thread(/*after_start=*/false);
    thread.start();  // the body's stop() may come before start() has returned
    thread.wait();
    EXPECT_TRUE(thread.finished);
    EXPECT_LE(hook_.count(), 1u);
    hook_.clear();
  }
}

void start_stop_and_wait(RyCoThread* destroyed) {
  destroyed->start();
  destroyed->stop();
  destroyed->wait();
}

TEST_F(RyCoThreadTest, StartStopAndWaitOnADestroyedObjectAreReported) {
  alignas(RecordingThread) unsigned char storage[sizeof(RecordingThread)];
  RecordingThread* thread = new (storage) RecordingThread;
  thread->~RecordingThread();
  RyCoThread* base = thread;
  EXPECT_EQ(base->thread_record, nullptr);
  start_stop_and_wait(base);
  const auto reports = hook_.reports();
  ASSERT_EQ(reports.size(), 3u);
  std::set<int> lines;
  for (const auto& report : reports) {
    EXPECT_EQ(report.file_name(), "rycothread.cpp");
    EXPECT_NE(report.source_line().find("VMB_REPORT_IF"), std::string::npos) << report.line;
    lines.insert(report.line);
  }
  EXPECT_EQ(lines.size(), 3u) << "each operation reports from its own check";
  hook_.clear();
}

// Stopping a body while it blocks in one of the toolkit's own waits: in
// wait() for another thread, in lock() of a mutex held elsewhere, and in a
// pool run of a task manager. The stop must reach the body there, and must
// leave whatever it waited on as it was: the other threads end and can be
// waited for, the mutex can be taken, the manager runs again, and no thread
// is left behind.

// What a controller's body blocks in until it is stopped. One per round.
class Blockage {
 public:
  virtual ~Blockage() = default;
  // On the controller's thread: blocks in the toolkit and does not return.
  virtual void block() = 0;
  // After the stop, on the test's thread: ends what the body waited for.
  virtual void release() = 0;
  // Once every thread of the round has ended: what the body waited on
  // still works. Every wait in it is bounded.
  virtual void expect_usable() = 0;
};

// Runs `work` on a thread of its own; true once it has returned within the
// generous bound. A thread that hangs ends the test run: it cannot be joined.
template <typename Work>
bool returns_in_time(Work work) {
  Latch done;
  std::thread runner([&] {
    work();
    done.count_down();
  });
  if (!done.wait()) {
    std::fprintf(stderr, "a wait that should have returned hangs\n");
    std::abort();
  }
  runner.join();
  return true;
}

class HeldThread : public RyCoThread {
 public:
  void run() override {
    entered.count_down();
    EXPECT_TRUE(release.wait());
    finished = true;
  }
  Latch entered;
  Latch release;
  std::atomic<bool> finished{false};
};

class InWaitForAThread : public Blockage {
 public:
  void block() override {
    inner_.start();
    inner_.wait();
  }
  void release() override { inner_.release.count_down(); }
  void expect_usable() override {
    EXPECT_TRUE(returns_in_time([&] { inner_.wait(); }));
    EXPECT_TRUE(inner_.finished);
  }

 private:
  HeldThread inner_;
};

// The test's thread owns the mutex from the constructor until release(), a
// span that the thread-safety analysis cannot follow.
class InLockOfAHeldMutex : public Blockage {
 public:
  InLockOfAHeldMutex() VEXARYCO_NO_THREAD_SAFETY_ANALYSIS { mutex_.lock(); }
  void block() override { RyCoLock lock(mutex_); }
  void release() override VEXARYCO_NO_THREAD_SAFETY_ANALYSIS { mutex_.unlock(); }
  void expect_usable() override {
    EXPECT_TRUE(returns_in_time([&] { RyCoLock lock(mutex_); }));
  }

 private:
  RyCoMutex mutex_;
};

class GatedTask : public RyCoRunnableTask {
 public:
  GatedTask(Latch* gate, std::atomic<int>* ran) : gate_(gate), ran_(ran) {}
  void run(std::uint64_t) override {
    EXPECT_TRUE(gate_->wait());
    ran_->fetch_add(1);
  }

 private:
  Latch* gate_;
  std::atomic<int>* ran_;
};

class InAPoolRun : public Blockage {
 public:
  static constexpr int kWorkers = 4;
  InAPoolRun() : manager_(kWorkers) {
    for (int i = 0; i < 2 * kWorkers; ++i) manager_.add_task(new GatedTask(&gate_, &ran_));
  }
  void block() override { manager_.run_tasks_and_wait(); }
  void release() override { gate_.count_down(); }
  void expect_usable() override {
    // The workers of the stopped run drained the queue.
    EXPECT_EQ(ran_.load(), 2 * kWorkers);
    for (int i = 0; i < kWorkers; ++i) manager_.add_task(new GatedTask(&gate_, &ran_));
    EXPECT_TRUE(returns_in_time([&] { manager_.run_tasks_and_wait(); }));
    EXPECT_EQ(ran_.load(), 3 * kWorkers);
  }

 private:
  Latch gate_;
  std::atomic<int> ran_{0};
  RyCoTaskManager manager_;
};

class Controller : public RyCoThread {
 public:
  void run() override {
    thread_id = vexaryco_test::kernel_thread_id();
    ready = true;
    blockage->block();
    returned = true;
  }
  Blockage* blockage = nullptr;
  std::atomic<std::int64_t> thread_id{0};
  std::atomic<bool> ready{false};
  std::atomic<bool> returned{false};
};

struct BlockageCase {
  const char* name;
  std::unique_ptr<Blockage> (*make)();
};

class StopInAWaitTest : public ::testing::TestWithParam<BlockageCase> {
 protected:
  void TearDown() override { EXPECT_EQ(hook_.count(), 0u); }
  vexaryco_test::RecordingHook hook_;
};

TEST_P(StopInAWaitTest, StopReachesTheBodyAndLeavesNothingBehind) {
  std::thread([] {}).join();  // a sanitizer's helper thread, if any, starts with the first thread
  const std::size_t threads_before = vexaryco_test::live_threads();
  Controller controller;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::unique_ptr<Blockage> blockage = GetParam().make();
    controller.blockage = blockage.get();
    controller.ready = false;
    controller.start();
    ASSERT_TRUE(vexaryco_test::eventually([&] { return controller.ready.load(); }));
    ASSERT_TRUE(vexaryco_test::eventually(
        [&] { return vexaryco_test::is_asleep(controller.thread_id.load()); }));
    controller.stop();
    EXPECT_FALSE(controller.returned);
    blockage->release();
    // What the body waited for ends by itself; then nothing of the round is left.
    ASSERT_TRUE(vexaryco_test::eventually(
        [&] { return vexaryco_test::live_threads() == threads_before; }))
        << vexaryco_test::live_threads() - threads_before << " threads left behind";
    blockage->expect_usable();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Blockages, StopInAWaitTest,
    ::testing::Values(
        BlockageCase{"WaitForAThread", [] { return std::unique_ptr<Blockage>(new InWaitForAThread); }},
        BlockageCase{"LockOfAHeldMutex", [] { return std::unique_ptr<Blockage>(new InLockOfAHeldMutex); }},
        BlockageCase{"PoolRun", [] { return std::unique_ptr<Blockage>(new InAPoolRun); }}),
    [](const ::testing::TestParamInfo<BlockageCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
