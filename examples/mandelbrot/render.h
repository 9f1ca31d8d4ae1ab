// Rendering the Mandelbrot set one row at a time.
//
// The rows of one picture differ widely in cost: a row that crosses the set
// runs every one of its interior points to the iteration limit, while a row
// near the top or bottom edge escapes almost at once. The task manager's
// queue evens that out: a worker that finishes a cheap band of rows simply
// takes the next one.
#ifndef MANDELBROT_RENDER_H
#define MANDELBROT_RENDER_H

#include <cstdint>
#include <vector>

#include "image.h"

// Scratch space and tallies of one worker. A task picks the one of the
// worker running it by its thread index: tasks with the same index never run
// at the same time, so nothing here needs a lock. Aligned to keep two
// workers' tallies off one cache line.
struct alignas(64) WorkerScratch {
  std::vector<double> escape;  // one row of smoothed escape counts
  std::uint64_t bands = 0;
  std::uint64_t iterations = 0;
};

// Renders row y of `image` with `scratch`'s space, and returns the number of
// iterations it took (also added to scratch.iterations).
std::uint64_t render_row(Image& image, int y, WorkerScratch& scratch);

#endif  // MANDELBROT_RENDER_H
