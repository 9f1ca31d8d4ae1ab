// The system layer's forced stop: where it lands, what it holds off, and
// what a stopped thread leaves of the mutexes it owned or waited for. On
// Linux the layer's test settings make rare timings certain.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bounded_thread.h"
#include "latch.h"
#include "rysystem.h"
#include "thread_census.h"
#if defined(__linux__)
#include <dlfcn.h>
#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/syscall.h>

#include <unistd.h>

#include <csignal>

#include "linux/backend.h"
#include "linux/stop_signal.h"
#include "linux/thread_record.h"
#endif

namespace {

using vexaryco_test::eventually;
using vexaryco_test::Latch;

class RySystemForcedStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer delivers a signal only when the thread calls into its "
                    "runtime, so a stop cannot reach a thread that computes";
#endif
  }
};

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

TEST_F(RySystemForcedStopTest, TerminateEndsASpinningThreadBeforeReturning) {
  Spinner spinner;
  rysystem::Handle thread = rysystem::create_thread(&spin, &spinner);
  ASSERT_NE(thread, nullptr);
  while (spinner.turns.load() == 0) std::this_thread::yield();

  EXPECT_TRUE(rysystem::terminate_thread(thread));
  const std::uint64_t turns = spinner.turns.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(spinner.turns.load(), turns) << "the routine ran on after terminate returned";
  EXPECT_TRUE(rysystem::wait_for_thread(thread));
  EXPECT_FALSE(spinner.returned);
  EXPECT_TRUE(rysystem::close_handle(thread));
}

// A routine that holds stops until it is let go, then would report that it
// got past the hold.
struct Holder {
  Latch entered;
  Latch release;
  std::atomic<bool> past_the_hold{false};
};

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE hold_until_released(void* parameter) {
  auto* holder = static_cast<Holder*>(parameter);
  rysystem::hold_stops();
  holder->entered.count_down();
  EXPECT_TRUE(holder->release.wait());
  rysystem::allow_stops();  // a pending stop acts here
  holder->past_the_hold = true;
  return 0;
}

TEST_F(RySystemForcedStopTest, AStopInsideAHoldActsWhenTheHoldEnds) {
  Holder holder;
  rysystem::Handle thread = rysystem::create_thread(&hold_until_released, &holder);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(holder.entered.wait());
  vexaryco_test::Latch stopped;
  std::thread stopper([&] {
    EXPECT_TRUE(rysystem::terminate_thread(thread));
    stopped.count_down();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(stopped.is_released()) << "the stop acted inside the hold";
  holder.release.count_down();
  EXPECT_TRUE(stopped.wait());
  stopper.join();
  EXPECT_FALSE(holder.past_the_hold);
  EXPECT_TRUE(rysystem::close_handle(thread));
}

// Several stoppers of one target inside a hold: none of them returns before
// the hold has ended and the target with it, the one that drives the stop
// nor those that come while it is pending.
TEST_F(RySystemForcedStopTest, EveryStopperOfAHeldTargetReturnsOnlyOnceItHasEnded) {
  for (const int stoppers : {1, 2, 4}) {
    SCOPED_TRACE(stoppers);
    Holder holder;
    rysystem::Handle thread = rysystem::create_thread(&hold_until_released, &holder);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(holder.entered.wait());
    struct Stopping {
      std::atomic<std::int64_t> id{0};
      std::atomic<bool> returned{false};
      std::atomic<bool> stopped{false};
    };
    auto stopping = std::make_shared<std::vector<Stopping>>(static_cast<std::size_t>(stoppers));
    std::vector<std::unique_ptr<vexaryco_test::BoundedThread>> threads;
    for (Stopping& one : *stopping) {
      threads.push_back(std::make_unique<vexaryco_test::BoundedThread>([stopping, &one, thread] {
        one.id = vexaryco_test::kernel_thread_id();
        one.stopped = rysystem::terminate_thread(thread);
        one.returned = true;
      }));
    }
    // Each stopper has got as far as its wait for the target, or returned.
    for (Stopping& one : *stopping) {
      EXPECT_TRUE(eventually([&] {
        return one.returned.load() || (one.id.load() != 0 && vexaryco_test::is_asleep(one.id.load()));
      }));
    }
    for (const Stopping& one : *stopping) EXPECT_FALSE(one.returned) << "a stopper returned inside the hold";
    holder.release.count_down();
    for (auto& one : threads) EXPECT_TRUE(one->finish());
    for (const Stopping& one : *stopping) EXPECT_TRUE(one.stopped);
    EXPECT_FALSE(holder.past_the_hold);
    EXPECT_TRUE(rysystem::close_handle(thread));
  }
}

struct Stopper {
  rysystem::Handle target = nullptr;
  std::atomic<bool> stopping{false};
  std::atomic<bool> returned{false};
};

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE stop_the_target(void* parameter) {
  auto* stopper = static_cast<Stopper*>(parameter);
  stopper->stopping = true;
  (void)rysystem::terminate_thread(stopper->target);
  stopper->returned = true;
  return 0;
}

// A stopper waiting for a target whose stop is pending is itself stopped: it
// stops waiting and ends, and the target ends at its hold's end all the same.
TEST_F(RySystemForcedStopTest, AStopperThatIsStoppedEndsAndItsTargetStillStops) {
  std::thread([] {}).join();  // a sanitizer's helper thread, if any, starts with the first thread
  const std::vector<std::int64_t> threads_before = vexaryco_test::live_thread_ids();
  Holder holder;
  rysystem::Handle target = rysystem::create_thread(&hold_until_released, &holder);
  ASSERT_NE(target, nullptr);
  ASSERT_TRUE(holder.entered.wait());
  Stopper stopper;
  stopper.target = target;
  rysystem::Handle stopping = rysystem::create_thread(&stop_the_target, &stopper);
  ASSERT_NE(stopping, nullptr);
  ASSERT_TRUE(eventually([&] { return stopper.stopping.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(vexaryco_test::returns_in_time([&] { EXPECT_TRUE(rysystem::terminate_thread(stopping)); }));
  EXPECT_FALSE(stopper.returned);
  holder.release.count_down();
  EXPECT_TRUE(vexaryco_test::returns_in_time([&] { EXPECT_TRUE(rysystem::wait_for_thread(target)); }));
  EXPECT_FALSE(holder.past_the_hold);
  EXPECT_TRUE(rysystem::close_handle(target));
  EXPECT_TRUE(rysystem::close_handle(stopping));
  EXPECT_TRUE(eventually([&] { return vexaryco_test::threads_besides(threads_before) == 0; }));
}

// ---------------------------------------------------------------------------
// Mutexes

struct MutexWaiter {
  rysystem::Handle mutex = rysystem::create_mutex();
  Latch trying;
  std::atomic<bool> acquired{false};
  std::atomic<std::int64_t> thread_id{0};
};

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE wait_for_the_mutex(void* parameter) {
  auto* waiter = static_cast<MutexWaiter*>(parameter);
  waiter->thread_id = vexaryco_test::kernel_thread_id();
  waiter->trying.count_down();
  if (rysystem::wait_for_mutex(waiter->mutex)) {
    waiter->acquired = true;
    EXPECT_TRUE(rysystem::release_mutex(waiter->mutex));
  }
  return 0;
}

// Starts a thread that waits for the waiter's mutex; returns once it is
// about to wait.
rysystem::Handle start_waiter(MutexWaiter& waiter) {
  rysystem::Handle thread = rysystem::create_thread(&wait_for_the_mutex, &waiter);
  EXPECT_NE(thread, nullptr);
  EXPECT_TRUE(waiter.trying.wait());
  return thread;
}

// Whether another thread takes and releases the mutex in time.
bool another_thread_takes(rysystem::Handle mutex) {
  vexaryco_test::BoundedThread other([mutex] {
    EXPECT_TRUE(rysystem::wait_for_mutex(mutex));
    EXPECT_TRUE(rysystem::release_mutex(mutex));
  });
  return other.finish();
}

// The waiter is stopped while it spins (on Linux the spin is made endless, so
// that it surely spins) or once it has long gone to sleep.
class RySystemMutexStopTest : public RySystemForcedStopTest,
                              public ::testing::WithParamInterface<bool> {
 protected:
  void TearDown() override {
#if defined(__linux__)
    rysystem::linux_backend::testing::endless_spin = false;
#endif
  }
};

INSTANTIATE_TEST_SUITE_P(SpinningOrAsleep, RySystemMutexStopTest, ::testing::Bool());

TEST_P(RySystemMutexStopTest, AWaiterStoppedWhileTheMutexIsHeldLeavesItWorking) {
  const bool spinning = GetParam();
#if defined(__linux__)
  rysystem::linux_backend::testing::endless_spin = spinning;
#endif
  auto waiter = std::make_shared<MutexWaiter>();
  ASSERT_NE(waiter->mutex, nullptr);
  ASSERT_TRUE(rysystem::wait_for_mutex(waiter->mutex));
  rysystem::Handle thread = start_waiter(*waiter);
  ASSERT_NE(thread, nullptr);
  if (spinning) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // well into its spin
  } else {
    ASSERT_TRUE(eventually([&] { return vexaryco_test::is_asleep(waiter->thread_id.load()); }));
  }
  EXPECT_TRUE(vexaryco_test::returns_in_time([&] { EXPECT_TRUE(rysystem::terminate_thread(thread)); }));
  EXPECT_TRUE(rysystem::close_handle(thread));
  EXPECT_FALSE(waiter->acquired);
  EXPECT_TRUE(rysystem::release_mutex(waiter->mutex));
  ASSERT_TRUE(another_thread_takes(waiter->mutex)) << "the stopped waiter left the mutex unusable";
  EXPECT_FALSE(rysystem::release_mutex(waiter->mutex));
  EXPECT_TRUE(rysystem::close_handle(waiter->mutex));
}

// The stop may land before the waiter takes the mutex, as it takes it, or
// after; in every case the mutex is free once the stopped waiter is gone.
TEST_F(RySystemForcedStopTest, AWaiterStoppedAsTheHolderLetsGoLeavesTheMutexFree) {
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    auto waiter = std::make_shared<MutexWaiter>();
    ASSERT_TRUE(rysystem::wait_for_mutex(waiter->mutex));
    rysystem::Handle thread = start_waiter(*waiter);
    ASSERT_NE(thread, nullptr);
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    vexaryco_test::BoundedThread stopper([stopping, thread] {
      *stopping = true;
      EXPECT_TRUE(rysystem::terminate_thread(thread));
    });
    while (!*stopping) {
    }
    const auto release_at = std::chrono::steady_clock::now() + std::chrono::microseconds(20 * round);
    while (std::chrono::steady_clock::now() < release_at) {
    }
    EXPECT_TRUE(rysystem::release_mutex(waiter->mutex));
    ASSERT_TRUE(stopper.finish());
    EXPECT_TRUE(rysystem::close_handle(thread));
    ASSERT_TRUE(another_thread_takes(waiter->mutex)) << "the stopped waiter left the mutex owned";
    EXPECT_TRUE(rysystem::close_handle(waiter->mutex));
  }
}

struct Owner {
  rysystem::Handle mutex = rysystem::create_mutex();
  std::atomic<bool> owns{false};
  std::atomic<std::uint64_t> turns{0};
};

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE own_thrice_and_spin(void* parameter) {
  auto* owner = static_cast<Owner*>(parameter);
  for (int level = 0; level < 3; ++level) EXPECT_TRUE(rysystem::wait_for_mutex(owner->mutex));
  owner->owns = true;
  for (;;) owner->turns.fetch_add(1, std::memory_order_relaxed);
}

// A mutex whose owner was stopped passes to the next locker with its count
// reset: one release by that locker frees it for a third thread.
TEST_F(RySystemForcedStopTest, AStoppedOwnersMutexPassesToTheNextLocker) {
  for (const bool waiting_already : {false, true}) {
    SCOPED_TRACE(waiting_already);
    auto owner = std::make_shared<Owner>();
    rysystem::Handle thread = rysystem::create_thread(&own_thrice_and_spin, owner.get());
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(eventually([&] { return owner->owns.load(); }));
    std::unique_ptr<vexaryco_test::BoundedThread> waiter;
    if (waiting_already) {
      waiter = std::make_unique<vexaryco_test::BoundedThread>([owner] {
        EXPECT_TRUE(rysystem::wait_for_mutex(owner->mutex));
        EXPECT_TRUE(rysystem::release_mutex(owner->mutex));
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(rysystem::terminate_thread(thread));
    EXPECT_TRUE(rysystem::close_handle(thread));
    if (waiter) {
      ASSERT_TRUE(waiter->finish()) << "the waiter never got the stopped owner's mutex";
    }
    ASSERT_TRUE(another_thread_takes(owner->mutex));
    ASSERT_TRUE(another_thread_takes(owner->mutex));
    EXPECT_TRUE(rysystem::close_handle(owner->mutex));
  }
}

#if defined(__linux__)
// The test settings are the Linux backend's.

std::atomic<std::int64_t> first_woken{0};
std::atomic<std::uint64_t> first_woken_turns{0};

void block_the_first_woken() {
  std::int64_t none = 0;
  if (!first_woken.compare_exchange_strong(none, vexaryco_test::kernel_thread_id())) return;
  for (;;) first_woken_turns.fetch_add(1, std::memory_order_relaxed);
}

// A sleeper that takes a release's only wake-up and is stopped before it
// takes the mutex passes the wake-up on: the other sleeper gets the mutex.
TEST_F(RySystemForcedStopTest, AStoppedSleeperPassesItsWakeUpOn) {
  first_woken = 0;
  auto first = std::make_shared<MutexWaiter>();
  auto second = std::make_shared<MutexWaiter>();
  (void)rysystem::close_handle(second->mutex);
  second->mutex = first->mutex;  // both wait for one mutex
  ASSERT_TRUE(rysystem::wait_for_mutex(first->mutex));
  rysystem::Handle threads[2] = {start_waiter(*first), start_waiter(*second)};
  // Both asleep on the mutex's word: past their spin, which lasts well under
  // the pause here, and still asleep after it.
  const auto both_asleep = [&] {
    return vexaryco_test::is_asleep(first->thread_id.load()) &&
           vexaryco_test::is_asleep(second->thread_id.load());
  };
  ASSERT_TRUE(eventually(both_asleep));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(eventually(both_asleep));
  rysystem::linux_backend::testing::after_wake_up = &block_the_first_woken;
  EXPECT_TRUE(rysystem::release_mutex(first->mutex));  // wakes one sleeper, which blocks
  ASSERT_TRUE(eventually([&] { return first_woken.load() != 0; }));
  rysystem::Handle const woken = first_woken.load() == first->thread_id.load() ? threads[0] : threads[1];
  MutexWaiter& other = first_woken.load() == first->thread_id.load() ? *second : *first;
  EXPECT_TRUE(rysystem::terminate_thread(woken));
  EXPECT_TRUE(eventually([&] { return other.acquired.load(); }))
      << "the other sleeper sleeps on a free mutex";
  rysystem::linux_backend::testing::after_wake_up = nullptr;
  for (rysystem::Handle thread : threads) {
    EXPECT_TRUE(rysystem::wait_for_thread(thread));
    EXPECT_TRUE(rysystem::close_handle(thread));
  }
  EXPECT_TRUE(another_thread_takes(first->mutex));
  EXPECT_TRUE(rysystem::close_handle(first->mutex));
}

struct Creator {
  std::thread::id test_thread = std::this_thread::get_id();
  Latch in_creation;
  std::atomic<bool> creation_done{false};
  std::atomic<rysystem::Handle> created{nullptr};
  std::atomic<bool> returned{false};
};

Creator* current_creator = nullptr;

// Lingers inside the creation until the stop has arrived and well past the
// grace time after it.
void linger_in_creation(rysystem::Handle created) {
  // The test's own creation of the creator may look at the setting just
  // after the creator has made it.
  if (std::this_thread::get_id() == current_creator->test_thread) return;
  current_creator->created = created;
  current_creator->in_creation.count_down();
  (void)eventually([] { return rysystem::linux_backend::testing::calling_thread_has_pending_stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  current_creator->creation_done = true;
}

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE return_at_once(void*) { return 0; }

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE create_one(void*) {
  rysystem::linux_backend::testing::after_thread_created = &linger_in_creation;
  (void)rysystem::create_thread(&return_at_once, nullptr);
  current_creator->returned = true;
  return 0;
}

// A stop that reaches a thread while it creates another acts once the
// creation is done, even long after the grace time.
TEST_F(RySystemForcedStopTest, ThreadCreationHoldsStopsOff) {
  Creator creator;
  current_creator = &creator;
  rysystem::Handle thread = rysystem::create_thread(&create_one, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(creator.in_creation.wait());
  rysystem::linux_backend::testing::after_thread_created = nullptr;
  EXPECT_TRUE(rysystem::terminate_thread(thread));
  EXPECT_TRUE(creator.creation_done) << "the stop cut the creation short";
  EXPECT_FALSE(creator.returned);
  EXPECT_TRUE(rysystem::close_handle(thread));
  EXPECT_TRUE(rysystem::wait_for_thread(creator.created.load()));
  EXPECT_TRUE(rysystem::close_handle(creator.created.load()));
}

// The stop's signal queues, so copies a stopper sent while it waited for an
// answer may reach the thread as late as its exit, after the layer is done
// with it and its record is gone. One that comes then must do nothing. The
// destructor of a key made after the layer's own runs after the layer's end
// of the thread, and sends the thread the signal once its record is freed:
// the handle was closed at once, so the thread held the last reference.
struct LateSignalCase {
  std::atomic<bool> sent{false};
};

pthread_key_t late_signal_key;

extern "C" void send_late_signal(void* parameter) {
  (void)pthread_kill(pthread_self(), rysystem::linux_backend::testing::stop_signal());
  static_cast<LateSignalCase*>(parameter)->sent.store(true);
}

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE arm_late_signal(void* parameter) {
  (void)pthread_setspecific(late_signal_key, parameter);
  return 0;
}

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE do_nothing(void*) { return 0; }

// A thread that blocks in a read of a pipe nobody writes to, until a stop
// ends it.
struct Reader {
  int ends[2] = {-1, -1};
  std::atomic<std::int64_t> id{0};
  std::atomic<bool> returned{false};
  Reader() { EXPECT_EQ(pipe(ends), 0); }
  ~Reader() {
    (void)close(ends[0]);
    (void)close(ends[1]);
  }
};

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE read_until_stopped(void* parameter) {
  auto* reader = static_cast<Reader*>(parameter);
  reader->id = vexaryco_test::kernel_thread_id();
  char byte = 0;
  (void)!read(reader->ends[0], &byte, 1);
  reader->returned = true;
  return 0;
}

// Starts a reader and returns once it is asleep in its read.
rysystem::Handle start_reader(Reader& reader) {
  rysystem::Handle thread = rysystem::create_thread(&read_until_stopped, &reader);
  EXPECT_NE(thread, nullptr);
  EXPECT_TRUE(eventually([&] { return reader.id.load() != 0 && vexaryco_test::is_asleep(reader.id.load()); }));
  return thread;
}

class RySystemGraceTest : public RySystemForcedStopTest {
 protected:
  void TearDown() override { rysystem::linux_backend::testing::one_runtime_place = 0; }
};

// A target that the handler finds inside the runtime at one place, again and
// again, while /proc shows it asleep in a wait, is stuck there: it is ended
// after a few declines, with the grace's shortest time, and not kept on as
// one that moves would be, until it had been declined many times.
TEST_F(RySystemGraceTest, ATargetDeclinedAtOnePlaceWhileAsleepIsEndedAfterAFewDeclines) {
  Reader reader;
  rysystem::Handle thread = start_reader(reader);
  ASSERT_NE(thread, nullptr);
  rysystem::linux_backend::testing::one_runtime_place =
      reinterpret_cast<std::uintptr_t>(&read_until_stopped);
  rysystem::linux_backend::testing::runtime_declines = 0;
  EXPECT_TRUE(vexaryco_test::returns_in_time([&] { EXPECT_TRUE(rysystem::terminate_thread(thread)); }));
  const int declines = rysystem::linux_backend::testing::runtime_declines.load();
  EXPECT_GT(declines, 0) << "the stop never found the target inside the runtime";
  EXPECT_LT(declines, rysystem::stop_grace_looks) << "the stop waited out the grace for a thread that moves";
  EXPECT_FALSE(reader.returned);
  EXPECT_TRUE(rysystem::close_handle(thread));
}

// A target waiting in one of the layer's waits is at a stop point: the stop
// acts there at once, without a single decline, although the wait sleeps in
// the C library's code.
struct StopPointCase {
  const char* name;
  // Starts a thread that blocks in the wait and returns its handle once it
  // is asleep there; `state` keeps what the wait is for, and tidies it.
  rysystem::Handle (*start)(std::shared_ptr<void>& state);
};

struct MutexWait {
  MutexWaiter waiter;
  ~MutexWait() {
    EXPECT_TRUE(rysystem::release_mutex(waiter.mutex));
    EXPECT_TRUE(another_thread_takes(waiter.mutex));
    EXPECT_TRUE(rysystem::close_handle(waiter.mutex));
  }
};

rysystem::Handle start_mutex_wait(std::shared_ptr<void>& state) {
  auto wait = std::make_shared<MutexWait>();
  state = wait;
  EXPECT_TRUE(rysystem::wait_for_mutex(wait->waiter.mutex));
  rysystem::Handle thread = start_waiter(wait->waiter);
  EXPECT_TRUE(eventually([&] { return vexaryco_test::is_asleep(wait->waiter.thread_id.load()); }));
  return thread;
}

struct ThreadWait {
  Reader reader;
  rysystem::Handle awaited = nullptr;
  std::atomic<std::int64_t> id{0};
  ~ThreadWait() {
    EXPECT_TRUE(rysystem::terminate_thread(awaited));
    EXPECT_TRUE(rysystem::close_handle(awaited));
  }
};

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE wait_for_the_thread(void* parameter) {
  auto* wait = static_cast<ThreadWait*>(parameter);
  wait->id = vexaryco_test::kernel_thread_id();
  (void)rysystem::wait_for_thread(wait->awaited);
  return 0;
}

rysystem::Handle start_thread_wait(std::shared_ptr<void>& state) {
  auto wait = std::make_shared<ThreadWait>();
  state = wait;
  wait->awaited = start_reader(wait->reader);
  rysystem::Handle thread = rysystem::create_thread(&wait_for_the_thread, wait.get());
  EXPECT_NE(thread, nullptr);
  EXPECT_TRUE(eventually([&] { return wait->id.load() != 0 && vexaryco_test::is_asleep(wait->id.load()); }));
  return thread;
}

void PrintTo(const StopPointCase& stop_point_case, std::ostream* out) { *out << stop_point_case.name; }

class RySystemStopPointTest : public RySystemForcedStopTest,
                              public ::testing::WithParamInterface<StopPointCase> {};

INSTANTIATE_TEST_SUITE_P(Waits, RySystemStopPointTest,
                         ::testing::Values(StopPointCase{"WaitForMutex", &start_mutex_wait},
                                           StopPointCase{"WaitForThread", &start_thread_wait}),
                         [](const ::testing::TestParamInfo<StopPointCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_P(RySystemStopPointTest, AWaiterIsStoppedWithoutADecline) {
  std::shared_ptr<void> state;
  rysystem::Handle thread = GetParam().start(state);
  ASSERT_NE(thread, nullptr);
  rysystem::linux_backend::testing::runtime_declines = 0;
  EXPECT_TRUE(vexaryco_test::returns_in_time([&] { EXPECT_TRUE(rysystem::terminate_thread(thread)); }));
  EXPECT_EQ(rysystem::linux_backend::testing::runtime_declines.load(), 0)
      << "the stop gave a waiter at a stop point the runtime's grace";
  EXPECT_TRUE(rysystem::close_handle(thread));
}

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
// A thread may start on a stack that an earlier thread left in the C
// library's cache, with that thread's words still in it. Words that look like
// return addresses into the loader, where the new thread's entry frame lies,
// must not make the stop take a computing body for one inside a call of the
// loader's (a dl_iterate_phdr callback), which it declines for as long as it
// is there. (AddressSanitizer builds do not look for the loader's frames.)
TEST_F(RySystemForcedStopTest, AThreadOnAStackThatHeldLoaderAddressesIsStopped) {
  static std::uintptr_t loader_word = 0;
  loader_word = reinterpret_cast<std::uintptr_t>(dlsym(RTLD_DEFAULT, "dl_iterate_phdr")) + 16;
  ASSERT_NE(loader_word, 16u);
  // Of the same (default) size as a layer thread's, so the next thread
  // starts on its stack.
  pthread_t filler;
  ASSERT_EQ(pthread_create(&filler, nullptr, [](void*) -> void* {
              volatile std::uintptr_t words[4096];
              for (volatile std::uintptr_t& word : words) word = loader_word;
              return nullptr;
            }, nullptr), 0);
  ASSERT_EQ(pthread_join(filler, nullptr), 0);
  Spinner spinner;
  rysystem::Handle thread = rysystem::create_thread(&spin, &spinner);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(eventually([&] { return spinner.turns.load() > 0; }));
  Latch stopped;
  std::thread stopper([&] {
    EXPECT_TRUE(rysystem::terminate_thread(thread));
    stopped.count_down();
  });
  const bool in_time = stopped.wait();
  spinner.never = true;  // a stop that declines for good ends once the body returns
  stopper.join();
  EXPECT_TRUE(in_time) << "the stop took the body for one inside the loader";
  EXPECT_FALSE(spinner.returned);
  EXPECT_TRUE(rysystem::close_handle(thread));
}
#endif

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
// A body inside a dl_iterate_phdr callback, whose stop the handler declines
// for as long as it is there. A declining run of the handler unblocks the
// signal before it returns; the stopper's next signal, when the target is
// held before that return (here by a hook, in the field by a wait for a
// processor), runs the handler again, nested on the signal stack. That run
// must decline as well (the thread is still inside the loader's call), and
// must not read the signal stack, which lies in the heap, as the routine's
// frames: doing so read past the heap's end and crashed the program, or
// ended the body inside the callback with the loader's lock held.
struct LoaderCallbackBody {
  std::atomic<bool> inside{false};
  std::atomic<bool> leave{false};
  std::atomic<bool> left{false};
  std::atomic<bool> leave_the_routine{false};  // never: the stop ends it first
};

extern "C" int stay_in_the_callback(dl_phdr_info*, std::size_t, void* parameter) {
  auto* body = static_cast<LoaderCallbackBody*>(parameter);
  body->inside = true;
  while (!body->leave.load(std::memory_order_relaxed)) {
  }
  return 1;  // no further object
}

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE stay_in_a_loader_callback(void* parameter) {
  auto* body = static_cast<LoaderCallbackBody*>(parameter);
  (void)dl_iterate_phdr(&stay_in_the_callback, body);
  body->left = true;
  while (!body->leave_the_routine.load(std::memory_order_relaxed)) {
  }
  return 0;
}

std::atomic<bool> nested_run_came{false};

// In the first declining run, after its answer: waits (bounded, a few
// seconds of turns) for the stopper's next signal to run the handler again
// and answer. It calls nothing, so that the signal finds it in its own code.
void hold_the_handler_for_a_nested_run() {
  rysystem::linux_backend::testing::after_decline_answered = nullptr;
  const int before = rysystem::linux_backend::testing::runtime_declines.load();
  for (long long turn = 0; turn < 4000000000LL; ++turn) {
    if (rysystem::linux_backend::testing::runtime_declines.load() != before) {
      nested_run_came = true;
      return;
    }
  }
}

TEST_F(RySystemForcedStopTest, ASignalThatComesWhileTheHandlerDeclinesDeclinesAsWell) {
  LoaderCallbackBody body;
  // Made by a thread of its own, the record and its signal stack come from
  // that thread's own arena of the allocator, a small one: little of the
  // heap lies above them.
  rysystem::Handle thread = nullptr;
  std::thread creator([&] { thread = rysystem::create_thread(&stay_in_a_loader_callback, &body); });
  creator.join();
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(eventually([&] { return body.inside.load(); }));
  nested_run_came = false;
  rysystem::linux_backend::testing::after_decline_answered = &hold_the_handler_for_a_nested_run;
  Latch stopped;
  std::thread stopper([&] {
    EXPECT_TRUE(rysystem::terminate_thread(thread));
    stopped.count_down();
  });
  EXPECT_TRUE(eventually([] { return nested_run_came.load(); })) << "no signal came while the handler declined";
  EXPECT_FALSE(body.left.load()) << "the body left the callback before it was let go";
  body.leave = true;  // the stop ends the body once it is out of the loader's call
  EXPECT_TRUE(stopped.wait());
  stopper.join();
  rysystem::linux_backend::testing::after_decline_answered = nullptr;
  EXPECT_TRUE(body.left.load()) << "the body was ended inside the loader's callback";
  EXPECT_TRUE(rysystem::close_handle(thread));
}
#endif

TEST_F(RySystemForcedStopTest, AStopSignalThatComesAfterTheThreadsEndDoesNothing) {
  // A first thread makes the layer's key, so that the test's comes after it.
  ASSERT_TRUE(rysystem::wait_for_thread_and_close(rysystem::create_thread(&do_nothing, nullptr)));
  ASSERT_EQ(pthread_key_create(&late_signal_key, &send_late_signal), 0);
  LateSignalCase late;
  rysystem::Handle thread = rysystem::create_thread(&arm_late_signal, &late);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(rysystem::close_handle(thread));
  EXPECT_TRUE(eventually([&] { return late.sent.load(); }));
  (void)pthread_key_delete(late_signal_key);
}

// A thread whose waiter is already inside pthread_join when the layer ends
// the thread leaves its signal stack in use to its exit, and its record's
// reference to that joiner, which lets go of it once the join returns; a
// thread that ends before anyone waits takes the stack back itself. Either
// way the record goes once its last handle does, and only then: a record
// left behind (the allocator's count here, LeakSanitizer's too), one freed
// by both the thread and the joiner (AddressSanitizer's report), a stack
// kept where no joiner waits or taken back where one does (the record's
// mark), each shows. The body waits (bounded) until its join is under way,
// or the test until the body has ended.
struct StackHandOverCase {
  const char* name;
  bool joiner_first;
};

struct JoinAwaited {
  bool joiner_first = false;
  LateSignalCase* late = nullptr;  // when set, a stop signal comes after the layer's end
};

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE end_once_awaited(void* parameter) {
  const auto* awaited = static_cast<const JoinAwaited*>(parameter);
  if (awaited->late != nullptr) (void)pthread_setspecific(late_signal_key, awaited->late);
  const rysystem::linux_backend::SystemThread* const self = rysystem::linux_backend::calling_thread;
  if (awaited->joiner_first) {
    (void)eventually([self] {
      return self->joined.load() != rysystem::linux_backend::SystemThread::not_joined;
    });
  }
  return 0;
}

// The bytes the allocator has handed out and not had back; 0 where it does
// not tell.
std::size_t allocated_bytes() {
#if defined(__GLIBC__)
  return mallinfo2().uordblks;
#else
  return 0;
#endif
}

void PrintTo(const StackHandOverCase& handover, std::ostream* out) { *out << handover.name; }

class RySystemSignalStackTest : public ::testing::TestWithParam<StackHandOverCase> {};

TEST_P(RySystemSignalStackTest, GoesWithTheRecordOnceTheThreadIsGone) {
  const StackHandOverCase& handover = GetParam();
  ASSERT_TRUE(rysystem::wait_for_thread_and_close(rysystem::create_thread(&do_nothing, nullptr)));
  constexpr int rounds = 64;
  int left = 0;
  const std::size_t allocated_before = allocated_bytes();
  JoinAwaited awaited;
  awaited.joiner_first = handover.joiner_first;
  for (int round = 0; round < rounds; ++round) {
    rysystem::Handle thread = rysystem::create_thread(&end_once_awaited, &awaited);
    ASSERT_NE(thread, nullptr);
    if (!handover.joiner_first) {
      ASSERT_TRUE(eventually([thread] { return !rysystem::thread_runs(thread); }));
    }
    ASSERT_TRUE(rysystem::wait_for_thread(thread));
    // The handle keeps the record, which says what the thread's end did.
    if (rysystem::linux_backend::as_thread(thread)->stack_left_to_joiner.load()) ++left;
    ASSERT_TRUE(rysystem::close_handle(thread));
  }
  EXPECT_EQ(left, handover.joiner_first ? rounds : 0);
  // Each record with its stack is over 64 KiB: the rounds' leaked records
  // would be megabytes.
  const std::size_t allocated_after = allocated_bytes();
  EXPECT_LT(allocated_after, allocated_before + 1024 * 1024) << "thread records were left behind";
}

INSTANTIATE_TEST_SUITE_P(Cases, RySystemSignalStackTest,
                         ::testing::Values(StackHandOverCase{"AJoinerAlreadyWaiting", true},
                                           StackHandOverCase{"NoWaiterBeforeTheEnd", false}),
                         [](const ::testing::TestParamInfo<StackHandOverCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// The late signal of the test above, to a thread that left its stack to
// its joiner: it lands on that stack, still the thread's, and does nothing.
TEST_F(RySystemForcedStopTest, AStopSignalAfterTheEndOfAThreadWhoseJoinerWaitsDoesNothing) {
  ASSERT_TRUE(rysystem::wait_for_thread_and_close(rysystem::create_thread(&do_nothing, nullptr)));
  ASSERT_EQ(pthread_key_create(&late_signal_key, &send_late_signal), 0);
  LateSignalCase late;
  JoinAwaited awaited;
  awaited.joiner_first = true;
  awaited.late = &late;
  rysystem::Handle thread = rysystem::create_thread(&end_once_awaited, &awaited);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(rysystem::wait_for_thread_and_close(thread));
  EXPECT_TRUE(late.sent.load());
  (void)pthread_key_delete(late_signal_key);
}

// A stopped routine that counts its turns counts no more.
void expect_no_more_turns(const std::atomic<std::uint64_t>& turns) {
  const std::uint64_t seen = turns.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(turns.load(), seen) << "the routine ran on after the stop returned";
}

// A program that takes the stop's signal over only after the stopper looked
// at the handler, just before the signal is sent: the stopper finds it out
// while it waits for an answer that does not come, puts its handler back,
// sends again and tells of the take-over. (The target computes with the
// signal unblocked: one that blocks it is not sent it.)
struct LateTakeOver {
  Latch running;
  std::atomic<bool> taken_over{false};
  std::atomic<bool> never{false};
  std::atomic<std::uint64_t> turns{0};
};

std::atomic<int> program_handler_calls{0};
extern "C" void program_handler(int) { program_handler_calls.fetch_add(1); }

// The program takes the signal over once, after the stopper looked at the
// handler and before the signal comes: the program's handler takes it.
LateTakeOver* late_take_over = nullptr;
void take_over_before_the_signal() {
  rysystem::linux_backend::testing::before_signal_sent = nullptr;
  struct sigaction action {};
  action.sa_handler = &program_handler;
  (void)sigemptyset(&action.sa_mask);
  (void)sigaction(rysystem::linux_backend::testing::stop_signal(), &action, nullptr);
  late_take_over->taken_over = true;
}

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE take_over_once_sent(void* parameter) {
  auto* late = static_cast<LateTakeOver*>(parameter);
  late->running.count_down();
  while (!late->never.load(std::memory_order_relaxed)) late->turns.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

TEST_F(RySystemForcedStopTest, ATakeOverFoundWhileWaitingForTheAnswerIsPutRightAndTold) {
  program_handler_calls = 0;
  LateTakeOver late;
  rysystem::Handle thread = rysystem::create_thread(&take_over_once_sent, &late);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(late.running.wait());
  late_take_over = &late;
  rysystem::linux_backend::testing::before_signal_sent = &take_over_before_the_signal;
  rysystem::StopTrouble trouble;
  EXPECT_TRUE(vexaryco_test::returns_in_time([&] { EXPECT_TRUE(rysystem::terminate_thread(thread, trouble)); }));
  rysystem::linux_backend::testing::before_signal_sent = nullptr;
  EXPECT_TRUE(late.taken_over) << "the stop's signal never came";
  // The program's handler takes the first copy, unless the target waited
  // for a processor until after the stopper had put its handler back.
  EXPECT_LE(program_handler_calls.load(), 1) << "the program's handler took more than the first signal";
  EXPECT_TRUE(trouble.signal_taken) << "the take-over was put right but not told";
  expect_no_more_turns(late.turns);
  EXPECT_TRUE(rysystem::close_handle(thread));
}

// A thread in one of the C library's own moments with every signal blocked
// (as around a thread's creation, which can last tens of milliseconds on a
// loaded machine), here made with the system call itself for longer than
// the stop waits before it tells of a blocked signal. The body blocked
// nothing: the stop tells nothing, and ends it once the moment is over.
struct LibraryMoment {
  std::atomic<bool> blocked{false};
  std::atomic<bool> unblocked{false};
  std::atomic<std::uint64_t> turns{0};
};

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE block_every_signal_for_a_while(void* parameter) {
  auto* moment = static_cast<LibraryMoment*>(parameter);
  const std::uint64_t every = ~std::uint64_t{0};
  std::uint64_t before = 0;
  if (::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &every, &before, sizeof every) != 0) return 0;
  moment->blocked = true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
  while (std::chrono::steady_clock::now() < until) moment->turns.fetch_add(1, std::memory_order_relaxed);
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &before, nullptr, sizeof before);
  moment->unblocked = true;
  for (;;) moment->turns.fetch_add(1, std::memory_order_relaxed);
}

TEST_F(RySystemForcedStopTest, AThreadInAMomentOfTheCLibraryWithEverySignalBlockedIsStoppedAfterItUntold) {
  LibraryMoment moment;
  rysystem::Handle thread = rysystem::create_thread(&block_every_signal_for_a_while, &moment);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(eventually([&] { return moment.blocked.load(); }));
  rysystem::StopTrouble trouble;
  bool stopped = false;
  EXPECT_TRUE(vexaryco_test::returns_in_time([&] { stopped = rysystem::terminate_thread(thread, trouble); }));
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(moment.unblocked.load()) << "stopped inside the moment";
  EXPECT_FALSE(trouble.signal_blocked) << "the C library's moment was told as the body's blocked signal";
  expect_no_more_turns(moment.turns);
  EXPECT_TRUE(rysystem::close_handle(thread));
}

// A signal thread that blocks every signal after the stopper read its mask
// and before the signal is sent: the moment no read can close. The copy is
// the body's own (its sigwait() takes it); the stop sends no other, gives
// up, and tells it.
struct MaskRace {
  std::atomic<bool> block_now{false};
  std::atomic<bool> blocked{false};
  std::atomic<std::int64_t> id{0};
  std::atomic<int> stop_signals_taken{0};
  std::atomic<bool> done{false};
};

MaskRace* mask_race = nullptr;
void block_before_the_signal() {
  rysystem::linux_backend::testing::before_signal_sent = nullptr;
  mask_race->block_now = true;
  (void)eventually([] { return mask_race->blocked.load(); });
}

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE take_signals_once_blocked(void* parameter) {
  auto* race = static_cast<MaskRace*>(parameter);
  race->id = vexaryco_test::kernel_thread_id();
  if (!eventually([race] { return race->block_now.load(); })) return 0;
  sigset_t all;
  (void)sigfillset(&all);
  (void)pthread_sigmask(SIG_BLOCK, &all, nullptr);
  race->blocked = true;
  while (!race->done.load()) {
    int signal = 0;
    if (sigwait(&all, &signal) == 0 && signal == rysystem::linux_backend::testing::stop_signal()) {
      race->stop_signals_taken.fetch_add(1);
    }
  }
  return 0;
}

TEST_F(RySystemForcedStopTest, ACopyASignalThreadTookInTheMomentBeforeItBlockedTheSignalIsToldAndNoOtherIsSent) {
  MaskRace race;
  mask_race = &race;
  rysystem::Handle thread = rysystem::create_thread(&take_signals_once_blocked, &race);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(eventually([&] { return race.id.load() != 0; }));
  rysystem::linux_backend::testing::before_signal_sent = &block_before_the_signal;
  rysystem::StopTrouble trouble;
  bool stopped = true;
  EXPECT_TRUE(vexaryco_test::returns_in_time([&] { stopped = rysystem::terminate_thread(thread, trouble); }));
  rysystem::linux_backend::testing::before_signal_sent = nullptr;
  EXPECT_FALSE(stopped) << "stopped although it blocks every signal";
  EXPECT_TRUE(trouble.signal_blocked) << "the stop gave up and told nothing";
  EXPECT_TRUE(eventually([&] { return race.stop_signals_taken.load() != 0; })) << "the copy never came";
  EXPECT_EQ(race.stop_signals_taken.load(), 1) << "another copy was sent to a thread that blocks the signal";
  race.done = true;
  (void)::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(race.id.load()), SIGUSR1);
  EXPECT_TRUE(vexaryco_test::returns_in_time([&] { EXPECT_TRUE(rysystem::wait_for_thread(thread)); }));
  EXPECT_TRUE(rysystem::close_handle(thread));
}
#endif

}  // namespace
