#include "support.h"

#include <omp.h>
#include <tbb/version.h>
#include <unistd.h>

#include <boost/version.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "usable_cpus.h"

#ifndef VEXARYCO_BENCH_BUILD_TYPE
#define VEXARYCO_BENCH_BUILD_TYPE "unknown"
#endif

namespace vexaryco_bench {

// --- Statistics ------------------------------------------------------------

Summary summarise(std::vector<double> samples) {
  Summary summary;
  if (samples.empty()) return summary;
  std::sort(samples.begin(), samples.end());
  const std::size_t middle = samples.size() / 2;
  summary.median = samples.size() % 2 == 1 ? samples[middle] : (samples[middle - 1] + samples[middle]) / 2;
  summary.min = samples.front();
  summary.max = samples.back();
  return summary;
}

// --- Machine ---------------------------------------------------------------

namespace {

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

std::string compiler() {
#if defined(__clang__)
  return std::string("clang++ ") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("g++ ") + __VERSION__;
#else
  return "unknown";
#endif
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

WatchState& watch_state() {
  static WatchState* instance = [] {
    auto* s = new WatchState;  // never destroyed: the watching thread outlives main
    std::thread([s] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->watching && std::chrono::steady_clock::now() - s->started > watch_limit) {
          std::fprintf(stderr, "\nbenchmark suite stopped: %s has not finished after %lld s\n", s->what.c_str(),
                       static_cast<long long>(watch_limit.count()));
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
      const Runner& runner = runners[(repetition + k) % runners.size()];
      watch(runner.name + ", " + what + ", repetition " + std::to_string(repetition + 1));
      runner.run();
    }
  }
  finished();
  std::fprintf(stderr, "  %-28s %6.1f s\n", what.c_str(), static_cast<double>(now_ns() - start) / 1e9);
}

}  // namespace vexaryco_bench
