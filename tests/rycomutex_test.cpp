#include "rycomutex.h"

#include <gtest/gtest.h>
#if defined(__linux__)
#include <sched.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "allocation_failure.h"
#include "blocking.h"
#include "bounded_thread.h"
#include "exclusion.h"
#include "latch.h"
#include "recording_hook.h"
#include "rycohandlebox.h"
#include "rycolock.h"
#include "rycothread.h"
#include "thread_census.h"

namespace {

using vexaryco_test::AllocationPause;
using vexaryco_test::Latch;
using vexaryco_test::RecordingHook;

// Proves that `held` excludes `contender`: while this thread holds `held`, a
// second thread locks `contender`; it may only get through after `released`
// has been set, just before the unlock.
template <typename Hold>
void expect_lock_waits_for_unlock(RyCoMutex& contender, Hold hold) {
  std::atomic<bool> released{false};
  std::atomic<bool> acquired{false};
  Latch trying;
  std::thread other;
  hold([&] {
    other = std::thread([&] {
      trying.count_down();
      RyCoLock lock(contender);
      EXPECT_TRUE(released) << "lock returned while the other thread still held the mutex";
      acquired = true;
    });
    ASSERT_TRUE(trying.wait());
    // Give the other thread every chance to get through wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(acquired);
    released = true;
  });
  other.join();
  EXPECT_TRUE(acquired);
}

// Updates each of two threads makes when checking that a mutex excludes.
constexpr std::int64_t kRounds = 200;

TEST(RyCoMutexTest, TwoThreadsCountingUnderTheLockLoseNoUpdate) {
  RyCoMutex mutex;
  EXPECT_EQ(vexaryco_test::count_under_lock(mutex, kRounds), 2 * kRounds);
}

#if defined(_WIN32)
// Windows: a thread that is stopped while it owns the mutex leaves the mutex
// abandoned, and the next lock() in another thread returns owning it.
class OwnerStoppedInside : public RyCoThread {
 public:
  explicit OwnerStoppedInside(RyCoMutex* mutex) : mutex_(mutex) {}
  void run() override {
    mutex_->lock();
    owns = true;
    vexaryco_test::block_until_stopped();
  }
  std::atomic<bool> owns{false};

 private:
  RyCoMutex* mutex_;
};

TEST(RyCoMutexTest, LockAfterTheOwnerWasStoppedReturnsOwningTheMutex) {
  RyCoMutex mutex;
  OwnerStoppedInside owner(&mutex);
  owner.start();
  ASSERT_TRUE(vexaryco_test::eventually([&] { return owner.owns.load(); }));
  owner.stop();
  std::atomic<bool> locked{false};
  std::thread next([&] {
    mutex.lock();
    locked = true;
    // This thread owns it now: another thread's lock waits for its unlock.
    expect_lock_waits_for_unlock(mutex, [&](auto inside) {
      inside();
      mutex.unlock();
    });
  });
  if (!vexaryco_test::eventually([&] { return locked.load(); })) {
    next.detach();
    FAIL() << "lock() after the owner was stopped did not return";
  }
  next.join();
  RyCoLock again(mutex);  // free once more
}
#endif

TEST(RyCoMutexTest, LockInAnotherThreadReturnsOnlyAfterUnlock) {
  RyCoMutex mutex;
  expect_lock_waits_for_unlock(mutex, [&](auto inside) {
    mutex.lock();
    inside();
    mutex.unlock();
  });
}

// Keeps the calling thread running, not asleep, for `time`.
void keep_busy_for(std::chrono::microseconds time) {
  const auto until = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// Threads hammering one mutex. Now and then a holder locks it again, or keeps
// it for longer than waiters spin, so that they go to sleep and must be woken.
struct Tally {
  RyCoMutex mutex;
  std::uint64_t count VEXARYCO_GUARDED_BY(mutex) = 0;  // deliberately not atomic
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
};

// Locking a mutex already held is the point here, which the analysis rejects.
void hammer(Tally& tally, int rounds) VEXARYCO_NO_THREAD_SAFETY_ANALYSIS {
  for (int round = 0; round < rounds; ++round) {
    RyCoLock lock(tally.mutex);
    if (tally.inside.fetch_add(1) != 0) tally.overlaps.fetch_add(1);
    if (round % 8 == 0) {
      RyCoLock again(tally.mutex);
      ++tally.count;
    } else {
      ++tally.count;
    }
    if (round % 128 == 0) keep_busy_for(std::chrono::milliseconds(1));
    tally.inside.fetch_sub(1);
  }
}

class RyCoMutexContentionTest : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Threads, RyCoMutexContentionTest, ::testing::Values(2, 4, 16));

TEST_P(RyCoMutexContentionTest, OneHolderAtATimeAndNoUpdateLost) {
  constexpr int kHammerRounds = 1000;
  const int threads = GetParam();
  auto tally = std::make_shared<Tally>();
  std::vector<std::unique_ptr<vexaryco_test::BoundedThread>> hammers;
  for (int i = 0; i < threads; ++i) {
    hammers.push_back(std::make_unique<vexaryco_test::BoundedThread>(
        [tally] { hammer(*tally, kHammerRounds); }));
  }
  for (auto& thread : hammers) ASSERT_TRUE(thread->finish()) << "a thread never got through";
  EXPECT_EQ(tally->overlaps, 0);
  RyCoLock lock(tally->mutex);
  EXPECT_EQ(tally->count, static_cast<std::uint64_t>(threads) * kHammerRounds);
}

// Waiters that have all gone to sleep on a mutex held for long get it, one
// after another, once it is let go: each release wakes a sleeper, and none is
// left asleep on a free mutex. Each keeps it for a moment, so that those
// behind it stay asleep until a release wakes them.
struct Sleepers : Tally {
  explicit Sleepers(int waiters) : trying(waiters), ids(static_cast<std::size_t>(waiters)) {}
  Latch trying;
  std::vector<std::atomic<std::int64_t>> ids;
};

// Starts one thread per waiter that locks, counts and then does `inside`
// under the lock; returns once all are about to lock.
template <typename Inside>
std::vector<std::unique_ptr<vexaryco_test::BoundedThread>> start_waiters(
    const std::shared_ptr<Sleepers>& sleepers, Inside inside) {
  std::vector<std::unique_ptr<vexaryco_test::BoundedThread>> threads;
  for (std::size_t i = 0; i < sleepers->ids.size(); ++i) {
    threads.push_back(std::make_unique<vexaryco_test::BoundedThread>([sleepers, i, inside] {
      sleepers->ids[i] = vexaryco_test::kernel_thread_id();
      sleepers->trying.count_down();
      RyCoLock lock(sleepers->mutex);
      if (sleepers->inside.fetch_add(1) != 0) sleepers->overlaps.fetch_add(1);
      ++sleepers->count;
      inside();
      sleepers->inside.fetch_sub(1);
    }));
  }
  EXPECT_TRUE(sleepers->trying.wait());
  return threads;
}

// Whether every waiter went to sleep in the kernel, within the bound.
bool all_fall_asleep(const Sleepers& sleepers) {
  return vexaryco_test::eventually([&] {
    for (const std::atomic<std::int64_t>& id : sleepers.ids) {
      if (!vexaryco_test::is_asleep(id.load())) return false;
    }
    return true;
  });
}

// Every waiter finishes, one at a time, each having counted once.
void expect_every_waiter_got_it(std::vector<std::unique_ptr<vexaryco_test::BoundedThread>>& threads,
                                Sleepers& sleepers) {
  for (auto& thread : threads) ASSERT_TRUE(thread->finish()) << "a waiter was left asleep on a free mutex";
  EXPECT_EQ(sleepers.overlaps, 0);
  RyCoLock lock(sleepers.mutex);
  EXPECT_EQ(sleepers.count, sleepers.ids.size());
}

class RyCoMutexSleepersTest : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Waiters, RyCoMutexSleepersTest, ::testing::Values(1, 3, 12));

TEST_P(RyCoMutexSleepersTest, EveryWaiterAsleepOnAHeldMutexGetsItOnceItIsLetGo) {
  auto sleepers = std::make_shared<Sleepers>(GetParam());
  std::vector<std::unique_ptr<vexaryco_test::BoundedThread>> threads;
  bool all_asleep = false;
  {
    RyCoLock held(sleepers->mutex);
    threads = start_waiters(sleepers, [] { keep_busy_for(std::chrono::microseconds(200)); });
    all_asleep = all_fall_asleep(*sleepers);
  }
  EXPECT_TRUE(all_asleep) << "the waiters never went to sleep";
  expect_every_waiter_got_it(threads, *sleepers);
}

// A waiter stopped in lock() while others sleep behind it leaves them the
// mutex. It came first, so it may be stopped in its spin, standing for what
// spares releases their wake-ups, or asleep, perhaps just woken: whichever,
// once the holder lets go, every other waiter gets the mutex.
class WaiterToStop : public RyCoThread {
 public:
  explicit WaiterToStop(RyCoMutex* mutex) : mutex_(mutex) {}
  void run() override {
    trying.count_down();
    RyCoLock lock(*mutex_);
    acquired = true;
  }
  Latch trying;
  std::atomic<bool> acquired{false};

 private:
  RyCoMutex* mutex_;
};

TEST(RyCoMutexTest, AWaiterStoppedWhileOthersSleepBehindItLeavesThemTheMutex) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer delivers a signal only when the thread calls into its "
                  "runtime, so a stop cannot reach a spinning waiter";
#endif
  auto sleepers = std::make_shared<Sleepers>(3);
  WaiterToStop stopped(&sleepers->mutex);
  std::vector<std::unique_ptr<vexaryco_test::BoundedThread>> threads;
  bool all_asleep = false;
  {
    RyCoLock held(sleepers->mutex);
    stopped.start();
    EXPECT_TRUE(stopped.trying.wait());
    threads = start_waiters(sleepers, [] {});
    all_asleep = all_fall_asleep(*sleepers);
    EXPECT_TRUE(vexaryco_test::returns_in_time([&] { stopped.stop(); }));
  }
  EXPECT_TRUE(all_asleep) << "the other waiters never went to sleep";
  EXPECT_FALSE(stopped.acquired);
  expect_every_waiter_got_it(threads, *sleepers);
}

// Stops that land inside lock() and unlock(), where the stopped thread may
// have changed a mutex's word and not yet its robust list, or the other way
// round. The body owns `outer` throughout and locks and unlocks two more in a
// loop, giving the first back from the middle of its list of owned mutexes;
// contended, two other threads take turns on the first with it, each turn a
// read, a yield and a write of a counter under the lock. Stopped again and
// again, at a random turn, the body leaves every mutex free (none owned by
// the stopped thread), gives up none from under another owner (no update is
// lost), and its list names nothing it no longer owns.
#if defined(__linux__)
struct LoopedMutexes {
  RyCoMutex outer;
  RyCoMutex first;
  RyCoMutex second;
  std::int64_t counter VEXARYCO_GUARDED_BY(first) = 0;
};

class LocksInALoop : public RyCoThread {
 public:
  explicit LocksInALoop(LoopedMutexes* mutexes) : mutexes_(mutexes) {}
  void run() override VEXARYCO_NO_THREAD_SAFETY_ANALYSIS {
    mutexes_->outer.lock();
    for (;;) {
      mutexes_->first.lock();
      mutexes_->second.lock();
      mutexes_->first.unlock();
      mutexes_->second.unlock();
      turns.fetch_add(1, std::memory_order_relaxed);
    }
  }
  std::atomic<std::uint64_t> turns{0};

 private:
  LoopedMutexes* mutexes_;
};

class RyCoMutexStopInsideTest : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(AloneOrContended, RyCoMutexStopInsideTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "Contended" : "Alone";
                         });

TEST_P(RyCoMutexStopInsideTest, StopsLandingInLockAndUnlockLeaveEveryMutexRightlyOwned) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer delivers a signal only when the thread calls into its runtime";
#endif
  const bool contended = GetParam();
  auto mutexes = std::make_shared<LoopedMutexes>();
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> updates{0};
  std::vector<std::thread> others;
  for (int i = 0; contended && i < 2; ++i) {
    others.emplace_back([&] {
      while (!done.load(std::memory_order_relaxed)) {
        {
          RyCoLock lock(mutexes->first);
          const std::int64_t seen = mutexes->counter;
          std::this_thread::yield();
          mutexes->counter = seen + 1;
        }
        updates.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::mt19937 random(20261231);
  for (int round = 0; round < kRounds && !::testing::Test::HasFailure(); ++round) {
    SCOPED_TRACE(round);
    LocksInALoop body(mutexes.get());
    body.start();
    const std::uint64_t at_turn = 1 + random() % 64;
    ASSERT_TRUE(vexaryco_test::eventually([&] { return body.turns.load() >= at_turn; }));
    EXPECT_TRUE(vexaryco_test::returns_in_time([&] { body.stop(); }));
    EXPECT_TRUE(vexaryco_test::returns_in_time([&] {
      RyCoLock outer(mutexes->outer);
      RyCoLock second(mutexes->second);
      if (!contended) {
        RyCoLock first(mutexes->first);
      }
    }));
  }
  done = true;
  EXPECT_TRUE(vexaryco_test::returns_in_time([&] {
    for (std::thread& other : others) other.join();
    RyCoLock first(mutexes->first);
    EXPECT_EQ(mutexes->counter, updates.load()) << "a stop gave the mutex up from under another owner";
  }));
}
#endif

// A reference-counted object with a mutex of its own: each user leaves it
// under the lock, and the last deletes it right after its unlock(), as POSIX
// allows for its mutexes.
struct Counted {
  RyCoMutex mutex;
  int users VEXARYCO_GUARDED_BY(mutex) = 2;
};

// Whether this user was the last, and deleted the object.
bool leave(Counted* counted) {
  counted->mutex.lock();
  const bool last = --counted->users == 0;
  counted->mutex.unlock();
  if (last) delete counted;
  return last;
}

#if defined(__linux__)
// Keeps the calling thread on one processor.
void run_only_on(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<std::size_t>(cpu), &set);
  ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
}
#endif

// One object, two users: the other sleeps in lock() while this one leaves;
// this one's unlock() wakes it, and it locks, leaves last and deletes the
// object, while this one may still be in its unlock(). True when the other
// deleted it. The analysis cannot follow a lock held across the wait.
bool delete_right_after_an_unlock(int cpu) VEXARYCO_NO_THREAD_SAFETY_ANALYSIS {
  auto* counted = new Counted;
  std::atomic<std::int64_t> other_id{0};
  auto other_was_last = std::make_shared<std::atomic<bool>>(false);
  counted->mutex.lock();
  vexaryco_test::BoundedThread other([&other_id, other_was_last, counted, cpu] {
#if defined(__linux__)
    if (cpu >= 0) run_only_on(cpu);
#endif
    other_id = vexaryco_test::kernel_thread_id();
    *other_was_last = leave(counted);
  });
  // Asleep in lock(), past its spin.
  const bool asleep = vexaryco_test::eventually(
      [&] { return other_id.load() != 0 && vexaryco_test::is_asleep(other_id.load()); });
  EXPECT_TRUE(asleep);
  const bool last = --counted->users == 0;
  counted->mutex.unlock();
  EXPECT_FALSE(last);
  EXPECT_TRUE(other.finish());
  return *other_was_last;
}

// With both threads on one processor, the woken thread usually runs at once,
// before the waker returns from its unlock(): AddressSanitizer then sees any
// access of the release that comes after the word it frees.
TEST(RyCoMutexTest, TheLastUserMayDeleteTheMutexRightAfterItsUnlock) {
  int cpu = -1;
#if defined(__linux__)
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  cpu = sched_getcpu();
  ASSERT_GE(cpu, 0);
  run_only_on(cpu);
#endif
  constexpr int kObjects = 40;
  int deleted_by_the_other = 0;
  for (int round = 0; round < kObjects; ++round) {
    if (delete_right_after_an_unlock(cpu)) ++deleted_by_the_other;
  }
  EXPECT_EQ(deleted_by_the_other, kObjects);
#if defined(__linux__)
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
#endif
}

// A thread that owned three mutexes and let go of the middle one first, then
// of the others, owns nothing at its end: its end gives up none of them,
// also not one that another thread has locked since.
TEST(RyCoMutexTest, MutexesUnlockedInAnyOrderAreNotGivenUpAtTheOwnersEnd) {
  RyCoMutex first;
  RyCoMutex middle;
  RyCoMutex last;
  Latch let_go;
  Latch taken_by_another;
  vexaryco_test::BoundedThread owner([&] {
    first.lock();
    middle.lock();
    last.lock();
    middle.unlock();
    first.unlock();
    last.unlock();
    let_go.count_down();
    EXPECT_TRUE(taken_by_another.wait());
  });
  ASSERT_TRUE(let_go.wait());
  expect_lock_waits_for_unlock(first, [&](auto inside) {
    RyCoLock lock(first);
    taken_by_another.count_down();
    ASSERT_TRUE(owner.finish());
    inside();
  });
}

TEST(RyCoMutexTest, ScopedLockUnlocksWhenAnExceptionLeavesTheScope) {
  RyCoMutex mutex;
  expect_lock_waits_for_unlock(mutex, [&](auto inside) {
    try {
      RyCoLock lock(mutex);
      inside();
      throw std::runtime_error("leaving the scope");
    } catch (const std::runtime_error&) {
    }
  });
  RyCoLock again(mutex);  // the mutex is free once more
}

TEST(RyCoMutexTest, CopiesShareOneSystemMutex) {
  RyCoMutex a;
  RyCoMutex copied(a);
  RyCoMutex assigned;
  assigned = a;
  EXPECT_EQ(copied.handle_box, a.handle_box);
  EXPECT_EQ(assigned.handle_box, a.handle_box);
  expect_lock_waits_for_unlock(a, [&](auto inside) {
    RyCoLock lock(copied);
    inside();
  });
  expect_lock_waits_for_unlock(a, [&](auto inside) {
    RyCoLock lock(assigned);
    inside();
  });
}

TEST(RyCoMutexTest, ACopyOutlivesItsSource) {
  auto* source = new RyCoMutex;
  RyCoMutex copy(*source);
  delete source;
  RyCoLock lock(copy);  // the shared system mutex is still there
}

TEST(RyCoMutexTest, AssignmentLetsGoOfTheOldMutexAndSelfAssignmentChangesNothing) {
  RyCoMutex a;
  RyCoMutex b;
  RyCoHandleBox* const box = a.handle_box;
  const RyCoMutex& same = a;
  a = same;
  EXPECT_EQ(a.handle_box, box);
  b = a;  // b's own box is released here; LeakSanitizer would see it otherwise
  a = b;
  EXPECT_EQ(a.handle_box, box);
  RyCoLock lock(b);
}

TEST(RyCoMutexTest, LockAndUnlockOnADestroyedMutexAreReportedFromTheirOwnChecks) {
  RecordingHook hook;
  alignas(RyCoMutex) unsigned char storage[sizeof(RyCoMutex)];
  RyCoMutex* mutex = new (storage) RyCoMutex;
  mutex->~RyCoMutex();
  EXPECT_EQ(mutex->handle_box, nullptr);
  mutex->lock();
  mutex->unlock();
  const auto reports = hook.reports();
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& report : reports) {
    EXPECT_EQ(report.file_name(), "rycomutex.cpp");
    EXPECT_NE(report.source_line().find("VMB_REPORT_IF"), std::string::npos) << report.line;
  }
  EXPECT_NE(reports[0].line, reports[1].line);
}

// A wait the system layer refuses (here: a handle that names no mutex of the
// layer's, as a broken system mutex would be) is reported, from a check of
// its own, and lock() returns without the mutex: the real one stays free.
// The analysis takes the failed lock() as taken.
void lock_through_a_broken_handle(RyCoMutex& mutex) VEXARYCO_NO_THREAD_SAFETY_ANALYSIS {
  const std::uint32_t not_a_mutex = 0;
  const rysystem::Handle real = mutex.handle_box->handle;
  mutex.handle_box->handle = const_cast<std::uint32_t*>(&not_a_mutex);
  mutex.lock();
  mutex.handle_box->handle = real;
}

TEST(RyCoMutexTest, ALockWhoseWaitFailsIsReportedAndLeavesTheCallerWithoutTheMutex) {
  RecordingHook hook;
  RyCoMutex mutex;
  lock_through_a_broken_handle(mutex);
  const auto reports = hook.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].file_name(), "rycomutex.cpp");
  EXPECT_NE(reports[0].source_line().find("wait_for_mutex"), std::string::npos) << reports[0].line;
  vexaryco_test::BoundedThread other([&] { RyCoLock lock(mutex); });
  EXPECT_TRUE(other.finish()) << "the failed lock left the mutex owned";
}

// Every allocation the constructor makes, the handle box's and the system
// layer's own, either ends in std::bad_alloc with nothing left allocated
// (LeakSanitizer checks that) or gives a mutex that excludes.
TEST(RyCoMutexTest, OutOfMemoryInTheConstructorThrowsAndLeavesNothingBehind) {
  RecordingHook hook;
  std::uint64_t thrown = 0;
  const auto points = vexaryco_test::fail_each_allocation([&] {
    try {
      RyCoMutex mutex;
      AllocationPause pause;
      EXPECT_EQ(vexaryco_test::count_under_lock(mutex, kRounds), 2 * kRounds);
    } catch (const std::bad_alloc&) {
      ++thrown;
    }
  });
  EXPECT_GE(points, 1u);
  EXPECT_EQ(thrown, points) << "a failed allocation gave a mutex instead of std::bad_alloc";
  EXPECT_EQ(hook.count(), 0u);
}

TEST(RyCoMutexTest, NothingIsReportedInNormalUse) {
  RecordingHook hook;
  RyCoMutex mutex;
  { RyCoLock lock(mutex); }
  EXPECT_EQ(hook.count(), 0u);
}

}  // namespace
