// The fork-join team (rycoteam.h): every thread index runs once per run, by
// one thread, never two with the same index at once; index 0 on the calling
// thread; the members outlive a run and end with the team; runs back to back,
// from several threads and from inside a run; the body's exceptions; refused
// thread creation and running out of memory at the first run; and the range
// helpers on a team: every index once, whole grains, exceptions, stop
// tokens, chunk bodies, the reduction (the manager's result to the bit) and
// parallel_invoke, and all of them from inside a run.
#include "rycoteam.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "allocation_failure.h"
#include "latch.h"
#include "recording_hook.h"
#include "rycotaskmanager.h"
#include "thread_census.h"
#include "thread_refusal.h"

namespace {

using vexaryco_test::eventually;
using vexaryco_test::Latch;
using vexaryco_test::RecordingHook;
using vexaryco_test::returns_in_time;

// What a run saw of each thread index: how often it ran, on which thread,
// and whether two calls with the same index ever overlapped.
class IndexLedger {
 public:
  explicit IndexLedger(std::uint64_t size) : runs_(size), inside_(size), threads_(size) {}

  void enter(std::uint64_t index) {
    ASSERT_LT(index, runs_.size());
    if (inside_[index].exchange(true)) overlapped_.store(true);
    runs_[index].fetch_add(1);
    threads_[index] = std::this_thread::get_id();
  }
  void leave(std::uint64_t index) { inside_[index].store(false); }

  std::uint64_t runs(std::uint64_t index) const { return runs_[index].load(); }
  std::thread::id thread(std::uint64_t index) const { return threads_[index]; }
  bool overlapped() const { return overlapped_.load(); }

 private:
  std::vector<std::atomic<std::uint64_t>> runs_;
  std::vector<std::atomic<bool>> inside_;
  std::vector<std::thread::id> threads_;
  std::atomic<bool> overlapped_{false};
};

// Team sizes: 0 (counts as 1), 1 (no member thread), 2 and many.
class RyCoTeamTest : public ::testing::TestWithParam<std::uint64_t> {
 protected:
  std::uint64_t size() const { return GetParam() == 0 ? 1 : GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Sizes, RyCoTeamTest, ::testing::Values(0, 1, 2, 3, 16));

TEST_P(RyCoTeamTest, EveryIndexRunsOnceAndIndexZeroOnTheCallingThread) {
  RyCoTeam team(GetParam());
  ASSERT_EQ(team.number_of_threads(), size());
  IndexLedger ledger(size());
  team.run([&](std::uint64_t index) {
    ledger.enter(index);
    ledger.leave(index);
  });
  for (std::uint64_t index = 0; index < size(); ++index) EXPECT_EQ(ledger.runs(index), 1u) << "index " << index;
  EXPECT_EQ(ledger.thread(0), std::this_thread::get_id());
  EXPECT_FALSE(ledger.overlapped());
}

// Each index waits for all the others: every member must be at its own
// index at once, so the indices run on distinct threads, none the caller's
// but index 0.
TEST_P(RyCoTeamTest, EachMemberRunsItsOwnIndexOnAThreadOfItsOwn) {
  RyCoTeam team(GetParam());
  IndexLedger ledger(size());
  Latch all(static_cast<std::int64_t>(size()));
  std::atomic<bool> met{true};
  team.run([&](std::uint64_t index) {
    ledger.enter(index);
    all.count_down();
    if (!all.wait()) met.store(false);
    ledger.leave(index);
  });
  ASSERT_TRUE(met.load());
  std::set<std::thread::id> threads;
  for (std::uint64_t index = 0; index < size(); ++index) threads.insert(ledger.thread(index));
  EXPECT_EQ(threads.size(), size());
  EXPECT_EQ(ledger.thread(0), std::this_thread::get_id());
}

// Runs back to back, with and without work: the members of one run must not
// take part in the next before it starts, nor miss it, nor run an index twice.
TEST_P(RyCoTeamTest, ManyRunsBackToBackRunEachIndexOncePerRun) {
  RyCoTeam team(GetParam());
  IndexLedger ledger(size());
  constexpr std::uint64_t kRuns = 2000;
  for (std::uint64_t run = 0; run < kRuns; ++run) {
    team.run([&](std::uint64_t index) {
      ledger.enter(index);
      if (run % 3 == 0) std::this_thread::yield();
      ledger.leave(index);
    });
  }
  for (std::uint64_t index = 0; index < size(); ++index) EXPECT_EQ(ledger.runs(index), kRuns) << "index " << index;
  EXPECT_FALSE(ledger.overlapped());
}

TEST_P(RyCoTeamTest, ABodyTakingNoArgumentIsCalledOncePerIndex) {
  RyCoTeam team(GetParam());
  std::atomic<std::uint64_t> calls{0};
  team.run([&] { calls.fetch_add(1); });
  EXPECT_EQ(calls.load(), size());
}

// Several threads run one team at once: the runs are taken one after
// another, each caller index 0 of its own.
TEST_P(RyCoTeamTest, RunsFromSeveralThreadsAreTakenOneAfterAnother) {
  RyCoTeam team(GetParam());
  IndexLedger ledger(size());
  constexpr int kCallers = 3;
  constexpr std::uint64_t kRuns = 300;
  std::atomic<int> index_zero_elsewhere{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      const std::thread::id self = std::this_thread::get_id();
      for (std::uint64_t run = 0; run < kRuns; ++run) {
        team.run([&](std::uint64_t index) {
          ledger.enter(index);
          if (index == 0 && std::this_thread::get_id() != self) index_zero_elsewhere.fetch_add(1);
          ledger.leave(index);
        });
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  for (std::uint64_t index = 0; index < size(); ++index) {
    EXPECT_EQ(ledger.runs(index), kCallers * kRuns) << "index " << index;
  }
  EXPECT_EQ(index_zero_elsewhere.load(), 0);
  EXPECT_FALSE(ledger.overlapped());
}

// A run of the same team from inside one of its bodies would wait for the
// run it is part of: reported, nothing run; the outer run completes.
TEST_P(RyCoTeamTest, ARunFromInsideARunOfTheSameTeamIsReportedAndRunsNothing) {
  RyCoTeam team(GetParam());
  RecordingHook hook;
  std::atomic<std::uint64_t> outer{0};
  std::atomic<std::uint64_t> inner{0};
  team.run([&](std::uint64_t) {
    outer.fetch_add(1);
    team.run([&](std::uint64_t) { inner.fetch_add(1); });
  });
  EXPECT_EQ(outer.load(), size());
  EXPECT_EQ(inner.load(), 0u);
  ASSERT_EQ(hook.count(), size());
  EXPECT_EQ(hook.reports()[0].file_name(), "rycoteam.h");
  // Still usable.
  team.run([&](std::uint64_t) { inner.fetch_add(1); });
  EXPECT_EQ(inner.load(), size());
}

// Another team may be run from a body: the member is that run's index 0.
TEST_P(RyCoTeamTest, ABodyMayRunAnotherTeam) {
  RyCoTeam team(GetParam());
  RyCoTeam inner_team(2);
  RecordingHook hook;
  std::atomic<std::uint64_t> inner{0};
  std::atomic<bool> zero_elsewhere{false};
  team.run([&](std::uint64_t) {
    const std::thread::id self = std::this_thread::get_id();
    inner_team.run([&](std::uint64_t index) {
      inner.fetch_add(1);
      if (index == 0 && std::this_thread::get_id() != self) zero_elsewhere.store(true);
    });
  });
  EXPECT_EQ(inner.load(), 2 * size());
  EXPECT_FALSE(zero_elsewhere.load());
  EXPECT_EQ(hook.count(), 0u);
}

// The first exception reaches the caller; the other indices run to their end;
// the team stays usable.
TEST_P(RyCoTeamTest, ABodysExceptionReachesTheCallerOnceEveryIndexIsDone) {
  RyCoTeam team(GetParam());
  const std::uint64_t thrower = size() - 1;
  IndexLedger ledger(size());
  std::atomic<std::uint64_t> finished{0};
  EXPECT_THROW(team.run([&](std::uint64_t index) {
    ledger.enter(index);
    ledger.leave(index);
    if (index == thrower) throw std::runtime_error("thrower");
    finished.fetch_add(1);
  }),
               std::runtime_error);
  EXPECT_EQ(finished.load(), size() - 1);
  for (std::uint64_t index = 0; index < size(); ++index) EXPECT_EQ(ledger.runs(index), 1u);
  // Every index throws: one of them comes through, the run still completes.
  std::atomic<std::uint64_t> entered{0};
  try {
    team.run([&](std::uint64_t index) {
      entered.fetch_add(1);
      throw static_cast<int>(index);
    });
    ADD_FAILURE() << "no exception";
  } catch (int index) {
    EXPECT_LT(static_cast<std::uint64_t>(index), size());
  }
  EXPECT_EQ(entered.load(), size());
  std::atomic<std::uint64_t> after{0};
  team.run([&] { after.fetch_add(1); });
  EXPECT_EQ(after.load(), size());
}

TEST_P(RyCoTeamTest, ATeamNeverRunStartsNoThread) {
  const std::int64_t before = vexaryco_test::threads_created();
  { RyCoTeam team(GetParam()); }
  EXPECT_EQ(vexaryco_test::threads_created(), before);
}

// The members start once, at the first run, and are kept.
TEST_P(RyCoTeamTest, TheMembersStartAtTheFirstRunAndAreKept) {
  RyCoTeam team(GetParam());
  const std::int64_t before = vexaryco_test::threads_created();
  for (int run = 0; run < 50; ++run) team.run([] {});
  EXPECT_EQ(vexaryco_test::threads_created() - before, static_cast<std::int64_t>(size() - 1));
}

// Destroying the team ends its threads, whether they still spin from a run
// just over or sleep between runs; the destructor returns within the bound.
class RyCoTeamDestruction : public ::testing::TestWithParam<std::tuple<std::uint64_t, bool>> {};

INSTANTIATE_TEST_SUITE_P(SizesAndIdleness, RyCoTeamDestruction,
                         ::testing::Combine(::testing::Values(1, 2, 16), ::testing::Bool()));

TEST_P(RyCoTeamDestruction, EndsEveryMemberThread) {
  const std::uint64_t size = std::get<0>(GetParam());
  const bool let_them_sleep = std::get<1>(GetParam());
  std::thread([] {}).join();  // a sanitizer's helper thread, if any, starts with the first thread
  const std::vector<std::int64_t> known = vexaryco_test::live_thread_ids();
  auto team = std::make_unique<RyCoTeam>(size);
  std::vector<std::int64_t> member_ids(size, 0);
  // Each index waits for the others, so each member runs its own.
  Latch all(static_cast<std::int64_t>(size));
  team->run([&](std::uint64_t index) {
    member_ids[index] = vexaryco_test::kernel_thread_id();
    all.count_down();
    EXPECT_TRUE(all.wait());
  });
  if (let_them_sleep) {
    for (std::uint64_t index = 1; index < size; ++index) {
      const std::int64_t id = member_ids[index];
      EXPECT_TRUE(eventually([id] { return vexaryco_test::is_asleep(id); })) << "member " << index;
    }
  }
  EXPECT_TRUE(returns_in_time([&] { team.reset(); }));
  EXPECT_TRUE(eventually([&] { return vexaryco_test::threads_besides(known) == 0; }));
}

// Refused member threads: the team does without them, their indices running
// on the calling thread, in this run and the next ones.
TEST_P(RyCoTeamTest, RefusedMemberThreadsLeaveTheirIndicesToTheCaller) {
  if (size() < 2) GTEST_SKIP() << "no member thread";
  for (std::uint64_t refused = 1; refused < size(); refused = refused * 2 + 1) {
    RyCoTeam team(size());
    vexaryco_test::refuse_thread_creations(static_cast<std::int64_t>(refused));
    for (int run = 0; run < 20; ++run) {
      IndexLedger ledger(size());
      team.run([&](std::uint64_t index) {
        ledger.enter(index);
        ledger.leave(index);
      });
      for (std::uint64_t index = 0; index < size(); ++index) {
        ASSERT_EQ(ledger.runs(index), 1u) << refused << " refused, run " << run << ", index " << index;
      }
      // The first members are the refused ones: theirs run on the caller.
      for (std::uint64_t index = 1; index <= refused; ++index) {
        EXPECT_EQ(ledger.thread(index), std::this_thread::get_id()) << "index " << index;
      }
    }
    vexaryco_test::refuse_thread_creations(0);
  }
}

// Out of memory while the first run starts the members: std::bad_alloc with
// nothing run, or a complete run; either way the next run is complete.
TEST_P(RyCoTeamTest, OutOfMemoryAtTheFirstRunLeavesTheTeamUsable) {
  const std::uint64_t points = vexaryco_test::fail_each_allocation([&] {
    std::unique_ptr<RyCoTeam> team;
    {
      vexaryco_test::AllocationPause pause;
      team = std::make_unique<RyCoTeam>(GetParam());
    }
    std::atomic<std::uint64_t> calls{0};
    try {
      team->run([&] { calls.fetch_add(1); });
      EXPECT_EQ(calls.load(), size());
    } catch (const std::bad_alloc&) {
      EXPECT_EQ(calls.load(), 0u);
    }
    vexaryco_test::AllocationPause pause;
    IndexLedger ledger(size());
    team->run([&](std::uint64_t index) {
      ledger.enter(index);
      ledger.leave(index);
    });
    for (std::uint64_t index = 0; index < size(); ++index) EXPECT_EQ(ledger.runs(index), 1u);
  });
  if (size() > 1) {
    EXPECT_GE(points, 1u) << "starting a member allocates nothing that could fail";
  }
}

TEST_P(RyCoTeamTest, OutOfMemoryMakingTheTeamLeavesNothingBehind) {
  const std::int64_t threads_before = vexaryco_test::threads_created();
  const std::uint64_t points = vexaryco_test::fail_each_allocation([&] {
    try {
      RyCoTeam team(GetParam());
    } catch (const std::bad_alloc&) {
    }
  });
  EXPECT_GE(points, 1u);
  EXPECT_EQ(vexaryco_test::threads_created(), threads_before);
}

// --- The range helpers on a team -------------------------------------------

class RyCoTeamRange : public ::testing::TestWithParam<std::tuple<std::uint64_t, bool>> {
 protected:
  std::uint64_t size() const { return std::get<0>(GetParam()) == 0 ? 1 : std::get<0>(GetParam()); }
  RyCoRangeSchedule schedule(std::uint64_t grain) const {
    return std::get<1>(GetParam()) ? RyCoRangeSchedule::guided(grain) : RyCoRangeSchedule::dynamic(grain);
  }
};

INSTANTIATE_TEST_SUITE_P(SizesAndSchedules, RyCoTeamRange,
                         ::testing::Combine(::testing::Values(0, 1, 2, 16), ::testing::Bool()));

TEST_P(RyCoTeamRange, EveryIndexRunsOnceWithAThreadIndexNeverRunTwiceAtOnce) {
  RyCoTeam team(std::get<0>(GetParam()));
  for (const std::uint64_t count : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{4096}}) {
    for (const std::uint64_t grain : {std::uint64_t{1}, std::uint64_t{3}}) {
      std::vector<std::atomic<int>> runs(count);
      IndexLedger members(size());
      std::atomic<bool> bad_index{false};
      run_range_and_wait(team, 10, 10 + count, schedule(grain), [&](std::uint64_t i, std::uint64_t thread_index) {
        if (i < 10 || i >= 10 + count || thread_index >= size()) {
          bad_index.store(true);
          return;
        }
        members.enter(thread_index);
        runs[i - 10].fetch_add(1);
        members.leave(thread_index);
      });
      EXPECT_FALSE(bad_index.load());
      EXPECT_FALSE(members.overlapped());
      for (std::uint64_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << "count " << count << ", index " << i;
    }
  }
}

// Chunks, stolen halves included, are whole grains counted from begin: the
// indices of one grain share a thread index and run in increasing order.
TEST_P(RyCoTeamRange, EachGrainRunsOnOneThreadInIncreasingOrder) {
  RyCoTeam team(std::get<0>(GetParam()));
  constexpr std::uint64_t kBegin = 5;
  constexpr std::uint64_t kCount = 20000;
  constexpr std::uint64_t kGrain = 7;
  for (int round = 0; round < 5; ++round) {
    std::vector<std::uint64_t> thread_of(kCount, 0);
    std::vector<std::atomic<std::uint64_t>> seq(kCount);
    std::vector<std::atomic<std::uint64_t>> clock(size());
    const auto body = [&](std::uint64_t i, std::uint64_t thread_index) {
      thread_of[i - kBegin] = thread_index;
      seq[i - kBegin] = clock[thread_index].fetch_add(1);
      // Uneven cost, so that members run out at different times and steal.
      if ((i / 1000) % 3 == 0) std::this_thread::yield();
    };
    run_range_and_wait(team, kBegin, kBegin + kCount, schedule(kGrain), body);
    for (std::uint64_t i = 0; i < kCount; ++i) {
      if (i % kGrain == 0) continue;
      ASSERT_EQ(thread_of[i], thread_of[i - 1]) << "round " << round << ", offset " << i;
      ASSERT_EQ(seq[i].load(), seq[i - 1].load() + 1) << "round " << round << ", offset " << i;
    }
  }
}

TEST_P(RyCoTeamRange, ManyRangesBackToBack) {
  RyCoTeam team(std::get<0>(GetParam()));
  std::vector<std::atomic<int>> runs(64);
  for (int round = 0; round < 500; ++round) {
    run_range_and_wait(team, 0, 64, schedule(1), [&](std::uint64_t i) { runs[i].fetch_add(1); });
  }
  for (std::uint64_t i = 0; i < 64; ++i) EXPECT_EQ(runs[i].load(), 500) << "index " << i;
}

// The first exception stops the range, is rethrown, and no index runs twice.
TEST_P(RyCoTeamRange, TheFirstExceptionStopsTheRangeAndReachesTheCaller) {
  RyCoTeam team(std::get<0>(GetParam()));
  constexpr std::uint64_t kCount = 10000;
  std::vector<std::atomic<int>> runs(kCount);
  EXPECT_THROW(run_range_and_wait(team, 0, kCount, schedule(1),
                                  [&](std::uint64_t i) {
                                    runs[i].fetch_add(1);
                                    if (i == 100) throw std::runtime_error("index 100");
                                  }),
               std::runtime_error);
  std::uint64_t ran = 0;
  for (std::uint64_t i = 0; i < kCount; ++i) {
    ASSERT_LE(runs[i].load(), 1) << "index " << i;
    ran += static_cast<std::uint64_t>(runs[i].load());
  }
  EXPECT_EQ(runs[100].load(), 1);
  // On one thread the range runs in order: nothing after the throw. With
  // members, how much the others ran before the stop reached them is up to
  // the timing.
  if (size() == 1) {
    EXPECT_EQ(ran, 101u);
  }
  // Usable afterwards.
  std::atomic<std::uint64_t> after{0};
  run_range_and_wait(team, 0, 100, 1, [&](std::uint64_t) { after.fetch_add(1); });
  EXPECT_EQ(after.load(), 100u);
}

// From inside a body of the same team, a range runs at once on the calling
// member, in increasing order, with the member's thread index.
TEST_P(RyCoTeamRange, ARangeFromInsideARunRunsInlineOnTheCallingMember) {
  RyCoTeam team(std::get<0>(GetParam()));
  RecordingHook hook;
  std::vector<std::vector<std::uint64_t>> seen(size());
  std::atomic<bool> wrong_index{false};
  team.run([&](std::uint64_t member) {
    run_range_and_wait(team, 0, 50, schedule(4), [&](std::uint64_t i, std::uint64_t thread_index) {
      if (thread_index != member) wrong_index.store(true);
      seen[member].push_back(i);
    });
  });
  EXPECT_FALSE(wrong_index.load());
  for (std::uint64_t member = 0; member < size(); ++member) {
    ASSERT_EQ(seen[member].size(), 50u) << "member " << member;
    for (std::uint64_t i = 0; i < 50; ++i) EXPECT_EQ(seen[member][i], i);
  }
  EXPECT_EQ(hook.count(), 0u);
}

// --- Stops, chunk bodies, the reduction and parallel_invoke on a team -------

TEST_P(RyCoTeamRange, AFinishedRunSaysEveryIndexRan) {
  RyCoTeam team(std::get<0>(GetParam()));
  const RyCoRangeResult result = run_range_and_wait(team, 3, 1003, schedule(2), [](std::uint64_t) {});
  EXPECT_EQ(result.ran, 1000u);
  EXPECT_FALSE(result.cancelled);
  EXPECT_EQ(run_range_and_wait(team, 5, 5, [](std::uint64_t) {}).ran, 0u);
}

// Cheap chunks make a member's least chunk grow; it stays whole grains, also
// after the short last chunk of a range that is not a whole number of them,
// when the member that ran it goes on to steal from the costly first part.
TEST_P(RyCoTeamRange, AChunkBodyIsGivenEachIndexOnceInWholeGrains) {
  RyCoTeam team(std::get<0>(GetParam()));
  constexpr std::uint64_t kGrain = 4;
  for (const std::uint64_t count : {std::uint64_t{5000}, std::uint64_t{5003}}) {
    std::vector<std::atomic<int>> runs(count);
    std::atomic<bool> bad{false};
    const auto chunk = [&](std::uint64_t first, std::uint64_t last, std::uint64_t thread_index) {
      if (first % kGrain != 0 || first >= last || last > count || (last % kGrain != 0 && last != count) ||
          thread_index >= size()) {
        bad.store(true);
      }
      for (std::uint64_t i = first; i < last && i < count; ++i) runs[i].fetch_add(1);
      // The first quarter's chunks take a while, the rest almost nothing.
      if (first < count / 4) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
        while (std::chrono::steady_clock::now() < until) {
        }
      }
    };
    for (int round = 0; round < 20; ++round) {
      const RyCoRangeResult result = run_range_and_wait(team, 0, count, schedule(kGrain), chunk);
      EXPECT_EQ(result.ran, count);
    }
    EXPECT_FALSE(bad.load()) << "count " << count;
    for (std::uint64_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 20) << "count " << count << ", index " << i;
  }
}

TEST_P(RyCoTeamRange, AStopRequestedBeforeTheCallRunsNothing) {
  RyCoTeam team(std::get<0>(GetParam()));
  RyCoStopSource source;
  source.request_stop();
  std::atomic<int> calls{0};
  const RyCoRangeResult result =
      run_range_and_wait(team, source.get_token(), 0, 1000, schedule(1), [&](std::uint64_t) { calls.fetch_add(1); });
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(result.ran, 0u);
  EXPECT_TRUE(result.cancelled);
}

// A body that requests the stop: no index starts afterwards on the thread
// that requested it, none runs twice, and the result counts what ran.
TEST_P(RyCoTeamRange, AStopDuringTheRunKeepsTheRestFromStarting) {
  RyCoTeam team(std::get<0>(GetParam()));
  constexpr std::uint64_t kCount = 20000;
  RyCoStopSource source;
  std::vector<std::atomic<int>> runs(kCount);
  std::atomic<bool> after_request{false};
  std::atomic<std::thread::id> requester{};
  const RyCoRangeResult result =
      run_range_and_wait(team, source.get_token(), 0, kCount, schedule(1), [&](std::uint64_t i) {
        runs[i].fetch_add(1);
        if (requester.load() == std::this_thread::get_id()) after_request.store(true);
        if (i == 10) {
          source.request_stop();
          requester.store(std::this_thread::get_id());
        }
      });
  std::uint64_t ran = 0;
  for (std::uint64_t i = 0; i < kCount; ++i) {
    ASSERT_LE(runs[i].load(), 1) << "index " << i;
    ran += static_cast<std::uint64_t>(runs[i].load());
  }
  EXPECT_EQ(result.ran, ran);
  EXPECT_FALSE(after_request.load()) << "an index started on the thread after it requested the stop";
  if (size() == 1) {
    EXPECT_EQ(ran, 11u);
  }
  EXPECT_EQ(result.cancelled, ran < kCount);
}

// The same blocks folded in the same order: a sum of doubles on a team is
// the manager's, bit for bit, and an integer sum exact.
TEST_P(RyCoTeamRange, AReductionOnATeamIsTheManagersBitForBit) {
  RyCoTeam team(std::get<0>(GetParam()));
  RyCoTaskManager manager(3);
  constexpr std::uint64_t kCount = 100003;
  const auto value = [](std::uint64_t i) { return 1.0 / static_cast<double>(i + 1); };
  for (const std::uint64_t grain : {std::uint64_t{1}, std::uint64_t{7}}) {
    const double on_team = reduce_range_and_wait(team, 0, kCount, schedule(grain), 0.0, value, std::plus<>());
    const double on_manager =
        reduce_range_and_wait(manager, 0, kCount, RyCoRangeSchedule::dynamic(grain), 0.0, value, std::plus<>());
    EXPECT_EQ(on_team, on_manager) << "grain " << grain;
  }
  const std::uint64_t sum =
      reduce_range_and_wait(team, 0, kCount, std::uint64_t{0}, [](std::uint64_t i) { return i; }, std::plus<>());
  EXPECT_EQ(sum, kCount * (kCount - 1) / 2);
  EXPECT_EQ(reduce_range_and_wait(team, 4, 4, 7, [](std::uint64_t) { return 1; }, std::plus<>()), 7);
}

TEST_P(RyCoTeamTest, ParallelInvokeCallsEachCallableOnce) {
  RyCoTeam team(GetParam());
  std::atomic<int> a{0};
  std::atomic<int> b{0};
  std::atomic<std::uint64_t> c_index{~std::uint64_t{0}};
  auto third = [&](std::uint64_t thread_index) { c_index.store(thread_index); };
  const RyCoRangeResult result = parallel_invoke(team, [&] { a.fetch_add(1); }, [&] { b.fetch_add(1); }, third);
  EXPECT_EQ(result.ran, 3u);
  EXPECT_EQ(a.load(), 1);
  EXPECT_EQ(b.load(), 1);
  EXPECT_LT(c_index.load(), size());
  EXPECT_EQ(parallel_invoke(team).ran, 0u);
  EXPECT_THROW(parallel_invoke(team, [] {}, [] { throw std::runtime_error("second"); }), std::runtime_error);
  RyCoStopSource source;
  source.request_stop();
  const RyCoRangeResult stopped = parallel_invoke(team, source.get_token(), [&] { a.fetch_add(1); });
  EXPECT_EQ(stopped.ran, 0u);
  EXPECT_TRUE(stopped.cancelled);
  EXPECT_EQ(a.load(), 1);
}

// From inside a body of the same team, parallel_invoke and the reduction
// run at once on the calling member.
TEST_P(RyCoTeamTest, NestedHelpersRunOnTheCallingMember) {
  RyCoTeam team(GetParam());
  RecordingHook hook;
  std::vector<std::uint64_t> sums(size(), 0);
  std::atomic<bool> wrong_index{false};
  team.run([&](std::uint64_t member) {
    parallel_invoke(team, [&](std::uint64_t thread_index) {
      if (thread_index != member) wrong_index.store(true);
    });
    sums[member] = reduce_range_and_wait(team, 0, 100, std::uint64_t{0}, [](std::uint64_t i) { return i; },
                                         std::plus<>());
  });
  EXPECT_FALSE(wrong_index.load());
  for (std::uint64_t member = 0; member < size(); ++member) EXPECT_EQ(sums[member], 4950u);
  EXPECT_EQ(hook.count(), 0u);
}

}  // namespace
