// stop: 100 sleeping threads stopped, in total. Beside each other: forced
// stops one after another (RyCoThread::stop()), and all at once
// (RyCoStoppableThread::stop_all_within) of bodies that ignore the request
// (asleep in std::this_thread::sleep_for, stopped by force once a grace time
// of 1 ms has passed) and of bodies that honour it (asleep in
// wait_for_stop_request, ending by themselves well within a grace time of
// 100 ms). Beside the totals, what the forced stops take after the grace
// time (stop_all_within's total less the grace), and, for scale, the same of
// one body that ignores the request, stopped alone (n = 1): a forced stop of
// a thread asleep in the kernel is itself 150 to 200 microseconds, about
// half of it the system layer's reads of where the thread sleeps and of its
// signal mask, the rest the signal's delivery and the thread's end.
// The peer: 100 plain pthreads asleep in the same call, all cancelled with
// pthread_cancel, then all joined. Beside it, as a model of the forced
// stops' shape: the same pthreads cancelled and joined one at a time by each
// of as many stoppers as stop_all_within uses, made before the clock starts
// (as stop_all_within's are made ahead of its deadline). A RyCoThread::stop()
// returns only once its body has ended, so a stopper sends no second stop
// before its first body's end; this is the least such stops take.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "rycostoppablethread.h"
#include "workloads/workloads.h"

namespace vexaryco_bench {
namespace {

constexpr std::size_t kThreads = 100;
constexpr std::chrono::milliseconds kGraceIgnored{1};
constexpr std::chrono::milliseconds kGraceHonoured{100};

const PeerName one_after_another{"stop_one_by_one", "stop() one after another"};
const PeerName all_ignoring{"stop_all_forced", "stop_all_within, bodies ignoring the request"};
const PeerName all_honouring{"stop_all_polite", "stop_all_within, bodies honouring it"};
const PeerName one_ignoring{"stop_one_forced", "stop_all_within, one body ignoring the request"};
const PeerName all_cancelled{"cancel_all", "pthread_cancel of all, then pthread_join of all"};
const PeerName cancelled_by_stoppers{"cancel_by_stoppers",
                                     "pthread_cancel + join, one at a time on each of stop_all_within's stoppers"};

std::atomic<std::size_t> peers_asleep{0};

extern "C" void* peer_sleeper(void*) {
  peers_asleep.fetch_add(1);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Starts `kThreads` peer pthreads and waits until each runs (within a minute).
std::vector<pthread_t> start_peers() {
  peers_asleep.store(0);
  std::vector<pthread_t> threads(kThreads);
  for (pthread_t& thread : threads) {
    if (pthread_create(&thread, nullptr, &peer_sleeper, nullptr) != 0) {
      throw std::runtime_error("stop: pthread_create failed");
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (peers_asleep.load() < kThreads) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("stop: the peers did not all start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return threads;
}

// The peer's run: `kThreads` pthreads asleep, cancelled and joined; the
// milliseconds from the first cancel to the last join's return.
double cancel_all_ms() {
  std::vector<pthread_t> threads = start_peers();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // each is asleep by now
  const auto start = now_ns();
  for (pthread_t thread : threads) {
    if (pthread_cancel(thread) != 0) throw std::runtime_error("stop: pthread_cancel failed");
  }
  for (pthread_t thread : threads) {
    if (pthread_join(thread, nullptr) != 0) throw std::runtime_error("stop: pthread_join failed");
  }
  return static_cast<double>(now_ns() - start) / 1e6;
}

// The stoppers stop_all_within uses for `count` bodies: the calling thread
// and its helpers, one per body for a few, twice the square root of their
// number for many, no more than the processors the C++ library counts.
std::size_t stoppers_for(std::size_t count) {
  std::size_t root = 1;
  while (root * root < count) ++root;
  std::size_t helpers = std::min(count - 1, 2 * root);
  const unsigned processors = std::thread::hardware_concurrency();
  if (processors != 0) helpers = std::min<std::size_t>(helpers, std::max(processors, 2u) - 1);
  return helpers + 1;
}

// The model's run: `kThreads` pthreads asleep, cancelled and joined one at a
// time by each of stoppers_for(kThreads) stoppers; the milliseconds from the
// stoppers' release to the last join's return.
double cancel_by_stoppers_ms() {
  std::vector<pthread_t> threads = start_peers();
  std::atomic<bool> go{false};
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto stop_some = [&] {
    while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
    for (std::size_t i = next.fetch_add(1); i < kThreads; i = next.fetch_add(1)) {
      if (pthread_cancel(threads[i]) != 0 || pthread_join(threads[i], nullptr) != 0) failed = true;
    }
  };
  std::vector<std::thread> stoppers;
  for (std::size_t k = 1; k < stoppers_for(kThreads); ++k) stoppers.emplace_back(stop_some);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // each is asleep by now
  const auto start = now_ns();
  go.store(true, std::memory_order_release);
  stop_some();
  for (std::thread& stopper : stoppers) stopper.join();
  const auto elapsed = now_ns() - start;
  if (failed) throw std::runtime_error("stop: pthread_cancel or pthread_join failed");
  return static_cast<double>(elapsed) / 1e6;
}

class Sleeper : public RyCoStoppableThread {
 public:
  explicit Sleeper(bool honours) : honours_(honours) {}
  void body() override {
    asleep.fetch_add(1);
    if (honours_) {
      while (!wait_for_stop_request(std::chrono::hours(1))) {
      }
    } else {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
  }
  static std::atomic<std::size_t> asleep;

 private:
  const bool honours_;
};

std::atomic<std::size_t> Sleeper::asleep{0};

// Starts `count` sleepers and waits until every body runs (within a minute).
std::vector<std::unique_ptr<Sleeper>> start_sleepers(bool honour, std::size_t count = kThreads) {
  Sleeper::asleep.store(0);
  std::vector<std::unique_ptr<Sleeper>> sleepers;
  for (std::size_t i = 0; i < count; ++i) {
    sleepers.push_back(std::make_unique<Sleeper>(honour));
    sleepers.back()->start();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (Sleeper::asleep.load() < count) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "stop: the sleepers did not all start\n");
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // each is asleep by now
  return sleepers;
}

}  // namespace

void run_stop(const Config& config, Results& results) {
  const Measure total{"stop", "total", "ms", false, all_ignoring.id};
  const Measure after_deadline{"stop", "after_deadline", "ms", false, all_ignoring.id};
  const unsigned threads = static_cast<unsigned>(kThreads);
  auto all_at_once = [&](const PeerName& peer, bool honour, std::size_t count) {
    std::vector<std::unique_ptr<Sleeper>> sleepers = start_sleepers(honour, count);
    std::vector<RyCoStoppableThread*> list;
    for (auto& sleeper : sleepers) list.push_back(sleeper.get());
    const std::chrono::milliseconds grace = honour ? kGraceHonoured : kGraceIgnored;
    const auto start = now_ns();
    const std::vector<RyCoStopOutcome> outcomes = RyCoStoppableThread::stop_all_within(list, grace);
    const auto elapsed_ns = now_ns() - start;
    const auto n = static_cast<unsigned>(count);
    if (count == kThreads) results.add(total, peer, n, static_cast<double>(elapsed_ns) / 1e6);
    if (!honour) {
      const auto grace_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(grace).count();
      results.add(after_deadline, peer, n, static_cast<double>(elapsed_ns - grace_ns) / 1e6);
    }
    const RyCoStopOutcome expected = honour ? RyCoStopOutcome::ended_by_itself : RyCoStopOutcome::stopped_by_force;
    for (RyCoStopOutcome outcome : outcomes) {
      if (outcome != expected) {
        std::fprintf(stderr, "stop: a sleeper ended otherwise than expected\n");
        std::exit(1);
      }
    }
  };
  std::vector<Runner> runners;
  runners.push_back({one_after_another.label, [&] {
    std::vector<std::unique_ptr<Sleeper>> sleepers = start_sleepers(false);
    const auto start = now_ns();
    for (auto& sleeper : sleepers) sleeper->RyCoThread::stop();
    results.add(total, one_after_another, threads, static_cast<double>(now_ns() - start) / 1e6);
  }});
  runners.push_back({all_ignoring.label, [&] { all_at_once(all_ignoring, false, kThreads); }});
  runners.push_back({all_honouring.label, [&] { all_at_once(all_honouring, true, kThreads); }});
  runners.push_back({one_ignoring.label, [&] { all_at_once(one_ignoring, false, 1); }});
  runners.push_back({all_cancelled.label, [&] { results.add(total, all_cancelled, threads, cancel_all_ms()); }});
  runners.push_back({cancelled_by_stoppers.label,
                     [&] { results.add(total, cancelled_by_stoppers, threads, cancel_by_stoppers_ms()); }});
  run_rotated(runners, config.repetitions, "stop, " + std::to_string(kThreads) + " sleeping threads");
}

}  // namespace vexaryco_bench
