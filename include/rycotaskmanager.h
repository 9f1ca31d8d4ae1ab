// RyCoTaskManager runs heap-allocated tasks (rycorunnabletask.h) on a fixed
// set of workers, first in, first out.
//
// Construct it with a worker count n, hand it tasks with add_task(), then call
// run_tasks_and_wait(). The worker count decides the kind of run:
//
//   n       run     who runs the tasks                      index     a null entry
//   0 or 1  direct  the calling thread, in order; no        0         is skipped
//                   system thread is used
//   n > 1   pool    n system threads started for the run,   0 to n-1  ends the worker
//                   one per worker, each taking one task              that takes it
//                   at a time under the manager's mutex
//
// Ownership: add_task() takes over the task; the manager deletes it right
// after it has run. Tasks still queued when the manager is destroyed are
// neither run nor deleted: they remain the caller's to free.
//
// Threads: the manager's mutex guards its queue and is its only lock; tasks
// run outside it. add_task() may be called from any thread, within the limits
// given at add_task and run_tasks_and_wait. Construction, copying, assignment
// and destruction happen while no run is under way.
//
//   RyCoTaskManager manager(4);
//   for (auto& slot : slots) manager.add_task(new Square(&slot));
//   manager.run_tasks_and_wait();  // every task has run and been deleted
//
// rycocallabletask.h adds tasks made from callables, and runs a callable over
// an index range, a task per worker handing out chunks of a chosen grain
// (run_range_and_wait).
#ifndef RYCOTASKMANAGER_H
#define RYCOTASKMANAGER_H

#include <cstdint>

#include "rycomutex.h"
#include "rycorunnabletask.h"
#include "rycothreadgroup.h"
#include "rylist_t.h"
#include "vexaryco_export.h"
#include "vexaryco_thread_annotations.h"

class VEXARYCO_API RyCoTaskManager {
 public:
  // Builds a manager with worker_count workers, indexed 0 to worker_count-1;
  // no system thread is started. Out of memory: undoes what it built and lets
  // std::bad_alloc through, also when the system refuses the manager's mutex
  // (rycomutex.h), so a manager that exists always excludes.
  explicit RyCoTaskManager(std::uint64_t worker_count);

  // A manager of its own with the source's worker count: its own mutex, its
  // own workers, an empty queue. No task is ever in two queues, and no worker
  // ever drains another manager's queue. Out of memory: as the constructor.
  RyCoTaskManager(const RyCoTaskManager& other);

  // Releases the workers and the mutex. Tasks still queued are neither run
  // nor deleted. Call only while no run is under way.
  ~RyCoTaskManager();

  // Gives the target the source's worker count, building a new set of
  // workers for the target; the target keeps its own mutex and its queued
  // tasks, which run at its next run. If memory runs out the target is left
  // unchanged (std::bad_alloc passes through). Assigning a manager to itself
  // changes nothing.
  RyCoTaskManager& operator=(const RyCoTaskManager& other);

  // Appends the task to the queue, under the manager's mutex, and takes it
  // over; the manager deletes it right after it has run. A null pointer is
  // queued too, as a null entry (see the table above).
  // Threads: any thread, also from inside a task of this manager (the added
  // task then runs in the same run, after the entries ahead of it), except
  // that no other thread may add tasks while a direct run is under way: it
  // drains the queue without the mutex.
  // Out of memory: lets std::bad_alloc through with the queue unchanged and
  // the task still the caller's.
  void add_task(RyCoRunnableTask* task);

  // Runs the queued tasks as the table above says, and returns once the
  // queue is drained and every task taken from it has run and been deleted.
  // Tasks that tasks add run in the same call; tasks added after it returns
  // wait for the next run. A manager can run any number of times.
  //
  // Pool run: a worker ends when it finds the queue empty, or when the entry
  // it takes is null: a null entry ends one worker, so with n or more null
  // entries a run ends once the n-th of them is taken, and what stands behind
  // it stays queued for the next run. A worker whose system thread cannot be
  // created takes no part; if none can be, the tasks stay queued for a later
  // run.
  //
  // Threads: called by one thread at a time and, with more than one worker,
  // never from inside one of the manager's own tasks. A body stopped by force
  // (RyCoThread::stop()) during a pool run is stopped once the run is done;
  // during a direct run, in the task it runs, which is then not deleted.
  //
  // Exceptions: an exception from a task's run() in a direct run reaches the
  // caller at once; that task is not deleted (it is the caller's again), the
  // tasks behind it stay queued and the manager stays usable. In a pool run
  // the worker catches it and deletes the task that threw, as after a normal
  // return; from then on no worker takes another task (those taken already
  // run to their end), so the tasks not yet taken stay queued for the next
  // run. Once every worker has ended, the first exception of the run is
  // rethrown to the caller with its own type; the others are dropped. The
  // manager stays usable. This holds across the module's edge on Windows as
  // well: the exception is captured and rethrown inside the module.
  void run_tasks_and_wait();

  // The tasks waiting to run, oldest first.
  RyQueue<RyCoRunnableTask*> task_queue VEXARYCO_GUARDED_BY(mutex);
  // Guards task_queue; the manager's only lock.
  RyCoMutex mutex;
  // The workers, which the group owns; their number is the worker count.
  RyCoThreadGroup thread_group;
};

#endif  // RYCOTASKMANAGER_H
