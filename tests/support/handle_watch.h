// Whether the system layer still holds a thread handle open, seen from
// outside. On Windows the kernel is asked about the handle itself; ask at
// once, since the value of a closed handle goes to the next handle that the
// process opens. On POSIX systems the layer's record of the thread is watched
// instead: it is freed once every handle of it has been closed and the thread
// has ended, so ask only once the thread is gone (thread_census.h). One watch
// at a time (allocation_failure.h).
#ifndef VEXARYCO_TEST_HANDLE_WATCH_H
#define VEXARYCO_TEST_HANDLE_WATCH_H

#include "allocation_failure.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace vexaryco_test {

class HandleWatch {
 public:
#if defined(_WIN32)
  explicit HandleWatch(void* handle) : handle_(handle) {}
#else
  explicit HandleWatch(void* handle) : release_(handle) {}
#endif

  bool open() const {
#if defined(_WIN32)
    DWORD flags = 0;
    return GetHandleInformation(handle_, &flags) != 0;
#else
    return !release_.released();
#endif
  }

 private:
#if defined(_WIN32)
  void* handle_;
#else
  ReleaseWatch release_;
#endif
};

}  // namespace vexaryco_test

#endif  // VEXARYCO_TEST_HANDLE_WATCH_H
