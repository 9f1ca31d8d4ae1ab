// The thread-creation interposer behind thread_refusal.h. On POSIX systems
// the executable defines pthread_create itself, and the toolkit binds to it.
// On Windows the program cannot interpose CreateThread for a DLL, so at
// start-up it points the CreateThread slot of VEXAryco.dll's import table, and
// of its own (for tests that compile the system layer in), at a function that
// refuses or forwards to the kernel's.
#include "thread_refusal.h"

#include <atomic>

#if defined(_WIN32)
#include <windows.h>

#include "module_imports_win32.h"
#else
#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#endif

namespace {

std::atomic<std::int64_t> refusals{0};
std::atomic<std::int64_t> created{0};
std::atomic<vexaryco_test::Latch*> gate{nullptr};

bool take_refusal() {
  std::int64_t left = refusals.load();
  while (left > 0) {
    if (refusals.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

// A creation that succeeded: counted, then held at the gate, if one is set.
void created_one() {
  created.fetch_add(1);
  if (vexaryco_test::Latch* const held = gate.load()) (void)held->wait();
}

}  // namespace

namespace vexaryco_test {

void refuse_thread_creations(std::int64_t k) { refusals.store(k); }

std::int64_t threads_created() { return created.load(); }

void hold_thread_creations(Latch* held) { gate.store(held); }

}  // namespace vexaryco_test

#if defined(_WIN32)
namespace {

using CreateThreadFunction = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE,
                                             LPVOID, DWORD, LPDWORD);

CreateThreadFunction kernel_create_thread() {
  static const CreateThreadFunction function = reinterpret_cast<CreateThreadFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CreateThread")));
  return function;
}

HANDLE WINAPI refusing_create_thread(LPSECURITY_ATTRIBUTES security, SIZE_T stack,
                                     LPTHREAD_START_ROUTINE routine, LPVOID parameter, DWORD flags,
                                     LPDWORD identifier) {
  if (take_refusal()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HANDLE const thread = kernel_create_thread()(security, stack, routine, parameter, flags, identifier);
  if (thread != nullptr) created_one();
  return thread;
}

[[maybe_unused]] const bool installed = [] {
  void* const replacement = reinterpret_cast<void*>(&refusing_create_thread);
  const bool in_toolkit =
      vexaryco_test::replace_import(L"VEXAryco.dll", "KERNEL32.dll", "CreateThread", replacement) != nullptr;
  const bool in_program =
      vexaryco_test::replace_import(nullptr, "KERNEL32.dll", "CreateThread", replacement) != nullptr;
  return in_toolkit || in_program;
}();

}  // namespace
#else
namespace {

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

CreateFunction real_create() {
  static const CreateFunction function =
      reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
  return function;
}

}  // namespace

// Default visibility: the toolkit binds to this definition, not to the system's.
extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                                                  void* (*routine)(void*), void* argument) noexcept {
  if (take_refusal()) return EAGAIN;
  const int result = real_create()(thread, attributes, routine, argument);
  if (result == 0) created_one();
  return result;
}
#endif
