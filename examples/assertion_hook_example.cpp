// Installing the base library's assertion hook, then misusing the toolkit to
// see a report. Misuse is never an exception or an abort: the hook receives
// the file and line of the failed check, and the operation then does what its
// header documents (here: nothing).
#include <cstdio>

#include "rycothread.h"
#include "vmbassertion.h"

namespace {

int reports = 0;

void print_report(const char* file, int line) {
  ++reports;
  std::printf("misuse reported at %s:%d\n", file, line);
}

class Greeter : public RyCoThread {
 public:
  void run() override { std::printf("hello from a thread\n"); }
};

}  // namespace

int main() {
  vmb_assertion_handler = print_report;  // before any other thread uses the toolkit

  Greeter* original = new Greeter;
  RyCoThread* copy = new Greeter(*original);  // shares the original's thread record
  copy->start();
  copy->wait();  // runs run() of the original: "hello from a thread"

  delete original;
  copy->start();  // misuse: the copy's body is gone; reported, nothing starts
  copy->wait();   // holds no thread: returns at once
  delete copy;

  vmb_assertion_handler = nullptr;
  std::printf("%d report(s)\n", reports);
  return reports == 1 ? 0 : 1;
}
