// The polite stop: a body that honours the request ends by itself, one that
// ignores it is stopped by force once the grace time has passed, and each
// stop says which; many threads at once; the misuse it reports.
#include "rycostoppablethread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include "bounded_thread.h"
#include "rycocallabletask.h"
#include "latch.h"
#include "recording_hook.h"
#include "rycothreadgroup.h"
#include "thread_census.h"
#include "thread_refusal.h"

// Whether LeakSanitizer runs: a test whose stopper is stopped by force
// leaves what the stopper allocated, and says so to it.
#if defined(__SANITIZE_ADDRESS__)
#define RYCO_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RYCO_TEST_LSAN 1
#endif
#endif
#if defined(RYCO_TEST_LSAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using vexaryco_test::kGenerousBound;
using vexaryco_test::Latch;
using vexaryco_test::RecordingHook;

// The sanitizers' runtimes run inside the body's own code, and put a forced
// stop off there; the timed tests below do not hold under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// How a body treats the request.
enum class Manner {
  kPollsTheRequest,      // computes in a loop that asks stop_requested()
  kSleepsUntilRequest,   // sleeps in wait_for_stop_request()
  kSleepsIgnoringIt,     // sleeps in plain sleeps, never asking
};

bool honours(Manner manner) { return manner != Manner::kSleepsIgnoringIt; }

// A body of the given manner. It counts down `begun` once running, and sets
// `returned` if it gets to return by itself; one that ignores the request
// sleeps until `let_go` is set (at the end of each test, so that a stop that
// failed to end it still lets the test finish).
class Body : public RyCoStoppableThread {
 public:
  explicit Body(Manner manner) : manner_(manner) {}

  void body() override {
    saw_request_at_start = stop_requested();
    begun->count_down();
    switch (manner_) {
      case Manner::kPollsTheRequest:
        while (!stop_requested()) spins.fetch_add(1);
        break;
      case Manner::kSleepsUntilRequest:  // longer than any grace time: only the request wakes it
        while (!wait_for_stop_request(std::chrono::hours(1))) {
        }
        break;
      case Manner::kSleepsIgnoringIt:
        while (!let_go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        break;
    }
    returned.store(true);
  }

  // Starts the body and waits until it runs.
  bool start_and_wait_until_begun() {
    begun = std::make_shared<Latch>();
    returned.store(false);
    start();
    return begun->wait();
  }

  std::shared_ptr<Latch> begun = std::make_shared<Latch>();
  std::atomic<bool> returned{false};
  std::atomic<bool> let_go{false};
  std::atomic<long long> spins{0};
  bool saw_request_at_start = false;

 private:
  const Manner manner_;
};

struct MannerCase {
  const char* name;
  Manner manner;
};

void PrintTo(const MannerCase& c, std::ostream* out) { *out << c.name; }

class RyCoStoppableThreadManner : public ::testing::TestWithParam<MannerCase> {};

// The grace time is generous for a body that honours the request (it ends
// long before) and short for one that ignores it (which must outlast it).
std::chrono::nanoseconds grace_for(Manner manner) {
  return honours(manner) ? std::chrono::nanoseconds(kGenerousBound) : std::chrono::milliseconds(30);
}

TEST_P(RyCoStoppableThreadManner, StopWithinSaysWhatEndedTheBody) {
  const Manner manner = GetParam().manner;
  Body body(manner);
  ASSERT_TRUE(body.start_and_wait_until_begun());
  const auto before = std::chrono::steady_clock::now();
  const RyCoStopOutcome outcome = body.stop_within(grace_for(manner));
  const auto waited = std::chrono::steady_clock::now() - before;
  if (honours(manner)) {
    EXPECT_EQ(outcome, RyCoStopOutcome::ended_by_itself);
    EXPECT_TRUE(body.returned.load());
  } else {
    EXPECT_EQ(outcome, RyCoStopOutcome::stopped_by_force);
    EXPECT_GE(waited, grace_for(manner)) << "forced before the grace time was out";
    body.let_go.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a body still running would return now
    EXPECT_FALSE(body.returned.load()) << "the body ran on after the stop";
  }
  EXPECT_FALSE(body.stop_requested()) << "the request outlived the run";
}

// After a stop of either kind the object starts afresh, without the old
// request, and is stopped again the same way.
TEST_P(RyCoStoppableThreadManner, StartsAfreshAfterAStop) {
  const Manner manner = GetParam().manner;
  Body body(manner);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(body.start_and_wait_until_begun());
    EXPECT_FALSE(body.saw_request_at_start);
    EXPECT_EQ(body.stop_within(grace_for(manner)),
              honours(manner) ? RyCoStopOutcome::ended_by_itself : RyCoStopOutcome::stopped_by_force);
  }
  body.let_go.store(true);
}

INSTANTIATE_TEST_SUITE_P(
    Manners, RyCoStoppableThreadManner,
    ::testing::Values(MannerCase{"PollsTheRequest", Manner::kPollsTheRequest},
                      MannerCase{"SleepsUntilRequest", Manner::kSleepsUntilRequest},
                      MannerCase{"SleepsIgnoringIt", Manner::kSleepsIgnoringIt}),
    [](const ::testing::TestParamInfo<MannerCase>& param) { return std::string(param.param.name); });

// stop_within(0) requests and forces at once: a body asleep in wait_for_stop_request()
// may be stopped anywhere on its way out, its wakeup's lock held included,
// and the object must still start, be woken and stop as usual afterwards.
TEST(RyCoStoppableThreadTest, StopForcesAtOnceAndTheObjectWorksOnAfterwards) {
  Body ignoring(Manner::kSleepsIgnoringIt);
  ASSERT_TRUE(ignoring.start_and_wait_until_begun());
  EXPECT_EQ(ignoring.stop_within(std::chrono::nanoseconds(0)), RyCoStopOutcome::stopped_by_force);
  ignoring.let_go.store(true);

  Body sleeping(Manner::kSleepsUntilRequest);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(sleeping.start_and_wait_until_begun());
    EXPECT_NE(sleeping.stop_within(std::chrono::nanoseconds(0)), RyCoStopOutcome::not_stopped);
  }
  ASSERT_TRUE(sleeping.start_and_wait_until_begun());
  std::thread requester([&] { sleeping.request_stop(); });
  requester.join();
  EXPECT_TRUE(vexaryco_test::returns_in_time([&] { sleeping.wait(); }));
  EXPECT_TRUE(sleeping.returned.load());
  EXPECT_EQ(sleeping.stop_within(std::chrono::nanoseconds(0)), RyCoStopOutcome::ended_by_itself);
}

// A body that returned already, and an object never started, end by
// themselves at once, whatever the grace time.
TEST(RyCoStoppableThreadTest, NothingRunningEndsByItself) {
  Body never_started(Manner::kSleepsIgnoringIt);
  EXPECT_EQ(never_started.stop_within(std::chrono::nanoseconds(kGenerousBound)), RyCoStopOutcome::ended_by_itself);

  Body finished(Manner::kSleepsIgnoringIt);
  finished.let_go.store(true);
  finished.start();
  EXPECT_TRUE(vexaryco_test::returns_in_time([&] { finished.wait(); }));
  ASSERT_TRUE(finished.returned.load());
  EXPECT_EQ(finished.stop_within(std::chrono::nanoseconds(kGenerousBound)), RyCoStopOutcome::ended_by_itself);
}

// A request made while no body runs is the next run's: its body sees it at
// once and returns. One made while the body runs ends it without any stop,
// and the run after that begins without a request.
TEST(RyCoStoppableThreadTest, ARequestHoldsForTheRunItWasMadeIn) {
  Body body(Manner::kSleepsUntilRequest);
  EXPECT_TRUE(body.request_stop());
  EXPECT_TRUE(body.stop_requested());
  ASSERT_TRUE(body.start_and_wait_until_begun());
  EXPECT_TRUE(body.saw_request_at_start);
  EXPECT_TRUE(vexaryco_test::returns_in_time([&] { body.wait(); }));
  EXPECT_TRUE(body.returned.load());
  EXPECT_FALSE(body.stop_requested()) << "the request outlived the run it ended";

  ASSERT_TRUE(body.start_and_wait_until_begun());
  EXPECT_FALSE(body.saw_request_at_start);
  EXPECT_TRUE(body.request_stop());
  // The body sees the request and returns; no stop needed.
  EXPECT_TRUE(vexaryco_test::returns_in_time([&] { body.wait(); }));
  EXPECT_TRUE(body.returned.load());
  EXPECT_EQ(body.stop_within(std::chrono::nanoseconds(0)), RyCoStopOutcome::ended_by_itself);

  // While a body runs, only the first request makes it.
  Body ignoring(Manner::kSleepsIgnoringIt);
  ASSERT_TRUE(ignoring.start_and_wait_until_begun());
  EXPECT_TRUE(ignoring.request_stop());
  EXPECT_FALSE(ignoring.request_stop()) << "a second request said it made the request";
  EXPECT_EQ(ignoring.stop_within(std::chrono::nanoseconds(0)), RyCoStopOutcome::stopped_by_force);
  ignoring.let_go.store(true);
}

// Threads of both manners stopped at once, each named by its outcome; the
// grace time is short, so those that ignore it are stopped by force.
TEST(RyCoStoppableThreadTest, ManyAtOnceEachSaysWhatEndedIt) {
  constexpr std::size_t kThreads = 24;
  std::vector<std::unique_ptr<Body>> bodies;
  std::vector<RyCoStoppableThread*> threads;
  for (std::size_t i = 0; i < kThreads; ++i) {
    const Manner manner = i % 3 == 0 ? Manner::kPollsTheRequest
                                     : (i % 3 == 1 ? Manner::kSleepsUntilRequest : Manner::kSleepsIgnoringIt);
    bodies.push_back(std::make_unique<Body>(manner));
    threads.push_back(bodies.back().get());
  }
  for (auto& body : bodies) ASSERT_TRUE(body->start_and_wait_until_begun());
  // Long enough for the bodies that honour the request to end by themselves
  // on a loaded machine; the others are stopped by force at its end.
  const std::vector<RyCoStopOutcome> outcomes =
      RyCoStoppableThread::stop_all_within(threads, std::chrono::seconds(2));
  ASSERT_EQ(outcomes.size(), kThreads);
  for (std::size_t i = 0; i < kThreads; ++i) {
    const bool ignores = i % 3 == 2;
    EXPECT_EQ(outcomes[i], ignores ? RyCoStopOutcome::stopped_by_force : RyCoStopOutcome::ended_by_itself) << i;
    EXPECT_EQ(bodies[i]->returned.load(), !ignores) << i;
  }
  for (auto& body : bodies) body->let_go.store(true);
}

namespace {

// Starts `count` bodies that ignore the request, each running once this
// returns true, and lists them for a stop.
bool start_ignoring(std::size_t count, std::vector<std::unique_ptr<Body>>& bodies,
                    std::vector<RyCoStoppableThread*>& threads) {
  for (std::size_t i = 0; i < count; ++i) {
    bodies.push_back(std::make_unique<Body>(Manner::kSleepsIgnoringIt));
    threads.push_back(bodies.back().get());
    if (!bodies.back()->start_and_wait_until_begun()) return false;
  }
  return true;
}

// Bodies that ignore the request, started and begun, and the threads that
// ran before them, for threads_besides(): a sanitizer's helper thread, if
// any, starts with the first thread, so one is made and joined first.
struct IgnoringBodies {
  std::vector<std::int64_t> before;
  std::vector<std::unique_ptr<Body>> bodies;
  std::vector<RyCoStoppableThread*> threads;

  bool start(std::size_t count) {
    std::thread([] {}).join();
    before = vexaryco_test::live_thread_ids();
    return start_ignoring(count, bodies, threads);
  }
};

}  // namespace

// Whether the system makes the helpers or refuses some or all of them, the
// calling thread and the helpers that were made stop every body by force:
// every thread still ends. Twelve bodies call for several helpers; how many
// creations are refused varies.
namespace {

constexpr std::size_t kRefusalBodies = 12;

struct RefusalCase {
  const char* name;
  std::int64_t refused;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class RyCoStoppableThreadRefusal : public ::testing::TestWithParam<RefusalCase> {};

}  // namespace

TEST_P(RyCoStoppableThreadRefusal, ManyAtOnceStillStopsEveryThread) {
  constexpr std::size_t kThreads = kRefusalBodies;
  std::vector<std::unique_ptr<Body>> bodies;
  std::vector<RyCoStoppableThread*> threads;
  ASSERT_TRUE(start_ignoring(kThreads, bodies, threads));
  // The stop runs on a thread made before the refusals, so that a body left
  // running, which would keep it waiting, fails the test instead of hanging it.
  std::vector<RyCoStopOutcome> outcomes;
  Latch refusing;
  Latch stopped;
  std::thread stopper([&] {
    if (!refusing.wait()) return;
    outcomes = RyCoStoppableThread::stop_all_within(threads, std::chrono::milliseconds(5));
    stopped.count_down();
  });
  vexaryco_test::refuse_thread_creations(GetParam().refused);
  refusing.count_down();
  if (!stopped.wait()) {
    std::fprintf(stderr, "the stop waits for a body that nobody stopped\n");
    std::abort();
  }
  stopper.join();
  vexaryco_test::refuse_thread_creations(0);
  ASSERT_EQ(outcomes.size(), kThreads);
  for (std::size_t i = 0; i < kThreads; ++i) {
    EXPECT_EQ(outcomes[i], RyCoStopOutcome::stopped_by_force) << i;
  }
  for (auto& body : bodies) body->let_go.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (std::size_t i = 0; i < kThreads; ++i) EXPECT_FALSE(bodies[i]->returned.load()) << i;
}

INSTANTIATE_TEST_SUITE_P(Refusals, RyCoStoppableThreadRefusal,
                         ::testing::Values(RefusalCase{"NoHelperRefused", 0},
                                           RefusalCase{"OneHelperRefused", 1},
                                           RefusalCase{"TwoHelpersRefused", 2},
                                           RefusalCase{"ThreeHelpersRefused", 3},
                                           RefusalCase{"EveryHelperRefused", static_cast<std::int64_t>(kRefusalBodies)}),
                         [](const ::testing::TestParamInfo<RefusalCase>& param) { return std::string(param.param.name); });

// However many bodies ignore the request (none, one, two, a few, many),
// each is stopped by force and says so, and every thread the call made
// ends with it: the helpers, those that helpers started among them, and
// the watcher.
namespace {

class RyCoStoppableThreadCount : public ::testing::TestWithParam<std::size_t> {};

}  // namespace

TEST_P(RyCoStoppableThreadCount, EveryBodyIsStoppedAndEveryHelperEnds) {
  const std::size_t count = GetParam();
  IgnoringBodies started;
  ASSERT_TRUE(started.start(count));
  // 5 ms: the watcher starts and the helpers are made ahead of the deadline.
  const std::vector<RyCoStopOutcome> outcomes =
      RyCoStoppableThread::stop_all_within(started.threads, std::chrono::milliseconds(5));
  EXPECT_TRUE(vexaryco_test::eventually([&] { return vexaryco_test::threads_besides(started.before) == 0; }));
  ASSERT_EQ(outcomes.size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(outcomes[i], RyCoStopOutcome::stopped_by_force) << i;
    EXPECT_FALSE(started.bodies[i]->returned.load()) << i;
  }
  for (auto& body : started.bodies) body->let_go.store(true);
}

INSTANTIATE_TEST_SUITE_P(Counts, RyCoStoppableThreadCount, ::testing::Values(0, 1, 2, 3, 40),
                         [](const ::testing::TestParamInfo<std::size_t>& param) {
                           return std::to_string(param.param) + "Bodies";
                         });

namespace {

// Waits, bounded, until the process has made `count` threads in all.
bool await_creations(std::int64_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kGenerousBound;
  while (vexaryco_test::threads_created() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace

// Helpers made ahead of the deadline for bodies that then return by
// themselves before it: nobody is stopped by force, each says it ended by
// itself, and the helpers, with nothing to take, end with the call. The
// first helper's creation is held until the bodies have returned; the
// watcher, made earlier in the grace time, is let through first.
TEST(RyCoStoppableThreadTest, HelpersMadeAheadForBodiesThatThenReturnEndWithNothingTaken) {
  constexpr std::size_t kThreads = 12;
  IgnoringBodies started;
  ASSERT_TRUE(started.start(kThreads));
  std::vector<RyCoStopOutcome> outcomes;
  Latch stopped;
  Latch gate;
  const std::int64_t made = vexaryco_test::threads_created();
  std::thread stopper([&] {
    // Long enough for the test to hold the helpers' creation after the
    // watcher's, a millisecond into it, on a loaded machine.
    outcomes = RyCoStoppableThread::stop_all_within(started.threads, std::chrono::milliseconds(300));
    stopped.count_down();
  });
  // The stopper thread, then the watcher; then the first helper, held.
  // Past a failure the test goes on, so that it ends with every thread.
  EXPECT_TRUE(await_creations(made + 2));
  vexaryco_test::hold_thread_creations(&gate);
  EXPECT_TRUE(await_creations(made + 3));
  for (auto& body : started.bodies) body->let_go.store(true);
  const auto deadline = std::chrono::steady_clock::now() + kGenerousBound;
  for (auto& body : started.bodies) {
    while (!body->returned.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(body->returned.load());
  }
  gate.count_down();
  vexaryco_test::hold_thread_creations(nullptr);
  if (!stopped.wait()) {
    std::fprintf(stderr, "the stop does not return\n");
    std::abort();
  }
  stopper.join();
  EXPECT_TRUE(vexaryco_test::eventually([&] { return vexaryco_test::threads_besides(started.before) == 0; }));
  ASSERT_EQ(outcomes.size(), kThreads);
  for (std::size_t i = 0; i < kThreads; ++i) EXPECT_EQ(outcomes[i], RyCoStopOutcome::ended_by_itself) << i;
}

// A stopper stopped by force just as it makes its helpers, shortly before
// the deadline: it ends, and its helpers end too, whether they had the
// bodies handed over (they stop them all) or not (they give up waiting a
// while after the deadline), rather than waiting for ever or reading the
// stopper's frame once it is gone. Either way each body is stopped by force
// in the end. The first helper's creation is held until the test has seen
// it, and the stop sent then.
namespace {

class StopsAll : public RyCoThread {
 public:
  void run() override {
#if defined(RYCO_TEST_LSAN)
    __lsan_disable();  // what the stopped stopper leaves is left on purpose
#endif
    (void)RyCoStoppableThread::stop_all_within(*threads, std::chrono::milliseconds(100));
    returned.store(true);
  }
  const std::vector<RyCoStoppableThread*>* threads = nullptr;
  std::atomic<bool> returned{false};
};

}  // namespace

TEST(RyCoStoppableThreadTest, AStopperStoppedAsItMakesItsHelpersLeavesThemEnding) {
#if defined(__SANITIZE_THREAD__)
  // The stopped stopper never joins its helpers, which ThreadSanitizer
  // reports as threads leaked.
  GTEST_SKIP() << "ThreadSanitizer reports the helpers that nobody joins";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "ThreadSanitizer reports the helpers that nobody joins";
#endif
#endif
  constexpr std::size_t kThreads = 12;
  IgnoringBodies started;
  ASSERT_TRUE(started.start(kThreads));
  Latch gate;
  StopsAll stopper;
  stopper.threads = &started.threads;
  const std::int64_t made = vexaryco_test::threads_created();
  stopper.start();
  // The stopper, then the watcher; then the first helper, held. Past a
  // failure the test goes on, so that it ends with every thread.
  EXPECT_TRUE(await_creations(made + 2));
  vexaryco_test::hold_thread_creations(&gate);
  EXPECT_TRUE(await_creations(made + 3));
  gate.count_down();
  vexaryco_test::hold_thread_creations(nullptr);
  stopper.stop();
  EXPECT_FALSE(stopper.returned.load());
  const std::vector<RyCoStopOutcome> outcomes =
      RyCoStoppableThread::stop_all_within(started.threads, std::chrono::nanoseconds(0));
  for (std::size_t i = 0; i < kThreads; ++i) EXPECT_EQ(outcomes[i], RyCoStopOutcome::stopped_by_force) << i;
  EXPECT_TRUE(vexaryco_test::eventually([&] { return vexaryco_test::threads_besides(started.before) == 0; }))
      << vexaryco_test::threads_besides(started.before) << " threads left";
  for (std::size_t i = 0; i < kThreads; ++i) EXPECT_FALSE(started.bodies[i]->returned.load()) << i;
  for (auto& body : started.bodies) body->let_go.store(true);
}

// A body that stops its own object: reported, nothing requested; a null
// entry among many: reported, the others stopped.
class StopsItself : public RyCoStoppableThread {
 public:
  void body() override {
    outcome = stop_within(std::chrono::nanoseconds(0));
    requested_after = stop_requested();
    done.count_down();
    while (!wait_for_stop_request(kGenerousBound)) {
    }
  }
  RyCoStopOutcome outcome = RyCoStopOutcome::ended_by_itself;
  bool requested_after = true;
  Latch done;
};

TEST(RyCoStoppableThreadTest, MisuseIsReportedAndStopsNothing) {
  RecordingHook hook;
  StopsItself itself;
  itself.start();
  ASSERT_TRUE(itself.done.wait());
  EXPECT_EQ(itself.outcome, RyCoStopOutcome::not_stopped);
  EXPECT_FALSE(itself.requested_after);
  ASSERT_EQ(hook.count(), 1u);
  EXPECT_EQ(hook.reports()[0].file_name(), "rycostoppablethread.h");
  EXPECT_EQ(itself.stop_within(std::chrono::nanoseconds(kGenerousBound)), RyCoStopOutcome::ended_by_itself);

  hook.clear();
  Body body(Manner::kSleepsUntilRequest);
  ASSERT_TRUE(body.start_and_wait_until_begun());
  const std::vector<RyCoStopOutcome> outcomes =
      RyCoStoppableThread::stop_all_within({nullptr, &body}, std::chrono::nanoseconds(kGenerousBound));
  EXPECT_EQ(outcomes, (std::vector<RyCoStopOutcome>{RyCoStopOutcome::not_stopped, RyCoStopOutcome::ended_by_itself}));
  ASSERT_EQ(hook.count(), 1u);
  EXPECT_EQ(hook.reports()[0].file_name(), "rycostoppablethread.h");
}

// ---------------------------------------------------------------------------
// The token and its callbacks

// A body asleep in a wait of its own, woken by the callback it registered on
// its run's token: on a condition variable, and in a read of a pipe that the
// callback writes to.
class OwnWait : public RyCoStoppableThread {
 public:
  enum class On { kConditionVariable, kPipe };
  explicit OwnWait(On on) : on_(on) {}

  void body() override {
    if (on_ == On::kConditionVariable) {
      std::mutex mutex;
      std::condition_variable woken;
      RyCoStopCallback wake(stop_token(), [&] {
        std::lock_guard<std::mutex> lock(mutex);
        woken.notify_all();
      });
      std::unique_lock<std::mutex> lock(mutex);
      begun.count_down();
      woken.wait(lock, [this] { return stop_requested(); });
    } else {
      int ends[2] = {-1, -1};
#if defined(_WIN32)
      if (_pipe(ends, 64, _O_BINARY) != 0) return;
#else
      if (pipe(ends) != 0) return;
#endif
      {
        RyCoStopCallback wake(stop_token(), [&] {
          const char byte = 1;
#if defined(_WIN32)
          (void)_write(ends[1], &byte, 1);
#else
          (void)!write(ends[1], &byte, 1);
#endif
        });
        begun.count_down();
        char byte = 0;
#if defined(_WIN32)
        (void)_read(ends[0], &byte, 1);
#else
        (void)!read(ends[0], &byte, 1);
#endif
      }
#if defined(_WIN32)
      _close(ends[0]);
      _close(ends[1]);
#else
      close(ends[0]);
      close(ends[1]);
#endif
    }
    returned.store(true);
  }

  Latch begun;
  std::atomic<bool> returned{false};

 private:
  const On on_;
};

TEST(RyCoStoppableThreadTokenTest, ABodyAsleepInItsOwnWaitIsWokenByItsCallback) {
  for (OwnWait::On on : {OwnWait::On::kConditionVariable, OwnWait::On::kPipe}) {
    SCOPED_TRACE(on == OwnWait::On::kPipe ? "pipe" : "condition variable");
    OwnWait body(on);
    body.start();
    ASSERT_TRUE(body.begun.wait());
    // Generous: only a wakeup that failed lets the grace run out.
    EXPECT_EQ(body.stop_within(kGenerousBound), RyCoStopOutcome::ended_by_itself);
    EXPECT_TRUE(body.returned.load());
  }
}

// Code below the body is handed the token, not the thread; the token of an
// ended run keeps its request, the next run's begins without.
class HandsDown : public RyCoStoppableThread {
 public:
  static void work(const RyCoStopToken& token, std::atomic<long>* rounds) {
    while (!token.stop_requested()) rounds->fetch_add(1);
  }
  void body() override {
    token = stop_token();
    begun.count_down();
    work(token, &rounds);
  }
  RyCoStopToken token;
  Latch begun;
  std::atomic<long> rounds{0};
};

TEST(RyCoStoppableThreadTokenTest, TheTokenIsTheRunsAndKeepsWhatItSaw) {
  HandsDown body;
  body.start();
  ASSERT_TRUE(body.begun.wait());
  const RyCoStopToken first = body.token;
  EXPECT_TRUE(first == body.stop_token());
  EXPECT_FALSE(first.stop_requested());
  EXPECT_TRUE(body.request_stop());
  EXPECT_TRUE(vexaryco_test::returns_in_time([&] { body.wait(); }));
  EXPECT_TRUE(first.stop_requested());
  EXPECT_FALSE(first.stop_possible() && !first.stop_requested());
  const RyCoStopToken next = body.stop_token();
  EXPECT_TRUE(next != first);
  EXPECT_FALSE(next.stop_requested());
  EXPECT_TRUE(next.stop_possible());
}

// ---------------------------------------------------------------------------
// Deadlines and lists

// A body that honours the request only after a while.
class SlowToHonour : public RyCoStoppableThread {
 public:
  void body() override {
    begun.count_down();
    while (!wait_for_stop_request(std::chrono::hours(1))) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    returned.store(true);
  }
  Latch begun;
  std::atomic<bool> returned{false};
};

// A grace too large to add to the clock means no deadline, never a deadline
// in the past: the body is waited for.
TEST(RyCoStoppableThreadTest, AGraceTooLargeForTheClockMeansNoDeadline) {
  for (const std::chrono::nanoseconds grace :
       {std::chrono::nanoseconds::max(), std::chrono::nanoseconds(std::chrono::nanoseconds::max().count() - 1),
        std::chrono::nanoseconds(std::chrono::hours(24 * 365 * 250))}) {
    SlowToHonour body;
    body.start();
    ASSERT_TRUE(body.begun.wait());
    RyCoStopOutcome outcome = RyCoStopOutcome::not_stopped;
    EXPECT_TRUE(vexaryco_test::returns_in_time([&] { outcome = body.stop_within(grace); }));
    EXPECT_EQ(outcome, RyCoStopOutcome::ended_by_itself) << grace.count();
    EXPECT_TRUE(body.returned.load());
  }
  SlowToHonour a;
  SlowToHonour b;
  a.start();
  b.start();
  ASSERT_TRUE(a.begun.wait());
  ASSERT_TRUE(b.begun.wait());
  std::vector<RyCoStopOutcome> outcomes;
  EXPECT_TRUE(vexaryco_test::returns_in_time(
      [&] { outcomes = RyCoStoppableThread::stop_all_within({&a, &b}, std::chrono::nanoseconds::max()); }));
  EXPECT_EQ(outcomes, (std::vector<RyCoStopOutcome>{RyCoStopOutcome::ended_by_itself, RyCoStopOutcome::ended_by_itself}));
}

// A thread listed more than once is stopped once, and every entry of it says
// the same; among other threads, and in lists long enough to be sorted.
TEST(RyCoStoppableThreadTest, AThreadListedTwiceIsStoppedOnceAndBothEntriesSaySo) {
  for (const std::size_t others : {std::size_t{0}, std::size_t{20}}) {
    SCOPED_TRACE(others);
    Body honouring(Manner::kSleepsUntilRequest);
    Body ignoring(Manner::kSleepsIgnoringIt);
    std::vector<std::unique_ptr<Body>> more;
    ASSERT_TRUE(honouring.start_and_wait_until_begun());
    ASSERT_TRUE(ignoring.start_and_wait_until_begun());
    std::vector<RyCoStoppableThread*> list{&ignoring, &honouring, &ignoring};
    for (std::size_t i = 0; i < others; ++i) {
      more.push_back(std::make_unique<Body>(Manner::kSleepsUntilRequest));
      ASSERT_TRUE(more.back()->start_and_wait_until_begun());
      list.insert(list.begin() + static_cast<std::ptrdiff_t>(i % list.size()), more.back().get());
    }
    list.push_back(&honouring);
    const std::vector<RyCoStopOutcome> outcomes =
        RyCoStoppableThread::stop_all_within(list, std::chrono::milliseconds(200));
    for (std::size_t i = 0; i < list.size(); ++i) {
      const RyCoStopOutcome expected =
          list[i] == &ignoring ? RyCoStopOutcome::stopped_by_force : RyCoStopOutcome::ended_by_itself;
      EXPECT_EQ(outcomes[i], expected) << i;
    }
    ignoring.let_go.store(true);
    EXPECT_FALSE(ignoring.returned.load());
    // Stopped once: the next run starts and stops as usual.
    ASSERT_TRUE(honouring.start_and_wait_until_begun());
    EXPECT_EQ(honouring.stop_within(kGenerousBound), RyCoStopOutcome::ended_by_itself);
  }
}

// The deprecated stop() is stop_within() with no grace.
TEST(RyCoStoppableThreadTest, TheDeprecatedStopStillRequestsAndForces) {
  Body ignoring(Manner::kSleepsIgnoringIt);
  ASSERT_TRUE(ignoring.start_and_wait_until_begun());
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
  EXPECT_EQ(ignoring.stop(), RyCoStopOutcome::stopped_by_force);
  Body finished(Manner::kPollsTheRequest);
  ASSERT_TRUE(finished.start_and_wait_until_begun());
  EXPECT_TRUE(finished.request_stop());
  EXPECT_TRUE(vexaryco_test::eventually([&] { return finished.returned.load(); }));
  EXPECT_EQ(finished.stop(), RyCoStopOutcome::ended_by_itself);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
  ignoring.let_go.store(true);
}

// ---------------------------------------------------------------------------
// Reached as a RyCoThread

// Started through a RyCoThread reference, or by a thread group, the polite
// thread begins each run afresh, as it does when started directly.
TEST(RyCoStoppableThreadTest, StartedAsARyCoThreadItBeginsEachRunAfresh) {
  Body body(Manner::kSleepsUntilRequest);
  RyCoThread& plain = body;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    body.begun = std::make_shared<Latch>();
    plain.start();
    ASSERT_TRUE(body.begun->wait());
    EXPECT_FALSE(body.saw_request_at_start);
    EXPECT_TRUE(body.request_stop());
    EXPECT_TRUE(vexaryco_test::returns_in_time([&] { plain.wait(); }));
  }
  // A group runs it twice; a request made during the first run is not seen
  // by the second.
  auto* grouped = new Body(Manner::kPollsTheRequest);
  RyCoThreadGroup group;
  group.add_thread(grouped);
  std::thread requester([grouped] {
    if (!grouped->begun->wait()) return;
    (void)grouped->request_stop();
  });
  EXPECT_TRUE(vexaryco_test::returns_in_time([&] { group.run_all_and_wait(); }));
  requester.join();
  EXPECT_FALSE(grouped->saw_request_at_start);
  grouped->begun = std::make_shared<Latch>();
  std::thread second([grouped] {
    if (!grouped->begun->wait()) return;
    EXPECT_FALSE(grouped->saw_request_at_start);
    (void)grouped->request_stop();
  });
  EXPECT_TRUE(vexaryco_test::returns_in_time([&] { group.run_all_and_wait(); }));
  second.join();
}

// A body that loops through wait_for_stop_request() with a tiny timeout,
// so that a forced stop lands anywhere in it, its wakeup's lock held
// included.
class TightWaiter : public RyCoStoppableThread {
 public:
  void body() override {
    saw_request_at_start.store(stop_requested());
    begun->count_down();
    while (!wait_for_stop_request(std::chrono::nanoseconds(1))) loops.fetch_add(1);
  }
  std::shared_ptr<Latch> begun = std::make_shared<Latch>();
  std::atomic<bool> saw_request_at_start{false};
  std::atomic<long> loops{0};
};

// RyCoThread::stop() reached through the base is a plain forced stop. A
// request after it returns, whatever the stop left (the wakeup's lock held,
// say): the request never waits for the stopped body. The next start
// begins afresh, and the polite stop works on.
TEST(RyCoStoppableThreadTest, APlainForcedStopLeavesNothingThatARequestWaitsFor) {
  TightWaiter body;
  RyCoThread& plain = body;
  std::mt19937 random(7);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    body.begun = std::make_shared<Latch>();
    body.start();
    ASSERT_TRUE(body.begun->wait());
    EXPECT_FALSE(body.saw_request_at_start.load());
    const long until = body.loops.load() + static_cast<long>(random() % 200);
    while (body.loops.load() < until) std::this_thread::yield();
    plain.stop();
    EXPECT_TRUE(vexaryco_test::returns_in_time([&] { (void)body.request_stop(); }));
  }
  body.begun = std::make_shared<Latch>();
  body.start();
  ASSERT_TRUE(body.begun->wait());
  EXPECT_EQ(body.stop_within(kGenerousBound), RyCoStopOutcome::ended_by_itself);
  // A polite stop after a plain one, with no start between, and whatever the
  // grace: the body was stopped by force, and nothing waits for it.
  for (const std::chrono::nanoseconds grace : {std::chrono::nanoseconds(kGenerousBound), std::chrono::nanoseconds::max()}) {
    body.begun = std::make_shared<Latch>();
    body.start();
    ASSERT_TRUE(body.begun->wait());
    plain.stop();
    RyCoStopOutcome outcome = RyCoStopOutcome::not_stopped;
    EXPECT_TRUE(vexaryco_test::returns_in_time([&] { outcome = body.stop_within(grace); }));
    EXPECT_EQ(outcome, RyCoStopOutcome::stopped_by_force);
  }
}

// A request from another thread while stop_within() forces the body, in the
// middle of wait_for_stop_request() or not, returns.
TEST(RyCoStoppableThreadTest, ARequestDuringAForcedStopReturns) {
  TightWaiter body;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    body.begun = std::make_shared<Latch>();
    body.start();
    ASSERT_TRUE(body.begun->wait());
    std::atomic<bool> go{false};
    vexaryco_test::BoundedThread requester([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 50; ++i) (void)body.request_stop();
    });
    go.store(true);
    EXPECT_NE(body.stop_within(std::chrono::nanoseconds(0)), RyCoStopOutcome::not_stopped);
    ASSERT_TRUE(requester.finish()) << "a request waits for the stopped body";
  }
}

// ---------------------------------------------------------------------------
// RAII

// What a body saw and did, kept apart from the object so that it can be read
// once the object is gone.
struct Seen {
  Latch begun;
  std::atomic<bool> returned{false};
  std::atomic<bool> let_go{false};
  std::atomic<long> after_return{0};
};

// A body whose state is all in Seen: once it has begun, its stop by the
// base class's destructor needs nothing of the derived part. One that may
// not have begun yet when destruction begins is stopped in the derived
// class's own destructor, since the body could otherwise begin on an object
// half destroyed.
class RaiiBody : public RyCoStoppableThread {
 public:
  RaiiBody(Manner manner, std::shared_ptr<Seen> seen, bool stops_itself)
      : manner_(manner), seen_(std::move(seen)), stops_itself_(stops_itself) {}
  ~RaiiBody() override {
    if (stops_itself_) (void)stop_within(destruction_grace());
  }
  void body() override {
    Seen* const seen = seen_.get();  // the derived part goes first; the test keeps Seen
    const Manner manner = manner_;
    seen->begun.count_down();
    switch (manner) {
      case Manner::kPollsTheRequest:
        while (!stop_requested()) std::this_thread::yield();
        break;
      case Manner::kSleepsUntilRequest:
        while (!wait_for_stop_request(std::chrono::hours(1))) {
        }
        break;
      case Manner::kSleepsIgnoringIt:
        while (!seen->let_go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        seen->after_return.fetch_add(1);
        break;
    }
    seen->returned.store(true);
  }

 private:
  const Manner manner_;
  const std::shared_ptr<Seen> seen_;
  const bool stops_itself_;
};

enum class RaiiState { kNeverStarted, kJustStarted, kHonouring, kSleeping, kIgnoring, kEnded };

struct RaiiCase {
  const char* name;
  RaiiState state;
  Manner manner;
  bool forced;  // stopped by force, and reported
};

void PrintTo(const RaiiCase& c, std::ostream* out) { *out << c.name; }

class RyCoStoppableThreadRaii : public ::testing::TestWithParam<RaiiCase> {};

TEST_P(RyCoStoppableThreadRaii, TheDestructorStopsTheBody) {
  const RaiiCase& c = GetParam();
  RecordingHook hook;
  auto seen = std::make_shared<Seen>();
  auto thread = std::make_unique<RaiiBody>(c.manner, seen, c.state == RaiiState::kJustStarted);
  thread->set_destruction_grace(c.forced ? std::chrono::nanoseconds(std::chrono::milliseconds(20))
                                         : std::chrono::nanoseconds::max());
  switch (c.state) {
    case RaiiState::kNeverStarted:
      break;
    case RaiiState::kJustStarted:
      thread->start();  // destroyed before or as the body begins
      break;
    case RaiiState::kEnded:
      thread->start();
      ASSERT_TRUE(seen->begun.wait());
      EXPECT_TRUE(thread->request_stop());
      thread->wait();
      break;
    default:
      thread->start();
      ASSERT_TRUE(seen->begun.wait());
      break;
  }
  EXPECT_TRUE(vexaryco_test::returns_in_time([&] { thread.reset(); }));
  if (c.state != RaiiState::kNeverStarted) {
    EXPECT_EQ(seen->returned.load(), !c.forced);
  }
  EXPECT_EQ(hook.count(), c.forced ? 1u : 0u);
  if (c.forced) {
    EXPECT_EQ(hook.reports()[0].file_name(), "rycostoppablethread.h");
    seen->let_go.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(seen->after_return.load(), 0) << "the body ran on after the destructor";
  }
}

INSTANTIATE_TEST_SUITE_P(
    States, RyCoStoppableThreadRaii,
    ::testing::Values(RaiiCase{"NeverStarted", RaiiState::kNeverStarted, Manner::kSleepsIgnoringIt, false},
                      RaiiCase{"JustStarted", RaiiState::kJustStarted, Manner::kSleepsUntilRequest, false},
                      RaiiCase{"Honouring", RaiiState::kHonouring, Manner::kPollsTheRequest, false},
                      RaiiCase{"Sleeping", RaiiState::kSleeping, Manner::kSleepsUntilRequest, false},
                      RaiiCase{"Ignoring", RaiiState::kIgnoring, Manner::kSleepsIgnoringIt, true},
                      RaiiCase{"Ended", RaiiState::kEnded, Manner::kSleepsUntilRequest, false}),
    [](const ::testing::TestParamInfo<RaiiCase>& param) { return std::string(param.param.name); });

// A plain RyCoThread destroyed while its body runs is reported; its
// destructor neither stops nor waits (the body, which uses nothing of the
// object, goes on and ends by itself). Destroyed after it ended, nothing is
// reported.
class Detached : public RyCoThread {
 public:
  explicit Detached(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  void run() override {
    const std::shared_ptr<Seen> seen = seen_;
    seen->begun.count_down();
    while (!seen->let_go.load()) std::this_thread::yield();
    seen->returned.store(true);
  }

 private:
  const std::shared_ptr<Seen> seen_;
};

TEST(RyCoThreadDestructionTest, DestroyingARunningThreadIsReported) {
  RecordingHook hook;
  auto seen = std::make_shared<Seen>();
  auto thread = std::make_unique<Detached>(seen);
  thread->start();
  ASSERT_TRUE(seen->begun.wait());
  thread.reset();
  ASSERT_EQ(hook.count(), 1u);
  EXPECT_EQ(hook.reports()[0].file_name(), "rycothread.cpp");
  EXPECT_FALSE(seen->returned.load()) << "the destructor stopped or waited";
  seen->let_go.store(true);
  EXPECT_TRUE(vexaryco_test::eventually([&] { return seen->returned.load(); }));

  hook.clear();
  auto ended_seen = std::make_shared<Seen>();
  ended_seen->let_go.store(true);
  auto ended = std::make_unique<Detached>(ended_seen);
  ended->start();
  ended->wait();
  const Detached copy = *ended;  // a copy shares the record, runs no body
  ended.reset();
  EXPECT_EQ(hook.count(), 0u);
}

// ---------------------------------------------------------------------------
// The grace loop and the forced stops

// Spins in its own code, ignoring the request, where a forced stop lands at
// once (not in the clock's code, which counts as the system's).
class Spinner : public RyCoStoppableThread {
 public:
  void body() override {
    begun->count_down();
    for (;;) spins.fetch_add(1, std::memory_order_relaxed);
  }
  std::shared_ptr<Latch> begun = std::make_shared<Latch>();
  std::atomic<long> spins{0};
};

// How late a sleep of `d` ends on this system, the median of a few.
std::chrono::nanoseconds sleep_lateness(std::chrono::microseconds d) {
  std::vector<std::chrono::nanoseconds> late;
  for (int i = 0; i < 9; ++i) {
    const auto before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(d);
    late.push_back(std::chrono::steady_clock::now() - before - d);
  }
  std::sort(late.begin(), late.end());
  return late[late.size() / 2];
}

// How long stop_within(grace) takes beyond `grace`, for a spinner.
std::chrono::nanoseconds beyond(Spinner& spinner, std::chrono::microseconds grace) {
  spinner.begun = std::make_shared<Latch>();
  spinner.start();
  if (!spinner.begun->wait()) return std::chrono::nanoseconds::max();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(spinner.stop_within(grace), RyCoStopOutcome::stopped_by_force);
  return std::chrono::steady_clock::now() - before - grace;
}

// The forced stop comes at the deadline, not at the end of a pause that
// runs past it: over graces that end anywhere within the loop's longest
// pauses, a stop takes about as long beyond its grace as a stop with no
// grace takes, plus a sleep's own lateness, where an uncut pause would add
// half a millisecond on average. Each graced stop is paired with one
// without, so that the machine's load weighs on both alike.
TEST(RyCoStoppableThreadTimingTest, TheGraceLoopSleepsNoPastTheDeadline) {
  const std::chrono::nanoseconds lateness = sleep_lateness(std::chrono::microseconds(50));
  if (lateness > std::chrono::microseconds(300)) {
    GTEST_SKIP() << "sleeps here end " << lateness.count() << " ns late: too coarse to tell";
  }
  if (kSanitized) GTEST_SKIP() << "timed";
#if defined(_WIN32)
  // Sleeps shorter than a millisecond end at the next millisecond here, or
  // at the system's tick: a sleep cut at the deadline ends as late as one
  // that is not.
  GTEST_SKIP() << "sleeps end on whole milliseconds here";
#endif
  Spinner spinner;
  std::mt19937 random(11);
  // The best of three tries, so that a while of load on the machine does
  // not fail it; an uncut pause fails every try.
  std::chrono::nanoseconds best = std::chrono::nanoseconds::max();
  for (int attempt = 0; attempt < 3 && best >= std::chrono::microseconds(250); ++attempt) {
    std::vector<std::chrono::nanoseconds> extra;
    for (int round = 0; round < 21; ++round) {
      const std::chrono::nanoseconds at_once = beyond(spinner, std::chrono::microseconds(0));
      const std::chrono::nanoseconds late = sleep_lateness(std::chrono::microseconds(50));
      const auto grace = std::chrono::microseconds(2000 + random() % 3000);
      extra.push_back(beyond(spinner, grace) - at_once - late);
    }
    std::sort(extra.begin(), extra.end());
    best = std::min(best, extra[extra.size() / 2]);
  }
  EXPECT_LT(best, std::chrono::microseconds(250))
      << "a stop with a grace took a median " << best.count()
      << " ns longer beyond it than one without, less a sleep's lateness, at best of three";
}

// A body that returns at about the deadline: counted as having ended by
// itself whenever it returned before the forced stop landed, which it tells
// by a note written as the very last thing it does. It counts its time in
// spins of its own code, where a forced stop lands at once (in the clock's
// code it would be put off until the body leaves it).
class ReturnsAtTheDeadline : public RyCoStoppableThread {
 public:
  void body() override {
    begun->count_down();
    while (!stop_requested()) {
    }
    for (long i = 0; i < spins; ++i) counter.fetch_add(1, std::memory_order_relaxed);
    returned.store(true);
  }
  std::shared_ptr<Latch> begun = std::make_shared<Latch>();
  long spins = 0;
  std::atomic<long> counter{0};
  std::atomic<bool> returned{false};
};

// Spins of ReturnsAtTheDeadline's loop to a microsecond, about.
long spins_per_microsecond() {
  std::atomic<long> counter{0};
  constexpr long kSpins = 2000000;
  const auto before = std::chrono::steady_clock::now();
  for (long i = 0; i < kSpins; ++i) counter.fetch_add(1, std::memory_order_relaxed);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before);
  return std::max<long>(1, kSpins / std::max<long>(1, static_cast<long>(took.count())));
}


TEST(RyCoStoppableThreadTimingTest, ABodyThatReturnedBeforeTheForcedStopLandedEndedByItself) {
  if (kSanitized) {
    // The sanitizers' code runs in the body's return (a frame given back, a
    // function's exit noted), where the stop is put off, so that it lands
    // just after: between the note and the return itself.
    GTEST_SKIP() << "the sanitizers' runtime runs between the note and the return";
  }
  const long per_microsecond = spins_per_microsecond();
  ReturnsAtTheDeadline body;
  std::mt19937 random(5);
  int returned_and_forced = 0;
  int forced = 0;
  for (int round = 0; round < 150; ++round) {
    body.begun = std::make_shared<Latch>();
    body.returned.store(false);
    constexpr long kGraceMicroseconds = 300;
    body.spins = per_microsecond * (kGraceMicroseconds - 50 + static_cast<long>(random() % 200));
    body.start();
    ASSERT_TRUE(body.begun->wait());
    const RyCoStopOutcome outcome = body.stop_within(std::chrono::microseconds(kGraceMicroseconds));
    if (outcome == RyCoStopOutcome::stopped_by_force) ++forced;
    if (outcome == RyCoStopOutcome::stopped_by_force && body.returned.load()) ++returned_and_forced;
    if (outcome == RyCoStopOutcome::ended_by_itself) {
      EXPECT_TRUE(body.returned.load()) << round;
    }
  }
  // A forced stop landing between the note and the return itself is a few
  // instructions wide: at most one such round.
  EXPECT_LE(returned_and_forced, 1) << "of " << forced << " forced";
}

// A body whose forced stop takes a few milliseconds however quick the stop
// itself is, so that stops made side by side show against stops made one
// after another: it runs pool runs of one task that sleeps 4 ms, again and
// again, and a stop during a pool run acts once the run is done.
class Asleep : public RyCoStoppableThread {
 public:
  void body() override {
    begun->count_down();
    RyCoTaskManager manager(2);
    for (;;) {
      add_callable_task(manager, [] { std::this_thread::sleep_for(std::chrono::milliseconds(4)); });
      manager.run_tasks_and_wait();
    }
  }
  std::shared_ptr<Latch> begun = std::make_shared<Latch>();
};

std::chrono::nanoseconds time_to_stop(std::vector<Asleep>& bodies) {
  std::vector<RyCoStoppableThread*> list;
  for (Asleep& body : bodies) {
    body.begun = std::make_shared<Latch>();
    body.start();
    list.push_back(&body);
  }
  for (Asleep& body : bodies) {
    if (!body.begun->wait()) return std::chrono::nanoseconds::max();
  }
  const auto before = std::chrono::steady_clock::now();
  const std::vector<RyCoStopOutcome> outcomes = RyCoStoppableThread::stop_all_within(list, std::chrono::nanoseconds(0));
  const auto taken = std::chrono::steady_clock::now() - before;
  for (RyCoStopOutcome outcome : outcomes) EXPECT_EQ(outcome, RyCoStopOutcome::stopped_by_force);
  return taken;
}

// The forced stops run side by side, each stopper taking the next body from
// the common cursor: many bodies take well under half the time of as many
// stops one after another, where helpers walking the list each on its own
// take about the serial time.
TEST(RyCoStoppableThreadTimingTest, ForcedStopsRunSideBySide) {
#if defined(_WIN32)
  // Measured under wine, making the helper threads costs about as much as
  // the stops they share: 36 bodies took about three fifths of the time of
  // 36 single stops there, too close to the cursor's slip to tell apart.
  GTEST_SKIP() << "helper threads cost about what the stops do here";
#endif
  if (kSanitized) GTEST_SKIP() << "timed";
  std::vector<Asleep> one(1);
  std::vector<std::chrono::nanoseconds> singles;
  for (int i = 0; i < 5; ++i) singles.push_back(time_to_stop(one));
  std::sort(singles.begin(), singles.end());
  const std::chrono::nanoseconds single = singles[singles.size() / 2];
  constexpr std::size_t kBodies = 36;  // 12 helpers and the caller
  std::vector<Asleep> many(kBodies);
  std::vector<std::chrono::nanoseconds> all;
  for (int i = 0; i < 3; ++i) all.push_back(time_to_stop(many));
  std::sort(all.begin(), all.end());
  EXPECT_LT(all[1] * 2, single * static_cast<long>(kBodies))
      << kBodies << " bodies took " << all[1].count() << " ns, one " << single.count() << " ns";
}

}  // namespace
