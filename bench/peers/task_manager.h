// The library under test: a RyCoTaskManager with n workers, built once per
// thread count. Each task is a heap object derived from RyCoRunnableTask, as
// the library asks of its users; each run starts n system threads (none when
// n <= 1: the calling thread runs the tasks).
#ifndef VEXARYCO_BENCH_PEERS_TASK_MANAGER_H
#define VEXARYCO_BENCH_PEERS_TASK_MANAGER_H

#include <utility>

#include "support.h"
#include "rycotaskmanager.h"

namespace vexaryco_bench {

class TaskManagerPeer {
 public:
  static constexpr const char* id = "rycotaskmanager";
  static constexpr const char* label = "RyCoTaskManager";
  // Every peer says whether it starts tasks while they are still being
  // added, and if so whether its workers can be held back so that all the
  // tasks are queued at once (the memory workload does that).
  static constexpr bool runs_while_adding = false;
  static constexpr bool can_hold_workers = false;

  explicit TaskManagerPeer(unsigned threads) : manager_(threads) {}

  template <class F>
  void add(F body) {
    manager_.add_task(new Task<F>(std::move(body)));
  }

  template <class Produce>
  Phases run(Produce&& produce) {
    const auto start = now_ns();
    produce();
    const auto added = now_ns();
    manager_.run_tasks_and_wait();
    return {added - start, now_ns() - added};
  }

 private:
  template <class F>
  class Task final : public RyCoRunnableTask {
   public:
    explicit Task(F body) : body_(std::move(body)) {}
    void run(std::uint64_t) override { body_(); }

   private:
    F body_;
  };

  RyCoTaskManager manager_;
};

}  // namespace vexaryco_bench

#endif  // VEXARYCO_BENCH_PEERS_TASK_MANAGER_H
