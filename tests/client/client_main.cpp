/*
 * Runs the client module's checks with a counting assertion handler in place, and exits with 0
 * only if no check failed and the handler counted nothing.
 */
#include <atomic>
#include <cstdio>

#include "client_module.h"
#include "vmbassertion.h"

namespace {

std::atomic<int> reports{0};

void count_report(const char* file, int line) {
  std::fprintf(stderr, "check reported at %s:%d\n", file, line);
  reports.fetch_add(1);
}

}  // namespace

int main() {
  vmb_assertion_handler = count_report;
  const int failed = run_client_checks();
  vmb_assertion_handler = nullptr;
  std::printf("client module: %d failed, %d checks reported\n", failed, reports.load());
  return failed == 0 && reports.load() == 0 ? 0 : 1;
}
