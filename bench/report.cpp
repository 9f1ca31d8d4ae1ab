/*
 * Turns measured benchmark rows into two Markdown files, a short summary and a fuller report. Each
 * text is built in memory from the same pieces, namely a line on the machine, the target tables,
 * the table of fixed costs and then a table per metric, and is written to disk in one go. Figures
 * are looked up by workload, metric, peer and thread count. A lookup that finds nothing gives a
 * null row, which the helpers turn into 0 or an empty cell, and a table with no row to show prints
 * nothing. A run of some workloads only therefore still yields a well-formed report.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace vexaryco_bench {
namespace {

// Keeps about three significant digits: 123.4 gives 123, 12.34 gives 12.3 and 1.234 gives 1.23.
// The format is picked before rounding, so 99.96 prints as 100.0, and a figure below 0.005 prints
// as 0.00.
std::string number(double value) {
  char text[32];
  // The sign must not pick the format: by its own value -250 would fall through to the last branch
  // and print as -250.00.
  const double magnitude = std::fabs(value);
  if (magnitude >= 100) {
    std::snprintf(text, sizeof text, "%.0f", value);
  } else if (magnitude >= 10) {
    std::snprintf(text, sizeof text, "%.1f", value);
  } else {
    std::snprintf(text, sizeof text, "%.2f", value);
  }
  // The buffer is copied into the returned string, so nothing refers to the local array
  // afterwards.
  return text;
}

// 1000000 as 1,000,000.
std::string count(std::uint64_t value) {
  std::string digits = std::to_string(value);
  // Works from the right, so an insertion does not shift the places still to come. For 1000000, i
  // = 7 inserts at 4 (1000,000), i = 4 inserts at 1 (1,000,000), and i = 1 ends the loop. Stopping
  // at 3 keeps 100000 from gaining a leading comma and i from wrapping below zero.
  for (std::size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, ",");
  return digits;
}

// The distinct peers in the order in which they first appear, which becomes the order of the
// table's columns. Peers are told apart by id; the label comes from the first row that has that
// id.
std::vector<PeerName> peers_of(const std::vector<const Row*>& rows) {
  std::vector<PeerName> peers;
  for (const Row* row : rows) {
    if (std::none_of(peers.begin(), peers.end(), [&](const PeerName& p) { return p.id == row->peer.id; })) {
      peers.push_back(row->peer);
    }
  }
  return peers;
}

// The distinct thread counts of the rows given, whichever peer they belong to. A count that one
// peer alone was measured at still gets a line, and the other peers' cells there stay empty.
std::vector<unsigned> threads_of(const std::vector<const Row*>& rows) {
  std::vector<unsigned> threads;
  for (const Row* row : rows) {
    if (std::find(threads.begin(), threads.end(), row->threads) == threads.end()) threads.push_back(row->threads);
  }
  // Rows may come in any order, while the table's lines are to run from the fewest threads to the
  // most.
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
  // Leaves before the title is written, so a workload that was not run leaves no trace. It also
  // guards rows.front() below, which needs at least one row.
  if (rows.empty()) return;
  // Unit, direction and base peer are read from the first row and stand for the whole table, so
  // the rows of one metric must agree on them.
  const Measure& measure = rows.front()->measure;
  const std::vector<PeerName> peers = peers_of(rows);
  // Starts as the bare id, so that the title can still name the base peer when that peer has no
  // row here and hence no label.
  std::string base_label = measure.base_peer;
  for (const PeerName& peer : peers) {
    if (peer.id == measure.base_peer) base_label = peer.label;
  }
  out << "**" << title << "** (median " << measure.unit << (measure.higher_is_better ? ", higher" : ", lower")
      << " is better";
  if (spread) out << "; [lowest–highest]";
  out << "; in parentheses: ÷ " << base_label << ", the median of the repetitions' ratios)\n\n| n |";
  for (const PeerName& peer : peers) out << ' ' << peer.label << " |";
  // Markdown wants as many cells in this line as in the header: one for n and one for each peer.
  // The trailing colon aligns the figures to the right.
  out << "\n|---:|";
  for (std::size_t i = 0; i < peers.size(); ++i) out << "---:|";
  out << '\n';
  for (unsigned threads : threads_of(rows)) {
    out << "| " << threads << " |";
    for (const PeerName& peer : peers) {
      const Row* row = results.find(workload, metric, peer.id, threads);
      // A peer without a row at this count still gets its cell, or the figures after it would
      // slide under the wrong heading.
      if (row == nullptr) {
        out << " |";
        continue;
      }
      const Summary s = row->summary();
      out << ' ' << number(s.median);
      if (spread) out << " [" << number(s.min) << "–" << number(s.max) << "]";
      // A ratio of 0 means there is none to show. With a median of 12.3 and a ratio of 0.85 the
      // cell reads 12.3 (0.85); the base peer's own ratio is left out, as it would compare the
      // peer with itself.
      const double ratio = results.ratio_to_base(*row);
      if (peer.id != measure.base_peer && ratio != 0) out << " (" << number(ratio) << ")";
      out << " |";
    }
    out << '\n';
  }
  out << '\n';
}

// One line of a table of the library beside one peer: the library's row and
// the peer's, both of one thread count; the metric may differ line by line.
struct PairLine {
  // The text of the line's first cell. The fields are filled by position in the braced lists
  // below, so their order must not change without changing those lists too.
  std::string what;
  std::string workload;
  std::string metric;
  std::string library;
  std::string peer;  // empty: the library only
  unsigned threads;
};

// A table of figures measured once per shape rather than per thread count:
// a line per case, the library's median and the peer's, and the library's
// over the peer's (the median of the repetitions' ratios); with `spread`,
// also the lowest and highest sample.
void pair_table(std::ostream& out, const Results& results, const std::string& title, const std::string& library,
                const std::string& peer, const std::vector<PairLine>& lines, bool spread) {
  // The first library row found supplies the unit for the title, so the lines of one table must
  // share a unit. Peers are not looked at here: a table for which only the peer was measured is
  // not printed.
  const Row* first = nullptr;
  for (const PairLine& line : lines) {
    if (first == nullptr) first = results.find(line.workload, line.metric, line.library, line.threads);
  }
  if (first == nullptr) return;
  out << "**" << title << "** (median " << first->measure.unit << ", lower is better";
  if (spread) out << "; [lowest–highest]";
  out << "; the ratio is the median of the repetitions' ratios)\n\n| case | " << library << " | " << peer << " | "
      << library << " ÷ " << peer << " |\n|---|---:|---:|---:|\n";
  // Formats one side of a line. A null row gives an empty string, which keeps the number of cells
  // right when one side is missing.
  auto cell = [&](const Row* row) {
    if (row == nullptr) return std::string();
    const Summary s = row->summary();
    std::string text = number(s.median);
    if (spread) text += " [" + number(s.min) + "–" + number(s.max) + "]";
    return text;
  };
  for (const PairLine& line : lines) {
    const Row* row = results.find(line.workload, line.metric, line.library, line.threads);
    const Row* peer_row = line.peer.empty() ? nullptr : results.find(line.workload, line.metric, line.peer, line.threads);
    // A line needs at least one of the two figures. With just one, it is printed with the other
    // cell and the ratio empty.
    if (row == nullptr && peer_row == nullptr) continue;
    // Both rows must exist before they can be compared; 0 marks that there is no ratio and is
    // printed as an empty cell.
    const double ratio = row != nullptr && peer_row != nullptr ? Results::ratio(*row, *peer_row) : 0;
    out << "| " << line.what << " | " << cell(row) << " | " << cell(peer_row) << " | "
        << (ratio == 0 ? std::string() : number(ratio)) << " |\n";
  }
  out << '\n';
}

// The median of one row, or 0 when there is no such row. Targets::ratio takes that 0 as a sign to
// leave the line out, so callers need no check of their own.
double median_of(const Results& results, const std::string& workload, const std::string& metric,
                 const std::string& peer, unsigned threads) {
  const Row* row = results.find(workload, metric, peer, threads);
  return row == nullptr ? 0 : row->summary().median;
}

// peer's figure over base's, taken within each repetition (Results::ratio);
// 0 when either is missing.
double ratio_of(const Results& results, const std::string& workload, const std::string& metric,
                const std::string& peer, const std::string& base, unsigned threads) {
  // Both rows are looked up at the same thread count. The order of the arguments sets the
  // direction: for times, a result below 1 means that peer was faster than base.
  const Row* row = results.find(workload, metric, peer, threads);
  const Row* base_row = results.find(workload, metric, base, threads);
  return row == nullptr || base_row == nullptr ? 0 : Results::ratio(*row, *base_row);
}

// The same across two metrics: the row of (workload, metric, peer) over the
// row of (workload, base_metric, base) at the same thread count.
double ratio_across(const Results& results, const std::string& workload, const std::string& metric,
                    const std::string& peer, const std::string& base_metric, const std::string& base,
                    unsigned threads) {
  // Needed where the two sides are stored under different metrics, as with the 100 bodies stopped
  // by force: the library's after_deadline, which leaves out the grace, is set against the total
  // of the cancelling peer.
  const Row* row = results.find(workload, metric, peer, threads);
  const Row* base_row = results.find(workload, base_metric, base, threads);
  return row == nullptr || base_row == nullptr ? 0 : Results::ratio(*row, *base_row);
}

// The thread counts that the target tables and the fixed costs deal with. A run may measure
// others; those still show in the tables of plain figures.
bool one_of_1248(unsigned n) { return n == 1 || n == 2 || n == 4 || n == 8; }

// Builds one table of targets. Lines are added with ratio() and held back, and finish() then
// writes heading and lines together, because whether the table has a line is known only at the
// end. The destructor writes nothing, so without the call to finish() the table is lost, and a
// second call would print it again.
class Targets {
 public:
  // A table of targets under `heading`, written by finish() if it has a
  // line (a run of some workloads only may have none).
  Targets(std::ostream& out, std::string heading) : out_(out), heading_(std::move(heading)) {}

  void finish() {
    // An empty buffer reports position 0 and a failed stream reports -1; in both cases nothing is
    // written, not even the heading.
    if (lines_.tellp() <= 0) return;
    out_ << heading_ << "\n\n| target | n | measured | bound | met |\n|---|---:|---:|---:|:---:|\n"
         << lines_.str() << '\n';
  }

  // Adds a line unless a figure is missing. `held_by`, when given, names
  // what in the task manager's design keeps the figure from its bound: a
  // miss then reads as held by the design rather than as a miss.
  void ratio(const std::string& what, unsigned threads, double numerator, double denominator, double bound,
             bool at_most, const std::string& bound_text = "", const char* held_by = nullptr) {
    // 0 is how the lookups report a missing figure, so such a line is dropped instead of counted
    // as a miss. The test also keeps the division below from dividing by zero. Callers that
    // already hold a finished ratio pass it as the numerator with 1.0 as the denominator.
    if (numerator == 0 || denominator == 0) return;
    const double value = numerator / denominator;
    // The exact value is compared, not the printed one: a ratio of 1.004 against a bound of at
    // most 1 prints as 1 and is still a miss.
    const bool met = at_most ? value <= bound : value >= bound;
    char measured[32];
    std::snprintf(measured, sizeof measured, "%.3g", value);
    char limit[32];
    std::snprintf(limit, sizeof limit, "%s %g", at_most ? "≤" : "≥", bound);
    // held_by matters for a miss only. A line that meets its bound reads yes even when a reason
    // was passed along.
    const std::string verdict =
        met ? "yes" : held_by != nullptr ? std::string("held by the design (") + held_by + ")" : "**no**";
    // bound_text replaces just the printed bound, for instance to add a unit. The verdict still
    // comes from the number in bound, so the two must be kept in step.
    lines_ << "| " << what << " | " << threads << " | " << measured << " | "
           << (bound_text.empty() ? std::string(limit) : bound_text) << " | " << verdict << " |\n";
  }

 private:
  // Held by reference, so the stream must outlive this object up to the call to finish().
  std::ostream& out_;
  const std::string heading_;
  std::ostringstream lines_;
};

// The bound a target table gives at n, for n = 1, 2, 4, 8 (0: none).
double bound_at(unsigned n, const double (&bounds)[4]) {
  switch (n) {
    case 1: return bounds[0];
    case 2: return bounds[1];
    case 4: return bounds[2];
    case 8: return bounds[3];
    // Another count, such as 3 or 16, gives 0, which the loops below test in order to skip it.
    default: return 0;
  }
}

// The fine workload's levels that carry targets, and the bound of each
// against OpenMP's dynamic loop.
struct FineTarget {
  // The key the rows are stored under, not a caption: 1us is the name that fine_tables also forms
  // for a level of 1 microsecond. The caption is in items.
  const char* metric;
  const char* items;
  double bound;
};

// Must equal the number of entries in fine_targets(). Further entries would not compile, but with
// fewer the last elements would hold null pointers, which the callers add to strings.
constexpr std::size_t kFineTargets = 4;

// The array is static, so the pointer stays valid after the return. It carries no length; callers
// loop up to kFineTargets.
const FineTarget* fine_targets() {
  // The bounds are shares of the time OpenMP's loop takes: 0.7 asks for at most 70 % of it, while
  // 1.02 allows 2 % more.
  static const FineTarget fine[kFineTargets] = {{"1us", "1 µs items", 1.0},
                                                {"10us", "10 µs items", 1.0},
                                                {"mandel_pixel", "Mandelbrot by pixel", 0.7},
                                                {"mandel_row", "Mandelbrot by row", 1.02}};
  return fine;
}

// The targets, in three tables: those of the task manager's design, those of
// the team, the thread's start, the stop and the lock, and those of the
// loops' cancellation. A miss that the task manager's design itself holds
// (one lock per add and per take, n system threads made per pool run) is
// marked as such: those designs stay, so no change can meet those bounds.
void targets(std::ostream& out, const Results& results, const Config& config) {
  const std::string lib = "rycotaskmanager";
  // This reason and the next are handed to ratio() as held_by and show up in the report word for
  // word when a bound is missed.
  const char* const lock_per_task = "one lock per add and per take";
  const char* const threads_per_run = "n threads made per pool run";
  {
    Targets t(out, "Targets of the task manager's design, each a ratio measured in the same run:");
    // Fine-grained and uneven work: the range helpers' default schedule
    // against OpenMP's dynamic loop, then the stretch against oneTBB's
    // parallel_for with its default partitioner.
    const FineTarget* fine = fine_targets();
    const std::string range = "range_guided";
    for (std::size_t k = 0; k < kFineTargets; ++k) {
      for (unsigned n : config.thread_counts) {
        if (!one_of_1248(n)) continue;
        t.ratio(std::string("fine, ") + fine[k].items +
                    ": run_range_and_wait ÷ OpenMP parallel for schedule(dynamic, 1) (time)",
                n, ratio_of(results, "fine", fine[k].metric, range, "openmp_for", n), 1.0, fine[k].bound, true);
      }
    }
    for (std::size_t k = 0; k < kFineTargets; ++k) {
      for (unsigned n : config.thread_counts) {
        if (!one_of_1248(n)) continue;
        // The empty string leaves the printed bound as it is and is there to reach the last
        // argument. With one thread no reason is given, so a miss at n = 1 counts as a plain miss.
        t.ratio(std::string("fine, ") + fine[k].items + ": run_range_and_wait ÷ oneTBB parallel_for auto (time; stretch)",
                n, ratio_of(results, "fine", fine[k].metric, range, "tbb_parallel_for_auto", n), 1.0, 1.05, true, "",
                n > 1 ? threads_per_run : nullptr);
      }
    }
    // In the order bound_at expects, for n = 1, 2, 4, 8. At n = 2, for example, the library may
    // take at most 0.4 of the model's total time in tiny and 0.3 in spawn.
    const double tiny[4] = {1.0, 0.4, 0.3, 0.3};
    const double spawn[4] = {0.8, 0.3, 0.4, 0.5};
    for (unsigned n : config.thread_counts) {
      if (bound_at(n, tiny) == 0) continue;
      // One thread is compared with the list model, more threads with the deque model. The caption
      // below picks its text by the same condition, so the two must change together.
      const std::string model = n == 1 ? "list_model" : "deque_model";
      t.ratio(std::string("tiny: library ÷ ") + (n == 1 ? "std::list" : "std::deque") + " model (total time)", n,
              ratio_of(results, "tiny", "total", lib, model, n), 1.0, bound_at(n, tiny), true, "", lock_per_task);
    }
    for (unsigned n : config.thread_counts) {
      if (bound_at(n, spawn) == 0) continue;
      t.ratio("spawn: library ÷ std::deque model (total time)", n,
              ratio_of(results, "spawn", "total", lib, "deque_model", n), 1.0, bound_at(n, spawn), true, "",
              lock_per_task);
    }
    // The bound is the same for each count; the array is there so that bound_at can filter out
    // counts other than 1, 2, 4 and 8 as in the loops above.
    const double batches[4] = {1.0, 1.0, 1.0, 1.0};
    for (unsigned n : config.thread_counts) {
      if (bound_at(n, batches) == 0) continue;
      t.ratio("batches: library round ÷ creating and joining n threads", n,
              ratio_of(results, "batches", "round", lib, "thread_create_join", n), 1.0, bound_at(n, batches), true,
              "", threads_per_run);
    }
    // These counts are fixed rather than taken from the configuration; one that was not measured
    // has no row and its line drops out. The peers are swapped to turn times into throughput: 300
    // ns for std::mutex over 100 ns for RyCoMutex gives 3, which meets the bound of at least 2.
    for (unsigned n : {2u, 4u, 8u}) {
      // Throughput ratio: the inverse of the time ratio.
      t.ratio("mutex contended: RyCoMutex ÷ std::mutex (throughput)", n,
              ratio_of(results, "mutex", "contended", "std_mutex", "rycomutex", n), 1.0, 2.0, false);
    }
    const unsigned fair_n = config.fairness_threads;
    char fair_what[96];
    std::snprintf(fair_what, sizeof fair_what, "mutex fairness: RyCoMutex's least thread, %% of a fair share (%g s)",
                  config.fairness_seconds);
    // The figure is already a percentage, so it is divided by 1.0. The bound of 50 asks that the
    // thread served least gets at least half of a fair share.
    t.ratio(fair_what, fair_n, median_of(results, "mutex", "fairness", "rycomutex", fair_n), 1.0, 50, false);
    t.ratio("mutex uncontended: RyCoMutex ÷ std::mutex (time per lock+unlock)", 1,
            ratio_of(results, "mutex", "uncontended", "rycomutex", "std_mutex", 1), 1.0, 1.0, true);
    for (unsigned n : config.cpu_thread_counts) {
      // The targets apply only below the number of cores; the cpu tables still show the larger
      // counts.
      if (n >= config.cores) continue;
      const double share = median_of(results, "cpu", "of_limit", lib, n);
      t.ratio("cpu: library speedup, % of n", n, share, 1.0, 95, false);
      // A model without a row counts as 0 and loses to the other one. If both are missing the
      // maximum is 0, and ratio() leaves the line out.
      const double models = std::max(median_of(results, "cpu", "of_limit", "list_model", n),
                                     median_of(results, "cpu", "of_limit", "deque_model", n));
      // Unlike the other lines, this one divides one median by another instead of taking the
      // median of the repetitions' ratios, since the model to compare with is chosen by its
      // median.
      t.ratio("cpu: library ÷ the better model (speedup)", n, share, models, 1.0, false);
    }
    const unsigned memory_n = config.largest_count();
    t.ratio("memory: library peak ÷ std::list model", memory_n,
            ratio_of(results, "memory", "peak", lib, "list_model", memory_n), 1.0, 1.0, true);
    t.finish();
  }
  {
    Targets t(out, "Targets of the team, the thread's start, the stop of a blocked body and the lock, each a ratio "
                   "measured in the same run:");
    // The team's fork-join runs against the peers that keep their threads,
    // and its range helpers against the manager's on the fine workload.
    struct TeamTarget {
      // metric, peer and base are lookup keys, with peer over base giving the ratio. The caption
      // in what goes without the words on time per run, which the loop below adds.
      const char* metric;
      const char* what;
      const char* peer;
      const char* base;
      double bound;
    };
    const TeamTarget team[] = {
        {"empty", "team, a run with no work: RyCoTeam ÷ OpenMP parallel region", "rycoteam", "openmp", 1.0},
        {"items10us", "team, 64 items of 10 µs: RyCoTeam ÷ OpenMP schedule(dynamic, 1)", "rycoteam", "openmp", 1.05},
        {"loop4096", "team, a trivial loop of 4,096 indices: RyCoTeam, chunk body ÷ oneTBB parallel_for",
         "rycoteam_chunks", "tbb", 1.0}};
    for (const TeamTarget& target : team) {
      for (unsigned n : config.thread_counts) {
        if (!one_of_1248(n)) continue;
        t.ratio(std::string(target.what) + " (time per run)", n,
                ratio_of(results, "team", target.metric, target.peer, target.base, n), 1.0, target.bound, true);
      }
    }
    const FineTarget* fine = fine_targets();
    // Here both sides are the library's own, the team over the manager. The bounds in FineTarget
    // hold against OpenMP and are not used: at each level the team must simply take no longer than
    // the manager.
    for (std::size_t k = 0; k < kFineTargets; ++k) {
      for (unsigned n : config.thread_counts) {
        if (!one_of_1248(n)) continue;
        t.ratio(std::string("fine, ") + fine[k].items + ": run_range_and_wait on a team ÷ on a manager (time)", n,
                ratio_of(results, "fine", fine[k].metric, "team_guided", "range_guided", n), 1.0, 1.0, true);
      }
    }
    // For this workload n is the number of threads started together, one or eight, so the counts
    // are fixed and do not follow the configured ones.
    for (unsigned n : {1u, 8u}) {
      t.ratio(std::string("thread start: RyCoThread start + wait ÷ std::thread create + join, ") +
                  (n == 1 ? "one at a time" : "8 at once"),
              n, ratio_of(results, "ends", "thread_start", "rycothread", "std_thread", n), 1.0, 1.1, true);
    }
    const char* const shapes[][2] = {
        {"asleep", "asleep in sleep_for"}, {"condition", "in a condition-variable wait"}, {"pipe_read", "in a pipe read"}};
    for (const auto& shape : shapes) {
      const std::string id = shape[0];
      // The keys are put together from the shape's id: asleep gives the metric median_asleep, with
      // peer asleep over peer cancel_asleep. The median may be up to twice the peer's, the 99th
      // percentile below up to three times.
      t.ratio(std::string("stop of a body ") + shape[1] + ": RyCoThread::stop() ÷ pthread_cancel + join (median)", 1,
              ratio_of(results, "stop_latency", "median_" + id, id, "cancel_" + id, 1), 1.0, 2.0, true);
      t.ratio(std::string("stop of a body ") + shape[1] + ": RyCoThread::stop() ÷ pthread_cancel + join (p99)", 1,
              ratio_of(results, "stop_latency", "p99_" + id, id, "cancel_" + id, 1), 1.0, 3.0, true);
    }
    // The forced stops of stop_all_within after its grace, the part that
    // compares with cancelling: the grace is the caller's to choose.
    t.ratio("stop of 100 bodies ignoring the request: stop_all_within after its 1 ms grace ÷ pthread_cancel of all, "
            "then join of all",
            100, ratio_across(results, "stop", "after_deadline", "stop_all_forced", "total", "cancel_all", 100), 1.0,
            1.5, true);
    const char* const places[][2] = {{"static_main_thread", "static mutex, main thread"},
                                     {"local_main_thread", "local mutex, main thread"},
                                     {"static_other_thread", "static mutex, another thread"},
                                     {"local_other_thread", "local mutex, another thread"}};
    for (const auto& place : places) {
      // The first text of each pair completes the metric, as in plain_loop_static_main_thread; the
      // second is for the reader.
      t.ratio(std::string("mutex uncontended, plain loop, ") + place[1] + ": RyCoMutex ÷ std::mutex (time per pair)",
              1, ratio_of(results, "mutex", std::string("plain_loop_") + place[0], "rycomutex", "std_mutex", 1), 1.0,
              1.05, true);
    }
    // The same figure as in the first table, held to another bound: a ratio of 1.03 misses the 1.0
    // there and meets the 1.05 here.
    t.ratio("mutex uncontended, the suite's loop: RyCoMutex ÷ std::mutex (time per pair)", 1,
            ratio_of(results, "mutex", "uncontended", "rycomutex", "std_mutex", 1), 1.0, 1.05, true);
    t.finish();
  }
  {
    Targets t(out, "Targets of the loops' cancellation, the time from the request or the throw to the loop's "
                   "return (1 µs items):");
    const char* const ends[][2] = {{"request", "a stop request"}, {"throw", "a throw"}};
    const char* const schedules[][2] = {{"range_guided", "guided"}, {"range_dynamic", "dynamic(1)"}};
    for (const auto& end : ends) {
      for (const auto& schedule : schedules) {
        for (unsigned n : config.thread_counts) {
          if (!one_of_1248(n)) continue;
          // An absolute time rather than a ratio: the median over 1.0 is compared with 1000. The
          // bound text is given so that the unit is printed, which the default form would leave
          // out.
          t.ratio(std::string("range_ends, ") + end[1] + ": run_range_and_wait, " + schedule[1] + " (µs)", n,
                  median_of(results, "range_ends", end[0], schedule[0], n), 1.0, 1000, true, "≤ 1000 µs");
        }
      }
    }
    t.finish();
  }
}

// One line of the fixed costs' table: the library's figure (workload,
// metric, peer at n) beside its peer's (peer_metric, peer at peer_n), the
// library's over the peer's (the median of the repetitions' ratios), and its
// target: a bound, or none (0), and what in the task manager's design holds
// the figure where the design does.
struct CostLine {
  // Filled by position in the lists below. Several neighbouring fields are strings, so two swapped
  // values would compile and merely look up the wrong row.
  std::string what;
  std::string workload;
  std::string metric;
  std::string library;
  std::string peer_metric;
  std::string peer;  // empty: no peer in the suite
  std::string peer_label;
  unsigned threads;
  // Kept apart from threads so that a peer could be read at another count; the lines below pass
  // the same count for both.
  unsigned peer_threads;
  double bound;
  // Printed only for a line whose bound is 0; a line that has a bound shows its own verdict
  // instead.
  const char* held_by;
};

// The fixed costs a user pays beside the work, each next to the peer a user
// would otherwise reach for: the task manager's pool runs, the team's runs,
// the thread's start, the stop and the lock, each with its target.
void fixed_costs_table(std::ostream& out, const Results& results, const Config& config, const Machine& machine) {
  const char* const threads_per_run = "n threads made per pool run";
  const std::string openmp_region = "OpenMP parallel region";
  const std::string openmp_dynamic = "OpenMP schedule(dynamic, 1)";
  const std::string tbb_arena = "oneTBB task_group in an arena";
  const std::string tbb_for = "oneTBB parallel_for";
  std::vector<CostLine> lines;
  for (unsigned n : config.thread_counts) {
    if (!one_of_1248(n)) continue;
    // With no bound but a reason, the target reads none and the reason fills the last column. At n
    // = 1 the reason is null, so the line shows a dash and no verdict.
    lines.push_back({"a pool run with no task: RyCoTaskManager", "team", "empty", "rycotaskmanager", "empty", "openmp",
                     openmp_region, n, n, 0, n > 1 ? threads_per_run : nullptr});
    lines.push_back({"a pool run with no task: RyCoTaskManager", "team", "empty", "rycotaskmanager", "empty", "tbb",
                     tbb_arena, n, n, 0, n > 1 ? threads_per_run : nullptr});
    lines.push_back({"a run with no work: RyCoTeam::run", "team", "empty", "rycoteam", "empty", "openmp", openmp_region,
                     n, n, 1.0, nullptr});
    lines.push_back({"a run with no work: RyCoTeam::run", "team", "empty", "rycoteam", "empty", "tbb", tbb_arena, n, n,
                     0, nullptr});
  }
  // The loops: the manager's helpers and the team's, against one peer.
  struct Loop {
    const char* metric;
    const char* what;
    const char* manager;
    const char* team;
    // Refers to one of the label strings declared above, which live until the function returns.
    const std::string& peer_label;
    double team_bound;
  };
  const Loop loops[] = {
      {"tiny64", "64 tiny items: run_range_and_wait on a ", "rycotaskmanager", "rycoteam", openmp_dynamic, 0},
      {"items10us", "64 items of 10 µs: run_range_and_wait on a ", "rycotaskmanager", "rycoteam", openmp_dynamic,
       1.05},
      {"loop4096", "a trivial loop of 4,096 indices, chunk body: run_range_and_wait on a ", "rycotaskmanager_chunks",
       "rycoteam_chunks", tbb_for, 1.0}};
  for (const Loop& loop : loops) {
    // metric is a C string, so one side is made a std::string to compare the text and not the
    // addresses. The peer chosen here must match the label given in loops: oneTBB for loop4096,
    // OpenMP for the others.
    const std::string peer = loop.metric == std::string("loop4096") ? "tbb" : "openmp";
    for (unsigned n : config.thread_counts) {
      if (!one_of_1248(n)) continue;
      // Two lines per count against the same peer, first the manager's without a bound, then the
      // team's with the loop's team_bound, where 0 again means none.
      lines.push_back({std::string(loop.what) + "RyCoTaskManager", "team", loop.metric, loop.manager, loop.metric,
                       peer, loop.peer_label, n, n, 0, n > 1 ? threads_per_run : nullptr});
      lines.push_back({std::string(loop.what) + "RyCoTeam", "team", loop.metric, loop.team, loop.metric, peer,
                       loop.peer_label, n, n, loop.team_bound, nullptr});
    }
  }
  for (unsigned n : config.thread_counts) {
    if (!one_of_1248(n)) continue;
    lines.push_back({"rounds of 64 tiny tasks: RyCoTaskManager, beside the same design by hand", "batches", "round",
                     "rycotaskmanager", "round", "deque_model", "model: std::deque (n std::threads per run)", n, n, 0,
                     nullptr});
  }
  lines.push_back({"RyCoThread start + wait, one at a time", "ends", "thread_start", "rycothread", "thread_start",
                   "std_thread", "std::thread create + join", 1, 1, 1.1, nullptr});
  lines.push_back({"RyCoThread start + wait, 8 at once", "ends", "thread_start", "rycothread", "thread_start",
                   "std_thread", "std::thread create + join", 8, 8, 1.1, nullptr});
  const char* const shapes[][2] = {
      {"asleep", "sleep_for"}, {"condition", "a condition-variable wait"}, {"pipe_read", "a pipe read"}};
  for (const auto& shape : shapes) {
    const std::string id = shape[0];
    lines.push_back({std::string("stop of a body blocked in ") + shape[1] + ", median", "stop_latency", "median_" + id,
                     id, "median_" + id, "cancel_" + id, "pthread_cancel + join", 1, 1, 2.0, nullptr});
    lines.push_back({std::string("stop of a body blocked in ") + shape[1] + ", p99", "stop_latency", "p99_" + id, id,
                     "p99_" + id, "cancel_" + id, "pthread_cancel + join", 1, 1, 3.0, nullptr});
  }
  // No peer is looked up for this line, yet its label is still printed and tells the reader why
  // the ratio is empty.
  lines.push_back({"stop of a computing body (mean)", "stop_latency", "stop", "computing", "", "",
                   "(pthread_cancel needs asynchronous cancellation)", 1, 1, 0, nullptr});
  // The two metrics differ on purpose: the library's time without the grace is set against the
  // peer's total, since pthread_cancel has no grace to take off.
  lines.push_back({"stop of 100 bodies ignoring the request: stop_all_within, after its 1 ms grace", "stop",
                   "after_deadline", "stop_all_forced", "total", "cancel_all", "pthread_cancel of all, then join",
                   100, 100, 1.5, nullptr});
  lines.push_back({"the same, beside its shape's model: stop_all_within, after its 1 ms grace", "stop",
                   "after_deadline", "stop_all_forced", "total", "cancel_by_stoppers",
                   "pthread_cancel + join one at a time on as many stoppers", 100, 100, 0, nullptr});
  const char* const places[][2] = {{"static_main_thread", "static mutex, main thread"},
                                   {"local_main_thread", "local mutex, main thread"},
                                   {"static_other_thread", "static mutex, another thread"},
                                   {"local_other_thread", "local mutex, another thread"}};
  for (const auto& place : places) {
    const std::string metric = std::string("plain_loop_") + place[0];
    lines.push_back({std::string("uncontended lock + unlock, plain loop (") + machine.build_type + " build), " +
                         place[1],
                     "mutex", metric, "rycomutex", metric, "std_mutex", "std::mutex", 1, 1, 1.05, nullptr});
  }
  lines.push_back({std::string("uncontended lock + unlock, Google Benchmark's loop (") + machine.build_type + " build)",
                   "mutex", "uncontended", "rycomutex", "uncontended", "std_mutex", "std::mutex", 1, 1, 1.05,
                   nullptr});

  std::ostringstream body;
  for (const CostLine& line : lines) {
    const Row* row = results.find(line.workload, line.metric, line.library, line.threads);
    // The library's figure is what the line is about, so without it the line is dropped. A missing
    // peer only empties the ratio and the verdict, and the peer's label stays.
    if (row == nullptr) continue;
    const Row* peer_row =
        line.peer.empty() ? nullptr : results.find(line.workload, line.peer_metric, line.peer, line.peer_threads);
    const double ratio = peer_row != nullptr ? Results::ratio(*row, *peer_row) : 0;
    std::string target = "—";
    std::string met = "";
    if (line.bound > 0) {
      char bound[32];
      std::snprintf(bound, sizeof bound, "≤ %g", line.bound);
      target = bound;
      // A bound whose ratio could not be formed gets an empty verdict, so a figure that was not
      // measured does not read as a miss.
      met = ratio == 0 ? "" : ratio <= line.bound ? "yes" : "**no**";
    } else if (line.held_by != nullptr) {
      target = "none";
      met = std::string("held by the design (") + line.held_by + ")";
    }
    // Starts as an empty string, which is what the cell shows when there is no ratio to format.
    char measured[32] = "";
    if (ratio != 0) std::snprintf(measured, sizeof measured, "%.3g", ratio);
    body << "| " << line.what << " | " << line.threads << " | " << number(row->summary().median) << ' '
         << row->measure.unit << " | " << line.peer_label;
    if (peer_row != nullptr) body << ": " << number(peer_row->summary().median) << ' ' << peer_row->measure.unit;
    body << " | " << measured << " | " << target << " | " << met << " |\n";
  }
  // The lines were gathered apart from the report so that the introduction and the header can be
  // left out when there are none.
  if (body.tellp() <= 0) return;
  out << "The fixed costs a user pays beside the work, each beside the peer a user would otherwise reach for "
         "(medians; the ratio is the median of the repetitions' ratios, the library's over the peer's):\n\n"
         "| what | n | this toolkit | peer | ratio | target | met |\n|---|---:|---:|---|---:|---:|:---:|\n"
      << body.str() << '\n';
}

void machine_line(std::ostream& out, const Config& config, const Machine& machine) {
  out << "Measured " << machine.date << " on " << machine.usable_cpus << " of the machine's " << machine.machine_cpus
      << " CPUs (those this process may use; " << machine.cpu_model << "), "
      << machine.system << "; " << machine.compiler << ", " << machine.build_type << " build; "
      << machine.peers << ". ";
  // The sentence is left out unless the transfer time is above zero, so that a machine without
  // this figure does not show 0 ns.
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
    // The name must match the one the rows were stored under. %g drops needless zeros, so a level
    // of 1 gives 1us and one of 0.5 gives 0.5us.
    std::snprintf(metric, sizeof metric, "%gus", level.microseconds);
    // The measured cost of one item comes from the serial loop on one thread, under the level's
    // metric with _cost added. It goes into the title beside the nominal cost, as the two can
    // differ.
    const double cost = median_of(results, "fine", std::string(metric) + "_cost", "serial_loop", 1);
    char title[160];
    // The string made by count() lives until the end of this statement, so its pointer stays valid
    // while snprintf reads it.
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
  // One factor is widened first so that the product is formed in 64 bits: 100,000 by 100,000
  // pixels are 10,000,000,000 items, more than 32 bits hold. Cut by row, the items are just the
  // height.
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
  // This window and the next follow each other, so processor time used right after a run shows
  // apart from that used in the longer idle stretch behind it.
  table(out, results, "team", "idle_first_50ms", "team: processor time of the process in the 50 ms after a run",
        spread);
  table(out, results, "team", "idle_then_500ms", "team: processor time of the process in the 500 ms after those",
        spread);
}

// The stop of one blocked body beside pthread_cancel + join of a plain
// pthread blocked in the same call, median and 99th percentile; the
// computing body, which has no such peer, for scale.
void stop_latency_table(std::ostream& out, const Results& results, bool spread) {
  std::vector<PairLine> lines;
  const char* const shapes[][2] = {
      {"asleep", "asleep in sleep_for"}, {"condition", "a condition-variable wait"}, {"pipe_read", "a pipe read"}};
  for (const auto& shape : shapes) {
    const std::string id = shape[0];
    // Median and 99th percentile stand in one table, whose title takes its unit from the first row
    // found, so both must be stored in the same unit.
    lines.push_back({std::string(shape[1]) + ", median", "stop_latency", "median_" + id, id, "cancel_" + id, 1});
    lines.push_back({std::string(shape[1]) + ", p99", "stop_latency", "p99_" + id, id, "cancel_" + id, 1});
  }
  lines.push_back({"computing, mean", "stop_latency", "stop", "computing", "", 1});
  pair_table(out, results, "stop_latency: the stop of one blocked body, from the call to its return",
             "RyCoThread::stop()", "pthread_cancel + join", lines, spread);
}

// Uncontended lock + unlock in a plain loop, RyCoMutex beside std::mutex.
void plain_loop_table(std::ostream& out, const Results& results, const Machine& machine, bool spread) {
  std::vector<PairLine> lines;
  const char* const places[][2] = {{"static_main_thread", "static mutex, main thread"},
                                   {"local_main_thread", "local mutex, main thread"},
                                   {"static_other_thread", "static mutex, another thread"},
                                   {"local_other_thread", "local mutex, another thread"}};
  for (const auto& place : places) {
    // The thread count is 1 for each place, including those named for another thread: one thread
    // locks at a time, and the place says which thread and where the mutex lives.
    lines.push_back({place[1], "mutex", std::string("plain_loop_") + place[0], "rycomutex", "std_mutex", 1});
  }
  pair_table(out, results,
             "mutex, one thread, a plain loop of lock, increment, unlock (" + machine.build_type + " build)",
             "RyCoMutex", "std::mutex", lines, spread);
}

void range_ends_tables(std::ostream& out, const Results& results, bool spread) {
  table(out, results, "range_ends", "request",
        "range_ends: from a stop request at item 20,000 of 200,000 (1 µs each) to the loop's return", spread);
  table(out, results, "range_ends", "throw",
        "range_ends: from a throw at item 20,000 of 200,000 (1 µs each) to the loop's return", spread);
  table(out, results, "range_ends", "reduce", "range_ends: a sum of doubles held in a vector", spread);
}

void thread_start_table(std::ostream& out, const Results& results, bool spread) {
  table(out, results, "ends", "thread_start",
        "thread start: an empty body started and waited for, n = 1 one at a time, n = 8 eight at once", spread);
}

// The 100-body targets draw on both tables: they divide after_deadline from the second by the
// total of a cancelling peer.
void stop_tables(std::ostream& out, const Results& results, bool spread) {
  table(out, results, "stop", "total", "stop: 100 sleeping threads stopped, in total", spread);
  table(out, results, "stop", "after_deadline",
        "stop: stop_all_within of bodies ignoring the request, its total less the 1 ms grace (n = 1: one body alone)",
        spread);
}

// Shared by both reports, so that the fairness table has the same title in each.
std::string fairness_title(const Config& config) {
  char title[128];
  std::snprintf(title, sizeof title, "mutex fairness: %u threads on one mutex for %g s, the least thread's share",
                config.fairness_threads, config.fairness_seconds);
  return title;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  // One check after writing also covers a file that could not be opened: the stream is then
  // already in a failed state and ignores the text.
  if (!file) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    // Ends the whole program, so a summary that cannot be written also means that no full report
    // is made.
    std::exit(EXIT_FAILURE);
  }
}

}  // namespace

// Writes the summary to summary_path, then the full report to full_path. Both start from the same
// machine line, targets and fixed costs. The tables after those show medians and ratios alone in
// the summary and add the lowest and highest sample in the full report.
void write_report(const Results& results, const Config& config, const Machine& machine,
                  const std::string& summary_path, const std::string& full_path) {
  std::ostringstream summary;
  machine_line(summary, config, machine);
  targets(summary, results, config);
  fixed_costs_table(summary, results, config, machine);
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
  plain_loop_table(summary, results, machine, false);
  table(summary, results, "mutex", "fairness", fairness_title(config), false);
  thread_start_table(summary, results, false);
  stop_latency_table(summary, results, false);
  stop_tables(summary, results, false);
  table(summary, results, "memory", "per_task",
        "memory: peak with " + count(config.memory_tasks) + " tiny tasks queued, per task", false);
  team_tables(summary, results, false);
  range_ends_tables(summary, results, false);
  // The summary goes to disk before the full report is begun, so it is kept even if the second
  // file cannot be written.
  write_file(summary_path, summary.str());

  std::ostringstream full;
  // Only the full report has a title of its own; the summary starts straight with the line on the
  // machine.
  full << "# Benchmark results\n\n";
  machine_line(full, config, machine);
  targets(full, results, config);
  fixed_costs_table(full, results, config, machine);
  table(full, results, "tiny", "add", "tiny, adding", true);
  table(full, results, "tiny", "run", "tiny, running", true);
  table(full, results, "tiny", "total", "tiny, in total", true);
  table(full, results, "spawn", "total", "spawn", true);
  table(full, results, "batches", "round", "batches", true);
  // Three views of one workload: the time, the speedup, and the speedup as a share of n. The
  // summary keeps the last one alone, the view that the cpu targets use.
  table(full, results, "cpu", "time", "cpu, time", true);
  table(full, results, "cpu", "speedup", "cpu, speedup", true);
  table(full, results, "cpu", "of_limit", "cpu, speedup as a share of n", true);
  fine_tables(full, results, config, true);
  table(full, results, "mutex", "uncontended", "mutex, one thread", true);
  table(full, results, "mutex", "contended", "mutex, n threads", true);
  table(full, results, "mutex", "fairness", fairness_title(config), true);
  plain_loop_table(full, results, machine, true);
  // This table and the two that follow appear in the full report only, and no target is tied to
  // them.
  table(full, results, "mutex", "fair_throughput", "mutex, throughput of the fairness runs", true);
  table(full, results, "mutex", "cpu_per_long_wait",
        "mutex, a waiter's processor time per lock while another holds it for 1 to 20 ms", true);
  table(full, results, "mutex", "drain_queue", "mutex, n threads draining one shared queue", true);
  thread_start_table(full, results, true);
  table(full, results, "ends", "pool_run_64_tasks", "ends: a pool run of 64 empty tasks, by live mutexes", true);
  table(full, results, "ends", "start_and_wait", "ends: a RyCoThread start + wait, by live mutexes", true);
  table(full, results, "ends", "create_destroy", "ends: mutexes made, locked once and destroyed by n threads", true);
  stop_latency_table(full, results, true);
  stop_tables(full, results, true);
  table(full, results, "memory", "peak", "memory, peak above the starting size", true);
  table(full, results, "memory", "per_task", "memory, per task", true);
  team_tables(full, results, true);
  range_ends_tables(full, results, true);
  // Reached only if the summary was written, since write_file does not return after a failure.
  write_file(full_path, full.str());
}

}  // namespace vexaryco_bench
