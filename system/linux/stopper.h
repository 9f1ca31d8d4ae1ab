// The Linux stopper's policy: its grace table (stop_policy.h) and the
// decisions it takes from what the system says of its signal, as pure
// functions. Internal to the Linux backend.
#ifndef RYSYSTEM_LINUX_STOPPER_H
#define RYSYSTEM_LINUX_STOPPER_H

#include "rysystem.h"
#include "stop_policy.h"
#include "linux/proc_look.h"

namespace rysystem {
namespace linux_backend {

// A thread asleep at one address inside the runtime, in a call that may
// block indefinitely, is ended at the second sample, 30 microseconds after
// the first, when its processor time has stood still in between (as
// pthread_cancel ends a thread asleep at a cancellation point); one that
// moves there, after two seconds of never being sampled outside; one
// interrupted at one address 8 times, once /proc says that it is blocked
// indefinitely there (or cannot say).
constexpr stop_policy::GraceTable linux_grace{
    /*least_grace=*/stop_grace_milliseconds * 1000000LL,
    /*addresses=*/stop_grace_looks,
    /*moving_grace=*/2000000000LL,
    /*same_address=*/8,
    /*same_address_confirmed=*/true,
    /*asleep_samples=*/2,
    /*asleep_grace=*/20000,
    /*asleep_pause=*/30000,
    /*answer_wait=*/1000000,
    /*why_after=*/20000000,
    /*first_pause=*/20000,
    /*longest_pause=*/1280000,  // 20 microseconds doubled six times
};

// What became of a tgkill(2) of the stop's signal, from its result and errno.
enum class Sent {
  sent,  // it waits for the target's handler
  gone,  // the thread has ended meanwhile, or one that took its id ignores it
  again_later,  // the process's or the user's queue of signals is full
  failed,
};
Sent sent_as(long result, int error);

// What the stopper makes of a signal left unanswered for a while.
struct Unanswered {
  bool send_again;  // the signal is gone (taken with sigwait(), say)
  bool handler_taken;  // the program took the signal over; the handler is back
  bool blocked;  // the target blocks it: it comes once the target unblocks it
  bool momentary;  // ... blocked by the C library for a moment of its own
};
// From whether the handler had been taken over (and is now back) and what
// /proc says of the signal for the target.
Unanswered why_unanswered(bool handler_taken, const SignalState& state);

}  // namespace linux_backend
}  // namespace rysystem

#endif  // RYSYSTEM_LINUX_STOPPER_H
