// The polite stop: a body that honours the request ends by itself, one that
// ignores it is stopped by force once the grace time has passed, and each
// stop says which; many threads at once; the misuse it reports.
#include "rycostoppablethread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "latch.h"
#include "recording_hook.h"
#include "thread_refusal.h"

namespace {

using vexaryco_test::kGenerousBound;
using vexaryco_test::Latch;
using vexaryco_test::RecordingHook;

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
  EXPECT_FALSE(body.request_stop()) << "a second request said it made the request";
  // The body sees the request and returns; no stop needed.
  EXPECT_TRUE(vexaryco_test::returns_in_time([&] { body.wait(); }));
  EXPECT_TRUE(body.returned.load());
  EXPECT_EQ(body.stop_within(std::chrono::nanoseconds(0)), RyCoStopOutcome::ended_by_itself);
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
  for (std::size_t i = 0; i < kThreads; ++i) {
    bodies.push_back(std::make_unique<Body>(Manner::kSleepsIgnoringIt));
    threads.push_back(bodies.back().get());
    ASSERT_TRUE(bodies.back()->start_and_wait_until_begun());
  }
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
                                           RefusalCase{"EveryHelperRefused", static_cast<std::int64_t>(kRefusalBodies)}),
                         [](const ::testing::TestParamInfo<RefusalCase>& param) { return std::string(param.param.name); });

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

}  // namespace
