// stop() on a body that spins without ever making a system call, and on one
// blocked in lock() of a mutex that another thread owns. Both are reached by
// asynchronous cancellation, which ThreadSanitizer cannot follow, so this file
// carries the async-cancel label and stays out of that run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "latch.h"
#include "recording_hook.h"
#include "rycothread.h"
#include "rycothread_stop_in_wait.h"

namespace {

class Spinner : public RyCoThread {
 public:
  void run() override {
    while (!never.load(std::memory_order_relaxed)) turns.fetch_add(1, std::memory_order_relaxed);
    returned = true;
  }
  std::atomic<std::uint64_t> turns{0};
  std::atomic<bool> never{false};
  std::atomic<bool> returned{false};
};

TEST(RyCoThreadForcedStopTest, StopEndsASpinningBodyAndTheObjectStartsAgain) {
  vexaryco_test::RecordingHook hook;
  Spinner spinner;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::uint64_t before = spinner.turns.load();
    spinner.start();
    ASSERT_TRUE(vexaryco_test::eventually([&] { return spinner.turns.load() > before; }));
    spinner.stop();
    const std::uint64_t turns = spinner.turns.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(spinner.turns.load(), turns) << "the body ran on after stop returned";
    spinner.wait();  // holds no thread: at once
  }
  EXPECT_FALSE(spinner.returned);
  EXPECT_EQ(hook.count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Blockages, StopInAWaitTest,
                         ::testing::Values(BlockageCase{"LockOfAHeldMutex",
                                                        &make_blockage<InLockOfAHeldMutex>}),
                         &blockage_name);

// stop() at once after start(): the new thread may still be starting up in
// the system (on Windows inside the loader's thread notifications and the C
// runtime's per-thread set-up); stop() lets it reach run() first, so that no
// system lock is left held and threads still start afterwards.
TEST(RyCoThreadForcedStopTest, StopRightAfterStartLeavesNoSystemLockHeld) {
  vexaryco_test::RecordingHook hook;
  Spinner spinner;
  for (int round = 0; round < 100; ++round) {
    spinner.start();
    spinner.stop();
  }
  const std::uint64_t before = spinner.turns.load();
  spinner.start();
  EXPECT_TRUE(vexaryco_test::eventually([&] { return spinner.turns.load() > before; }))
      << "no thread starts any more";
  spinner.stop();
  EXPECT_FALSE(spinner.returned);
  EXPECT_EQ(hook.count(), 0u);
}

}  // namespace
