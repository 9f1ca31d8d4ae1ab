// What both backends' thread records do alike: the stop holds (they nest; a
// pending stop acts at the outermost end, or at once where every hold is
// let in), the stopper's wait for a stop that acts on its own, and the
// count of a record's references. Also that the system-neutral headers of
// the layer build on every system.
#include "thread_protocol.h"

#include <gtest/gtest.h>

#include "stop_policy.h"

namespace {

using rysystem::thread_protocol::ReadBySignalHandler;
using rysystem::thread_protocol::ReadWhileSuspended;
using rysystem::thread_protocol::ReferenceCount;
using rysystem::thread_protocol::StopHolds;

template <class Holds>
class StopHoldsTest : public ::testing::Test {};
using Readers = ::testing::Types<StopHolds<ReadBySignalHandler>, StopHolds<ReadWhileSuspended>>;
TYPED_TEST_SUITE(StopHoldsTest, Readers, );

TYPED_TEST(StopHoldsTest, ANewThreadBeginsInsideAHold) {
  TypeParam holds;
  EXPECT_EQ(holds.count.load(), 1);
  EXPECT_FALSE(holds.stop_pending());
  EXPECT_FALSE(holds.allow());  // its start's end: nothing pending
  EXPECT_EQ(holds.count.load(), 0);
}

TYPED_TEST(StopHoldsTest, APendingStopActsAtTheOutermostAllowOnly) {
  TypeParam holds;
  holds.hold();
  holds.hold();
  holds.mark_pending();
  EXPECT_TRUE(holds.stop_pending());
  EXPECT_FALSE(holds.allow());
  EXPECT_FALSE(holds.allow());
  EXPECT_TRUE(holds.allow());  // the outermost, which the thread's start took
}

TYPED_TEST(StopHoldsTest, LettingStopsInOpensEveryHoldAndItsEndRestoresThem) {
  TypeParam holds;
  holds.hold();
  holds.hold();
  EXPECT_EQ(holds.let_in(), 3);
  EXPECT_EQ(holds.count.load(), 0);
  holds.hold();  // the toolkit's own, inside the code let in
  EXPECT_FALSE(holds.allow());
  holds.let_in_end(3);
  EXPECT_EQ(holds.count.load(), 3);
  holds.mark_pending();
  EXPECT_EQ(holds.let_in(), 3);
  EXPECT_TRUE(holds.stop_pending());  // acts at once there
}

TYPED_TEST(StopHoldsTest, AThreadOnItsWayOutHoldsForGood) {
  TypeParam holds;
  EXPECT_FALSE(holds.allow());
  holds.mark_pending();
  holds.hold_for_good();
  EXPECT_EQ(holds.count.load(), 1);
  holds.hold();
  EXPECT_FALSE(holds.allow());  // one hold is left
}

TEST(StopProtocolTest, AStopperWaitsUntilItsTargetHasEnded) {
  StopHolds<ReadBySignalHandler> self;
  int pauses = 0;
  EXPECT_TRUE(rysystem::thread_protocol::await_end(
      &self, [&] { return pauses == 3; }, [&] { ++pauses; }));
  EXPECT_EQ(pauses, 3);
  // A stopper that is not a thread of the layer has no stop of its own.
  pauses = 0;
  EXPECT_TRUE(rysystem::thread_protocol::await_end(
      static_cast<const StopHolds<ReadBySignalHandler>*>(nullptr), [&] { return pauses == 2; },
      [&] { ++pauses; }));
}

TEST(StopProtocolTest, AStopperWhoseOwnStopIsPendingGivesUpTheWait) {
  // Two threads that stop each other: each waits for the other's end while
  // its own stop is pending, and both must end.
  StopHolds<ReadBySignalHandler> self;
  int pauses = 0;
  EXPECT_FALSE(rysystem::thread_protocol::await_end(
      &self, [] { return false; },
      [&] {
        if (++pauses == 2) self.mark_pending();
      }));
  EXPECT_EQ(pauses, 2);
  // Its target's end, when it comes first, still counts.
  EXPECT_TRUE(rysystem::thread_protocol::await_end(
      &self, [] { return true; }, [] {}));
}

TEST(StopProtocolTest, TheLastReferenceIsTheOneThatSaysSo) {
  ReferenceCount references(2);
  references.add();
  EXPECT_FALSE(references.release());
  EXPECT_FALSE(references.release());
  EXPECT_TRUE(references.release());
}

TEST(StopProtocolTest, TheGraceTableIsAConstantOfEachSystem) {
  constexpr rysystem::stop_policy::GraceTable table{10000000, 200,     0, 200, false, 2,
                                                    1000000,  1000000, 0, 0,   20000, 1000000};
  rysystem::stop_policy::Grace grace(table, 0);
  for (int i = 0; i <= 200; ++i) (void)grace.after_declined_at(0x1000);
  // Without a confirmation from the system, a thread found at one place long
  // enough is past its grace.
  EXPECT_EQ(grace.end(10000000), rysystem::stop_policy::GraceEnd::now);
}

}  // namespace
