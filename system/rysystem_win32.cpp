// Windows backend of the system layer, on the kernel's own mutex and thread
// services. See rysystem.h for the contract; a handle here is the kernel's
// HANDLE itself.
#include "rysystem.h"

#include <windows.h>

#include <type_traits>

namespace rysystem {
namespace {

bool owns_after_wait(DWORD result) {
  // An abandoned mutex is owned by the waiter all the same.
  return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

// Threads are waited for as the toolkit waits for them everywhere: one handle,
// wait for all.
bool wait_thread(HANDLE thread, DWORD milliseconds) {
  HANDLE handles[1] = {thread};
  return WaitForMultipleObjects(1, handles, TRUE, milliseconds) == WAIT_OBJECT_0;
}

}  // namespace

Handle create_mutex() {
  // No security attributes, not initially owned, no name.
  return CreateMutexW(nullptr, FALSE, nullptr);
}

bool wait_for_mutex(Handle mutex) {
  return mutex != nullptr && owns_after_wait(WaitForSingleObject(mutex, INFINITE));
}

bool release_mutex(Handle mutex) { return mutex != nullptr && ReleaseMutex(mutex) != 0; }

Handle create_thread(ThreadRoutine routine, void* parameter) {
  static_assert(std::is_same<ThreadRoutine, LPTHREAD_START_ROUTINE>::value,
                "a start routine is DWORD WINAPI routine(LPVOID)");
  if (routine == nullptr) return nullptr;
  // Default security and stack size, creation flags 0: the thread runs at once.
  return CreateThread(nullptr, 0, routine, parameter, 0, nullptr);
}

bool wait_for_thread(Handle thread) { return thread != nullptr && wait_thread(thread, INFINITE); }

bool terminate_thread(Handle thread) {
  if (thread == nullptr) return false;
  if (wait_thread(thread, 0)) return true;  // ended already: leave it alone
  // TerminateThread returns before the thread is gone; wait until it is.
  if (TerminateThread(thread, 0) == 0) return false;
  return wait_thread(thread, INFINITE);
}

// The one place the backend goes beyond the services the toolkit names: a
// thread handle says nothing about the calling thread, so the two thread
// identifiers are compared.
bool is_calling_thread(Handle thread) {
  if (thread == nullptr) return false;
  const DWORD id = GetThreadId(thread);
  return id != 0 && id == GetCurrentThreadId();
}

Handle duplicate_thread_handle(Handle thread) {
  HANDLE copy = nullptr;
  if (thread == nullptr || DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &copy,
                                           0, FALSE, DUPLICATE_SAME_ACCESS) == 0) {
    return nullptr;
  }
  return copy;
}

bool close_handle(Handle handle) { return handle != nullptr && CloseHandle(handle) != 0; }

}  // namespace rysystem
