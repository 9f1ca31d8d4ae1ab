#include "rycothread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <utility>

#include "allocation_failure.h"
#include "blocking.h"
#include "handle_watch.h"
#include "latch.h"
#include "recording_hook.h"
#include "rycothread_stop_in_wait.h"
#include "rycothreadgroup.h"
#include "rycothreadrecord.h"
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

// A body that blocks where a forced stop can safely cut it off (blocking.h),
// so that stop() has something to end; the body never returns by itself.
class SleepingThread : public RyCoThread {
 public:
  void run() override {
    entries.fetch_add(1);
    vexaryco_test::block_until_stopped();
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

// Each allocation point of a constructed and started object: the thread
// record, whose failure lets std::bad_alloc out of the constructor with no
// object and no thread made; and on POSIX systems the layer's own record of
// the thread, whose failure is a refused start that leaves the object idle
// and usable (a Windows thread is the kernel's handle alone).
// A refused start() closes the handle that the object held, and holds none.
TEST_F(RyCoThreadTest, ARefusedStartClosesTheHandleOfTheThreadBefore) {
  std::thread([] {}).join();  // a sanitizer's helper thread, if any, starts with the first thread
  const auto known = vexaryco_test::live_thread_ids();
  RecordingThread thread;
  thread.start();
  thread.wait();
  vexaryco_test::HandleWatch before(thread.thread_record->handle.load());
  vexaryco_test::refuse_thread_creations(1);
  thread.start();
  EXPECT_EQ(thread.thread_record->handle.load(), nullptr);
#if !defined(_WIN32)
  ASSERT_TRUE(vexaryco_test::eventually([&] { return vexaryco_test::threads_besides(known) == 0; }));
#endif
  EXPECT_FALSE(before.open()) << "the handle of the thread before was forgotten, not closed";
}

// After a refused start(), wait() and stop() no longer concern the thread
// that the object held before: wait() returns at once while that body still
// runs, and stop() leaves it running.
TEST_F(RyCoThreadTest, ARefusedStartLeavesTheThreadBeforeToItself) {
  RecordingThread thread;
  thread.hold = true;
  thread.start();
  ASSERT_TRUE(thread.entered.wait());
  vexaryco_test::refuse_thread_creations(1);
  thread.start();
  Latch waited;
  std::thread waiter([&] {
    thread.wait();
    waited.count_down();
  });
  const bool wait_returned = waited.wait();
  EXPECT_TRUE(wait_returned) << "wait() waited for the thread before the refused start";
  if (wait_returned) {
    thread.stop();
  }
  EXPECT_EQ(thread.finished, 0);
  thread.release.count_down();
  waiter.join();
  EXPECT_TRUE(vexaryco_test::eventually([&] { return thread.finished.load() == 1; }))
      << "stop() ended the thread before the refused start";
}

TEST_F(RyCoThreadTest, OutOfMemoryInTheConstructorLetsBadAllocThrough) {
  std::uint64_t thrown = 0;
  std::uint64_t refused = 0;
  const auto points = vexaryco_test::fail_each_allocation([&] {
    const auto created = vexaryco_test::threads_created();
    bool constructed = false;
    try {
      RecordingThread thread;
      constructed = true;
      ASSERT_NE(thread.thread_record, nullptr);
      thread.start();
      thread.wait();
      if (thread.runs == 0) {
        // Refused: no thread made, none held, nothing reported.
        ++refused;
        EXPECT_EQ(vexaryco_test::threads_created(), created);
        thread.stop();
        thread.start();  // memory is back
        thread.wait();
        EXPECT_EQ(thread.runs, 1);
      }
      EXPECT_EQ(thread.finished, thread.runs.load());
    } catch (const std::bad_alloc&) {
      EXPECT_FALSE(constructed) << "std::bad_alloc from start() or wait()";
      EXPECT_EQ(vexaryco_test::threads_created(), created);
      ++thrown;
    }
  });
  EXPECT_EQ(thrown, 1u) << "the thread record is the constructor's one allocation";
  EXPECT_EQ(refused, 1u) << "the system layer's record is start()'s one allocation";
  EXPECT_EQ(points, thrown + refused);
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

// The body's stop() may come before start() has returned, while the record
// holds no handle yet, or the one of an earlier thread: it is a self-stop all
// the same, reported each time.
TEST_F(RyCoThreadTest, ABodyStoppingItsOwnObjectAtOnceLeavesItWaitable) {
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    SelfStopper thread(/*after_start=*/false);
    thread.start();
    thread.wait();
    EXPECT_TRUE(thread.finished);
    const auto reports = hook_.reports();
    ASSERT_EQ(reports.size(), 1u) << "a self-stop went unreported";
    EXPECT_NE(reports[0].source_line().find("is_calling_thread"), std::string::npos);
    hook_.clear();
  }
}

// A body that stops its own object, then lets `after_stop` go.
class GatedSelfStopper : public RyCoThread {
 public:
  void run() override {
    stop();
    after_stop->count_down();
    finished.fetch_add(1);
  }
  Latch* after_stop = nullptr;
  std::atomic<int> finished{0};
};

// start() held inside the thread's creation until the body's stop() has
// returned: first on an object that holds no thread, then on one that holds
// an ended thread.
TEST_F(RyCoThreadTest, ABodyStoppingItsOwnObjectBeforeItsStartReturnedIsReported) {
  GatedSelfStopper thread;
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    Latch stopped;
    thread.after_stop = &stopped;
    vexaryco_test::hold_thread_creations(&stopped);
    thread.start();
    vexaryco_test::hold_thread_creations(nullptr);
    ASSERT_TRUE(stopped.is_released());
    thread.wait();
    EXPECT_EQ(thread.finished, start);
    const auto reports = hook_.reports();
    ASSERT_EQ(reports.size(), 1u) << "a self-stop went unreported";
    EXPECT_NE(reports[0].source_line().find("is_calling_thread"), std::string::npos);
    hook_.clear();
  }
}

// A body that runs a group of one held member: the run holds stops until the
// member has ended, so a stop of this body stays pending until then.
class RunsAHeldGroup : public RyCoThread {
 public:
  RunsAHeldGroup() : member(new RecordingThread) {
    member->hold = true;
    group.add_thread(member);
  }
  void run() override {
    group.run_all_and_wait();
    past_the_run = true;
  }
  RecordingThread* const member;  // the group's
  RyCoThreadGroup group;
  std::atomic<bool> past_the_run{false};
};

// What a controller's body does: one call into the toolkit, which blocks.
class Calling : public Blockage {
 public:
  explicit Calling(std::function<void()> call) : call_(std::move(call)) {}
  void block() override { call_(); }
  void release() override {}
  void expect_usable() override {}

 private:
  const std::function<void()> call_;
};

// Starts `controller` on `blockage` and returns once its body is asleep in
// the blockage's call.
void start_blocked(Controller& controller, Blockage& blockage) {
  controller.blockage = &blockage;
  controller.start();
  EXPECT_TRUE(vexaryco_test::eventually([&] {
    return controller.ready.load() && vexaryco_test::is_asleep(controller.thread_id.load());
  }));
}

// A stopper that is itself stopped while it waits for its target gives up
// waiting; the target, told of its stop, ends on its own at its hold's end,
// and until then the object still holds it: wait() from a third thread
// blocks until it has really ended.
TEST_F(RyCoThreadTest, AThreadWhoseStopperGaveUpIsStillWaitedFor) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer delivers a signal only when the thread calls into its "
                  "runtime, so a stop cannot reach a body that computes";
#endif
  RunsAHeldGroup target;
  target.start();
  ASSERT_TRUE(target.member->entered.wait());
  Calling stopping([&] { target.stop(); });
  Controller stopper;
  start_blocked(stopper, stopping);
  EXPECT_TRUE(vexaryco_test::returns_in_time([&] { stopper.stop(); }));
  EXPECT_FALSE(stopper.returned);
  std::atomic<std::int64_t> waiter_id{0};
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    waiter_id = vexaryco_test::kernel_thread_id();
    target.wait();
    waited = true;
  });
  EXPECT_TRUE(vexaryco_test::eventually([&] {
    return waited.load() || (waiter_id.load() != 0 && vexaryco_test::is_asleep(waiter_id.load()));
  }));
  EXPECT_FALSE(waited) << "wait() returned while the target still ran";
  target.member->release.count_down();
  EXPECT_TRUE(vexaryco_test::eventually([&] { return waited.load(); }));
  waiter.join();
  EXPECT_FALSE(target.past_the_run) << "the target's stop was lost";
  EXPECT_EQ(target.member->finished.load(), 1);
}

// A body stopped in wait() for another object leaves no handle of that
// thread open: the one its wait was to close is closed all the same.
TEST_F(RyCoThreadTest, ABodyStoppedInWaitLeavesNoHandleOfTheAwaitedThreadOpen) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer hands a signal to a thread only when it calls into it, so a "
                  "stop cannot reach a body that sleeps in a system call";
#endif
  auto awaited = std::make_unique<RecordingThread>();
  awaited->hold = true;
  awaited->start();
  ASSERT_TRUE(awaited->entered.wait());
  vexaryco_test::HandleWatch watch(awaited->thread_record->handle.load());
  Calling waiting([&] { awaited->wait(); });
  Controller waiter;
  start_blocked(waiter, waiting);
  EXPECT_TRUE(vexaryco_test::returns_in_time([&] { waiter.stop(); }));
  EXPECT_FALSE(waiter.returned);
  awaited->release.count_down();
  awaited->wait();
  awaited.reset();  // closes the object's own handle
  EXPECT_TRUE(vexaryco_test::eventually([&] { return !watch.open(); }))
      << "the handle that the stopped wait was to close is still open";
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

INSTANTIATE_TEST_SUITE_P(
    Blockages, StopInAWaitTest,
    ::testing::Values(BlockageCase{"WaitForAThread", &make_blockage<InWaitForAThread>},
                      BlockageCase{"PoolRun", &make_blockage<InAPoolRun>}),
    &blockage_name);

}  // namespace
