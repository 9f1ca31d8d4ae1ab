// The system layer: the few kernel services the toolkit runs on, as free
// functions over opaque handles. One backend file implements them per system
// (rysystem_posix.cpp on pthreads); nothing else in the toolkit includes a
// system header or asks which system it runs on.
//
// Contract shared by every function here:
//  - A handle is an opaque, pointer-sized value. Null is never a valid handle:
//    every creation that fails returns null, and every function accepts a null
//    handle, does nothing with it and reports failure.
//  - No function throws, aborts or reports through the assertion hook; the
//    layer's own allocations do not throw. Every result of the underlying
//    system is checked: `true` means the service did what it says.
//  - A handle is released exactly once, with close_handle.
//
// Mutexes: create_mutex gives an unowned, unnamed mutex. wait_for_mutex blocks
// without a time limit until the calling thread owns it; the owner may lock it
// again (it counts), and release_mutex gives up one level of ownership. Only
// the owner can release it. On Windows a mutex whose owner ended without
// releasing it (terminated) is abandoned: the next wait_for_mutex returns true
// with the caller owning it.
//
// create_mutex gives null only when the layer's own memory or the system's
// resources for mutexes run out; nothing else makes it fail. The toolkit
// treats both as out of memory, so the layer does not say which it was.
//
// Threads: create_thread starts a thread at once that calls routine(parameter).
// Its handle
//  - can be waited on any number of times, before and after the thread ended:
//    wait_for_thread returns once the routine has returned or the thread has
//    been terminated, at once when that has already happened;
//  - can be closed while the thread runs: closing neither ends nor waits for
//    the thread, and the layer frees its bookkeeping once both the thread and
//    the handle are done with it.
// terminate_thread ends the thread by force and returns only once it has
// stopped: from then on the routine runs no more of its own code, also when it
// was spinning in a loop that makes no system call. A thread that has already
// ended is left alone. Terminating the calling thread's own handle is misuse:
// the POSIX backend refuses it (returns false) rather than wait for itself for
// ever; on Windows it ends the calling thread. is_calling_thread tells whether
// a handle names the calling thread, so that callers can refuse that misuse
// the same way on every system. duplicate_thread_handle gives another handle
// of the same thread, waited on and closed on its own (on POSIX systems it has
// the same value); null when the system refuses.
//
// A routine that calls the layer may itself be stopped meanwhile. The layer's
// own state is never left half-way: inside a call a stop acts only where the
// layer holds nothing, or else once the call is done, just before it returns
// (its result is then lost with the routine; a handle it created leaks).
// wait_for_thread and wait_for_mutex stay stoppable while they block, since a
// stopper must be able to reach a routine that waits for ever; a stop there
// ends the wait without the mutex being owned (unless it lands just as the
// mutex is obtained: then, as after any stop of a thread that owns a mutex,
// the mutex stays owned by the stopped thread). terminate_thread and the other
// calls finish first; a routine stopped while it stops another thread is
// stopped once that thread has stopped. Two threads that stop each other at
// the same moment wait for each other for ever.
//
// What a forced stop may leave behind, as with any forced thread termination:
// the routine is cut off wherever it is. Locks it holds stay held, memory it
// owns is not freed. Stopping it inside the allocator, while it holds a lock
// that others need, or inside a destructor or any other code that must not be
// interrupted may deadlock the process or end it. On POSIX systems the stop
// unwinds the routine's stack, running the destructors of its frames; a
// `catch (...)` in the routine that does not rethrow, or a noexcept frame on
// the way, turns the stop into std::terminate. On Windows nothing unwinds, and
// a routine cut off inside the C or C++ runtime or the heap leaves their locks
// held (the runtime's sleep allocates per-thread data from the C runtime's heap
// on its first use in a thread); the next allocation, thread start or the
// process's exit may then hang. Routines meant to be terminated block in the kernel (Sleep) instead.
#ifndef RYSYSTEM_H
#define RYSYSTEM_H

#include <cstdint>

namespace rysystem {

using Handle = void*;

// A thread's start routine has the exact type the system's thread creation
// takes, so that it is handed over as it is, never through a cast: on Windows
// `DWORD WINAPI routine(LPVOID)` (a 32-bit unsigned long, the system's calling
// convention), elsewhere a plain function returning a 32-bit exit code.
#if defined(_WIN32)
#define RYSYSTEM_THREAD_ROUTINE __stdcall
using ThreadResult = unsigned long;
#else
#define RYSYSTEM_THREAD_ROUTINE
using ThreadResult = std::uint32_t;
#endif
using ThreadRoutine = ThreadResult(RYSYSTEM_THREAD_ROUTINE*)(void* parameter);

Handle create_mutex();
bool wait_for_mutex(Handle mutex);
bool release_mutex(Handle mutex);

Handle create_thread(ThreadRoutine routine, void* parameter);
bool wait_for_thread(Handle thread);
bool terminate_thread(Handle thread);
bool is_calling_thread(Handle thread);
Handle duplicate_thread_handle(Handle thread);

bool close_handle(Handle handle);

}  // namespace rysystem

#endif  // RYSYSTEM_H
