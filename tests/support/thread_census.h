// The threads of the test process, as the kernel sees them: how many are
// alive, and whether one of them is asleep. For checking that a stopped
// thread and the threads it waited for are really gone, which no latch can
// signal.
#ifndef VEXARYCO_TEST_THREAD_CENSUS_H
#define VEXARYCO_TEST_THREAD_CENSUS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexaryco_test {

// The kernel's identifiers of the threads alive in the process now.
std::vector<std::int64_t> live_thread_ids();
// How many threads alive now are not among `known`, taken earlier with
// live_thread_ids(): the threads started since then that have not yet gone.
// Compares identifiers, not counts, since a thread that had just been joined
// when `known` was taken may still have been listed then and vanish later.
// A listing can miss a live thread while another one exits, so the answer is
// 0 only when the kernel's own count of the process's threads agrees.
std::size_t threads_besides(const std::vector<std::int64_t>& known);
// The kernel's identifier of the calling thread.
std::int64_t kernel_thread_id();
// Whether the thread with that identifier is asleep in the kernel (blocked
// in a wait).
bool is_asleep(std::int64_t kernel_id);

}  // namespace vexaryco_test

#endif  // VEXARYCO_TEST_THREAD_CENSUS_H
