// RyCoMutex is a mutual-exclusion lock: the owner of one unnamed system mutex.
//
// lock() blocks the calling thread, without a time limit, until it owns the
// mutex; unlock() gives that ownership up so that one waiting thread can take
// it. Any thread may lock; the thread that locked unlocks. Prefer the scoped
// guard RyCoLock (rycolock.h), which unlocks on every way out of a scope.
//
// Ownership: the system mutex lives in a separately allocated handle box with
// a reference count. Copying or assigning a mutex shares the box, so both
// objects name one and the same system mutex (locking one makes a lock of the
// other wait); the last object to let go of a box releases the system mutex
// and frees the box. An assigned mutex lets go of the box it had before.
// Construction, destruction, copying and assignment are not synchronised: do
// them while no other thread uses that object. Destroy a mutex only while no
// thread owns it or waits for it.
//
// Misuse: lock() or unlock() on a mutex whose destructor has run is reported
// through the assertion hook (vmbassertion.h) from rycomutex and does nothing
// else. The system mutex is recursive: a thread that owns it may lock it
// again and must then unlock it as often. Unlocking a mutex the calling thread
// does not own has no effect.
//
// Out of memory: the constructor lets std::bad_alloc through, with no system
// mutex created and nothing left allocated. A constructed mutex always has a
// working system mutex.
//
//   RyCoMutex mutex;
//   {
//     RyCoLock lock(mutex);
//     ...  // exclusive section
//   }
#ifndef RYCOMUTEX_H
#define RYCOMUTEX_H

#include "vexaryco_export.h"
#include "vexaryco_thread_annotations.h"

struct RyCoHandleBox;

class VEXARYCO_CAPABILITY("mutex") RyCoMutex {
 public:
  // Creates the system mutex. Throws std::bad_alloc, leaving nothing behind,
  // when memory runs out and also when the system refuses the mutex for any
  // other reason: an unnamed, unowned mutex is refused only when the system's
  // resources run out, and a mutex without one would exclude nothing.
  VEXARYCO_API RyCoMutex();
  // Shares other's system mutex. Written here, on top of the exported
  // assignment, so that it needs no export of its own.
  RyCoMutex(const RyCoMutex& other) : handle_box(nullptr) { *this = other; }
  VEXARYCO_API ~RyCoMutex();
  VEXARYCO_API RyCoMutex& operator=(const RyCoMutex& other);

  VEXARYCO_API void lock() VEXARYCO_ACQUIRE();
  VEXARYCO_API void unlock() VEXARYCO_RELEASE();

  // The shared box that holds the system mutex; null only once the destructor
  // has run.
  RyCoHandleBox* handle_box;
};

#endif  // RYCOMUTEX_H
