// spawn: tasks that add tasks. The root (id 1) adds two children (ids 2i and
// 2i + 1 below task i), and so on down to the last level, so the run starts
// with one queued task and the queue fills while it runs.
#include <type_traits>

#include "tally.h"
#include "workloads/workloads.h"

namespace vexaryco_bench {
namespace {

template <class Peer>
struct SpawnTask {
  Peer* peer;
  std::uint64_t id;
  unsigned levels_below;

  void operator()() const {
    Tally::record(id);
    if (levels_below == 0) return;
    peer->add(SpawnTask{peer, 2 * id, levels_below - 1});
    peer->add(SpawnTask{peer, 2 * id + 1, levels_below - 1});
  }
};

}  // namespace

void run_spawn(const Config& config, Results& results) {
  const unsigned depth = config.spawn_depth;
  const std::uint64_t tasks = (std::uint64_t{2} << depth) - 1;
  const TallyTotals expected = Tally::expected_for_ids(1, tasks);
  const Measure total{"spawn", "total", "ns/task", false, TaskManagerPeer::id};

  auto body = [&](auto& peer, unsigned threads) {
    using Peer = std::decay_t<decltype(peer)>;
    const Phases phases = peer.run([&] { peer.add(SpawnTask<Peer>{&peer, 1, depth}); });
    Tally::check(expected, Peer::label, "spawn", threads);
    results.add(total, name_of<Peer>(), threads,
                static_cast<double>(phases.total_ns()) / static_cast<double>(tasks));
  };
  sweep("spawn", config.thread_counts, config.repetitions, body, no_references);
}

}  // namespace vexaryco_bench
