// The tear-down shared by the fixtures whose tests count the objects they make
// in a ledger: once the test is done, thread creations are no longer refused,
// every counted object has been deleted exactly once (the ledger's `alive` is
// back at 0), and no check was reported (a test that expects reports clears
// the hook after checking them).
#ifndef VEXARYCO_TEST_LEDGER_FIXTURE_H
#define VEXARYCO_TEST_LEDGER_FIXTURE_H

#include <gtest/gtest.h>

#include "recording_hook.h"
#include "thread_refusal.h"

namespace vexaryco_test {

// Ledger: any type with a counter `alive` of the objects made and not yet
// deleted. Base: ::testing::Test, or ::testing::TestWithParam<T>.
template <typename Ledger, typename Base = ::testing::Test>
class LedgerTest : public Base {
 protected:
  void TearDown() override {
    refuse_thread_creations(0);
    EXPECT_EQ(ledger_.alive, 0) << "an object was leaked or deleted twice";
    EXPECT_EQ(hook_.count(), 0u) << "a check was reported";
  }

  Ledger ledger_;
  RecordingHook hook_;
};

}  // namespace vexaryco_test

#endif  // VEXARYCO_TEST_LEDGER_FIXTURE_H
