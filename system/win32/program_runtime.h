// The runtime's code linked into the program's own image (MinGW's printf
// family, a static C++ runtime and unwinder, static winpthreads), found once
// from the image's symbol table. Internal to the backend.
#ifndef RYSYSTEM_WIN32_PROGRAM_RUNTIME_H
#define RYSYSTEM_WIN32_PROGRAM_RUNTIME_H

#include <cstdint>

namespace rysystem {
namespace win32_backend {

struct CodeRange {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};

// Where in the program's image the runtime's code lies, as ranges sorted by
// their first address, and which of those functions read the thread's own
// return addresses (the unwinder's entry points, the C++ runtime's throw).
// Made once and never changed, so a stop reads it while its target is
// suspended.
struct ProgramRuntime {
  const CodeRange* ranges = nullptr;
  int count = 0;
  static constexpr int walkers_capacity = 12;
  std::uintptr_t walker[walkers_capacity] = {};
  int walkers = 0;
  // The program's image has no symbol table (a stripped program, or one the
  // layer could not read): runtime code linked into it counts as the body's
  // own, and a stop may end a thread inside it with its locks held.
  bool cannot_tell = false;
  // The code of winpthreads' condition variable (the object that holds
  // pthread_cond_wait, which std::condition_variable waits in), where it is
  // linked into the image: a thread ended inside it stays counted as a
  // waiter by the condition variable.
  static constexpr int cond_wait_capacity = 4;
  CodeRange cond_wait[cond_wait_capacity] = {};
  int cond_waits = 0;

  bool contains(std::uintptr_t address) const;
  bool in_cond_wait(std::uintptr_t address) const;
};

// The program's, read on the first call, which allocates, reads the
// program's file and may take the loader's lock: called before any target
// is suspended.
const ProgramRuntime& program_runtime();

}  // namespace win32_backend
}  // namespace rysystem

#endif  // RYSYSTEM_WIN32_PROGRAM_RUNTIME_H
