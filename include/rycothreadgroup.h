// RyCoThreadGroup owns a number of threads (rycothread.h), runs them together
// and destroys them with itself.
//
// Ownership: the group deletes each thread handed to add_thread, through its
// virtual destructor, when the group is destroyed. There is no way to remove
// a thread earlier. Copies share ownership of the same threads (see the copy
// operations).
//
// Threads: the group keeps no lock. One thread at a time calls its
// operations, and the bodies of its threads do not call operations of their
// group while run_all_and_wait runs. Destroy a group, or assign another group
// to it, only once none of its threads runs (started by a run that has not
// returned, or by start() on it or on any copy sharing its record).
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

  // Holds the same thread pointers as other, in the same order; no thread is
  // copied. The groups then share ownership of those threads: a thread is
  // deleted when the last group that holds it is destroyed or assigned over,
  // never while another group still holds it. The count of groups holding a
  // thread lives in a small record per thread object, made by add_thread.
  // Out of memory: lets std::bad_alloc through, holding nothing; other is
  // unchanged.
  RyCoThreadGroup(const RyCoThreadGroup& other);

  // Deletes the threads no other group holds; null entries are skipped.
  // Neither stops nor waits: destroy a group only once none of its threads
  // runs (see Threads above).
  ~RyCoThreadGroup();

  // Lets go of the threads the group held before (deleting those no other
  // group holds), then holds other's threads, shared as by the copy
  // constructor. Neither stops nor waits: assign to a group only once none of
  // its threads runs (see Threads above). Out of memory: lets std::bad_alloc
  // through and leaves the group unchanged.
  RyCoThreadGroup& operator=(const RyCoThreadGroup& other);

  // Hands over a thread allocated with `new`; the group owns it from then on.
  // A null pointer is added as a null entry: it counts in
  // number_of_threads() but is skipped by the run and by the destructor.
  // Out of memory: lets std::bad_alloc through and leaves the group
  // unchanged; the thread still belongs to the caller.
  void add_thread(RyCoThread* thread);

  // The number of entries, null entries included.
  std::uint64_t number_of_threads() const;

  // Starts every thread, in the order they were added, and only then waits
  // for each in the same order; returns once every body it started has ended,
  // also when members share a thread record. Each call runs every body again
  // on new system threads. A thread whose system thread cannot be created
  // takes no part; the others run. Out of memory for the run's own list of
  // handles (one per member): starts nothing and returns without throwing,
  // as a run does in which the system refuses every start.
  void run_all_and_wait();

  // The group's threads in the order they were added.
  RyArray<RyCoThread*, RyAllocator<RyCoThread*>> thread_array;
};

#endif  // RYCOTHREADGROUP_H
