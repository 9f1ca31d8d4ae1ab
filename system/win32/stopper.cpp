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
//    module, which under wine is the system's own side): the stopper finds
//    on the target's stack the return address by which it goes back to its
//    own code and replaces it with the layer's way out, which ends the
//    thread there, outside the runtime and holding none of its locks. It
//    lets the thread run on and looks again a little later, until the grace
//    (see terminate) is up.
//  - Owning the loader's lock (a library's initialiser, say): as inside the
//    runtime, without the way out, which the thread's own code there may
//    take before it leaves the loader.
//  - Anywhere else, or past the grace: TerminateThread, while it is
//    suspended. The stopper then does for it what it can no longer do: it
//    closes a handle that a stopped wait was to close and drops the thread's
//    reference to its record.
// The stopper has the runtime's modules listed before it suspends anything
// (a list shared by all stoppers, listed again when the loader reports a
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
  while (!wait_thread(thread->handle, milliseconds)) {
    if (self != nullptr && self->pending.load(std::memory_order_seq_cst)) return false;
    if (milliseconds < 8) milliseconds *= 2;
  }
  return true;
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

}  // namespace

// The stop's grace inside the runtime ends once the time is up and the thread
// has either been found there at stop_grace_looks different places, or has
// not moved from one place for stop_grace_looks looks. A thread that moves
// gets many chances to be found outside and leaves by the way out as soon as
// it returns to its own code. A thread asleep is not given the time: one
// found in one system call with its way out redirected for a few looks and
// about a millisecond (a thread that moved would have left by the way out)
// is ended then, once a read or a write it may be asleep in was cancelled.
bool terminate(SystemThread* thread) {
  SystemThread* const self = calling_thread();
  if (thread == self) return false;
  if (wait_thread(thread->handle, 0)) return true;  // ended already: leave it alone
  if (thread->stop_claimed.exchange(true, std::memory_order_acq_rel)) return await_stop(thread, self);
  RuntimeCode runtime;
  get_runtime_code(runtime);
  const long long frequency = counter_frequency();
  const long long deadline = counter_now() + frequency * stop_grace_milliseconds / 1000;
  // A thread found in a system call with its way out in place is let run a
  // millisecond before the next look, time enough to have had the processor
  // and returned from a call that was not asleep (a look that comes before
  // the resumed thread has run finds it where it was). Found at one place in
  // a system call at two looks a millisecond apart, it is asleep, and is
  // ended at the next look if it is there still.
  constexpr int repeats_to_call_it_asleep = 1;
  const long long time_to_call_it_asleep = frequency / 1000;
  constexpr long long asleep_pause = 50;  // a millisecond
  int places = 0;
  int same_place = 0;
  long long at_place_since = 0;
  Seen seen;
  std::uintptr_t last_place = 0;
  long long pause = 1;  // in 20-microsecond steps
  bool grace_left = true;
  int refusals = 0;
  bool io_cancelled = false;
  for (;;) {
    const bool asleep = grace_left && same_place >= repeats_to_call_it_asleep && seen.in_system_call &&
                        seen.way_out_redirected && counter_now() - at_place_since >= time_to_call_it_asleep;
    seen.asleep_at = asleep ? last_place : 0;
    if (asleep && !io_cancelled) {
      // Asleep in a read or a write (a pipe's, say) that the runtime holds
      // a lock of its own across: cancelled, the call returns, the runtime
      // lets its lock go, and the thread leaves by its way out. Only the
      // first time; the system says there was nothing to cancel when the
      // thread waits for anything else.
      io_cancelled = true;
      if (CancelSynchronousIo(thread->handle) != 0) {
        same_place = 0;
        at_place_since = counter_now();
        seen.asleep_at = 0;
        continue;
      }
    }
    if (grace_left && counter_now() >= deadline &&
        (places >= stop_grace_looks || same_place >= stop_grace_looks)) {
      grace_left = false;
    }
    const Look next = look_at(thread, self, runtime, grace_left, seen);
    switch (next) {
      case Look::wait_for_end:
        return await_stop(thread, self);
      case Look::refused:
        if (++refusals > 10000) return false;  // neither suspended nor ending: not stopped
        [[fallthrough]];
      case Look::busy:
      case Look::look_again: {
        if (next == Look::look_again) {
          if (seen.place != last_place) {
            ++places;
            same_place = 0;
            at_place_since = counter_now();
            pause = 1;
          } else {
            ++same_place;
            if (pause < 50) pause = pause * 2 > 50 ? 50 : pause * 2;
          }
          last_place = seen.place;
          if (seen.in_system_call && seen.way_out_redirected) pause = asleep_pause;
        }
        // Give the thread a moment to get out of the runtime: from 20
        // microseconds, doubling to a millisecond while it stays at one
        // place, since a resumed thread may take a while to run again
        // (under wine it is resumed through the server), and a look at a
        // thread that has not moved is wasted. The stopper yields the
        // processor meanwhile, and asks whether the thread has ended every
        // 200 microseconds only, since every ask is a call to wine's server.
        const long long step = frequency / 50000;
        const long long again = counter_now() + step * (next == Look::look_again ? pause : 1);
        for (long long ask = counter_now() + 10 * step;;) {
          if (thread->pending.load(std::memory_order_seq_cst)) return await_stop(thread, self);
          const long long now = counter_now();
          if (now >= again || now >= ask) {
            if (wait_thread(thread->handle, 0)) return true;
            if (now >= again) break;
            ask = now + 10 * step;
          }
          (void)SwitchToThread();
        }
        break;
      }
      case Look::terminated:
        if (!wait_thread(thread->handle, INFINITE)) return false;
        if (Handle const waited = thread->close_after_wait.exchange(nullptr)) {
          (void)close_handle(waited);
        }
        release_reference(thread);  // the thread's own, which it can no longer drop
        return true;
      case Look::failed:
        return false;
    }
  }
}

}  // namespace win32_backend
}  // namespace rysystem
