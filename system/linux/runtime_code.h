// Where the code of the C and C++ runtimes and the loader lies, for the
// forced stop: a stop must not cut a thread off inside that code, whose locks
// the thread would take with it. Internal to the Linux backend.
#ifndef RYSYSTEM_LINUX_RUNTIME_CODE_H
#define RYSYSTEM_LINUX_RUNTIME_CODE_H

#include <cstdint>

namespace rysystem {
namespace linux_backend {

// The executable segments of the libraries a stop must not cut a thread off
// in.
struct CodeRange {
  std::uintptr_t begin;
  std::uintptr_t end;
};

struct RuntimeCode {
  static constexpr int capacity = 48;
  CodeRange ranges[capacity];
  int count = 0;

  bool contains(std::uintptr_t address) const {
    for (int i = 0; i < count; ++i) {
      if (address >= ranges[i].begin && address < ranges[i].end) return true;
    }
    return false;
  }
};

// Fills `code` for a stop. A walk of the loaded objects takes microseconds,
// so each stopper keeps the list it made and walks again only once an object
// was loaded or unloaded since (or when the loader keeps no count).
void find_runtime_code(RuntimeCode& code);

}  // namespace linux_backend
}  // namespace rysystem

#endif  // RYSYSTEM_LINUX_RUNTIME_CODE_H
