// The threads of the test process, as the kernel sees them: how many are
// alive, and whether one of them is asleep. For checking that a stopped
// thread and the threads it waited for are really gone, which no latch can
// signal.
#ifndef VEXARYCO_TEST_THREAD_CENSUS_H
#define VEXARYCO_TEST_THREAD_CENSUS_H

#include <cstddef>
#include <cstdint>

namespace vexaryco_test {

// Threads alive in the process now.
std::size_t live_threads();
// The kernel's identifier of the calling thread.
std::int64_t kernel_thread_id();
// Whether the thread with that identifier is asleep in the kernel (blocked
// in a wait).
bool is_asleep(std::int64_t kernel_id);

}  // namespace vexaryco_test

#endif  // VEXARYCO_TEST_THREAD_CENSUS_H
