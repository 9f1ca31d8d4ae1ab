// range_ends: how soon a loop returns once it is told to end, and what a
// reduction costs.
//
// stop: a loop over 200,000 items of about 1 us each (the cpu workload's
// arithmetic, calibrated at the start), ended at item 20,000 by its own body:
// by a stop request (RyCoStopSource::request_stop for the library's
// run_range_and_wait with a token; task_group_context::cancel_group_execution
// for oneTBB's parallel_for) or by an exception, which each loop passes on
// to its caller. The figure is the time from the request or the throw to the
// loop's return (to the catch, for the throw), in microseconds: what the
// other workers still finish of what they hold, plus the loop's own end.
// The library with the guided schedule (its default) and dynamic(1), oneTBB
// with its default (auto) partitioner.
//
// reduce: the sum of 4,000,000 doubles held in a vector, the same vector for
// every peer: the library's reduce_range_and_wait (guided, grain 1: blocks of
// whole grains, at most 1024 of them), oneTBB's parallel_reduce over a
// blocked_range (auto partitioner), OpenMP's parallel for with reduction(+)
// (its default static schedule), and a plain loop on one thread. Each run's
// sum must come within 1e-9 of the plain loop's (the peers add in different
// orders); the library's must be the same to the bit on every run.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rycocallabletask.h"
#include "rycostoptoken.h"
#include "rycotaskmanager.h"
#include "workloads/cpu_work.h"
#include "workloads/workloads.h"

namespace vexaryco_bench {
namespace {

const PeerName range_guided{"range_guided", "run_range_and_wait (guided)"};
const PeerName range_dynamic{"range_dynamic", "run_range_and_wait (dynamic 1)"};
const PeerName tbb_auto{"tbb_parallel_for_auto", "oneTBB parallel_for (auto)"};
const PeerName range_reduce{"range_reduce", "reduce_range_and_wait (guided)"};
const PeerName tbb_reduce{"tbb_parallel_reduce", "oneTBB parallel_reduce (auto)"};
const PeerName openmp_reduce{"openmp_reduction", "OpenMP parallel for reduction(+)"};
const PeerName serial_sum{"serial_loop", "plain loop (1 thread)"};

constexpr std::uint64_t kItems = 200000;
constexpr std::uint64_t kEndAt = 20000;

struct Ended {};

[[noreturn]] void wrong(const PeerName& peer, const std::string& what, unsigned threads) {
  std::fprintf(stderr, "\nbenchmark suite stopped: %s, workload range_ends %s, %u threads: %s\n", peer.label.c_str(),
               what.c_str(), threads, "the loop did not end as asked, or its sum is wrong");
  std::exit(EXIT_FAILURE);
}

// Microseconds from the end's request (or throw), made by the body at item
// kEndAt, to the loop's return. `loop(body)` runs the loop, `end()` makes
// the request or throws.
template <typename Loop>
double end_latency_us(Loop&& loop, std::uint64_t steps, bool by_throw, const PeerName& peer, unsigned threads) {
  std::int64_t ended_at = 0;
  bool threw = false;
  try {
    loop([&](std::uint64_t item, const std::function<void()>& request) {
      if (item == kEndAt) {
        ended_at = now_ns();
        if (by_throw) throw Ended{};
        request();
      }
      keep(spin(steps, item));
    });
  } catch (const Ended&) {
    threw = true;
  }
  const std::int64_t returned_at = now_ns();
  if (ended_at == 0 || threw != by_throw) wrong(peer, by_throw ? "throw" : "request", threads);
  return static_cast<double>(returned_at - ended_at) / 1e3;
}

void run_stop_latency_of_loops(const Config& config, Results& results) {
  const std::uint64_t steps = steps_for(1.0);
  for (const bool by_throw : {false, true}) {
    const Measure latency{"range_ends", by_throw ? "throw" : "request", "us", false, tbb_auto.id};
    for (unsigned threads : config.thread_counts) {
      auto manager = std::make_shared<RyCoTaskManager>(threads);
      auto arena = std::make_shared<tbb::task_arena>(static_cast<int>(threads));
      std::vector<Runner> runners;
      auto range_loop = [&, manager, threads, by_throw](const PeerName& peer, RyCoRangeSchedule schedule) {
        return Runner{peer.label, [&, manager, threads, by_throw, peer, schedule] {
          auto loop = [&](auto body) {
            RyCoStopSource source;
            const std::function<void()> request = [&source] { source.request_stop(); };
            const RyCoRangeResult result = run_range_and_wait(
                *manager, source.get_token(), 0, kItems, schedule, [&](std::uint64_t item) { body(item, request); });
            if (!result.cancelled) wrong(peer, "request", threads);
          };
          results.add(latency, peer, threads, end_latency_us(loop, steps, by_throw, peer, threads));
        }};
      };
      runners.push_back(range_loop(range_guided, RyCoRangeSchedule::guided(1)));
      runners.push_back(range_loop(range_dynamic, RyCoRangeSchedule::dynamic(1)));
      runners.push_back({tbb_auto.label, [&, arena, threads] {
        auto loop = [&](auto body) {
          arena->execute([&] {
            tbb::task_group_context context;
            const std::function<void()> request = [&context] { context.cancel_group_execution(); };
            tbb::parallel_for(
                tbb::blocked_range<std::uint64_t>(0, kItems, 1),
                [&](const tbb::blocked_range<std::uint64_t>& range) {
                  for (std::uint64_t item = range.begin(); item != range.end(); ++item) {
                    if (context.is_group_execution_cancelled()) return;
                    body(item, request);
                  }
                },
                tbb::auto_partitioner(), context);
          });
        };
        results.add(latency, tbb_auto, threads, end_latency_us(loop, steps, by_throw, tbb_auto, threads));
      }});
      run_rotated(runners, config.repetitions,
                  std::string("range_ends ") + (by_throw ? "throw" : "request") + ", " + std::to_string(threads) +
                      " threads");
    }
  }
}

void run_reductions(const Config& config, Results& results) {
  const std::uint64_t items = config.quick ? 1000000 : 4000000;
  std::vector<double> values(static_cast<std::size_t>(items));
  for (std::uint64_t i = 0; i < items; ++i) values[static_cast<std::size_t>(i)] = std::sin(static_cast<double>(i)) + 1.5;
  const Measure time{"range_ends", "reduce", "ms/run", false, openmp_reduce.id};
  double serial = 0;
  {
    const auto start = now_ns();
    for (const double value : values) serial += value;
    keep(static_cast<std::uint64_t>(serial));
    results.add(time, serial_sum, 1, static_cast<double>(now_ns() - start) / 1e6);
  }
  auto check = [&](double sum, const PeerName& peer, unsigned threads) {
    if (std::fabs(sum - serial) > 1e-9 * serial) wrong(peer, "reduce", threads);
  };
  const double* const data = values.data();
  for (unsigned threads : config.thread_counts) {
    auto manager = std::make_shared<RyCoTaskManager>(threads);
    auto arena = std::make_shared<tbb::task_arena>(static_cast<int>(threads));
    auto first_sum = std::make_shared<double>(0.0);
    std::vector<Runner> runners;
    runners.push_back({range_reduce.label, [&, manager, threads, first_sum] {
      const auto start = now_ns();
      const double sum = reduce_range_and_wait(
          *manager, 0, items, 0.0, [data](std::uint64_t i) { return data[i]; }, std::plus<>());
      results.add(time, range_reduce, threads, static_cast<double>(now_ns() - start) / 1e6);
      check(sum, range_reduce, threads);
      if (*first_sum == 0.0) *first_sum = sum;
      if (sum != *first_sum) wrong(range_reduce, "reduce (not the same sum on every run)", threads);
    }});
    runners.push_back({tbb_reduce.label, [&, arena, threads] {
      const auto start = now_ns();
      double sum = 0;
      arena->execute([&] {
        sum = tbb::parallel_reduce(
            tbb::blocked_range<std::uint64_t>(0, items), 0.0,
            [data](const tbb::blocked_range<std::uint64_t>& range, double partial) {
              for (std::uint64_t i = range.begin(); i != range.end(); ++i) partial += data[i];
              return partial;
            },
            std::plus<>(), tbb::auto_partitioner());
      });
      results.add(time, tbb_reduce, threads, static_cast<double>(now_ns() - start) / 1e6);
      check(sum, tbb_reduce, threads);
    }});
    runners.push_back({openmp_reduce.label, [&, threads] {
      const auto start = now_ns();
      double sum = 0;
      const auto count = static_cast<long long>(items);
#pragma omp parallel for reduction(+ : sum) num_threads(static_cast<int>(threads))
      for (long long i = 0; i < count; ++i) sum += data[i];
      results.add(time, openmp_reduce, threads, static_cast<double>(now_ns() - start) / 1e6);
      check(sum, openmp_reduce, threads);
    }});
    run_rotated(runners, config.repetitions, "range_ends reduce, " + std::to_string(threads) + " threads");
  }
}

}  // namespace

void run_range_ends(const Config& config, Results& results) {
  run_stop_latency_of_loops(config, results);
  run_reductions(config, results);
}

}  // namespace vexaryco_bench
