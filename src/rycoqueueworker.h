// RyCoQueueWorker is a task manager's worker: a thread whose body takes tasks
// off its manager's queue, one per lock, and runs and deletes each outside the
// lock, until the queue is empty, it takes a null entry, or a task of the run
// has let an exception out.
#ifndef RYCOQUEUEWORKER_H
#define RYCOQUEUEWORKER_H

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>

#include "rycomutex.h"
#include "rycothread.h"

class RyCoTaskManager;

// What the workers of one manager share during a pool run: whether a task
// has let an exception out, and the first such exception, which the manager
// rethrows on the calling thread once every worker has ended. Kept here, by
// the workers, so that the manager's own layout stays as it is.
struct RyCoPoolRunState {
  // Set under the manager's mutex by the worker whose task threw first, and
  // read under it before each take: a worker takes no task once it is set.
  std::atomic<bool> failed{false};
  // Written once, by the worker that set `failed`, before it ends; read by
  // the manager after it has waited for every worker.
  std::exception_ptr first;
};

class RyCoQueueWorker : public RyCoThread {
 public:
  RyCoQueueWorker(RyCoTaskManager* owner, std::uint64_t index, std::shared_ptr<RyCoPoolRunState> state);

  void run() override;
  ~RyCoQueueWorker() override;

  RyCoTaskManager* const manager;  // not owned
  // A copy of the manager's mutex, sharing its system mutex. A take finds the
  // lock in the worker's own memory, not in the manager's, whose lines the
  // queue's changes keep writing.
  RyCoMutex mutex;
  const std::uint64_t thread_index;
  // Shared by every worker of the manager (null for a manager of one worker,
  // which never starts it).
  const std::shared_ptr<RyCoPoolRunState> run_state;
};

#endif  // RYCOQUEUEWORKER_H
