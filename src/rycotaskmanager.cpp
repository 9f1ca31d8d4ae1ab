#include "rycotaskmanager.h"

#include <memory>

#include "rycolock.h"
#include "rycoqueueworker.h"
#include "rycorunnabletask.h"
#include "rysystem.h"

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
    : manager(owner), mutex(owner->mutex), thread_index(index) {}

RyCoQueueWorker::~RyCoQueueWorker() = default;

// The lock covers the unlinking of the node alone: the node is deleted after
// it, since freeing memory another thread allocated may wait on the
// allocator. The lock is taken through the worker's own copy of the
// manager's mutex, which the analysis cannot tie to the manager's member.
void RyCoQueueWorker::run() VEXARYCO_NO_THREAD_SAFETY_ANALYSIS {
  for (;;) {
    RyItem<RyCoRunnableTask*>* node = nullptr;
    {
      RyCoLock lock(mutex);
      if (manager->task_queue.queue_count != 0) node = manager->task_queue.dequeue_node();
    }
    if (node == nullptr) return;
    RyCoRunnableTask* const task = node->value;
    delete node;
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
// Every operation holds stops for its own bookkeeping: a body stopped inside
// one is stopped once it is done. A run holds them too, but for the tasks
// that a direct run runs on the calling thread, where a stop acts at once (a
// task cut off that way is neither finished nor deleted).
RyCoTaskManager::RyCoTaskManager(std::uint64_t worker_count) {
  rysystem::StopHold stops_held;
  add_workers(thread_group, this, worker_count);
}

RyCoTaskManager::RyCoTaskManager(const RyCoTaskManager& other) {
  rysystem::StopHold stops_held;
  add_workers(thread_group, this, other.thread_group.number_of_threads());
}

// The queue's entries are let go of here, inside the hold, rather than by the
// queue's destructor after it: the tasks they point to are neither run nor
// deleted either way.
RyCoTaskManager::~RyCoTaskManager() VEXARYCO_NO_THREAD_SAFETY_ANALYSIS {
  rysystem::StopHold stops_held;
  while (task_queue.queue_count != 0) (void)task_queue.dequeue();
}

RyCoTaskManager& RyCoTaskManager::operator=(const RyCoTaskManager& other) {
  rysystem::StopHold stops_held;
  if (this == &other) return *this;
  RyCoThreadGroup workers;
  add_workers(workers, this, other.thread_group.number_of_threads());
  // The group's assignment lets go of the old workers; once `workers` goes,
  // thread_group is the only holder of the new ones.
  thread_group = workers;
  return *this;
}

// The queue's node is made before the lock is taken, so that the lock covers
// the linking alone; should it fail, nothing has changed.
void RyCoTaskManager::add_task(RyCoRunnableTask* task) {
  rysystem::StopHold stops_held;
  auto* const node = new RyItem<RyCoRunnableTask*>(task);
  RyCoLock lock(mutex);
  task_queue.enqueue_node(node);
}

// A direct run drains the queue without the mutex: no other thread adds
// tasks meanwhile, and tasks adding tasks take the free mutex on this thread.
void RyCoTaskManager::run_tasks_and_wait() VEXARYCO_NO_THREAD_SAFETY_ANALYSIS {
  rysystem::StopHold stops_held;
  if (thread_group.number_of_threads() > 1) {
    thread_group.run_all_and_wait();
    return;
  }
  while (task_queue.queue_count != 0) {
    RyCoRunnableTask* const task = task_queue.dequeue();
    if (task == nullptr) continue;
    rysystem::StopsLetIn tasks_code;
    task->run(0);
    delete task;
  }
}
