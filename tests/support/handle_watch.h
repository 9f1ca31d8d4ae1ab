// Whether the system layer still holds a thread handle open, seen from
// outside: the layer's record of the thread is watched, which is freed once
// every handle of it has been closed and the thread has ended, so ask only
// once the thread is gone (thread_census.h). One watch at a time
// (allocation_failure.h).
#ifndef VEXARYCO_TEST_HANDLE_WATCH_H
#define VEXARYCO_TEST_HANDLE_WATCH_H

#include "allocation_failure.h"

namespace vexaryco_test {

class HandleWatch {
 public:
  explicit HandleWatch(void* handle) : release_(handle) {}

  bool open() const { return !release_.released(); }

 private:
  ReleaseWatch release_;
};

}  // namespace vexaryco_test

#endif  // VEXARYCO_TEST_HANDLE_WATCH_H
