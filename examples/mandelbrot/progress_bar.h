// A progress bar drawn by a thread of its own (a RyCoThread) while the
// calling thread is busy inside run_tasks_and_wait. It only appends marks, so
// it reads well on a terminal and in a log alike.
#ifndef MANDELBROT_PROGRESS_BAR_H
#define MANDELBROT_PROGRESS_BAR_H

#include <atomic>

#include "rycothread.h"

class ProgressBar : public RyCoThread {
 public:
  ProgressBar(const std::atomic<int>& done, int total) : done_(done), total_(total) {}

  // Draws marks as `done` grows, until finish().
  void run() override;
  // Ends the drawing thread, waits for it, and completes the bar.
  void finish();

 private:
  void draw_up_to(int marks);

  static constexpr int kMarks = 20;
  const std::atomic<int>& done_;
  const int total_;
  std::atomic<bool> finished_{false};
  int drawn_ = 0;  // marks printed; only the drawing thread touches it until finish()
};

#endif  // MANDELBROT_PROGRESS_BAR_H
