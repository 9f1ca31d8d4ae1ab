// RyCoQueueWorker is a task manager's worker: a thread whose body takes tasks
// off its manager's queue, one per lock, and runs and deletes each outside the
// lock, until the queue is empty or it takes a null entry.
#ifndef RYCOQUEUEWORKER_H
#define RYCOQUEUEWORKER_H

#include <cstdint>

#include "rycomutex.h"
#include "rycothread.h"

class RyCoTaskManager;

class RyCoQueueWorker : public RyCoThread {
 public:
  RyCoQueueWorker(RyCoTaskManager* owner, std::uint64_t index);

  void run() override;
  ~RyCoQueueWorker() override;

  RyCoTaskManager* const manager;  // not owned
  // A copy of the manager's mutex, sharing its system mutex. A take finds the
  // lock in the worker's own memory, not in the manager's, whose lines the
  // queue's changes keep writing.
  RyCoMutex mutex;
  const std::uint64_t thread_index;
};

#endif  // RYCOQUEUEWORKER_H
