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
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "allocation_failure.h"
#include "bounded_thread.h"
#include "child_process.h"
#include "latch.h"
#include "rysystem.h"
#include "win32/thread_record.h"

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

// A body sorting with the C runtime's qsort, whose comparator is the body's
// own code: the runtime's frames hold the comparator's address and the
// runtime calls back into the body's code, so a way out put anywhere but in
// the slot of qsort's return sends the sort astray.
int compare_numbers(const void* a, const void* b) {
  const int x = *static_cast<const int*>(a);
  const int y = *static_cast<const int*>(b);
  return (x > y) - (x < y);
}

void sort_scrambled(int* numbers, int count, unsigned seed) {
  for (int i = 0; i < count; ++i) {
    seed = seed * 1103515245u + 12345u;
    numbers[i] = static_cast<int>(seed >> 8);
  }
  std::qsort(numbers, static_cast<std::size_t>(count), sizeof numbers[0], &compare_numbers);
}

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE sort_forever(void* parameter) {
  auto* busy = static_cast<Busy*>(parameter);
  int numbers[512];
  for (unsigned round = 1;; ++round) {
    sort_scrambled(numbers, 512, round);
    busy->turns.fetch_add(1, std::memory_order_relaxed);
  }
}

void stop_sorting_bodies() {
  auto busy = std::make_shared<Busy>();
  stop_busy_bodies(&sort_forever, *busy, [] {
    int numbers[512];
    sort_scrambled(numbers, 512, 7);
    EXPECT_TRUE(std::is_sorted(numbers, numbers + 512));
    void* block = std::malloc(1000);
    std::free(block);
  });
}

// A body throwing and catching C++ exceptions: most of its time goes in the
// exception's dispatch (the system's dispatcher and unwinder, with the
// program's unwinder and personality routine called back), which walks the
// body's stack by its unwind data; a way out there makes the walk unwind
// through a return address that no unwind data describes.
rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE throw_forever(void* parameter) {
  auto* busy = static_cast<Busy*>(parameter);
  for (int round = 0;; ++round) {
    try {
      if (round >= 0) throw std::runtime_error("thrown by a body");
    } catch (const std::runtime_error&) {
      busy->turns.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

void stop_throwing_bodies() {
  auto busy = std::make_shared<Busy>();
  stop_busy_bodies(&throw_forever, *busy, [] {
    int caught = 0;
    for (int i = 0; i < 100; ++i) {
      try {
        throw std::runtime_error("thrown after the stop");
      } catch (const std::runtime_error&) {
        ++caught;
      }
    }
    EXPECT_EQ(caught, 100);
  });
}

// A body formatting numbers into one FILE with the printf family that
// MinGW's <cstdio> gives C++ code, flushing now and then. That code is
// linked into the program's image and holds the FILE's lock (the C
// runtime's _lock_file) across code of its own; the layer finds it by the
// program's symbol table and counts it as the runtime's. Here each round has
// a FILE of its own: each stop returns with the body ended and the heap
// usable. The process then ends without flushing its streams.
rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE format_forever(void* parameter) {
  auto* busy = static_cast<Busy*>(parameter);
  for (int line = 0;; ++line) {
    std::fprintf(busy->file, "%d %5d %x\n", line, line / 7, static_cast<unsigned>(line));
    if (line % 64 == 0) std::fflush(busy->file);
    busy->turns.fetch_add(1, std::memory_order_relaxed);
  }
}

void stop_formatting_bodies() {
  constexpr int kRounds = 40;
  bool ended = true;
  for (int round = 0; round < kRounds && ended; ++round) {
    auto busy = std::make_shared<Busy>();
    char name[MAX_PATH];
    ended = GetTempFileNameA(".", "vxf", 0, name) != 0 && (busy->file = std::fopen(name, "w")) != nullptr;
    rysystem::Handle thread = ended ? rysystem::create_thread(&format_forever, busy.get()) : nullptr;
    ended = thread != nullptr && eventually([&] { return busy->turns.load() > 10; });
    Sleep(static_cast<DWORD>(1 + round % 5));
    ended = ended && rysystem::terminate_thread(thread) && rysystem::close_handle(thread);
    const std::uint64_t turns = busy->turns.load();
    Sleep(5);
    ended = ended && busy->turns.load() == turns;
    vexaryco_test::BoundedThread user([] {
      void* block = std::malloc(1000);
      std::free(block);
    });
    ended = ended && user.finish();
    // The FILE is left open: it may be locked for good.
  }
  (void)TerminateProcess(GetCurrentProcess(), ended ? 0 : 1);
}

// The same body, all rounds into one FILE, stopped a few milliseconds in:
// after each stop another thread's fprintf and fflush of that FILE return.
// A stop that ends the body inside MinGW's printf (counted as the body's
// own code) leaves the FILE locked, and the next fprintf never returns.
void stop_formatting_bodies_in_one_file() {
  constexpr int kRounds = 60;
  auto busy = std::make_shared<Busy>();
  char name[MAX_PATH];
  ASSERT_NE(GetTempFileNameA(".", "vxo", 0, name), 0u);
  busy->file = std::fopen(name, "w");
  ASSERT_NE(busy->file, nullptr);
  for (int round = 0; round < kRounds && !::testing::Test::HasFailure(); ++round) {
    const std::uint64_t before = busy->turns.load();
    rysystem::Handle thread = rysystem::create_thread(&format_forever, busy.get());
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(eventually([&] { return busy->turns.load() > before + 10; }));
    Sleep(static_cast<DWORD>(1 + round % 5));
    ASSERT_TRUE(rysystem::terminate_thread(thread));
    ASSERT_TRUE(rysystem::close_handle(thread));
    vexaryco_test::BoundedThread user([busy, round] {
      std::fprintf(busy->file, "written after stop %d\n", round);
      std::fflush(busy->file);
    });
    ASSERT_TRUE(user.finish()) << "round " << round << ": the stopped body left the FILE locked";
  }
  EXPECT_EQ(std::fclose(busy->file), 0);
  EXPECT_NE(DeleteFileA(name), 0);
}

// A body waiting on a std::condition_variable (MinGW's, on winpthreads,
// linked into the program's image), stopped in the wait; then the mutex is
// taken again and a new waiter with a time-out waits on the same condition
// variable, which holds as long as nothing notifies it (docs/windows.md).
struct Waiting {
  std::mutex mutex;
  std::condition_variable condition;
  std::atomic<bool> waiting{false};
};

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE wait_for_nothing(void* parameter) {
  auto* waiting = static_cast<Waiting*>(parameter);
  std::unique_lock<std::mutex> lock(waiting->mutex);
  waiting->waiting = true;
  waiting->condition.wait(lock, [] { return false; });
  return 0;
}

// Whether the thread used no processor time over 20 ms.
bool processor_time_stands_still(HANDLE thread) {
  const auto used = [thread] {
    FILETIME created, ended, kernel, user;
    if (GetThreadTimes(thread, &created, &ended, &kernel, &user) == 0) return ~0ull;
    return (static_cast<unsigned long long>(kernel.dwHighDateTime) << 32 | kernel.dwLowDateTime) +
           (static_cast<unsigned long long>(user.dwHighDateTime) << 32 | user.dwLowDateTime);
  };
  const unsigned long long before = used();
  Sleep(20);
  return before != ~0ull && used() == before;
}

void stop_condition_variable_waiters() {
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds && !::testing::Test::HasFailure(); ++round) {
    auto waiting = std::make_shared<Waiting>();
    rysystem::Handle thread = rysystem::create_thread(&wait_for_nothing, waiting.get());
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(eventually([&] { return waiting->waiting.load(); }));
    // Asleep in the wait: its processor time stands still. A stop on its
    // way into or out of the wait is another limit (docs/windows.md).
    const HANDLE system_thread = static_cast<rysystem::win32_backend::SystemThread*>(thread)->handle;
    ASSERT_TRUE(eventually([&] { return processor_time_stands_still(system_thread); }));
    rysystem::StopTrouble trouble;
    ASSERT_TRUE(rysystem::terminate_thread(thread, trouble));
    EXPECT_TRUE(trouble.cond_clean_up_unknown) << "round " << round << ": a waiter ended in the wait, not told";
    ASSERT_TRUE(rysystem::close_handle(thread));
    vexaryco_test::BoundedThread user([waiting] {
      { std::lock_guard<std::mutex> lock(waiting->mutex); }
      std::unique_lock<std::mutex> lock(waiting->mutex);
      (void)waiting->condition.wait_for(lock, std::chrono::milliseconds(20));
    });
    ASSERT_TRUE(user.finish()) << "round " << round << ": the mutex or a new waiter's timed wait does not return";
    // Not notify_one or notify_all: the condition variable counts the ended
    // waiter, and a notification waits for it to take its wake-up.
  }
}

// Bodies that never wait on a condition variable, computing or asleep in
// Sleep when stopped: their stops tell nothing of one.
rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE compute_forever(void* parameter) {
  auto* busy = static_cast<Busy*>(parameter);
  for (std::uint64_t x = 1;; x = x * 6364136223846793005ull + 1442695040888963407ull) {
    if ((x & 0xffff) == 0) busy->turns.fetch_add(1, std::memory_order_relaxed);
  }
}

rysystem::ThreadResult RYSYSTEM_THREAD_ROUTINE sleep_forever(void* parameter) {
  auto* busy = static_cast<Busy*>(parameter);
  for (;;) {
    busy->turns.fetch_add(1, std::memory_order_relaxed);
    Sleep(1000);
  }
}

void stop_bodies_outside_a_condition_variable() {
  for (const rysystem::ThreadRoutine body : {&compute_forever, &sleep_forever}) {
    for (int round = 0; round < 10 && !::testing::Test::HasFailure(); ++round) {
      Busy busy;
      rysystem::Handle thread = rysystem::create_thread(body, &busy);
      ASSERT_NE(thread, nullptr);
      ASSERT_TRUE(eventually([&] { return busy.turns.load() > 0; }));
      rysystem::StopTrouble trouble;
      ASSERT_TRUE(rysystem::terminate_thread(thread, trouble));
      EXPECT_FALSE(trouble.cond_clean_up_unknown) << "round " << round << ": told of a condition variable";
      ASSERT_TRUE(rysystem::close_handle(thread));
    }
  }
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
    {"AQsortWhoseComparatorIsTheBodysOwn", &stop_sorting_bodies},
    {"AThrowingAndCatchingLoop", &stop_throwing_bodies},
    {"AMinGWPrintfLoopIntoItsOwnFile", &stop_formatting_bodies},
    {"AMinGWPrintfLoopIntoOneSharedFile", &stop_formatting_bodies_in_one_file},
    {"AConditionVariableWaiterThenANewTimedWaiter", &stop_condition_variable_waiters},
    {"AComputingOrSleepingBodyTellsNoConditionVariable", &stop_bodies_outside_a_condition_variable},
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
