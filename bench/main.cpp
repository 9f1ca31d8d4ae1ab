// The benchmark suite's driver: runs every workload on every peer, then
// writes results.csv, results.md (every figure) and summary.md (the README's
// table) into the output folder. scripts/bench.sh builds it, runs it and
// draws the plot from the CSV.
//
//   vexaryco_bench [--quick] [--out FOLDER] [--only WORKLOAD[,WORKLOAD...]] [--threads N[,N...]]
//
// The thread counts default to 1, 2, 4, 8 and the number of CPUs this
// process may use (its affinity mask and cgroup quota: `taskset -c 0-3`
// makes that 4), those above it left out; --threads gives them instead.
//   vexaryco_bench --memory-child PEER THREADS TASKS   (used by the suite)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config.h"
#include "report.h"
#include "results.h"
#include "support.h"
#include "workloads/workloads.h"

namespace {

using namespace vexaryco_bench;

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: vexaryco_bench [--quick] [--out FOLDER]\n"
               "                      [--only tiny,cpu,fine,batches,spawn,memory,mutex,ends,stop,stop_latency,range_ends,team]\n"
               "                      [--threads 1,2,4,8]\n");
  std::exit(2);
}

bool wanted(const std::string& only, const std::string& workload) {
  if (only.empty()) return true;
  const std::string list = "," + only + ",";
  return list.find("," + workload + ",") != std::string::npos;
}

// "1,2,4,8" as those counts; an empty list for anything else.
std::vector<unsigned> parse_counts(const std::string& text) {
  std::vector<unsigned> counts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string item = text.substr(start, comma - start);
    if (item.empty() || item.find_first_not_of("0123456789") != std::string::npos || item.size() > 4) return {};
    const unsigned n = static_cast<unsigned>(std::stoul(item));
    if (n == 0) return {};
    counts.push_back(n);
    start = comma + 1;
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--memory-child") {
    if (args.size() != 4) usage();
    return memory_child(args[1], static_cast<unsigned>(std::stoul(args[2])), std::stoull(args[3]));
  }
  bool quick = false;
  std::string out = ".";
  std::string only;
  std::vector<unsigned> threads;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--quick") {
      quick = true;
    } else if (args[i] == "--out" && i + 1 < args.size()) {
      out = args[++i];
    } else if (args[i] == "--only" && i + 1 < args.size()) {
      only = args[++i];
    } else if (args[i] == "--threads" && i + 1 < args.size()) {
      threads = parse_counts(args[++i]);
      if (threads.empty()) usage();
    } else {
      usage();
    }
  }

  const Config config = make_config(quick, threads);
  Machine machine = describe_machine();
  std::string counts;
  for (unsigned n : config.thread_counts) counts += (counts.empty() ? "" : ",") + std::to_string(n);
  std::fprintf(stderr,
               "benchmark suite (%s run): this process may use %u of the machine's %u CPUs; threads %s; "
               "load average %s\n",
               quick ? "quick" : "full", machine.usable_cpus, machine.machine_cpus, counts.c_str(),
               machine.load_at_start.c_str());
  const auto start = now_ns();
  Results results;
  if (wanted(only, "tiny")) run_tiny(config, results);
  if (wanted(only, "cpu")) run_cpu(config, results);
  if (wanted(only, "fine")) run_fine(config, results);
  if (wanted(only, "batches")) run_batches(config, results);
  if (wanted(only, "spawn")) run_spawn(config, results);
  if (wanted(only, "memory")) run_memory(config, results, own_executable());
  if (wanted(only, "mutex")) run_mutex(config, results);
  if (wanted(only, "ends")) run_ends(config, results);
  if (wanted(only, "stop")) run_stop(config, results);
  if (wanted(only, "stop_latency")) run_stop_latency(config, results);
  if (wanted(only, "team")) run_team(config, results);
  if (wanted(only, "range_ends")) run_range_ends(config, results);
  machine.load_at_end = load_average();

  results.write_csv(out + "/results.csv");
  write_report(results, config, machine, out + "/summary.md", out + "/results.md");
  std::fprintf(stderr, "done in %.0f s; wrote %s/results.csv, results.md and summary.md\n",
               static_cast<double>(now_ns() - start) / 1e9, out.c_str());
  return 0;
}
