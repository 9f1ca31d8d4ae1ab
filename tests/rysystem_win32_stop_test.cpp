// The Windows layer's thread end and forced stop, on the layer alone: what
// runs on a thread after its routine returned, and stops of bodies that are
// busy inside the C runtime or the system's libraries, many at once.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "allocation_failure.h"
#include "latch.h"
#include "rysystem.h"

namespace {

using vexaryco_test::eventually;
using vexaryco_test::Latch;

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE spin_forever(void* parameter) {
  auto* turns = static_cast<std::atomic<std::uint64_t>*>(parameter);
  for (;;) turns->fetch_add(1, std::memory_order_relaxed);
}

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE return_at_once(void*) { return 0; }

// ---------------------------------------------------------------------------
// After the routine: a thread_local object's destructor and the program's
// thread-detach callback run once the layer's routine has returned and the
// thread has let go of its record. They call into the layer with blocks of
// the freed record's sizes taken again and filled with a pattern: a layer
// that still took the thread for its own would read and write the freed
// record, that is, one of these.

constexpr unsigned char kCanary = 0xa5;
constexpr std::size_t kCanaryBlocks = 8192;

std::size_t canary_size(std::size_t i) { return 16 + 8 * (i % 32); }

struct AfterTheEnd {
  const void* record = nullptr;
  rysystem::Handle spinner = nullptr;
  vexaryco_test::ReleaseWatch* watch = nullptr;
  std::atomic<bool> record_freed{false};
  std::atomic<bool> record_reused{false};
  std::atomic<int> opened{-1};
  std::atomic<bool> calls_done{false};
  std::atomic<bool> canaries_whole{false};
  std::atomic<bool> done{false};
};

// The case under way and the thread it runs on. Read from the exit
// callbacks rather than kept in the thread_local object, whose storage the
// MinGW runtime may already have released when its destructor runs.
std::atomic<AfterTheEnd*> case_under_way{nullptr};
std::atomic<DWORD> case_thread{0};

void call_into_the_layer_at_exit() {
  if (case_thread.load() != GetCurrentThreadId()) return;
  AfterTheEnd* const end = case_under_way.exchange(nullptr);
  if (end == nullptr) return;
  end->record_freed = eventually([end] { return end->watch->released(); });
  std::vector<unsigned char*> blocks;
  blocks.reserve(kCanaryBlocks);
  // Until one of them covers the record's first bytes, where its fields are.
  const auto* const record = static_cast<const unsigned char*>(end->record);
  for (std::size_t i = 0; i < kCanaryBlocks && !end->record_reused; ++i) {
    auto* block = static_cast<unsigned char*>(std::malloc(canary_size(i)));
    if (block == nullptr) break;
    std::memset(block, kCanary, canary_size(i));
    if (record >= block && record < block + canary_size(i)) end->record_reused = true;
    blocks.push_back(block);
  }
  const int opened = rysystem::let_stops_in();
  end->opened = opened;
  rysystem::stops_let_in_end(opened);
  rysystem::hold_stops();
  bool done = true;
  rysystem::Handle mutex = rysystem::create_mutex();
  done = done && mutex != nullptr && rysystem::wait_for_mutex(mutex) && rysystem::release_mutex(mutex) &&
         rysystem::close_handle(mutex);
  rysystem::allow_stops();
  // The system runs a new thread only once this one's exit is done, so the
  // thread stopped here was started before.
  rysystem::Handle started = rysystem::create_thread(&return_at_once, nullptr);
  done = done && started != nullptr && rysystem::close_handle(started) &&
         rysystem::terminate_thread(end->spinner) && rysystem::wait_for_thread(end->spinner);
  end->calls_done = done;
  bool whole = true;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    for (std::size_t at = 0; at < canary_size(i); ++at) whole = whole && blocks[i][at] == kCanary;
    std::free(blocks[i]);
  }
  end->canaries_whole = whole;
  end->done = true;
}

struct CallsAtThreadExit {
  volatile int armed = 0;
  ~CallsAtThreadExit() { call_into_the_layer_at_exit(); }
};
thread_local CallsAtThreadExit calls_at_thread_exit;

void NTAPI thread_detach(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_THREAD_DETACH) call_into_the_layer_at_exit();
}
extern "C" {
// The program's own thread-detach callback, as a library's DllMain would be.
__attribute__((section(".CRT$XLY"), used)) const PIMAGE_TLS_CALLBACK vexaryco_test_thread_detach =
    &thread_detach;
}

struct EndCase {
  bool from_thread_local = false;
  Latch handle_closed;
  AfterTheEnd end;
};

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE arm_and_return(void* parameter) {
  auto* end_case = static_cast<EndCase*>(parameter);
  if (!end_case->handle_closed.wait()) return 0;
  if (end_case->from_thread_local) calls_at_thread_exit.armed = 1;  // its destructor runs at the exit
  case_thread = GetCurrentThreadId();
  case_under_way = &end_case->end;
  return 0;
}

class RySystemWin32ThreadEnd : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(ThreadLocalOrDetach, RySystemWin32ThreadEnd, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return std::string(param_info.param ? "ThreadLocalDestructor" : "ThreadDetach");
                         });

TEST_P(RySystemWin32ThreadEnd, CallsAfterTheRoutineReturnedTouchNoFreedRecord) {
  auto end_case = std::make_shared<EndCase>();  // outlives a case that hangs
  end_case->from_thread_local = GetParam();
  std::atomic<std::uint64_t>* turns = new std::atomic<std::uint64_t>(0);
  end_case->end.spinner = rysystem::create_thread(&spin_forever, turns);
  ASSERT_NE(end_case->end.spinner, nullptr);
  ASSERT_TRUE(eventually([&] { return turns->load() != 0; }));
  rysystem::Handle thread = rysystem::create_thread(&arm_and_return, end_case.get());
  ASSERT_NE(thread, nullptr);
  vexaryco_test::ReleaseWatch watch(thread);
  end_case->end.record = thread;
  end_case->end.watch = &watch;
  ASSERT_TRUE(rysystem::close_handle(thread));  // the thread's own reference is the last
  end_case->handle_closed.count_down();
  ASSERT_TRUE(eventually([&] { return end_case->end.done.load(); }));
  EXPECT_TRUE(end_case->end.record_freed) << "the record outlived the routine";
  EXPECT_EQ(end_case->end.opened.load(), 0) << "the thread still counts as the layer's";
  EXPECT_TRUE(end_case->end.calls_done);
  EXPECT_TRUE(end_case->end.canaries_whole) << "a call wrote into the freed record";
  if (!end_case->end.record_reused) std::printf("the freed record's block was not taken again\n");
  EXPECT_TRUE(rysystem::close_handle(end_case->end.spinner));
}

}  // namespace
