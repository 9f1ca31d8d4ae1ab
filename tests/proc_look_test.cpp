// What the Linux forced stop reads of a thread and of the process, taken on
// fed text: the syscall file of /proc (where a thread sleeps), the status
// file's signal masks (why a stop's signal goes unanswered), and where the
// runtime's code lies.
#include "linux/proc_look.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <cstdint>
#include <string>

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
  // dl_iterate_phdr holds the loader's list lock while it calls back.
  EXPECT_TRUE(code.in_loader(reinterpret_cast<std::uintptr_t>(dlsym(RTLD_DEFAULT, "dl_iterate_phdr"))));
  EXPECT_FALSE(code.contains(reinterpret_cast<std::uintptr_t>(&code_of_this_test)));
  EXPECT_FALSE(code.in_loader(reinterpret_cast<std::uintptr_t>(&code_of_this_test)));
  EXPECT_FALSE(code.runtime_in_program);
}

}  // namespace
