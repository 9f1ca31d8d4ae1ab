#include "rycothreadgroup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "allocation_failure.h"
#include "handle_watch.h"
#include "latch.h"
#include "ledger_fixture.h"
#include "rycothreadrecord.h"
#include "thread_census.h"
#include "thread_refusal.h"

namespace {

using vexaryco_test::AllocationPause;
using vexaryco_test::Latch;

// What the threads of one test did, in order.
struct Journal {
  std::mutex mutex;
  std::vector<int> bodies;  // the names of bodies as they ran
  std::atomic<int> alive{0};
  std::atomic<int> destroyed{0};
};

class JournalThread : public RyCoThread {
 public:
  JournalThread(Journal* journal, int name, Latch* all_started = nullptr)
      : journal_(journal), name_(name), all_started_(all_started) {
    journal_->alive.fetch_add(1);
  }
  ~JournalThread() override {
    journal_->alive.fetch_sub(1);
    journal_->destroyed.fetch_add(1);
  }
  void run() override {
    if (all_started_ != nullptr) {
      // Every body waits for all the others: the run can only finish if all
      // were started before the first wait.
      all_started_->count_down();
      EXPECT_TRUE(all_started_->wait());
    }
    std::lock_guard<std::mutex> lock(journal_->mutex);
    journal_->bodies.push_back(name_);
  }

 private:
  Journal* journal_;
  int name_;
  Latch* all_started_;
};

class RyCoThreadGroupTest : public vexaryco_test::LedgerTest<Journal> {};

TEST_F(RyCoThreadGroupTest, EmptyGroup) {
  RyCoThreadGroup group;
  EXPECT_EQ(group.number_of_threads(), 0u);
  group.run_all_and_wait();
}

TEST_F(RyCoThreadGroupTest, StartsEveryThreadBeforeWaitingForAny) {
  const int kThreads = 5;
  Latch all_started(kThreads);
  {
    RyCoThreadGroup group;
    for (int i = 0; i < kThreads; ++i) group.add_thread(new JournalThread(&ledger_, i, &all_started));
    EXPECT_EQ(group.number_of_threads(), 5u);
    group.run_all_and_wait();
    EXPECT_EQ(ledger_.bodies.size(), 5u);  // all ended before the call returned
  }
  EXPECT_EQ(ledger_.destroyed, kThreads);
}

TEST_F(RyCoThreadGroupTest, TwoRunsRunEveryBodyTwiceOnNewSystemThreads) {
  RyCoThreadGroup group;
  for (int i = 0; i < 3; ++i) group.add_thread(new JournalThread(&ledger_, i));
  const auto created = vexaryco_test::threads_created();
  group.run_all_and_wait();
  EXPECT_EQ(ledger_.bodies.size(), 3u);
  group.run_all_and_wait();
  EXPECT_EQ(ledger_.bodies.size(), 6u);
  EXPECT_EQ(vexaryco_test::threads_created() - created, 6);
}

TEST_F(RyCoThreadGroupTest, NullEntriesCountAndAreSkipped) {
  RyCoThreadGroup group;
  group.add_thread(nullptr);
  group.add_thread(new JournalThread(&ledger_, 1));
  group.add_thread(nullptr);
  EXPECT_EQ(group.number_of_threads(), 3u);
  group.run_all_and_wait();
  EXPECT_EQ(ledger_.bodies, std::vector<int>{1});
}

TEST_F(RyCoThreadGroupTest, RefusedThreadTakesNoPartAndTheOthersRun) {
  RyCoThreadGroup group;
  for (int i = 0; i < 3; ++i) group.add_thread(new JournalThread(&ledger_, i));
  vexaryco_test::refuse_thread_creations(1);  // the first start
  group.run_all_and_wait();
  std::sort(ledger_.bodies.begin(), ledger_.bodies.end());
  EXPECT_EQ(ledger_.bodies, (std::vector<int>{1, 2}));
}

TEST_F(RyCoThreadGroupTest, CopiesShareOwnershipOfTheirThreads) {
  auto* original = new RyCoThreadGroup;
  for (int i = 0; i < 3; ++i) original->add_thread(new JournalThread(&ledger_, i));
  auto* copy = new RyCoThreadGroup(*original);
  RyCoThreadGroup assigned;
  assigned.add_thread(new JournalThread(&ledger_, 9));
  assigned = *copy;  // lets go of thread 9, which no other group holds
  EXPECT_EQ(ledger_.destroyed, 1);
  EXPECT_EQ(copy->number_of_threads(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(copy->thread_array[i], original->thread_array[i]);
    EXPECT_EQ(assigned.thread_array[i], original->thread_array[i]);
  }
  delete original;
  EXPECT_EQ(ledger_.destroyed, 1) << "deleted while other groups still hold them";
  copy->run_all_and_wait();
  EXPECT_EQ(ledger_.bodies.size(), 3u);
  delete copy;
  EXPECT_EQ(ledger_.destroyed, 1);
  const RyCoThreadGroup& same = assigned;
  assigned = same;
  EXPECT_EQ(assigned.number_of_threads(), 3u);
}  // the last holder deletes the three threads; TearDown checks none is left

TEST_F(RyCoThreadGroupTest, AThreadAssignedOverWhileInAGroupStaysOwnedByIt) {
  RyCoThreadGroup group;
  auto* held = new JournalThread(&ledger_, 1);
  group.add_thread(held);
  JournalThread other(&ledger_, 2);
  RyCoThread& base = *held;
  base = other;  // held now shares other's record
  group.run_all_and_wait();  // runs other's body through the shared record
  EXPECT_EQ(ledger_.bodies, std::vector<int>{2});
}

// Two members that share one record: both starts run the record owner's body,
// and the run must wait for both bodies, not only for the newest thread.
struct SharedBodies {
  std::atomic<int> entries{0};
  std::atomic<int> finished{0};
  Latch gate;  // holds the body that enters first
};

class SharedBody : public RyCoThread {
 public:
  explicit SharedBody(SharedBodies* bodies) : bodies_(bodies) {}
  void run() override {
    if (bodies_->entries.fetch_add(1) == 0) {
      EXPECT_TRUE(bodies_->gate.wait());
    }
    bodies_->finished.fetch_add(1);
  }

 private:
  SharedBodies* bodies_;
};

TEST_F(RyCoThreadGroupTest, MembersSharingARecordAreAllWaitedFor) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    SharedBodies bodies;
    auto* group = new RyCoThreadGroup;
    auto* a = new SharedBody(&bodies);
    auto* b = new SharedBody(&bodies);
    group->add_thread(a);
    group->add_thread(b);
    RyCoThread& b_base = *b;
    b_base = *a;  // b now shares a's record, and a's body runs for both
    std::atomic<bool> returned{false};
    Latch ran;
    std::thread runner([&] {
      group->run_all_and_wait();
      returned = true;
      ran.count_down();
    });
    // One body has ended, the other is held: the run must not return yet.
    ASSERT_TRUE(vexaryco_test::eventually([&] { return bodies.finished.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned) << "returned while a body still ran";
    bodies.gate.count_down();
    ASSERT_TRUE(ran.wait());
    runner.join();
    EXPECT_EQ(bodies.finished, 2);
    delete group;  // frees a and b: no body may run on them any more
  }
}

// A body that waits to be let go.
class HeldThread : public RyCoThread {
 public:
  HeldThread(Latch* entered, Latch* release) : entered_(entered), release_(release) {}
  void run() override {
    entered_->count_down();
    EXPECT_TRUE(release_->wait());
  }

 private:
  Latch* entered_;
  Latch* release_;
};

// The run closes the handles it kept of the threads it started, and none that
// a member's record holds: after the run every record still holds the handle
// of its newest thread, open. Two of the three members share a record.
TEST_F(RyCoThreadGroupTest, ARunClosesNoHandleThatARecordHolds) {
#if !defined(_WIN32)
  std::thread([] {}).join();  // a sanitizer's helper thread, if any, starts with the first thread
  const auto known = vexaryco_test::live_thread_ids();
#endif
  Latch entered(3);
  Latch release;
  RyCoThreadGroup group;
  auto* a = new HeldThread(&entered, &release);
  auto* b = new HeldThread(&entered, &release);
  auto* c = new HeldThread(&entered, &release);
  group.add_thread(a);
  group.add_thread(b);
  group.add_thread(c);
  RyCoThread& b_base = *b;
  b_base = *a;
  Latch ran;
  std::thread runner([&] {
    group.run_all_and_wait();
    ran.count_down();
  });
  ASSERT_TRUE(entered.wait());  // every start is done, b's before c's
  vexaryco_test::HandleWatch shared(a->thread_record->handle.load());
  release.count_down();
  ASSERT_TRUE(ran.wait());
  runner.join();
#if defined(_WIN32)
  EXPECT_TRUE(vexaryco_test::HandleWatch(c->thread_record->handle.load()).open());
#else
  ASSERT_TRUE(vexaryco_test::eventually([&] { return vexaryco_test::threads_besides(known) == 0; }));
#endif
  EXPECT_TRUE(shared.open()) << "the run closed the handle that a and b's record holds";
  a->wait();
  c->wait();
}

TEST_F(RyCoThreadGroupTest, OutOfMemoryLeavesTheGroupUnchanged) {
  struct Operation {
    const char* name;
    void (*apply)(RyCoThreadGroup& group, RyCoThreadGroup& other, Journal* journal);
  };
  const Operation operations[] = {
      {"add_thread",
       [](RyCoThreadGroup& g, RyCoThreadGroup&, Journal* j) {
         JournalThread* thread;
         {
           AllocationPause pause;
           thread = new JournalThread(j, 7);
         }
         try {
           g.add_thread(thread);
         } catch (const std::bad_alloc&) {
           delete thread;  // still the caller's
           throw;
         }
       }},
      {"copy", [](RyCoThreadGroup& g, RyCoThreadGroup&, Journal*) { RyCoThreadGroup copy(g); }},
      {"assignment", [](RyCoThreadGroup& g, RyCoThreadGroup& o, Journal*) { g = o; }},
  };
  for (const Operation& operation : operations) {
    SCOPED_TRACE(operation.name);
    vexaryco_test::fail_each_allocation([&] {
      RyCoThreadGroup group;
      RyCoThreadGroup other;
      {
        AllocationPause pause;
        group.add_thread(new JournalThread(&ledger_, 1));
        group.add_thread(new JournalThread(&ledger_, 2));
        for (int i = 0; i < 5; ++i) other.add_thread(new JournalThread(&ledger_, 3));
      }
      RyCoThread* const first = group.thread_array[0];
      try {
        operation.apply(group, other, &ledger_);
      } catch (const std::bad_alloc&) {
        EXPECT_EQ(group.number_of_threads(), 2u);
        EXPECT_EQ(group.thread_array[0], first);
      }
    });
  }
}

class Noisy : public RyCoThread {
 public:
  explicit Noisy(std::vector<int>* order) : order_(order) {}
  ~Noisy() override { order_->push_back(1); }
  void run() override {}

 private:
  std::vector<int>* order_;
};

TEST_F(RyCoThreadGroupTest, DestroyingTheGroupDestroysEachDerivedThreadCompletely) {
  std::vector<int> order;
  {
    RyCoThreadGroup group;
    group.add_thread(new Noisy(&order));
    group.add_thread(new Noisy(&order));
    group.run_all_and_wait();
  }
  EXPECT_EQ(order, (std::vector<int>{1, 1}));  // and LeakSanitizer sees no record or handle left
}

}  // namespace
