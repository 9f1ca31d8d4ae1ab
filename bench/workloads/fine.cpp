// fine: fine-grained work, where a runtime's hand-off between workers
// decides the time. A picture is rendered one item per pixel: each pixel
// averages a number of jittered samples of a field of interfering circular
// waves (a square root, a sine and a few products per wave and sample),
// and the number of samples sets the pixel's cost at about 1, 10 and 100 us
// (calibrated at the start). The items are of even cost, so every peer's
// time is the work divided by n plus what handing the items out costs it.
//
// The library runs one task per pixel, as does oneTBB's task_group; beside
// them the loop forms: OpenMP's parallel for with schedule(dynamic, 1), and
// oneTBB's parallel_for over a blocked_range of grain 1 with the
// simple_partitioner (which splits it down to single items). Each run's
// picture must equal the one rendered on one thread before the sweep, byte
// for byte, and each pixel must have been rendered exactly once.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <type_traits>
#include <vector>

#include "tally.h"
#include "workloads/workloads.h"

namespace vexaryco_bench {
namespace {

const PeerName openmp_for{"openmp_for", "OpenMP parallel for (schedule dynamic 1)"};
const PeerName tbb_parallel_for{"tbb_parallel_for", "oneTBB parallel_for"};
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
      if (field->pixels() != reference) {
        std::fprintf(stderr, "\nbenchmark suite stopped: %s, workload fine %s, %u threads: the picture differs "
                     "from the one rendered on one thread\n", peer.label.c_str(), time.metric.c_str(), threads);
        std::exit(EXIT_FAILURE);
      }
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
    auto references = [&](unsigned threads, std::vector<Runner>& runners) {
      runners.push_back({openmp_for.label, [&, threads] {
        const auto start = now_ns();
        const auto count = static_cast<long long>(items);
#pragma omp parallel for schedule(dynamic, 1) num_threads(static_cast<int>(threads))
        for (long long item = 0; item < count; ++item) render(static_cast<std::uint64_t>(item));
        finish(openmp_for, threads, now_ns() - start);
      }});
      auto arena = std::make_shared<tbb::task_arena>(static_cast<int>(threads));
      runners.push_back({tbb_parallel_for.label, [&, arena, threads] {
        const auto start = now_ns();
        arena->execute([&] {
          tbb::parallel_for(
              tbb::blocked_range<std::uint64_t>(0, items, 1),
              [&](const tbb::blocked_range<std::uint64_t>& range) {
                for (std::uint64_t item = range.begin(); item != range.end(); ++item) render(item);
              },
              tbb::simple_partitioner());
        });
        finish(tbb_parallel_for, threads, now_ns() - start);
      }});
    };
    sweep<FinePeers>("fine " + time.metric, config.thread_counts, config.repetitions, body, references);
  }
}

}  // namespace vexaryco_bench
