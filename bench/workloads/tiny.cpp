// tiny: the per-task cost of a runtime. Every task only records its id.
#include <type_traits>

#include "tally.h"
#include "workloads/workloads.h"

namespace vexaryco_bench {

void run_tiny(const Config& config, Results& results) {
  const std::uint64_t tasks = config.tiny_tasks;
  // The second argument is a count, so this covers ids 0 to tasks - 1, the ones the loop below
  // hands out.
  const TallyTotals expected = Tally::expected_for_ids(0, tasks);
  const Measure add{"tiny", "add", "ns/task", false, TaskManagerPeer::id};
  const Measure run{"tiny", "run", "ns/task", false, TaskManagerPeer::id};
  const Measure total{"tiny", "total", "ns/task", false, TaskManagerPeer::id};
  // Turns a phase's nanoseconds into ns/task: 3,000,000 ns over 10,000 tasks gives 300.
  const double per_task = 1.0 / static_cast<double>(tasks);

  auto body = [&](auto& peer, unsigned threads) {
    using Peer = std::decay_t<decltype(peer)>;
    const Phases phases = peer.run([&] {
      // The id is captured by value because a task can run after the loop has moved on.
      for (std::uint64_t id = 0; id < tasks; ++id) peer.add([id] { Tally::record(id); });
    });
    Tally::check(expected, Peer::label, "tiny", threads);
    results.add(add, name_of<Peer>(), threads, static_cast<double>(phases.add_ns) * per_task);
    results.add(run, name_of<Peer>(), threads, static_cast<double>(phases.run_ns) * per_task);
    results.add(total, name_of<Peer>(), threads, static_cast<double>(phases.total_ns()) * per_task);
  };
  // The runners hold body by reference; sweep runs them all before it returns, so these locals
  // outlive them.
  sweep("tiny", config.thread_counts, config.repetitions, body, no_references);
}

}  // namespace vexaryco_bench
