// Windows backend of the system layer: the forced stop, driven by
// terminate(). See rysystem.h for the contract.
//
// The forced stop. TerminateThread ends a thread wherever it is and cannot be
// held off, so the stopper looks first: it suspends the target and reads
// what the target keeps in its record (its stop holds, whether it waits in a
// stop point) and where it was interrupted.
//  - Inside a stop hold, away from a stop point: the stopper marks the stop
//    pending and lets it run; the target ends itself at its outermost
//    allow_stops().
//  - Inside the system's or the C runtime's modules (or in code of no
//    module, which under wine is the system's own side): the stopper finds,
//    by the images' unwind data, the stack slot of the return address by
//    which the runtime goes back to the target's own code, and hijacks that
//    return with the layer's way out (way_out.cpp), which ends the thread
//    there, outside the runtime and holding none of its locks. It lets the
//    thread run on and looks again a little later, until the grace (see
//    terminate) is up.
//  - Owning the loader lock (a DllMain or a TLS callback, say): as inside
//    the runtime, without the way out, which the thread's own code there
//    may take before it leaves the loader.
//  - Anywhere else, or past the grace: TerminateThread, while it is
//    suspended. The stopper then does for it what it can no longer do: it
//    closes a handle that a stopped wait was to close and drops the thread's
//    reference to its record.
// The stopper has the runtime's modules listed before it suspends anything
// (each stopper's own copy, listed again when the loader reports a
// change), since a suspended thread may hold the loader's lock that listing
// takes, and it neither allocates nor takes a lock while the target is
// suspended. Two threads that stop each other must not suspend each other
// and both stay suspended: a stopper marks itself as looking and backs off
// from a target that is looking too (look_at), with no lock shared by all
// stoppers.
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "rysystem.h"
#include "stop_policy.h"
#include "thread_protocol.h"
#include "win32/runtime_code.h"
#include "win32/stopper.h"
#include "win32/suspension_look.h"
#include "win32/thread_record.h"

namespace rysystem {
namespace win32_backend {

namespace {

// Waits for the end of a thread whose stop another stopper drives, or that
// ends itself at its own hold's end; gives up (false: the thread may still
// run) when the caller's own stop is pending, so that stoppers that stop
// each other both end. The caller's own stop is checked every few
// milliseconds: every wait that times out is a call to wine's server, which
// the stops and their targets share.
bool await_stop(SystemThread* thread, const SystemThread* self) {
  DWORD milliseconds = 1;
  return thread_protocol::await_end(
      self != nullptr ? &self->holds : nullptr,
      [&] { return wait_thread(thread->handle, milliseconds); },
      [&] { if (milliseconds < 8) milliseconds *= 2; });
}

long long counter_now() {
  LARGE_INTEGER now;
  (void)QueryPerformanceCounter(&now);  // cannot fail since Windows XP
  return now.QuadPart;
}

long long counter_frequency() {
  LARGE_INTEGER frequency;
  (void)QueryPerformanceFrequency(&frequency);
  return frequency.QuadPart;
}

// The performance counter's clock, in nanoseconds for the grace
// (stop_policy.h), and back, without overflow for a counter that has run
// for years.
long long nanoseconds(long long counts, long long frequency) {
  return counts / frequency * 1000000000LL + counts % frequency * 1000000000LL / frequency;
}
long long counts(long long nanoseconds, long long frequency) {
  return nanoseconds / 1000000000LL * frequency + nanoseconds % 1000000000LL * frequency / 1000000000LL;
}

// The grace's sample of a thread from what the stopper's last look saw of
// it: asleep where it was interrupted in a system call (the stopper learns
// no more of its call, nor its processor time), elsewhere otherwise.
stop_policy::Sample sample(const Seen& seen, long long now) {
  return {seen.in_system_call ? stop_policy::Sample::asleep : stop_policy::Sample::elsewhere, seen.place,
          -1, now};
}

// Gives the thread `pause` nanoseconds to get out of the runtime (a resumed
// thread may take a while to run again: under wine it is resumed through the
// server). The stopper yields the processor meanwhile, and asks whether the
// thread has ended every 200 microseconds only, since every ask is a call to
// wine's server. False when the pause is cut short: the thread has ended
// (ended set) or its stop is pending.
bool pause_for(SystemThread* thread, long long pause, long long frequency, bool& ended) {
  const long long ask_every = frequency / 5000;
  const long long again = counter_now() + counts(pause, frequency);
  for (long long ask = counter_now() + ask_every;;) {
    if (thread->holds.stop_pending()) return false;
    const long long now = counter_now();
    if (now >= again || now >= ask) {
      if (wait_thread(thread->handle, 0)) {
        ended = true;
        return false;
      }
      if (now >= again) return true;
      ask = now + ask_every;
    }
    (void)SwitchToThread();
  }
}

}  // namespace

// Drives a stop: look (which also acts: the thread is ended, or let run on
// with its way out in place), decide on the grace (stop_policy.h), pause,
// until the target has ended or its stop is pending.
bool terminate(SystemThread* thread, bool* ended_in_cond_wait) {
  SystemThread* const self = calling_thread();
  if (thread == self) return false;
  if (wait_thread(thread->handle, 0)) return true;  // ended already: leave it alone
  if (thread->stop_claimed.exchange(true, std::memory_order_acq_rel)) return await_stop(thread, self);
  RuntimeCode runtime;
  find_runtime_code(runtime);
  const long long frequency = counter_frequency();
  const auto now = [frequency] { return nanoseconds(counter_now(), frequency); };
  stop_policy::Grace grace(win32_grace, now());
  Seen seen;
  bool looked = false;  // a look since the last sample, which the next one is of
  bool grace_left = true;
  int refusals = 0;
  bool io_cancelled = false;
  for (;;) {
    if (grace_left && looked) {
      looked = false;
      // Found in one system call at the looks stopper.h counts with its
      // way out in place (a thread that moved would have left by it), it is
      // asleep there, and is ended at the next look if it is there still.
      const bool asleep = grace.after_sample(sample(seen, now())).what == stop_policy::Decision::end_grace &&
                          seen.way_out_redirected;
      seen.asleep_at = asleep ? seen.place : 0;
      if (asleep && !io_cancelled) {
        // Asleep in a read or a write (a pipe's, say) that the runtime holds
        // a lock of its own across: cancelled, the call returns, the runtime
        // lets its lock go, and the thread leaves by its way out. Only the
        // first time; the system says there was nothing to cancel when the
        // thread waits for anything else.
        io_cancelled = true;
        if (CancelSynchronousIo(thread->handle) != 0) {
          // Asleep from now on only if found there again, at the looks
          // stopper.h counts.
          (void)grace.after_sample({stop_policy::Sample::elsewhere, 0, -1, 0});
          (void)grace.after_sample(sample(seen, now()));
          seen.asleep_at = 0;
        }
      }
    }
    if (grace_left && grace.end(now()) == stop_policy::GraceEnd::now) grace_left = false;
    long long pause = win32_grace.first_pause;
    switch (look_at(thread, self, runtime, grace_left, seen)) {
      case Look::wait_for_end:
        return await_stop(thread, self);
      case Look::terminated:
        if (ended_in_cond_wait != nullptr) *ended_in_cond_wait = seen.ended_in_cond_wait;
        if (!wait_thread(thread->handle, INFINITE)) return false;
        if (Handle const waited = thread->close_after_wait.exchange(nullptr)) {
          (void)close_handle(waited);
        }
        release_reference(thread);  // the thread's own, which it can no longer drop
        return true;
      case Look::failed:
        return false;
      case Look::refused:
        if (++refusals > 10000) return false;  // neither suspended nor ending: not stopped
        break;
      case Look::busy:
        break;
      case Look::look_again:
        // Let run on inside the runtime: a moment while it moves, more
        // while it stays at one place (a look at a thread that has not
        // moved is wasted), and a millisecond in a system call with its way
        // out in place, time enough to have had the processor and returned
        // from a call that was not asleep.
        looked = true;
        pause = grace.after_declined_at(seen.place);
        if (seen.in_system_call && seen.way_out_redirected) pause = win32_grace.asleep_pause;
        break;
    }
    bool ended = false;
    if (!pause_for(thread, pause, frequency, ended)) return ended || await_stop(thread, self);
  }
}

}  // namespace win32_backend
}  // namespace rysystem
