// RyCoThreadGroup owns a number of threads (rycothread.h), runs them together
// and destroys them with itself.
//
// run_all_and_wait() starts every thread, in the order they were added, and
// only then waits for each in the same order; it returns once the last body
// has ended. Each call starts every thread anew, so a second call runs every
// body again on new system threads. A null entry counts in
// number_of_threads() but is skipped by the run and by the destructor.
//
// Members that share a thread record (one was assigned from the other, or is
// a copy of it) each start a body of their own, and the run waits for every
// body that it started, not only for the record's newest thread: when one
// member's start displaces the thread that another member's start created
// in the same run, the group keeps that thread's handle until it has waited
// for it. Outside the run wait() of each member still concerns the newest
// thread of its record alone.
//
// Ownership: add_thread() hands over a thread allocated with `new`; the group
// deletes it, through its virtual destructor, when the group is destroyed.
// There is no way to remove a thread earlier.
//
// Copies: a copied or assigned group holds the same thread pointers, in the
// same order; no thread is copied. The groups then share ownership of those
// threads: a thread is deleted when the last group that holds it is destroyed
// or assigned over, never while another group still holds it. The count of
// groups holding a thread lives in a small record per thread object, made by
// add_thread. An assigned group lets go of the threads it held before
// (deleting those no other group holds).
//
// Threads: the group keeps no lock. One thread at a time calls its
// operations, and the bodies of its threads do not call operations of their
// group while run_all_and_wait runs. Destroy a group, or assign another
// group to it, only once none of its threads runs (started by a run that has
// not returned, or by start() on it or on any copy sharing its record); the
// destructor and the assignment neither stop nor wait.
//
// Out of memory: add_thread, the copy constructor and the assignment let
// std::bad_alloc through and leave the group unchanged; a thread whose
// add_thread failed still belongs to the caller. A thread whose system thread
// cannot be created takes no part in a run; the others run as usual.
//
//   RyCoThreadGroup group;
//   for (int i = 0; i < 4; ++i) group.add_thread(new Worker(i));
//   group.run_all_and_wait();  // all four bodies ran in parallel
#ifndef RYCOTHREADGROUP_H
#define RYCOTHREADGROUP_H

#include <cstdint>

#include "ryarray_t.h"
#include "rycothread.h"
#include "vexaryco_export.h"

class VEXARYCO_API RyCoThreadGroup {
 public:
  RyCoThreadGroup();
  RyCoThreadGroup(const RyCoThreadGroup& other);
  ~RyCoThreadGroup();
  RyCoThreadGroup& operator=(const RyCoThreadGroup& other);

  void add_thread(RyCoThread* thread);
  std::uint64_t number_of_threads() const;
  void run_all_and_wait();

  // The group's threads in the order they were added.
  RyArray<RyCoThread*, RyAllocator<RyCoThread*>> thread_array;
};

#endif  // RYCOTHREADGROUP_H
