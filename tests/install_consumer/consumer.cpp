// Uses the toolkit through both include forms, its version and a task made
// from a lambda, as a client of an installed tree would.
#include <atomic>
#include <cstdio>
#include <cstring>

#include <vexaryco/vexaryco.h>  // the headers' own folder
#include "rycocallabletask.h"   // the short form, with that folder searched
#include "vmbassertion.h"

#ifndef EXPECTED_VERSION
#error "EXPECTED_VERSION names the version to find"
#endif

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
  add_callable_task(manager, [&counter] { counter.fetch_add(1000); });
  manager.run_tasks_and_wait();
  std::printf("installed VEXAryco %s ran %d tasks\n", VEXARYCO_VERSION_STRING, counter.load());
  const bool version_right = std::strcmp(VEXARYCO_VERSION_STRING, EXPECTED_VERSION) == 0 &&
                             VEXARYCO_VERSION == VEXARYCO_VERSION_MAJOR * 10000 +
                                                     VEXARYCO_VERSION_MINOR * 100 +
                                                     VEXARYCO_VERSION_PATCH;
  return counter.load() == 1050 && version_right && vmb_assertion_handler == nullptr &&
                 TARQUEL_ZULF_INTERNAL_VEXAryco() == 1
             ? 0
             : 1;
}
