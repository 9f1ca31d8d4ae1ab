// One task of the demo: render a band of rows of the Mandelbrot set.
//
// The bands of one picture differ widely in cost: a band that crosses the set
// runs every one of its interior points to the iteration limit, while a band
// near the top or bottom edge escapes almost at once. The task manager's
// queue evens that out: a worker that finishes a cheap band simply takes the
// next one.
#ifndef MANDELBROT_BAND_TASK_H
#define MANDELBROT_BAND_TASK_H

#include <atomic>
#include <cstdint>
#include <vector>

#include "image.h"
#include "rycorunnabletask.h"

// Scratch space and tallies of one worker. A task picks the one of the
// worker running it by its thread index: tasks with the same index never run
// at the same time, so nothing here needs a lock. Aligned to keep two
// workers' tallies off one cache line.
struct alignas(64) WorkerScratch {
  std::vector<double> escape;  // one row of smoothed escape counts
  std::uint64_t bands = 0;
  std::uint64_t iterations = 0;
};

// What every band of one run shares: the picture, the workers' scratch, and
// a count of finished rows for the progress bar.
struct Render {
  Image* image;
  std::vector<WorkerScratch>* scratch;
  std::atomic<int>* rows_done;
};

class BandTask : public RyCoRunnableTask {
 public:
  BandTask(const Render& render, int first_row, int rows, std::uint64_t* cost)
      : render_(render), first_row_(first_row), rows_(rows), cost_(cost) {}

  // Renders the band; the task manager deletes the task right afterwards.
  void run(std::uint64_t thread_index) override;

 private:
  Render render_;
  int first_row_;
  int rows_;
  std::uint64_t* cost_;  // this band's iteration count, written by this task only
};

#endif  // MANDELBROT_BAND_TASK_H
