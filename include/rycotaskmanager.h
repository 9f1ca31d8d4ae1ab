// RyCoTaskManager runs heap-allocated tasks (rycorunnabletask.h) on a fixed
// set of workers, first in, first out.
//
// Construct it with a worker count n, hand it tasks with add_task(), then call
// run_tasks_and_wait(), which returns once the queue is drained and every task
// taken from it has run and been deleted. Tasks added later wait for the next
// run; a manager can run any number of times.
//  - With n > 1 (a pool run) each run starts n system threads, one per
//    worker; each worker takes one task at a time under the manager's mutex,
//    runs it outside the mutex with its own index (0 to n-1) and deletes it.
//    A worker ends when it finds the queue empty, or when the entry it takes
//    is null: a null entry ends one worker, so with n or more null entries a
//    run ends once the n-th of them is taken, and what stands behind it stays
//    queued for the next run. A worker whose system thread cannot be created
//    takes no part; if none can be, the tasks stay queued for a later run.
//  - With n = 0 or 1 (a direct run) the calling thread runs the tasks itself,
//    in order, with index 0, skipping null entries; no system thread is used.
// Tasks may add further tasks to their own manager; they run in the same call.
//
// Ownership: add_task() takes over the task; the manager deletes it right
// after it has run. Tasks still queued when the manager is destroyed are
// neither run nor deleted: they remain the caller's to free.
//
// Threads: add_task() may be called from any thread, also from inside a task,
// except that no other thread may add tasks while a direct run is under way
// (it drains the queue without the mutex). run_tasks_and_wait() is called by
// one thread at a time and, with n > 1, never from inside one of the
// manager's own tasks. Construction, copying, assignment and destruction
// happen while no run is under way.
//
// Exceptions: an exception from a task's run() in a direct run reaches the
// caller; that task is not deleted (it is the caller's again), the tasks
// behind it stay queued and the manager stays usable. In a pool run a task
// must not let an exception escape. Out of memory: the constructors undo what
// they built and let std::bad_alloc through, also when the system refuses the
// manager's mutex (rycomutex.h), so a manager that exists always excludes;
// add_task() lets it through with the queue unchanged and the task still the
// caller's.
//
// Copies: a copy is a manager of its own with the source's worker count: its
// own mutex, its own workers, an empty queue. No task is ever in two queues,
// and no worker ever drains another manager's queue. Assignment gives the
// target the source's worker count, building a new set of workers for the
// target; the target keeps its own mutex and its queued tasks, which run at
// its next run. If memory runs out the target is left unchanged.
//
//   RyCoTaskManager manager(4);
//   for (auto& slot : slots) manager.add_task(new Square(&slot));
//   manager.run_tasks_and_wait();  // every task has run and been deleted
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
  explicit RyCoTaskManager(std::uint64_t worker_count);
  RyCoTaskManager(const RyCoTaskManager& other);
  ~RyCoTaskManager();
  RyCoTaskManager& operator=(const RyCoTaskManager& other);

  void add_task(RyCoRunnableTask* task);
  void run_tasks_and_wait();

  // The tasks waiting to run, oldest first.
  RyQueue<RyCoRunnableTask*> task_queue VEXARYCO_GUARDED_BY(mutex);
  // Guards task_queue; the manager's only lock.
  RyCoMutex mutex;
  // The workers, which the group owns; their number is the worker count.
  RyCoThreadGroup thread_group;
};

#endif  // RYCOTASKMANAGER_H
