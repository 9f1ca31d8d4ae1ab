// RyCoLock is the scoped guard of a RyCoMutex (rycomutex.h).
//
// The constructor locks the mutex, blocking until the calling thread owns it;
// the destructor unlocks it. Every way out of the guard's scope, an exception
// included, therefore releases the mutex. The guard does not own the mutex,
// which must outlive it, and it stays on the thread that made it: construct
// and destroy it on one thread. A guard cannot be copied or assigned.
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
  explicit RyCoLock(RyCoMutex& mutex) VEXARYCO_ACQUIRE(mutex);
  ~RyCoLock() VEXARYCO_RELEASE();

  RyCoLock(const RyCoLock&) = delete;
  RyCoLock& operator=(const RyCoLock&) = delete;

  RyCoMutex& mutex;
};

#endif  // RYCOLOCK_H
