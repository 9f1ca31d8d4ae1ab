// What the Linux forced stop reads of a thread and of the process, taken on
// fed text: the syscall file of /proc (where a thread sleeps), the status
// file's signal masks (why a stop's signal goes unanswered), and where the
// runtime's code lies.
#include "linux/proc_look.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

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
  const std::string all = "fffffffffffffffe";  // all but SIGHUP: what a signal thread blocks, say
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
    const Look look = rysystem::linux_backend::look_at(id);
    return look.kind == Look::asleep && look.call == SYS_rt_sigtimedwait;
  };
  const bool asleep = vexaryco_test::eventually(asleep_in_sigwait);
  if (asleep) {
    EXPECT_EQ(rysystem::linux_backend::signal_fate(waiter_id.load()), Fate::kept);
  }
  waiter_done = true;
  (void)pthread_kill(waiter.native_handle(), SIGUSR1);
  waiter.join();
  if (!asleep) GTEST_SKIP() << "the syscall file cannot be read here";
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
