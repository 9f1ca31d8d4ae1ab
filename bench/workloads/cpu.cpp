// cpu: coarse tasks, where a runtime's per-task cost hardly matters and what
// counts is keeping every thread busy to the end. Beside the peers: the same
// task bodies in a plain loop on one thread (the speedup's base, measured
// anew beside each thread count's runs, so that it drifts with the machine as
// they do; its row at n is that loop, still on one thread),
// and oneTBB's parallel_for over them, the reference for coarse work.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <cstdio>
#include <memory>
#include <type_traits>
#include <vector>

#include "tally.h"
#include "workloads/cpu_work.h"
#include "workloads/workloads.h"

namespace vexaryco_bench {
namespace {

const PeerName serial_loop{"serial_loop", "plain loop (1 thread)"};
const PeerName tbb_parallel_for{"tbb_parallel_for", "oneTBB parallel_for"};

// Speedup at n: the plain loop's median beside the n-thread runs over each
// sample, and that as a share of n.
void add_speedups(Results& results, const Measure& time) {
  const Measure speedup{"cpu", "speedup", "x one thread", true, TaskManagerPeer::id};
  const Measure share{"cpu", "of_limit", "% of n", true, TaskManagerPeer::id};
  std::vector<Row> times;  // copied: adding rows moves them
  for (const Row* row : results.rows_of(time.workload, time.metric)) times.push_back(*row);
  for (const Row& row : times) {
    const Row* serial = results.find(time.workload, time.metric, serial_loop.id, row.threads);
    if (row.peer.id == serial_loop.id || serial == nullptr) continue;
    const double base = serial->summary().median;
    for (double sample : row.samples) {
      results.add(speedup, row.peer, row.threads, base / sample);
      results.add(share, row.peer, row.threads, 100.0 * base / sample / row.threads);
    }
  }
}

}  // namespace

void run_cpu(const Config& config, Results& results) {
  const std::uint64_t tasks = config.cpu_tasks;
  const std::uint64_t steps = steps_for(config.cpu_task_microseconds);
  std::fprintf(stderr, "  cpu: %llu steps per task for about %.0f us\n", static_cast<unsigned long long>(steps),
               config.cpu_task_microseconds);
  const TallyTotals expected = Tally::expected_for_ids(0, tasks);
  const Measure time{"cpu", "time", "ms/run", false, TaskManagerPeer::id};
  auto task_body = [steps](std::uint64_t id) {
    keep(spin(steps, id));
    Tally::record(id);
  };

  auto body = [&](auto& peer, unsigned threads) {
    using Peer = std::decay_t<decltype(peer)>;
    const Phases phases = peer.run([&] {
      for (std::uint64_t id = 0; id < tasks; ++id) peer.add([id, &task_body] { task_body(id); });
    });
    Tally::check(expected, Peer::label, "cpu", threads);
    results.add(time, name_of<Peer>(), threads, static_cast<double>(phases.total_ns()) / 1e6);
  };
  auto references = [&](unsigned threads, std::vector<Runner>& runners) {
    runners.push_back({serial_loop.label, [&, threads] {
      const auto start = now_ns();
      for (std::uint64_t id = 0; id < tasks; ++id) task_body(id);
      const auto elapsed = now_ns() - start;
      Tally::check(expected, serial_loop.label, "cpu", 1);
      results.add(time, serial_loop, threads, static_cast<double>(elapsed) / 1e6);
    }});
    auto arena = std::make_shared<tbb::task_arena>(static_cast<int>(threads));
    runners.push_back({tbb_parallel_for.label, [&, arena, threads] {
      const auto start = now_ns();
      arena->execute([&] {
        tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, tasks), [&](const tbb::blocked_range<std::uint64_t>& r) {
          for (std::uint64_t id = r.begin(); id != r.end(); ++id) task_body(id);
        });
      });
      const auto elapsed = now_ns() - start;
      Tally::check(expected, tbb_parallel_for.label, "cpu", threads);
      results.add(time, tbb_parallel_for, threads, static_cast<double>(elapsed) / 1e6);
    }});
  };
  sweep("cpu", config.cpu_thread_counts, config.repetitions, body, references);
  add_speedups(results, time);
}

}  // namespace vexaryco_bench
