// The Windows layer's thread end and forced stop, on the layer alone: what
// runs on a thread after its routine returned, and stops of bodies that are
// busy inside the C runtime or the system's libraries, many at once.
#include <gtest/gtest.h>

#include <windows.h>
#include <fcntl.h>
#include <io.h>


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "allocation_failure.h"
#include "bounded_thread.h"
#include "child_process.h"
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

// Whether another thread locks and unlocks the mutex in time.
bool another_thread_locks(rysystem::Handle mutex) {
  vexaryco_test::BoundedThread other([mutex] {
    if (rysystem::wait_for_mutex(mutex)) (void)rysystem::release_mutex(mutex);
  });
  return other.finish();
}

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

// ---------------------------------------------------------------------------
// Stops of bodies busy inside the runtime, each case in a child process of
// its own, since a stop that leaves the heap or a FILE lock held hangs the
// process that uses them next.

constexpr int kStops = 200;

// A body's progress, which tells the stopper it is under way.
struct Busy {
  std::atomic<std::uint64_t> turns{0};
  std::FILE* file = nullptr;
};

// The C runtime's own fprintf, as a program built on the system's C runtime
// calls it. MinGW's <cstdio> gives C++ code a printf family of its own
// instead, linked into the program's image, whose calls count as the
// program's own code (see rycothread.h).
using Fprintf = int(__cdecl*)(std::FILE*, const char*, ...);
Fprintf runtime_fprintf() {
  const HMODULE runtime = GetModuleHandleW(L"msvcrt.dll");
  return runtime == nullptr ? nullptr
                            : reinterpret_cast<Fprintf>(reinterpret_cast<void*>(GetProcAddress(runtime, "fprintf")));
}

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE print_forever(void* parameter) {
  auto* busy = static_cast<Busy*>(parameter);
  const Fprintf print = runtime_fprintf();
  for (int line = 0;; ++line) {
    print(busy->file, "line %d of a body that prints\n", line);
    std::fputs("and a second line\n", busy->file);
    busy->turns.fetch_add(1, std::memory_order_relaxed);
  }
}

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE allocate_forever(void* parameter) {
  auto* busy = static_cast<Busy*>(parameter);
  for (std::size_t size = 16;; size = size % 4096 + 24) {
    void* block = std::malloc(size);
    auto* more = new (std::nothrow) char[size / 2 + 1];
    std::free(block);
    delete[] more;
    busy->turns.fetch_add(1, std::memory_order_relaxed);
  }
}

// Starts a body, lets it run a varied while, stops it, and then has another
// thread use what the body used, within a bound.
template <typename AfterStop>
void stop_busy_bodies(rysystem::ThreadRoutine body, Busy& busy, AfterStop after_stop) {
  for (int round = 0; round < kStops && !::testing::Test::HasFailure(); ++round) {
    const std::uint64_t before = busy.turns.load();
    rysystem::Handle thread = rysystem::create_thread(body, &busy);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(eventually([&] { return busy.turns.load() > before + 10; }));
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(37 * (round % 30));
    while (std::chrono::steady_clock::now() < until) {
    }
    ASSERT_TRUE(rysystem::terminate_thread(thread));
    ASSERT_TRUE(rysystem::close_handle(thread));
    vexaryco_test::BoundedThread user(after_stop);
    ASSERT_TRUE(user.finish()) << "round " << round << ": the stopped body left a lock held";
  }
}

void stop_printing_bodies() {
  auto busy = std::make_shared<Busy>();
  char name[MAX_PATH];
  ASSERT_NE(GetTempFileNameA(".", "vxp", 0, name), 0u);
  busy->file = std::fopen(name, "w");
  ASSERT_NE(busy->file, nullptr);
  ASSERT_NE(runtime_fprintf(), nullptr);
  stop_busy_bodies(&print_forever, *busy, [busy] {
    runtime_fprintf()(busy->file, "written after the stop\n");
    std::fflush(busy->file);
  });
  EXPECT_EQ(std::fclose(busy->file), 0);
  EXPECT_NE(DeleteFileA(name), 0);
}

void stop_allocating_bodies() {
  auto busy = std::make_shared<Busy>();
  stop_busy_bodies(&allocate_forever, *busy, [] {
    std::vector<std::string> strings(64, std::string(100, 'x'));
    void* block = std::malloc(1000);
    std::free(block);
  });
}

// Bodies of three shapes: computing, asleep, and locking and unlocking one
// mutex that they share.
struct Crowd {
  rysystem::Handle mutex = rysystem::create_mutex();
  std::atomic<std::uint64_t> turns{0};
};

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE crowd_computes(void* parameter) {
  auto* crowd = static_cast<Crowd*>(parameter);
  crowd->turns.fetch_add(1);
  for (volatile std::uint64_t i = 0;; i = i + 1) {
  }
}

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE crowd_sleeps(void* parameter) {
  static_cast<Crowd*>(parameter)->turns.fetch_add(1);
  Sleep(INFINITE);
  return 0;
}

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE crowd_locks(void* parameter) {
  auto* crowd = static_cast<Crowd*>(parameter);
  crowd->turns.fetch_add(1);
  for (;;) {
    rysystem::hold_stops();  // as a scoped lock of the toolkit holds them
    if (rysystem::wait_for_mutex(crowd->mutex)) (void)rysystem::release_mutex(crowd->mutex);
    rysystem::allow_stops();
  }
}

// The computing bodies are two for each processor, so that the crowd leaves
// the stoppers some processor time on a machine of any size (each look under
// wine needs the target itself scheduled); the rest sleep or take a mutex.
void stop_a_crowd() {
  constexpr int kBodies = 1000;
  constexpr int kStoppers = 8;
  const int computing = 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  auto crowd = std::make_shared<Crowd>();
  ASSERT_NE(crowd->mutex, nullptr);
  std::vector<rysystem::Handle> bodies;
  for (int i = 0; i < kBodies; ++i) {
    const rysystem::ThreadRoutine shape =
        i < computing ? &crowd_computes : i % 2 == 0 ? &crowd_sleeps : &crowd_locks;
    bodies.push_back(rysystem::create_thread(shape, crowd.get()));
    ASSERT_NE(bodies.back(), nullptr);
  }
  ASSERT_TRUE(eventually([&] { return crowd->turns.load() == kBodies; }));
  Sleep(50);  // the sleepers asleep
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<vexaryco_test::BoundedThread>> stoppers;
  auto stopped = std::make_shared<std::atomic<int>>(0);
  for (int s = 0; s < kStoppers; ++s) {
    std::vector<rysystem::Handle> share;
    for (int i = s; i < kBodies; i += kStoppers) share.push_back(bodies[static_cast<std::size_t>(i)]);
    stoppers.push_back(std::make_unique<vexaryco_test::BoundedThread>([share, stopped] {
      for (rysystem::Handle body : share) {
        if (rysystem::terminate_thread(body)) stopped->fetch_add(1);
      }
    }));
  }
  for (auto& stopper : stoppers) ASSERT_TRUE(stopper->finish()) << "a stopper hangs";
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(stopped->load(), kBodies);
  std::printf("%d bodies stopped by %d stoppers in %.2f s\n", kBodies, kStoppers, seconds);
  for (rysystem::Handle body : bodies) {
    EXPECT_TRUE(rysystem::wait_for_thread(body));
    EXPECT_TRUE(rysystem::close_handle(body));
  }
  EXPECT_TRUE(another_thread_locks(crowd->mutex));
}

// A body asleep in a read through the C runtime's descriptor, which the
// runtime locks across the read. After the stop, another thread reads the
// same descriptor within a bound.
struct Waits {
  int ends[2] = {-1, -1};
  std::atomic<bool> past_the_wait{false};
  std::atomic<bool> waiting{false};
};

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE read_the_pipe(void* parameter) {
  auto* waits = static_cast<Waits*>(parameter);
  char byte = 0;
  waits->waiting = true;
  (void)_read(waits->ends[0], &byte, 1);
  waits->past_the_wait = true;
  return 0;
}

void stop_in_a_pipe_read() {
  auto waits = std::make_shared<Waits>();
  ASSERT_EQ(_pipe(waits->ends, 256, _O_BINARY), 0);
  rysystem::Handle thread = rysystem::create_thread(&read_the_pipe, waits.get());
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(eventually([&] { return waits->waiting.load(); }));
  Sleep(50);  // asleep in the read
  ASSERT_TRUE(rysystem::terminate_thread(thread));
  EXPECT_TRUE(rysystem::close_handle(thread));
  EXPECT_FALSE(waits->past_the_wait) << "the body ran on past the read";
  vexaryco_test::BoundedThread user([waits] {
    char byte = 'x';
    (void)_write(waits->ends[1], &byte, 1);
    (void)_read(waits->ends[0], &byte, 1);
  });
  EXPECT_TRUE(user.finish()) << "the next read hangs";
  EXPECT_EQ(_close(waits->ends[0]), 0);
  EXPECT_EQ(_close(waits->ends[1]), 0);
}

// A body asleep in a write through the C runtime's FILE, which the runtime
// locks across the write: the pipe under it is full and nobody reads it, so
// the flush of the FILE's buffer blocks. After the stop, another thread
// writes through the same FILE and closes it while a third drains the pipe,
// within a bound.
constexpr int kPipeLine = 200;          // bytes a line, with its newline
constexpr int kPipeFileBuffer = 4096;   // the FILE's buffer, flushed as it fills

struct FullPipe {
  int ends[2] = {-1, -1};
  std::FILE* file = nullptr;
  std::atomic<int> lines{0};
};

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE write_into_the_pipe(void* parameter) {
  auto* pipe = static_cast<FullPipe*>(parameter);
  const Fprintf print = runtime_fprintf();
  for (;;) {
    print(pipe->file, "%0*d\n", kPipeLine - 1, pipe->lines.load());
    pipe->lines.fetch_add(1);
  }
}

void stop_in_a_full_pipe_write() {
  auto pipe = std::make_shared<FullPipe>();
  ASSERT_EQ(_pipe(pipe->ends, 256, _O_BINARY), 0);
  pipe->file = _fdopen(pipe->ends[1], "wb");
  ASSERT_NE(pipe->file, nullptr);
  ASSERT_EQ(std::setvbuf(pipe->file, nullptr, _IOFBF, kPipeFileBuffer), 0);
  ASSERT_NE(runtime_fprintf(), nullptr);
  rysystem::Handle thread = rysystem::create_thread(&write_into_the_pipe, pipe.get());
  ASSERT_NE(thread, nullptr);
  // The next line fills the buffer, whose flush then blocks.
  const int lines_buffered = kPipeFileBuffer / kPipeLine;
  ASSERT_TRUE(eventually([&] { return pipe->lines.load() >= lines_buffered; }));
  ASSERT_TRUE(rysystem::terminate_thread(thread));
  EXPECT_TRUE(rysystem::close_handle(thread));
  if (pipe->lines.load() > lines_buffered + 2) std::printf("the pipe took more than it was sized for\n");
  vexaryco_test::BoundedThread drainer([pipe] {
    char bytes[512];
    while (_read(pipe->ends[0], bytes, sizeof bytes) > 0) {
    }
  });
  vexaryco_test::BoundedThread user([pipe] {
    runtime_fprintf()(pipe->file, "written after the stop\n");
    (void)std::fclose(pipe->file);  // and the pipe's end under it: the drainer reads to the end
  });
  EXPECT_TRUE(user.finish()) << "the stopped body left the FILE locked";
  EXPECT_TRUE(drainer.finish());
  EXPECT_EQ(_close(pipe->ends[0]), 0);
}

struct BusyCase {
  const char* name;
  void (*run)();
};

const BusyCase busy_cases[] = {
    {"APrintingLoopIntoOneSharedFile", &stop_printing_bodies},
    {"AnAllocatingLoop", &stop_allocating_bodies},
    {"AThousandBodiesByEightStoppers", &stop_a_crowd},
    {"APipeReadThroughTheCRuntime", &stop_in_a_pipe_read},
    {"AFullPipeWriteThroughTheCRuntime", &stop_in_a_full_pipe_write},
};

class RySystemWin32BusyStop : public ::testing::TestWithParam<BusyCase> {};

INSTANTIATE_TEST_SUITE_P(Bodies, RySystemWin32BusyStop, ::testing::ValuesIn(busy_cases),
                         [](const ::testing::TestParamInfo<BusyCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_P(RySystemWin32BusyStop, EndsOutsideTheRuntime) {
  const vexaryco_test::ChildOutcome outcome = vexaryco_test::run_in_child(
      "RySystemWin32BusyStopChild.DISABLED_Case", GetParam().name, std::chrono::seconds(240));
  EXPECT_TRUE(outcome.finished) << GetParam().name << ": the process hung";
  EXPECT_EQ(outcome.exit_code, 0) << GetParam().name << ": the process failed or ended";
}

TEST(RySystemWin32BusyStopChild, DISABLED_Case) {
  const std::string name = vexaryco_test::child_case();
  for (const BusyCase& busy_case : busy_cases) {
    if (name != busy_case.name) continue;
    busy_case.run();
    vexaryco_test::end_child(::testing::Test::HasFailure() ? 1 : 0);
  }
  ADD_FAILURE() << "no case named '" << name << "'";
  vexaryco_test::end_child(1);
}

}  // namespace
