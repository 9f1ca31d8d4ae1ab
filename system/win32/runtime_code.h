// The Windows backend's map of the runtime's code: where the system's and
// the C runtime's modules lie, what the memory at an address is, and whether
// a thread is in a system call or owns the loader's lock. The stopper reads
// it to tell the runtime's code from the thread's own. Internal to the
// backend.
#ifndef RYSYSTEM_WIN32_RUNTIME_CODE_H
#define RYSYSTEM_WIN32_RUNTIME_CODE_H

#include <windows.h>

#include <cstdint>

#include "win32/program_runtime.h"

namespace rysystem {
namespace win32_backend {

// Where the code of the system's and the C runtime's modules lies, and that
// of the runtime linked into the program's own image (program_runtime.h).
struct RuntimeCode {
  static constexpr int capacity = 8;
  std::uintptr_t begin[capacity] = {};
  std::uintptr_t end[capacity] = {};
  int count = 0;
  // ntdll's code, where a thread in a system call is found.
  std::uintptr_t system_begin = 0;
  std::uintptr_t system_end = 0;
  // Where the runtime's stack walkers begin: the exception dispatcher and
  // the functions that raise, unwind or trace the calling thread's own
  // stack. A thread inside one of them reads its return addresses itself.
  static constexpr int walkers_capacity = 12;
  std::uintptr_t walker[walkers_capacity] = {};
  int walkers = 0;
  // The runtime linked into the program's image, found once per process.
  const ProgramRuntime* program = nullptr;

  void list();
  bool contains(std::uintptr_t address) const;
  // Whether the function that begins at `start` is one of the walkers.
  bool walks_the_stack(std::uintptr_t start) const;

 private:
  void list_stack_walkers();
};

// Fills `code` for a stop, before any target is suspended: the calling
// stopper's own copy of the list, made again only when the loader has
// reported a library loaded or unloaded since it was made.
void find_runtime_code(RuntimeCode& code);

// What the memory at an address is, as far as the stop cares, with the
// region it lies in.
struct Region {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  bool code = false;   // committed, executable, part of a module's image
};

// Whether `address` is in committed memory, with the region it lies in.
bool query(std::uintptr_t address, Region& region);

// The unwind data of the code at an address: the image's function table
// (.pdata) entry for the function there. Read from the image's own headers
// with no lock and no allocation, for use while a thread is suspended (the
// system's RtlLookupFunctionEntry finds the module through the loader's
// data, and code of no module through a list under a lock of its own).
struct FunctionEntry {
  std::uintptr_t image = 0;  // 0: no image with a function table holds the address
  const RUNTIME_FUNCTION* entry = nullptr;  // null in such an image: a leaf function
};
FunctionEntry function_entry(std::uintptr_t address);

// Where the function of `function` begins: that of its primary entry, past
// any chained unwind data (a function whose code lies in several parts).
std::uintptr_t function_start(const FunctionEntry& function);

// Whether the thread's own code is at `address`: the code of a module that
// is not the runtime's. Code in no module's image (under wine, the system's
// own side, which a thread in a system call may be found in) counts as the
// runtime's.
bool in_own_code(std::uintptr_t address, const RuntimeCode& runtime);

// Whether thread `id` owns the loader's lock: it runs a library's
// initialiser or thread-attach and detach callbacks (whose code is its own,
// but which the loader runs with its lock held), or is inside the loader.
bool owns_loader_lock(DWORD id);

// Whether the thread is in a system call at `address`: just after the
// syscall instruction of one of ntdll's system-call stubs.
bool in_system_call(std::uintptr_t address, const RuntimeCode& runtime);

}  // namespace win32_backend
}  // namespace rysystem

#endif  // RYSYSTEM_WIN32_RUNTIME_CODE_H
