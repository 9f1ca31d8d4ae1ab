// oneTBB: a task_arena of n slots (the calling thread and n - 1 workers),
// built once per thread count, and a task_group per run. Tasks start as soon
// as they are added; tasks add further tasks to the same group.
#ifndef VEXARYCO_BENCH_PEERS_TBB_TASK_GROUP_H
#define VEXARYCO_BENCH_PEERS_TBB_TASK_GROUP_H

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <utility>

#include "support.h"

namespace vexaryco_bench {

class TbbTaskGroupPeer {
 public:
  static constexpr const char* id = "tbb_task_group";
  static constexpr const char* label = "oneTBB task_group";
  static constexpr bool runs_while_adding = true;
  static constexpr bool can_hold_workers = true;

  explicit TbbTaskGroupPeer(unsigned threads) : arena_(static_cast<int>(threads)) {}

  template <class F>
  void add(F body) {
    group_->run(std::move(body));
  }

  template <class Produce>
  Phases run(Produce&& produce) {
    Phases phases{};
    arena_.execute([&] {
      tbb::task_group group;
      group_ = &group;
      const auto start = now_ns();
      produce();
      const auto added = now_ns();
      group.wait();
      phases = {added - start, now_ns() - added};
      group_ = nullptr;
    });
    return phases;
  }

 private:
  tbb::task_arena arena_;
  tbb::task_group* group_ = nullptr;
};

}  // namespace vexaryco_bench

#endif  // VEXARYCO_BENCH_PEERS_TBB_TASK_GROUP_H
