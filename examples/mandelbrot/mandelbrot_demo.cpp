// Renders the Mandelbrot set through a RyCoTaskManager, handing out bands of
// rows, for 1, 2, 4, ... workers, and prints what the extra workers bought.
// Then writes the picture as a PNG.
//
// What it shows of the toolkit:
//  - run_range_and_wait hands the rows out in whole bands, from a task per
//    worker, to a lambda called for every row; the manager deletes each task
//    right after it ran;
//  - the lambda picks its worker's scratch space by the thread index it is
//    given, without any lock (render.h);
//  - bands of very uneven cost are balanced by the shared queue: a worker that
//    is done takes the next band;
//  - with one worker the calling thread runs the tasks itself (a direct run),
//    which is the baseline of the speedup column;
//  - beside the manager, a RyCoTeam of the largest count renders the same
//    picture twice with the same call: its member threads are started by
//    the first run and kept for the second, where the manager makes its
//    workers' threads anew in each run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "image.h"
#include "options.h"
#include "output_file.h"
#include "png_writer.h"
#include "progress_bar.h"
#include "render.h"
#include "rycocallabletask.h"
#include "rycotaskmanager.h"
#include "rycoteam.h"
#include "usable_cpus.h"

namespace {

const char* const kProgram = "vexaryco_mandelbrot";
constexpr int kRowsPerBand = 8;

struct Run {
  explicit Run(const Options& options, int worker_count)
      : workers(worker_count),
        image(options.width, options.height),
        scratch(static_cast<std::size_t>(worker_count)),
        band_costs(static_cast<std::size_t>((options.height + kRowsPerBand - 1) / kRowsPerBand)) {}

  int workers;
  Image image;
  std::vector<WorkerScratch> scratch;  // one per worker, indexed by thread index
  std::vector<std::uint64_t> band_costs;
  std::atomic<int> rows_done{0};
  double seconds = 0.0;
};

// Renders the whole picture with a manager of run.workers workers, or on
// `team` when one is given, drawing a progress bar meanwhile, and records the
// wall time.
void render(Run& run, RyCoTeam* team = nullptr) {
  ProgressBar bar(run.rows_done, run.image.height);
  bar.start();
  const auto start = std::chrono::steady_clock::now();

  const auto row_body = [&run](std::uint64_t row, std::uint64_t thread_index) {
    // The rows of one band run in one chunk, on one thread.
    WorkerScratch& mine = run.scratch[thread_index];
    const std::size_t band = row / kRowsPerBand;
    if (row % kRowsPerBand == 0) mine.bands += 1;
    run.band_costs[band] += render_row(run.image, static_cast<int>(row), mine);
    run.rows_done.fetch_add(1, std::memory_order_relaxed);
  };
  const auto rows = static_cast<std::uint64_t>(run.image.height);
  if (team != nullptr) {
    run_range_and_wait(*team, 0, rows, kRowsPerBand, row_body);
  } else {
    RyCoTaskManager manager(static_cast<std::uint64_t>(run.workers));
    run_range_and_wait(manager, 0, rows, kRowsPerBand, row_body);  // every band rendered, its task deleted
  }

  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  bar.finish();
}

// The sweep: 1, 2, 4, ... below the largest count, then the largest count.
std::vector<int> worker_counts(int largest) {
  std::vector<int> counts;
  for (int count = 1; count < largest; count *= 2) counts.push_back(count);
  counts.push_back(largest);
  return counts;
}

// How the queue shared out the bands of the last run.
void print_balance(const Run& run) {
  const auto [cheapest, dearest] = std::minmax_element(run.band_costs.begin(), run.band_costs.end());
  std::printf("\nBand costs ranged from %.3g to %.3g million iterations (%.0fx);\n",
              static_cast<double>(*cheapest) / 1e6, static_cast<double>(*dearest) / 1e6,
              static_cast<double>(*dearest) / static_cast<double>(std::max<std::uint64_t>(*cheapest, 1)));
  std::printf("with %d workers the range helper gave them these bands each:", run.workers);
  for (const WorkerScratch& worker : run.scratch) {
    std::printf(" %llu", static_cast<unsigned long long>(worker.bands));
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int cpus = static_cast<int>(vexaryco_internal::usable_cpus());
  Options options;
  std::string error;
  if (!parse_options(std::vector<std::string>(argv + 1, argv + argc), cpus, options, error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(usage(kProgram).c_str(), stdout);
    return 0;
  }

  // The picture's file comes first: a folder that cannot take it is reported
  // before the rendering, not after it.
  OutputFile out;
  if (!out.open(options.out, error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return 1;
  }

  std::printf("Mandelbrot set, %dx%d pixels, in bands of %d rows, handed out whole.\n",
              options.width, options.height, kRowsPerBand);
  std::printf("This process may use %d CPUs. With 1 worker the calling thread runs the tasks.\n\n", cpus);
  std::printf("workers  progress                 wall time   speedup\n");

  // The one-worker run is the baseline; every later picture must equal it.
  std::unique_ptr<Run> baseline;
  std::unique_ptr<Run> latest;
  for (int count : worker_counts(options.max_workers)) {
    latest = std::make_unique<Run>(options, count);
    std::printf("%7d  [", count);
    std::fflush(stdout);
    render(*latest);
    if (!baseline) baseline = std::move(latest);
    const Run& run = latest ? *latest : *baseline;
    std::printf("]  %9.1f ms  %7.2fx\n", run.seconds * 1e3,
                baseline->seconds / std::max(run.seconds, 1e-9));
    if (run.image.rgb != baseline->image.rgb) {
      std::fprintf(stderr, "%s: the picture from %d workers differs from the one from 1 worker\n",
                   kProgram, count);
      return 1;
    }
  }
  const Run& last = latest ? *latest : *baseline;
  // The same picture on a team of the largest count, twice: the second run
  // finds the members' threads waiting.
  RyCoTeam team(static_cast<std::uint64_t>(options.max_workers));
  for (const char* label : {"   team", "  again"}) {
    Run on_team(options, options.max_workers);
    std::printf("%s  [", label);
    std::fflush(stdout);
    render(on_team, &team);
    std::printf("]  %9.1f ms  %7.2fx\n", on_team.seconds * 1e3, baseline->seconds / std::max(on_team.seconds, 1e-9));
    if (on_team.image.rgb != baseline->image.rgb) {
      std::fprintf(stderr, "%s: the picture from a team of %d differs from the one from 1 worker\n", kProgram,
                   options.max_workers);
      return 1;
    }
  }
  print_balance(last);
  std::fflush(stdout);

  if (!write_png(last.image, out.stream(), error)) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", kProgram, options.out.c_str(), error.c_str());
    return 1;
  }
  if (!out.commit(error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return 1;
  }
  std::printf("Wrote %s (%dx%d).\n", options.out.c_str(), last.image.width, last.image.height);
  return 0;
}
