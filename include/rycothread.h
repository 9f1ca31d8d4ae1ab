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
// once. The system thread touches nothing of the object but run(), and, just
// before, a count in the record that says it has got through its start-up.
// What the body shares with other threads is the derived class's concern.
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

  // Ends the thread by force and returns once the body has been cut off; it
  // runs no more of its code and does not return from run(). A thread that
  // is still starting up inside the system is first let through to run(),
  // since cutting it off there would leave the system's own locks held. Does
  // nothing when the object holds no thread.
  // As with any forced thread termination the body is stopped wherever it
  // is: locks it holds stay held and memory it owns is not freed. Stopping a
  // body while it is inside the allocator, while it holds a lock that others
  // need, or inside a destructor may deadlock or end the process. On POSIX
  // systems the stop unwinds the body's stack, so the destructors of its
  // frames run; a `catch (...)` in the body that does not rethrow, or a
  // noexcept function on the way, turns the stop into std::terminate.
  //
  // Stopping a body that is inside the toolkit: a body blocked in wait() for
  // another thread, in lock() of a RyCoMutex that another thread owns, or in
  // a task manager's run_tasks_and_wait(), can be stopped there. The stop
  // ends it in that wait, with the toolkit's own state intact: the thread it
  // waited for runs on and can be waited for, the mutex is not owned by the
  // stopped body (unless the stop lands just as it obtains the mutex), and a
  // manager's workers drain the queue and end as usual. Inside any other
  // operation of the toolkit (start(), stop() of another object, the
  // destructor, unlock(), add_task()) the stop takes effect once that
  // operation is done; so a body stopping another thread is itself stopped
  // only once that thread has stopped, and a thread that start() created
  // just before the stop is left running, not held by anyone. Two bodies
  // that stop each other at the same moment wait for each other for ever.
  //
  // On Windows the stop is TerminateThread: it unwinds nothing and cannot be
  // held off, so the guarantees above for a body stopped inside the toolkit
  // are those of POSIX systems; on Windows such a body is cut off wherever it
  // is. A body cut off inside the C or C++ runtime or the heap can leave
  // their internal locks held for the rest of the process: the next thread to
  // start, the next allocation or the program's exit may then hang. Even the
  // runtime's sleep (std::this_thread::sleep_for) is such a place: its first
  // use in a thread allocates that thread's record of the threads library
  // from the C runtime's heap, whose lock a stop at that moment leaves held.
  // A body meant to be stopped should block in a kernel wait (Sleep,
  // WaitForSingleObject) or spin on its own data. A mutex it owns is left
  // abandoned (rycomutex.h).
  //
  // Misuse: a body must not stop its own object (stop() on an object from a
  // thread that the object's record started and still holds): reported from
  // rycothread; the thread is neither ended nor let go of, so it runs on and
  // wait() still waits for it, also when the stop() comes before start()
  // has returned. On an object whose destructor has run: reported, nothing
  // else.
  void stop();

  // Blocks until the newest thread has ended; returns at once when the
  // object holds no thread. Never call it from the object's own system
  // thread. A body blocked here can be stopped by force (see stop()).
  // Misuse: on an object whose destructor has run: reported, nothing else.
  void wait();

  // Shared, reference-counted record of the owning object and the current
  // thread handle; null only once the destructor has run.
  RyCoThreadRecord* thread_record;
};

#endif  // RYCOTHREAD_H
