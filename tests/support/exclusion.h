// Whether a RyCoMutex really excludes, seen from outside: two threads, let go
// together, each make `rounds` updates of one plain counter under RyCoLock.
// Each update reads the counter, yields the processor and writes the value
// plus one back, so two sections that overlap lose an update even on one
// core (and ThreadSanitizer sees the race). Header-only, since only the test
// executables that link the toolkit use it.
#ifndef VEXARYCO_TEST_EXCLUSION_H
#define VEXARYCO_TEST_EXCLUSION_H

#include <cstdint>
#include <memory>
#include <thread>

#include "latch.h"
#include "rycolock.h"
#include "rycomutex.h"

namespace vexaryco_test {

// The counter's final value: 2 * rounds when the mutex excludes, less when
// updates were lost, -1 when the threads did not finish within the bound.
inline std::int64_t count_under_lock(RyCoMutex& mutex, std::int64_t rounds) {
  struct Shared {
    RyCoMutex* mutex;
    std::int64_t rounds;
    std::int64_t counter = 0;
    Latch go{2};
    Latch done{2};
  };
  // Shared, so that threads left behind by a failed bound touch nothing freed.
  auto shared = std::make_shared<Shared>();
  shared->mutex = &mutex;
  shared->rounds = rounds;
  auto body = [shared] {
    shared->go.count_down();
    if (shared->go.wait()) {
      for (std::int64_t i = 0; i < shared->rounds; ++i) {
        RyCoLock lock(*shared->mutex);
        const std::int64_t seen = shared->counter;
        std::this_thread::yield();
        shared->counter = seen + 1;
      }
    }
    shared->done.count_down();
  };
  std::thread first(body);
  std::thread second(body);
  if (!shared->done.wait()) {
    first.detach();
    second.detach();
    return -1;
  }
  first.join();
  second.join();
  return shared->counter;
}

}  // namespace vexaryco_test

#endif  // VEXARYCO_TEST_EXCLUSION_H
