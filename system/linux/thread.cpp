// Linux backend of the system layer: threads and stop holds.
// See rysystem.h for the contract.
//
// A thread handle is a reference-counted record shared by the handles and the
// thread itself. The first waiter joins the system thread (pthread_join),
// which returns once the kernel says the thread is gone, with the C
// library's thread exit and every other library's thread-end code run; the
// others wait for that join. So a wait returns only once no code of the
// thread runs any more. A thread whose handles are all closed before anyone
// joined it is detached.
//
// A join cannot be cut short by a stop of the waiter, so a waiter that a stop
// may end while it waits (a thread of the layer outside any stop hold) waits
// first for the layer's own end mark, at a stop point, and joins after it.
// The last thing the layer runs on a thread, from a TSD destructor (of a
// pthread_key_create key, which runs however the thread ends, after the
// thread_local destructors of its body), marks it ended on a futex word, and
// wakes the sleepers there if there are any: such waiters, and stoppers.
// A waiter that no stop can end meanwhile (a thread the layer did not start,
// or one inside a stop hold) joins at once, as std::thread::join does: one
// sleep, and the thread's end wakes nobody.
//
// The forced stop is in stopper.cpp (the stopper's side) and stop_signal.cpp
// (the target's side: the signal's handler); what the stopper reads is in
// proc_look.cpp and runtime_code.cpp, and what a stop in a condition
// variable's wait leaves in cond_clean_up.cpp. The layer's end of a thread is
// in thread_end.cpp.
#include <linux/futex.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <new>

#include "rysystem.h"
#include "linux/backend.h"
#include "linux/cond_clean_up.h"
#include "linux/runtime_code.h"
#include "linux/stop_signal.h"
#include "linux/thread_record.h"

namespace rysystem {
namespace linux_backend {

__thread SystemThread* calling_thread __attribute__((tls_model("initial-exec"))) = nullptr;

__thread pid_t current_thread_id __attribute__((tls_model("initial-exec"))) = 0;

namespace {

// What a stopped thread does on its way out, for the routine that no longer
// can. A further stop has nothing left to act on. The mutexes go first,
// before the destructors of the thread's thread_local objects run.
void tidy_after_stop(SystemThread* thread) {
  thread->holds.hold_for_good();
  give_back_cond_mutexes(thread);
  release_owned_mutexes();
  if (std::atomic<std::uint32_t>* const word = thread->asleep_on.exchange(nullptr)) {
    pass_on_wake_up(word);
  }
  if (Handle const waited = thread->close_after_wait.exchange(nullptr)) (void)close_handle(waited);
}

// The routine runs in a frame of its own, whose address tops the stop's look
// for a call of the loader's (stop_signal.cpp): the routine's frames lie
// below it, and nothing of thread_start's frame is read. The thread may have
// started on a stack that an earlier thread left in the C library's cache,
// with that thread's words still in it; what this small frame leaves
// unwritten was zeroed just before by clear_entry_frame, called from the same
// place, so no stale return address into the loader lies in what is read.
__attribute__((noinline)) void clear_entry_frame() {
  volatile std::uintptr_t words[64];
  for (volatile std::uintptr_t& word : words) word = 0;
}

__attribute__((noinline)) ThreadResult run_routine(SystemThread* self) {
  self->entry_frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const ThreadResult result = self->routine(self->parameter);
  __asm__ volatile("" ::: "memory");  // no tail call: this frame stays above the routine's
  return result;
}

extern "C" void* thread_start(void* parameter) {
  auto* const self = static_cast<SystemThread*>(parameter);
  calling_thread = self;
  self->kernel_id.store(thread_id(), std::memory_order_seq_cst);
  give_signal_stack(self);
  const bool watched = watch_thread_end();
  // The creator's signal mask is inherited; the stop's signal must get
  // through. The thread's mask from then on is kept for the stop's jump,
  // which saves none (a sigsetjmp that saves the mask asks the kernel for
  // it): a jump from the handler leaves the signal blocked, and the way out
  // puts this mask back.
  sigset_t stop_set;
  sigset_t entry_mask;
  (void)sigemptyset(&stop_set);
  (void)sigaddset(&stop_set, stop_signal());
  (void)pthread_sigmask(SIG_UNBLOCK, &stop_set, &entry_mask);  // fails only on a bad argument
  (void)sigdelset(&entry_mask, stop_signal());
  // A stopper that found no kernel id yet waits for an answer, and sends at
  // once. It sets stop_requested before it reads the id, as this thread
  // writes the id before it reads stop_requested, all in one total order:
  // one of them sees the other's.
  if (self->stop_requested.load(std::memory_order_seq_cst)) answer(self);
  if (sigsetjmp(self->exit_jump, 0) == 0) {
    allow_stops();  // a stop sent during the start acts here, before the routine
    clear_entry_frame();
    (void)run_routine(self);
    hold_stops();
  } else {
    (void)pthread_sigmask(SIG_SETMASK, &entry_mask, nullptr);  // fails only on a bad argument
    tidy_after_stop(self);
  }
  // Without a watch, the end comes here, where the routine returns or a stop
  // lands, before the thread_local destructors and the C library's exit.
  if (!watched) end_thread();
  return nullptr;
}

// Sleeps while `word` reads `value`; false on a failure of the futex.
bool sleep_until_changed(std::atomic<std::uint32_t>* word, std::uint32_t value) {
  while (word->load(std::memory_order_acquire) == value) {
    if (futex(word, FUTEX_WAIT, value, nullptr, 0) != 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The join: the first waiter joins the system thread, the others sleep
// until it has. It holds stops, so that no stop leaves the join half done:
// after the layer's end mark it takes only the thread's last steps (other
// libraries' thread-end code, the C library's exit).
bool join(SystemThread* thread) {
  StopHold hold;
  for (;;) {
    std::uint32_t state = thread->joined.load(std::memory_order_acquire);
    if (state == SystemThread::gone) return true;
    if (state == SystemThread::not_joined) {
      if (!thread->joined.compare_exchange_strong(state, SystemThread::joining,
                                                  std::memory_order_acq_rel)) {
        continue;
      }
      // A thread that waits for itself (EDEADLK) has not been joined: it is
      // left for another waiter. One that found this join under way at its
      // end left its signal stack in use and its reference to it: no code of
      // the thread runs once the join returns.
      const bool joined = pthread_join(thread->system_thread, nullptr) == 0;
      if (joined && thread->stack_left_to_joiner.load(std::memory_order_acquire)) release_reference(thread);
      const std::uint32_t now = joined ? SystemThread::gone : SystemThread::not_joined;
      if (thread->joined.exchange(now, std::memory_order_acq_rel) == SystemThread::joining_awaited) {
        wake_all(&thread->joined);
      }
      return joined;
    }
    if (state == SystemThread::detached) return false;  // cannot be: a waiter holds a handle
    // Joining: announce a sleeper, for the joiner's wake.
    if (state == SystemThread::joining &&
        !thread->joined.compare_exchange_strong(state, SystemThread::joining_awaited,
                                                std::memory_order_acq_rel)) {
      continue;
    }
    if (!sleep_until_changed(&thread->joined, SystemThread::joining_awaited)) return false;
  }
}

namespace {

// Waits for the thread's end, then joins it: at a stop point first, for as
// long as the thread may run, when a stop of the caller may act there.
bool wait_until_gone(SystemThread* thread) {
  {
    StopPoint stop_point;
    if (stop_point.active()) sleep_until_ended(thread, 0);
  }
  return join(thread);
}

// The C library keeps the calling thread's kernel id in its descriptor and
// hands it out, with no system call, in the id of the thread's processor-time
// clock: the kernel's encoding of a thread's clock is the id's complement
// shifted past the clock's three bits of kind (the kernel reads it back the
// same way). Whether this C library does so is asked of gettid once per
// process; 0 when the clock cannot be had.
pid_t id_from_clock() {
  clockid_t clock = 0;
  if (pthread_getcpuclockid(pthread_self(), &clock) != 0) return 0;
  return static_cast<pid_t>(~(clock >> 3));
}

// 1: the clock tells the id; -1: it does not; 0: not asked yet.
std::atomic<int> clock_tells_id{0};

}  // namespace

namespace testing {
std::atomic<void (*)(Handle)> after_thread_created{nullptr};
bool calling_thread_has_pending_stop() {
  return calling_thread != nullptr && calling_thread->holds.stop_pending();
}
int stop_signal() { return linux_backend::stop_signal(); }
pid_t kernel_id_from_clock() { return id_from_clock(); }
}  // namespace testing

pid_t ask_thread_id() {
  const int tells = clock_tells_id.load(std::memory_order_relaxed);
  pid_t id = tells >= 0 ? id_from_clock() : 0;
  if (tells <= 0 || id <= 0) {
    const auto asked = static_cast<pid_t>(::syscall(SYS_gettid));
    if (tells == 0) clock_tells_id.store(id == asked ? 1 : -1, std::memory_order_relaxed);
    id = asked;
  }
  current_thread_id = id;
  return id;
}

long long monotonic_nanoseconds() {
  std::timespec now{};
  (void)clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for this clock
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

long futex(std::atomic<std::uint32_t>* word, int operation, std::uint32_t value,
           const std::timespec* timeout, std::uint32_t operation_argument) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "");
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), operation | FUTEX_PRIVATE_FLAG,
                   value, timeout, reinterpret_cast<std::uint32_t*>(word), operation_argument);
}

StopPoint::StopPoint() : thread_(calling_thread), active_(false) {
  if (thread_ == nullptr || thread_->holds.count.load(std::memory_order_relaxed) != 0) return;
  active_ = true;
  thread_->at_stop_point.store(true, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

StopPoint::~StopPoint() {
  if (!active_) return;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  thread_->at_stop_point.store(false, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  thread_->asleep_on.store(nullptr, std::memory_order_relaxed);
}

void StopPoint::sleep_on(std::atomic<std::uint32_t>* word) {
  if (!active_) return;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  thread_->asleep_on.store(word, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

}  // namespace linux_backend

using linux_backend::calling_thread;
using linux_backend::SystemThread;

void hold_stops() {
  SystemThread* const self = calling_thread;
  if (self == nullptr) return;
  self->holds.hold();
}

void allow_stops() {
  SystemThread* const self = calling_thread;
  if (self == nullptr) return;
  if (self->holds.allow() && !self->leaving.load(std::memory_order_relaxed)) {
    linux_backend::leave_routine(self);
  }
}

int let_stops_in() {
  SystemThread* const self = calling_thread;
  if (self == nullptr) return 0;
  const int opened = self->holds.let_in();
  if (self->holds.stop_pending() && !self->leaving.load(std::memory_order_relaxed)) {
    linux_backend::leave_routine(self);
  }
  return opened;
}

void stops_let_in_end(int opened) {
  SystemThread* const self = calling_thread;
  if (self == nullptr) return;
  self->holds.let_in_end(opened);
}

Handle create_thread(ThreadRoutine routine, void* parameter) {
  if (routine == nullptr) return nullptr;
  StopHold hold;
  (void)linux_backend::install_stop_handler();
  linux_backend::hold_stops_through_fork();
  // The runtime's code is listed here, where the loader's locks may be
  // waited for, and never in a stop.
  linux_backend::refresh_runtime_code();
  SystemThread* const thread = linux_backend::make_thread_record(routine, parameter);
  if (thread == nullptr) return nullptr;
  if (pthread_create(&thread->system_thread, nullptr, &linux_backend::thread_start, thread) != 0) {
    linux_backend::free_thread_record(thread);
    return nullptr;
  }
  if (void (*const created)(Handle) = linux_backend::testing::after_thread_created.load()) {
    created(thread);
  }
  return thread;
}

bool wait_for_thread(Handle handle) {
  SystemThread* const thread = linux_backend::as_thread(handle);
  return thread != nullptr && linux_backend::wait_until_gone(thread);
}

// The handle is the calling thread's to close from the moment of the call:
// a stop in the wait leaves its closing to the stopped thread's way out.
bool wait_for_thread_and_close(Handle handle) {
  SystemThread* const thread = linux_backend::as_thread(handle);
  if (thread == nullptr) return false;
  SystemThread* const self = calling_thread;
  if (self != nullptr) self->close_after_wait.store(handle, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const bool ended = linux_backend::wait_until_gone(thread);
  StopHold hold;
  if (self != nullptr) self->close_after_wait.store(nullptr, std::memory_order_relaxed);
  (void)close_handle(handle);
  return ended;
}

bool is_calling_thread(Handle handle) {
  const SystemThread* const thread = linux_backend::as_thread(handle);
  return thread != nullptr && thread == calling_thread;
}

Handle duplicate_handle(Handle handle) {
  SystemThread* const thread = linux_backend::as_thread(handle);
  if (thread == nullptr) return nullptr;
  thread->references.add();
  thread->handles.add();
  return thread;
}

bool close_handle(Handle handle) {
  StopHold hold;
  if (linux_backend::close_mutex(handle)) return true;
  SystemThread* const thread = linux_backend::as_thread(handle);
  if (thread == nullptr) return false;
  // The last handle detaches a thread nobody joined: no one can wait for it
  // any more, and the system frees it when it ends.
  bool detached = true;
  if (thread->handles.release()) {
    std::uint32_t state = SystemThread::not_joined;
    if (thread->joined.compare_exchange_strong(state, SystemThread::detached,
                                               std::memory_order_acq_rel)) {
      detached = pthread_detach(thread->system_thread) == 0;
    }
  }
  linux_backend::release_reference(thread);
  return detached;
}

bool thread_runs(Handle handle) {
  const SystemThread* const thread = linux_backend::as_thread(handle);
  return thread != nullptr && thread->ended.load(std::memory_order_acquire) == 0;
}

}  // namespace rysystem
