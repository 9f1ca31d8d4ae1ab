/*
 * Describes the machine, reads process memory, runs the peers in rotation and ends the process
 * when a run hangs. describe_machine() draws on /proc, compile-time macros and a flag passed
 * between pinned threads, whose timings go through summarise(). run_rotated() calls watch() before
 * each run and finished() after the last; both write a mutex-guarded state that a detached thread
 * polls. Several readings fall back to "unknown" or -1, while own_executable() and output_of()
 * exit on failure.
 */
#include "support.h"

#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <tbb/version.h>
#include <unistd.h>

#include <boost/version.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "usable_cpus.h"

#ifndef VEXARYCO_BENCH_BUILD_TYPE
#define VEXARYCO_BENCH_BUILD_TYPE "unknown"
#endif

namespace vexaryco_bench {

// --- Statistics ------------------------------------------------------------

Summary summarise(std::vector<double> samples) {
  Summary summary;
  // The zeros returned here make spread_percent() give 0; front() and back() below need at least
  // one sample.
  if (samples.empty()) return summary;
  std::sort(samples.begin(), samples.end());
  const std::size_t middle = samples.size() / 2;
  // An even count averages the two middle samples: 4, 1, 3, 2 sorts to 1, 2, 3, 4, middle is 2,
  // and the median is (2 + 3) / 2 = 2.5.
  summary.median = samples.size() % 2 == 1 ? samples[middle] : (samples[middle - 1] + samples[middle]) / 2;
  summary.min = samples.front();
  summary.max = samples.back();
  return summary;
}

// --- Machine ---------------------------------------------------------------

namespace {

// A file that cannot be opened gives an empty string, not an error; load_average() relies on this
// to report "unknown".
std::string first_line(const char* path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

std::string cpu_model() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.compare(0, 10, "model name") == 0) {
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(line.find_first_not_of(' ', colon + 1));
    }
  }
  return "unknown";
}

// clang defines __GNUC__ too, so it has to be tested for first or it would be reported as g++.
std::string compiler() {
#if defined(__clang__)
  return std::string("clang++ ") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("g++ ") + __VERSION__;
#else
  return "unknown";
#endif
}

bool pin_to(pthread_t thread, std::size_t cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(thread, sizeof set, &set) == 0;
}

// One way of a flag passed back and forth between the calling thread, on
// `from`, and a thread on `to`: the time a written cache line takes to reach
// the other CPU. Timed once both threads are in place and have passed it a
// while. Negative when either thread cannot be placed.
double one_way_ns(std::size_t from, std::size_t to) {
  constexpr int warm_up = 2000;
  constexpr int round_trips = 20000;
  alignas(64) std::atomic<int> flag{0};
  // The calling thread stays pinned after the return; line_transfer_ns() saves its CPU set
  // beforehand and restores it.
  if (!pin_to(pthread_self(), from)) return -1;
  std::thread other([&] {
    // -1 says it could not be placed; the caller then does not pass the flag.
    if (!pin_to(pthread_self(), to)) {
      flag.store(-1, std::memory_order_release);
      return;
    }
    for (int i = 0; i < warm_up + round_trips; ++i) {
      // Round i sends 2i + 1 and waits for 2i + 2, so round 0 uses 1 and 2, round 1 uses 3 and 4.
      // No value comes back, so neither side can take an old one for its turn.
      flag.store(2 * i + 1, std::memory_order_release);
      while (flag.load(std::memory_order_acquire) != 2 * i + 2) {
      }
    }
  });
  double ns = -1;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < warm_up + round_trips; ++i) {
    int seen;
    while ((seen = flag.load(std::memory_order_acquire)) != 2 * i + 1 && seen != -1) {
    }
    if (seen == -1) break;
    // The clock starts once the first message after the warm-up has arrived, which is 4001, so
    // thread start-up and pinning are not timed.
    if (i == warm_up) start = std::chrono::steady_clock::now();
    flag.store(2 * i + 2, std::memory_order_release);
  }
  // After a failed pinning the loop above breaks without storing, so -1 is still in the flag and
  // ns keeps its negative value.
  if (flag.load(std::memory_order_acquire) != -1) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // A round trip moves the line twice, hence the division by 40000: 4 ms in all gives 100 ns one
    // way.
    ns = std::chrono::duration<double, std::nano>(elapsed).count() / (2.0 * round_trips);
  }
  // The other thread uses the local flag by reference, so it must end before this function
  // returns.
  other.join();
  return ns;
}

// The median one way over the pairs of the first CPU this process may use
// with each of the others; the calling thread's CPUs are put back after.
double line_transfer_ns() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
  std::vector<std::size_t> cpus;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  std::vector<double> samples;
  for (std::size_t i = 1; i < cpus.size(); ++i) {
    const double ns = one_way_ns(cpus[0], cpus[i]);
    // Pairs that could not be placed return -1 and are left out, so that they do not pull the
    // median down.
    if (ns > 0) samples.push_back(ns);
  }
  (void)pthread_setaffinity_np(pthread_self(), sizeof allowed, &allowed);
  return samples.empty() ? -1 : summarise(samples).median;
}

}  // namespace

std::string load_average() {
  std::istringstream fields(first_line("/proc/loadavg"));
  std::string one_minute;
  fields >> one_minute;
  return one_minute.empty() ? "unknown" : one_minute;
}

Machine describe_machine() {
  Machine machine;
  machine.machine_cpus = std::thread::hardware_concurrency();
  machine.usable_cpus = vexaryco_internal::usable_cpus();
  machine.cpu_model = cpu_model();
  machine.system = "Linux " + first_line("/proc/sys/kernel/osrelease");
  machine.compiler = compiler();
  machine.build_type = VEXARYCO_BENCH_BUILD_TYPE;
  std::ostringstream peers;
  std::string boost = BOOST_LIB_VERSION;
  for (char& c : boost) {
    if (c == '_') c = '.';
  }
  peers << "oneTBB " << TBB_VERSION_MAJOR << '.' << TBB_VERSION_MINOR << ", Boost " << boost << ", OpenMP "
        << _OPENMP;
  machine.peers = peers.str();
  char date[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  machine.date = date;
  machine.line_transfer_ns = line_transfer_ns();
  machine.load_at_start = load_average();
  return machine;
}

// --- Process memory --------------------------------------------------------

namespace {

long status_field_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    // Requiring the colon right after the name keeps a longer field name with the same beginning
    // from matching. strtol() then skips the blanks and stops at the unit.
    if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':') {
      return std::strtol(line.c_str() + length + 1, nullptr, 10);
    }
  }
  return -1;
}

}  // namespace

long resident_kib() { return status_field_kib("VmRSS"); }
long peak_resident_kib() { return status_field_kib("VmHWM"); }

bool reset_peak_resident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  // The buffered write reaches the kernel only here, so a refusal shows in the stream's state just
  // after.
  clear.flush();
  return static_cast<bool>(clear);
}

std::string own_executable() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) {
    std::fprintf(stderr, "cannot find this program's path in /proc/self/exe\n");
    std::exit(EXIT_FAILURE);
  }
  // readlink() adds no terminating null, so the length it returned marks the end of the path.
  return std::string(path, static_cast<std::size_t>(length));
}

std::string output_of(const std::string& command) {
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    std::fprintf(stderr, "benchmark suite stopped: cannot run %s\n", command.c_str());
    std::exit(EXIT_FAILURE);
  }
  std::string output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  // This is a wait status, not the plain exit code: a command that exits with 1 is reported as
  // 256.
  const int status = pclose(pipe);
  if (status != 0) {
    std::fprintf(stderr, "benchmark suite stopped: %s failed (status %d)\n", command.c_str(), status);
    std::exit(EXIT_FAILURE);
  }
  return output;
}

// --- Watchdog --------------------------------------------------------------

namespace {

constexpr auto watch_limit = std::chrono::seconds(300);

struct WatchState {
  std::mutex mutex;
  bool watching = false;
  std::string what;
  std::chrono::steady_clock::time_point started;
};

// The static initialiser runs once, on the first watch() or finished(), so one polling thread
// serves all later calls.
WatchState& watch_state() {
  static WatchState* instance = [] {
    auto* s = new WatchState;  // never destroyed: the watching thread outlives main
    std::thread([s] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Taken after the sleep and released at the end of each pass, so watch() and finished()
        // wait no longer than one check.
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->watching && std::chrono::steady_clock::now() - s->started > watch_limit) {
          std::fprintf(stderr, "\nbenchmark suite stopped: %s has not finished after %lld s\n", s->what.c_str(),
                       static_cast<long long>(watch_limit.count()));
          // _Exit() skips destructors and exit handlers, which might wait on the run that hangs.
          std::_Exit(EXIT_FAILURE);
        }
      }
    }).detach();
    return s;
  }();
  return *instance;
}

}  // namespace

void watch(const std::string& what) {
  WatchState& s = watch_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.watching = true;
  s.what = what;
  s.started = std::chrono::steady_clock::now();
}

void finished() {
  WatchState& s = watch_state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.watching = false;
}

// --- Rotation --------------------------------------------------------------

void run_rotated(const std::vector<Runner>& runners, unsigned repetitions, const std::string& what) {
  const auto start = now_ns();
  for (unsigned repetition = 0; repetition < repetitions; ++repetition) {
    for (std::size_t k = 0; k < runners.size(); ++k) {
      settle();
      // With three runners, repetition 0 runs 0, 1, 2 and repetition 1 runs 1, 2, 0.
      const Runner& runner = runners[(repetition + k) % runners.size()];
      watch(runner.name + ", " + what + ", repetition " + std::to_string(repetition + 1));
      runner.run();
    }
  }
  finished();
  std::fprintf(stderr, "  %-28s %6.1f s\n", what.c_str(), static_cast<double>(now_ns() - start) / 1e9);
}

}  // namespace vexaryco_bench
