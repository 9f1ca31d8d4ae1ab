#include <cstdio>

#include "client_module.h"

int main() {
  const int failed = run_client_checks();
  std::printf("client module: %d failed\n", failed);
  return failed == 0 ? 0 : 1;
}
