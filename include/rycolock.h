// RyCoLock is the scoped guard of a RyCoMutex (rycomutex.h): it holds the
// mutex from its construction to its destruction, so every way out of the
// guard's scope, an exception included, releases the mutex.
//
// Ownership: the guard does not own the mutex, which must outlive it.
//
// Threads: the guard stays on the thread that made it: construct and destroy
// it on one thread. A guard cannot be copied or assigned.
//
//   void Counter::add(int n) {
//     RyCoLock lock(mutex_);
//     total_ += n;
//   }
#ifndef RYCOLOCK_H
#define RYCOLOCK_H

#include "rycomutex.h"
#include "vexaryco_export.h"
#include "vexaryco_thread_annotations.h"

class VEXARYCO_API VEXARYCO_SCOPED_CAPABILITY RyCoLock {
 public:
  // Locks the mutex: blocks, without a time limit, until the calling thread
  // owns it.
  explicit RyCoLock(RyCoMutex& mutex) VEXARYCO_ACQUIRE(mutex);
  // Unlocks the mutex; runs on every way out of the guard's scope.
  ~RyCoLock() VEXARYCO_RELEASE();

  RyCoLock(const RyCoLock&) = delete;
  RyCoLock& operator=(const RyCoLock&) = delete;

  // The guarded mutex, set by the constructor and never changed.
  RyCoMutex& mutex;
};

#endif  // RYCOLOCK_H
