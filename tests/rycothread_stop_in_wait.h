// Stopping a body while it blocks in one of the toolkit's own waits, shared
// by two test programs: each instantiates StopInAWaitTest with the cases it
// can run. Under ThreadSanitizer, which hands a signal to a thread only when
// the thread calls into it, only the pool run, whose stop waits for the run's
// end anyway, can be stopped.
#ifndef RYCOTHREAD_STOP_IN_WAIT_H
#define RYCOTHREAD_STOP_IN_WAIT_H

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "latch.h"
#include "recording_hook.h"
#include "rycolock.h"
#include "rycomutex.h"
#include "rycorunnabletask.h"
#include "rycotaskmanager.h"
#include "rycothread.h"
#include "thread_census.h"

namespace {

using vexaryco_test::Latch;
using vexaryco_test::returns_in_time;

// Stopping a body while it blocks in one of the toolkit's own waits: in
// wait() for another thread and in lock() of a mutex held elsewhere, where the
// stop ends it at once, and in a pool run of a task manager, where it ends it
// once the run is done. The stop must leave whatever the body waited on as it
// was: the other threads end and can be waited for, the mutex can be taken,
// the manager runs again, and no thread is left behind.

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
  // Whether the body has done everything before its last wait, so that a
  // stop can only find it in that wait (or on the way into it). On Windows a
  // stop cannot be held off: landing in the thread starts that come first, it
  // would leave the system's locks held.
  virtual bool is_blocking() const { return true; }
  // Whether the stop takes effect only once release() has ended the wait.
  virtual bool stop_awaits_release() const { return false; }
};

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
    started_ = true;
    inner_.wait();
  }
  bool is_blocking() const override { return started_; }
  void release() override { inner_.release.count_down(); }
  void expect_usable() override {
    EXPECT_TRUE(returns_in_time([&] { inner_.wait(); }));
    EXPECT_TRUE(inner_.finished);
  }

 private:
  HeldThread inner_;
  std::atomic<bool> started_{false};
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
  GatedTask(Latch* gate, std::atomic<int>* ran, std::atomic<int>* entered)
      : gate_(gate), ran_(ran), entered_(entered) {}
  void run(std::uint64_t) override {
    entered_->fetch_add(1);
    EXPECT_TRUE(gate_->wait());
    ran_->fetch_add(1);
  }

 private:
  Latch* gate_;
  std::atomic<int>* ran_;
  std::atomic<int>* entered_;
};

class InAPoolRun : public Blockage {
 public:
  static constexpr int kWorkers = 4;
  InAPoolRun() : manager_(kWorkers) {
    for (int i = 0; i < 2 * kWorkers; ++i) manager_.add_task(new GatedTask(&gate_, &ran_, &entered_));
  }
  void block() override { manager_.run_tasks_and_wait(); }
  // Every worker has started and taken a task (the group starts them all
  // before it waits).
  bool is_blocking() const override { return entered_.load() >= kWorkers; }
  // A run holds stops until it is done.
  bool stop_awaits_release() const override { return true; }
  void release() override { gate_.count_down(); }
  void expect_usable() override {
    // The workers of the stopped run drained the queue.
    EXPECT_EQ(ran_.load(), 2 * kWorkers);
    for (int i = 0; i < kWorkers; ++i) manager_.add_task(new GatedTask(&gate_, &ran_, &entered_));
    EXPECT_TRUE(returns_in_time([&] { manager_.run_tasks_and_wait(); }));
    EXPECT_EQ(ran_.load(), 3 * kWorkers);
  }

 private:
  Latch gate_;
  std::atomic<int> ran_{0};
  std::atomic<int> entered_{0};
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

template <typename Kind>
std::unique_ptr<Blockage> make_blockage() {
  return std::unique_ptr<Blockage>(new Kind);
}

// Whether a case's stop waits for the release, told without making one (a
// blockage may hold a mutex from its construction on).
inline bool awaits_release(const BlockageCase& blockage_case) {
  return std::string(blockage_case.name) == "PoolRun";
}

inline std::string blockage_name(const ::testing::TestParamInfo<BlockageCase>& param_info) {
  return param_info.param.name;
}

class StopInAWaitTest : public ::testing::TestWithParam<BlockageCase> {
 protected:
  // Under ThreadSanitizer a stop that waits for the body's next call into the
  // sanitizer says so; nothing else may be reported.
  void TearDown() override {
    std::size_t reported = 0;
    for (const auto& report : hook_.reports()) {
#if defined(__SANITIZE_THREAD__)
      if (report.source_line().find("waits_for_call") != std::string::npos) continue;
#endif
      (void)report;
      ++reported;
    }
    EXPECT_EQ(reported, 0u);
  }
  vexaryco_test::RecordingHook hook_;
};

TEST_P(StopInAWaitTest, StopReachesTheBodyAndLeavesNothingBehind) {
#if defined(_WIN32)
  if (!awaits_release(GetParam())) {
    GTEST_SKIP() << "under wine a thread that TerminateThread ended in a kernel wait stays "
                    "listed as running (opened by its identifier it is not signalled, though its "
                    "own handle is), so the census would count it as left behind";
  }
#endif
#if defined(__SANITIZE_THREAD__)
  if (!awaits_release(GetParam())) {
    GTEST_SKIP() << "ThreadSanitizer hands a signal to a thread only when it calls into it, so a "
                    "stop cannot reach a body that sleeps in a system call";
  }
#endif
  std::thread([] {}).join();  // a sanitizer's helper thread, if any, starts with the first thread
  const std::vector<std::int64_t> threads_before = vexaryco_test::live_thread_ids();
  Controller controller;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::unique_ptr<Blockage> blockage = GetParam().make();
    controller.blockage = blockage.get();
    controller.ready = false;
    controller.start();
    ASSERT_TRUE(vexaryco_test::eventually([&] { return controller.ready.load(); }));
    ASSERT_TRUE(vexaryco_test::eventually([&] { return blockage->is_blocking(); }));
    ASSERT_TRUE(vexaryco_test::eventually(
        [&] { return vexaryco_test::is_asleep(controller.thread_id.load()); }));
    if (blockage->stop_awaits_release()) {
      Latch stopped;
      std::thread stopper([&] {
        controller.stop();
        stopped.count_down();
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_FALSE(stopped.is_released()) << "the stop cut the wait short";
      blockage->release();
      EXPECT_TRUE(stopped.wait());
      stopper.join();
    } else {
      controller.stop();
      blockage->release();
    }
    EXPECT_FALSE(controller.returned);
    // What the body waited for ends by itself; then nothing of the round is left.
    ASSERT_TRUE(vexaryco_test::eventually(
        [&] { return vexaryco_test::threads_besides(threads_before) == 0; }))
        << vexaryco_test::threads_besides(threads_before) << " threads left behind";
    blockage->expect_usable();
  }
}

}  // namespace

#endif  // RYCOTHREAD_STOP_IN_WAIT_H
