// A model of the task manager's design written by hand on the standard
// library, as a user would: one std::mutex guards a container of pointers to
// heap tasks with a virtual run; one lock per add (which allocates the
// container's entry under it) and one per take (which frees it under it);
// tasks run and are deleted outside the lock. Each run with n > 1 creates n
// std::threads that end when they find the queue empty; with n <= 1 the
// calling thread drains the queue without the lock.
//
// With std::list each task has a node of its own, allocated by the adder and
// freed by the taker, like the library's queue entries; std::deque allocates
// a block per many entries instead.
#ifndef VEXARYCO_BENCH_PEERS_DESIGN_MODEL_H
#define VEXARYCO_BENCH_PEERS_DESIGN_MODEL_H

#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "support.h"

namespace vexaryco_bench {

// Names gives the peer's id and label.
template <template <class...> class Queue, class Names>
class DesignModelPeer {
 public:
  static constexpr const char* id = Names::id;
  static constexpr const char* label = Names::label;
  static constexpr bool runs_while_adding = false;
  static constexpr bool can_hold_workers = false;

  explicit DesignModelPeer(unsigned threads) : threads_(threads) {}

  template <class F>
  void add(F body) {
    TaskBase* task = new Task<F>(std::move(body));
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(task);
  }

  template <class Produce>
  Phases run(Produce&& produce) {
    const auto start = now_ns();
    produce();
    const auto added = now_ns();
    if (threads_ <= 1) {
      while (!queue_.empty()) {
        TaskBase* task = queue_.front();
        queue_.pop_front();
        task->run();
        delete task;
      }
    } else {
      std::vector<std::thread> workers;
      workers.reserve(threads_);
      for (unsigned i = 0; i < threads_; ++i) workers.emplace_back([this] { work(); });
      for (std::thread& worker : workers) worker.join();
    }
    return {added - start, now_ns() - added};
  }

 private:
  class TaskBase {
   public:
    virtual ~TaskBase() = default;
    virtual void run() = 0;
  };

  template <class F>
  class Task final : public TaskBase {
   public:
    explicit Task(F body) : body_(std::move(body)) {}
    void run() override { body_(); }

   private:
    F body_;
  };

  void work() {
    for (;;) {
      TaskBase* task;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty()) return;
        task = queue_.front();
        queue_.pop_front();
      }
      task->run();
      delete task;
    }
  }

  unsigned threads_;
  std::mutex mutex_;
  Queue<TaskBase*> queue_;
};

struct ListModelNames {
  static constexpr const char* id = "list_model";
  static constexpr const char* label = "model: std::list";
};
struct DequeModelNames {
  static constexpr const char* id = "deque_model";
  static constexpr const char* label = "model: std::deque";
};

using ListModelPeer = DesignModelPeer<std::list, ListModelNames>;
using DequeModelPeer = DesignModelPeer<std::deque, DequeModelNames>;

}  // namespace vexaryco_bench

#endif  // VEXARYCO_BENCH_PEERS_DESIGN_MODEL_H
