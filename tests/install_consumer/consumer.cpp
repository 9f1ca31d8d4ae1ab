#include <atomic>
#include <cstdio>

#include "vexaryco.h"

namespace {

class Count : public RyCoRunnableTask {
 public:
  explicit Count(std::atomic<int>* counter) : counter_(counter) {}
  void run(std::uint64_t) override { counter_->fetch_add(1); }

 private:
  std::atomic<int>* counter_;
};

}  // namespace

int main() {
  std::atomic<int> counter{0};
  RyCoTaskManager manager(3);
  for (int i = 0; i < 50; ++i) manager.add_task(new Count(&counter));
  manager.run_tasks_and_wait();
  std::printf("installed VEXAryco ran %d tasks\n", counter.load());
  return counter.load() == 50 && TARQUEL_ZULF_INTERNAL_VEXAryco() == 1 ? 0 : 1;
}
