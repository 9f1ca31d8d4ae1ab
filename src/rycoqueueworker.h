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
  RyCoMutex* const mutex;          // the manager's; not owned
  const std::uint64_t thread_index;
};

#endif  // RYCOQUEUEWORKER_H
