// The thread record of the Linux backend, which the files of its threads and
// of the forced stop share: the record behind a thread handle, and the
// futex waits on its words. Internal to the backend; the mutex's file does
// not need it.
#ifndef RYSYSTEM_LINUX_THREAD_RECORD_H
#define RYSYSTEM_LINUX_THREAD_RECORD_H

#include <linux/futex.h>
#include <pthread.h>
#include <setjmp.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

#include "rysystem.h"
#include "linux/backend.h"
#include "linux/runtime_code.h"
#include "thread_protocol.h"

namespace rysystem {
namespace linux_backend {

struct SystemThread : Object {
  SystemThread(ThreadRoutine r, void* p) : Object(Kind::thread), routine(r), parameter(p) {}

  ThreadRoutine routine;
  void* parameter;
  thread_protocol::ReferenceCount references{2};  // the handles and the thread
  thread_protocol::ReferenceCount handles{1};
  pthread_t system_thread{};  // set by create_thread, before any handle is seen
  std::atomic<std::uint32_t> ended{0};  // futex word: 1 once the layer is done with the thread
  // How many sleep on `ended` (sleep_until_ended): the end wakes only when
  // someone does. A waiter stopped in its sleep leaves its count behind,
  // which costs the end one wake for nobody.
  std::atomic<std::uint32_t> end_awaited{0};
  std::atomic<std::uint32_t> joined{not_joined};  // futex word, one of the states below
  std::atomic<pid_t> kernel_id{0};  // set as the thread begins

  static constexpr std::uint32_t not_joined = 0;
  static constexpr std::uint32_t joining = 1;  // a waiter joins it
  static constexpr std::uint32_t gone = 2;  // joined: no code of it runs any more
  static constexpr std::uint32_t detached = 3;  // every handle was closed first
  static constexpr std::uint32_t joining_awaited = 4;  // joining, and others sleep until it is gone

  // The stopper's side.
  std::atomic<bool> stop_claimed{false};  // one stopper drives the stop
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> force{false};  // the grace time is up: ended wherever it is
  // Where the thread was found asleep for good inside the runtime: a signal
  // that finds it still there ends it; one that finds it anywhere else in the
  // runtime declines as before (0: nowhere).
  std::atomic<std::uintptr_t> force_at{0};
  // Where /proc cannot be read: the thread's processor time stood still at
  // the last sample, so a signal that cuts its system call short ends it in
  // that call instead of declining (stopper.cpp).
  std::atomic<bool> end_if_cut_short{false};
  std::atomic<std::uint32_t> answers{0};  // futex word, raised by each answer of the handler
  std::atomic<std::uintptr_t> declined_at{0};  // where the handler last found it in the runtime
  // Raised each time the thread hands a stop that was pending in its fork's
  // hold back to the stopper (fork_hold.cpp).
  std::atomic<std::uint32_t> stops_handed_back{0};
  // The stop has gone on for the least grace: one pending in a fork's hold
  // acts at the hold's end instead of going back.
  std::atomic<bool> stop_at_fork_end{false};
  RuntimeCode runtime;  // written by the driving stopper before stop_requested

  // The thread's own, read by its signal handler on the same thread.
  thread_protocol::StopHolds<thread_protocol::ReadBySignalHandler> holds;
  std::atomic<bool> at_stop_point{false};
  int fork_holds = 0;  // the holds of the fork()s the thread is inside
  std::atomic<bool> leaving{false};
  std::atomic<std::atomic<std::uint32_t>*> asleep_on{nullptr};
  std::atomic<Handle> close_after_wait{nullptr};
  // The frame the layer calls the routine from (run_routine in thread.cpp):
  // the routine's frames lie below it (the stack grows down), where the
  // handler looks for the loader; 0 until the routine is called.
  std::uintptr_t entry_frame = 0;
  // The mutexes of the condition-variable waits a stop jumps over, which
  // the jump locks again (cond_clean_up.h).
  static constexpr int most_handed_back = 4;
  pthread_mutex_t* handed_back[most_handed_back] = {};
  int handed_back_count = 0;
  // The alternate stack of the stop's handler, in the record's own
  // allocation (make_thread_record), so that a stopped thread's own end never
  // calls into the allocator, whose lock it may have been cut off with.
  char* signal_stack = nullptr;
  std::size_t signal_stack_size = 0;
  // Set by the thread at the layer's end when it left the stack in use to
  // its exit, and its reference to the joiner already in pthread_join
  // (leave_signal_stack_to_joiner).
  std::atomic<bool> stack_left_to_joiner{false};
  sigjmp_buf exit_jump;
};

// Makes a record with room for its signal stack behind it, in one allocation
// by the creator; null when memory runs out.
SystemThread* make_thread_record(ThreadRoutine routine, void* parameter);
// Frees a record that make_thread_record made.
void free_thread_record(SystemThread* thread);

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
                  std::atomic<Handle>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

inline SystemThread* as_thread(Handle handle) {
  auto* object = static_cast<Object*>(handle);
  return object != nullptr && object->kind == Kind::thread ? static_cast<SystemThread*>(object)
                                                           : nullptr;
}

inline void release_reference(SystemThread* thread) {
  if (thread->references.release()) free_thread_record(thread);
}

inline void wake_all(std::atomic<std::uint32_t>* word) { (void)futex(word, FUTEX_WAKE, INT_MAX, nullptr, 0); }

// Sleeps while `word` still reads `value`, for at most `nanoseconds`.
inline void sleep_while(std::atomic<std::uint32_t>* word, std::uint32_t value, long nanoseconds) {
  const std::timespec slice{0, nanoseconds};
  (void)futex(word, FUTEX_WAIT, value, &slice, 0);
}

// Waits while `word` still reads `value`, for at most `nanoseconds`: the
// first `spin` of them by reading it, for what is due within a few tens of
// microseconds (a futex's wake-up alone takes about as long), then asleep.
inline void wait_while(std::atomic<std::uint32_t>* word, std::uint32_t value, long nanoseconds, long spin) {
  const long long until = monotonic_nanoseconds() + spin;
  while (word->load(std::memory_order_acquire) == value) {
    if (monotonic_nanoseconds() >= until) return sleep_while(word, value, nanoseconds - spin);
  }
}

// Sleeps until the layer has marked the thread ended, for at most
// `nanoseconds` (0: with no limit; then also through a signal), or returns at
// once when it has. The sleeper is counted first, in one total order with the
// mark and the end's look at the count (mark_ended), so that either the end
// sees it and wakes it, or it sees the mark.
inline void sleep_until_ended(SystemThread* thread, long nanoseconds) {
  thread->end_awaited.fetch_add(1, std::memory_order_seq_cst);
  while (thread->ended.load(std::memory_order_seq_cst) == 0) {
    if (nanoseconds > 0) {
      sleep_while(&thread->ended, 0, nanoseconds);
      break;
    }
    (void)futex(&thread->ended, FUTEX_WAIT, 0, nullptr, 0);  // EINTR, EAGAIN: look again
  }
  thread->end_awaited.fetch_sub(1, std::memory_order_relaxed);
}

// A stopper's pause between two samples of its target, until the thread is
// marked ended at the latest: a pause shorter than a sleep's timer slack
// (50 microseconds for a thread of normal priority, by which the kernel may
// make a timed sleep longer) is spent reading the mark instead, so that the
// samples are as far apart as the grace says.
inline void pause_until_ended(SystemThread* thread, long nanoseconds) {
  constexpr long timer_slack = 50000;
  if (nanoseconds >= timer_slack) return sleep_until_ended(thread, nanoseconds);
  const long long until = monotonic_nanoseconds() + nanoseconds;
  while (thread->ended.load(std::memory_order_acquire) == 0 && monotonic_nanoseconds() < until) {
  }
}

// Marks the thread ended, waking whoever sleeps until it is.
inline void mark_ended(SystemThread* thread) {
  thread->ended.store(1, std::memory_order_seq_cst);
  if (thread->end_awaited.load(std::memory_order_seq_cst) != 0) wake_all(&thread->ended);
}

// thread.cpp: the second step of a thread's end, once the layer has marked
// it ended: the first waiter joins it, the others wait for that join.
bool join(SystemThread* thread);

// fork_hold.cpp: makes every fork() of a layer thread a stop hold whose
// pending stop goes back to its stopper. Once, before the first layer thread
// starts.
void hold_stops_through_fork();

// thread_end.cpp: the end of any thread that locked a mutex or that the
// layer started (see there), for a thread that has no end watch.
void end_thread();

}  // namespace linux_backend
}  // namespace rysystem

#endif  // RYSYSTEM_LINUX_THREAD_RECORD_H
