// RyCoMutex is a mutual-exclusion lock: the owner of one unnamed system mutex.
//
// Any thread may lock it; the thread that locked unlocks. Prefer the scoped
// guard RyCoLock (rycolock.h), which unlocks on every way out of a scope.
// lock() and unlock() also make the class a standard BasicLockable, so
// std::lock_guard<RyCoMutex> and std::unique_lock<RyCoMutex> work.
//
// Ownership: the system mutex lives in a separately allocated handle box with
// a reference count. Copies share the box (see the copy operations); the last
// object to let go of a box releases the system mutex and frees the box.
//
// Threads: lock() and unlock() may be called from any thread. Construction,
// destruction, copying and assignment are not synchronised: do them while no
// other thread uses that object.
//
// Misuse, lock() or unlock() on a mutex whose destructor has run, is reported
// through the assertion hook (vmbassertion.h) from rycomutex.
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
  // Creates the system mutex, owned by no thread. Throws std::bad_alloc,
  // leaving nothing behind (no system mutex created, nothing left allocated),
  // when memory runs out and also when the system refuses the mutex for any
  // other reason: an unnamed, unowned mutex is refused only when the system's
  // resources run out, and a mutex without one would exclude nothing. A
  // constructed mutex therefore always has a working system mutex.
  VEXARYCO_API RyCoMutex();

  // Shares other's box: both objects then name one and the same system mutex,
  // so locking one makes a lock of the other wait. No system mutex is
  // created. Written here, on top of the exported assignment, so that it needs
  // no export of its own.
  RyCoMutex(const RyCoMutex& other) : handle_box(nullptr) { *this = other; }

  // Lets go of the box; the last mutex to let go of it releases the system
  // mutex and frees the box. Neither waits for ownership nor gives it up:
  // destroy a mutex only while no thread owns it or waits for it.
  VEXARYCO_API ~RyCoMutex();

  // Lets go of the box this mutex had before (releasing its system mutex if
  // this was the last holder) and shares other's, as the copy constructor
  // does. Assigning a mutex that already shares other's box changes nothing.
  VEXARYCO_API RyCoMutex& operator=(const RyCoMutex& other);

  // Blocks the calling thread, without a time limit, until it owns the
  // mutex. The system mutex is recursive: a thread that owns it may lock it
  // again and must then unlock it as often. A waiting thread may spin, for up
  // to a few hundred microseconds, before it sleeps: the mutex is made for
  // sections that are short.
  // A thread that waits here can be stopped (RyCoThread::stop()); it leaves
  // without the mutex.
  // A thread that ends while it owns the mutex, however it ends (its body
  // returns, it ends its own thread, it is stopped) and whoever made it (a
  // RyCoThread, a std::thread, the main thread ending its own thread), leaves
  // it to the next thread that locks it, with the count reset, as the
  // system's abandoned mutexes do: what the mutex guards may be half
  // changed. In a forked child, a mutex that another thread of the parent
  // owned at the fork stays owned; the child's own thread keeps what it owned.
  // Should the system's wait fail (a thread that already owns the mutex 2^32
  // times, the system refusing the wait), lock() reports it through the
  // assertion hook from rycomutex and returns without the caller owning the
  // mutex, or owning it once more.
  // Misuse: on a mutex whose destructor has run, reported through the
  // assertion hook from rycomutex; does nothing else.
  VEXARYCO_API void lock() VEXARYCO_ACQUIRE();

  // Gives up the calling thread's ownership, so that one waiting thread can
  // take the mutex. The thread that locked unlocks; unlocking a mutex the
  // calling thread does not own has no effect.
  // Misuse: on a mutex whose destructor has run, reported through the
  // assertion hook from rycomutex; does nothing else.
  VEXARYCO_API void unlock() VEXARYCO_RELEASE();

  // The shared box that holds the system mutex; null only once the destructor
  // has run.
  RyCoHandleBox* handle_box;
};

#endif  // RYCOMUTEX_H
