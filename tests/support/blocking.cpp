/*
 * Parks the calling thread for good; the loop starts a new sleep whenever one returns.
 */
#include "blocking.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <chrono>
#include <thread>
#endif

namespace vexaryco_test {

void block_until_stopped() {
  for (;;) {
#if defined(_WIN32)
    Sleep(INFINITE);
#else
    std::this_thread::sleep_for(std::chrono::hours(1));
#endif
  }
}

}  // namespace vexaryco_test
