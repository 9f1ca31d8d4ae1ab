// The Linux mutex's adaptive spinning and its starvation mode: every
// constant of the policy in one table, and the decisions made from them as
// plain functions, so that a change of a constant is made here and tested
// here. Internal to the backend (mutex.cpp).
//
// Adaptive spinning. A waiter that finds the mutex held spins before it
// sleeps: it looks at the word with exponentially growing pauses between the
// looks, taking the mutex as soon as it sees it free. How many looks a waiter
// takes (the mutex's bound) adapts to how long the mutex is held: a waiter
// whose first sleep lasted long halves it, one woken soon or one that won
// late in its spin raises it. The bound is a hint, read and written without
// order by every waiter.
//
// Starvation mode. Spinning lets a thread that is already running take the
// mutex before the sleepers, which keeps the mutex with the running threads;
// but once the sleepers have waited for their turn too long (since a sleeper
// was last woken, or the first went to sleep), newcomers queue behind them
// instead of spinning, and the next release that finds no designated waker
// hands the mutex to the longest asleep.
#ifndef RYSYSTEM_LINUX_MUTEX_SPIN_POLICY_H
#define RYSYSTEM_LINUX_MUTEX_SPIN_POLICY_H

#include <cstdint>

namespace rysystem {
namespace linux_backend {
namespace spin_policy {

// | constant                 | value     | what it sets                                    |
// |--------------------------|-----------|-------------------------------------------------|
// | first_bound              | 2 looks   | a new mutex's bound                              |
// | fewest_looks             | 1 look    | the least bound (128 pauses)                     |
// | most_looks               | 16 looks  | the greatest bound (about 14,000 pauses)         |
// | first_pause_run          | 128       | pauses before the first look of a spin           |
// | longest_pause_run        | 1,024     | pauses between looks, doubling up to this        |
// | long_first_sleep         | 1 ms      | a first sleep longer than this halves the bound  |
// | raise_after_short_sleep  | +4 looks  | a first sleep shorter than that raises the bound |
// | late_win_margin          | +3 looks  | a win at look L raises the bound to L + 3        |
// | sleepers_turn            | 500 µs    | sleepers waiting longer: newcomers queue         |
constexpr int first_bound = 2;
constexpr int fewest_looks = 1;
constexpr int most_looks = 16;
constexpr int first_pause_run = 128;
constexpr int longest_pause_run = 1024;
constexpr long long long_first_sleep_nanoseconds = 1000000;
constexpr int raise_after_short_sleep = 4;
constexpr int late_win_margin = 3;
constexpr std::uint32_t sleepers_turn_microseconds = 500;

// The pauses before the next look, after `pauses` before this one; a waiter
// back from a sleep looks at once (0), since a release woke it.
constexpr int next_pause_run(int pauses) {
  return pauses == 0 ? first_pause_run : pauses < longest_pause_run ? pauses * 2 : pauses;
}

// The bound after a first sleep of `slept` nanoseconds: over a millisecond,
// several times what a whole spin takes, the mutex is held for long; shorter,
// the spin was just too short. Only the first sleep counts: a waiter that
// loses the race for the word after a wake-up says nothing of how long the
// mutex is held.
constexpr int bound_after_first_sleep(int bound, long long slept) {
  return slept > long_first_sleep_nanoseconds
             ? (bound / 2 > fewest_looks ? bound / 2 : fewest_looks)
             : (bound + raise_after_short_sleep < most_looks ? bound + raise_after_short_sleep
                                                             : most_looks);
}

// The bound after a spin that took the mutex at look `look` (from 0); a win
// well inside the bound leaves it as it is. A woken waiter's win says nothing
// of how long the mutex is held, and is not counted.
constexpr int bound_after_win(int bound, int look) {
  return look + late_win_margin > bound
             ? (look + late_win_margin < most_looks ? look + late_win_margin : most_looks)
             : bound;
}

// Whether a newcomer that finds the mutex held may spin past the sleepers:
// when none are counted, or their turn has not come yet. Times are in
// microseconds, kept to 32 bits: what matters is the difference, taken
// modulo 2^32.
constexpr bool may_spin_past_sleepers(std::uint32_t sleepers, std::uint32_t now,
                                      std::uint32_t queue_moved_at) {
  return sleepers == 0 || now - queue_moved_at <= sleepers_turn_microseconds;
}

}  // namespace spin_policy
}  // namespace linux_backend
}  // namespace rysystem

#endif  // RYSYSTEM_LINUX_MUTEX_SPIN_POLICY_H
