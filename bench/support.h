// What every part of the benchmark suite leans on: the clock, the median of
// repeated samples, the machine the figures were measured on, this process's
// resident memory, the watchdog that ends a hanging run, and the rotation
// that runs the peers one after another.
#ifndef VEXARYCO_BENCH_SUPPORT_H
#define VEXARYCO_BENCH_SUPPORT_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vexaryco_bench {

// --- Clock -----------------------------------------------------------------

inline std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The pause before each measured run, so that the threads of the run before
// it (oneTBB and OpenMP workers spin for a while once they run dry) have gone
// to sleep and leave the cores free.
inline void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// How long the adding and the running of one run took. Peers that start
// tasks as soon as they are added (oneTBB, Boost.Asio, OpenMP, the
// std::function pool) run tasks during add_ns already; total_ns() is the
// figure that compares across all of them.
struct Phases {
  std::int64_t add_ns;
  std::int64_t run_ns;
  std::int64_t total_ns() const { return add_ns + run_ns; }
};

// --- Statistics ------------------------------------------------------------

// Median and spread of a run's repeated samples.
struct Summary {
  double median = 0;
  double min = 0;
  double max = 0;
  // (max - min) / median, in percent.
  double spread_percent() const { return median == 0 ? 0 : 100.0 * (max - min) / median; }
};

Summary summarise(std::vector<double> samples);

// --- Machine ---------------------------------------------------------------

// What the figures were measured on: the machine, the compiler, the peers'
// versions, and the machine's load before and after the run (the suite may
// share the machine with other work, which makes absolute figures noisy).
struct Machine {
  unsigned machine_cpus = 0;  // std::thread::hardware_concurrency()
  unsigned usable_cpus = 0;   // those this process may use (affinity, cgroup quota)
  std::string cpu_model;
  std::string system;
  std::string compiler;
  std::string build_type;
  std::string peers;  // oneTBB, Boost and OpenMP versions
  std::string date;   // UTC, when the suite started
  std::string load_at_start;
  std::string load_at_end;
  // How long a cache line written on one of the usable CPUs takes to reach
  // another, in ns (the median over the pairs of the first with each other
  // one; -1 with fewer than two). Every hand-off between threads costs at
  // least one such move, and a take from a shared queue several.
  double line_transfer_ns = -1;
};

// Everything but load_at_end, which the caller fills in with load_average().
Machine describe_machine();
// The one-minute load average, as /proc/loadavg gives it.
std::string load_average();

// --- Process memory --------------------------------------------------------

// Resident set size now, and its peak so far, in KiB (Linux, /proc/self);
// -1 when unknown.
long resident_kib();
long peak_resident_kib();
// Lowers the peak to the current size; false where the kernel refuses.
bool reset_peak_resident();

// The path of this program.
std::string own_executable();
// Runs a command and returns what it wrote to standard output; ends the suite
// with a message if it fails.
std::string output_of(const std::string& command);

// --- Watchdog --------------------------------------------------------------

// Ends the suite with a message when one measured run takes far longer than
// any should (a peer that hangs, say a lost wake-up), instead of leaving it
// hanging. watch() marks the start of a run described by `what`; the run must
// end (the next watch(), or finished()) within the limit. A background thread
// looks once a second.
void watch(const std::string& what);
void finished();

// --- Rotation --------------------------------------------------------------

// One measured run of one peer (or of a reference such as a plain loop).
// Runs work() on `threads` threads that all begin together, once every one
// of them has started; the nanoseconds from their start to the last one's end.
template <class Work>
std::int64_t run_together_ns(unsigned threads, Work work) {
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      work();
    });
  }
  while (ready.load() != threads) std::this_thread::yield();
  const std::int64_t start = now_ns();
  go.store(true, std::memory_order_release);
  for (std::thread& worker : workers) worker.join();
  return now_ns() - start;
}

struct Runner {
  std::string name;
  std::function<void()> run;
};

// Runs every runner `repetitions` times, in the same process, each repetition
// starting one runner further along the list, so that none always runs first
// or right after the same neighbour; pauses (settle()) before each run, keeps
// the watchdog on it, and reports progress on standard error.
void run_rotated(const std::vector<Runner>& runners, unsigned repetitions, const std::string& what);

}  // namespace vexaryco_bench

#endif  // VEXARYCO_BENCH_SUPPORT_H
