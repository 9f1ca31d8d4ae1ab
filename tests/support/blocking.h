// A body that is only ever ended by a forced stop blocks here: in the
// kernel's Sleep(INFINITE) on Windows, in std::this_thread::sleep_for
// elsewhere. Both are inside the system's or the C runtime's code, so the stop
// lets the thread run on for its grace time and then ends it in that sleep,
// where it holds no lock.
// A body signals that it has arrived with a lock-free store (an atomic) made
// just before calling block_until_stopped(), never through a latch or a mutex,
// which the stop could cut off half-way.
#ifndef VEXARYCO_TEST_BLOCKING_H
#define VEXARYCO_TEST_BLOCKING_H

namespace vexaryco_test {

[[noreturn]] void block_until_stopped();

}  // namespace vexaryco_test

#endif  // VEXARYCO_TEST_BLOCKING_H
