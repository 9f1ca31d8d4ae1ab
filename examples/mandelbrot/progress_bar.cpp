#include "progress_bar.h"

#include <chrono>
#include <cstdio>
#include <thread>

void ProgressBar::run() {
  while (!finished_.load()) {
    draw_up_to(static_cast<int>(static_cast<long long>(done_.load()) * kMarks / total_));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ProgressBar::finish() {
  finished_.store(true);
  wait();  // the drawing thread has ended: its count of marks is ours now
  draw_up_to(kMarks);
}

void ProgressBar::draw_up_to(int marks) {
  for (; drawn_ < marks; ++drawn_) std::fputc('#', stdout);
  std::fflush(stdout);
}
