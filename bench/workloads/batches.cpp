// batches: many short runs, each of a few tiny tasks, so that a run's fixed
// cost (starting and ending its threads, for peers that make them per run)
// dominates. Beside the peers, the reference: creating and joining as many
// std::threads with empty bodies, round after round.
#include <thread>
#include <type_traits>
#include <vector>

#include "tally.h"
#include "workloads/workloads.h"

namespace vexaryco_bench {
namespace {

const PeerName creating_threads{"thread_create_join", "create + join n std::threads"};

}  // namespace

void run_batches(const Config& config, Results& results) {
  const std::uint64_t rounds = config.batch_rounds;
  const std::uint64_t size = config.batch_size;
  const TallyTotals expected = Tally::expected_for_ids(0, rounds * size);
  const Measure round{"batches", "round", "us/round", false, TaskManagerPeer::id};
  const double per_round_us = 1.0 / (1000.0 * static_cast<double>(rounds));

  auto body = [&](auto& peer, unsigned threads) {
    using Peer = std::decay_t<decltype(peer)>;
    const auto start = now_ns();
    for (std::uint64_t r = 0; r < rounds; ++r) {
      peer.run([&] {
        for (std::uint64_t k = 0; k < size; ++k) {
          const std::uint64_t id = r * size + k;
          peer.add([id] { Tally::record(id); });
        }
      });
    }
    const auto elapsed = now_ns() - start;
    Tally::check(expected, Peer::label, "batches", threads);
    results.add(round, name_of<Peer>(), threads, static_cast<double>(elapsed) * per_round_us);
  };
  auto references = [&](unsigned threads, std::vector<Runner>& runners) {
    runners.push_back({creating_threads.label, [&, threads] {
      const auto start = now_ns();
      std::vector<std::thread> created;
      created.reserve(threads);
      for (std::uint64_t r = 0; r < rounds; ++r) {
        for (unsigned i = 0; i < threads; ++i) created.emplace_back([] {});
        for (std::thread& thread : created) thread.join();
        created.clear();
      }
      results.add(round, creating_threads, threads, static_cast<double>(now_ns() - start) * per_round_us);
    }});
  };
  sweep("batches", config.thread_counts, config.repetitions, body, references);
}

}  // namespace vexaryco_bench
