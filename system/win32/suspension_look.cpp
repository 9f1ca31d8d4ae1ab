// Windows backend of the system layer: the look, by suspension, at a thread
// that a stop is for; see stopper.cpp for what the stopper makes of it.
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "win32/runtime_code.h"
#include "win32/suspension_look.h"
#include "win32/thread_record.h"
#include "win32/way_out.h"

namespace rysystem {
namespace win32_backend {

Look look_at(SystemThread* thread, SystemThread* self, const RuntimeCode& runtime, bool grace_left,
             Seen& seen) {
  if (self != nullptr) {
    self->looking.store(true, std::memory_order_seq_cst);
    if (thread->looking.load(std::memory_order_seq_cst)) {
      self->looking.store(false, std::memory_order_seq_cst);
      return Look::busy;
    }
  }
  Look next = Look::failed;
  if (SuspendThread(thread->handle) == static_cast<DWORD>(-1)) {
    // The system refuses a thread that is on its way out, and under load
    // wine refuses a live one now and then (access denied, many threads
    // suspending and resuming at once): look again, until it has ended.
    next = Look::refused;
  } else {
    CONTEXT context{};
    // The integer registers too: the unwind that finds the way out restores
    // the frames' saved registers, a frame pointer among them.
    context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
    // Also makes sure that the thread is really suspended before it is read.
    const bool located = GetThreadContext(thread->handle, &context) != 0;
    const bool at_stop_point = thread->at_stop_point.load(std::memory_order_seq_cst);
    // A thread that owns the loader lock (in a DllMain or a TLS callback)
    // holds it in its own code too: it is given the grace, and no way out.
    const bool in_loader = owns_loader_lock(thread->id.load(std::memory_order_acquire));
    if (!at_stop_point && thread->holds.count.load(std::memory_order_seq_cst) > 0) {
      thread->holds.mark_pending();
      next = Look::wait_for_end;
    } else if (!at_stop_point && grace_left && (!located || in_loader || !in_own_code(context.Rip, runtime)) &&
               !(located && !in_loader && seen.asleep_at != 0 && context.Rip == seen.asleep_at)) {
      if (located) {
        seen.place = context.Rip;
        seen.in_system_call = in_system_call(context.Rip, runtime);
        seen.way_out_redirected =
            (!in_loader && redirect_way_out(thread, context, runtime)) || seen.way_out_redirected;
      }
      next = Look::look_again;
    } else {
      // Read before the thread ends: its stack is gone after.
      const bool in_cond_wait = located && inside_cond_wait(context, runtime);
      if (TerminateThread(thread->handle, 0) != 0) {
        next = Look::terminated;
        seen.ended_in_cond_wait = in_cond_wait;
      }
    }
    // Also after TerminateThread: where suspension is a wait of the thread's
    // own (under wine), the thread ends only once it is let go of.
    if (ResumeThread(thread->handle) == static_cast<DWORD>(-1) && next == Look::look_again) {
      next = Look::failed;
    }
  }
  if (self != nullptr) self->looking.store(false, std::memory_order_seq_cst);
  return next;
}

}  // namespace win32_backend
}  // namespace rysystem
