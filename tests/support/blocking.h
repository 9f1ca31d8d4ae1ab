// A body that is only ever ended by a forced stop blocks here.
//
// A forced stop cuts a thread off wherever it is, and whatever lock the thread
// holds at that moment stays held for the rest of the process. The block
// therefore waits where no lock of the language runtime is held:
//  - on Windows in the kernel's Sleep(INFINITE). The C++ runtime's sleep is no
//    such place: on its first use in a thread it sets up that thread's record
//    of the threads library (winpthread), allocating it from the C runtime's
//    heap. A thread stopped inside that allocation leaves the C runtime's heap
//    lock held, so the next allocation, the next thread to start (the C
//    runtime allocates for every new thread) or the program's exit hangs;
//  - on POSIX systems in std::this_thread::sleep_for, a cancellation point
//    (nanosleep), where the stop's unwinding finds nothing half-done.
// A body signals that it has arrived with a lock-free store (an atomic) made
// just before calling block_until_stopped(), never through a latch or a mutex,
// which the stop could cut off half-way.
#ifndef VEXARYCO_TEST_BLOCKING_H
#define VEXARYCO_TEST_BLOCKING_H

namespace vexaryco_test {

[[noreturn]] void block_until_stopped();

}  // namespace vexaryco_test

#endif  // VEXARYCO_TEST_BLOCKING_H
