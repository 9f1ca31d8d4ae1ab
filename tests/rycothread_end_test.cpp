// A thread's end as the rest of the program sees it, for every way a thread
// ends (its body returns, it ends its own thread, it is stopped) and every
// kind of thread (the toolkit's, a std::thread, the main thread), each case in
// a child process of its own: a wait or a stop returns only once the
// thread's thread_local destructors are done, and a RyCoMutex the thread
// owned twice passes to the next locker with its count reset.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "child_process.h"
#include "latch.h"
#include "recording_hook.h"
#include "rycomutex.h"
#include "rycothread.h"
#include "vexaryco_thread_annotations.h"

namespace {

enum class Owner { kToolkitThread, kStdThread, kMainThread };
enum class End { kReturns, kEndsItsThread, kStopped };

struct EndCase {
  const char* name;
  Owner owner;
  End end;
};

const std::vector<EndCase>& end_cases() {
  static const std::vector<EndCase> cases = {
      {"ToolkitThreadReturns", Owner::kToolkitThread, End::kReturns},
      {"ToolkitThreadEndsItsThread", Owner::kToolkitThread, End::kEndsItsThread},
      {"ToolkitThreadStopped", Owner::kToolkitThread, End::kStopped},
      {"StdThreadReturns", Owner::kStdThread, End::kReturns},
      {"StdThreadEndsItsThread", Owner::kStdThread, End::kEndsItsThread},
      {"MainThreadEndsItsThread", Owner::kMainThread, End::kEndsItsThread},
  };
  return cases;
}

[[noreturn]] void end_calling_thread() {
#if defined(_WIN32)
  ExitThread(0);
#else
  pthread_exit(nullptr);
#endif
}

// The child's shared state: the mutex the ending thread owns, and how far
// the ending thread's slow thread_local destructor has got.
RyCoMutex* owned_mutex = nullptr;
std::atomic<int> destructor_state{0};  // 0: not begun, 1: running, 2: done
vexaryco_test::Latch* owns_it = nullptr;

struct SlowDestructor {
  ~SlowDestructor() {
    destructor_state = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    destructor_state = 2;
  }
  void touch() {}
};
thread_local SlowDestructor slow_destructor;

// Ends owning the mutex on purpose.
void own_twice_and_end(End end) VEXARYCO_NO_THREAD_SAFETY_ANALYSIS {
  slow_destructor.touch();
  owned_mutex->lock();
  owned_mutex->lock();
  owns_it->count_down();
  switch (end) {
    case End::kReturns:
      return;
    case End::kEndsItsThread:
      end_calling_thread();
    case End::kStopped:
      for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class Ending : public RyCoThread {
 public:
  explicit Ending(End end) : end_(end) {}
  void run() override { own_twice_and_end(end_); }

 private:
  const End end_;
};

// Locks the mutex on a thread that outlives the check, unlocks it once, and
// has a third thread lock it: with the ended owner's count left behind, the
// heir would still own it after its one unlock.
void expect_mutex_passes_on() {
  vexaryco_test::Latch heir_owns, third_owns, heir_done;
  std::thread heir([&] {
    owned_mutex->lock();
    heir_owns.count_down();
    owned_mutex->unlock();
    std::thread third([&] {
      owned_mutex->lock();
      third_owns.count_down();
      owned_mutex->unlock();
    });
    if (third_owns.wait()) {
      third.join();
    } else {
      third.detach();
    }
    heir_done.count_down();
  });
  const bool passed = heir_owns.wait();
  EXPECT_TRUE(passed) << "the next locker never got the mutex";
  EXPECT_TRUE(passed && third_owns.wait()) << "the heir's one unlock left the mutex owned";
  if (passed && heir_done.wait()) {
    heir.join();
  } else {
    vexaryco_test::end_child(1);  // a thread hangs in lock(): nothing to join
  }
}

void run_case(const EndCase& end_case) {
  owned_mutex = new RyCoMutex;
  owns_it = new vexaryco_test::Latch;
  switch (end_case.owner) {
    case Owner::kToolkitThread: {
      Ending thread(end_case.end);
      thread.start();
      ASSERT_TRUE(owns_it->wait());
      if (end_case.end == End::kStopped) {
        thread.stop();
      } else {
        thread.wait();
      }
      const int state = destructor_state.load();
      EXPECT_NE(state, 1) << "returned while the thread_local destructor ran";
      if (end_case.end != End::kStopped) {
        EXPECT_EQ(state, 2) << "returned before the destructor";
      }
      thread.wait();
      break;
    }
    case Owner::kStdThread: {
      std::thread thread(&own_twice_and_end, end_case.end);
      ASSERT_TRUE(owns_it->wait());
      thread.join();
      break;
    }
    case Owner::kMainThread: {
      // The heir takes over from here; this thread ends with the mutex.
      std::thread heir([] {
        if (!owns_it->wait()) vexaryco_test::end_child(1);
        expect_mutex_passes_on();
        vexaryco_test::end_child(::testing::Test::HasFailure() ? 1 : 0);
      });
      heir.detach();
      own_twice_and_end(End::kEndsItsThread);
    }
  }
  expect_mutex_passes_on();
}

void set_environment(const char* name, const char* value) {
#if defined(_WIN32)
  (void)_putenv_s(name, value != nullptr ? value : "");
#else
  if (value != nullptr) {
    (void)setenv(name, value, 1);
  } else {
    (void)unsetenv(name);
  }
#endif
}

class RyCoThreadEndTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RyCoThreadEndTest, WaitsForTheWholeEndAndPassesTheMutexOn) {
  const EndCase& end_case = end_cases()[GetParam()];
#if defined(__SANITIZE_THREAD__)
  if (end_case.end == End::kStopped) GTEST_SKIP() << "ThreadSanitizer holds the stop's signal";
#endif
  // pthread_exit unwinds the main thread's stack, which GoogleTest's own
  // catch of every exception must not stop.
  if (end_case.owner == Owner::kMainThread) set_environment("GTEST_CATCH_EXCEPTIONS", "0");
  const vexaryco_test::ChildOutcome outcome = vexaryco_test::run_in_child(
      "RyCoThreadEndChild.DISABLED_Case", end_case.name, std::chrono::seconds(120));
  set_environment("GTEST_CATCH_EXCEPTIONS", nullptr);
  EXPECT_TRUE(outcome.finished) << end_case.name << ": the process hung";
  EXPECT_EQ(outcome.exit_code, 0) << end_case.name << ": the process failed or ended";
}

INSTANTIATE_TEST_SUITE_P(Ends, RyCoThreadEndTest, ::testing::Range<std::size_t>(0, end_cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& param_info) {
                           return std::string(end_cases()[param_info.param].name);
                         });

TEST(RyCoThreadEndChild, DISABLED_Case) {
  const std::string name = vexaryco_test::child_case();
  for (const EndCase& end_case : end_cases()) {
    if (name != end_case.name) continue;
    {
      vexaryco_test::RecordingHook hook;
      run_case(end_case);
      EXPECT_EQ(hook.count(), 0u);
    }
    vexaryco_test::end_child(::testing::Test::HasFailure() ? 1 : 0);
  }
  ADD_FAILURE() << "no case named '" << name << "'";
  vexaryco_test::end_child(1);
}

#if !defined(_WIN32)
// A TSD destructor of a key made after the toolkit's own (which the first
// start makes) runs after the toolkit's end of the thread, in the C
// library's order of keys: the waiter must not return before it is done,
// however it waits (on a thread of the toolkit, whose wait may be stopped,
// or on another). The destructor takes a while, so that a wait that
// returned at the toolkit's end mark would look before it is done.
std::atomic<bool> late_destructor_done{false};

extern "C" void late_destructor(void*) {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  late_destructor_done = true;
}

class Returns : public RyCoThread {
 public:
  void run() override {}
};

pthread_key_t late_key() {
  static const pthread_key_t key = [] {
    Returns first;  // the toolkit makes its key as its first thread starts
    first.start();
    first.wait();
    pthread_key_t made{};
    EXPECT_EQ(pthread_key_create(&made, &late_destructor), 0);
    return made;
  }();
  return key;
}

class SetsTheLateKey : public RyCoThread {
 public:
  void run() override { (void)pthread_setspecific(late_key(), this); }
};

// Waits for a thread that sets the late key; whether the destructor was
// done as wait() returned.
bool done_as_the_wait_returns() {
  SetsTheLateKey target;
  late_destructor_done = false;
  target.start();
  target.wait();
  return late_destructor_done.load();
}

class WaitsOnAToolkitThread : public RyCoThread {
 public:
  void run() override { done = done_as_the_wait_returns(); }
  std::atomic<bool> done{false};
};

TEST(RyCoThreadLateEndTest, AWaitReturnsOnlyOnceTheTSDDestructorsOfKeysMadeLaterAreDone) {
  (void)late_key();
  for (int round = 0; round < 3; ++round) {
    bool done_on_this_thread = false;
    ASSERT_TRUE(vexaryco_test::returns_in_time([&] { done_on_this_thread = done_as_the_wait_returns(); }));
    EXPECT_TRUE(done_on_this_thread) << "wait() on a thread the toolkit did not start returned first";
    WaitsOnAToolkitThread waiter;
    ASSERT_TRUE(vexaryco_test::returns_in_time([&] {
      waiter.start();
      waiter.wait();
    }));
    EXPECT_TRUE(waiter.done) << "wait() on a toolkit thread returned first";
  }
}
#endif

}  // namespace
