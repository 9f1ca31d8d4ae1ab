// What the Linux forced stop reads of a thread and of the process, taken on
// fed text: the syscall file of /proc (where a thread sleeps), the status
// file's signal masks (why a stop's signal goes unanswered), and where the
// runtime's code lies.
#include "linux/proc_look.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <elf.h>
#include <sys/syscall.h>

#include <cstdint>
#include <string>
#include <vector>

#include "linux/runtime_code.h"

namespace {

using rysystem::linux_backend::RuntimeCode;
using rysystem::linux_backend::Look;
using rysystem::linux_backend::SignalState;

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
};

TEST(ProcLookTest, TheStatusFileSaysWhetherTheSignalIsBlockedOrWaits) {
  // Signal n is bit n - 1; 40 is SIGRTMIN + 6 with glibc, the stop's.
  const StatusCase cases[] = {
      {"0000000000000000", "0000000000000000", "0000000000000000", 40, false, false},
      {"0000008000000000", "0000000000000000", "0000000000000000", 40, true, false},
      {"0000008000000000", "0000008000000000", "0000000000000000", 40, true, true},
      {"0000000000000000", "0000000000000000", "0000008000000000", 40, false, true},
      {"fffffffe7ffbfeff", "0000000000000000", "0000008000000000", 40, true, true},
      // Other signals' bits say nothing of this one.
      {"0000007fffffffff", "0000010000000000", "0000004000000000", 40, false, false},
      {"0000000000000001", "0000000000000000", "0000000000000000", 1, true, false},
      {"8000000000000000", "0000000000000000", "8000000000000000", 64, true, true},
  };
  for (const StatusCase& c : cases) {
    const std::string text = status(c.blocked, c.thread_pending, c.process_pending);
    const SignalState state = rysystem::linux_backend::parse_status_file(text.c_str(), c.signal);
    EXPECT_TRUE(state.known);
    EXPECT_EQ(state.blocked, c.is_blocked) << c.blocked << " signal " << c.signal;
    EXPECT_EQ(state.waiting, c.is_waiting) << c.thread_pending << ' ' << c.process_pending;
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
