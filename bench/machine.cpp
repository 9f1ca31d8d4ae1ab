/*
 * Gathers a description of the machine and the build for the report. System facts come from files
 * under /proc, while compiler, build type and library versions are fixed when this file is
 * compiled. The load average can be read again on its own after the run.
 */
#include "machine.h"

#include <omp.h>
#include <tbb/version.h>

#include <boost/version.hpp>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef VEXARYCO_BENCH_BUILD_TYPE
#define VEXARYCO_BENCH_BUILD_TYPE "unknown"
#endif

namespace vexaryco_bench {
namespace {

// Gives an empty string when the file cannot be opened, as the failed stream leaves line
// untouched.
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
    // Takes the first processor's entry only; text after the colon is kept without its leading
    // spaces.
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
  machine.cores = std::thread::hardware_concurrency();
  machine.cpu_model = cpu_model();
  machine.system = "Linux " + first_line("/proc/sys/kernel/osrelease");
  machine.compiler = compiler();
  machine.build_type = VEXARYCO_BENCH_BUILD_TYPE;
  std::ostringstream peers;
  std::string boost = BOOST_LIB_VERSION;
  for (char& c : boost) {
    // BOOST_LIB_VERSION separates its parts with underscores, so 1_74 is shown as 1.74.
    if (c == '_') c = '.';
  }
  peers << "oneTBB " << TBB_VERSION_MAJOR << '.' << TBB_VERSION_MINOR << ", Boost " << boost << ", OpenMP "
        << _OPENMP;
  machine.peers = peers.str();
  char date[32];
  const std::time_t now = std::time(nullptr);
  // The formatted text takes 20 characters and a terminator, which fits the 32 bytes.
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  machine.date = date;
  machine.load_at_start = load_average();
  return machine;
}

}  // namespace vexaryco_bench
