// Refused thread creation for tests.
//
// The test executables interpose the system's thread-creation call: it
// forwards to the real one, except that the next k creations after
// refuse_thread_creations(k) fail as if the system had run out of threads.
// On POSIX systems the executable defines pthread_create itself; on Windows
// it rewrites the CreateThread slot in the import tables of VEXAryco.dll and
// of the program (thread_refusal.cpp).
#ifndef VEXARYCO_TEST_THREAD_REFUSAL_H
#define VEXARYCO_TEST_THREAD_REFUSAL_H

#include <cstdint>

#include "latch.h"

namespace vexaryco_test {

// The next k thread creations in the process fail. Replaces any earlier count.
void refuse_thread_creations(std::int64_t k);
// Threads created so far in the process (refused ones not counted).
std::int64_t threads_created();
// While a gate is set, each thread creation, once the new thread exists,
// waits until the gate is released before it returns to its caller: the new
// thread runs while the call that created it has not returned. Null: no gate.
void hold_thread_creations(Latch* gate);

}  // namespace vexaryco_test

#endif  // VEXARYCO_TEST_THREAD_REFUSAL_H
