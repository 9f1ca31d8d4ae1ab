// The forced stop's signal on Linux: its handler, which acts on a stop in
// the interrupted thread, the handler's installation (and its take-back from
// a program that took the signal over), and each thread's alternate signal
// stack for it. Internal to the Linux backend.
#ifndef RYSYSTEM_LINUX_STOP_SIGNAL_H
#define RYSYSTEM_LINUX_STOP_SIGNAL_H

#include <atomic>
#include <cstdint>

namespace rysystem {
namespace linux_backend {

struct SystemThread;

// The signal a stop sends: SIGRTMIN + 6.
int stop_signal();

// Installs the stop's handler, once per process; whether it is installed.
bool install_stop_handler();

// Whether the stop's signal still has the layer's handler; puts it back when
// the program took the signal over (a handler of its own, SIG_IGN or
// SIG_DFL).
bool handler_was_taken();

// Unblocks the stop's signal for the calling thread; false on a bad argument.
bool unblock_stop_signal();

// Tells the stopper that the handler has run (a raise of the answers' futex
// word). Async-signal-safe.
void answer(SystemThread* thread);

// Leaves the routine for the thread's entry frame, skipping every frame in
// between: nothing of them runs but the C library's clean-ups of its own
// waits (cond_clean_up.h). Async-signal-safe.
[[noreturn]] void leave_routine(SystemThread* thread);

// The thread's alternate signal stack, for the stop's handler: made by the
// creator with the record (make_thread_record), taken into use as the
// thread begins, and out of use as the layer's end of the thread comes,
// without a call into the allocator. take_back_signal_stack fails only on
// the stack itself, where no handler of ours runs then; the record must then
// be kept (its memory is the stack).
void give_signal_stack(SystemThread* thread);
bool take_back_signal_stack(SystemThread* thread);

// At the layer's end of the thread, in place of the take-back: leaves the
// stack in use to the thread's exit when a waiter is already inside
// pthread_join for it, which returns only once the kernel is done with the
// thread; the thread's reference to its record goes to that joiner, which
// lets go of it after the join (thread.cpp). False, with nothing changed,
// when no joiner is there yet: every handle may then be closed before one
// comes, and the record freed while the thread still runs. Under a runtime
// that unmaps the stack a thread ends with (AddressSanitizer's), the stack
// is taken back all the same, and the reference still goes to the joiner.
bool leave_signal_stack_to_joiner(SystemThread* thread);

namespace testing {
// When set, the runtime's code is this one address alone for the stops that
// begin from then on, and the stop's handler takes every thread it
// interrupts as being there: a target is declined at one address for as long
// as the grace lets it.
extern std::atomic<std::uintptr_t> one_runtime_place;
// How many times the stop's handler declined a thread found inside the
// runtime (or between a mutex's word and its list, or inside a declining run
// of the handler itself).
extern std::atomic<int> runtime_declines;
// How many of those declines came past the grace, once the stop was to end
// the thread wherever it was: only a thread inside the loader's calls (or
// between a mutex's word and its list) is declined then.
extern std::atomic<int> declines_past_grace;
// When set, called by the stopper just before it sends the stop's signal,
// after it looked at the signal's handler: a test takes the signal over
// there, as a program may at any moment.
extern std::atomic<void (*)()> before_signal_sent;
// When set, called by the stop's handler after a decline has unblocked the
// signal and answered, before the handler returns: a test holds the
// handler there, as a target that waits for a processor may be held.
extern std::atomic<void (*)()> after_decline_answered;
}  // namespace testing

}  // namespace linux_backend
}  // namespace rysystem

#endif  // RYSYSTEM_LINUX_STOP_SIGNAL_H
