// What the Linux forced stop reads of a thread and of the process, taken on
// fed text: the syscall file of /proc (where a thread sleeps), the status
// file's signal masks (why a stop's signal goes unanswered), and where the
// runtime's code lies.
#include "linux/proc_look.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <elf.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "latch.h"
#include "linux/runtime_code.h"
#include "linux/stop_signal.h"

namespace {

using rysystem::linux_backend::RuntimeCode;
using rysystem::linux_backend::Look;
using rysystem::linux_backend::SignalState;
using rysystem::linux_backend::Fate;

struct SyscallCase {
  const char* text;
  Look::Kind kind;
  std::uintptr_t pc;
  long call;
};

TEST(ProcLookTest, TheSyscallFileSaysWhereAThreadSleeps) {
  const SyscallCase cases[] = {
      {"running\n", Look::running, 0, -1},
      {"running", Look::running, 0, -1},
      // Asleep outside a system call (a page fault, say): -1, sp, pc.
      {"-1 0x7ffd5a3c1e58 0x7f3b2c1d4e5f\n", Look::asleep, 0x7f3b2c1d4e5f, -1},
      // In futex(2) (202 on x86-64): nr, six arguments, sp, pc.
      {"202 0x55d0c2a8 0x80 0x0 0x0 0x0 0x0 0x7ffd5a3c1e58 0x7f3b2c1d4e5f\n", Look::asleep, 0x7f3b2c1d4e5f,
       202},
      {"0 0x3 0x7ffd 0x1000 0x0 0x0 0x0 0x7ffd5a3c1e58 0x401000", Look::asleep, 0x401000, 0},
      // Nothing the kernel writes: not taken for a sleep anywhere.
      {"", Look::unknown, 0, -1},
      {"\n", Look::unknown, 0, -1},
      {"202", Look::unknown, 0, -1},
      {"garbage in the file\n", Look::unknown, 0, -1},
      {"202 0x1 0x7ffd garbage\n", Look::unknown, 0, -1},
      {"202 0x1 0x7ffd 0x401000junk\n", Look::unknown, 0, -1},
  };
  for (const SyscallCase& c : cases) {
    const Look look = rysystem::linux_backend::parse_syscall_file(c.text);
    EXPECT_EQ(look.kind, c.kind) << '"' << c.text << '"';
    EXPECT_EQ(look.pc, c.pc) << '"' << c.text << '"';
    EXPECT_EQ(look.call, c.call) << '"' << c.text << '"';
  }
}

// The status file as the kernel writes it, with the three masks given.
std::string status(const char* blocked, const char* thread_pending, const char* process_pending) {
  return std::string("Name:\tworker\nState:\tS (sleeping)\nTgid:\t4242\nPid:\t4243\n") +
         "SigQ:\t1/63432\nSigPnd:\t" + thread_pending + "\nShdPnd:\t" + process_pending + "\nSigBlk:\t" +
         blocked + "\nSigIgn:\t0000000000001000\nSigCgt:\t0000008180004a02\n" + "CapInh:\t0000000000000000\n";
}

struct StatusCase {
  const char* blocked;
  const char* thread_pending;
  const char* process_pending;
  int signal;
  bool is_blocked;
  bool is_waiting;
  bool is_momentary;
};

TEST(ProcLookTest, TheStatusFileSaysWhetherTheSignalIsBlockedOrWaits) {
  // Signal n is bit n - 1; 40 is SIGRTMIN + 6 with glibc, the stop's.
  const StatusCase cases[] = {
      {"0000000000000000", "0000000000000000", "0000000000000000", 40, false, false, false},
      {"0000008000000000", "0000000000000000", "0000000000000000", 40, true, false, false},
      {"0000008000000000", "0000008000000000", "0000000000000000", 40, true, true, false},
      {"0000000000000000", "0000000000000000", "0000008000000000", 40, false, true, false},
      // Every signal a program can block through the C library.
      {"fffffffe7ffbfeff", "0000000000000000", "0000008000000000", 40, true, true, false},
      // The C library's own moments: signal 32 blocked as well.
      {"fffffffffffbfeff", "0000000000000000", "0000000000000000", 40, true, false, true},
      {"fffffffefffbfeff", "0000008000000000", "0000000000000000", 40, true, true, true},
      // Other signals' bits say nothing of this one.
      {"0000007fffffffff", "0000010000000000", "0000004000000000", 40, false, false, true},
      {"0000000000000001", "0000000000000000", "0000000000000000", 1, true, false, false},
      {"8000000000000000", "0000000000000000", "8000000000000000", 64, true, true, false},
  };
  for (const StatusCase& c : cases) {
    const std::string text = status(c.blocked, c.thread_pending, c.process_pending);
    const SignalState state = rysystem::linux_backend::parse_status_file(text.c_str(), c.signal);
    EXPECT_TRUE(state.known);
    EXPECT_EQ(state.blocked, c.is_blocked) << c.blocked << " signal " << c.signal;
    EXPECT_EQ(state.waiting, c.is_waiting) << c.thread_pending << ' ' << c.process_pending;
    EXPECT_EQ(state.momentary, c.is_momentary) << c.blocked;
  }
}

TEST(ProcLookTest, AStatusFileWithoutTheMasksSaysNeitherBlockedNorWaiting) {
  const SignalState state = rysystem::linux_backend::parse_status_file("Name:\tworker\nState:\tR\n", 40);
  EXPECT_FALSE(state.blocked);
  EXPECT_FALSE(state.waiting);
}

TEST(ProcLookTest, OnlyTheCallsThatMayBlockIndefinitelyCountAsBlocking) {
  // A thread asleep in one of these waits for something that may never come.
  for (const long call : {SYS_futex, SYS_read, SYS_write, SYS_nanosleep, SYS_clock_nanosleep, SYS_ppoll,
                          SYS_epoll_pwait, SYS_wait4, SYS_rt_sigtimedwait, SYS_recvfrom}) {
    EXPECT_TRUE(rysystem::linux_backend::may_block_indefinitely(call)) << call;
  }
  // One asleep in these (or outside a call) is inside the runtime's own
  // short work and comes out by itself.
  for (const long call : {-1L, static_cast<long>(SYS_mmap), static_cast<long>(SYS_munmap),
                          static_cast<long>(SYS_brk), static_cast<long>(SYS_madvise)}) {
    EXPECT_FALSE(rysystem::linux_backend::may_block_indefinitely(call)) << call;
  }
  EXPECT_TRUE(rysystem::linux_backend::blocked_indefinitely(Look{Look::unknown, 0, -1}));
  EXPECT_TRUE(rysystem::linux_backend::blocked_indefinitely(Look{Look::asleep, 0x401000, SYS_futex}));
  EXPECT_FALSE(rysystem::linux_backend::blocked_indefinitely(Look{Look::running, 0, -1}));
  EXPECT_FALSE(rysystem::linux_backend::blocked_indefinitely(Look{Look::asleep, 0x401000, SYS_mmap}));
}

// The stop's signal's fate, on fed text. Memory as the reader gives it: the
// set at 0x1000 holds the stop's signal (40), the one at 0x2000 every other
// signal; nothing is mapped at 0x3000.
bool fed_memory(std::uintptr_t address, void* into, std::size_t size) {
  unsigned long long set = 0;
  if (address == 0x1000) {
    set = ~0ull;
  } else if (address == 0x2000) {
    set = ~(1ull << 39);
  } else {
    return false;
  }
  if (size != sizeof set) return false;
  std::memcpy(into, &set, size);
  return true;
}

std::string status_in(const char* state, const char* blocked, const char* pending) {
  return std::string("Name:\tworker\nState:\t") + state + "\nTgid:\t4242\nPid:\t4243\nSigQ:\t1/63432\nSigPnd:\t" +
         pending + "\nShdPnd:\t0000000000000000\nSigBlk:\t" + blocked +
         "\nSigIgn:\t0000000000001000\nSigCgt:\t0000008180004a02\n";
}

// Asleep in system call `call` with these first and fourth arguments.
std::string asleep_in(long call, const char* first, const char* fourth) {
  return std::to_string(call) + " " + first + " 0x0 0x0 " + fourth + " 0x0 0x0 0x7ffd5a3c1e58 0x7f3b2c1d4e5f\n";
}

struct FateCase {
  const char* what;
  std::string status;
  std::string call;
  std::string status_again;
  std::string call_again;
  Fate fate;
};

TEST(ProcLookTest, TheStopSignalIsDeliveredOnlyWhereNoWaitOfTheBodysTakesIt) {
  const std::string none = "0000000000000000";
  // All but SIGHUP, as a signal thread blocks them through the C library,
  // which leaves its own two (32, 33) unblocked.
  const std::string all = "fffffffe7ffffffe";
  // The C library's own moments: every signal blocked around a thread's
  // creation, all but 33 at a thread's end.
  const std::string creating = "fffffffffffbfeff";
  const std::string ending = "fffffffefffbfeff";
  const std::string asleep = "S (sleeping)";
  const std::string sigwait_all = asleep_in(SYS_rt_sigtimedwait, "0x1000", "0x8");
  const std::string sigwait_others = asleep_in(SYS_rt_sigtimedwait, "0x2000", "0x8");
  const std::string in_read = asleep_in(SYS_read, "0x3", "0x0");
  const auto st = [](const std::string& state, const std::string& blocked, const std::string& pending) {
    return status_in(state.c_str(), blocked.c_str(), pending.c_str());
  };
  const FateCase cases[] = {
      // A signalfd thread, or a sigwait() thread between two waits.
      {"blocked", st(asleep, all, none), "", "", "", Fate::kept},
      {"blocked, running", st("R (running)", all, none), "", "", "", Fate::kept},
      // While it sleeps in rt_sigtimedwait the kernel has the waited-for
      // signals unblocked: the set says whose the signal would be.
      {"in sigwait() for it", st(asleep, none, none), sigwait_all, "", "", Fate::kept},
      {"in sigwait() for it, set not mapped", st(asleep, none, none),
       asleep_in(SYS_rt_sigtimedwait, "0x3000", "0x8"), "", "", Fate::kept},
      {"in sigwait() for others", st(asleep, none, none), sigwait_others, st(asleep, none, none), sigwait_others,
       Fate::delivered},
      {"asleep in a read", st(asleep, none, none), in_read, st(asleep, none, none), in_read, Fate::delivered},
      {"computing", st("R (running)", none, none), "", "", "", Fate::delivered},
      // The C library blocks every signal for a moment of its own: the
      // mask it will go back to is not known yet.
      {"creating a thread", st("R (running)", creating, none), "", "", "", Fate::unsure},
      {"at its end", st("R (running)", ending, none), "", "", "", Fate::unsure},
      {"asleep while creating a thread", st(asleep, creating, none), in_read, "", "", Fate::unsure},
      // It moved while it was read: read again.
      {"woke after the status", st(asleep, none, none), "running\n", "", "", Fate::unsure},
      {"blocked it between the looks", st(asleep, none, none), in_read, st(asleep, all, none), in_read,
       Fate::unsure},
      {"another call the second time", st(asleep, none, none), in_read, st(asleep, none, none), sigwait_others,
       Fate::unsure},
      {"running the second time", st(asleep, none, none), in_read, st("R (running)", none, none), in_read,
       Fate::unsure},
      // Another signal waits and is not blocked: the thread takes that one
      // first (a sigwait() woken by it has the signals unblocked until then).
      {"another signal to take", st("R (running)", none, "0000000000000200"), "", "", "", Fate::unsure},
      // Nothing says otherwise: no /proc, or a syscall file that cannot be
      // read (a process that is not dumpable).
      {"no /proc", "", "", "", "", Fate::delivered},
      {"no syscall file", st(asleep, none, none), "", "", "", Fate::delivered},
  };
  for (const FateCase& c : cases) {
    EXPECT_EQ(rysystem::linux_backend::fate_from(c.status.c_str(), c.call.c_str(), c.status_again.c_str(),
                                                 c.call_again.c_str(), 40, &fed_memory),
              c.fate)
        << c.what;
  }
  // Files are read only as they are needed.
  const std::string asleep_status = st(asleep, none, none);
  EXPECT_EQ(rysystem::linux_backend::fate_from(asleep_status.c_str(), nullptr, nullptr, nullptr, 40, &fed_memory),
            Fate::look_closer);
  EXPECT_EQ(rysystem::linux_backend::fate_from(asleep_status.c_str(), in_read.c_str(), nullptr, nullptr, 40,
                                               &fed_memory),
            Fate::look_closer);
}

TEST(ProcLookTest, TheSyscallFileGivesTheSetASigwaitWaitsFor) {
  std::uintptr_t set = 0;
  std::size_t size = 0;
  const std::string in_sigwait = asleep_in(SYS_rt_sigtimedwait, "0x7ffd5a3c1f00", "0x8");
  ASSERT_TRUE(rysystem::linux_backend::parse_signal_wait(in_sigwait.c_str(), set, size));
  EXPECT_EQ(set, 0x7ffd5a3c1f00u);
  EXPECT_EQ(size, 8u);
  for (const std::string& other : {asleep_in(SYS_futex, "0x7ffd5a3c1f00", "0x8"), std::string("running\n"),
                                   std::string("-1 0x7ffd5a3c1e58 0x7f3b2c1d4e5f\n"),
                                   std::to_string(SYS_rt_sigtimedwait) + " 0x7ffd5a3c1f00 0x0\n", std::string("")}) {
    EXPECT_FALSE(rysystem::linux_backend::parse_signal_wait(other.c_str(), set, size)) << other;
  }
}

// The program's own signal thread, live: every signal blocked, asleep in
// sigwait() on a full set. The kernel shows the signal unblocked there; the
// fate says it would be the thread's.
std::atomic<pid_t> waiter_id{0};
std::atomic<bool> waiter_done{false};

void wait_for_every_signal() {
  sigset_t all;
  (void)sigfillset(&all);
  (void)pthread_sigmask(SIG_BLOCK, &all, nullptr);
  waiter_id = static_cast<pid_t>(::syscall(SYS_gettid));
  while (!waiter_done.load()) {
    int signal = 0;
    (void)sigwait(&all, &signal);
  }
}

TEST(ProcLookTest, AThreadInSigwaitKeepsTheSignalThatTheKernelShowsUnblocked) {
  std::thread waiter(&wait_for_every_signal);
  const auto asleep_in_sigwait = [] {
    const pid_t id = waiter_id.load();
    if (id == 0) return false;
    rysystem::linux_backend::TaskFiles files(id);
    const Look look = rysystem::linux_backend::look_at(files);
    return look.kind == Look::asleep && look.call == SYS_rt_sigtimedwait;
  };
  const bool asleep = vexaryco_test::eventually(asleep_in_sigwait);
  if (asleep) {
    rysystem::linux_backend::TaskFiles files(waiter_id.load());
    EXPECT_EQ(rysystem::linux_backend::signal_fate(files), Fate::kept);
  }
  waiter_done = true;
  (void)pthread_kill(waiter.native_handle(), SIGUSR1);
  waiter.join();
  if (!asleep) GTEST_SKIP() << "the syscall file cannot be read here";
}

// The files stay open from one look to the next: each read must show the
// thread as it is at that read, and a thread that has ended must read as
// nothing rather than as it last was.
TEST(ProcLookTest, TaskFilesShowTheThreadAsItIsAtEachReadAndNothingOnceItHasEnded) {
  int ends[2] = {-1, -1};
  ASSERT_EQ(pipe(ends), 0);
  std::atomic<pid_t> id{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    id = static_cast<pid_t>(::syscall(SYS_gettid));
    char byte = 0;
    (void)!read(ends[0], &byte, 1);
    while (!done.load()) {
    }
  });
  ASSERT_TRUE(vexaryco_test::eventually([&] { return id.load() != 0; }));
  rysystem::linux_backend::TaskFiles files(id.load());
  const auto seen = [&files](Look::Kind kind, long call) {
    return vexaryco_test::eventually([&] {
      const Look look = rysystem::linux_backend::look_at(files);
      return look.kind == kind && (kind != Look::asleep || look.call == call);
    });
  };
  const bool readable = seen(Look::asleep, SYS_read);
  ASSERT_EQ(write(ends[1], "x", 1), 1);
  if (readable) {
    EXPECT_TRUE(seen(Look::running, -1));
  }
  done = true;
  reader.join();
  EXPECT_TRUE(seen(Look::unknown, -1));
  (void)close(ends[0]);
  (void)close(ends[1]);
  if (!readable) GTEST_SKIP() << "the syscall file cannot be read here";
}

extern "C" void code_of_this_test() {}

// The runtime is found by the modules that hold what the program calls, as
// the program resolves them, so an allocator preloaded before the C library
// counts, and the program's own code does not.
TEST(RuntimeCodeTest, TheRuntimeIsTheModulesOfWhatTheProgramCalls) {
  rysystem::linux_backend::refresh_runtime_code();
  RuntimeCode code;
  rysystem::linux_backend::copy_runtime_code(code);
  for (const char* name : {"malloc", "free", "pthread_cond_wait", "__cxa_throw", "dlopen"}) {
    const auto at = reinterpret_cast<std::uintptr_t>(dlsym(RTLD_DEFAULT, name));
    ASSERT_NE(at, 0u) << name;
    EXPECT_TRUE(code.contains(at)) << name;
  }
  // dl_iterate_phdr holds the loader's list lock while it calls back: a
  // return address into it says so. A pointer to the function itself (its
  // first byte, never a return address), left on a reused stack, does not.
  const auto iterate = reinterpret_cast<std::uintptr_t>(dlsym(RTLD_DEFAULT, "dl_iterate_phdr"));
  EXPECT_TRUE(code.in_loader(iterate + 1));
  EXPECT_FALSE(code.in_loader(iterate));
  EXPECT_FALSE(code.contains(reinterpret_cast<std::uintptr_t>(&code_of_this_test)));
  EXPECT_FALSE(code.in_loader(reinterpret_cast<std::uintptr_t>(&code_of_this_test)));
  EXPECT_FALSE(code.runtime_in_program);
}

// The unwind table gives the extent of a function: it starts at the
// function and ends past it; an address in no code has none.
TEST(RuntimeCodeTest, TheUnwindTableGivesAFunctionsExtent) {
  const auto at = reinterpret_cast<std::uintptr_t>(&code_of_this_test);
  const rysystem::linux_backend::CodeRange extent = rysystem::linux_backend::unwind_extent(at);
  EXPECT_EQ(extent.begin, at);
  EXPECT_GT(extent.end, at);
  EXPECT_LT(extent.end - at, 64u);
  static const int data = 0;
  EXPECT_EQ(rysystem::linux_backend::unwind_extent(reinterpret_cast<std::uintptr_t>(&data)).end, 0u);
}

using rysystem::linux_backend::CodeRange;
using rysystem::linux_backend::ProgramLayout;
using rysystem::linux_backend::ProgramRuntime;
using rysystem::linux_backend::ProgramSymbol;

// A static program as the linker lays it out: the cold group and main before
// the entry point (0x2000), then the program's objects with the layer among
// them (0x2000-0x5000), then the C++ runtime's members (0x5000-0x6000), then
// the C library's (0x6000 on) to the end of the segment (0x9000).
constexpr ProgramLayout static_layout{0x2000, CodeRange{0x1000, 0x9000}, 0x3000};

struct PlacementCase {
  const char* what;
  std::vector<std::uintptr_t> entry_points;
  ProgramLayout layout;
  CodeRange code;
  bool cannot_tell;
};

// The runtime starts at the lowest of its entry points that lies in the
// program's segment past the entry point, unless the layer's own code lies
// past it.
TEST(RuntimeCodeTest, TheRuntimeInTheProgramStartsAtItsLowestEntryPoint) {
  const PlacementCase cases[] = {
      {"malloc and __cxa_throw in the program", {0x6400, 0x5200, 0x7000}, static_layout, {0x5200, 0x9000}, false},
      {"the rest in other modules", {0x6400, 0x7f0000001000, 0}, static_layout, {0x6400, 0x9000}, false},
      {"nothing in the program", {0x7f0000001000, 0x7f0000002000}, static_layout, {0, 0}, false},
      // A PLT stub of the program's (before the entry point) is no entry point.
      {"a stub of the program's", {0x1800, 0x7f0000001000}, static_layout, {0, 0}, false},
      {"the layer past an entry point", {0x2800, 0x6400}, static_layout, {0, 0}, true},
      {"the layer in a library of its own",
       {0x2800, 0x6400},
       ProgramLayout{0x2000, CodeRange{0x1000, 0x9000}, 0},
       {0x2800, 0x9000},
       false},
  };
  for (const PlacementCase& c : cases) {
    ProgramRuntime runtime;
    rysystem::linux_backend::place_program_runtime(c.entry_points.data(), static_cast<int>(c.entry_points.size()),
                                                   c.layout, runtime);
    EXPECT_EQ(runtime.code.begin, c.code.begin) << c.what;
    EXPECT_EQ(runtime.code.end, c.code.end) << c.what;
    EXPECT_EQ(runtime.cannot_tell, c.cannot_tell) << c.what;
  }
}

ProgramSymbol symbol_of(const void* table, std::size_t index) {
  return static_cast<const ProgramSymbol*>(table)[index];
}

ProgramSymbol file(const char* name) { return ProgramSymbol{name, 0, 0, STT_FILE, STB_LOCAL}; }
ProgramSymbol local(const char* name, std::uintptr_t at, std::uintptr_t size) {
  return ProgramSymbol{name, at, size, STT_FUNC, STB_LOCAL};
}
ProgramSymbol global(const char* name, std::uintptr_t at, std::uintptr_t size) {
  return ProgramSymbol{name, at, size, STT_FUNC, STB_GLOBAL};
}

// The symbol table moves the runtime's start down to a member of the
// runtime's that holds none of the entry points, and finds the runtime's
// cold parts before the entry point; the program's own objects, cold parts
// and globals stay the program's.
TEST(RuntimeCodeTest, TheSymbolTableFindsTheRuntimesOtherMembersAndColdParts) {
  const ProgramSymbol symbols[] = {
      ProgramSymbol{"", 0, 0, STT_NOTYPE, STB_LOCAL},
      file("crt1.o"),
      file("server.cpp"),
      local("handle_request", 0x2100, 0x100),
      local("handle_request.cold", 0x1100, 0x40),
      file("mutex.cpp"),  // the layer
      local("spin", 0x3000, 0x80),
      local("spin.cold", 0x1140, 0x20),
      file("eh_alloc.o"),  // holds no entry point, but a local past the start
      local("pool_allocate", 0x5100, 0x80),
      local("pool_free", 0x5300, 0x40),
      local("pool_allocate.cold", 0x1200, 0x10),
      file("guard.o"),  // wholly before the start: not found
      local("guard_wait", 0x4e00, 0x20),
      file("malloc.o"),
      local("_int_malloc", 0x6100, 0x300),
      local("_int_malloc.cold", 0x1300, 0x30),
      local("malloc_consolidate.cold.2", 0x1330, 0x10),
      local("tcache_init", 0x6500, 0x40),
      file("dl-iteratephdr.o"),
      local("iterate_one", 0x6a00, 0x20),
      global("main", 0x1800, 0x200),
      global("malloc", 0x6400, 0x100),
      global("__cxa_allocate_exception", 0x5200, 0x80),
      global("dl_iterate_phdr", 0x6a40, 0x90),
      global("server_loop", 0x2300, 0x100),
  };
  ProgramRuntime runtime;
  runtime.code = CodeRange{0x5200, 0x9000};  // from __cxa_allocate_exception on
  rysystem::linux_backend::refine_program_runtime(symbols, sizeof symbols / sizeof symbols[0], &symbol_of,
                                                  static_layout, 0x6a40, runtime);
  EXPECT_EQ(runtime.code.begin, 0x5100u);
  EXPECT_EQ(runtime.code.end, 0x9000u);
  EXPECT_EQ(runtime.cold.begin, 0x1200u);
  EXPECT_EQ(runtime.cold.end, 0x1340u);
  EXPECT_EQ(runtime.iterate.begin, 0x6a40u);
  EXPECT_EQ(runtime.iterate.end, 0x6ad0u);
  EXPECT_FALSE(runtime.cannot_tell);

  // A member's local function before the layer's code is not taken for the
  // runtime's start: the placement puts the layer before the runtime.
  const ProgramSymbol misplaced[] = {file("iofwrite.o"), local("write_some", 0x2800, 0x40),
                                     local("flush_all", 0x6800, 0x40)};
  ProgramRuntime kept;
  kept.code = CodeRange{0x6400, 0x9000};
  rysystem::linux_backend::refine_program_runtime(misplaced, 3, &symbol_of, static_layout, 0, kept);
  EXPECT_EQ(kept.code.begin, 0x6400u);

  // Nothing of the runtime in the program: the table changes nothing.
  ProgramRuntime none;
  rysystem::linux_backend::refine_program_runtime(symbols, sizeof symbols / sizeof symbols[0], &symbol_of,
                                                  static_layout, 0x6a40, none);
  EXPECT_EQ(none.code.end, 0u);
  EXPECT_EQ(none.cold.end, 0u);
}

}  // namespace
