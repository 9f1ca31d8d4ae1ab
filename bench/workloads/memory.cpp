// memory: the peak resident memory a peer needs to hold every tiny task
// queued at once. Each measurement runs in a fresh child process, so that no
// peer's peak includes what an earlier one left in the allocator. The child
// builds its peer, notes its resident size, resets the peak, adds every task,
// runs them, and prints how far above the starting size the peak rose.
//
// Peers that start tasks while they are being added would never hold them
// all; their workers are held back by one blocking task each until the last
// task is added. OpenMP cannot be held back (past its queue limit it runs
// tasks on the adding thread), so it holds at most that limit.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <type_traits>
#include <vector>

#include "tally.h"
#include "workloads/workloads.h"

namespace vexaryco_bench {
namespace {

class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

template <class Peer>
int measure_queued(Peer& peer, unsigned threads, std::uint64_t tasks) {
  Gate gate;
  const bool hold = Peer::runs_while_adding && Peer::can_hold_workers;
  const long before = resident_kib();
  if (!reset_peak_resident()) {
    std::fprintf(stderr, "cannot reset the peak resident size (/proc/self/clear_refs)\n");
    return 1;
  }
  peer.run([&] {
    if (hold) {
      for (unsigned i = 0; i < threads; ++i) peer.add([&gate] { gate.wait(); });
    }
    for (std::uint64_t id = 0; id < tasks; ++id) peer.add([id] { Tally::record(id); });
    gate.open();
  });
  const long peak = peak_resident_kib();
  Tally::check(Tally::expected_for_ids(0, tasks), Peer::label, "memory", threads);
  if (before < 0 || peak < 0) {
    std::fprintf(stderr, "cannot read the resident size from /proc/self/status\n");
    return 1;
  }
  std::printf("%ld %ld\n", before, peak);
  return 0;
}

}  // namespace

int memory_child(const std::string& peer, unsigned threads, std::uint64_t tasks) {
  int status = -1;
  for_each_peer_type([&](auto type) {
    using Peer = typename decltype(type)::type;
    if (peer != Peer::id) return;
    Peer instance(threads);
    status = measure_queued(instance, threads, tasks);
  });
  if (status == -1) std::fprintf(stderr, "no peer named %s\n", peer.c_str());
  return status == 0 ? 0 : 1;
}

void run_memory(const Config& config, Results& results, const std::string& self) {
  const unsigned threads = config.largest_count();
  const Measure peak{"memory", "peak", "MiB", false, TaskManagerPeer::id};
  const Measure per_task{"memory", "per_task", "B/task", false, TaskManagerPeer::id};
  std::vector<Runner> runners;
  for_each_peer_type([&](auto type) {
    using Peer = typename decltype(type)::type;
    runners.push_back({Peer::label, [&, threads] {
      std::ostringstream command;
      command << "'" << self << "' --memory-child " << Peer::id << ' ' << threads << ' ' << config.memory_tasks;
      std::istringstream output(output_of(command.str()));
      long before = 0;
      long top = 0;
      if (!(output >> before >> top)) {
        std::fprintf(stderr, "benchmark suite stopped: %s printed no figures\n", command.str().c_str());
        std::exit(EXIT_FAILURE);
      }
      const double added = static_cast<double>(top - before) * 1024.0;
      results.add(peak, name_of<Peer>(), threads, added / (1024.0 * 1024.0));
      results.add(per_task, name_of<Peer>(), threads, added / static_cast<double>(config.memory_tasks));
    }});
  });
  run_rotated(runners, config.memory_repetitions, "memory, " + std::to_string(threads) + " threads");
}

}  // namespace vexaryco_bench
