// Forced stop of a thread that spins without making a system call. This needs
// asynchronous cancellation, which ThreadSanitizer cannot follow, so these
// tests carry the async-cancel label and stay out of that run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "rysystem.h"

namespace {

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

TEST(RySystemForcedStopTest, TerminateEndsASpinningThreadBeforeReturning) {
  Spinner spinner;
  rysystem::Handle thread = rysystem::create_thread(&spin, &spinner);
  ASSERT_NE(thread, nullptr);
  while (spinner.turns.load() == 0) std::this_thread::yield();

  EXPECT_TRUE(rysystem::terminate_thread(thread));
  const std::uint64_t turns = spinner.turns.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(spinner.turns.load(), turns) << "the body ran on after terminate returned";
  EXPECT_TRUE(rysystem::wait_for_thread(thread));
  EXPECT_FALSE(spinner.returned);
  EXPECT_TRUE(rysystem::close_handle(thread));
}

}  // namespace
