// Linux backend of the system layer: threads and stop holds.
// See rysystem.h for the contract.
//
// A thread handle is a reference-counted record shared by the handles and the
// thread itself. A thread's end comes in two steps. The last thing the layer
// runs on it, from a destructor of thread-specific data (which runs however
// the thread ends, after the thread_local destructors of its body), marks it
// ended on a futex word: a waiter sleeps there, at a stop point. Then the
// first waiter joins the system thread, which returns once the kernel says
// the thread is gone, with the C library's thread exit and every other
// library's thread-end code run; the others wait for that join. So a wait
// returns only once no code of the thread runs any more. A thread whose
// handles are all closed before anyone joined it is detached.
//
// The forced stop is in stopper.cpp (the stopper's side) and stop_signal.cpp
// (the target's side: the signal's handler); what it looks at is in
// proc_look.cpp and runtime_code.cpp, and what a stop in a condition
// variable's wait leaves in cond_clean_up.cpp. The layer's end of a thread is
// in thread_end.cpp.
#include <linux/futex.h>
#include <pthread.h>
#include <setjmp.h>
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
  thread->holds.store(1, std::memory_order_relaxed);
  give_back_cond_mutexes(thread);
  release_owned_mutexes();
  if (std::atomic<std::uint32_t>* const word = thread->asleep_on.exchange(nullptr)) {
    pass_on_wake_up(word);
  }
  if (Handle const waited = thread->close_after_wait.exchange(nullptr)) (void)close_handle(waited);
}

extern "C" void* thread_start(void* parameter) {
  auto* const self = static_cast<SystemThread*>(parameter);
  calling_thread = self;
  self->kernel_id.store(thread_id(), std::memory_order_release);
  give_signal_stack(self);
  self->entry_frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const bool watched = watch_thread_end();
  // The creator's signal mask is inherited; the stop's signal must get through.
  (void)unblock_stop_signal();  // fails only on a bad argument
  answer(self);  // a stopper waiting for the kernel id sends at once
  if (sigsetjmp(self->exit_jump, 1) == 0) {
    allow_stops();  // a stop sent during the start acts here, before the routine
    (void)self->routine(self->parameter);
    hold_stops();
  } else {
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

// The second step of a thread's end, once the layer has marked it ended: the
// first waiter joins it, the others wait for that join. The join takes only
// the thread's last steps (other libraries' thread-end code, the C library's
// exit), and holds stops, so that no stop leaves the join half done.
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
      // The thread's last steps are short: try for a while before sleeping.
      const long long until = monotonic_nanoseconds() + 30000;
      int result = EBUSY;
      while (result == EBUSY && monotonic_nanoseconds() < until) {
        result = pthread_tryjoin_np(thread->system_thread, nullptr);
      }
      if (result == EBUSY) result = pthread_join(thread->system_thread, nullptr);
      const bool joined = result == 0;
      thread->joined.store(SystemThread::gone, std::memory_order_release);
      wake_all(&thread->joined);
      return joined;
    }
    if (state == SystemThread::detached ||
        !sleep_until_changed(&thread->joined, SystemThread::joining)) {
      return false;  // cannot be: a waiter holds a handle
    }
  }
}

namespace {

// Waits for the thread's end, at a stop point, then joins it.
bool wait_until_gone(SystemThread* thread) {
  {
    StopPoint stop_point;
    if (!sleep_until_changed(&thread->ended, 0)) return false;
  }
  return join(thread);
}

}  // namespace

namespace testing {
std::atomic<void (*)(Handle)> after_thread_created{nullptr};
bool calling_thread_has_pending_stop() {
  return calling_thread != nullptr && calling_thread->pending.load(std::memory_order_relaxed);
}
int stop_signal() { return linux_backend::stop_signal(); }
}  // namespace testing

pid_t ask_thread_id() {
  current_thread_id = static_cast<pid_t>(::syscall(SYS_gettid));
  return current_thread_id;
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
  if (thread_ == nullptr || thread_->holds.load(std::memory_order_relaxed) != 0) return;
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
  self->holds.store(self->holds.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void allow_stops() {
  SystemThread* const self = calling_thread;
  if (self == nullptr) return;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const int left = self->holds.load(std::memory_order_relaxed) - 1;
  self->holds.store(left, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (left == 0 && self->pending.load(std::memory_order_relaxed) &&
      !self->leaving.load(std::memory_order_relaxed)) {
    linux_backend::leave_routine(self);
  }
}

int let_stops_in() {
  SystemThread* const self = calling_thread;
  if (self == nullptr) return 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const int opened = self->holds.load(std::memory_order_relaxed);
  self->holds.store(0, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (self->pending.load(std::memory_order_relaxed) && !self->leaving.load(std::memory_order_relaxed)) {
    linux_backend::leave_routine(self);
  }
  return opened;
}

void stops_let_in_end(int opened) {
  SystemThread* const self = calling_thread;
  if (self == nullptr) return;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  self->holds.store(opened, std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

Handle create_thread(ThreadRoutine routine, void* parameter) {
  if (routine == nullptr) return nullptr;
  StopHold hold;
  (void)linux_backend::install_stop_handler();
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
  thread->references.fetch_add(1, std::memory_order_relaxed);
  thread->handles.fetch_add(1, std::memory_order_relaxed);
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
  if (thread->handles.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::uint32_t state = SystemThread::not_joined;
    if (thread->joined.compare_exchange_strong(state, SystemThread::detached,
                                               std::memory_order_acq_rel)) {
      detached = pthread_detach(thread->system_thread) == 0;
    }
  }
  linux_backend::release_reference(thread);
  return detached;
}

}  // namespace rysystem
