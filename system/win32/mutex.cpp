// Windows backend of the system layer: the mutex. See rysystem.h for the
// contract.
//
// A mutex handle is a small record around the kernel mutex. The kernel gives
// a mutex whose owner ended without releasing it to the next waiter
// (WAIT_ABANDONED), with its count reset, which is what the layer promises
// for a stopped owner.
#include <windows.h>

#include <new>

#include "win32/backend.h"

namespace rysystem {
namespace win32_backend {
namespace {

struct SystemMutex : Object {
  explicit SystemMutex(HANDLE h) : Object(Kind::mutex), handle(h) {}
  HANDLE handle;
};

SystemMutex* as_mutex(Handle handle) {
  auto* object = static_cast<Object*>(handle);
  return object != nullptr && object->kind == Kind::mutex ? static_cast<SystemMutex*>(object)
                                                          : nullptr;
}

}  // namespace

bool close_mutex(Handle handle) {
  SystemMutex* const mutex = as_mutex(handle);
  if (mutex == nullptr) return false;
  const bool closed = CloseHandle(mutex->handle) != 0;
  delete mutex;
  return closed;
}

}  // namespace win32_backend

using win32_backend::as_mutex;

Handle create_mutex() {
  StopHold hold;
  // No security attributes, not initially owned, no name.
  HANDLE const kernel_mutex = CreateMutexW(nullptr, FALSE, nullptr);
  if (kernel_mutex == nullptr) return nullptr;
  auto* mutex = new (std::nothrow) win32_backend::SystemMutex(kernel_mutex);
  if (mutex == nullptr) (void)CloseHandle(kernel_mutex);
  return mutex;
}

// Neither call holds stops: a thread ended inside either one is, for the
// kernel, a thread that owned the mutex or did not, and an abandoned mutex
// passes to the next waiter.
bool wait_for_mutex(Handle handle) {
  win32_backend::SystemMutex* const mutex = as_mutex(handle);
  if (mutex == nullptr) return false;
  win32_backend::StopPoint stop_point;
  const DWORD result = WaitForSingleObject(mutex->handle, INFINITE);
  // An abandoned mutex is owned by the waiter all the same.
  return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

bool release_mutex(Handle handle) {
  win32_backend::SystemMutex* const mutex = as_mutex(handle);
  return mutex != nullptr && ReleaseMutex(mutex->handle) != 0;
}

}  // namespace rysystem
