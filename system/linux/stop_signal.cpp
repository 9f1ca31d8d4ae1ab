// The forced stop's signal and its handler (stop_signal.h).
//
// The forced stop is a signal, and only one at a time: the stopper sends it
// to the target thread, whose handler (on an alternate signal stack of the
// layer's own, and async-signal-safe: it touches only lock-free atomics of
// the thread's record and the futex word) acts on the address it
// interrupted:
//  - inside a stop hold (a count in the thread's record), away from a stop
//    point: it marks the stop pending and returns; the outermost
//    allow_stops() acts on it;
//  - inside the C or C++ runtime or the loader (the code of the libraries
//    that the stopper listed for it, by address): it returns, and the stopper
//    sends the signal again a little later, once the first was answered,
//    until the grace time is up; inside a call that holds the loader's locks
//    (runs_inside_the_loader), whatever the grace;
//  - anywhere else, or past the grace time: it jumps back to the thread's
//    entry frame, which nothing on the way out unwinds.
// From the entry frame the stopped thread does for itself what the routine no
// longer can: it gives up the mutexes it owns, passes on a wake-up it may
// have taken, closes a handle a stopped wait was to close, and then ends as
// every layer thread does. The stopper waits for its end as a waiter does.
// A stop that lands inside a mutex's lock or release (its code, told by the
// interrupted address, or a slow path that marks the thread busy), where the
// thread may be between the mutex's word and its list of owned mutexes, is
// declined like one inside the runtime, however long the grace has run: that
// takes a few instructions, and the stopper's next signal finds it past them.
#include <dlfcn.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>

#include "rysystem.h"
#include "linux/backend.h"
#include "linux/cond_clean_up.h"
#include "linux/stop_signal.h"
#include "linux/thread_record.h"

namespace rysystem {
namespace linux_backend {

int stop_signal() { return SIGRTMIN + 6; }

namespace testing {
std::atomic<std::uintptr_t> one_runtime_place{0};
std::atomic<int> runtime_declines{0};
std::atomic<int> declines_past_grace{0};
std::atomic<void (*)()> before_signal_sent{nullptr};
std::atomic<void (*)()> after_decline_answered{nullptr};
}  // namespace testing

namespace {

pthread_once_t handler_once = PTHREAD_ONCE_INIT;
std::atomic<bool> handler_installed{false};

std::uintptr_t interrupted_at(const void* context) {
  const auto* machine = &static_cast<const ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(machine->gregs[REG_RIP]);
#elif defined(__i386__)
  return static_cast<std::uintptr_t>(machine->gregs[REG_EIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(machine->pc);
#else
  (void)machine;
  return 0;  // unknown: taken as the routine's own code
#endif
}

std::uintptr_t interrupted_stack(const void* context) {
  const auto* machine = &static_cast<const ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(machine->gregs[REG_RSP]);
#elif defined(__i386__)
  return static_cast<std::uintptr_t>(machine->gregs[REG_ESP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(machine->sp);
#else
  (void)machine;
  return 0;  // unknown: no look at the stack
#endif
}

// Whether the interrupted thread runs inside a call of the loader's that
// holds the loader's locks, maybe while it calls the program's code (a
// callback of dl_iterate_phdr, a library's constructor run by dlopen): it
// was interrupted in that code, or a return address into it lies in the
// routine's frames, between the interrupted stack pointer and the layer's
// entry frame. A stale value there that happens to point into the loader
// keeps the stop waiting while it is there. The frames are read as plain
// words: no sanitizer's checks.
constexpr std::uintptr_t most_stack_looked_at = 1024 * 1024;

__attribute__((no_sanitize_address)) bool runs_inside_the_loader(const SystemThread* self,
                                                                 const void* context) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's frames keep stale addresses into the loader (from its
  // interceptors' first calls), which would keep stops waiting for ever: the
  // look is left out there.
  (void)self;
  (void)context;
  return false;
#endif
  if (self->runtime.loader_count == 0) return false;
  if (self->runtime.in_loader(interrupted_at(context))) return true;
  constexpr std::uintptr_t word = sizeof(std::uintptr_t);
  std::uintptr_t at = (interrupted_stack(context) + word - 1) & ~(word - 1);
  const std::uintptr_t top = self->entry_frame;
  if (at == 0 || top <= at) return false;
  const std::uintptr_t end = top - at > most_stack_looked_at ? at + most_stack_looked_at : top;
  for (; at < end; at += word) {
    if (self->runtime.in_loader(*reinterpret_cast<const std::uintptr_t*>(at))) return true;
  }
  return false;
}

// Whether the interrupted code ran on the thread's signal stack: inside
// this handler (or another of the program's with SA_ONSTACK).
bool runs_on_signal_stack(const SystemThread* self, const void* context) {
  const auto bottom = reinterpret_cast<std::uintptr_t>(self->signal_stack);
  const std::uintptr_t at = interrupted_stack(context);
  return bottom != 0 && self->signal_stack_size != 0 && at >= bottom && at - bottom <= self->signal_stack_size;
}

// The system call instruction, which a thread asleep in a call has just
// run: the place /proc shows for it is the instruction after it. A call that
// the signal interrupts and that the kernel restarts once the handler returns
// (SA_RESTART) is interrupted at the instruction itself.
#if defined(__x86_64__) || defined(__i386__)
#if defined(__x86_64__)
constexpr unsigned char system_call_instruction[] = {0x0f, 0x05};  // syscall
#else
constexpr unsigned char system_call_instruction[] = {0xcd, 0x80};  // int $0x80
#endif
#elif defined(__aarch64__)
constexpr unsigned char system_call_instruction[] = {0x01, 0x00, 0x00, 0xd4};  // svc #0
#else
constexpr unsigned char system_call_instruction[] = {0};  // never matched
#endif

// Whether the bytes just before `after` are the system call instruction.
// The caller sees to it that they are code it may read.
bool follows_system_call(std::uintptr_t after) {
  constexpr std::size_t length = sizeof system_call_instruction;
  if (after < length) return false;
  const auto* const code = reinterpret_cast<const unsigned char*>(after - length);
  for (std::size_t i = 0; i < length; ++i) {
    if (code[i] != system_call_instruction[i]) return false;
  }
  return true;
}

// Whether a thread interrupted at `at` is at `place`, where it was found
// asleep: still in the same call, or about to make it again. Reads the code
// before `place` only when `at` lies just before it.
bool is_at_place(std::uintptr_t at, std::uintptr_t place) {
  if (place == 0) return false;
  if (at == place) return true;
  return at + sizeof system_call_instruction == place && follows_system_call(place);
}

// Whether the signal cut short the system call the thread was in: the
// kernel made the call return EINTR (a call that SA_RESTART does not restart:
// nanosleep, poll, select, epoll_wait, sigtimedwait...) and the thread is
// just after the system call instruction. A call the kernel restarts is
// interrupted at the instruction itself, with its number in the register.
// The caller sees to it that the instruction's bytes are code it may read.
bool cut_a_call_short(const void* context) {
  const auto* machine = &static_cast<const ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
  const long long result = machine->gregs[REG_RAX];
  const std::uintptr_t at = static_cast<std::uintptr_t>(machine->gregs[REG_RIP]);
#elif defined(__aarch64__)
  const long long result = static_cast<long long>(machine->regs[0]);
  const std::uintptr_t at = static_cast<std::uintptr_t>(machine->pc);
#else
  (void)machine;
  const long long result = 0;
  const std::uintptr_t at = 0;
#endif
  return result == -EINTR && follows_system_call(at);
}

// Whether the stop is put off where the thread was interrupted (`at`, or
// the test's fixed place): in the mutex's code or its bookkeeping, whose
// state a thread cut off there would leave half-made; inside the runtime,
// where the force holds only where the thread was found asleep (a thread
// that woke and moved on may be inside an allocation by now, with its lock
// held); inside a callback of the loader's, whose locks are held, so that no
// force ends the thread there or every later load would hang. A thread that
// the stopper found asleep without /proc, and whose call this signal cut
// short, is asleep there as one at a cancellation point is: a decline would
// make that call return early with EINTR.
bool declines(const SystemThread* self, const void* context, std::uintptr_t interrupted, std::uintptr_t at,
              bool fixed_place) {
  if (in_mutex_code(interrupted) || owner_self.busy) return true;
  if (!self->force.load(std::memory_order_relaxed) && self->runtime.contains(at) &&
      !is_at_place(at, self->force_at.load(std::memory_order_relaxed)) &&
      !(self->end_if_cut_short.load(std::memory_order_relaxed) && !fixed_place &&
        self->runtime.contains(at - sizeof system_call_instruction) && cut_a_call_short(context))) {
    return true;
  }
  return !fixed_place && runs_inside_the_loader(self, context);
}

}  // namespace

void answer(SystemThread* thread) {
  thread->answers.fetch_add(1, std::memory_order_release);
  wake_all(&thread->answers);
}

void leave_routine(SystemThread* thread) {
  thread->leaving.store(true, std::memory_order_relaxed);
  note_cond_waits(thread);
  siglongjmp(thread->exit_jump, 1);
}

namespace {

extern "C" void on_stop_signal(int, siginfo_t*, void* context) {
  SystemThread* const self = calling_thread;
  if (self == nullptr && probing_cond_wait) {
    const int saved_errno = errno;
    learn_from_probe();
    errno = saved_errno;
    return;
  }
  if (self == nullptr || self->leaving.load(std::memory_order_relaxed) ||
      !self->stop_requested.load(std::memory_order_acquire)) {
    return;  // not a stop of ours, or one already acting
  }
  if (!self->at_stop_point.load(std::memory_order_relaxed)) {
    const int saved_errno = errno;
    if (self->holds.count.load(std::memory_order_relaxed) > 0) {
      self->holds.mark_pending();
      answer(self);
      errno = saved_errno;
      return;
    }
    // A signal that comes while this handler runs on the signal stack, after
    // a decline unblocked the signal, finds the thread inside the handler:
    // the place the outer run declined is not left from here, and nothing
    // is read off the signal stack as the routine's frames (it lies apart
    // from the thread's stack, in the heap). It declines again with the
    // signal kept blocked until it returns, so that runs nest two deep at
    // most and the signal stack cannot overflow.
    if (runs_on_signal_stack(self, context)) {
      testing::runtime_declines.fetch_add(1, std::memory_order_relaxed);
      answer(self);
      errno = saved_errno;
      return;
    }
    const std::uintptr_t fixed = testing::one_runtime_place.load(std::memory_order_relaxed);
    const std::uintptr_t interrupted = interrupted_at(context);
    const std::uintptr_t at = fixed != 0 ? fixed : interrupted;
    if (declines(self, context, interrupted, at, fixed != 0)) {
      testing::runtime_declines.fetch_add(1, std::memory_order_relaxed);
      if (self->force.load(std::memory_order_relaxed)) {
        testing::declines_past_grace.fetch_add(1, std::memory_order_relaxed);
      }
      self->declined_at.store(at, std::memory_order_relaxed);
      // The kernel blocks the signal while its handler runs, and the
      // stopper reads the target's mask before its next send: a target
      // that answered and then waits for a processor to return from here
      // must not read as one that blocks the signal. A signal that comes
      // before the return runs this handler again, on this stack.
      (void)unblock_stop_signal();
      answer(self);
      if (void (*const hook)() = testing::after_decline_answered.load(std::memory_order_relaxed)) hook();
      errno = saved_errno;
      return;
    }
  }
  leave_routine(self);
}

bool set_handler() {
  struct sigaction action {};
  action.sa_sigaction = &on_stop_signal;
  // The routine's own calls go on as if nothing came; the handler needs
  // nothing of the routine's stack.
  action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  return sigemptyset(&action.sa_mask) == 0 && sigaction(stop_signal(), &action, nullptr) == 0;
}

// fork() copies the parent's signal handlers before its memory: a handler
// another thread installs in between is missing in a child that finds it
// installed. The child puts it back.
extern "C" void reinstall_handler_in_child() {
  if (handler_installed) handler_installed = set_handler();
}

// AddressSanitizer (and MemProf, which shares its runtime's thread code)
// takes whatever alternate stack a thread has at its exit for the one it
// mapped itself, and unmaps it; HWAddressSanitizer, built on the same code,
// is taken to do the same. With such a runtime in the process, every thread
// takes its stack back at the layer's end, also one that leaves it to its
// joiner.
std::atomic<bool> stacks_may_stay_to_exit{false};

bool runtime_unmaps_signal_stacks() {
  static const char* const runtimes[] = {"__asan_init", "__hwasan_init", "__memprof_init"};
  for (const char* const name : runtimes) {
    if (dlsym(RTLD_DEFAULT, name) != nullptr) return true;
  }
  return false;
}

void install_handler() {
  stacks_may_stay_to_exit = !runtime_unmaps_signal_stacks();
  handler_installed = set_handler();
  // Fails only when memory runs out; a stop in such a child finds the
  // handler gone and puts it back before it signals.
  (void)pthread_atfork(nullptr, nullptr, &reinstall_handler_in_child);
}

}  // namespace

bool install_stop_handler() {
  (void)pthread_once(&handler_once, &install_handler);
  return handler_installed;
}

bool handler_was_taken() {
  struct sigaction current {};
  if (sigaction(stop_signal(), nullptr, &current) != 0) return false;
  if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == &on_stop_signal) return false;
  (void)set_handler();
  return true;
}

bool unblock_stop_signal() {
  sigset_t set;
  return sigemptyset(&set) == 0 && sigaddset(&set, stop_signal()) == 0 &&
         pthread_sigmask(SIG_UNBLOCK, &set, nullptr) == 0;
}

// The thread's alternate signal stack, for the stop's handler: allocated by
// the creator behind the thread's record, in the same block (from the heap
// rather than mapped: a mapping's removal costs every other thread's
// processor a flush), taken into use as the thread begins and out of use as
// the layer's end of the thread comes; the record's release frees it. A
// thread whose joiner already waits in pthread_join keeps it in use to its
// exit instead, a system call saved, and the join's return lets it go.
namespace {

// Asked each time: a static guarded by the C++ runtime would leave a fork
// child waiting for a parent's thread that was inside its initialisation.
std::size_t signal_stack_size() {
  const long minimum = sysconf(_SC_MINSIGSTKSZ);
  std::size_t chosen = 64 * 1024;
  if (minimum > 0 && static_cast<std::size_t>(minimum) * 4 > chosen) chosen = static_cast<std::size_t>(minimum) * 4;
  return chosen;
}

// Where the stack begins in the block: behind the record, aligned for any
// stack.
constexpr std::size_t stack_offset = (sizeof(SystemThread) + 63) / 64 * 64;

}  // namespace

SystemThread* make_thread_record(ThreadRoutine routine, void* parameter) {
  const std::size_t size = signal_stack_size();
  void* const block = ::operator new(stack_offset + size, std::nothrow);
  if (block == nullptr) return nullptr;
  auto* const thread = new (block) SystemThread(routine, parameter);
  thread->signal_stack = static_cast<char*>(block) + stack_offset;
  thread->signal_stack_size = size;
  return thread;
}

void free_thread_record(SystemThread* thread) {
  thread->~SystemThread();
  ::operator delete(static_cast<void*>(thread));
}

void give_signal_stack(SystemThread* thread) {
  if (thread->signal_stack == nullptr) return;
  stack_t stack{};
  stack.ss_sp = thread->signal_stack;
  stack.ss_size = thread->signal_stack_size;
  if (sigaltstack(&stack, nullptr) != 0) thread->signal_stack_size = 0;
}

bool take_back_signal_stack(SystemThread* thread) {
  if (thread->signal_stack == nullptr || thread->signal_stack_size == 0) return true;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  return sigaltstack(&off, nullptr) == 0;
}

bool leave_signal_stack_to_joiner(SystemThread* thread) {
  const std::uint32_t joined = thread->joined.load(std::memory_order_acquire);
  if (joined != SystemThread::joining && joined != SystemThread::joining_awaited) return false;
  // The joiner frees the stack only once the thread is gone; a runtime that
  // unmaps the stack a thread ends with must find none.
  if (!stacks_may_stay_to_exit.load(std::memory_order_relaxed)) (void)take_back_signal_stack(thread);
  thread->stack_left_to_joiner.store(true, std::memory_order_release);
  return true;
}

}  // namespace linux_backend
}  // namespace rysystem
