#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace vexaryco_bench {
namespace {

std::string number(double value) {
  char text[32];
  const double magnitude = std::fabs(value);
  if (magnitude >= 100) {
    std::snprintf(text, sizeof text, "%.0f", value);
  } else if (magnitude >= 10) {
    std::snprintf(text, sizeof text, "%.1f", value);
  } else {
    std::snprintf(text, sizeof text, "%.2f", value);
  }
  return text;
}

// 1000000 as 1,000,000.
std::string count(std::uint64_t value) {
  std::string digits = std::to_string(value);
  for (std::size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
  return digits;
}

std::vector<PeerName> peers_of(const std::vector<const Row*>& rows) {
  std::vector<PeerName> peers;
  for (const Row* row : rows) {
    if (std::none_of(peers.begin(), peers.end(), [&](const PeerName& p) { return p.id == row->peer.id; })) {
      peers.push_back(row->peer);
    }
  }
  return peers;
}

std::vector<unsigned> threads_of(const std::vector<const Row*>& rows) {
  std::vector<unsigned> threads;
  for (const Row* row : rows) {
    if (std::find(threads.begin(), threads.end(), row->threads) == threads.end()) threads.push_back(row->threads);
  }
  std::sort(threads.begin(), threads.end());
  return threads;
}

// A table of one workload's metric: a line per thread count, a column per
// peer; each cell the median and, but for the base peer, its ratio to the
// base peer (the median of the repetitions' ratios); with `spread`, also the
// lowest and highest sample.
void table(std::ostream& out, const Results& results, const std::string& workload, const std::string& metric,
           const std::string& title, bool spread) {
  const std::vector<const Row*> rows = results.rows_of(workload, metric);
  if (rows.empty()) return;
  const Measure& measure = rows.front()->measure;
  const std::vector<PeerName> peers = peers_of(rows);
  std::string base_label = measure.base_peer;
  for (const PeerName& peer : peers) {
    if (peer.id == measure.base_peer) base_label = peer.label;
  }
  out << "**" << title << "** (median " << measure.unit << (measure.higher_is_better ? ", higher" : ", lower")
      << " is better";
  if (spread) out << "; [lowest–highest]";
  out << "; in parentheses: ÷ " << base_label << ", the median of the repetitions' ratios)\n\n| n |";
  for (const PeerName& peer : peers) out << ' ' << peer.label << " |";
  out << "\n|---:|";
  for (std::size_t i = 0; i < peers.size(); ++i) out << "---:|";
  out << '\n';
  for (unsigned threads : threads_of(rows)) {
    out << "| " << threads << " |";
    for (const PeerName& peer : peers) {
      const Row* row = results.find(workload, metric, peer.id, threads);
      if (row == nullptr) {
        out << " |";
        continue;
      }
      const Summary s = row->summary();
      out << ' ' << number(s.median);
      if (spread) out << " [" << number(s.min) << "–" << number(s.max) << "]";
      const double ratio = results.ratio_to_base(*row);
      if (peer.id != measure.base_peer && ratio != 0) out << " (" << number(ratio) << ")";
      out << " |";
    }
    out << '\n';
  }
  out << '\n';
}

double median_of(const Results& results, const std::string& workload, const std::string& metric,
                 const std::string& peer, unsigned threads) {
  const Row* row = results.find(workload, metric, peer, threads);
  return row == nullptr ? 0 : row->summary().median;
}

// peer's figure over base's, taken within each repetition (Results::ratio);
// 0 when either is missing.
double ratio_of(const Results& results, const std::string& workload, const std::string& metric,
                const std::string& peer, const std::string& base, unsigned threads) {
  const Row* row = results.find(workload, metric, peer, threads);
  const Row* base_row = results.find(workload, metric, base, threads);
  return row == nullptr || base_row == nullptr ? 0 : Results::ratio(*row, *base_row);
}

class Targets {
 public:
  explicit Targets(std::ostream& out) : out_(out) {
    out_ << "| target | n | measured | bound | met |\n|---|---:|---:|---:|:---:|\n";
  }

  // Adds a line unless a figure is missing.
  void ratio(const std::string& what, unsigned threads, double numerator, double denominator, double bound,
             bool at_most, const std::string& bound_text = "") {
    if (numerator == 0 || denominator == 0) return;
    const double value = numerator / denominator;
    const bool met = at_most ? value <= bound : value >= bound;
    char measured[32];
    std::snprintf(measured, sizeof measured, "%.3g", value);
    char limit[32];
    std::snprintf(limit, sizeof limit, "%s %g", at_most ? "≤" : "≥", bound);
    out_ << "| " << what << " | " << threads << " | " << measured << " | "
         << (bound_text.empty() ? std::string(limit) : bound_text) << " | "
         << (met ? "yes" : "**no**") << " |\n";
  }

 private:
  std::ostream& out_;
};

// The bound a target table gives at n, for n = 1, 2, 4, 8 (0: none).
double bound_at(unsigned n, const double (&bounds)[4]) {
  switch (n) {
    case 1: return bounds[0];
    case 2: return bounds[1];
    case 4: return bounds[2];
    case 8: return bounds[3];
    default: return 0;
  }
}

void targets(std::ostream& out, const Results& results, const Config& config) {
  const std::string lib = "rycotaskmanager";
  Targets t(out);
  // Fine-grained and uneven work: the range helpers' default schedule
  // against OpenMP's dynamic loop, then the stretch against oneTBB's
  // parallel_for with its default partitioner.
  struct FineTarget {
    const char* metric;
    const char* items;
    double bound;
  };
  const FineTarget fine[] = {{"1us", "1 µs items", 1.0},
                             {"10us", "10 µs items", 1.0},
                             {"mandel_pixel", "Mandelbrot by pixel", 0.7},
                             {"mandel_row", "Mandelbrot by row", 1.02}};
  const std::string range = "range_guided";
  for (const FineTarget& target : fine) {
    for (unsigned n : config.thread_counts) {
      if (n != 1 && n != 2 && n != 4 && n != 8) continue;
      t.ratio(std::string("fine, ") + target.items + ": run_range_and_wait ÷ OpenMP parallel for schedule(dynamic, 1) (time)",
              n, ratio_of(results, "fine", target.metric, range, "openmp_for", n), 1.0, target.bound, true);
    }
  }
  for (const FineTarget& target : fine) {
    for (unsigned n : config.thread_counts) {
      if (n != 1 && n != 2 && n != 4 && n != 8) continue;
      t.ratio(std::string("fine, ") + target.items + ": run_range_and_wait ÷ oneTBB parallel_for auto (time; stretch)",
              n, ratio_of(results, "fine", target.metric, range, "tbb_parallel_for_auto", n), 1.0, 1.05, true);
    }
  }
  const double tiny[4] = {1.0, 0.4, 0.3, 0.3};
  const double spawn[4] = {0.8, 0.3, 0.4, 0.5};
  for (unsigned n : config.thread_counts) {
    if (bound_at(n, tiny) == 0) continue;
    const std::string model = n == 1 ? "list_model" : "deque_model";
    t.ratio(std::string("tiny: library ÷ ") + (n == 1 ? "std::list" : "std::deque") + " model (total time)", n,
            ratio_of(results, "tiny", "total", lib, model, n), 1.0, bound_at(n, tiny), true);
  }
  for (unsigned n : config.thread_counts) {
    if (bound_at(n, spawn) == 0) continue;
    t.ratio("spawn: library ÷ std::deque model (total time)", n,
            ratio_of(results, "spawn", "total", lib, "deque_model", n), 1.0, bound_at(n, spawn), true);
  }
  const double batches[4] = {1.0, 1.0, 1.0, 1.0};
  for (unsigned n : config.thread_counts) {
    if (bound_at(n, batches) == 0) continue;
    t.ratio("batches: library round ÷ creating and joining n threads", n,
            ratio_of(results, "batches", "round", lib, "thread_create_join", n), 1.0, bound_at(n, batches), true);
  }
  for (unsigned n : {2u, 4u, 8u}) {
    // Throughput ratio: the inverse of the time ratio.
    t.ratio("mutex contended: RyCoMutex ÷ std::mutex (throughput)", n,
            ratio_of(results, "mutex", "contended", "std_mutex", "rycomutex", n), 1.0, 2.0, false);
  }
  const unsigned fair_n = config.fairness_threads;
  char fair_what[96];
  std::snprintf(fair_what, sizeof fair_what, "mutex fairness: RyCoMutex's least thread, %% of a fair share (%g s)",
                config.fairness_seconds);
  t.ratio(fair_what, fair_n, median_of(results, "mutex", "fairness", "rycomutex", fair_n), 1.0, 50, false);
  t.ratio("mutex uncontended: RyCoMutex ÷ std::mutex (time per lock+unlock)", 1,
          ratio_of(results, "mutex", "uncontended", "rycomutex", "std_mutex", 1), 1.0, 1.0, true);
  for (unsigned n : config.cpu_thread_counts) {
    if (n >= config.cores) continue;
    const double share = median_of(results, "cpu", "of_limit", lib, n);
    t.ratio("cpu: library speedup, % of n", n, share, 1.0, 95, false);
    const double models = std::max(median_of(results, "cpu", "of_limit", "list_model", n),
                                   median_of(results, "cpu", "of_limit", "deque_model", n));
    t.ratio("cpu: library ÷ the better model (speedup)", n, share, models, 1.0, false);
  }
  // The team's fork-join runs against the peers that keep their threads,
  // and its range helpers against the manager's on the fine workload.
  struct TeamTarget {
    const char* metric;
    const char* what;
    const char* base;
    double bound;
  };
  const TeamTarget team[] = {
      {"empty", "team, a run with no work: RyCoTeam ÷ OpenMP parallel region", "openmp", 1.0},
      {"items10us", "team, 64 items of 10 µs: RyCoTeam ÷ OpenMP schedule(dynamic, 1)", "openmp", 1.05},
      {"loop4096", "team, a trivial loop of 4,096 indices: RyCoTeam, chunk body ÷ oneTBB parallel_for", "tbb", 1.0}};
  for (const TeamTarget& target : team) {
    const std::string peer = std::string(target.metric) == "loop4096" ? "rycoteam_chunks" : "rycoteam";
    for (unsigned n : config.thread_counts) {
      if (n != 1 && n != 2 && n != 4 && n != 8) continue;
      t.ratio(std::string(target.what) + " (time per run)", n,
              ratio_of(results, "team", target.metric, peer, target.base, n), 1.0, target.bound, true);
    }
  }
  for (const FineTarget& target : fine) {
    for (unsigned n : config.thread_counts) {
      if (n != 1 && n != 2 && n != 4 && n != 8) continue;
      t.ratio(std::string("fine, ") + target.items + ": run_range_and_wait on a team ÷ on a manager (time)", n,
              ratio_of(results, "fine", target.metric, "team_guided", range, n), 1.0, 1.0, true);
    }
  }
  const unsigned memory_n = config.largest_count();
  t.ratio("memory: library peak ÷ std::list model", memory_n,
          ratio_of(results, "memory", "peak", lib, "list_model", memory_n), 1.0, 1.0, true);
  out << '\n';
}

void machine_line(std::ostream& out, const Config& config, const Machine& machine) {
  out << "Measured " << machine.date << " on " << machine.usable_cpus << " of the machine's " << machine.machine_cpus
      << " CPUs (those this process may use; " << machine.cpu_model << "), "
      << machine.system << "; " << machine.compiler << ", " << machine.build_type << " build; "
      << machine.peers << ". ";
  if (machine.line_transfer_ns > 0) {
    char transfer[160];
    std::snprintf(transfer, sizeof transfer,
                  "A cache line written on one of these CPUs reaches another in %.0f ns (median over pairs). ",
                  machine.line_transfer_ns);
    out << transfer;
  }
  out << (config.quick ? "Quick run" : "Full run") << ", " << config.repetitions << " repetitions (fine: "
      << config.fine_repetitions << "; memory: " << config.memory_repetitions
      << ", each in a fresh process). Load average "
      << machine.load_at_start << " at the start and " << machine.load_at_end
      << " at the end: on a shared machine absolute figures drift; the ratios, taken within each repetition, "
         "drift less.\n\n";
}

void fine_tables(std::ostream& out, const Results& results, const Config& config, bool spread) {
  for (const FineLevel& level : config.fine_levels) {
    char metric[16];
    std::snprintf(metric, sizeof metric, "%gus", level.microseconds);
    const double cost = median_of(results, "fine", std::string(metric) + "_cost", "serial_loop", 1);
    char title[160];
    std::snprintf(title, sizeof title,
                  "fine: one item per pixel, about %g µs each (%.3g µs measured on one thread), %s items a run",
                  level.microseconds, cost, count(level.items()).c_str());
    table(out, results, "fine", metric, title, spread);
  }
  struct Cut {
    const char* metric;
    const char* by;
    std::uint64_t items;
  };
  const Cut cuts[] = {{"mandel_pixel", "pixel", std::uint64_t{config.mandelbrot_width} * config.mandelbrot_height},
                      {"mandel_row", "row", config.mandelbrot_height}};
  for (const Cut& cut : cuts) {
    const double cost = median_of(results, "fine", std::string(cut.metric) + "_cost", "serial_loop", 1);
    char title[200];
    std::snprintf(title, sizeof title,
                  "fine: the Mandelbrot set %ux%u (limit %u), one item per %s (%.3g µs each on average, measured "
                  "on one thread), %s items a run",
                  config.mandelbrot_width, config.mandelbrot_height, config.mandelbrot_limit, cut.by, cost,
                  count(cut.items).c_str());
    table(out, results, "fine", cut.metric, title, spread);
  }
}

void team_tables(std::ostream& out, const Results& results, bool spread) {
  table(out, results, "team", "empty", "team: a fork-join run with no work", spread);
  table(out, results, "team", "tiny64", "team: a loop of 64 tiny items", spread);
  table(out, results, "team", "items10us", "team: a loop of 64 items of 10 µs", spread);
  table(out, results, "team", "loop4096", "team: a trivial loop of 4,096 indices", spread);
  table(out, results, "team", "idle_first_50ms", "team: processor time of the process in the 50 ms after a run",
        spread);
  table(out, results, "team", "idle_then_500ms", "team: processor time of the process in the 500 ms after those",
        spread);
}

std::string fairness_title(const Config& config) {
  char title[128];
  std::snprintf(title, sizeof title, "mutex fairness: %u threads on one mutex for %g s, the least thread's share",
                config.fairness_threads, config.fairness_seconds);
  return title;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  if (!file) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(EXIT_FAILURE);
  }
}

}  // namespace

void write_report(const Results& results, const Config& config, const Machine& machine,
                  const std::string& summary_path, const std::string& full_path) {
  std::ostringstream summary;
  machine_line(summary, config, machine);
  summary << "Targets of the task manager's design, each a ratio measured in the same run:\n\n";
  targets(summary, results, config);
  table(summary, results, "tiny", "total", "tiny: " + count(config.tiny_tasks) + " empty tasks added, then run",
        false);
  table(summary, results, "spawn", "total",
        "spawn: tasks adding two children, " + std::to_string(config.spawn_depth) + " levels deep", false);
  table(summary, results, "batches", "round",
        "batches: " + count(config.batch_rounds) + " rounds of " + count(config.batch_size) +
            " tiny tasks, a run each",
        false);
  table(summary, results, "cpu", "of_limit", "cpu: speedup over one thread as a share of n", false);
  fine_tables(summary, results, config, false);
  table(summary, results, "mutex", "uncontended", "mutex, one thread", false);
  table(summary, results, "mutex", "contended", "mutex, n threads on one mutex", false);
  table(summary, results, "mutex", "fairness", fairness_title(config), false);
  table(summary, results, "stop", "total", "stop: 100 sleeping threads stopped, in total", false);
  table(summary, results, "memory", "per_task",
        "memory: peak with " + count(config.memory_tasks) + " tiny tasks queued, per task", false);
  team_tables(summary, results, false);
  write_file(summary_path, summary.str());

  std::ostringstream full;
  full << "# Benchmark results\n\n";
  machine_line(full, config, machine);
  targets(full, results, config);
  table(full, results, "tiny", "add", "tiny, adding", true);
  table(full, results, "tiny", "run", "tiny, running", true);
  table(full, results, "tiny", "total", "tiny, in total", true);
  table(full, results, "spawn", "total", "spawn", true);
  table(full, results, "batches", "round", "batches", true);
  table(full, results, "cpu", "time", "cpu, time", true);
  table(full, results, "cpu", "speedup", "cpu, speedup", true);
  table(full, results, "cpu", "of_limit", "cpu, speedup as a share of n", true);
  fine_tables(full, results, config, true);
  table(full, results, "mutex", "uncontended", "mutex, one thread", true);
  table(full, results, "mutex", "contended", "mutex, n threads", true);
  table(full, results, "mutex", "fairness", fairness_title(config), true);
  table(full, results, "mutex", "fair_throughput", "mutex, throughput of the fairness runs", true);
  table(full, results, "stop", "total", "stop: 100 sleeping threads stopped", true);
  table(full, results, "memory", "peak", "memory, peak above the starting size", true);
  table(full, results, "memory", "per_task", "memory, per task", true);
  team_tables(full, results, true);
  table(full, results, "range_ends", "request", "range_ends: from a stop request to the loop's return", true);
  table(full, results, "range_ends", "throw", "range_ends: from a throw to the loop's return", true);
  table(full, results, "range_ends", "reduce", "range_ends: a sum of doubles", true);
  write_file(full_path, full.str());
}

}  // namespace vexaryco_bench
