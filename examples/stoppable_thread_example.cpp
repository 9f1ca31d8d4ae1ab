// Three pollers that honour a stop request and one that sleeps through it,
// stopped together: each is asked first, given 50 ms to return, and only the
// one that ignores the request is stopped by force.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "vexaryco.h"

namespace {

// Looks at its work every 10 ms until asked to stop.
class Poller : public RyCoStoppableThread {
 public:
  void body() override {
    while (!wait_for_stop_request(std::chrono::milliseconds(10))) polls.fetch_add(1);
  }
  std::atomic<int> polls{0};
};

// Never asks: only a forced stop ends it.
class Sleeper : public RyCoStoppableThread {
 public:
  void body() override {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
};

const char* said(RyCoStopOutcome outcome) {
  return outcome == RyCoStopOutcome::ended_by_itself ? "ended by itself" : "stopped by force";
}

}  // namespace

int main() {
  std::vector<std::unique_ptr<RyCoStoppableThread>> threads;
  for (int i = 0; i < 3; ++i) threads.push_back(std::make_unique<Poller>());
  threads.push_back(std::make_unique<Sleeper>());
  std::vector<RyCoStoppableThread*> all;
  for (auto& thread : threads) {
    thread->start();
    all.push_back(thread.get());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const auto before = std::chrono::steady_clock::now();
  const std::vector<RyCoStopOutcome> outcomes =
      RyCoStoppableThread::stop_all_within(all, std::chrono::milliseconds(50));
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count();
  int forced = 0;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    std::printf("thread %zu: %s\n", i, said(outcomes[i]));
    if (outcomes[i] == RyCoStopOutcome::stopped_by_force) ++forced;
  }
  std::printf("all four stopped in %.0f ms\n", ms);
  return forced == 1 && outcomes.back() == RyCoStopOutcome::stopped_by_force ? 0 : 1;
}
