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
  // The code that holds the loader's locks, also while it calls the
  // program's own code (a callback of dl_iterate_phdr, a library's
  // constructor): the loader's segments and the C library's entry points
  // into it (dlopen, dlclose, dl_iterate_phdr...). A thread interrupted in
  // it, or with a return address into it on its stack, runs inside such a
  // call.
  static constexpr int loader_capacity = 16;
  CodeRange loader[loader_capacity];
  int loader_count = 0;
  // The allocator (malloc as the program resolves it) lies in the program
  // itself (a static link): its code cannot be told from the program's.
  bool runtime_in_program = false;

  bool contains(std::uintptr_t address) const {
    for (int i = 0; i < count; ++i) {
      if (address >= ranges[i].begin && address < ranges[i].end) return true;
    }
    return false;
  }
  bool in_loader(std::uintptr_t address) const {
    for (int i = 0; i < loader_count; ++i) {
      if (address >= loader[i].begin && address < loader[i].end) return true;
    }
    return false;
  }
};

// Lists the runtime's code, once per process: create_thread calls it, where
// the loader's lock (dladdr's) may be waited for.
void refresh_runtime_code();

// Fills `code` with that list, for a stop: takes no lock of the loader's or
// the layer's and allocates nothing (the list was made with the first
// thread).
void copy_runtime_code(RuntimeCode& code);

}  // namespace linux_backend
}  // namespace rysystem

#endif  // RYSYSTEM_LINUX_RUNTIME_CODE_H
