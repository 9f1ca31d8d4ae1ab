// Forced stop of a thread that spins without making a system call. This needs
// asynchronous cancellation, which ThreadSanitizer cannot follow, so these
// tests carry the async-cancel label and stay out of that run.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bounded_thread.h"
#include "latch.h"
#include "rysystem.h"
#include "thread_census.h"

namespace {

struct Spinner {
  std::atomic<std::uint64_t> turns{0};
  std::atomic<bool> returned{false};
  std::atomic<bool> never{false};
};

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE spin(void* parameter) {
  auto* spinner = static_cast<Spinner*>(parameter);
  while (!spinner->never.load(std::memory_order_relaxed)) {
    spinner->turns.fetch_add(1, std::memory_order_relaxed);
  }
  spinner->returned = true;
  return 0;
}

TEST(RySystemForcedStopTest, TerminateEndsASpinningThreadBeforeReturning) {
  Spinner spinner;
  rysystem::Handle thread = rysystem::create_thread(&spin, &spinner);
  ASSERT_NE(thread, nullptr);
  while (spinner.turns.load() == 0) std::this_thread::yield();

  EXPECT_TRUE(rysystem::terminate_thread(thread));
  const std::uint64_t turns = spinner.turns.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(spinner.turns.load(), turns) << "the body ran on after terminate returned";
  EXPECT_TRUE(rysystem::wait_for_thread(thread));
  EXPECT_FALSE(spinner.returned);
  EXPECT_TRUE(rysystem::close_handle(thread));
}

// A routine that holds stops off itself until it is let go.
struct Unstoppable {
  vexaryco_test::Latch entered;
  vexaryco_test::Latch release;
};

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE hold_stops_until_released(void* parameter) {
  auto* unstoppable = static_cast<Unstoppable*>(parameter);
  int state = PTHREAD_CANCEL_ENABLE;
  (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
  unstoppable->entered.count_down();
  EXPECT_TRUE(unstoppable->release.wait());
  (void)pthread_setcancelstate(state, nullptr);  // a pending stop acts here
  return 0;
}

struct Stopper {
  rysystem::Handle target = nullptr;
  std::atomic<std::int64_t> thread_id{0};
  std::atomic<bool> returned{false};
};

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE stop_the_target(void* parameter) {
  auto* stopper = static_cast<Stopper*>(parameter);
  stopper->thread_id = vexaryco_test::kernel_thread_id();
  (void)rysystem::terminate_thread(stopper->target);
  stopper->returned = true;
  return 0;
}

TEST(RySystemForcedStopTest, AStopperThatIsStoppedFinishesItsOwnStopFirst) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no way to hold a stop off: TerminateThread ends a thread wherever it is";
#endif
  std::thread([] {}).join();  // a sanitizer's helper thread, if any, starts with the first thread
  const std::vector<std::int64_t> threads_before = vexaryco_test::live_thread_ids();
  Unstoppable unstoppable;
  rysystem::Handle target = rysystem::create_thread(&hold_stops_until_released, &unstoppable);
  ASSERT_NE(target, nullptr);
  ASSERT_TRUE(unstoppable.entered.wait());
  Stopper stopper;
  stopper.target = target;
  rysystem::Handle stopping = rysystem::create_thread(&stop_the_target, &stopper);
  ASSERT_NE(stopping, nullptr);
  // The stopper waits in terminate_thread for a target that cannot stop yet.
  ASSERT_TRUE(vexaryco_test::eventually([&] {
    return stopper.thread_id.load() != 0 && vexaryco_test::is_asleep(stopper.thread_id.load());
  }));
  vexaryco_test::Latch stopper_stopped;
  std::thread outer([&] {
    EXPECT_TRUE(rysystem::terminate_thread(stopping));
    stopper_stopped.count_down();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(stopper_stopped.is_released()) << "stopped before its own stop was done";
  unstoppable.release.count_down();
  ASSERT_TRUE(stopper_stopped.wait());
  outer.join();
  EXPECT_FALSE(stopper.returned);  // cut off as terminate_thread returned
  EXPECT_TRUE(vexaryco_test::returns_in_time([&] {
    EXPECT_TRUE(rysystem::wait_for_thread(target));
    EXPECT_TRUE(rysystem::wait_for_thread(stopping));
  }));
  EXPECT_TRUE(rysystem::close_handle(target));
  EXPECT_TRUE(rysystem::close_handle(stopping));
  EXPECT_TRUE(vexaryco_test::eventually(
      [&] { return vexaryco_test::threads_besides(threads_before) == 0; }));
}

struct MutexWaiter {
  rysystem::Handle mutex = rysystem::create_mutex();
  vexaryco_test::Latch trying;
  std::atomic<bool> acquired{false};
};

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE wait_for_the_mutex(void* parameter) {
  auto* waiter = static_cast<MutexWaiter*>(parameter);
  waiter->trying.count_down();
  if (rysystem::wait_for_mutex(waiter->mutex)) waiter->acquired = true;
  return 0;
}

// Takes the waiter's mutex on this thread, then starts the waiting thread
// and returns its handle once it is about to wait.
void hold_and_start_waiter(MutexWaiter& waiter, rysystem::Handle* thread) {
  ASSERT_NE(waiter.mutex, nullptr);
  ASSERT_TRUE(rysystem::wait_for_mutex(waiter.mutex));
  *thread = rysystem::create_thread(&wait_for_the_mutex, &waiter);
  ASSERT_NE(*thread, nullptr);
  ASSERT_TRUE(waiter.trying.wait());
}

// Whether another thread takes and releases the waiter's mutex in time.
bool another_thread_takes(const std::shared_ptr<MutexWaiter>& waiter) {
  vexaryco_test::BoundedThread other([waiter] {
    EXPECT_TRUE(rysystem::wait_for_mutex(waiter->mutex));
    EXPECT_TRUE(rysystem::release_mutex(waiter->mutex));
  });
  return other.finish();
}

// Whether the waiter is stopped at once, while it most likely still spins, or
// once it has long gone to sleep in the kernel.
class RySystemMutexStopTest : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(SpinningOrAsleep, RySystemMutexStopTest, ::testing::Bool());

TEST_P(RySystemMutexStopTest, AWaiterStoppedWhileTheMutexIsHeldLeavesItWorking) {
  auto waiter = std::make_shared<MutexWaiter>();
  rysystem::Handle thread = nullptr;
  ASSERT_NO_FATAL_FAILURE(hold_and_start_waiter(*waiter, &thread));
  if (GetParam()) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(rysystem::terminate_thread(thread));
  EXPECT_TRUE(rysystem::close_handle(thread));
  EXPECT_FALSE(waiter->acquired);
  EXPECT_TRUE(rysystem::release_mutex(waiter->mutex));

  // Free again, and no longer ours: another thread takes and releases it.
  ASSERT_TRUE(another_thread_takes(waiter)) << "the stopped waiter left the mutex unusable";
  EXPECT_FALSE(rysystem::release_mutex(waiter->mutex));
  EXPECT_TRUE(rysystem::close_handle(waiter->mutex));
}

// A waiter that a stop reaches while it still spins, just before the holder
// lets go: the stop must end it there, not once it has taken the mutex, or
// the mutex stays owned by a thread that no longer exists.
TEST(RySystemForcedStopTest, AWaiterStoppedAsTheHolderLetsGoLeavesTheMutexFree) {
#if defined(_WIN32)
  GTEST_SKIP() << "the kernel mutex's wait has no spin of the toolkit's own, and under wine "
                  "this race of TerminateThread and ReleaseMutex does not end";
#endif
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    auto waiter = std::make_shared<MutexWaiter>();
    rysystem::Handle thread = nullptr;
    ASSERT_NO_FATAL_FAILURE(hold_and_start_waiter(*waiter, &thread));
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    vexaryco_test::BoundedThread stopper([stopping, thread] {
      *stopping = true;
      EXPECT_TRUE(rysystem::terminate_thread(thread));
    });
    while (!*stopping) {
    }
    // Let the stop arrive, well within the waiter's spin, then let go.
    const auto release_at = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < release_at) {
    }
    EXPECT_TRUE(rysystem::release_mutex(waiter->mutex));
    ASSERT_TRUE(stopper.finish());
    EXPECT_TRUE(rysystem::close_handle(thread));
    // Had the release come before the stop, the waiter took the mutex and
    // returned with it, and the stop then ended a rightful owner.
    if (waiter->acquired) {
      EXPECT_TRUE(rysystem::close_handle(waiter->mutex));
      continue;
    }
    ASSERT_TRUE(another_thread_takes(waiter)) << "the stopped waiter left the mutex owned";
    EXPECT_TRUE(rysystem::close_handle(waiter->mutex));
  }
}

}  // namespace
