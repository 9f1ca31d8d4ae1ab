// The Windows backend's map of the runtime's code: where the system's and
// the C runtime's modules lie, what the memory at an address is, and whether
// a thread is in a system call or owns the loader's lock. The stopper reads
// it to tell the runtime's code from the thread's own. Internal to the
// backend.
#ifndef RYSYSTEM_WIN32_RUNTIME_CODE_H
#define RYSYSTEM_WIN32_RUNTIME_CODE_H

#include <windows.h>

#include <cstdint>

namespace rysystem {
namespace win32_backend {

// Where the code of the system's and the C runtime's modules lies.
struct RuntimeCode {
  static constexpr int capacity = 8;
  std::uintptr_t begin[capacity] = {};
  std::uintptr_t end[capacity] = {};
  int count = 0;
  // ntdll's code, where a thread in a system call is found.
  std::uintptr_t system_begin = 0;
  std::uintptr_t system_end = 0;


  void list();
  bool contains(std::uintptr_t address) const;
};

// The runtime's code as every stopper sees it (see runtime_code.cpp): fills
// `code`, listing the modules only when the loader has reported a change
// since they were last listed.
void get_runtime_code(RuntimeCode& code);

// What the memory at an address is, as far as the stop cares, with the
// region it lies in.
struct Region {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  bool code = false;   // committed, executable, part of a module's image
};

// Whether `address` is in committed memory, with the region it lies in.
bool query(std::uintptr_t address, Region& region);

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
