// fine: fine-grained work, where a runtime's hand-off between workers
// decides the time. A picture is rendered one item per pixel: each pixel
// averages a number of jittered samples of a field of interfering circular
// waves (a square root, a sine and a few products per wave and sample),
// and the number of samples sets the pixel's cost at about 1, 10 and 100 us
// (calibrated at the start). The items are of even cost, so every peer's
// time is the work divided by n plus what handing the items out costs it.
// Beside them an uneven picture: the Mandelbrot set, by pixel (well under a
// microsecond on average, from a few nanoseconds outside the set to the
// iteration limit inside it) and by row (a few hundred microseconds, the
// rows through the set many times the cost of those at the edges).
//
// The loops every picture runs, each over the same items:
//   - the library's range helpers, run_range_and_wait with the guided and
//     the dynamic schedule of grain 1 (rycocallabletask.h), on a manager and,
//     guided, on a team (rycoteam.h);
//   - OpenMP's parallel for with schedule(dynamic, 1), the base of every
//     ratio;
//   - oneTBB's parallel_for over a blocked_range of grain 1, with the
//     simple_partitioner (which splits it down to single items) and with the
//     auto_partitioner (its default, which splits it as workers steal).
// The wave pictures also run the task forms: the library with one task per
// pixel, as does oneTBB's task_group. Each run's picture must equal the one
// rendered on one thread before the sweep, byte for byte, and each item must
// have been rendered exactly once.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "rycocallabletask.h"
#include "rycotaskmanager.h"
#include "rycoteam.h"
#include "tally.h"
#include "workloads/workloads.h"

namespace vexaryco_bench {
namespace {

const PeerName range_guided{"range_guided", "run_range_and_wait (guided)"};
const PeerName range_dynamic{"range_dynamic", "run_range_and_wait (dynamic 1)"};
const PeerName team_guided{"team_guided", "RyCoTeam run_range_and_wait (guided)"};
const PeerName openmp_for{"openmp_for", "OpenMP parallel for (schedule dynamic 1)"};
const PeerName tbb_parallel_for{"tbb_parallel_for", "oneTBB parallel_for (simple)"};
const PeerName tbb_parallel_for_auto{"tbb_parallel_for_auto", "oneTBB parallel_for (auto)"};
const PeerName serial_render{"serial_loop", "plain loop (1 thread)"};

using FinePeers = PeerList<TaskManagerPeer, TbbTaskGroupPeer>;

// The scene: waves from a few sources, summed at each sample point, mapped
// to a colour.
class WaveField {
 public:
  WaveField(unsigned width, unsigned height, unsigned samples)
      : width_(width), height_(height), samples_(samples), pixels_(3u * width * height) {}

  std::uint64_t items() const { return std::uint64_t{width_} * height_; }
  const std::vector<unsigned char>& pixels() const { return pixels_; }
  void clear() { std::fill(pixels_.begin(), pixels_.end(), static_cast<unsigned char>(0)); }

  void render(std::uint64_t item) {
    const unsigned x = static_cast<unsigned>(item % width_);
    const unsigned y = static_cast<unsigned>(item / width_);
    double red = 0;
    double green = 0;
    for (unsigned s = 0; s < samples_; ++s) {
      // A jittered sample inside the pixel, the same on every run.
      const std::uint64_t h = Tally::mix(item * 4099 + s);
      const double u = (x + static_cast<double>(h & 0xffff) / 65536.0) / width_;
      const double v = (y + static_cast<double>((h >> 16) & 0xffff) / 65536.0) / height_;
      double field = 0;
      for (const Source& source : kSources) {
        const double dx = u - source.x;
        const double dy = v - source.y;
        const double r = std::sqrt(dx * dx + dy * dy);
        field += std::sin(source.k * r + source.phase) / (1.0 + 4.0 * r);
      }
      red += field > 0 ? field : 0;
      green += field < 0 ? -field : 0;
    }
    unsigned char* out = &pixels_[3 * item];
    out[0] = channel(red / samples_);
    out[1] = channel(green / samples_);
    out[2] = channel(0.5 * (red + green) / samples_);
  }

 private:
  struct Source {
    double x, y, k, phase;
  };
  static constexpr Source kSources[] = {
      {0.20, 0.30, 61.0, 0.0}, {0.75, 0.25, 47.0, 1.3}, {0.50, 0.80, 83.0, 2.1},
      {0.10, 0.90, 29.0, 0.7}, {0.90, 0.60, 71.0, 2.9},
  };

  static unsigned char channel(double value) {
    const double scaled = 255.0 * std::min(1.0, std::max(0.0, value / 1.5));
    return static_cast<unsigned char>(scaled + 0.5);
  }

  unsigned width_;
  unsigned height_;
  unsigned samples_;
  std::vector<unsigned char> pixels_;
};

// The time per pixel of a width x height picture with `samples` samples
// here, in ns: the fastest of a few renders of pixels spread over the
// picture, enough to take some milliseconds, so that neither a busy moment
// nor a core still clocking up inflates it. (The pixel's size matters: in a
// larger one the waves' signs vary more between samples, and the branches on
// them are harder to predict.)
double ns_per_pixel(unsigned width, unsigned height, unsigned samples) {
  WaveField probe(width, height, samples);
  const std::uint64_t pixels = std::min<std::uint64_t>(probe.items(), std::max(64u, 400000u / samples));
  const std::uint64_t step = probe.items() / pixels;
  std::int64_t fastest = INT64_MAX;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto start = now_ns();
    for (std::uint64_t k = 0; k < pixels; ++k) probe.render(k * step);
    fastest = std::min(fastest, now_ns() - start);
  }
  return static_cast<double>(fastest) / static_cast<double>(pixels);
}

// The samples per pixel that take about `microseconds` on one thread here: a
// first guess from a probe, corrected once at that count.
unsigned samples_for(const FineLevel& level) {
  const double wanted_ns = level.microseconds * 1000.0;
  const unsigned probe = 16;
  unsigned samples = probe;
  for (int round = 0; round < 2; ++round) {
    const double ns = ns_per_pixel(level.width, level.height, samples);
    samples = std::max(1u, static_cast<unsigned>(samples * wanted_ns / ns + 0.5));
  }
  return samples;
}

std::string level_name(double microseconds) {
  char name[16];
  std::snprintf(name, sizeof name, "%gus", microseconds);
  return name;
}

// The Mandelbrot set over [-2.2, 1.0] x [-1.2, 1.2]: each pixel's
// iteration count, up to the limit.
class Mandelbrot {
 public:
  Mandelbrot(unsigned width, unsigned height, unsigned limit)
      : width_(width), height_(height), limit_(limit), counts_(std::uint64_t{width} * height) {}

  std::uint64_t pixels() const { return counts_.size(); }
  unsigned rows() const { return height_; }
  const std::vector<std::uint16_t>& counts() const { return counts_; }
  void clear() { std::fill(counts_.begin(), counts_.end(), static_cast<std::uint16_t>(0)); }

  void render(std::uint64_t pixel) {
    const double cx = -2.2 + 3.2 * static_cast<double>(pixel % width_) / width_;
    const double cy = -1.2 + 2.4 * static_cast<double>(pixel / width_) / height_;
    double x = 0;
    double y = 0;
    unsigned n = 0;
    while (n < limit_ && x * x + y * y <= 4.0) {
      const double next_x = x * x - y * y + cx;
      y = 2 * x * y + cy;
      x = next_x;
      ++n;
    }
    counts_[pixel] = static_cast<std::uint16_t>(n);
  }

  void render_row(std::uint64_t row) {
    for (std::uint64_t pixel = row * width_; pixel < (row + 1) * width_; ++pixel) render(pixel);
  }

 private:
  unsigned width_;
  unsigned height_;
  unsigned limit_;
  std::vector<std::uint16_t> counts_;
};

// The loops of every picture at n threads, as runners of `items` items:
// render(item) renders and records one, finish(peer, threads, elapsed_ns)
// checks the run and records its time.
template <class Render, class Finish>
void add_loops(unsigned threads, std::uint64_t items, const Render& render, const Finish& finish,
               std::vector<Runner>& runners) {
  auto manager = std::make_shared<RyCoTaskManager>(threads);
  auto range_loop = [manager, items, threads, &render, &finish](const PeerName& peer, RyCoRangeSchedule schedule) {
    return Runner{peer.label, [manager, items, threads, &render, &finish, peer, schedule] {
      const auto start = now_ns();
      run_range_and_wait(*manager, 0, items, schedule, [&render](std::uint64_t item) { render(item); });
      finish(peer, threads, now_ns() - start);
    }};
  };
  runners.push_back(range_loop(range_guided, RyCoRangeSchedule::guided(1)));
  runners.push_back(range_loop(range_dynamic, RyCoRangeSchedule::dynamic(1)));
  auto team = std::make_shared<RyCoTeam>(threads);
  runners.push_back({team_guided.label, [team, items, threads, &render, &finish] {
    const auto start = now_ns();
    run_range_and_wait(*team, 0, items, RyCoRangeSchedule::guided(1), [&render](std::uint64_t item) { render(item); });
    finish(team_guided, threads, now_ns() - start);
  }});
  runners.push_back({openmp_for.label, [items, threads, &render, &finish] {
    const auto start = now_ns();
    const auto count = static_cast<long long>(items);
#pragma omp parallel for schedule(dynamic, 1) num_threads(static_cast<int>(threads))
    for (long long item = 0; item < count; ++item) render(static_cast<std::uint64_t>(item));
    finish(openmp_for, threads, now_ns() - start);
  }});
  auto arena = std::make_shared<tbb::task_arena>(static_cast<int>(threads));
  auto tbb_loop = [arena, items, threads, &render, &finish](const PeerName& peer, auto partitioner) {
    return Runner{peer.label, [arena, items, threads, &render, &finish, peer, partitioner] {
      const auto start = now_ns();
      arena->execute([&] {
        tbb::parallel_for(
            tbb::blocked_range<std::uint64_t>(0, items, 1),
            [&](const tbb::blocked_range<std::uint64_t>& range) {
              for (std::uint64_t item = range.begin(); item != range.end(); ++item) render(item);
            },
            partitioner);
      });
      finish(peer, threads, now_ns() - start);
    }};
  };
  runners.push_back(tbb_loop(tbb_parallel_for, tbb::simple_partitioner()));
  runners.push_back(tbb_loop(tbb_parallel_for_auto, tbb::auto_partitioner()));
}

// Ends the suite with a message: a run's picture differs from the reference.
[[noreturn]] void wrong_picture(const PeerName& peer, const std::string& what, unsigned threads) {
  std::fprintf(stderr, "\nbenchmark suite stopped: %s, workload fine %s, %u threads: the picture differs "
               "from the one rendered on one thread\n", peer.label.c_str(), what.c_str(), threads);
  std::exit(EXIT_FAILURE);
}

// The Mandelbrot picture by pixel and by row.
void run_mandelbrot(const Config& config, Results& results) {
  const std::string workload = "fine";
  Mandelbrot picture(config.mandelbrot_width, config.mandelbrot_height, config.mandelbrot_limit);
  const auto serial_start = now_ns();
  for (std::uint64_t pixel = 0; pixel < picture.pixels(); ++pixel) picture.render(pixel);
  const double pixel_us =
      static_cast<double>(now_ns() - serial_start) / 1e3 / static_cast<double>(picture.pixels());
  std::fprintf(stderr, "  fine: Mandelbrot %ux%u, limit %u: %.3g us a pixel on one thread\n", config.mandelbrot_width,
               config.mandelbrot_height, config.mandelbrot_limit, pixel_us);
  const std::vector<std::uint16_t> reference = picture.counts();
  picture.clear();
  struct Cut {
    const char* metric;
    std::uint64_t items;
    double item_us;
  };
  const Cut cuts[] = {{"mandel_pixel", picture.pixels(), pixel_us},
                      {"mandel_row", picture.rows(), pixel_us * static_cast<double>(picture.pixels() / picture.rows())}};
  for (const Cut& cut : cuts) {
    const Measure time{workload, cut.metric, "ms/run", false, openmp_for.id};
    results.add({workload, time.metric + "_cost", "us/item", false, serial_render.id}, serial_render, 1, cut.item_us);
    const TallyTotals expected = Tally::expected_for_ids(0, cut.items);
    const bool by_row = cut.items == picture.rows();
    auto render = [&picture, by_row](std::uint64_t item) {
      if (by_row) {
        picture.render_row(item);
      } else {
        picture.render(item);
      }
      Tally::record(item);
    };
    auto finish = [&](const PeerName& peer, unsigned threads, std::int64_t elapsed_ns) {
      Tally::check(expected, peer.label, workload + " " + time.metric, threads);
      if (picture.counts() != reference) wrong_picture(peer, time.metric, threads);
      picture.clear();
      results.add(time, peer, threads, static_cast<double>(elapsed_ns) / 1e6);
    };
    for (unsigned threads : config.thread_counts) {
      std::vector<Runner> runners;
      add_loops(threads, cut.items, render, finish, runners);
      run_rotated(runners, config.fine_repetitions, "fine " + time.metric + ", " + std::to_string(threads) + " threads");
    }
  }
}

}  // namespace

void run_fine(const Config& config, Results& results) {
  for (const FineLevel& level : config.fine_levels) {
    const unsigned samples = samples_for(level);
    auto field = std::make_shared<WaveField>(level.width, level.height, samples);
    const std::uint64_t items = field->items();
    // The reference picture, rendered on this thread; its time per pixel is
    // the cost the level actually has.
    const auto serial_start = now_ns();
    for (std::uint64_t item = 0; item < items; ++item) field->render(item);
    const double item_us = static_cast<double>(now_ns() - serial_start) / 1e3 / static_cast<double>(items);
    std::fprintf(stderr, "  fine: %ux%u pixels, %u samples per pixel: %.3g us each on one thread\n", level.width,
                 level.height, samples, item_us);
    const std::vector<unsigned char> reference = field->pixels();

    const std::string workload = "fine";
    const Measure time{workload, level_name(level.microseconds), "ms/run", false, openmp_for.id};
    results.add({workload, time.metric + "_cost", "us/item", false, serial_render.id}, serial_render, 1, item_us);
    const TallyTotals expected = Tally::expected_for_ids(0, items);
    auto render = [field](std::uint64_t item) {
      field->render(item);
      Tally::record(item);
    };
    // Checks the run and records its time.
    auto finish = [&, field](const PeerName& peer, unsigned threads, std::int64_t elapsed_ns) {
      Tally::check(expected, peer.label, workload + " " + time.metric, threads);
      if (field->pixels() != reference) wrong_picture(peer, time.metric, threads);
      field->clear();
      results.add(time, peer, threads, static_cast<double>(elapsed_ns) / 1e6);
    };
    field->clear();

    auto body = [&](auto& peer, unsigned threads) {
      using Peer = std::decay_t<decltype(peer)>;
      const Phases phases = peer.run([&] {
        for (std::uint64_t item = 0; item < items; ++item) peer.add([item, &render] { render(item); });
      });
      finish(name_of<Peer>(), threads, phases.total_ns());
    };
    auto loops = [&](unsigned threads, std::vector<Runner>& runners) {
      add_loops(threads, items, render, finish, runners);
    };
    sweep<FinePeers>("fine " + time.metric, config.thread_counts, config.fine_repetitions, body, loops);
  }
  run_mandelbrot(config, results);
}

}  // namespace vexaryco_bench
