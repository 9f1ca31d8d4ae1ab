// The stopper: terminate_thread drives a forced stop of another thread, by
// the stop's signal (stop_signal.cpp) and by looks through /proc
// (proc_look.cpp), for as long as the grace inside the runtime lasts.
//
// A target asleep in the kernel is not signalled to be looked at: the stopper
// reads where it sleeps from /proc (its state, and the place its system call
// returns to), so that no call of the body returns early for a look that
// declines. A target asleep at one place inside the runtime is ended there
// after a short grace; one asleep anywhere else, at once.
//
// A signal that gets no answer is not sent again: the stopper finds out why
// from /proc and from the signal's disposition. A target that blocks the
// signal is stopped once it unblocks it; a program that took the signal over
// gets the layer's handler back; a signal the body took with sigwait() is
// sent again. Each is told to the caller of the stop.
//
// One stopper drives a stop; others that come meanwhile wait for the mark. A
// stopper that is itself stopped while it waits for a target whose stop is
// pending stops waiting, so that two threads that stop each other both end.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "rysystem.h"
#include "linux/backend.h"
#include "linux/cond_clean_up.h"
#include "linux/proc_look.h"
#include "linux/runtime_code.h"
#include "linux/stop_signal.h"
#include "linux/thread_record.h"

namespace rysystem {
namespace linux_backend {
namespace {

// Waits for the end of a thread whose stop another stopper drives, or that
// will end at its own hold's end; gives up (false: the thread may still
// run) when the caller's own stop is pending, so that stoppers that stop
// each other both end.
bool await_stop(SystemThread* thread, const SystemThread* self) {
  while (thread->ended.load(std::memory_order_acquire) == 0) {
    if (self != nullptr && self->pending.load(std::memory_order_relaxed)) return false;
    sleep_while(&thread->ended, 0, 1000000);
  }
  return join(thread);
}

// The processor time the thread has used, in nanoseconds; -1 when it
// cannot be read (the thread is gone).
long long processor_time(const SystemThread* thread) {
  clockid_t clock = 0;
  std::timespec time{};
  if (pthread_getcpuclockid(thread->system_thread, &clock) != 0 || clock_gettime(clock, &time) != 0) {
    return -1;
  }
  return time.tv_sec * 1000000000LL + time.tv_nsec;
}

// Whether the thread runs on a processor: its processor time moves within
// a few microseconds. Asking is far cheaper than the first look through
// /proc at a thread, for which the kernel makes the thread's entries there.
bool is_on_a_processor(const SystemThread* thread) {
  const long long first = processor_time(thread);
  const long long until = monotonic_nanoseconds() + 20000;
  while (first >= 0) {
    const long long now = processor_time(thread);
    if (now != first) return now >= 0;
    if (monotonic_nanoseconds() >= until) return false;
  }
  return false;
}

// Ends the grace of a stop: from now on the thread is ended wherever it is,
// inside the runtime too, maybe in a condition variable's wait.
void end_grace(SystemThread* thread) {
  learn_cond_clean_up_once();
  thread->force.store(true, std::memory_order_relaxed);
}

// Ends the grace at one place only, where the thread was found asleep for
// good (`place`: where its call returns to, or where the handler last found
// it): a signal that finds it there ends it, maybe in a condition variable's
// wait; one that finds it elsewhere declines, and the thread is looked at
// afresh.
void end_grace_at(SystemThread* thread, std::uintptr_t place) {
  learn_cond_clean_up_once();
  thread->force_at.store(place, std::memory_order_release);
}

// How long a stop waits for a signal it cannot send (the target blocks it,
// or the signal queue is full) before it gives up.
constexpr long long give_up_after = 2000000000LL;

// Gives a stop up before it acted: a later stop starts afresh. A copy of the
// signal still queued for the target finds no stop requested.
bool give_up(SystemThread* thread) {
  thread->force.store(false, std::memory_order_relaxed);
  thread->force_at.store(0, std::memory_order_relaxed);
  thread->stop_requested.store(false, std::memory_order_release);
  thread->stop_claimed.store(false, std::memory_order_release);
  return false;
}

// The stop's grace inside the runtime ends once the thread has been found
// asleep at one place there for a few looks over a short while (a read, a
// sleep: it is not waited for longer), or, for a thread that moves, once it
// has been found there at stop_grace_looks different places and never
// outside for two seconds: a thread that moves gets many chances to be found
// outside. A look that finds it where it was before, not asleep, says
// nothing: it may not have run since.
bool terminate(SystemThread* thread, StopTrouble& trouble) {
  SystemThread* const self = calling_thread;
  if (thread == self) return false;
  if (thread->ended.load(std::memory_order_acquire) != 0) return join(thread);
  if (thread->stop_claimed.exchange(true, std::memory_order_acq_rel)) return await_stop(thread, self);
  copy_runtime_code(thread->runtime);
  // A program with the C library linked in: its allocator's code cannot be
  // told from the body's, and a stop may end the body inside it. Told once.
  static std::atomic<bool> told_runtime_in_program{false};
  if (thread->runtime.runtime_in_program && !told_runtime_in_program.exchange(true)) {
    trouble.runtime_in_program = true;
  }
  if (const std::uintptr_t fixed = testing::one_runtime_place.load()) {
    thread->runtime.ranges[0] = CodeRange{fixed, fixed + 1};
    thread->runtime.count = 1;
  }
  thread->stop_requested.store(true, std::memory_order_release);
  const long long start = monotonic_nanoseconds();
  const long long deadline = start + stop_grace_milliseconds * 1000000LL;
  const long long moving_deadline = start + 2000000000LL;
  constexpr int looks_to_call_it_asleep = 4;
  constexpr long long asleep_grace = 1000000;  // ns found asleep at one place
  constexpr long answer_wait = 1000000;  // ns a signal is given before the stopper asks why
  int places = 0;
  int same_place = 0;
  std::uintptr_t last_place = 0;
  std::uintptr_t asleep_at = 0;
  int asleep_looks = 0;
  long long asleep_since = 0;
  long long asleep_used = -1;  // its processor time when first found there
  long pause = 20000;
  bool outstanding = false;  // a signal was sent and not answered yet
  long long unanswered_since = 0;
  constexpr long long why_after = 20000000;  // ns without an answer before asking why
  std::uint32_t seen = 0;
  bool looked = false;
  bool mask_checked = false;  // whether the target's signal mask was read before the first send
  long long blocked_since = 0;  // the target found blocking the signal, not sent to
  long long full_since = 0;  // the signal queue found full
  for (;;) {
    if (thread->ended.load(std::memory_order_acquire) != 0) return join(thread);
    if (thread->pending.load(std::memory_order_acquire)) return await_stop(thread, self);
    const pid_t target = thread->kernel_id.load(std::memory_order_acquire);
    const long long now = monotonic_nanoseconds();
    // A thread declined at the same place again and again, past the time, is
    // stuck there (asleep, when /proc could not tell). One that moves is
    // found outside the runtime sooner or later, however little of its time
    // it spends there (a loop of allocations under a sanitizer, of writes
    // into a FILE): it is ended inside only when it has not been, at many
    // places, for a long while.
    if (!thread->force.load(std::memory_order_relaxed) && now >= deadline) {
      if (places >= stop_grace_looks && now >= moving_deadline) {
        end_grace(thread);
      } else if (same_place >= 8 && target != 0 && thread->force_at.load(std::memory_order_relaxed) == 0) {
        if (stuck_in_a_wait(look_at(target))) end_grace_at(thread, last_place);
      }
    }
    if (!outstanding) {
      // A target asleep inside the runtime, outside the layer's own waits and
      // holds, is looked at through /proc: a signal would cut its call short.
      if (target != 0 && !thread->at_stop_point.load(std::memory_order_relaxed) &&
          thread->holds.load(std::memory_order_relaxed) == 0 &&
          !thread->force.load(std::memory_order_relaxed) &&
          thread->force_at.load(std::memory_order_relaxed) == 0) {
        // The first look at a thread that computes needs no /proc.
        const bool first = !looked;
        looked = true;
        const Look look = first && is_on_a_processor(thread) ? Look{Look::running, 0, -1} : look_at(target);
        // A thread found computing at once gets the signal at once; one
        // that sleeps may be the program's own signal thread, whose sigwait
        // or signalfd would take the signal as one of its own.
        if (first && look.kind == Look::running) mask_checked = true;
        if (look.kind == Look::asleep && thread->runtime.contains(look.place) &&
            !waits_for_good(look.call)) {
          sleep_while(&thread->ended, 0, 250000);  // it comes out by itself
          continue;
        }
        if (look.kind == Look::asleep && thread->runtime.contains(look.place)) {
          // Asleep there for good only if it has not run since: a thread
          // that waits at one place again and again (for a lock of the
          // runtime that others take in turn) moves on in between.
          const long long used = processor_time(thread);
          if (look.place != asleep_at || used != asleep_used) {
            asleep_at = look.place;
            asleep_used = used;
            asleep_looks = 0;
            asleep_since = now;
          }
          if (++asleep_looks < looks_to_call_it_asleep || now - asleep_since < asleep_grace) {
            sleep_while(&thread->ended, 0, 250000);
            continue;
          }
          end_grace_at(thread, look.place);
        } else {
          asleep_at = 0;
        }
      }
      seen = thread->answers.load(std::memory_order_acquire);
      if (target == 0) {
        sleep_while(&thread->answers, seen, answer_wait);  // it is about to start
        continue;
      }
      // A target that blocks the signal is not sent it: a thread that takes
      // signals with sigwait() or a signalfd would take it as its own. It is
      // sent once the target unblocks it; after give_up_after, the stop
      // gives up, and says why.
      if (!mask_checked || blocked_since != 0) {
        mask_checked = true;
        const SignalState state = signal_state(target);
        if (state.known && state.blocked) {
          // Told only when it lasts: the C library blocks every signal for
          // a moment in some of its calls (a thread's creation, say).
          if (blocked_since == 0) blocked_since = now;
          if (now - blocked_since >= why_after) trouble.signal_blocked = true;
          if (now - blocked_since >= give_up_after) return give_up(thread);
          sleep_while(&thread->ended, 0, answer_wait);
          continue;
        }
        blocked_since = 0;
      }
      // With the signal's default action, the signal would end the process.
      if (handler_was_taken()) trouble.signal_taken = true;
      const long sent = ::syscall(SYS_tgkill, ::getpid(), target, stop_signal());
      // A thread that has ended meanwhile cannot take the signal any more,
      // and one that took its id since ignores it: it is not being stopped.
      // With the process's or the user's queue of signals full, try again,
      // for at most give_up_after.
      if (sent != 0 && errno != ESRCH) {
        if (errno != EAGAIN) return false;
        trouble.signal_queue_full = true;
        if (full_since == 0) full_since = now;
        if (now - full_since >= give_up_after) return give_up(thread);
        sleep_while(&thread->ended, 0, answer_wait);
        continue;
      }
      full_since = 0;
      outstanding = sent == 0;
      if (!outstanding) continue;
    }
    wait_while(&thread->answers, seen, answer_wait, 60000);
    if (thread->answers.load(std::memory_order_acquire) == seen) {
      // No answer yet. A handler that runs late (the target waits for a
      // processor) answers in the end; after a while without one, find out
      // why, and send again only for a signal that is gone unanswered.
      if (unanswered_since == 0) unanswered_since = monotonic_nanoseconds();
      if (monotonic_nanoseconds() - unanswered_since < why_after) continue;
      if (handler_was_taken()) {
        trouble.signal_taken = true;
        outstanding = false;
        unanswered_since = 0;
        continue;
      }
      const SignalState state = signal_state(target);
      if (state.known && state.blocked && state.waiting) {
        // It comes once the target unblocks it, if within give_up_after.
        trouble.signal_blocked = true;
        const long long now_blocked = monotonic_nanoseconds();
        if (blocked_since == 0) blocked_since = now_blocked;
        if (now_blocked - blocked_since >= give_up_after) return give_up(thread);
      } else if (state.known && state.blocked) {
        // Taken by a sigwait() or a signalfd of the target's: not sent again
        // while it blocks the signal (above).
        trouble.signal_blocked = true;
        outstanding = false;
        unanswered_since = 0;
        blocked_since = monotonic_nanoseconds();
      } else if (state.known && !state.waiting && !state.blocked) {
        outstanding = false;  // taken with sigwait(), or a handler of the body's
        unanswered_since = 0;
      }
#if defined(RYSYSTEM_TSAN)
      // ThreadSanitizer hands the signal over only at the target's next call
      // into its runtime.
      if (monotonic_nanoseconds() >= deadline) trouble.waits_for_call = true;
#endif
      continue;
    }
    outstanding = false;
    unanswered_since = 0;
    // Declined inside the runtime. A thread that was to be ended where it
    // slept has woken and moved on: it is looked at afresh.
    if (thread->force_at.exchange(0, std::memory_order_relaxed) != 0) {
      asleep_at = 0;
      same_place = 0;
    }
    // Give the thread a moment to get out, a short one while it moves, a
    // growing one while it is found in one place.
    const std::uintptr_t place = thread->declined_at.load(std::memory_order_relaxed);
    if (place != last_place) {
      ++places;
      same_place = 0;
      pause = 20000;
    } else {
      ++same_place;
      if (pause < 1000000) pause *= 2;
    }
    last_place = place;
    sleep_while(&thread->ended, 0, pause);
  }
}

}  // namespace
}  // namespace linux_backend

using linux_backend::SystemThread;

bool terminate_thread(Handle handle) {
  StopTrouble ignored;
  return terminate_thread(handle, ignored);
}

bool terminate_thread(Handle handle, StopTrouble& trouble) {
  SystemThread* const thread = linux_backend::as_thread(handle);
  if (thread == nullptr) return false;
  StopHold hold;
  return linux_backend::install_stop_handler() && linux_backend::terminate(thread, trouble);
}

}  // namespace rysystem
