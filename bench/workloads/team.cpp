// team: the fixed cost of a fork-join run, where the peers keep their
// threads between runs and the task manager makes them anew in each. Each
// sample is many runs back to back, and the figure the time per run:
//   - empty: a run with no work: RyCoTeam::run of an empty body on every
//     member, an OpenMP parallel region (the base), a oneTBB task_group
//     waited for in an arena, and the manager run with no task;
//   - tiny64: a loop of 64 items that each only record themselves;
//   - items10us: a loop of 64 items of about 10 us of arithmetic each
//     (calibrated at the start), the team's and the manager's
//     run_range_and_wait against OpenMP's schedule(dynamic, 1) (the base)
//     and oneTBB's parallel_for;
//   - loop4096: a trivial loop of 4,096 indices (one increment each),
//     against oneTBB's parallel_for with its default partitioner (the base),
//     the helpers with a per-index body and with a chunk body.
// And what an idle team costs: the processor time the whole process uses in
// the 50 ms after a run (the members' spin before they sleep), and in the
// half second after those (nothing, once every member sleeps), for the team,
// OpenMP and oneTBB.
#include <omp.h>
#include <sys/resource.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "rycocallabletask.h"
#include "rycotaskmanager.h"
#include "rycoteam.h"
#include "tally.h"
#include "workloads/cpu_work.h"
#include "workloads/workloads.h"

namespace vexaryco_bench {
namespace {

const PeerName team_peer{"rycoteam", "RyCoTeam"};
const PeerName manager_peer{"rycotaskmanager", "RyCoTaskManager"};
const PeerName openmp{"openmp", "OpenMP (parallel region; for: schedule dynamic 1)"};
const PeerName openmp_static{"openmp_static", "OpenMP parallel for (static)"};
const PeerName tbb_peer{"tbb", "oneTBB (task_group in an arena; parallel_for auto)"};
const PeerName team_chunks{"rycoteam_chunks", "RyCoTeam, chunk body"};
const PeerName manager_chunks{"rycotaskmanager_chunks", "RyCoTaskManager, chunk body"};

// The process's processor time so far, user and system, in microseconds.
double process_cpu_us() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) {
    std::perror("getrusage");
    std::exit(EXIT_FAILURE);
  }
  const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// One loop form of a peer: runs items [0, count) with body(item).
struct Peers {
  explicit Peers(unsigned count)
      : threads(count),
        team(std::make_shared<RyCoTeam>(count)),
        manager(std::make_shared<RyCoTaskManager>(count)),
        arena(std::make_shared<tbb::task_arena>(static_cast<int>(count))) {}

  template <class Body>
  void team_loop(std::uint64_t count, const Body& body) const {
    run_range_and_wait(*team, 0, count, 1, body);
  }
  template <class Body>
  void manager_loop(std::uint64_t count, const Body& body) const {
    run_range_and_wait(*manager, 0, count, 1, body);
  }
  template <class Body>
  void openmp_dynamic(std::uint64_t count, const Body& body) const {
    const auto last = static_cast<long long>(count);
#pragma omp parallel for schedule(dynamic, 1) num_threads(static_cast<int>(threads))
    for (long long item = 0; item < last; ++item) body(static_cast<std::uint64_t>(item));
  }
  template <class Body>
  void openmp_static_loop(std::uint64_t count, const Body& body) const {
    const auto last = static_cast<long long>(count);
#pragma omp parallel for schedule(static) num_threads(static_cast<int>(threads))
    for (long long item = 0; item < last; ++item) body(static_cast<std::uint64_t>(item));
  }
  template <class Body>
  void tbb_loop(std::uint64_t count, const Body& body) const {
    arena->execute([&] {
      tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, count),
                        [&](const tbb::blocked_range<std::uint64_t>& range) {
                          for (std::uint64_t item = range.begin(); item != range.end(); ++item) body(item);
                        });
    });
  }

  unsigned threads;
  std::shared_ptr<RyCoTeam> team;
  std::shared_ptr<RyCoTaskManager> manager;
  std::shared_ptr<tbb::task_arena> arena;
};

// A runner that times `rounds` calls of one_run() and records the time per run.
template <class OneRun>
Runner timed(Results& results, const Measure& measure, const PeerName& peer, unsigned threads, std::uint64_t rounds,
             OneRun one_run) {
  return {peer.label, [&results, measure, peer, threads, rounds, one_run] {
    const auto start = now_ns();
    for (std::uint64_t r = 0; r < rounds; ++r) one_run(r);
    const double per_run_us = static_cast<double>(now_ns() - start) / 1e3 / static_cast<double>(rounds);
    results.add(measure, peer, threads, per_run_us);
  }};
}

void empty_runs(const Config& config, Results& results, const Peers& peers) {
  const unsigned n = peers.threads;
  const std::uint64_t rounds = config.quick ? 500 : 4000;
  // The manager makes n threads per run: fewer rounds.
  const std::uint64_t manager_rounds = rounds / (n > 1 ? 20 : 1);
  const Measure measure{"team", "empty", "us/run", false, openmp.id};
  std::vector<Runner> runners;
  runners.push_back(timed(results, measure, team_peer, n, rounds, [peers](std::uint64_t) {
    peers.team->run([](std::uint64_t thread_index) { keep(thread_index); });
  }));
  runners.push_back(timed(results, measure, openmp, n, rounds, [n](std::uint64_t) {
#pragma omp parallel num_threads(static_cast<int>(n))
    keep(static_cast<std::uint64_t>(omp_get_thread_num()));
  }));
  runners.push_back(timed(results, measure, tbb_peer, n, rounds, [peers](std::uint64_t) {
    peers.arena->execute([] {
      tbb::task_group group;
      group.wait();
    });
  }));
  runners.push_back(timed(results, measure, manager_peer, n, manager_rounds,
                          [peers](std::uint64_t) { peers.manager->run_tasks_and_wait(); }));
  run_rotated(runners, config.repetitions, "team empty, " + std::to_string(n) + " threads");
}

// Loops of `items` items, each checked to have run exactly once per run.
template <class Item>
void loops(const Config& config, Results& results, const Peers& peers, const std::string& metric,
           std::uint64_t items, std::uint64_t rounds, const std::string& base, const Item& item) {
  const unsigned n = peers.threads;
  const Measure measure{"team", metric, "us/run", false, base};
  auto body = [items, &item](std::uint64_t round) {
    return [items, round, &item](std::uint64_t i) {
      item(i);
      Tally::record(round * items + i);
    };
  };
  auto checked = [&](const PeerName& peer, auto loop, std::uint64_t peer_rounds) {
    return Runner{peer.label, [&, peer, loop, peer_rounds] {
      const auto start = now_ns();
      for (std::uint64_t r = 0; r < peer_rounds; ++r) loop(body(r));
      const double per_run_us = static_cast<double>(now_ns() - start) / 1e3 / static_cast<double>(peer_rounds);
      Tally::check(Tally::expected_for_ids(0, items * peer_rounds), peer.label, "team " + metric, n);
      results.add(measure, peer, n, per_run_us);
    }};
  };
  std::vector<Runner> runners;
  runners.push_back(checked(team_peer, [&](const auto& b) { peers.team_loop(items, b); }, rounds));
  runners.push_back(checked(openmp, [&](const auto& b) { peers.openmp_dynamic(items, b); }, rounds));
  runners.push_back(checked(tbb_peer, [&](const auto& b) { peers.tbb_loop(items, b); }, rounds));
  // The manager makes n threads per run: fewer rounds.
  runners.push_back(checked(manager_peer, [&](const auto& b) { peers.manager_loop(items, b); },
                            n > 1 ? std::max<std::uint64_t>(1, rounds / 20) : rounds));
  run_rotated(runners, config.repetitions, "team " + metric + ", " + std::to_string(n) + " threads");
}

// The trivial loop: one increment per index, checked after each sample.
void trivial_loop(const Config& config, Results& results, const Peers& peers) {
  const unsigned n = peers.threads;
  constexpr std::uint64_t kIndices = 4096;
  const std::uint64_t all_rounds = config.quick ? 200 : 2000;
  const Measure measure{"team", "loop4096", "us/run", false, tbb_peer.id};
  auto counts = std::make_shared<std::vector<std::uint64_t>>(kIndices);
  // A per-index body, or for the library's helpers a chunk body, the form
  // of oneTBB's body: a per-index body looks at the run's stop flag before
  // each index, which keeps the compiler from vectorising the loop.
  auto checked = [&, counts](const PeerName& peer, auto loop, std::uint64_t rounds, auto chunks) {
    return Runner{peer.label, [&, counts, peer, loop, rounds] {
      std::fill(counts->begin(), counts->end(), 0);
      std::uint64_t* const data = counts->data();
      const auto increment = [data](std::uint64_t i) { ++data[i]; };
      const auto increment_chunk = [data](std::uint64_t first, std::uint64_t last, std::uint64_t) {
        for (std::uint64_t i = first; i < last; ++i) ++data[i];
      };
      const auto start = now_ns();
      for (std::uint64_t r = 0; r < rounds; ++r) {
        if constexpr (decltype(chunks)::value) {
          loop(increment_chunk);
        } else {
          loop(increment);
        }
      }
      const double per_run_us = static_cast<double>(now_ns() - start) / 1e3 / static_cast<double>(rounds);
      for (std::uint64_t i = 0; i < kIndices; ++i) {
        if ((*counts)[i] != rounds) {
          std::fprintf(stderr, "\nbenchmark suite stopped: %s, workload team loop4096, %u threads: index %llu ran "
                       "%llu times in %llu runs\n", peer.label.c_str(), n, static_cast<unsigned long long>(i),
                       static_cast<unsigned long long>((*counts)[i]), static_cast<unsigned long long>(rounds));
          std::exit(EXIT_FAILURE);
        }
      }
      results.add(measure, peer, n, per_run_us);
    }};
  };
  std::vector<Runner> runners;
  const std::uint64_t manager_rounds = n > 1 ? std::max<std::uint64_t>(1, all_rounds / 20) : all_rounds;
  const auto on_team = [&](const auto& b) { peers.team_loop(kIndices, b); };
  const auto on_manager = [&](const auto& b) { peers.manager_loop(kIndices, b); };
  const std::false_type per_index;
  const std::true_type per_chunk;
  runners.push_back(checked(team_peer, on_team, all_rounds, per_index));
  runners.push_back(checked(team_chunks, on_team, all_rounds, per_chunk));
  runners.push_back(checked(openmp_static, [&](const auto& b) { peers.openmp_static_loop(kIndices, b); }, all_rounds,
                            per_index));
  runners.push_back(checked(tbb_peer, [&](const auto& b) { peers.tbb_loop(kIndices, b); }, all_rounds, per_index));
  runners.push_back(checked(manager_peer, on_manager, manager_rounds, per_index));
  runners.push_back(checked(manager_chunks, on_manager, manager_rounds, per_chunk));
  run_rotated(runners, config.repetitions, "team loop4096, " + std::to_string(n) + " threads");
}

// The processor time of the process after one run of each peer: in its
// first 50 ms, and in the half second after those.
void idle(const Config& config, Results& results, const Peers& peers) {
  const unsigned n = peers.threads;
  const Measure spin{"team", "idle_first_50ms", "us cpu", false, openmp.id};
  const Measure asleep{"team", "idle_then_500ms", "us cpu", false, openmp.id};
  auto watched = [&](const PeerName& peer, auto one_run) {
    return Runner{peer.label, [&, peer, one_run] {
      one_run();
      const double at_end = process_cpu_us();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const double after_spin = process_cpu_us();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      results.add(spin, peer, n, after_spin - at_end);
      results.add(asleep, peer, n, process_cpu_us() - after_spin);
    }};
  };
  std::vector<Runner> runners;
  runners.push_back(watched(team_peer, [peers] { peers.team->run([](std::uint64_t i) { keep(i); }); }));
  runners.push_back(watched(openmp, [n] {
#pragma omp parallel num_threads(static_cast<int>(n))
    keep(static_cast<std::uint64_t>(omp_get_thread_num()));
  }));
  runners.push_back(watched(tbb_peer, [peers] {
    peers.arena->execute([] {
      tbb::task_group group;
      for (int i = 0; i < 64; ++i) group.run([] {});
      group.wait();
    });
  }));
  run_rotated(runners, config.quick ? 1 : 3, "team idle, " + std::to_string(n) + " threads");
}

}  // namespace

void run_team(const Config& config, Results& results) {
  const std::uint64_t ten_us = steps_for(10);
  for (unsigned threads : config.thread_counts) {
    const Peers peers(threads);
    empty_runs(config, results, peers);
    loops(config, results, peers, "tiny64", 64, config.quick ? 500 : 4000, openmp.id, [](std::uint64_t) {});
    loops(config, results, peers, "items10us", 64, config.quick ? 20 : 200, openmp.id,
          [ten_us](std::uint64_t i) { keep(spin(ten_us, i)); });
    trivial_loop(config, results, peers);
    idle(config, results, peers);
  }
}

}  // namespace vexaryco_bench
