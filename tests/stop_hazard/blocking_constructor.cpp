// A library whose constructor, run by dlopen with the loader's lock held,
// spins in the library's own code until the program opens its gate: a stop
// of the loading thread lands while the constructor runs. The program looks
// up its entry point with dlsym, which takes the loader's lock too.
#include <atomic>

extern "C" {
// Defined and exported by the program that loads the library.
extern std::atomic<int> stop_hazard_gate_open;
extern std::atomic<int> stop_hazard_in_constructor;
}

namespace {

__attribute__((constructor)) void wait_for_the_gate() {
  stop_hazard_in_constructor.store(1);
  while (stop_hazard_gate_open.load() == 0) {
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int stop_hazard_constructor_entry(int value) { return value + 1; }
