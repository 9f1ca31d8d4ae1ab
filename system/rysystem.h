// The system layer: the few kernel services the toolkit runs on, as free
// functions over opaque handles. One backend implements them per system
// (linux/ on Linux, win32/ on Windows); nothing else in the toolkit includes
// a system header or asks which system it runs on. This file states the
// contract every backend keeps; what a forced stop leaves on each system,
// and its written limits, are in docs/stop.md, and how the backends keep
// the contract in docs/design.md.
//
// Contract shared by every function here:
//  - A handle is an opaque, pointer-sized value. Null is never a valid handle:
//    every creation that fails returns null, and every function accepts a null
//    handle, does nothing with it and reports failure.
//  - No function throws, aborts or reports through the assertion hook; the
//    layer's own allocations do not throw. Every result of the underlying
//    system is checked: `true` means the service did what it says.
//  - A handle is released exactly once, with close_handle; a thread's
//    duplicate_handle is another handle of it, released on its own.
//
// Mutexes: create_mutex gives an unowned, unnamed mutex, or null when the
// layer's memory or the system's resources for mutexes run out (the toolkit
// treats both as out of memory). wait_for_mutex blocks without a time limit
// until the calling thread owns it; the owner may lock it again (it counts),
// and release_mutex gives up one level of ownership. Only the owner can
// release it. A mutex whose owner ended without releasing it, however it
// ended (its routine returned, it ended its own thread, terminate_thread) and
// whoever created it (the layer, the program, the C++ runtime; the main
// thread ending its own thread), passes to the next thread that waits for
// it, as after a release, with its count reset: the next wait_for_mutex
// returns true with the caller owning it. An owner is never mistaken for
// another thread that the system gives the same id later. In a forked child
// the forking thread keeps what it owned; what other threads of the parent
// owned stays owned. wait_for_mutex fails (false, the caller not owning the
// mutex) only when the count is full or the system's wait fails.
//
// Threads: create_thread starts a thread at once that calls
// routine(parameter). Its handle can be waited on any number of times, before
// and after the thread ended, and closed at any time: closing neither ends nor
// waits for the thread. A thread has ended, for every wait and stop here,
// once no code of it runs any more: its routine returned or it ended its own
// thread (or it was stopped), its thread_local destructors have run where
// the system runs them, and so has the system's own thread exit.
//
// Forced stop. terminate_thread(thread) ends the thread without running
// anything more of the routine: no destructor of its frames, no handler, no
// code after the point where it was. It returns once the thread has ended
// (above). Where the stop lands:
//  - In the routine's own code, at once, wherever it is.
//  - Inside the C or C++ runtime or the system's loader (an allocation, a
//    stdio call, a sleep), whose locks a cut-off thread would take with it:
//    the thread is let run on and the stop is tried again shortly, for the
//    grace time below; a thread still inside the runtime after that is ended
//    there. A thread found asleep in the kernel at one place there (a read,
//    a sleep, a wait) is ended within about a millisecond, and only at that
//    place: one that has woken and moved on meanwhile is looked at afresh,
//    and gets the grace again inside the runtime. One ended in a condition
//    variable's wait leaves the wait's mutex unlocked.
//  - Inside a callback of the system's loader that holds the loader's locks
//    (a walk of the loaded modules, a library's initialiser), where the
//    backend can tell: once the callback has returned, however long the grace
//    has run; a callback that never returns keeps the stop waiting.
//  - Inside a stop hold (below): once the hold ends.
//  - In a stop point (below): at once.
// Terminating a thread that has ended already does nothing and succeeds.
// Terminating the calling thread's own handle is refused (false); see
// is_calling_thread. Several threads may terminate and wait for one thread at
// once; each returns once it has stopped. A stopper that is itself stopped
// while it waits for its target (two threads that stop each other) stops
// waiting and returns false: its target has been told and ends on its own,
// and the stopper's own stop acts once its call is done.
//
// Stop holds. Between hold_stops() and the matching allow_stops() (they nest)
// a stop does not act: it is kept pending and acts at the outermost
// allow_stops(), which then does not return. Every entry point of the layer
// and every operation of the toolkit holds stops for its own bookkeeping, so
// a stop never leaves either half-way. let_stops_in() opens every hold of the
// calling thread for code that is not the toolkit's (a task run on the
// calling thread), returning what it opened; a pending stop acts there at
// once, and stops_let_in_end() with that value restores the holds.
//
// Stop points. The waits without a time limit, wait_for_mutex and
// wait_for_thread, are places where a stop acts at once when the caller holds
// no stop hold: the waiter holds nothing there, and a stopped waiter takes
// nothing with it (a wake-up it may have been sent goes to another waiter).
// wait_for_thread_and_close also closes its handle when a stop ends the wait.
//
// Threads that the layer did not create (the program's main thread, say)
// cannot be stopped; holds cost them nothing. Code that runs on a layer
// thread after the layer's end of it (other libraries' thread-end code, and
// whatever else the system runs there) runs as on such a thread.
//
// Where the stop is a signal, no call of the routine returns early for a
// stop that declines. A thread that blocks the signal is stopped once it
// unblocks it, and a program that takes the signal over gets the layer's
// handler back; terminate_thread tells both through its StopTrouble.
#ifndef RYSYSTEM_H
#define RYSYSTEM_H

#include <cstdint>

namespace rysystem {

using Handle = void*;

// A thread's start routine has the exact type the system's thread creation
// takes: on Windows `DWORD WINAPI routine(LPVOID)` (a 32-bit unsigned long,
// the system's calling convention), elsewhere a plain function returning a
// 32-bit exit code.
#if defined(_WIN32)
#define RYSYSTEM_THREAD_ROUTINE __stdcall
using ThreadResult = unsigned long;
#else
#define RYSYSTEM_THREAD_ROUTINE
using ThreadResult = std::uint32_t;
#endif
using ThreadRoutine = ThreadResult(RYSYSTEM_THREAD_ROUTINE*)(void* parameter);

// How long a stop lets a thread that moves inside the C or C++ runtime run
// on before it ends it there: at least this long, and until the thread has
// been found inside the runtime at this many different places. A thread
// asleep at one place there (blocked in a read, a sleep, a wait) is not
// given this time: it is ended after a few looks, within about a
// millisecond. A thread that owns the system loader's lock is given the
// grace as if inside the runtime. How each system tells a thread asleep, and
// the rest of its policy: docs/stop.md.
constexpr int stop_grace_milliseconds = 10;
constexpr int stop_grace_looks = 200;

// The code of the mutex's lock and release, which a forced stop tells by
// its address. On Linux a stop that interrupts a thread there is declined
// and tried again a moment later, as one inside the runtime is (the thread
// may have changed the mutex's word and not yet its list of owned mutexes,
// or the other way round), so the lock and the release, and any function
// that has them inlined into it, are placed in a section of their own:
// RYSYSTEM_MUTEX_CODE marks such a function out of line in that section
// (RyCoMutex's lock and unlock have the layer's inlined into them).
#if defined(__linux__)
#define RYSYSTEM_MUTEX_SECTION __attribute__((section("rysystem_mutex_code")))
#define RYSYSTEM_MUTEX_CODE __attribute__((noinline)) RYSYSTEM_MUTEX_SECTION
#else
#define RYSYSTEM_MUTEX_SECTION
#define RYSYSTEM_MUTEX_CODE
#endif

Handle create_mutex();
RYSYSTEM_MUTEX_SECTION bool wait_for_mutex(Handle mutex);
RYSYSTEM_MUTEX_SECTION bool release_mutex(Handle mutex);

// What a stop ran into that the program should be told of; the stop still
// did what it says.
struct StopTrouble {
  // Where the stop is a signal. The target blocked it: it was stopped once
  // it unblocked it, or it was not stopped (terminate_thread returned false)
  // because it kept the signal blocked for two seconds, as a thread that
  // takes signals with sigwait() or a signalfd does; such a thread is not
  // sent the stop's signal while it blocks it or waits for it. A copy sent
  // in the moment before the target blocked it, which the target may take
  // as its own, is told here too, and such copies that keep going give the
  // stop up after two seconds. The C library's own moments with every
  // signal blocked (a thread's creation) are not the target's doing: told
  // only if one lasts until the stop gives up.
  bool signal_blocked = false;
  // The system's queue of signals was full (the user's RLIMIT_SIGPENDING
  // reached): the stop was sent once there was room, or gave up (false) after
  // two seconds without room.
  bool signal_queue_full = false;
  // The program had taken the stop's signal over (a handler of its own, the
  // signal ignored or its default restored): the layer's handler was put back.
  bool signal_taken = false;
  // ThreadSanitizer builds: the signal waits for the target's next call into
  // the sanitizer's runtime, and the stop with it.
  bool waits_for_call = false;
  // Runtime code is linked into the program (a static link; on Windows,
  // MinGW's printf family) where the linker's placement cannot tell it from
  // the body's (on Windows: the program has no symbol table), see
  // docs/stop.md, so a stop may end a thread inside an allocation or a stdio
  // call with its lock held. Told by the process's first stop only.
  bool runtime_in_program = false;
  // Linux: the stop cannot read /proc (a process that set PR_SET_DUMPABLE to
  // 0 as an ordinary user, a chroot or mount namespace without /proc), so it
  // cannot tell where a thread sleeps or whether it blocks the signal; what
  // then still holds and what does not: docs/stop.md. Told by the process's
  // first stop that finds so only.
  bool proc_unreadable = false;
  // Linux: the condition variable's clean-up could not be learned (the C
  // library's wait no longer uses the clean-up chain the layer reads): a
  // thread stopped inside a condition variable's wait leaves the wait's
  // mutex locked, for good. Told by the process's first stop that may end a
  // thread there, once the probe has learned nothing; and by every such stop
  // while no probe thread could be started (the system refused it), which a
  // later stop tries again.
  // Windows: the stop ended the thread inside the wait of the condition
  // variable linked into the program (winpthreads', MinGW's
  // std::condition_variable): the condition variable still counts the ended
  // waiter, so its next notify is lost on it, later waits on that condition
  // variable hang, and destroying it hangs. Told by every such stop.
  bool cond_clean_up_unknown = false;
};

Handle create_thread(ThreadRoutine routine, void* parameter);
bool wait_for_thread(Handle thread);
bool wait_for_thread_and_close(Handle thread);
bool terminate_thread(Handle thread);
bool terminate_thread(Handle thread, StopTrouble& trouble);
bool is_calling_thread(Handle thread);
// Whether the thread still runs, without waiting: false once it has ended
// (above), and for a handle that is not a thread's.
bool thread_runs(Handle thread);

// Another handle of the same thread (null for any other handle, or when the
// layer's memory runs out).
Handle duplicate_handle(Handle thread);
bool close_handle(Handle handle);

void hold_stops();
void allow_stops();
int let_stops_in();
void stops_let_in_end(int opened);

// hold_stops() for the life of a scope.
class StopHold {
 public:
  StopHold() { hold_stops(); }
  ~StopHold() { allow_stops(); }
  StopHold(const StopHold&) = delete;
  StopHold& operator=(const StopHold&) = delete;
};

// let_stops_in() for the life of a scope.
class StopsLetIn {
 public:
  StopsLetIn() : opened_(let_stops_in()) {}
  ~StopsLetIn() { stops_let_in_end(opened_); }
  StopsLetIn(const StopsLetIn&) = delete;
  StopsLetIn& operator=(const StopsLetIn&) = delete;

 private:
  int opened_;
};

}  // namespace rysystem

#endif  // RYSYSTEM_H
