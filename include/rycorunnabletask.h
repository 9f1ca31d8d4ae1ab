// RyCoRunnableTask is the unit of work of RyCoTaskManager (rycotaskmanager.h):
// derive from it and supply run(thread_index).
//
// Ownership: create each task with `new` as a single object and hand it to
// one manager's add_task, once. The manager owns it from then on: it calls
// run() exactly once and then deletes the task (see run() and the
// destructor). A task still queued when its manager is destroyed is neither
// run nor deleted.
//
// Threads: run() is called on the thread of the worker that took the task,
// or on the caller's thread in a direct run; tasks that receive the same
// thread index never run at the same time.
//
//   class Square : public RyCoRunnableTask {
//    public:
//     Square(double* slot) : slot_(slot) {}
//     void run(std::uint64_t) override { *slot_ *= *slot_; }
//    private:
//     double* slot_;
//   };
//   manager.add_task(new Square(&values[i]));
//
// A task can also be made from a lambda or any other callable, without a
// class of its own: RyCoCallableTask and add_callable_task
// (rycocallabletask.h).
#ifndef RYCORUNNABLETASK_H
#define RYCORUNNABLETASK_H

#include <cstdint>

#include "vexaryco_export.h"

class VEXARYCO_API RyCoRunnableTask {
 public:
  RyCoRunnableTask();
  // The class has no state: copying or assigning a task copies nothing of
  // this base part.
  RyCoRunnableTask(const RyCoRunnableTask& other);
  RyCoRunnableTask& operator=(const RyCoRunnableTask& other);

  // The manager deletes a task through this virtual destructor, right after
  // run() returns, on the thread that ran it.
  virtual ~RyCoRunnableTask();

  // The task's work; called by the task manager only, exactly once.
  //
  // thread_index is the index of the worker that runs it, 0 to n-1 for a
  // manager with n workers, and always 0 for a manager with at most one
  // worker (then the thread that called run_tasks_and_wait runs the tasks).
  // Two tasks that receive the same index never run at the same time, so a
  // task may pick per-worker data by its index without locking.
  //
  // run() may add further tasks to the same manager.
  //
  // Exceptions: an exception that run() lets out reaches the caller of
  // run_tasks_and_wait. With at most one worker it does so at once, and the
  // task that threw is not deleted; with more, the worker deletes the task,
  // no further task starts, and the run's first exception is rethrown once
  // every worker has ended (rycotaskmanager.h).
  virtual void run(std::uint64_t thread_index) = 0;
};

#endif  // RYCORUNNABLETASK_H
