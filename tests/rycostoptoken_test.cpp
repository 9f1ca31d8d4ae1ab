// The stop token: a source's one request, the tokens that see it, and the
// callbacks that it runs, by std::stop_callback's rules (where they run, how
// often, what a deregistration waits for); the conversions to and from
// std::stop_token where the standard library has them. Built twice: as C++17,
// and as C++20 where the compiler offers std::stop_token.
#include "rycostoptoken.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bounded_thread.h"
#include "latch.h"

namespace {

using vexaryco_test::BoundedThread;
using vexaryco_test::kGenerousBound;
using vexaryco_test::Latch;

// Where and how often a callback ran.
struct Runs {
  std::atomic<int> count{0};
  std::atomic<std::thread::id> on{};
  void note() {
    on.store(std::this_thread::get_id());
    count.fetch_add(1);
  }
};

struct Noting {
  Runs* runs;
  void operator()() const { runs->note(); }
};

// Who requests, relative to the registration, and from which thread.
enum class Request { kNone, kBeforeOnThisThread, kAfterOnThisThread, kAfterOnAnotherThread, kBeforeOnAnotherThread };

struct TokenCase {
  const char* name;
  Request request;
  bool runs;             // the callback runs (once)
  bool on_registering;   // on the registering thread (else on the requester)
};

void PrintTo(const TokenCase& c, std::ostream* out) { *out << c.name; }

class RyCoStopCallbackCase : public ::testing::TestWithParam<TokenCase> {};

bool request_on_another_thread(RyCoStopSource& source, std::thread::id* requester) {
  bool made = false;
  std::thread other([&] {
    *requester = std::this_thread::get_id();
    made = source.request_stop();
  });
  other.join();
  return made;
}

TEST_P(RyCoStopCallbackCase, RunsOnceWhereTheRulesSay) {
  const TokenCase& c = GetParam();
  RyCoStopSource source;
  std::thread::id requester = std::this_thread::get_id();
  if (c.request == Request::kBeforeOnThisThread) {
    EXPECT_TRUE(source.request_stop());
  }
  if (c.request == Request::kBeforeOnAnotherThread) {
    EXPECT_TRUE(request_on_another_thread(source, &requester));
  }
  Runs runs;
  {
    RyCoStopCallback<Noting> callback(source.get_token(), Noting{&runs});
    const bool before = c.request == Request::kBeforeOnThisThread || c.request == Request::kBeforeOnAnotherThread;
    EXPECT_EQ(runs.count.load(), before ? 1 : 0) << "a callback registered after the request runs in the constructor";
    if (c.request == Request::kAfterOnThisThread) {
      EXPECT_TRUE(source.request_stop());
    }
    if (c.request == Request::kAfterOnAnotherThread) {
      EXPECT_TRUE(request_on_another_thread(source, &requester));
    }
    // Done by the time request_stop() returned.
    EXPECT_EQ(runs.count.load(), c.runs ? 1 : 0);
    if (c.request != Request::kNone) {
      EXPECT_FALSE(source.request_stop()) << "a second request said it made the request";
    }
  }
  // Deregistered: a request now runs nothing.
  (void)source.request_stop();
  EXPECT_EQ(runs.count.load(), c.runs ? 1 : 0) << "run again";
  if (c.runs) {
    EXPECT_EQ(runs.on.load(), c.on_registering ? std::this_thread::get_id() : requester);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RyCoStopCallbackCase,
    ::testing::Values(TokenCase{"NoRequest", Request::kNone, false, false},
                      TokenCase{"RequestBeforeOnThisThread", Request::kBeforeOnThisThread, true, true},
                      TokenCase{"RequestBeforeOnAnotherThread", Request::kBeforeOnAnotherThread, true, true},
                      TokenCase{"RequestAfterOnThisThread", Request::kAfterOnThisThread, true, true},
                      TokenCase{"RequestAfterOnAnotherThread", Request::kAfterOnAnotherThread, true, false}),
    [](const ::testing::TestParamInfo<TokenCase>& param) { return std::string(param.param.name); });

TEST(RyCoStopTokenTest, TokensShareTheSourcesOneRequest) {
  RyCoStopSource source;
  const RyCoStopToken token = source.get_token();
  RyCoStopToken copy = token;
  const RyCoStopSource other_source = source;
  EXPECT_TRUE(token == copy);
  EXPECT_TRUE(token == other_source.get_token());
  EXPECT_TRUE(token != RyCoStopSource().get_token());
  EXPECT_FALSE(copy.stop_requested());
  EXPECT_TRUE(copy.stop_possible());
  EXPECT_TRUE(source.request_stop());
  EXPECT_FALSE(RyCoStopSource(other_source).request_stop());
  EXPECT_TRUE(copy.stop_requested());
  EXPECT_TRUE(other_source.stop_requested());
  RyCoStopToken moved = std::move(copy);
  EXPECT_TRUE(moved.stop_requested());
  EXPECT_FALSE(copy.stop_possible());  // NOLINT(bugprone-use-after-move): a moved-from token has no state
}

// stop_possible(): false with no state, true while a source lives, and after
// the last source only if the request was made.
TEST(RyCoStopTokenTest, AStopIsPossibleWhileASourceLivesOrOnceRequested) {
  EXPECT_FALSE(RyCoStopToken().stop_possible());
  EXPECT_FALSE(RyCoStopToken().stop_requested());
  RyCoStopToken unrequested;
  RyCoStopToken requested;
  {
    RyCoStopSource a;
    RyCoStopSource b;
    unrequested = a.get_token();
    requested = b.get_token();
    EXPECT_TRUE(b.request_stop());
    EXPECT_TRUE(unrequested.stop_possible());
  }
  EXPECT_FALSE(unrequested.stop_possible());
  EXPECT_FALSE(unrequested.stop_requested());
  EXPECT_TRUE(requested.stop_possible());
  EXPECT_TRUE(requested.stop_requested());

  RyCoStopSource source;
  RyCoStopSource taken = std::move(source);
  EXPECT_FALSE(source.stop_possible());  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(source.request_stop());   // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(taken.stop_possible());
}

// A callback on a token with no state registers nothing and never runs; a
// deregistered one never runs.
TEST(RyCoStopCallbackTest, NoStateOrDeregisteredNeverRuns) {
  Runs runs;
  { RyCoStopCallback<Noting> callback(RyCoStopToken(), Noting{&runs}); }
  RyCoStopSource source;
  { RyCoStopCallback<Noting> callback(source.get_token(), Noting{&runs}); }
  EXPECT_TRUE(source.request_stop());
  EXPECT_EQ(runs.count.load(), 0);
}

// Every callback runs once, newest first; one that a callback running before
// it deregisters is skipped.
TEST(RyCoStopCallbackTest, TheRequestRunsEachNewestFirst) {
  RyCoStopSource source;
  std::vector<int> order;
  auto first = std::make_unique<RyCoStopCallback<std::function<void()>>>(source.get_token(),
                                                                          [&] { order.push_back(1); });
  std::unique_ptr<RyCoStopCallback<std::function<void()>>> dropped(
      new RyCoStopCallback<std::function<void()>>(source.get_token(), [&] { order.push_back(2); }));
  RyCoStopCallback<std::function<void()>> last(source.get_token(), [&] {
    order.push_back(3);
    dropped.reset();
  });
  EXPECT_TRUE(source.request_stop());
  EXPECT_EQ(order, (std::vector<int>{3, 1}));
}

// A callback destroying its own registration from within its invocation does
// not wait for itself, and the request goes on with the others.
TEST(RyCoStopCallbackTest, ACallbackMayDeregisterItself) {
  RyCoStopSource source;
  Runs other;
  RyCoStopCallback<Noting> older(source.get_token(), Noting{&other});
  std::unique_ptr<RyCoStopCallback<std::function<void()>>> self;
  std::atomic<bool> destroyed{false};
  self.reset(new RyCoStopCallback<std::function<void()>>(source.get_token(), [&] {
    std::atomic<bool>* const noted = &destroyed;  // the closure goes with the callback
    self.reset();
    noted->store(true);
  }));
  BoundedThread requester([&source] { (void)source.request_stop(); });
  ASSERT_TRUE(requester.finish()) << "the callback waited for itself";
  EXPECT_TRUE(destroyed.load());
  EXPECT_EQ(other.count.load(), 1);
}

// The destructor of a callback that the request is running on another thread
// returns only once it has returned.
TEST(RyCoStopCallbackTest, ADeregistrationWaitsForARunningCallback) {
  RyCoStopSource source;
  auto entered = std::make_shared<Latch>();
  auto leave = std::make_shared<Latch>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto callback = std::make_unique<RyCoStopCallback<std::function<void()>>>(source.get_token(), [=] {
    entered->count_down();
    (void)leave->wait();
    finished->store(true);
  });
  BoundedThread requester([&source] { (void)source.request_stop(); });
  ASSERT_TRUE(entered->wait());
  std::atomic<bool> destroyed{false};
  BoundedThread destroyer([&] {
    callback.reset();
    destroyed.store(true);
    EXPECT_TRUE(finished->load()) << "the destructor returned while the callback ran";
  });
  // The destructor is now waiting, or about to; it cannot return before the
  // callback does.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(destroyed.load());
  leave->count_down();
  ASSERT_TRUE(destroyer.finish());
  ASSERT_TRUE(requester.finish());
  EXPECT_TRUE(destroyed.load());
}

// Registrations and deregistrations racing a request: each callback runs at
// most once, never after its destructor has returned, and in its
// constructor if the request came first.
TEST(RyCoStopCallbackTest, RegistrationsRacingARequest) {
  constexpr int kRounds = 300;
  constexpr int kRacers = 4;
  for (int round = 0; round < kRounds; ++round) {
    RyCoStopSource source;
    Latch go;
    std::atomic<int> failures{0};
    std::vector<std::thread> racers;
    for (int r = 0; r < kRacers; ++r) {
      racers.emplace_back([&, r] {
        if (!go.wait()) return;
        for (int i = 0; i < 20; ++i) {
          auto runs = std::make_shared<std::atomic<int>>(0);
          auto after = std::make_shared<std::atomic<bool>>(false);
          const bool requested_before = source.stop_requested();
          {
            RyCoStopCallback<std::function<void()>> callback(source.get_token(), [runs, after] {
              if (after->load()) runs->fetch_add(100);  // ran after the destructor
              runs->fetch_add(1);
            });
            if (requested_before && runs->load() != 1) failures.fetch_add(1);
            if ((i + r) % 3 == 0) std::this_thread::yield();
          }
          after->store(true);
          if (runs->load() > 1) failures.fetch_add(1);
        }
      });
    }
    go.count_down();
    std::this_thread::yield();
    (void)source.request_stop();
    for (auto& racer : racers) racer.join();
    ASSERT_EQ(failures.load(), 0) << "round " << round;
  }
}

// A body asleep on its own condition variable, woken by the callback that
// the request runs: the usual way to make a wait of one's own stoppable.
TEST(RyCoStopCallbackTest, WakesASleeperOnItsOwnConditionVariable) {
  RyCoStopSource source;
  Latch asleep;
  std::atomic<bool> woke{false};
  BoundedThread sleeper([&, token = source.get_token()] {
    std::mutex mutex;
    std::condition_variable_any woken;
    RyCoStopCallback wake(token, [&] {
      std::lock_guard<std::mutex> lock(mutex);
      woken.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    asleep.count_down();
    woken.wait(lock, [&] { return token.stop_requested(); });
    woke.store(true);
  });
  ASSERT_TRUE(asleep.wait());
  EXPECT_TRUE(source.request_stop());
  ASSERT_TRUE(sleeper.finish());
  EXPECT_TRUE(woke.load());
}

// A callable that throws: the request is noexcept, so the process ends
// through std::terminate, as with std::stop_callback.
#if GTEST_HAS_DEATH_TEST
TEST(RyCoStopCallbackDeathTest, ACallbackThatThrowsEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::set_terminate([] {
          std::fputs("terminate called\n", stderr);
          std::abort();
        });
        RyCoStopSource source;
        RyCoStopCallback throwing(source.get_token(), [] { throw std::runtime_error("from a callback"); });
        (void)source.request_stop();
      },
      "terminate called");
  EXPECT_DEATH(
      {
        std::set_terminate([] {
          std::fputs("terminate called\n", stderr);
          std::abort();
        });
        RyCoStopSource source;
        (void)source.request_stop();
        RyCoStopCallback throwing(source.get_token(), [] { throw std::runtime_error("at registration"); });
      },
      "terminate called");
}
#endif

#if defined(__cpp_lib_jthread)

// A std::stop_token made from a source or a token follows its request: at
// once if the request came first, else inside request_stop(), with its
// std::stop_callbacks run on the requesting thread.
TEST(RyCoStopTokenStdTest, AStdTokenFollowsTheSource) {
  RyCoStopSource source;
  const std::stop_token from_source = ryco_std_stop_token(source);
  const std::stop_token from_token = ryco_std_stop_token(source.get_token());
  EXPECT_TRUE(from_source.stop_possible());
  EXPECT_FALSE(from_source.stop_requested());
  std::atomic<std::thread::id> ran_on{};
  std::stop_callback callback(from_token, [&] { ran_on.store(std::this_thread::get_id()); });
  std::thread::id requester;
  std::thread other([&] {
    requester = std::this_thread::get_id();
    EXPECT_TRUE(source.request_stop());
    EXPECT_TRUE(from_source.stop_requested()) << "not requested by the time request_stop() returned";
  });
  other.join();
  EXPECT_TRUE(from_token.stop_requested());
  EXPECT_EQ(ran_on.load(), requester);

  EXPECT_TRUE(ryco_std_stop_token(source).stop_requested()) << "made after the request";
  EXPECT_FALSE(ryco_std_stop_token(RyCoStopToken()).stop_possible());
}

TEST(RyCoStopTokenStdTest, AStdTokenOutlivesTheState) {
  std::stop_token kept;
  {
    RyCoStopSource source;
    kept = ryco_std_stop_token(source);
  }
  EXPECT_FALSE(kept.stop_possible());
  EXPECT_FALSE(kept.stop_requested());
}

// A RyCoStopToken from a std::stop_token, through the bridge: requested by
// the std::stop_source's request, on its thread, or at once if it came first.
TEST(RyCoStopTokenStdTest, ABridgeFollowsAStdToken) {
  std::stop_source std_source;
  RyCoStopBridge bridge(std_source.get_token());
  const RyCoStopToken token = bridge.get_token();
  Runs runs;
  RyCoStopCallback<Noting> callback(token, Noting{&runs});
  EXPECT_FALSE(token.stop_requested());
  std::thread::id requester;
  std::thread other([&] {
    requester = std::this_thread::get_id();
    EXPECT_TRUE(std_source.request_stop());
  });
  other.join();
  EXPECT_TRUE(token.stop_requested());
  EXPECT_EQ(runs.count.load(), 1);
  EXPECT_EQ(runs.on.load(), requester);

  RyCoStopBridge late(std_source.get_token());
  EXPECT_TRUE(late.get_token().stop_requested()) << "a bridge made after the request";

  // std::jthread hands its body a std::stop_token: code that takes a
  // RyCoStopToken sees its request.
  std::atomic<bool> saw{false};
  {
    std::jthread worker([&](std::stop_token stop) {
      RyCoStopBridge follow(stop);
      const RyCoStopToken mine = follow.get_token();
      const auto until = std::chrono::steady_clock::now() + kGenerousBound;
      while (!mine.stop_requested() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      saw.store(mine.stop_requested());
    });
  }  // requests and joins
  EXPECT_TRUE(saw.load());
}

#endif  // __cpp_lib_jthread

}  // namespace
