// The system layer on its own: what the toolkit relies on from each service.
#include "rysystem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "allocation_failure.h"
#include "blocking.h"
#include "bounded_thread.h"
#include "latch.h"
#include "thread_refusal.h"

namespace {

using vexaryco_test::Latch;

// Shared by a test and the thread that runs block_until_released. The test waits on entered to
// know that the routine is running, and counts release down to let it go on. returned is set just
// before the routine returns, so it shows that the wait is over, not yet that the thread has
// ended.
struct Blocker {
  Latch entered;
  Latch release;
  std::atomic<bool> returned{false};
};

// A test that counts release down before creating the thread gets a routine that runs straight
// through. After the store to returned the routine no longer touches the Blocker.
rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE block_until_released(void* parameter) {
  auto* blocker = static_cast<Blocker*>(parameter);
  blocker->entered.count_down();
  blocker->release.wait();
  blocker->returned = true;
  return 0;
}

// Sets the flag first, then blocks for good, so a test that sees the flag knows the routine has
// begun, and the thread ends only by being stopped.
rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE sleep_forever(void* parameter) {
  static_cast<std::atomic<bool>*>(parameter)->store(true);
  vexaryco_test::block_until_stopped();
}

TEST(RySystemTest, EveryCallAcceptsANullHandle) {
  EXPECT_FALSE(rysystem::wait_for_mutex(nullptr));
  EXPECT_FALSE(rysystem::release_mutex(nullptr));
  EXPECT_FALSE(rysystem::wait_for_thread(nullptr));
  EXPECT_FALSE(rysystem::terminate_thread(nullptr));
  EXPECT_FALSE(rysystem::is_calling_thread(nullptr));
  EXPECT_EQ(rysystem::duplicate_handle(nullptr), nullptr);
  EXPECT_FALSE(rysystem::close_handle(nullptr));
}

// A duplicate is a handle of its own: the original closed while the thread
// runs, the duplicate still waits for the thread and stops it; then it too is
// closed (LeakSanitizer checks that the layer's record goes with the last).
TEST(RySystemTest, ADuplicateWaitsForAndStopsTheThreadOnItsOwn) {
  Blocker blocker;
  rysystem::Handle thread = rysystem::create_thread(&block_until_released, &blocker);
  ASSERT_NE(thread, nullptr);
  rysystem::Handle duplicate = rysystem::duplicate_handle(thread);
  ASSERT_NE(duplicate, nullptr);
  // Makes sure the routine is running, and not merely created, when the original handle is closed
  // below.
  ASSERT_TRUE(blocker.entered.wait());
  EXPECT_TRUE(rysystem::close_handle(thread));
  std::thread waiter([&] { EXPECT_TRUE(rysystem::wait_for_thread(duplicate)); });
  blocker.release.count_down();
  // The lambda uses duplicate by reference, so the waiter must be joined before duplicate is
  // closed or assigned again.
  waiter.join();
  EXPECT_TRUE(blocker.returned);
  EXPECT_TRUE(rysystem::terminate_thread(duplicate));  // ended: left alone
  EXPECT_TRUE(rysystem::close_handle(duplicate));

  // The second round swaps the roles: the stop goes through the duplicate and the wait through the
  // original, so both handles must refer to the same thread.
  std::atomic<bool> entered{false};
  thread = rysystem::create_thread(&sleep_forever, &entered);
  ASSERT_NE(thread, nullptr);
  duplicate = rysystem::duplicate_handle(thread);
  ASSERT_NE(duplicate, nullptr);
  ASSERT_TRUE(vexaryco_test::eventually([&] { return entered.load(); }));
  EXPECT_TRUE(rysystem::terminate_thread(duplicate));
  EXPECT_TRUE(rysystem::wait_for_thread(thread));  // at once: it has stopped
  EXPECT_TRUE(rysystem::close_handle(duplicate));
  EXPECT_TRUE(rysystem::close_handle(thread));
}

TEST(RySystemTest, ThreadHandleCanBeWaitedOnBeforeAndAfterTheEnd) {
  Blocker blocker;
  rysystem::Handle thread = rysystem::create_thread(&block_until_released, &blocker);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(blocker.entered.wait());
  std::thread waiter([&] { EXPECT_TRUE(rysystem::wait_for_thread(thread)); });
  blocker.release.count_down();
  waiter.join();
  EXPECT_TRUE(blocker.returned);
  // A finished thread stays finished for its handle: a successful wait uses nothing up, so
  // repeated waits succeed until the handle is closed.
  EXPECT_TRUE(rysystem::wait_for_thread(thread));
  EXPECT_TRUE(rysystem::wait_for_thread(thread));
  EXPECT_TRUE(rysystem::close_handle(thread));
}

TEST(RySystemTest, ClosingTheHandleNeitherEndsNorWaitsForTheThread) {
  auto* blocker = new Blocker;  // outlives the handle; freed once the thread is done
  rysystem::Handle thread = rysystem::create_thread(&block_until_released, blocker);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(blocker->entered.wait());
  EXPECT_TRUE(rysystem::close_handle(thread));  // returns while the thread is blocked
  EXPECT_FALSE(blocker->returned);
  blocker->release.count_down();
  // The layer frees its record once the thread finishes; LeakSanitizer checks that.
  while (!blocker->returned) std::this_thread::yield();
  // With the handle closed there is nothing left to wait on, so the loop above watches returned
  // instead. That store is the routine's last use of the Blocker, which is why it can be deleted
  // now.
  delete blocker;
}

TEST(RySystemTest, TerminateStopsAThreadBlockedAtACancellationPoint) {
  std::atomic<bool> entered{false};
  rysystem::Handle thread = rysystem::create_thread(&sleep_forever, &entered);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(vexaryco_test::eventually([&] { return entered.load(); }));
  EXPECT_TRUE(rysystem::terminate_thread(thread));
  EXPECT_TRUE(rysystem::wait_for_thread(thread));  // at once: it has stopped
  EXPECT_TRUE(rysystem::close_handle(thread));
}

TEST(RySystemTest, TerminateLeavesAFinishedThreadAlone) {
  Blocker blocker;
  blocker.release.count_down();
  rysystem::Handle thread = rysystem::create_thread(&block_until_released, &blocker);
  ASSERT_NE(thread, nullptr);
  // Once this wait succeeds the thread has ended, so both calls to terminate_thread below meet a
  // finished thread and still report success.
  ASSERT_TRUE(rysystem::wait_for_thread(thread));
  EXPECT_TRUE(rysystem::terminate_thread(thread));
  EXPECT_TRUE(rysystem::terminate_thread(thread));
  EXPECT_TRUE(blocker.returned);
  EXPECT_TRUE(rysystem::close_handle(thread));
}

// create_thread may start the routine before its caller has the handle, so handle stays null until
// the test stores it. result is -1 until the routine has its answer, then 1 for a stop accepted
// and 0 for one refused.
struct SelfStop {
  std::atomic<rysystem::Handle> handle{nullptr};
  std::atomic<int> result{-1};
};

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE terminate_self(void* parameter) {
  auto* self = static_cast<SelfStop*>(parameter);
  while (self->handle.load() == nullptr) std::this_thread::yield();
  // A refused stop returns false and the thread runs on to store 0. Were the thread stopped here,
  // result would stay -1 and the test would fail.
  self->result = rysystem::terminate_thread(self->handle.load()) ? 1 : 0;
  return 0;
}

TEST(RySystemTest, AThreadCannotTerminateItself) {
  SelfStop self;
  rysystem::Handle thread = rysystem::create_thread(&terminate_self, &self);
  ASSERT_NE(thread, nullptr);
  self.handle = thread;
  // self lives on the test's stack, so the thread must be finished before the test returns.
  EXPECT_TRUE(rysystem::wait_for_thread(thread));
  EXPECT_EQ(self.result, 0);
  EXPECT_TRUE(rysystem::close_handle(thread));
}

struct WhoAmI {
  std::atomic<rysystem::Handle> own{nullptr};
  // Not atomic, unlike own: it is written before the asking thread is created and not changed
  // afterwards.
  rysystem::Handle other = nullptr;
  std::atomic<int> own_is_calling{-1};
  std::atomic<int> other_is_calling{-1};
};

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE ask_who_i_am(void* parameter) {
  auto* who = static_cast<WhoAmI*>(parameter);
  while (who->own.load() == nullptr) std::this_thread::yield();
  who->own_is_calling = rysystem::is_calling_thread(who->own.load()) ? 1 : 0;
  who->other_is_calling = rysystem::is_calling_thread(who->other) ? 1 : 0;
  return 0;
}

TEST(RySystemTest, IsCallingThreadNamesOnlyTheCallersOwnThread) {
  Blocker blocker;
  blocker.release.count_down();
  WhoAmI who;
  who.other = rysystem::create_thread(&block_until_released, &blocker);
  ASSERT_NE(who.other, nullptr);
  rysystem::Handle thread = rysystem::create_thread(&ask_who_i_am, &who);
  ASSERT_NE(thread, nullptr);
  who.own = thread;
  EXPECT_TRUE(rysystem::wait_for_thread(thread));
  EXPECT_EQ(who.own_is_calling, 1);
  EXPECT_EQ(who.other_is_calling, 0);
  EXPECT_FALSE(rysystem::is_calling_thread(thread));  // not from this thread
  EXPECT_FALSE(rysystem::is_calling_thread(nullptr));
  rysystem::Handle mutex = rysystem::create_mutex();
  // A valid handle of another kind also gives false, not just null or another thread's handle.
  EXPECT_FALSE(rysystem::is_calling_thread(mutex));
  EXPECT_TRUE(rysystem::close_handle(mutex));
  // The other thread uses blocker on this stack, so it too must have ended before the test leaves.
  EXPECT_TRUE(rysystem::wait_for_thread(who.other));
  EXPECT_TRUE(rysystem::close_handle(who.other));
  EXPECT_TRUE(rysystem::close_handle(thread));
}

TEST(RySystemTest, RefusedCreationGivesANullHandle) {
  vexaryco_test::refuse_thread_creations(1);
  Blocker blocker;
  EXPECT_EQ(rysystem::create_thread(&block_until_released, &blocker), nullptr);
  vexaryco_test::refuse_thread_creations(0);
}

TEST(RySystemTest, OutOfMemoryGivesNullHandles) {
  Blocker blocker;
  // Released beforehand, so a thread created in spite of the failure would not stay blocked on a
  // local of this test.
  blocker.release.count_down();
  {
    vexaryco_test::FailingAllocation failure(1);
    EXPECT_EQ(rysystem::create_thread(&block_until_released, &blocker), nullptr);
    // Shows that the null came from the injected failure and not from some other cause.
    EXPECT_TRUE(failure.fired());
  }
  {
    vexaryco_test::FailingAllocation failure(1);
    EXPECT_EQ(rysystem::create_mutex(), nullptr);
    EXPECT_TRUE(failure.fired());
  }
}

// A mutex whose owner has locked it `levels` times, shared with the threads
// that contend for it.
struct HeldMutex {
  explicit HeldMutex(int levels) : mutex(rysystem::create_mutex()) {
    // The lock is tried first and then combined with taken, so one failure sticks: with three
    // levels and only the second refused, taken goes true, false, false. The constructing thread
    // becomes the owner and has to do the releases.
    for (int i = 0; i < levels; ++i) taken = rysystem::wait_for_mutex(mutex) && taken;
  }
  ~HeldMutex() { (void)rysystem::close_handle(mutex); }
  // The body of a contender: says it is trying, waits for the mutex, notes
  // that it got it and releases it.
  void wait_as_another_thread() {
    // Counted down before the wait, so it says only that the contender is about to lock. The tests
    // therefore sleep a little before checking that it is kept out.
    trying.count_down();
    EXPECT_TRUE(rysystem::wait_for_mutex(mutex));
    acquired = true;
    EXPECT_TRUE(rysystem::release_mutex(mutex));
  }
  rysystem::Handle mutex;
  bool taken = true;
  Latch trying;
  std::atomic<bool> acquired{false};
};

TEST(RySystemTest, MutexCountsRecursionAndTheLastReleaseLetsAWaiterIn) {
  auto held = std::make_shared<HeldMutex>(3);
  ASSERT_NE(held->mutex, nullptr);
  ASSERT_TRUE(held->taken);
  // The lambda holds its own shared_ptr, so if the test gives up early the mutex stays open for as
  // long as the contender may use it.
  vexaryco_test::BoundedThread waiter([held] { held->wait_as_another_thread(); });
  ASSERT_TRUE(held->trying.wait());
  EXPECT_TRUE(rysystem::release_mutex(held->mutex));
  // Two of the three levels are now released, from 3 to 2 to 1, and the mutex is still owned by
  // this thread.
  EXPECT_TRUE(rysystem::release_mutex(held->mutex));
  // Long past the waiter's spin: it has gone to sleep, and must still be kept out.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(held->acquired) << "a waiter got in before the last of three releases";
  EXPECT_TRUE(rysystem::release_mutex(held->mutex));
  ASSERT_TRUE(waiter.finish()) << "the waiter never got the mutex after its release";
  EXPECT_TRUE(held->acquired);
  EXPECT_FALSE(rysystem::release_mutex(held->mutex)) << "released once more than locked";
}

TEST(RySystemTest, MutexReleaseByAnotherThreadHasNoEffect) {
  auto held = std::make_shared<HeldMutex>(1);
  ASSERT_NE(held->mutex, nullptr);
  ASSERT_TRUE(held->taken);
  vexaryco_test::BoundedThread stranger(
      [held] { EXPECT_FALSE(rysystem::release_mutex(held->mutex)); });
  // The stranger's attempt is over before the waiter starts, so a wrongly accepted release would
  // already have freed the mutex.
  ASSERT_TRUE(stranger.finish());
  vexaryco_test::BoundedThread waiter([held] { held->wait_as_another_thread(); });
  ASSERT_TRUE(held->trying.wait());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(held->acquired) << "the stranger's release let a waiter in";
  EXPECT_TRUE(rysystem::release_mutex(held->mutex));
  ASSERT_TRUE(waiter.finish());
  // Free and owned by nobody: a release does nothing, and it locks again.
  EXPECT_FALSE(rysystem::release_mutex(held->mutex));
  // The refused release must leave no trace in the count: one lock succeeds and one release
  // matches it.
  EXPECT_TRUE(rysystem::wait_for_mutex(held->mutex));
  EXPECT_TRUE(rysystem::release_mutex(held->mutex));
}

}  // namespace
