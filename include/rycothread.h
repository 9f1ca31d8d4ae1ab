// RyCoThread is the base of every object whose work runs on a system thread of
// its own. A derived class supplies the body as run().
//
// start() creates a system thread that calls run() on the object; wait()
// blocks until that thread has ended; stop() ends it by force. The object can
// be started again after wait() or stop(), as often as wanted.
//
// Ownership: the object keeps its system thread handle in a shared,
// reference-counted thread record; copies share it (see the copy
// operations).
//
// Threads: one controlling thread calls start(), stop(), wait(), the copy
// operations and the destructor; they are never called from two threads at
// once (several threads may stop and wait at once; see stop()). The system
// thread touches nothing of the object but run(). What the body shares with
// other threads is the derived class's concern.
//
// Lifetime: construct the object completely before start(), and destroy it
// only once no system thread it started still runs (after wait() returned or
// stop() ended it).
//
// Misuse: each operation says what counts as misuse. What the object can
// detect is reported through the assertion hook (vmbassertion.h) from
// rycothread, and the operation then does nothing else.
//
//   class Counter : public RyCoThread {
//    public:
//     void run() override { for (int i = 0; i < 1000; ++i) ++count; }
//     int count = 0;
//   };
//   Counter counter;
//   counter.start();
//   counter.wait();  // counter.count == 1000
#ifndef RYCOTHREAD_H
#define RYCOTHREAD_H

#include "vexaryco_export.h"

struct RyCoThreadRecord;

class VEXARYCO_API RyCoThread {
 public:
  // Makes the object's thread record; starts nothing. Out of memory: lets
  // std::bad_alloc through with nothing acquired.
  RyCoThread();

  // Shares other's thread record, so the copy starts, waits for and stops the
  // same system thread, and start() on either runs run() of the object that
  // created the record (the original). The record is reference counted; the
  // last object to let go of it releases the thread handle and frees it.
  // Since every body started through a shared record runs on the original,
  // destroy the original only once no thread started through any of its
  // copies still runs.
  RyCoThread(const RyCoThread& other);

  // Lets go of this object's own record and shares other's, as the copy
  // constructor does. No thread is started, stopped or waited for. Assigning
  // to an object that a thread group holds moves the group's hold to the
  // object's new record, which may allocate: if memory runs out, the
  // assignment lets std::bad_alloc through and changes nothing.
  RyCoThread& operator=(const RyCoThread& other);

  // The body. Called on the system thread that start() creates, and by
  // nothing else. An exception that escapes run() ends the process
  // (std::terminate), as for any system thread.
  virtual void run() = 0;

  // Lets go of the thread record. Neither stops nor waits: destroy the object
  // only once no system thread it started still runs.
  // Misuse: destroying the object while the newest thread it started still
  // runs (the body would go on with an object that is gone): reported, with
  // nothing else done. A copy that shares the record is not the object the
  // body runs on, and a body may destroy its own object as the last thing it
  // does; neither is reported.
  virtual ~RyCoThread();

  // Creates a system thread that calls run() and returns at once. Each start()
  // creates one more system thread; the object then holds the newest thread
  // only, so wait() and stop() concern that one.
  // A start() that the system refuses (no thread can be created) is not
  // reported: the object simply holds no thread, so wait() returns at once
  // and stop() does nothing.
  // Misuse: on an object whose destructor has run, or on a copy whose
  // original is gone (there is no body left to run): reported, and nothing
  // starts.
  void start();

  // Ends the thread by force and returns once it has ended: the body runs
  // no more of its code, no destructor of its frames or handler included,
  // and no code of the thread runs any more (see wait()). Does nothing when
  // the object holds no thread.
  // In the body's own code the stop lands at once; inside a toolkit
  // operation, once that is done (a run: once its tasks have ended), except
  // wait() for another thread and lock() of a RyCoMutex, where it lands at
  // once. Inside the C or C++ runtime or the system's libraries (allocating,
  // sleeping, in stdio or std::mutex) the body gets a grace: it runs on, for
  // at least 10 milliseconds, until it is found outside; one asleep there at
  // one place is ended there within about a millisecond.
  // What it leaves: memory the body owns is not freed and locks it holds stay
  // held, but a RyCoMutex passes to its next locker. docs/stop.md writes out
  // what a stop leaves on each system, the limits, and the grace.
  // Several threads may stop and wait for one object at once; two bodies that
  // stop each other both end. On POSIX systems the program must leave the
  // signal SIGRTMIN + 6 to the toolkit: a body that blocks it, or a program
  // that takes it over, is reported through the assertion hook from
  // rycothread. On Linux the process's first stop also reports a /proc it
  // cannot read (a process that is not dumpable, one without /proc: a body
  // blocking the signal then cannot be told), and a C library whose
  // condition-variable wait it cannot undo (a waiter's mutex stays locked).
  // Misuse: a body must not stop its own object (stop() on an object from a
  // thread that the object's record started and still holds): reported from
  // rycothread; the thread is neither ended nor let go of, so it runs on and
  // wait() still waits for it, also when the stop() comes before start()
  // has returned. On an object whose destructor has run: reported, nothing
  // else.
  void stop();

  // Blocks until the newest thread has ended, and no code of it runs any
  // more: run() has returned (or the body ended its own thread, or a stop
  // ended it), its thread_local objects are destroyed, and the system's own
  // end of the thread is done, so what those destructors use may be freed
  // once wait() returns. Returns at once when the object holds no thread.
  // Never call it from the object's own system thread. A body blocked here
  // is stopped at once by a stop().
  // Misuse: on an object whose destructor has run: reported, nothing else.
  void wait();

  // Shared, reference-counted record of the owning object and the current
  // thread handle; null only once the destructor has run.
  RyCoThreadRecord* thread_record;
};

#endif  // RYCOTHREAD_H
