// A layer thread's fork() as one stop hold, by fork handlers
// (pthread_atfork): the prepare handler takes the hold and the parent
// handler ends it, so that a stop that comes while the thread forks is kept
// pending, not counted against the grace, until fork() is all but done.
//
// Inside fork() the C library holds its own locks: its atfork lock from
// before the first prepare handler to after the last parent handler (glibc
// 2.36 and later give it up while each handler runs), the list of its FILEs
// and the allocator's arenas around the copy. A thread cut off there takes
// them with it, and every later fork() in the process hangs. A stop
// signalled again and again meanwhile is no better: each signal that comes
// while the kernel copies the process makes it start the copy again
// (ERESTARTNOINTR), and a forking loop stopped so never gets out of fork().
// In the hold the first signal marks the stop pending, and no other comes.
//
// The parent handler is the one place inside fork() where the C library
// (2.36 on) holds no lock of its own, but a stop that acts there leaves out
// the parent handlers registered after this one, whose prepare handlers may
// have locked what they unlock. So it hands a young pending stop back to
// its stopper instead (stopper.cpp), which drives it afresh once fork() has
// returned, its grace begun again. A body that spends nearly all its time
// inside fork() and the C library (forks back to back, reaping with WNOHANG)
// might never be found anywhere else: once the stop has gone on for the
// least grace, its stopper says so, and the next fork's parent handler lets
// the stop act there. On glibc 2.34 and 2.35, which keep the atfork lock
// across the handlers, a stop that acted in one would keep it for good:
// there the stop always goes back.
//
// Prepare handlers run in the reverse order of their registration and parent
// handlers in the order: the later a pair is registered, the more of fork()
// it spans. These are registered as the first layer thread is made, after
// the handlers of the C library and of the libraries loaded by then (an
// allocator's, which lock its arenas, among them), and before any layer
// thread can fork. Handlers registered later run outside the hold: code of
// the program's own, where a stop acts at once, or of the runtime, where it
// gets the grace.
#include <gnu/libc-version.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>

#include "rysystem.h"
#include "linux/backend.h"
#include "linux/thread_record.h"

namespace rysystem {
namespace linux_backend {
namespace {

// Whether the C library runs the fork handlers without its atfork lock
// (glibc 2.36 and later). Set once, before the handlers are registered.
bool handlers_run_unlocked = false;

bool runs_handlers_unlocked(const char* version) {
  char* rest = nullptr;
  const long major = std::strtol(version, &rest, 10);
  if (rest == version || *rest != '.') return false;
  const long minor = std::strtol(rest + 1, nullptr, 10);
  return major > 2 || (major == 2 && minor >= 36);
}

extern "C" void hold_stops_for_fork() {
  SystemThread* const self = calling_thread;
  if (self == nullptr || self->leaving.load(std::memory_order_relaxed)) return;
  self->holds.hold();
  ++self->fork_holds;
}

// Ends the fork's hold. A stop that came meanwhile, still pending as the
// thread leaves its last hold, goes back to its stopper while the stop is
// young; once the stopper says the stop has waited long enough, it acts
// here. No signal comes in between, for a stopper sends none while a stop is
// pending.
extern "C" void end_fork_hold_in_parent() {
  SystemThread* const self = calling_thread;
  if (self == nullptr || self->fork_holds == 0) return;
  --self->fork_holds;
  if (self->holds.count.load(std::memory_order_relaxed) != 1 || !self->holds.stop_pending() ||
      (handlers_run_unlocked && self->stop_at_fork_end.load(std::memory_order_relaxed))) {
    allow_stops();  // an outer hold's to act on, or the stop acts here
    return;
  }
  self->holds.pending.store(false, std::memory_order_relaxed);
  (void)self->holds.allow();  // nothing pending now
  self->stops_handed_back.fetch_add(1, std::memory_order_seq_cst);
  // The stopper sleeps until the thread's end (stopper.cpp); it looks again.
  if (self->end_awaited.load(std::memory_order_seq_cst) != 0) wake_all(&self->ended);
}

// The forking thread is the child's only thread, and the parent's stopper is
// not in the child: the hold ends, and what the stopper had requested,
// claimed or marked pending is forgotten, so that a stop in the child starts
// afresh.
extern "C" void end_fork_hold_in_child() {
  SystemThread* const self = calling_thread;
  if (self == nullptr) return;
  self->holds.pending.store(false, std::memory_order_relaxed);
  if (self->fork_holds != 0) {
    --self->fork_holds;
    (void)self->holds.allow();
  }
  self->stop_requested.store(false, std::memory_order_relaxed);
  self->stop_claimed.store(false, std::memory_order_relaxed);
  self->force.store(false, std::memory_order_relaxed);
  self->force_at.store(0, std::memory_order_relaxed);
  self->stop_at_fork_end.store(false, std::memory_order_relaxed);
}

pthread_once_t fork_hold_once = PTHREAD_ONCE_INIT;

extern "C" void register_fork_hold() {
  handlers_run_unlocked = runs_handlers_unlocked(gnu_get_libc_version());
  // Fails only when memory runs out; a stop then finds fork() as any other
  // code of the runtime, and may wedge it.
  (void)pthread_atfork(&hold_stops_for_fork, &end_fork_hold_in_parent, &end_fork_hold_in_child);
}

}  // namespace

void hold_stops_through_fork() { (void)pthread_once(&fork_hold_once, &register_fork_hold); }

}  // namespace linux_backend
}  // namespace rysystem
