#include "rycotaskmanager.h"

#include <memory>

#include "rycolock.h"
#include "rycoqueueworker.h"
#include "rycorunnabletask.h"

// ---------------------------------------------------------------------------
// RyCoRunnableTask: no state of its own; defined here so that its members and
// its virtual table are the module's.

RyCoRunnableTask::RyCoRunnableTask() = default;

RyCoRunnableTask::RyCoRunnableTask(const RyCoRunnableTask& /*other*/) {}

RyCoRunnableTask& RyCoRunnableTask::operator=(const RyCoRunnableTask& /*other*/) { return *this; }

RyCoRunnableTask::~RyCoRunnableTask() = default;

// ---------------------------------------------------------------------------
// RyCoQueueWorker

RyCoQueueWorker::RyCoQueueWorker(RyCoTaskManager* owner, std::uint64_t index)
    : manager(owner), mutex(&owner->mutex), thread_index(index) {}

RyCoQueueWorker::~RyCoQueueWorker() = default;

// The lock is taken through the worker's own pointer to the manager's mutex,
// which the analysis cannot tie to the manager's member.
void RyCoQueueWorker::run() VEXARYCO_NO_THREAD_SAFETY_ANALYSIS {
  for (;;) {
    RyCoRunnableTask* task = nullptr;
    {
      RyCoLock lock(*mutex);
      if (manager->task_queue.queue_count != 0) task = manager->task_queue.dequeue();
    }
    if (task == nullptr) return;
    task->run(thread_index);
    delete task;
  }
}

// ---------------------------------------------------------------------------
// RyCoTaskManager

namespace {

// Adds `count` workers for `manager` to `group`, with indices 0 to count-1.
// A worker that was built but could not be added is deleted; those added
// belong to the group.
void add_workers(RyCoThreadGroup& group, RyCoTaskManager* manager, std::uint64_t count) {
  for (std::uint64_t index = 0; index < count; ++index) {
    std::unique_ptr<RyCoQueueWorker> worker(new RyCoQueueWorker(manager, index));
    group.add_thread(worker.get());
    (void)worker.release();
  }
}

}  // namespace

// Both constructors build a mutex of their own, which throws std::bad_alloc
// rather than exist without a system mutex. Should it or a worker fail to
// build, the members already built are destroyed in reverse order: the group
// with the workers it holds, the mutex, the queue.
RyCoTaskManager::RyCoTaskManager(std::uint64_t worker_count) {
  add_workers(thread_group, this, worker_count);
}

RyCoTaskManager::RyCoTaskManager(const RyCoTaskManager& other) {
  add_workers(thread_group, this, other.thread_group.number_of_threads());
}

RyCoTaskManager::~RyCoTaskManager() = default;

RyCoTaskManager& RyCoTaskManager::operator=(const RyCoTaskManager& other) {
  if (this == &other) return *this;
  RyCoThreadGroup workers;
  add_workers(workers, this, other.thread_group.number_of_threads());
  // The group's assignment lets go of the old workers; once `workers` goes,
  // thread_group is the only holder of the new ones.
  thread_group = workers;
  return *this;
}

void RyCoTaskManager::add_task(RyCoRunnableTask* task) {
  RyCoLock lock(mutex);
  task_queue.enqueue(task);
}

// A direct run drains the queue without the mutex: no other thread adds
// tasks meanwhile, and tasks adding tasks take the free mutex on this thread.
void RyCoTaskManager::run_tasks_and_wait() VEXARYCO_NO_THREAD_SAFETY_ANALYSIS {
  if (thread_group.number_of_threads() > 1) {
    thread_group.run_all_and_wait();
    return;
  }
  while (task_queue.queue_count != 0) {
    RyCoRunnableTask* const task = task_queue.dequeue();
    if (task == nullptr) continue;
    task->run(0);
    delete task;
  }
}
