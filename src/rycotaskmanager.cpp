#include "rycotaskmanager.h"

#include <exception>
#include <memory>
#include <utility>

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

RyCoQueueWorker::RyCoQueueWorker(RyCoTaskManager* owner, std::uint64_t index,
                                 std::shared_ptr<RyCoPoolRunState> state)
    : manager(owner), mutex(owner->mutex), thread_index(index), run_state(std::move(state)) {}

RyCoQueueWorker::~RyCoQueueWorker() = default;

// The lock covers the unlinking of the node alone: the node is deleted after
// it, since freeing memory another thread allocated may wait on the
// allocator. The lock is taken through the worker's own copy of the
// manager's mutex, which the analysis cannot tie to the manager's member.
//
// An exception that a task lets out is caught here rather than let end the
// process: the task is deleted as after a normal return (nothing else holds
// it), the first exception of the run is kept for the manager to rethrow,
// and the flag set with it under the mutex stops every worker before its
// next take, so that no task starts once the failure is recorded and the
// rest stay queued, as after an exception in a direct run. A forced stop
// does not pass through here: it leaves the body by a jump, not by an
// exception.
void RyCoQueueWorker::run() VEXARYCO_NO_THREAD_SAFETY_ANALYSIS {
  for (;;) {
    RyItem<RyCoRunnableTask*>* node = nullptr;
    {
      RyCoLock lock(mutex);
      if (manager->task_queue.queue_count != 0 && !run_state->failed.load(std::memory_order_relaxed)) {
        node = manager->task_queue.dequeue_node();
      }
    }
    if (node == nullptr) return;
    RyCoRunnableTask* const task = node->value;
    delete node;
    if (task == nullptr) return;
    try {
      task->run(thread_index);
    } catch (...) {
      {
        RyCoLock lock(mutex);
        if (!run_state->failed.load(std::memory_order_relaxed)) {
          run_state->first = std::current_exception();
          run_state->failed.store(true, std::memory_order_relaxed);
        }
      }
      delete task;
      return;
    }
    delete task;
  }
}

// ---------------------------------------------------------------------------
// RyCoTaskManager

namespace {

// Adds `count` workers for `manager` to `group`, with indices 0 to count-1,
// sharing one run state when they will run as a pool. A worker that was
// built but could not be added is deleted; those added belong to the group.
void add_workers(RyCoThreadGroup& group, RyCoTaskManager* manager, std::uint64_t count) {
  const std::shared_ptr<RyCoPoolRunState> state = count > 1 ? std::make_shared<RyCoPoolRunState>() : nullptr;
  for (std::uint64_t index = 0; index < count; ++index) {
    std::unique_ptr<RyCoQueueWorker> worker(new RyCoQueueWorker(manager, index, state));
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
// An exception from a task of a direct run passes straight out, leaving the
// task undeleted.
//
// A pool run finds its workers' shared state through the first worker, which
// every manager of more than one worker has at position 0 of its group. The
// state is cleared before the workers start and read after the last has been
// waited for, so no worker touches it meanwhile. The exception is rethrown
// here, by the module that caught it, so that the runtime that made the
// exception_ptr is the one that throws from it (on Windows the module has a
// C++ runtime of its own); the caller's runtime then catches it as it would
// any exception that comes out of the module.
void RyCoTaskManager::run_tasks_and_wait() VEXARYCO_NO_THREAD_SAFETY_ANALYSIS {
  rysystem::StopHold stops_held;
  if (thread_group.number_of_threads() > 1) {
    RyCoPoolRunState& state = *static_cast<RyCoQueueWorker*>(thread_group.thread_array[0])->run_state;
    state.failed.store(false, std::memory_order_relaxed);
    state.first = nullptr;
    thread_group.run_all_and_wait();
    if (state.failed.load(std::memory_order_relaxed)) {
      std::exception_ptr first = std::move(state.first);
      state.first = nullptr;
      state.failed.store(false, std::memory_order_relaxed);
      std::rethrow_exception(std::move(first));
    }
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
