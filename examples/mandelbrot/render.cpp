/*
 * Samples the plane at pixel centres, one row per call: a first pass stores the row's escape
 * counts in the worker's scratch, a second turns them into RGB bytes. Calls running at the same
 * time need different rows and different scratches.
 */
#include "render.h"

#include <cmath>

namespace {

constexpr int kIterationLimit = 1000;
constexpr double kCentreX = -0.65;
constexpr double kCentreY = 0.0;
constexpr double kViewHeight = 2.5;

// Iterations until z escapes, smoothed so that colours blend; -1 inside the set.
double escape_count(double cx, double cy, std::uint64_t& iterations) {
  double x = 0.0;
  double y = 0.0;
  for (int n = 0; n < kIterationLimit; ++n) {
    const double xx = x * x;
    const double yy = y * y;
    // The squared radius 16. At |z| = 16 the smoothed count is n + 1 - log2(4) = n - 1.
    if (xx + yy > 256.0) {
      iterations += static_cast<std::uint64_t>(n);
      return n + 1.0 - std::log2(0.5 * std::log2(xx + yy));
    }
    // y comes first because it needs the old x.
    y = 2.0 * x * y + cy;
    x = xx - yy + cx;
  }
  iterations += kIterationLimit;
  return -1.0;
}

std::uint8_t channel(double value) {
  return static_cast<std::uint8_t>(std::lround(255.0 * std::fmin(1.0, std::fmax(0.0, value))));
}

// A cosine palette cycling through deep blue, white and gold; black inside.
void colour(double count, std::uint8_t* pixel) {
  if (count < 0.0) {
    pixel[0] = pixel[1] = pixel[2] = 0;
    return;
  }
  // The logarithm stretches the colour cycle as counts grow: each full cycle multiplies count + 1
  // by about 7.4.
  const double t = 0.5 * std::log(count + 1.0);
  const double two_pi = 6.283185307179586;
  pixel[0] = channel(0.5 + 0.5 * std::cos(two_pi * (t + 0.55)));
  pixel[1] = channel(0.5 + 0.5 * std::cos(two_pi * (t + 0.65)));
  pixel[2] = channel(0.5 + 0.5 * std::cos(two_pi * (t + 0.80)));
}

}  // namespace

std::uint64_t render_row(Image& image, int y, WorkerScratch& scratch) {
  // One scale for both axes keeps pixels square: 1200x800 gives 0.003125 a pixel, a view 3.75
  // wide.
  const double scale = kViewHeight / image.height;
  scratch.escape.resize(static_cast<std::size_t>(image.width));

  std::uint64_t iterations = 0;
  const double cy = kCentreY + (y + 0.5 - 0.5 * image.height) * scale;
  for (int x = 0; x < image.width; ++x) {
    const double cx = kCentreX + (x + 0.5 - 0.5 * image.width) * scale;
    scratch.escape[static_cast<std::size_t>(x)] = escape_count(cx, cy, iterations);
  }
  std::uint8_t* pixel = image.row(y);
  for (double count : scratch.escape) {
    colour(count, pixel);
    pixel += 3;
  }
  scratch.iterations += iterations;
  return iterations;
}
