// The Windows backend's thread record, and what its files share about it:
// the record's reference counting, a wait for a thread's end, and a thread's
// end of itself once its stop acts. Internal to the backend.
#ifndef RYSYSTEM_WIN32_THREAD_RECORD_H
#define RYSYSTEM_WIN32_THREAD_RECORD_H

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "win32/backend.h"

namespace rysystem {
namespace win32_backend {

struct SystemThread : Object {
  SystemThread(ThreadRoutine r, void* p) : Object(Kind::thread), routine(r), parameter(p) {}

  ThreadRoutine routine;
  void* parameter;
  HANDLE handle = nullptr;
  std::atomic<DWORD> id{0};  // the kernel's, once the thread runs
  std::atomic<LONG> references{2};  // the handle and the thread

  std::atomic<bool> stop_claimed{false};  // one stopper drives the stop

  // The thread's own; its stopper reads them while it is suspended.
  std::atomic<int> holds{1};  // a new thread begins inside the layer
  std::atomic<bool> pending{false};
  std::atomic<bool> at_stop_point{false};
  std::atomic<Handle> close_after_wait{nullptr};

  // The stopper's: the ways out of the runtime it redirected, each the stack
  // slot and the return address it held.
  static constexpr int ways_out = 8;
  std::atomic<std::uintptr_t> redirected_slot[ways_out] = {};
  std::atomic<std::uintptr_t> redirected_to[ways_out] = {};

  // Set while this thread, as a stopper, looks at another.
  std::atomic<bool> looking{false};
};

// Drops one reference to the record; the last frees it and closes the
// kernel's handle.
void release_reference(SystemThread* thread);

// Threads are waited for as the toolkit waits for them everywhere: one handle,
// wait for all.
bool wait_thread(HANDLE thread, DWORD milliseconds);

// Ends the calling thread, whose stop was pending until now.
[[noreturn]] void end_self(SystemThread* self);

}  // namespace win32_backend
}  // namespace rysystem

#endif  // RYSYSTEM_WIN32_THREAD_RECORD_H
