// The Windows backend's forced stop of a thread, which terminate_thread
// runs, and its grace table (stop_policy.h). Internal to the backend.
#ifndef RYSYSTEM_WIN32_STOPPER_H
#define RYSYSTEM_WIN32_STOPPER_H

#include "rysystem.h"
#include "stop_policy.h"
#include "win32/thread_record.h"

namespace rysystem {
namespace win32_backend {

// The grace ends once the least grace is up and the thread has been found
// inside the runtime at stop_grace_looks different places, or at one place
// for stop_grace_looks looks: a thread that moves gets many chances to be
// found outside, and leaves by its way out as soon as it returns to its own
// code. A thread found in one system call, its way out in place, at four
// looks over four milliseconds is asleep there (one that moved would have
// left by the way out); the stopper learns nothing of its processor time,
// and on a loaded machine a thread in a short call (a file's write) that
// only waits for a processor was found at two looks a millisecond apart. It
// looks again 20 microseconds after a new place, doubling up to a
// millisecond while the thread stays at one place, and a millisecond after a
// look in a system call with the way out in place. No signal, so nothing
// answers: answer_wait and why_after are unused.
constexpr stop_policy::GraceTable win32_grace{
    /*least_grace=*/stop_grace_milliseconds * 1000000LL,
    /*addresses=*/stop_grace_looks,
    /*moving_grace=*/0,
    /*same_address=*/stop_grace_looks,
    /*same_address_confirmed=*/false,
    /*asleep_samples=*/4,
    /*asleep_grace=*/4000000,
    /*asleep_pause=*/1000000,
    /*answer_wait=*/0,
    /*why_after=*/0,
    /*first_pause=*/20000,
    /*longest_pause=*/1000000,
};

// Drives the stop of `thread` to its end (see stopper.cpp); false when the
// thread may still run (the caller's own stop is pending, say).
// `ended_in_cond_wait`, where given, is set when the stop ended the thread
// inside the condition variable's code linked into the program.
bool terminate(SystemThread* thread, bool* ended_in_cond_wait = nullptr);

}  // namespace win32_backend
}  // namespace rysystem

#endif  // RYSYSTEM_WIN32_STOPPER_H
