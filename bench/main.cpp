// The benchmark suite's driver: runs every workload on every peer, then
// writes results.csv, results.md (every figure) and summary.md (the README's
// table) into the output folder. scripts/bench.sh builds it, runs it and
// draws the plot from the CSV.
//
//   vexaryco_bench [--quick] [--out FOLDER] [--only WORKLOAD[,WORKLOAD...]]
//   vexaryco_bench --memory-child PEER THREADS TASKS   (used by the suite)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "clock.h"
#include "config.h"
#include "machine.h"
#include "process_memory.h"
#include "report.h"
#include "results.h"
#include "workloads.h"

namespace {

using namespace vexaryco_bench;

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: vexaryco_bench [--quick] [--out FOLDER] [--only tiny,cpu,batches,spawn,memory,mutex]\n");
  std::exit(2);
}

bool wanted(const std::string& only, const std::string& workload) {
  if (only.empty()) return true;
  const std::string list = "," + only + ",";
  return list.find("," + workload + ",") != std::string::npos;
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
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--quick") {
      quick = true;
    } else if (args[i] == "--out" && i + 1 < args.size()) {
      out = args[++i];
    } else if (args[i] == "--only" && i + 1 < args.size()) {
      only = args[++i];
    } else {
      usage();
    }
  }

  const Config config = make_config(quick);
  Machine machine = describe_machine();
  std::fprintf(stderr, "benchmark suite (%s run) on %u cores, load average %s\n", quick ? "quick" : "full",
               config.cores, machine.load_at_start.c_str());
  const auto start = now_ns();
  Results results;
  if (wanted(only, "tiny")) run_tiny(config, results);
  if (wanted(only, "cpu")) run_cpu(config, results);
  if (wanted(only, "batches")) run_batches(config, results);
  if (wanted(only, "spawn")) run_spawn(config, results);
  if (wanted(only, "memory")) run_memory(config, results, own_executable());
  if (wanted(only, "mutex")) run_mutex(config, results);
  machine.load_at_end = load_average();

  results.write_csv(out + "/results.csv");
  write_report(results, config, machine, out + "/summary.md", out + "/results.md");
  std::fprintf(stderr, "done in %.0f s; wrote %s/results.csv, results.md and summary.md\n",
               static_cast<double>(now_ns() - start) / 1e9, out.c_str());
  return 0;
}
